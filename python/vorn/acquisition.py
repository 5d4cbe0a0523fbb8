"""Acquisitions: the input ring as numpy arrays over the mapped memory, followed as the device writes it."""
import collections
import ctypes
import time
from typing import Any, Iterator, List, NamedTuple, Optional, Protocol

import numpy as np

from .channels import Channels, channel_volts_per_step, check_channels_type
from .journal import JournalEntry, JournalKind, JournalOverrun, JournalReader, JournalReason
from .record import DeviceData
from .results import RingOverrun, VornError
from .stream_clock import StreamClock, fit_stream_clock

__all__ = ["Acquisition", "Block", "Gap"]

# Looks at the published position: soon after samples came, then less often
# while none come, so a slow device is not asked a thousand times a second.
_FIRST_POLL_SECONDS = 0.001
_LONGEST_POLL_SECONDS = 0.016
_SHORTEST_RING = 8064
_LONGEST_RING = 8388608


class Gap(NamedTuple):
    """A discontinuity before frame ``frame``: what the device sent there is not in the acquisition.

    ``cause``: "skipped" (the packet counter jumped beyond what the library
    fills: ``packets`` packets), "drained" (packets read and dropped after a
    packet of another kind: ``packets`` of them), "link down" (the link
    dropped; the device was started again), "stream end" or "stopped" (the
    device ended the stream; started again). ``seconds``: the host time
    between the last packet before it and the first after it (None while
    unknown), ``packets`` the packets missing (for a drop estimated from the
    time and the rate).
    """

    frame: int
    packets: int
    seconds: Optional[float]
    cause: str


_PER_FRAME = ("lost", "times")


class Block(np.ndarray):
    """Frames of an acquisition: an array of shape (frames, channels).

    Where the frames lie in one stretch of the ring the block is a view of the
    ring itself, not a copy: it holds the samples as the library wrote them
    and stays valid until the reader asks for the next block (the device
    keeps writing the ring). ``lost`` is a bool array with one entry per
    frame, True where the library's journal says the frame (or part of it)
    holds zeros filled in for lost packets; ``times`` (int64 ns of the host's
    monotonic clock, the library journal's clock) the time of each frame
    from the stream clock fitted to the packets' arrivals; ``gaps`` the
    ``Gap`` discontinuities before frames of the block; ``start`` the index
    of the block's first frame in the acquisition. Slicing rows slices
    ``lost`` and ``times`` (and moves ``start``) along; where the frames of a
    result cannot be told, they are None.
    """

    def __array_finalize__(self, obj):
        self.lost, self.times, self.start, self.gaps = None, None, None, []
        lost = getattr(obj, "lost", None)
        # Only an array of the same frames keeps them.
        if lost is not None and self.ndim == 2 and self.shape[0] == len(lost):
            self.lost, self.times = lost, getattr(obj, "times", None)
            self.start, self.gaps = getattr(obj, "start", None), getattr(obj, "gaps", [])

    def _knows_frames(self):
        return self.lost is not None and self.ndim == 2 and self.shape[0] == len(self.lost)

    def _take(self, item, rows):
        for name in _PER_FRAME:
            value = getattr(self, name)
            setattr(item, name, None if value is None else value[rows])

    def _keep_gaps(self, item):
        end = item.start + item.shape[0] if item.start is not None else None
        item.gaps = [g for g in self.gaps if end is not None and item.start <= g.frame < end]

    def __getitem__(self, index):
        knows = self._knows_frames()
        item = super().__getitem__(index)
        if isinstance(item, Block) and knows:
            rows = index[0] if isinstance(index, tuple) and index else index
            item.lost, item.times, item.start, item.gaps = None, None, None, []
            if rows is Ellipsis or (isinstance(rows, slice) and rows == slice(None)):
                item.lost, item.times, item.start, item.gaps = self.lost, self.times, self.start, self.gaps
            elif isinstance(rows, slice) and rows.step in (None, 1):
                first = range(self.shape[0])[rows]
                self._take(item, rows)
                item.start = self.start + first.start if len(first) and self.start is not None else self.start
                self._keep_gaps(item)
            elif not isinstance(rows, (int, np.integer)):
                try:
                    self._take(item, rows)
                except (IndexError, TypeError):
                    item.lost, item.times = None, None
        return item


def _block(frames, lost, start, times=None, gaps=()):
    block = frames.view(Block)
    block.lost = lost
    block.times = times
    block.start = start
    block.gaps = list(gaps)
    return block


class _Clock:
    """The stream clock of one run of the device, fitted as the packets arrive.

    The same line as ``fit_stream_clock`` over the same points: the lower
    convex hull is built as the points come (they come in ascending index),
    so each fit costs the hull's few vertices, not every point.
    """

    def __init__(self):
        self.base = None      # (index, ns) of the first point
        self.hull = []        # vertices: (x, t) relative to base
        self.count = 0
        self.sum_x = 0.0
        self.points = []      # (index, ns) of every point, for the spread
        self._line = None

    def add(self, index, ns):
        if self.base is None:
            self.base = (index, ns)
        x, t = float(index - self.base[0]), float(ns - self.base[1])
        hull = self.hull
        if hull and x == hull[-1][0]:
            if t >= hull[-1][1]:
                return
            hull.pop()  # the earliest of one index counts
            self.count -= 1
            self.sum_x -= x
        while len(hull) >= 2:
            (ax, at), (bx, bt) = hull[-2], hull[-1]
            if (bx - ax) * (t - at) - (bt - at) * (x - ax) <= 0:
                hull.pop()
            else:
                break
        hull.append((x, t))
        self.count += 1
        self.sum_x += x
        self.points.append((index, ns))
        self._line = None

    def line(self):
        """(slope ns per sample, intercept ns) relative to base, or None with fewer than two indices."""
        if self._line is None and len(self.hull) >= 2:
            hull, mean = self.hull, self.sum_x / self.count
            edge = 0
            while edge + 2 < len(hull) and hull[edge + 1][0] <= mean:
                edge += 1
            (ax, at), (bx, bt) = hull[edge], hull[edge + 1]
            slope = (bt - at) / (bx - ax)
            self._line = (slope, at - slope * ax)
        return self._line

    def time_at(self, indices):
        """int64 ns of sample indices (an array); one point alone gives its own time to all."""
        if self.base is None:
            return np.zeros(len(indices), dtype=np.int64)
        line = self.line()
        if line is None:
            return np.full(len(indices), self.base[1], dtype=np.int64)
        offset = (np.asarray(indices, dtype=np.int64) - np.int64(self.base[0])).astype(np.float64)
        return np.int64(self.base[1]) + np.rint(line[1] + line[0] * offset).astype(np.int64)

    def fit(self):
        """The ``StreamClock`` of every point so far (with its spread)."""
        if not self.points:
            return fit_stream_clock([], [])
        points = np.array(self.points, dtype=np.int64)
        return fit_stream_clock(points[:, 0], points[:, 1])


class _Run:
    """One run of the device within an acquisition: started once, its samples from ring position ``offset`` on."""

    def __init__(self, base, offset):
        self.base = base        # acquisition sample index of the run's sample 0
        self.offset = offset    # ring position of the run's sample 0 (None until its first packet)
        self.clock = _Clock()
        self.last_ns = None     # arrival of its last packet
        self.previous_ns = None  # arrival of the last packet of the run before it


class _Device(Protocol):
    """What an acquisition uses of its ``Device``: the device module makes
    acquisitions, so this one names the device's side without importing it."""

    family: Any
    number: int
    timeout: int
    read_only: bool
    _acquisitions: List["Acquisition"]

    @property
    def is_open(self) -> bool: ...

    def record(self) -> DeviceData: ...

    def check_not_busy(self) -> DeviceData: ...

    def configure(self, channels: Optional[Channels] = None, packets_per_block: Optional[int] = None,
                  **fields: Any) -> DeviceData: ...

    def call_record(self, operation: str, record: DeviceData, io_select: Optional[int] = None) -> int: ...


class Acquisition:
    """One run of the input side; ``Device.acquire`` makes it.

    As a context manager it configures the channels, maps the input ring,
    starts the acquisition on entry and stops it on exit (also when the body
    raises). ``ring`` is the mapped input ring as an int16 numpy array over
    the library's memory; ``blocks()`` follows it; ``read()`` collects it.
    ``channels`` are the enabled input channels (the columns of every block,
    in ascending order), ``lost`` the packets lost so far.

    What the blocks say of their frames comes from the library's acquisition
    journal alone: which frames hold zeros for lost packets, where packets
    are missing altogether (``Block.gaps``), and when each frame was taken.
    ``journal()`` hands out the journal's entries as the reader took them,
    ``events`` the events among them (start, stop, link down and up...).

    With ``resume`` (the default) a run whose link drops is started again as
    soon as the link is back: the blocks go on after a ``Gap`` naming the
    cause and its duration. The acquisition ends only by its ``seconds`` or
    ``samples``, ``stop()``, an exception, or a link that stays down for
    ``resume_limit`` seconds (``ConnectionError``).

    The arrays handed out are views of memory the library maps: they are
    valid until the acquisition's device is closed (or, for a ring that this
    process mapped itself, until the acquisition ends).
    """

    def __init__(self, device: _Device, channels: "Optional[Channels]" = None, seconds: Optional[float] = None,
                 samples: Optional[int] = None, ring_samples: Optional[int] = None,
                 packets_per_block: Optional[int] = None, resume: bool = True, resume_limit: float = 60.0) -> None:
        """Made by ``Device.acquire``; checks its arguments before any call (``ValueError``, ``TypeError``)."""
        if channels is not None:
            check_channels_type(channels)
        for name, value in (("seconds", seconds), ("samples", samples), ("resume_limit", resume_limit)):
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
        self.resume = bool(resume) and not device.read_only
        self.resume_limit = float(resume_limit)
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
        self._seen = 0          # samples the journal says the library stored since the start
        self._read = 0          # samples handed out (whole frames)
        self._held = 0          # first sample the reader may still hold in a block
        self._lost_ranges = []  # (first, end) samples filled with zeros, not yet behind the reader
        self._lost_packets = 0
        self._overrun = None
        self._first = 0         # the first sample handed out
        self._runs = []         # the device's runs, the newest last
        self._carry = None      # (first sample, samples) of a run that ended, copied out of the ring
        self._journal = None
        self._taken = collections.deque(maxlen=_KEPT_ENTRIES)
        self._drained = None    # the gap of packets being drained, while the drain lasts
        self._down_since = None  # host time the run was seen to end under the reader (resume)
        self._down_cause = None
        self.gaps: List[Gap] = []
        self.events: List[JournalEntry] = []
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
        try:
            self._journal = JournalReader(device)
            self._journal.next = self._journal.newest() + 1
            if device.read_only:
                self._attach()
                return
            self._runs.append(_Run(0, None))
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
        run = _Run(0, (int(record.adcWritePos) - written) % self._length)
        self._runs.append(run)
        self._seen = written
        width = len(self.channels)
        self._read = self._held = self._first = written + (-written) % width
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
            return
        if self.device.is_open:
            if self._down_since is None:
                self.device.call_record("Stop", self.device.record(), io_select=0)
            try:
                self._look()
            except RingOverrun:
                pass  # kept for the next blocks(): a stop on leaving ``with`` does not raise it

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

    # ---- the journal --------------------------------------------------------------

    def journal(self) -> List[JournalEntry]:
        """The journal entries of this acquisition the reader took since the last call (the newest 65536 at most).

        Every packet the library's receive thread took (``JournalKind``
        Stored, Filled, Skipped, Dropped) and every event, in order, as
        ``JournalEntry`` copies; ``events`` keeps the events of the whole run.
        """
        taken = list(self._taken)
        self._taken.clear()
        return taken

    @property
    def clock(self) -> StreamClock:
        """The stream clock of the current run of the device, fitted to every packet's arrival so far.

        Its line gives ns of the host's monotonic clock for the run's sample
        indices; ``p99_ns`` is the spread of the arrivals above it.
        """
        return self._runs[-1].clock.fit() if self._runs else fit_stream_clock([], [])

    @property
    def lost(self) -> int:
        """Packets lost so far, as the journal tells: filled with zeros, skipped, or drained."""
        return self._lost_packets

    def _look(self):
        """Takes the journal's new entries; answers the number of new samples (raises on an overrun)."""
        before = self._seen
        try:
            entries = self._journal.read()
        except JournalOverrun as overrun:
            # What became of the packets it missed cannot be told: as a ring overrun, nothing more is handed out.
            self._overrun = overrun
            self.running and self._stop_quietly()
            raise
        for entry in entries:
            self._take_entry(entry)
        # The writer is at most a packet past its last entry.
        if self._seen + self._per_packet - self._held > self._length:
            self.running and self._stop_quietly()
            self._overrun = RingOverrun("the input ring overran: the device wrote %d samples since the reader's "
                                        "last look, the ring holds %d; read faster or use a longer ring"
                                        % (self._seen - self._held, self._length))
            raise self._overrun
        if self.device.read_only and self.running and not self.device.record().adcRunning:
            # The followed run ended: what it published is handed out, then blocks() ends.
            self.running = False
        return self._seen - before

    def _take_entry(self, entry):
        self._taken.append(entry)
        kind = entry.kind
        if kind in (JournalKind.Stored, JournalKind.Filled):
            self._take_packet(entry)
        elif kind == JournalKind.Skipped:
            # After a drain the jump counts the drained packets too: one gap, named for its cause.
            cause = "skipped" if self._drained is None else "drained"
            self._drained = None
            self._lost_packets += entry.lostPackets + 1
            self._add_gap(Gap(self._frame_of(self._seen), entry.lostPackets + 1, None, cause))
        elif kind == JournalKind.Dropped:
            self._take_dropped(entry)
        else:
            self.events.append(entry)
            self._take_event(entry)

    def _take_packet(self, entry):
        run = self._runs[-1]
        if run.offset is None:
            run.offset = entry.ringPosition
        index = self._seen - run.base
        if self.device.read_only:
            # Entries written before the reader's first look may be counted already.
            ahead = (entry.ringPosition - run.offset - index) % self._length
            if ahead > self._length // 2:
                return
        if entry.lostPackets and self._drained is not None:
            self._drained = None  # the drained packets are the ones filled with zeros: marked lost
        self._end_drain()
        if self._down_since is not None and run.last_ns is not None:
            self._down_since = None  # the run goes on (an EndPacket inside the stream did not end it)
        zeros, samples = entry.zeroSamples, entry.samples
        if zeros:
            self._lost_ranges.append((self._seen, self._seen + zeros))
        self._lost_packets += entry.lostPackets
        if run.last_ns is None and self.gaps and self.gaps[-1].seconds is None and self.gaps[-1].cause in _RESTARTS:
            self._close_gap(entry.monotonicNs, run)
        run.clock.add(index + zeros, entry.monotonicNs)
        run.last_ns = entry.monotonicNs
        self._seen += zeros + samples

    def _take_dropped(self, entry):
        if entry.reason not in (JournalReason.Drained, JournalReason.Stray) or entry.counter == 0 and \
                entry.reason == JournalReason.Drained:
            return
        if entry.reason == JournalReason.Stray:
            self._end_drain()
            self._drained = Gap(self._frame_of(self._seen), 0, None, "drained")
            return
        if self._drained is not None and self.running:
            self._drained = self._drained._replace(packets=self._drained.packets + 1)

    def _end_drain(self):
        if self._drained is not None:
            if self._drained.packets:
                self._lost_packets += self._drained.packets
                self._add_gap(self._drained)
            self._drained = None

    def _take_event(self, entry):
        if not self.running or self.device.read_only:
            return
        kind = entry.kind
        if kind == JournalKind.Start and self._runs and self._runs[-1].last_ns is not None:
            self._begin_run()  # started again by someone else (the 4848 supervisor)
        elif kind in (JournalKind.LinkDown, JournalKind.StreamEnd) and self._down_since is None:
            self._run_ended(_CAUSES[kind])

    def _add_gap(self, gap):
        self.gaps.append(gap)

    def _frame_of(self, sample):
        """The acquisition's frame index (as ``Block.start`` counts) of the frame that sample begins or is in."""
        return (sample - self._first) // len(self.channels)

    # ---- resuming after a drop ------------------------------------------------------

    def _run_ended(self, cause):
        """The device's run ended under the reader: the rest of it is kept, the device started again later."""
        self._end_drain()
        if not self.resume:
            self.running = False
            return
        self._down_since = time.monotonic()
        self._down_cause = cause

    def _begin_run(self):
        width = len(self.channels)
        end = self._seen - self._seen % width  # an unfinished frame of the old run is left out
        # What the reader has not taken of the old run is copied: the new run
        # writes from the ring's start.
        if end > self._read:
            self._carry = (self._read, np.array(self._ring_samples_of(self._read, end)))
        self._seen = end
        last = self._runs[-1].last_ns
        self._runs.append(_Run(end, None))
        self._add_gap(Gap(self._frame_of(end), 0, None, self._down_cause or "stopped"))
        self._runs[-1].previous_ns = last
        self._down_cause = None
        self._down_since = None

    def _close_gap(self, first_ns, run):
        gap = self.gaps[-1]
        previous = run.previous_ns
        if previous is None:
            return
        seconds = (first_ns - previous) / 1e9
        slope = self._runs[-2].clock.line() if len(self._runs) >= 2 else None
        packets = int(round(seconds * 1e9 / (slope[0] * self._per_packet))) - 1 if slope and slope[0] > 0 else 0
        self.gaps[-1] = gap._replace(seconds=seconds, packets=max(0, packets))

    def _try_resume(self):
        """Starts the device again once the link is back; raises when it stayed down past ``resume_limit``."""
        down_for = time.monotonic() - self._down_since
        try:
            record = self.device.record()
            if not record.adcRunning:
                code = self.device.family.call_code("Start", self.device.number, self.device.timeout,
                                                    ctypes.byref(record))
                if code == 0:
                    self._begin_run()
                    return
        except VornError:
            pass
        if down_for > self.resume_limit:
            self.running = False
            self._down_since = None
            raise ConnectionError("%s device %d: the link stayed down for %.0f s (resume_limit): the acquisition "
                                  "ends" % (self.device.family.name, self.device.number, down_for))

    # ---- following the ring -----------------------------------------------------

    def _ring_samples_of(self, begin, end):
        run = self._run_of(begin)
        position = (begin - run.base + (run.offset or 0)) % self._length
        count = end - begin
        if position + count <= self._length:
            return self.ring[position:position + count]
        return np.concatenate((self.ring[position:], self.ring[:count - (self._length - position)]))

    def _run_of(self, sample):
        for run in reversed(self._runs):
            if run.base <= sample:
                return run
        return self._runs[0]

    def _lost_mask(self, first, frames):
        width = len(self.channels)
        begin, end = first * width, (first + frames) * width
        mask = np.zeros(frames, dtype=bool)
        for low, high in self._lost_ranges:
            low, high = max(low, begin), min(high, end)
            if low < high:
                mask[(low - begin) // width:(high - begin + width - 1) // width] = True
        return mask

    def _times(self, first, frames):
        """ns of frames first.. (first + frames), each from the clock of its run."""
        width = len(self.channels)
        indices = (np.arange(frames, dtype=np.int64) + first) * width
        times = np.empty(frames, dtype=np.int64)
        done = 0
        while done < frames:
            run = self._run_of(int(indices[done]))
            later = [r.base for r in self._runs if r.base > run.base]
            stop = frames if not later else min(frames, max(done + 1, int(np.searchsorted(indices, later[0]))))
            times[done:stop] = run.clock.time_at(indices[done:stop] - run.base)
            done = stop
        return times

    def _forget_lost_ranges(self):
        self._lost_ranges = [r for r in self._lost_ranges if r[1] > self._read]

    def _make_block(self, frames, at):
        width = len(self.channels)
        first_frame, start, count = at // width, self._frame_of(at), frames.shape[0]
        gaps = [g for g in self.gaps if start <= g.frame < start + count]
        return _block(frames, self._lost_mask(first_frame, count), start, self._times(first_frame, count), gaps)

    def _frames_between(self, begin, end):
        """Blocks covering samples begin..end (whole frames), views where they do not cross the ring's end."""
        width, length, ring = len(self.channels), self._length, self.ring
        at = begin
        while at < end:
            if self._carry is not None and at < self._carry[0] + len(self._carry[1]):
                first, samples = self._carry
                count = min(end, first + len(samples)) - at
                frames = samples[at - first:at - first + count].reshape(-1, width)
                yield self._make_block(frames, at)
                at += count
                continue
            run = self._run_of(at)
            position = (at - run.base + (run.offset or 0)) % length
            room = length - position
            if room >= width:
                count = min(end - at, room // width * width)
                frames = ring[position:position + count].reshape(-1, width)
            else:  # one frame across the end of the ring: the only copy
                count = width
                frames = np.concatenate((ring[position:], ring[:width - room])).reshape(1, width)
            # A run's samples begin at a frame: a block ends where the next run begins.
            later = [r.base for r in self._runs if at < r.base < at + count]
            if later:
                count = later[0] - at
                frames = frames[:count // width]
            yield self._make_block(frames, at)
            at += count
        if self._carry is not None and at >= self._carry[0] + len(self._carry[1]):
            self._carry = None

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
        ring behind the device (``JournalOverrun`` a whole journal), and
        ``TimeoutError`` when no sample came for ``timeout`` seconds while the
        link was up.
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
                if self.running and self._down_since is None and not self.device.read_only and \
                        not self.device.record().adcRunning:
                    self._run_ended("stopped")
                if self._down_since is not None and self._seen - self._seen % width <= self._read:
                    self._try_resume()
                    waited_since = time.monotonic()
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
            self._forget_lost_ranges()

    @property
    def frame_rate(self) -> Optional[float]:
        """Frames per second per channel, from the current run's stream clock; None before two packets came."""
        line = self._runs[-1].clock.line() if self._runs else None
        if not self.channels or line is None or line[0] <= 0:
            return None
        return 1e9 / line[0] / len(self.channels)

    def frame_times(self, first: int, count: int) -> np.ndarray:
        """ns (host monotonic clock) of frames ``first`` .. ``first + count`` of the acquisition, from the clocks
        as fitted now: later fits see more arrivals, so this refines a block's ``times``."""
        return self._times(first + self._first // len(self.channels), count)

    def _stop_quietly(self):
        try:
            self.stop()
        except Exception:
            self.running = False

    def _to_volts(self, block):
        volts = (block.astype(np.float32) * self._scale).view(Block)
        volts.lost, volts.times, volts.start, volts.gaps = block.lost, block.times, block.start, block.gaps
        return volts

    def read(self, seconds: Optional[float] = None, volts: bool = False, timeout: float = 5.0) -> Block:
        """Collects frames into one array (a copy) of shape (frames, channels), a ``Block`` with its ``lost`` mask,
        its ``gaps`` and its ``times``, these from the stream clocks as fitted at the end of the read.

        ``seconds`` bounds this read (default: up to the acquisition's own
        ``seconds`` or ``samples``).
        """
        deadline = None if seconds is None else time.monotonic() + seconds
        if deadline is None and self.seconds is None and self.samples is None and self.running:
            raise ValueError("read() needs seconds, or an acquisition with seconds or samples")
        parts, masks, gaps = [], [], []
        start = self.frames
        for block in self.blocks(timeout=timeout, volts=volts):
            parts.append(np.array(block))
            masks.append(block.lost)
            gaps.extend(block.gaps)
            if deadline is not None and time.monotonic() >= deadline:
                break
        dtype = np.float32 if volts else np.int16
        data = np.concatenate(parts) if parts else np.zeros((0, len(self.channels)), dtype=dtype)
        lost = np.concatenate(masks) if masks else np.zeros(0, dtype=bool)
        # Gaps whose duration became known after their block was handed out.
        known = {(g.frame, g.cause): g for g in self.gaps}
        gaps = [known.get((g.frame, g.cause), g) for g in gaps]
        return _block(data, lost, start, self.frame_times(start, data.shape[0]), gaps)


_KEPT_ENTRIES = 65536
_RESTARTS = ("link down", "stream end", "stopped")
_CAUSES = {JournalKind.LinkDown: "link down", JournalKind.StreamEnd: "stream end"}
