"""Families and devices: discovery, opening, the record, commands, locks and digital lines."""
import contextlib
import ctypes
import dataclasses
import os
import time
from typing import Any, Dict, Iterable, Iterator, List, Optional, Union

import numpy as np

from .acquisition import Acquisition
from .channels import Channels, channel_volts_per_step, check_channels_type
from .library import Library, load
from .record import DeviceData
from .results import DeviceBusy, DeviceInUse, Result, State, VornError

__all__ = ["Family", "Device", "Devices", "DeviceInfo", "Digital", "Output", "SLOT_COUNT"]

SLOT_COUNT = 10
_MODE_OPEN = 0
_MODE_DISCOVER = 1
_MODE_SWITCH_ON = 0xFF
_MODE_SWITCH_OFF = 0xEF
_COMMAND_BLOCK = 512
_SHORTEST_RING = 8064
_LONGEST_RING = 8388608

# The devices open in this process, by (family, number): one Device each.
_OPEN_DEVICES = {}

# What a read-only device never calls: every call that changes the device,
# its configuration or its run.
_WRITING_OPERATIONS = frozenset({
    "PutData", "PutInfo", "StopDSP", "BufferSize", "Start", "Stop", "Flag", "SendCommand", "SendCommandEx",
    "LockCommands", "UnLockCommands", "Exclusive1Open", "Exclusive1Close", "Exclusive2Open", "Exclusive2Close",
    "SetDigOutEnable", "SetDigOutput",
})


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
    def from_record(cls, family: str, number: int, record: DeviceData) -> "DeviceInfo":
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


def _check_number(number):
    if isinstance(number, bool) or not isinstance(number, (int, np.integer)) or not 0 <= number < SLOT_COUNT:
        raise ValueError("the device number is an int from 0 to %d, not %r" % (SLOT_COUNT - 1, number))


class Family:
    """One family of devices: ``Family("4848")`` or ``Family("osc")``.

    ``library`` is a ``Library`` from ``vorn.load``, a path to load, or None
    for the library ``vorn.load()`` finds. ``command_timeout`` (ms) is the
    time-out handed to the calls that take one.
    """

    def __init__(self, name: str, library: "Union[Library, str, os.PathLike, None]" = None,
                 command_timeout: int = 1000) -> None:
        """See the class: ``Family("4848")`` or ``Family("osc")``, on the library ``vorn.load()`` finds."""
        key = str(name).lower()
        if key not in ("4848", "osc"):
            raise ValueError("the family is '4848' or 'osc', not %r" % (name,))
        self.name = key
        self.library = library if isinstance(library, Library) else load(library)
        self.command_timeout = command_timeout

    def __repr__(self):
        return "vorn.Family(%r)" % self.name

    def call(self, operation: str, *arguments: Any) -> int:
        """Calls ``Vorn<operation>_<family>`` and answers its code; raises ``VornError`` unless it is 0."""
        code = self.library.function(self.name, operation)(*arguments)
        if code != 0:
            raise self.error(code, operation, arguments[0] if arguments else 0)
        return code

    def error(self, code: int, operation: str, number: int, note: str = "") -> VornError:
        """The ``VornError`` of ``code`` answered by ``operation`` for device ``number``, in vornctl's words."""
        return VornError(code, self._export(operation) + note, family=self.name, number=int(number), call=operation)

    def call_code(self, operation: str, *arguments: Any) -> int:
        """Calls ``Vorn<operation>_<family>`` and answers its code, whatever it is."""
        return self.library.function(self.name, operation)(*arguments)

    def _export(self, operation):
        return "Vorn%s_%s" % (operation, "4848" if self.name == "4848" else "Osc")

    def switch_on(self) -> None:
        """Switches the family on (a plain open is refused while it is off)."""
        code = self.call_code("Open", 0, 0, 0, _MODE_SWITCH_ON)
        # The switch modes answer ResultRefused: that is their success.
        if code != Result.ResultRefused:
            raise self.error(code, "Open", 0, " (switch on)")

    def switch_off(self) -> None:
        """Switches the family off."""
        code = self.call_code("Open", 0, 0, 0, _MODE_SWITCH_OFF)
        if code != Result.ResultRefused:
            raise self.error(code, "Open", 0, " (switch off)")

    def search(self) -> None:
        """Runs a discovery that assigns the devices in range to slots 0, 1, ...; answers nothing.

        Switches the family on first. A search that finds no device raises
        ``VornError`` with ``ResultNoDevice``.
        """
        self.switch_on()
        self.call("Open", 0, 0, 0, _MODE_DISCOVER)

    def discover(self) -> List[DeviceInfo]:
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
            held = _OPEN_DEVICES.get((self.name, slot))
            if held is not None:
                # Open here already: its record, without an open and close
                # that would close it under its user.
                found.append(DeviceInfo.from_record(self.name, slot, held.record()))
                continue
            code = self.call_code("Open", slot, 10000, self.command_timeout, _MODE_OPEN)
            if code == Result.ResultNotOpen:
                break  # the k-th device found is in slot k: the first empty slot ends the list
            if code != 0:
                raise self.error(code, "Open", slot)
            try:
                record = DeviceData()
                self.call("GetData", slot, self.command_timeout, ctypes.byref(record))
                found.append(DeviceInfo.from_record(self.name, slot, record))
            finally:
                self.call_code("Close", slot, self.command_timeout)
        return found

    def open(self, number: int, link_timeout: int = 10000, command_timeout: int = 1000,
             read_only: bool = False) -> "Device":
        """Opens device ``number`` and answers it as a ``Device`` (a context manager that closes it).

        Switches the family on and runs a discovery first where the plain
        open asks for them. A device is open once per process: while its
        ``Device`` is open, a second ``open`` of it raises ``DeviceInUse``
        naming that object. ``read_only=True`` opens it to follow another
        program's acquisition: its ``acquire()`` reads the ring and the
        record only, and every call that would change the device raises.
        """
        _check_number(number)
        held = _OPEN_DEVICES.get((self.name, int(number)))
        if held is not None and held.is_open:
            raise DeviceInUse(held)
        code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code == Result.ResultRefused:
            self.switch_on()
            code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code == Result.ResultNotOpen:
            self.call("Open", 0, 0, 0, _MODE_DISCOVER)
            code = self.call_code("Open", number, link_timeout, command_timeout, _MODE_OPEN)
        if code != 0:
            raise self.error(code, "Open", number)
        device = Device(self, int(number), command_timeout, read_only=read_only)
        _OPEN_DEVICES[(self.name, int(number))] = device
        return device

    def open_several(self, numbers: Iterable[int], link_timeout: int = 10000,
                     command_timeout: int = 1000) -> "Devices":
        """Opens the devices ``numbers`` in turn and answers them as ``Devices`` (a context manager that closes them all).

        Each device has a connection of its own, so they acquire at the same
        time, each into its own ring. Where one of them cannot be opened,
        those opened before it are closed again and the ``VornError`` is
        raised.
        """
        numbers = list(numbers)
        if len(set(numbers)) != len(numbers):
            raise ValueError("a device number is given twice: %r" % (numbers,))
        opened = Devices()
        try:
            for number in numbers:
                opened.append(self.open(number, link_timeout=link_timeout, command_timeout=command_timeout))
        except BaseException:
            opened.close()
            raise
        return opened

    def status(self) -> Dict[int, Union[State, int]]:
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

    def __init__(self, family: Family, number: int, command_timeout: int = 1000, read_only: bool = False) -> None:
        """Made by ``Family.open``, for a device it opened: see the class."""
        self.family = family
        self.number = number
        self.timeout = command_timeout
        self.read_only = bool(read_only)
        self._open = True
        self._acquisitions = []

    def __repr__(self):
        return "<vorn.Device %s %d%s%s>" % (self.family.name, self.number, " read-only" if self.read_only else "",
                                             "" if self._open else " (closed)")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def is_open(self) -> bool:
        """Whether this object still holds the device open (``close()`` ends that)."""
        return self._open

    def close(self) -> None:
        """Stops what this object started and closes the device; a second close does nothing."""
        if not self._open:
            return
        try:
            for acquisition in list(self._acquisitions):
                acquisition.close()
        finally:
            self._open = False
            if _OPEN_DEVICES.get((self.family.name, self.number)) is self:
                del _OPEN_DEVICES[(self.family.name, self.number)]
            self.family.call("Close", self.number, self.timeout)

    def call(self, operation: str, *arguments: Any) -> int:
        """Calls the family's ``operation`` with this device's number first; raises ``VornError`` unless 0."""
        if not self._open:
            raise self.family.error(Result.ResultNotOpen, operation, self.number)
        self._refuse_if_read_only(operation)
        return self.family.call(operation, self.number, *arguments)

    def _refuse_if_read_only(self, operation):
        if self.read_only and operation in _WRITING_OPERATIONS:
            raise RuntimeError("%r is read-only: it does not call %s (open it without read_only to configure or "
                               "run it)" % (self, operation))

    def check_not_busy(self) -> DeviceData:
        """Raises ``DeviceBusy`` when the device acquires and not for this process's ``Device``."""
        record = self.record()
        ours = any(acquisition.running for acquisition in self._acquisitions)
        if record.adcRunning and not ours:
            raise DeviceBusy("%s device %d is acquiring for another program (its record shows input running, "
                             "input mask 0x%X): its configuration is not changed under a running acquisition. "
                             "Open it with read_only=True to follow that run, or stop it in that program first"
                             % (self.family.name, self.number, int(record.adcChannelMask)))
        return record

    def call_record(self, operation: str, record: DeviceData, io_select: Optional[int] = None) -> int:
        """Calls a record operation (number, time-out, record) on ``record``, which it then holds the answer in."""
        if io_select is not None:
            record.ioSelect = io_select
        return self.call(operation, self.timeout, ctypes.byref(record))

    # ---- the record ----------------------------------------------------------

    def record(self) -> DeviceData:
        """A copy of the device's record (GetData)."""
        record = DeviceData()
        self.call_record("GetData", record)
        return record

    def put(self, record: DeviceData, send: bool = False) -> None:
        """Writes ``record`` into the device's record (PutData); ``send=True`` merges its configuration and sends it to the device instead (PutInfo)."""
        self.call_record("PutInfo" if send else "PutData", record)

    @property
    def info(self) -> DeviceInfo:
        """The device's ``DeviceInfo``: text, channel totals, volts per step, revision, driver version."""
        return DeviceInfo.from_record(self.family.name, self.number, self.record())

    @property
    def state(self) -> State:
        """The device's readiness (GetReady) as a ``State``."""
        return State(self.family.call_code("GetReady", self.number))

    def configure(self, channels: "Optional[Channels]" = None, packets_per_block: Optional[int] = None,
                  **fields: Any) -> DeviceData:
        """Changes the configuration and sends it to the device (PutInfo); answers the record after.

        ``channels``: the input channels to enable (a list of numbers, or a
        mask as an int). ``packets_per_block``: input packets per block.
        Any other keyword names a ``DeviceData`` field to set, e.g.
        ``digitalOutputs=0x3`` or ``adcRateCode=19200``.
        """
        self._refuse_if_read_only("PutInfo")
        record = self.check_not_busy()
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
        total = min(int(record.adcChannelTotal), 32) or 32
        check_channels_type(channels)
        if isinstance(channels, (int, np.integer)):
            mask = int(channels)
            if mask >> total:
                raise ValueError("channels=0x%X: as an int, channels is a mask of the device's input channels 0..%d "
                                 "(at most 0x%X); give a list such as [0, 1] for channel numbers"
                                 % (mask, total - 1, (1 << total) - 1))
            return mask
        mask = 0
        for channel in channels:
            if not 0 <= int(channel) < total:
                raise ValueError("channel %s: the device has input channels 0..%d" % (channel, total - 1))
            mask |= 1 << int(channel)
        return mask

    # ---- commands, locks, digital lines ---------------------------------------

    def command(self, data: bytes, answer_bytes: int = _COMMAND_BLOCK) -> bytes:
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
    def lock(self) -> Iterator["Device"]:
        """Holds the device's command lock (LockCommands) for the body of a ``with``."""
        self.call("LockCommands")
        with self._undone_by("UnLockCommands", self.number):
            yield self

    @contextlib.contextmanager
    def exclusive(self, which: int = 1) -> Iterator["Device"]:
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
    def digital(self) -> "Digital":
        """The device's digital lines (a ``Digital``)."""
        return Digital(self)

    # ---- acquisition and output --------------------------------------------------

    def acquire(self, channels: "Optional[Channels]" = None, seconds: Optional[float] = None,
                samples: Optional[int] = None, ring_samples: Optional[int] = None,
                packets_per_block: Optional[int] = None, resume: bool = True,
                resume_limit: float = 60.0) -> "Acquisition":
        """An ``Acquisition`` of ``channels`` (None: as configured), a context manager that starts and stops it.

        ``seconds`` or ``samples`` (frames: samples per channel) end its
        ``blocks()``; ``ring_samples`` sets the input ring's length
        (8064..8388608) first. ``resume``: after the link drops, start the
        device again as soon as it is back (a gap in ``Block.gaps``), for up
        to ``resume_limit`` seconds of the link being gone.
        """
        return Acquisition(self, channels=channels, seconds=seconds, samples=samples,
                           ring_samples=ring_samples, packets_per_block=packets_per_block, resume=resume,
                           resume_limit=resume_limit)

    def output(self, samples: Any, seconds: Optional[float] = None) -> "Output":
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


class Devices(list):
    """Several open ``Device`` objects (of one family or both), in order; ``Family.open_several`` makes it.

    A list that, as a context manager, closes every device on exit (also
    when the body raises); ``close()`` does the same. ``acquire()`` makes
    one ``Acquisition`` per device with the same arguments, and entering
    ``with acquisitions(...)`` starts them all.
    """

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self) -> None:
        """Closes every device still open, the last opened first; raises the first failure after trying all."""
        failure = None
        for device in reversed(self):
            try:
                device.close()
            except Exception as error:  # every device is closed all the same
                failure = failure or error
        if failure is not None:
            raise failure

    def acquire(self, **arguments: Any) -> "List[Acquisition]":
        """One ``Acquisition`` per device (``Device.acquire``'s arguments), as a context manager that starts them all.

        On entry each is started in turn (one that fails stops those started
        before); on exit all are stopped. Answers a list of the acquisitions,
        in the devices' order.
        """
        return _Acquisitions([device.acquire(**arguments) for device in self])


class _Acquisitions(list):
    def __enter__(self):
        started = []
        try:
            for acquisition in self:
                started.append(acquisition.__enter__())
        except BaseException:
            for acquisition in reversed(started):
                acquisition.close()
            raise
        return self

    def __exit__(self, *exc):
        failure = None
        for acquisition in reversed(self):
            try:
                acquisition.close()
            except Exception as error:
                failure = failure or error
        if failure is not None and exc[0] is None:
            raise failure
        return False


class Digital:
    """The digital lines of a device: ``enable(mask)``, ``set(mask)``, ``read()``."""

    def __init__(self, device: Device) -> None:
        """Made by ``Device.digital``: see the class."""
        self._device = device

    def enable(self, mask: int) -> int:
        """Sets the enable mask of the digital output lines (SetDigOutEnable); answers the mask the record holds after."""
        record = self._device.record()
        record.digitalOutputEnable = mask
        self._device.call_record("SetDigOutEnable", record)
        return int(self._device.record().digitalOutputEnable)

    def set(self, mask: int) -> int:
        """Sets the digital outputs (SetDigOutput); answers the output states the record holds after."""
        record = self._device.record()
        record.digitalOutputs = mask
        self._device.call_record("SetDigOutput", record)
        return int(self._device.record().digitalOutputs)

    def read(self) -> int:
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

    def __init__(self, device: Device, samples: Any) -> None:
        """Made by ``Device.output``: see the class."""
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

    def start(self) -> None:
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

    def stop(self) -> None:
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
    def position(self) -> int:
        """The output thread's position in the output ring (``dacReadPos``)."""
        return int(self._device.record().dacReadPos)
