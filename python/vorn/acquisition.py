"""Acquisitions: the input ring as numpy arrays over the mapped memory, followed as the device writes it."""
import ctypes
import time
from typing import TYPE_CHECKING, Iterator, Optional

import numpy as np

from .device import channel_volts_per_step, check_channels_type
from .results import RingOverrun

if TYPE_CHECKING:
    from .device import Channels, Device

__all__ = ["Acquisition", "Block"]

# Looks at the published position: soon after samples came, then less often
# while none come, so a slow device is not asked a thousand times a second.
_FIRST_POLL_SECONDS = 0.001
_LONGEST_POLL_SECONDS = 0.016
_SHORTEST_RING = 8064
_LONGEST_RING = 8388608


class Block(np.ndarray):
    """Frames of an acquisition: an array of shape (frames, channels).

    Where the frames lie in one stretch of the ring the block is a view of the
    ring itself, not a copy: it holds the samples as the library wrote them
    and stays valid until the reader asks for the next block (the device
    keeps writing the ring). ``lost`` is a bool array with one entry per
    frame, True where the library filled the frame (or part of it) with
    zeros for lost packets; ``start`` is the index of the block's first frame
    in the acquisition. Slicing rows slices ``lost`` (and moves ``start``)
    along; where the frames of a result cannot be told, both are None.
    """

    def __array_finalize__(self, obj):
        self.lost, self.start = None, None
        lost = getattr(obj, "lost", None)
        # Only an array of the same frames keeps them.
        if lost is not None and self.ndim == 2 and self.shape[0] == len(lost):
            self.lost, self.start = lost, getattr(obj, "start", None)

    def _knows_frames(self):
        return self.lost is not None and self.ndim == 2 and self.shape[0] == len(self.lost)

    def __getitem__(self, index):
        knows = self._knows_frames()
        item = super().__getitem__(index)
        if isinstance(item, Block) and knows:
            rows = index[0] if isinstance(index, tuple) and index else index
            item.lost, item.start = None, None
            if rows is Ellipsis or (isinstance(rows, slice) and rows == slice(None)):
                item.lost, item.start = self.lost, self.start
            elif isinstance(rows, slice) and rows.step in (None, 1):
                first = range(self.shape[0])[rows]
                item.lost = self.lost[rows]
                item.start = self.start + first.start if len(first) and self.start is not None else self.start
            elif not isinstance(rows, (int, np.integer)):
                try:
                    item.lost = self.lost[rows]
                except (IndexError, TypeError):
                    pass
        return item


def _block(frames, lost, start):
    block = frames.view(Block)
    block.lost = lost
    block.start = start
    return block


class Acquisition:
    """One run of the input side; ``Device.acquire`` makes it.

    As a context manager it configures the channels, maps the input ring,
    starts the acquisition on entry and stops it on exit (also when the body
    raises). ``ring`` is the mapped input ring as an int16 numpy array over
    the library's memory; ``blocks()`` follows it; ``read()`` collects it.
    ``channels`` are the enabled input channels (the columns of every block,
    in ascending order), ``lost`` the packets lost so far.

    The arrays handed out are views of memory the library maps: they are
    valid until the acquisition's device is closed (or, for a ring that this
    process mapped itself, until the acquisition ends).
    """

    def __init__(self, device: "Device", channels: "Optional[Channels]" = None, seconds: Optional[float] = None,
                 samples: Optional[int] = None, ring_samples: Optional[int] = None,
                 packets_per_block: Optional[int] = None) -> None:
        """Made by ``Device.acquire``; checks its arguments before any call (``ValueError``, ``TypeError``)."""
        if channels is not None:
            check_channels_type(channels)
        for name, value in (("seconds", seconds), ("samples", samples)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float, np.integer,
                                                                                          np.floating))):
                raise TypeError("%s is a number, not %r" % (name, value))
            if value is not None and not value > 0:
                raise ValueError("%s must be above 0, not %r" % (name, value))
        if samples is not None and int(samples) != samples:
            raise ValueError("samples is a whole number of frames, not %r" % (samples,))
        if ring_samples is not None and not (isinstance(ring_samples, (int, np.integer))
                                             and _SHORTEST_RING <= ring_samples <= _LONGEST_RING):
            raise ValueError("ring_samples: %d..%d samples, not %r" % (_SHORTEST_RING, _LONGEST_RING, ring_samples))
        if device.read_only and (channels is not None or ring_samples is not None or packets_per_block is not None):
            raise ValueError("a read-only device follows the acquisition as it runs: channels, ring_samples and "
                             "packets_per_block cannot be given")
        self.device = device
        self._channels_asked = channels
        self.seconds = seconds
        self.samples = samples
        self._ring_samples = ring_samples
        self._packets_per_block = packets_per_block
        self.ring = None
        self.channels = []
        self.running = False
        self._unmap = False
        self._started_at = None
        self._reset_reader()

    def __repr__(self):
        return "<vorn.Acquisition channels %s, %d frames, %d lost%s>" % (
            self.channels, self.frames, self.lost, " running" if self.running else "")

    # ---- start and stop -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _reset_reader(self):
        self._seen = 0          # samples published by the library since the start
        self._read = 0          # samples handed out (whole frames)
        self._held = 0          # first sample the reader may still hold in a block
        self._scanned = 0       # samples looked at for zero packets (whole packets)
        self._counter = 0       # the packet counter of the last look
        self._confirmed = 0     # the counter of the look before
        self._zero_packets = []  # packet indices filled with zeros, not yet behind the reader
        self._zero_count = 0
        self._overrun = None
        self._offset = 0        # ring position of sample 0 (a read-only acquisition's start)
        self._first = 0         # the first sample handed out
        self._fit = [0, 0.0, 0.0, 0.0, 0.0]  # looks with samples: count, sums of t, s, t*s, t*t
        self._last_arrival = (0.0, 0)  # the last of them: seconds since the start, samples
        self.frames = 0

    def start(self) -> None:
        """Configures, maps the ring and starts; called by ``with``.

        On a read-only device it attaches instead: it maps the ring and
        follows the running acquisition from where it has got to, without
        configuring, starting or stopping anything; ``blocks()`` ends when
        that acquisition stops. Raises ``DeviceBusy`` (before anything is
        changed) when the device acquires for another program and the device
        is not read-only.
        """
        device = self.device
        if device.read_only:
            record = device.record()
            if not record.adcRunning:
                raise RuntimeError("%s device %d is not acquiring: a read-only device follows a running "
                                   "acquisition, and there is none" % (device.family.name, device.number))
        else:
            device.check_not_busy()
            if self._channels_asked is not None or self._packets_per_block is not None:
                device.configure(channels=self._channels_asked, packets_per_block=self._packets_per_block)
            record = device.record()
        if self._ring_samples is not None:
            if not _SHORTEST_RING <= self._ring_samples <= _LONGEST_RING:
                raise ValueError("ring_samples: %d..%d samples, not %d"
                                 % (_SHORTEST_RING, _LONGEST_RING, self._ring_samples))
            record.adcBufferSize = self._ring_samples
            device.call_record("BufferSize", record, io_select=0)
        self.channels = record.enabled_channels
        if not self.channels:
            raise ValueError("no input channel is enabled")
        self._scale = np.array([channel_volts_per_step(record, k) for k in self.channels], dtype=np.float32)
        self._per_packet = int(record.adcSamplesPerPacket) or 1
        device.call_record("Buffer", record, io_select=0)
        view, length = int(record.adcBufferView), int(record.adcBufferSize)
        if view == 0 or length == 0:
            raise RuntimeError("Buffer answered no input ring")
        # The ring the opening process's receive thread writes to stays
        # mapped; removing it would end that thread.
        self._unmap = view != int(device.record().adcBufferOrigin)
        self.ring = np.frombuffer((ctypes.c_int16 * length).from_address(view), dtype=np.int16)
        self._length = length
        self._reset_reader()
        device._acquisitions.append(self)
        if device.read_only:
            self._attach()
            return
        try:
            device.call_record("Start", device.record(), io_select=0)
        except BaseException:
            self.close()
            raise
        self.running = True
        self._started_at = time.monotonic()

    def _attach(self):
        # Counted as the samples since that run's start (a packet per counter
        # step), with the ring's positions offset to match; the first frame
        # handed out starts at the run's channel 0.
        record = self.device.record()
        written = int(record.adcPacketCount) * self._per_packet
        self._offset = (int(record.adcWritePos) - written) % self._length
        self._seen = self._scanned = written
        width = len(self.channels)
        self._read = self._held = self._first = written + (-written) % width
        self._counter = self._confirmed = int(record.adcPacketCount)
        self.running = True
        self._started_at = time.monotonic()

    def stop(self) -> None:
        """Stops the input side; what was published before the stop is still handed out by ``blocks()``.

        A read-only acquisition stops following; the device goes on.
        """
        if not self.running:
            return
        self.running = False
        if self.device.read_only:
            self._confirmed = self._counter
            return
        if self.device.is_open:
            self.device.call_record("Stop", self.device.record(), io_select=0)
            try:
                self._look(timed=False)
            except RingOverrun:
                pass  # kept for the next blocks(): a stop on leaving ``with`` does not raise it
            # The writer has stopped: its last counter is final.
            self._confirmed = self._counter

    def close(self) -> None:
        """Stops and releases the ring this process mapped; called on leaving ``with``."""
        try:
            self.stop()
        finally:
            if self in self.device._acquisitions:
                self.device._acquisitions.remove(self)
            unmap, self._unmap = self._unmap, False
            self.ring = None
            if unmap and self.device.is_open:
                self.device.call_record("RemBuffer", self.device.record(), io_select=0)

    # ---- following the ring -----------------------------------------------------

    @property
    def lost(self) -> int:
        """Packets lost so far: filled with zeros by the library, or skipped by a counter jump too large to fill."""
        stored = self._seen // self._per_packet
        return self._zero_count + max(0, self._confirmed - stored)

    def _look(self, timed=True):
        """Reads the published position and counter; answers the number of new samples.

        ``timed``: the look counts for the measured rate (not the look after a stop, when the writer has
        stopped).
        """
        record = self.device.record()
        position, counter = int(record.adcWritePos) % self._length, int(record.adcPacketCount)
        new = (position - self._seen - self._offset) % self._length
        # One packet of samples (zeros for a lost one) per counter step: a
        # counter that moved a whole ring past what the reader may still hold
        # means the writer went round the ring past it.
        written = max(new, (counter - self._counter) * self._per_packet)
        if self._seen + written - self._held >= self._length:
            self.running and self._stop_quietly()
            self._overrun = RingOverrun("the input ring overran: the device wrote %d samples since the last look, the ring "
                                        "holds %d; read faster or use a longer ring" % (written, self._length))
            raise self._overrun
        self._confirmed, self._counter = self._counter, counter
        self._seen += new
        if new and timed:
            self._note_arrival(time.monotonic() - (self._started_at or 0.0), self._seen)
        self._scan_zero_packets()
        if self.device.read_only and not record.adcRunning:
            # The followed run ended: what it published is handed out, then blocks() ends.
            self.running = False
            self._confirmed = self._counter
        return new

    def _note_arrival(self, seconds, samples):
        fit = self._fit
        fit[0] += 1
        fit[1] += seconds
        fit[2] += samples
        fit[3] += seconds * samples
        fit[4] += seconds * seconds
        self._last_arrival = (seconds, samples)

    @property
    def frame_rate(self) -> Optional[float]:
        """Frames per second per channel, measured from the samples' arrival; None before a look found samples.

        As vornctl measures it: the samples that came before the first look
        (the start-up burst) are not timed; the rate is the least-squares
        slope of the samples published over host time at the looks that
        found new ones. A run too short for that (one such look) gets the
        samples over the time since the start.
        """
        count, t, s, ts, tt = self._fit
        spread = count * tt - t * t
        if not self.channels or count == 0:
            return None
        if count < 2 or spread <= 0:
            seconds, samples = self._last_arrival
            return samples / seconds / len(self.channels) if seconds > 0 else None
        return (count * ts - t * s) / spread / len(self.channels)

    def _stop_quietly(self):
        try:
            self.stop()
        except Exception:
            self.running = False

    def _scan_zero_packets(self):
        n, length, ring = self._per_packet, self._length, self.ring
        at, end = self._scanned, self._seen - self._seen % n
        while at < end:
            position = (at + self._offset) % length
            whole = min(end - at, length - position) // n * n
            if whole:
                packets = ring[position:position + whole].reshape(-1, n)
                zeros = np.flatnonzero(~packets.any(axis=1))
                if zeros.size:
                    self._zero_packets.extend((at // n + zeros).tolist())
                    self._zero_count += int(zeros.size)
                at += whole
            else:  # a packet across the end of the ring
                head = n - (length - position)
                if not ring[position:].any() and not ring[:head].any():
                    self._zero_packets.append(at // n)
                    self._zero_count += 1
                at += n
        self._scanned = at

    def _lost_mask(self, first, frames):
        width = len(self.channels)
        n = self._per_packet
        begin, end = first * width, (first + frames) * width
        mask = np.zeros(frames, dtype=bool)
        for packet in self._zero_packets:
            low, high = max(packet * n, begin), min((packet + 1) * n, end)
            if low < high:
                mask[(low - begin) // width:(high - begin + width - 1) // width] = True
        return mask

    def _forget_zero_packets(self):
        behind = self._read // self._per_packet
        self._zero_packets = [p for p in self._zero_packets if p >= behind]

    def _frames_between(self, begin, end):
        """Blocks covering samples begin..end (whole frames), views where they do not cross the ring's end."""
        width, length, ring = len(self.channels), self._length, self.ring
        at = begin
        while at < end:
            position = (at + self._offset) % length
            room = length - position
            if room >= width:
                count = min(end - at, room // width * width)
                frames = ring[position:position + count].reshape(-1, width)
            else:  # one frame across the end of the ring: the only copy
                count = width
                frames = np.concatenate((ring[position:], ring[:width - room])).reshape(1, width)
            first = (at - self._first) // width
            yield _block(frames, self._lost_mask(at // width, frames.shape[0]), first)
            at += count

    def _limit_reached(self):
        if self.samples is not None and self.frames >= self.samples:
            return True
        return self.seconds is not None and self._started_at is not None and \
            time.monotonic() - self._started_at >= self.seconds

    def blocks(self, timeout: float = 5.0, volts: bool = False) -> Iterator[Block]:
        """Yields the acquisition's frames as they arrive, as ``Block`` arrays of shape (frames, channels).

        int16 codes by default, views of the ring where they do not cross its
        end; ``volts=True`` gives float32 volts (new arrays). Follows the ring
        across its end. Ends when ``samples`` frames or ``seconds`` of the
        acquisition are reached, or after ``stop()`` once what was published
        is handed out. Raises ``RingOverrun`` when the reader fell a whole
        ring behind the device, and ``TimeoutError`` when no sample came for
        ``timeout`` seconds.
        """
        if self.ring is None:
            raise RuntimeError("the acquisition is not started (use it in a with statement)")
        width = len(self.channels)
        waited_since = time.monotonic()
        pause = _FIRST_POLL_SECONDS
        while True:
            if self._overrun is not None:
                raise self._overrun
            if self._limit_reached():
                return
            self._held = self._read
            if self.running:
                self._look()
            frames = max(0, self._seen - self._read) // width
            if self.samples is not None:
                frames = min(frames, self.samples - self.frames)
            if frames == 0:
                if not self.running:
                    return
                if time.monotonic() - waited_since > timeout:
                    raise TimeoutError("no samples for %.1f s" % timeout)
                time.sleep(pause)
                pause = min(2 * pause, _LONGEST_POLL_SECONDS)
                continue
            waited_since = time.monotonic()
            pause = _FIRST_POLL_SECONDS
            for block in self._frames_between(self._read, self._read + frames * width):
                # Counted before it is handed out: a reader that stops
                # after this block has taken it.
                self._read += block.size
                self.frames += block.shape[0]
                yield self._to_volts(block) if volts else block
            self._forget_zero_packets()

    def _to_volts(self, block):
        volts = (block.astype(np.float32) * self._scale).view(Block)
        volts.lost, volts.start = block.lost, block.start
        return volts

    def read(self, seconds: Optional[float] = None, volts: bool = False, timeout: float = 5.0) -> Block:
        """Collects frames into one array (a copy) of shape (frames, channels), a ``Block`` with its ``lost`` mask.

        ``seconds`` bounds this read (default: up to the acquisition's own
        ``seconds`` or ``samples``).
        """
        deadline = None if seconds is None else time.monotonic() + seconds
        if deadline is None and self.seconds is None and self.samples is None and self.running:
            raise ValueError("read() needs seconds, or an acquisition with seconds or samples")
        parts, masks = [], []
        start = self.frames
        for block in self.blocks(timeout=timeout, volts=volts):
            parts.append(np.array(block))
            masks.append(block.lost)
            if deadline is not None and time.monotonic() >= deadline:
                break
        dtype = np.float32 if volts else np.int16
        data = np.concatenate(parts) if parts else np.zeros((0, len(self.channels)), dtype=dtype)
        lost = np.concatenate(masks) if masks else np.zeros(0, dtype=bool)
        return _block(data, lost, start)
