"""Families and devices: discovery, opening, the record, commands, locks and digital lines."""
import contextlib
import ctypes
import dataclasses
import time

import numpy as np

from .library import Library, load
from .record import DeviceData
from .results import Result, State, VornError

__all__ = ["Family", "Device", "DeviceInfo", "Digital", "Output", "SLOT_COUNT"]

SLOT_COUNT = 10
_MODE_OPEN = 0
_MODE_DISCOVER = 1
_MODE_SWITCH_ON = 0xFF
_MODE_SWITCH_OFF = 0xEF
_COMMAND_BLOCK = 512
_SHORTEST_RING = 8064
_LONGEST_RING = 8388608


def _text(field):
    return field.decode("latin-1", errors="replace").rstrip(" \t")


@dataclasses.dataclass(frozen=True)
class DeviceInfo:
    """What a device's record says about it.

    ``volts_per_step`` has one entry per input channel (the channel's own
    step, or the device's ``adcResolution`` where the channel has none);
    ``output_volts_per_step`` one per output channel.
    """

    family: str
    number: int
    text: str
    input_channels: int
    output_channels: int
    volts_per_step: tuple
    output_volts_per_step: tuple
    revision: int
    driver_version: str
    driver_version_number: int

    @classmethod
    def from_record(cls, family, number, record):
        inputs = min(int(record.adcChannelTotal), 32)
        outputs = min(int(record.dacChannelTotal), 4)
        return cls(
            family=family,
            number=number,
            text=_text(record.deviceText),
            input_channels=inputs,
            output_channels=outputs,
            volts_per_step=tuple(channel_volts_per_step(record, k) for k in range(inputs)),
            output_volts_per_step=tuple(float(record.dacChannelResolution[k]) or float(record.dacResolution)
                                        for k in range(outputs)),
            revision=int(record.deviceRevision),
            driver_version=_text(record.driverVersionText),
            driver_version_number=int(record.driverVersion),
        )


def channel_volts_per_step(record, channel):
    """The value of one code step of input ``channel``, in volts."""
    own = float(record.adcChannelResolution[channel]) if 0 <= channel < 32 else 0.0
    return own if own != 0.0 else float(record.adcResolution)


class Family:
    """One family of devices: ``Family("4848")`` or ``Family("osc")``.

    ``library`` is a ``Library`` from ``vorn.load``, a path to load, or None
    for the library ``vorn.load()`` finds. ``command_timeout`` (ms) is the
    time-out handed to the calls that take one.
    """

    def __init__(self, name, library=None, command_timeout=1000):
        key = str(name).lower()
        if key not in ("4848", "osc"):
            raise ValueError("the family is '4848' or 'osc', not %r" % (name,))
        self.name = key
        self.library = library if isinstance(library, Library) else load(library)
        self.command_timeout = command_timeout

    def __repr__(self):
        return "vorn.Family(%r)" % self.name

    def call(self, operation, *arguments):
        """Calls ``Vorn<operation>_<family>`` and answers its code; raises ``VornError`` unless it is 0."""
        code = self.library.function(self.name, operation)(*arguments)
        if code != 0:
            raise VornError(code, self._export(operation))
        return code

    def call_code(self, operation, *arguments):
        """Calls ``Vorn<operation>_<family>`` and answers its code, whatever it is."""
        return self.library.function(self.name, operation)(*arguments)

    def _export(self, operation):
        return "Vorn%s_%s" % (operation, "4848" if self.name == "4848" else "Osc")

    def switch_on(self):
        """Switches the family on (a plain open is refused while it is off)."""
        code = self.call_code("Open", 0, 0, 0, _MODE_SWITCH_ON)
        # The switch modes answer ResultRefused: that is their success.
        if code != Result.ResultRefused:
            raise VornError(code, self._export("Open") + " (switch on)")

    def switch_off(self):
        """Switches the family off."""
        code = self.call_code("Open", 0, 0, 0, _MODE_SWITCH_OFF)
        if code != Result.ResultRefused:
            raise VornError(code, self._export("Open") + " (switch off)")

    def search(self):
        """Runs a discovery that assigns the devices in range to slots 0, 1, ...; answers nothing.

        Switches the family on first. A search that finds no device raises
        ``VornError`` with ``ResultNoDevice``.
        """
        self.switch_on()
        self.call("Open", 0, 0, 0, _MODE_DISCOVER)

    def discover(self):
        """Searches for the family's devices and answers a ``DeviceInfo`` for each, in slot order.

        Each found device is opened to read its record and closed again. An
        empty list when the search finds none of the family's devices
        (``ResultNoDevice``) or no device at all (the radio's device search
        then fails to start: ``ResultSearchFailed``).
        """
        try:
            self.search()
        except VornError as error:
            if error.code in (Result.ResultNoDevice, Result.ResultSearchFailed):
                return []
            raise
        found = []
        for slot in range(SLOT_COUNT):
            code = self.call_code("Open", slot, 10000, self.command_timeout, _MODE_OPEN)
            if code == Result.ResultNotOpen:
                break  # the k-th device found is in slot k: the first empty slot ends the list
            if code != 0:
                raise VornError(code, self._export("Open"))
            try:
                record = DeviceData()
                self.call("GetData", slot, self.command_timeout, ctypes.byref(record))
                found.append(DeviceInfo.from_record(self.name, slot, record))
            finally:
                self.call_code("Close", slot, self.command_timeout)
        return found

    def open(self, number, link_timeout=10000, command_timeout=1000):
        """Opens device ``number`` and answers it as a ``Device`` (a context manager that closes it).

        Switches the family on and runs a discovery first where the plain
        open asks for them.
        """
        code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code == Result.ResultRefused:
            self.switch_on()
            code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code == Result.ResultNotOpen:
            self.call("Open", 0, 0, 0, _MODE_DISCOVER)
            code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code != 0:
            raise VornError(code, self._export("Open"))
        return Device(self, number, command_timeout)

    def status(self):
        """The readiness of every slot: {slot: ``State``} (an int where the answer is no state)."""
        states = {}
        for slot in range(SLOT_COUNT):
            answer = self.call_code("GetReady", slot)
            try:
                states[slot] = State(answer)
            except ValueError:
                states[slot] = int(answer)
        return states


class Device:
    """An open device; ``Family.open`` makes it. A context manager that closes it on exit.

    Every method raises ``VornError`` when the library answers a code other
    than 0.
    """

    def __init__(self, family, number, command_timeout=1000):
        self.family = family
        self.number = number
        self.timeout = command_timeout
        self._open = True
        self._acquisitions = []

    def __repr__(self):
        return "<vorn.Device %s %d%s>" % (self.family.name, self.number, "" if self._open else " (closed)")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def is_open(self):
        return self._open

    def close(self):
        """Stops what this object started and closes the device; a second close does nothing."""
        if not self._open:
            return
        try:
            for acquisition in list(self._acquisitions):
                acquisition.close()
        finally:
            self._open = False
            self.family.call("Close", self.number, self.timeout)

    def call(self, operation, *arguments):
        """Calls the family's ``operation`` with this device's number first; raises ``VornError`` unless 0."""
        if not self._open:
            raise VornError(Result.ResultNotOpen, self.family._export(operation))
        return self.family.call(operation, self.number, *arguments)

    def call_record(self, operation, record, io_select=None):
        """Calls a record operation (number, time-out, record) on ``record``, which it then holds the answer in."""
        if io_select is not None:
            record.ioSelect = io_select
        return self.call(operation, self.timeout, ctypes.byref(record))

    # ---- the record ----------------------------------------------------------

    def record(self):
        """A copy of the device's record (GetData)."""
        record = DeviceData()
        self.call_record("GetData", record)
        return record

    def put(self, record, send=False):
        """Writes ``record`` into the device's record (PutData); ``send=True`` merges its configuration and sends it to the device instead (PutInfo)."""
        self.call_record("PutInfo" if send else "PutData", record)

    @property
    def info(self):
        """The device's ``DeviceInfo``: text, channel totals, volts per step, revision, driver version."""
        return DeviceInfo.from_record(self.family.name, self.number, self.record())

    @property
    def state(self):
        """The device's readiness (GetReady) as a ``State``."""
        return State(self.family.call_code("GetReady", self.number))

    def configure(self, channels=None, packets_per_block=None, **fields):
        """Changes the configuration and sends it to the device (PutInfo); answers the record after.

        ``channels``: the input channels to enable (a list of numbers, or a
        mask as an int). ``packets_per_block``: input packets per block.
        Any other keyword names a ``DeviceData`` field to set, e.g.
        ``digitalOutputs=0x3`` or ``adcRateCode=19200``.
        """
        record = self.record()
        if channels is not None:
            record.adcChannelMask = self._mask_of(channels, record)
        if packets_per_block is not None:
            record.adcPacketsPerBlock = packets_per_block
        for name, value in fields.items():
            if not hasattr(DeviceData, name):
                raise TypeError("DeviceData has no field %r" % name)
            setattr(record, name, value)
        self.call_record("PutInfo", record)
        return self.record()

    @staticmethod
    def _mask_of(channels, record):
        if isinstance(channels, (int, np.integer)):
            return int(channels)
        total = int(record.adcChannelTotal) or 32
        mask = 0
        for channel in channels:
            if not 0 <= int(channel) < total:
                raise ValueError("channel %s: the device has input channels 0..%d" % (channel, total - 1))
            mask |= 1 << int(channel)
        if mask == 0:
            raise ValueError("no channel given")
        return mask

    # ---- commands, locks, digital lines ---------------------------------------

    def command(self, data, answer_bytes=_COMMAND_BLOCK):
        """Sends ``data`` (bytes, padded with zeros to whole 512-byte blocks) as a raw command and answers the device's reply (bytes)."""
        data = bytes(data)
        blocks = max(1, (len(data) + _COMMAND_BLOCK - 1) // _COMMAND_BLOCK)
        out = ctypes.create_string_buffer(data, blocks * _COMMAND_BLOCK)
        record = self.record()
        record.commandBytes = blocks * _COMMAND_BLOCK
        self.call("SendCommandEx", self.timeout, ctypes.byref(record), ctypes.cast(out, ctypes.c_void_p))
        answer = ctypes.create_string_buffer(answer_bytes)
        record.commandBytes = answer_bytes
        self.call("ReceiveCommandEx", self.timeout, ctypes.byref(record), ctypes.cast(answer, ctypes.c_void_p))
        return answer.raw[: min(int(record.commandBytes), answer_bytes)]

    @contextlib.contextmanager
    def lock(self):
        """Holds the device's command lock (LockCommands) for the body of a ``with``."""
        self.call("LockCommands")
        with self._undone_by("UnLockCommands", self.number):
            yield self

    @contextlib.contextmanager
    def exclusive(self, which=1):
        """Holds exclusive access (Exclusive1Open; ``which=2``: Exclusive2Open, Osc family) for the body of a ``with``."""
        if which not in (1, 2):
            raise ValueError("exclusive access 1 or 2, not %r" % (which,))
        self.call("Exclusive%dOpen" % which, self.timeout)
        with self._undone_by("Exclusive%dClose" % which, self.number, self.timeout):
            yield self

    @contextlib.contextmanager
    def _undone_by(self, operation, *arguments):
        # The undoing call runs however the body ends; its failure is raised
        # only where it would not hide the body's own exception.
        try:
            yield
        except BaseException:
            self.family.call_code(operation, *arguments)
            raise
        self.family.call(operation, *arguments)

    @property
    def digital(self):
        """The device's digital lines (a ``Digital``)."""
        return Digital(self)

    # ---- acquisition and output --------------------------------------------------

    def acquire(self, channels=None, seconds=None, samples=None, ring_samples=None, packets_per_block=None):
        """An ``Acquisition`` of ``channels`` (None: as configured), a context manager that starts and stops it.

        ``seconds`` or ``samples`` (frames: samples per channel) end its
        ``blocks()``; ``ring_samples`` sets the input ring's length
        (8064..8388608) first.
        """
        from .acquisition import Acquisition
        return Acquisition(self, channels=channels, seconds=seconds, samples=samples,
                           ring_samples=ring_samples, packets_per_block=packets_per_block)

    def output(self, samples, seconds=None):
        """Plays ``samples`` (int16 codes, repeated) on the output side, with the input side running as the family needs.

        Answers an ``Output``, already playing; a context manager that stops
        it on exit. With ``seconds`` it plays that long, stops and answers.
        """
        output = Output(self, samples)
        output.start()
        if seconds is not None:
            try:
                time.sleep(seconds)
            finally:
                output.stop()
        return output


class Digital:
    """The digital lines of a device: ``enable(mask)``, ``set(mask)``, ``read()``."""

    def __init__(self, device):
        self._device = device

    def enable(self, mask):
        """Sets the enable mask of the digital output lines (SetDigOutEnable); answers the mask the record holds after."""
        record = self._device.record()
        record.digitalOutputEnable = mask
        self._device.call_record("SetDigOutEnable", record)
        return int(self._device.record().digitalOutputEnable)

    def set(self, mask):
        """Sets the digital outputs (SetDigOutput); answers the output states the record holds after."""
        record = self._device.record()
        record.digitalOutputs = mask
        self._device.call_record("SetDigOutput", record)
        return int(self._device.record().digitalOutputs)

    def read(self):
        """The states of the digital inputs as the device reports them now (GetDigInput)."""
        record = self._device.record()
        self._device.call_record("GetDigInput", record)
        return int(record.digitalInputs)


class Output:
    """A waveform played on the output side; ``Device.output`` makes it.

    The samples fill the output ring (repeated to at least 8064 samples). The
    family streams output only while the input side runs, so ``start`` also
    starts the input side (whose samples are not kept) and ``stop`` stops
    both. A context manager that stops on exit.
    """

    def __init__(self, device, samples):
        wave = np.asarray(samples)
        if wave.ndim != 1 or wave.size == 0:
            raise ValueError("the output samples are a non-empty 1-D array")
        if wave.dtype.kind == "f":
            raise TypeError("the output samples are integer codes (int16), not %s" % wave.dtype)
        if wave.size and (wave.min() < -32768 or wave.max() > 32767):
            raise ValueError("output codes lie in -32768..32767")
        wave = wave.astype(np.int16)
        repeats = -(-_SHORTEST_RING // wave.size)
        ring = np.tile(wave, repeats)
        if ring.size > _LONGEST_RING:
            raise ValueError("at most %d output samples" % _LONGEST_RING)
        self._device = device
        self.samples = ring
        self.playing = False
        self._unmap = False

    def __enter__(self):
        if not self.playing:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Fills the output ring and starts output, then input."""
        device = self._device
        record = device.record()
        if record.adcRunning:
            raise RuntimeError("the input side runs: start the output before an acquisition, not during it")
        record.dacBufferSize = self.samples.size
        device.call_record("BufferSize", record, io_select=1)
        device.call_record("Buffer", record, io_select=1)
        view, length = int(record.dacBufferView), int(record.dacBufferSize)
        if view == 0 or length != self.samples.size:
            raise RuntimeError("Buffer answered no output ring")
        self._unmap = view != int(device.record().dacBufferOrigin)
        ring = np.frombuffer((ctypes.c_int16 * length).from_address(view), dtype=np.int16)
        ring[:] = self.samples
        del ring
        # A start sent while input streams would wait for the stream's end:
        # output first, then input.
        try:
            device.call_record("Start", device.record(), io_select=1)
            self.playing = True
            device.call_record("Start", device.record(), io_select=0)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Stops output and input and releases the output ring this process mapped."""
        device = self._device
        if not device.is_open:
            self.playing = False
            return
        try:
            if self.playing:
                self.playing = False
                device.call_record("Stop", device.record(), io_select=0)
        finally:
            if self._unmap:
                self._unmap = False
                device.call_record("RemBuffer", device.record(), io_select=1)

    @property
    def position(self):
        """The output thread's position in the output ring (``dacReadPos``)."""
        return int(self._device.record().dacReadPos)
