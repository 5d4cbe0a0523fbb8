"""A rig's devices read from its broker: the blocks that ``vornctl publish``
sends to a NATS JetStream broker, as a local acquisition gives them.

Debian has no Python NATS client, so this module binds the rig's C face,
``libvornrig`` (built with vornctl from ``tools/rig``), with ctypes. It is
found through ``VORN_RIG_LIBRARY``, else beside the vorn library this
package loads, else on the system's library path.

    with vorn.remote.RemoteDevice("nats://broker:4222", "lab", "bench1.4848-0") as device:
        for block in device.blocks(volts=True):
            print(block.start, block.shape, block.lost.sum(), block.arrivals[-1])

Each block is a ``vorn.Block`` of shape (frames, channels) with ``lost`` (a
bool per frame: the frame holds samples lost on the way, whatever the
cause) and ``start`` (its first frame's index in the run), and besides:
``arrivals`` (int64 rows of sample index and the publishing host's
monotonic clock in ns), ``clock`` (the stream clock: host ns of sample 0,
samples per second) and ``lost_ranges`` (rows of first sample, count,
cause: 1 device packet, 2 ring overrun, 3 publisher spool full, 4 link
down, 5 missing from the stream). Reading takes nothing from recorders:
nothing is acknowledged.
"""
import ctypes
import ctypes.util
import json
import os
import time
from typing import Iterator, Optional

import numpy as np

from .acquisition import Block

__all__ = ["RemoteDevice", "RigLibraryNotFound", "RigError"]

_DATA, _META = 1, 2
_RUN_END, _NO_CODES = 1, 2
# The most publishes a publisher has on the way at once: a block this many
# sequences past one not seen means that one will not come.
_PUBLISH_WINDOW = 256


class _Received:
    """A data message's fields, copied."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class RigLibraryNotFound(OSError):
    """libvornrig could not be loaded."""


class RigError(RuntimeError):
    """The broker refused, or the rig could not be read."""


class _Message(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_uint32),
        ("host", ctypes.c_char * 72),
        ("device", ctypes.c_char * 72),
        ("family", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("address", ctypes.c_uint64),
        ("run_id", ctypes.c_uint64),
        ("sequence", ctypes.c_uint64),
        ("first_sample", ctypes.c_uint64),
        ("sample_count", ctypes.c_uint32),
        ("channel_mask", ctypes.c_uint32),
        ("clock_origin_ns", ctypes.c_int64),
        ("clock_samples_per_second", ctypes.c_double),
        ("lost_count", ctypes.c_uint32),
        ("arrival_count", ctypes.c_uint32),
        ("codes", ctypes.POINTER(ctypes.c_int16)),
        ("lost", ctypes.POINTER(ctypes.c_uint64)),
        ("arrivals", ctypes.POINTER(ctypes.c_int64)),
        ("text", ctypes.c_char_p),
        ("text_bytes", ctypes.c_uint32),
    ]


def _candidates():
    named = os.environ.get("VORN_RIG_LIBRARY")
    if named:
        yield named
        return
    library = os.environ.get("VORN_LIBRARY")
    if library:
        folder = os.path.dirname(os.path.abspath(library))
        yield os.path.join(folder, "libvornrig.so")
        yield os.path.join(folder, "tools", "rig", "libvornrig.so")
    found = ctypes.util.find_library("vornrig")
    if found:
        yield found


def _load():
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
            continue
        lib.vorn_rig_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.c_char_p, ctypes.c_size_t]
        lib.vorn_rig_open.restype = ctypes.c_int
        lib.vorn_rig_next.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Message)]
        lib.vorn_rig_next.restype = ctypes.c_int
        lib.vorn_rig_error.argtypes = [ctypes.c_void_p]
        lib.vorn_rig_error.restype = ctypes.c_char_p
        lib.vorn_rig_close.argtypes = [ctypes.c_void_p]
        lib.vorn_rig_close.restype = None
        return lib
    raise RigLibraryNotFound("libvornrig (the rig's C face, built with vornctl on Linux) was not found"
                             + (": " + "; ".join(errors) if errors else "; set VORN_RIG_LIBRARY to its path"))


def _text(value):
    return value.encode() if value is not None else None


class RemoteDevice:
    """One device of a rig (``host.device``, as its subjects name it), read from the broker.

    ``from_start`` reads all the rig's stream still holds of it, else what
    is published from now on. The device's description (its ``.meta``: the
    channels, volts per step, address, ...) is ``description`` once the
    first block of a run came. Credentials: ``VORN_RIG_USER`` and
    ``VORN_RIG_PASSWORD`` in the environment, or ``creds`` (a file).
    """

    def __init__(self, url: str, rig: str, device: str, from_start: bool = True,
                 creds: Optional[str] = None, tls_ca: Optional[str] = None):
        self._lib = _load()
        self._reader = ctypes.c_void_p()
        error = ctypes.create_string_buffer(512)
        if self._lib.vorn_rig_open(_text(url), _text(creds), _text(tls_ca), _text(rig), _text(device),
                                   1 if from_start else 0, ctypes.byref(self._reader), error, len(error)) != 0:
            raise RigError(error.value.decode(errors="replace"))
        self.device = device
        self.description = None
        self.run_id = None
        self.ended = False
        self._partial = np.zeros(0, dtype=np.int16)
        self._partial_lost = False
        self._next_sample = 0
        self._frames = 0

    def close(self) -> None:
        if self._reader:
            self._lib.vorn_rig_close(self._reader)
            self._reader = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _start_run(self, text):
        self.description = json.loads(text)
        self.run_id = int(self.description["run_id"])
        self.ended = False
        self._partial = np.zeros(0, dtype=np.int16)
        self._partial_lost = False
        self._next_sample = 0
        self._frames = 0

    @staticmethod
    def _received(m):
        """A copy of a data message (the library's buffers are reused by the next call)."""
        count = m.sample_count
        return _Received(
            sequence=int(m.sequence), flags=int(m.flags), first=int(m.first_sample),
            codes=(np.ctypeslib.as_array(m.codes, shape=(count,)).copy() if m.codes and count
                   else np.zeros(count, dtype=np.int16)),
            ranges=(np.ctypeslib.as_array(m.lost, shape=(m.lost_count, 3)).copy() if m.lost_count
                    else np.zeros((0, 3), dtype=np.uint64)),
            arrivals=(np.ctypeslib.as_array(m.arrivals, shape=(m.arrival_count, 2)).copy() if m.arrival_count
                      else np.zeros((0, 2), dtype=np.int64)),
            clock=(int(m.clock_origin_ns), float(m.clock_samples_per_second)))

    def _frames_of(self, m):
        width = len(self.description["channels"])
        first, codes, ranges = m.first, m.codes, m.ranges
        count = len(codes)
        lost = np.zeros(count, dtype=bool)
        for r_first, r_count, _ in ranges:
            lost[int(r_first) - first:int(r_first) - first + int(r_count)] = True
        # Samples no message carried come as zeros, marked lost.
        if first > self._next_sample:
            gap = first - self._next_sample
            codes = np.concatenate([np.zeros(gap, dtype=np.int16), codes])
            lost = np.concatenate([np.ones(gap, dtype=bool), lost])
            ranges = np.concatenate([np.array([[self._next_sample, gap, 5]], dtype=np.uint64), ranges])
        elif first < self._next_sample:
            skip = self._next_sample - first
            codes, lost = codes[skip:], lost[skip:]
        self._next_sample += len(codes)
        samples = np.concatenate([self._partial, codes])
        marks = np.concatenate([np.full(len(self._partial), self._partial_lost), lost])
        whole = len(samples) // width * width
        self._partial, rest = samples[whole:], marks[whole:]
        self._partial_lost = bool(rest.any())
        frames = samples[:whole].reshape(-1, width)
        frame_lost = marks[:whole].reshape(-1, width).any(axis=1)
        block = frames.view(Block)
        block.lost = frame_lost
        block.start = self._frames
        self._frames += frames.shape[0]
        block.arrivals = m.arrivals
        block.clock = m.clock
        block.lost_ranges = ranges
        block.sequence = m.sequence
        return block

    def _in_order(self, held, last_sequence, everything):
        """The held blocks that follow on from `last_sequence`, in order.

        A publisher's resend can reach the stream after later blocks, never
        more than its window apart: a gap is waited for while it may still
        come (``everything``: not at all, nothing more is coming)."""
        while held:
            first = min(held)
            if first != last_sequence + 1 and not everything and max(held) - last_sequence <= _PUBLISH_WINDOW:
                return
            last_sequence = first
            yield held.pop(first)

    def blocks(self, timeout: float = 5.0, volts: bool = False, until_end: bool = True) -> Iterator[Block]:
        """Yields the device's frames as they come, as ``Block`` arrays of shape (frames, channels).

        int16 codes, or float32 volts with ``volts=True``. Ends at the run's
        end (``until_end``), else goes on into the device's next run. Raises
        ``TimeoutError`` when nothing came for ``timeout`` seconds.
        """
        message = _Message()
        last_sequence = 0
        held = {}
        waited_since = time.monotonic()
        while True:
            answer = self._lib.vorn_rig_next(self._reader, 200, ctypes.byref(message))
            if answer < 0:
                raise RigError(self._lib.vorn_rig_error(self._reader).decode(errors="replace"))
            if answer == 0:
                if time.monotonic() - waited_since > timeout:
                    if not held:
                        raise TimeoutError("nothing from %s for %.1f s" % (self.device, timeout))
                    # What waits for blocks that did not come goes out, past them.
                    ready = list(self._in_order(held, last_sequence, True))
                else:
                    continue
            elif message.kind == _META:
                text = ctypes.string_at(message.text, message.text_bytes).decode()
                if self.description is None or json.loads(text)["run_id"] != self.run_id:
                    self._start_run(text)
                    last_sequence = 0
                    held = {}
                continue
            else:
                waited_since = time.monotonic()
                if self.description is None or message.run_id != self.run_id:
                    continue  # a run whose description this reader did not see
                if message.sequence <= last_sequence or message.sequence in held:
                    continue  # delivered twice
                held[int(message.sequence)] = self._received(message)
                ready = list(self._in_order(held, last_sequence, False))
            for m in ready:
                last_sequence = m.sequence
                block = self._frames_of(m)
                if block.shape[0]:
                    yield self._to_volts(block) if volts else block
                if m.flags & _RUN_END:
                    self.ended = True
                    if until_end:
                        return
            waited_since = time.monotonic()

    def _to_volts(self, block):
        scale = np.asarray(self.description["volts_per_step"], dtype=np.float32)
        volts = (block.astype(np.float32) * scale).view(Block)
        for name in ("lost", "start", "arrivals", "clock", "lost_ranges", "sequence"):
            setattr(volts, name, getattr(block, name))
        return volts

    def read(self, timeout: float = 5.0, volts: bool = False) -> Block:
        """The whole run (until its end) in one ``Block``."""
        parts = list(self.blocks(timeout=timeout, volts=volts))
        width = len(self.description["channels"]) if self.description else 1
        if not parts:
            empty = np.zeros((0, width), dtype=np.float32 if volts else np.int16).view(Block)
            empty.lost, empty.start = np.zeros(0, dtype=bool), 0
            return empty
        whole = np.concatenate(parts).view(Block)
        whole.lost = np.concatenate([p.lost for p in parts])
        whole.start = parts[0].start
        whole.arrivals = np.concatenate([p.arrivals for p in parts])
        whole.lost_ranges = np.concatenate([p.lost_ranges for p in parts])
        whole.clock = parts[-1].clock
        return whole
