"""The library's result codes and readiness states, by name.

The names are those of ``vorn/vorn_names.h`` (``ResultNotOpen``,
``StateReady``); the values those of ``vorn/vorn.h``. ``vorn.results``
answers them too, beside the exceptions; ``vorn.advice`` words them.
"""
import enum
from typing import Optional

__all__ = ["Result", "State", "result_name"]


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
