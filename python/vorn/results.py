"""Result codes, readiness states and the exception every failed call raises.

The names are those of ``vorn/vorn_names.h`` (``ResultNotOpen``,
``StateReady``); the values those of ``vorn/vorn.h``. The codes and states
themselves live in ``vorn.codes``, which ``vorn.advice`` words without
reaching back here.
"""
from typing import Any, Optional

from .advice import advice, result_text
from .codes import Result, State, result_name

__all__ = ["Result", "State", "VornError", "RingOverrun", "DeviceInUse", "DeviceBusy", "result_name"]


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
