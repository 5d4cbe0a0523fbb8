"""Result codes, readiness states and the exception every failed call raises.

The names are those of ``vorn/vorn_names.h`` (``ResultNotOpen``,
``StateReady``); the values those of ``vorn/vorn.h``.
"""
import enum
from typing import Any, Optional

__all__ = ["Result", "State", "VornError", "RingOverrun", "DeviceInUse", "DeviceBusy", "result_name"]


class Result(enum.IntEnum):
    """The library's result codes (``VornResult``); 0 is success; ``str()`` shows the name."""

    def __str__(self) -> str:
        return self.name

    ResultOk = 0
    ResultNoSockets = 1
    ResultNoRadio = 2
    ResultSearchFailed = 4
    ResultNoDevice = 5
    ResultBadNumber = 0x100
    ResultRefused = 0x101
    ResultBadBufferSize = 0x102
    ResultBadRecord = 0x103
    ResultThreadsAlive = 0x300
    ResultAttachCommandLock = 0x301
    ResultAttachDataLock = 0x302
    ResultAttachThreadSignal = 0x303
    ResultNotPublished = 0x304
    ResultAttachCommandMapping = 0x305
    ResultAttachCommandView = 0x306
    ResultCreateCommandLock = 0x307
    ResultCreateDataLock = 0x308
    ResultCreateThreadSignal = 0x309
    ResultCreateCommandMapping = 0x30A
    ResultCreateCommandView = 0x30B
    ResultNoReceiveBuffer = 0x30C
    ResultNoOutputBuffer = 0x30D
    ResultStartControl = 0x30E
    ResultCreateAdcMapping = 0x30F
    ResultCreateAdcView = 0x310
    ResultCreateDacMapping = 0x311
    ResultCreateDacView = 0x312
    ResultStartReceive = 0x313
    ResultStartOutput = 0x314
    ResultStartSupervisor = 0x315
    ResultNotReady = 0x316
    ResultOtherWidth = 0x317
    ResultBadChannel = 0x400
    ResultConnectFailed = 0x401
    ResultNoCommandChannel = 0x500
    ResultControlFailed = 0x700
    ResultNotOpen = 0x800
    ResultExclusiveHeld = 0xD00
    ResultRecordLockTimeout = 0x80200
    ResultLinkLockTimeout = 0x80201
    ResultThreadTimeout = 0x80202
    ResultReplyTimeout = 0x80203
    ResultReplyTimeoutSending = 0x80204
    ResultReplyTimeoutServing = 0x80205
    ResultReplyTimeoutNotTaken = 0x80206


class State(enum.IntEnum):
    """The readiness states that GetReady answers; ``str()`` and ``print()`` show the name."""

    def __str__(self) -> str:
        return self.name

    StateReady = 0
    StateClosed = 1
    StateCreating = 2
    StateStarting = 3
    StateLinkDown = 4
    StateReceiveNotReady = 5
    StateOutputNotReady = 6
    StateSendFailed = 7


def result_name(code: int) -> Optional[str]:
    """The name of a result code (``"ResultNotOpen"``), or None for a value that is not one.

    ``ResultControlFailed`` names every ``0x700 | link status`` value.
    """
    try:
        return Result(code).name
    except ValueError:
        pass
    if code & ~0xFF == Result.ResultControlFailed:
        return Result.ResultControlFailed.name
    return None


class VornError(Exception):
    """A library call answered a result code other than 0.

    ``code`` is the number the call answered, ``name`` its name
    (``"ResultNotOpen"``; ``"unknown"`` for a value that names no code),
    ``operation`` the export that answered it, and ``family`` and ``number``
    the device it was called for. Its text is vornctl's: the result named,
    and what to do about it (``vorn.advice``).
    """

    def __init__(self, code: int, operation: "str | None" = None, family: "str | None" = None,
                 number: "int | None" = None, call: "str | None" = None) -> None:
        self.code = int(code) & 0xFFFFFFFF
        self.name = result_name(self.code) or "unknown"
        self.operation = operation
        self.family = family
        self.number = number
        if family is not None and number is not None:
            # vornctl's words: what the code means and what to do about it.
            from .advice import advice, result_text
            bare = call or (operation or "")
            message = "%s of %s device %d answered %s: %s" % (
                operation or bare, family, number, result_text(self.code, bare),
                advice(self.code, bare, family, number))
        else:
            where = "%s answered " % operation if operation else ""
            message = "%s%s (0x%X)" % (where, self.name, self.code)
        super().__init__(message)

    @property
    def result(self) -> "Optional[Result]":
        """The code as a ``Result``; ``ResultControlFailed`` for its link-status variants; None if unknown."""
        name = result_name(self.code)
        return Result[name] if name else None


class RingOverrun(RuntimeError):
    """The device wrote a whole ring of samples or more since the reader's last look.

    The samples the reader had not taken yet are overwritten; none of them is
    handed out.
    """


class DeviceInUse(RuntimeError):
    """The device is open in this process already: ``Family.open`` hands out one ``Device`` per device.

    ``device`` is the open ``Device``: use it, or close it before opening
    the device again. (A second handle would share its link, and closing
    either would close the link under the other.)
    """

    def __init__(self, device: Any) -> None:
        """``device``: the ``Device`` open already."""
        self.device = device
        super().__init__("%s device %d is open in this process already (%r): use that object, or close it "
                         "before opening the device again" % (device.family.name, device.number, device))


class DeviceBusy(RuntimeError):
    """The device acquires for another program: its configuration is not this program's to change.

    Open it with ``read_only=True`` to follow that acquisition (the ring and
    the record only), or stop it in that program first.
    """
