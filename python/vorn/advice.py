"""What a failed call's result code means and what to do about it: the same table as vornctl's.

``result_text`` and ``advice`` answer, for the same code, operation, family
and device number, the very texts vornctl prints (a test compares them with
vornctl's own table), so a Python program's ``VornError`` says as much as
vornctl does.
"""
import os
from typing import Optional

from .codes import Result, result_name

__all__ = ["result_text", "advice"]

# Codes below 0x100 that are not results: their meaning depends on the operation.
_PUT_INFO_BAD_INPUT_MASK = 3
_PUT_INFO_BAD_OUTPUT_MASK = 4
_BUFFER_SIZE_OUT_OF_RANGE = 3
_COMMAND_TOO_SHORT = 5


def _small_code_meaning(code: int, operation: str) -> Optional[str]:
    if operation == "PutInfo" and code == _PUT_INFO_BAD_INPUT_MASK:
        return "input channel mask rejected"
    if operation == "PutInfo" and code == _PUT_INFO_BAD_OUTPUT_MASK:
        return "output channel mask rejected"
    if operation == "BufferSize" and code == _BUFFER_SIZE_OUT_OF_RANGE:
        return "ring length out of range"
    if operation in ("SendCommandEx", "ReceiveCommandEx") and code == _COMMAND_TOO_SHORT:
        return "byte count below 512"
    return None


def _radio_advice() -> str:
    radio = os.environ.get("VORN_BTH_SIM", "")
    if not radio:
        return ("there is no Bluetooth radio: BlueZ has no adapter here (is bluetoothd running and the adapter on? "
                "bluetoothctl shows it), or set VORN_BTH_SIM to the directory of a simulated radio and serve devices "
                "there with vorn-devsim --radio DIR --device family=4848,address=00A0B0C0D0E1")
    return ("the simulated radio %s (VORN_BTH_SIM) does not exist: start vorn-devsim --radio %s --device ... first"
            % (radio, radio))


def result_text(code: int, operation: str) -> str:
    """The code as vornctl names it: ``ResultNoRadio (0x2)``, ``result 3 (input channel mask rejected)``."""
    meaning = _small_code_meaning(code, operation)
    if meaning:
        return "result %d (%s)" % (code, meaning)
    name = result_name(code)
    return "%s (0x%X)" % (name, code) if name else "result 0x%X" % code


_FIXED = {
    Result.ResultNoSockets: "the socket library did not start; check the system's network stack",
    Result.ResultSearchFailed: "the device search did not start; try again",
    Result.ResultBadNumber: "use a device number from 0 to 9",
    Result.ResultBadBufferSize: "the ring must hold at least two blocks; use a smaller block or a longer ring",
    Result.ResultBadRecord: "the call was given no record",
    Result.ResultThreadsAlive: "the device's worker threads did not stop in time; the device is marked closed all "
                               "the same",
    Result.ResultNotReady: "the link and the data threads did not come up in time; check that the device still "
                           "runs and try again",
    Result.ResultBadChannel: "the slot's channel is out of range; run vornctl discover again",
    Result.ResultConnectFailed: "the device did not accept the connection: check that it is in range and running, "
                                "and that the pairing passkey (VORN_PASSKEY) is the device's",
    Result.ResultNoCommandChannel: "the device's command channel is gone; close and open the device again",
    Result.ResultThreadTimeout: "the device's command channel was not free in time (an earlier request may still "
                                "wait for its answer, the link may be down, or the handshake was never completed); "
                                "check the device and try again",
}
_REPLY_TIMEOUTS = (Result.ResultReplyTimeout, Result.ResultReplyTimeoutSending, Result.ResultReplyTimeoutServing,
                   Result.ResultReplyTimeoutNotTaken)


def advice(code: int, operation: str, family: str, number: int) -> str:
    """What to do about ``code`` answered by ``operation`` (``"Open"``, ``"PutInfo"``, ...) of device ``number``
    of ``family`` (``"4848"`` or ``"osc"``), in vornctl's words."""
    family_text = "the %s family" % family
    device = "%s device %d" % (family, number)
    if _small_code_meaning(code, operation):
        if operation == "PutInfo":
            return ("the mask names a channel the device does not have (vornctl info %d shows its channel totals); "
                    "choose a mask of its channels" % number)
        if operation == "BufferSize":
            return "choose a ring of 8064 to 8388608 samples"
        return "send at least one 512-byte block"
    if code & ~0xFF == Result.ResultControlFailed:
        return ("the device's link could not be brought up (link status 0x%X); check that the device still runs and "
                "try again" % (code & 0xFF))
    if code in _FIXED:
        return _FIXED[code]
    if code == Result.ResultNoRadio:
        return _radio_advice()
    if code == Result.ResultNoDevice:
        return ("no device of %s is in range: check that one is switched on (vorn-devsim serves one with "
                "--device family=%s,address=...) and that --family names its family" % (family_text, family))
    if code == Result.ResultRefused:
        if operation.startswith("Start"):
            return ("the side is running already (another program may be using %s) or no input channel is enabled"
                    % device)
        return "%s is switched off" % family_text
    if code == Result.ResultOtherWidth:
        return "%s is open in programs of the other width (32-bit or 64-bit); close it there first" % device
    if code == Result.ResultNotOpen:
        if operation == "Open":
            return ("slot %d holds no device: vornctl discover --family %s lists the devices in range"
                    % (number, family))
        return "%s is not open here, its link is down, or another program holds exclusive access to it" % device
    if code == Result.ResultExclusiveHeld:
        return "another program holds exclusive access to %s" % device
    if code in (Result.ResultRecordLockTimeout, Result.ResultLinkLockTimeout):
        return "another call held %s too long; try again, and look for another program using it" % device
    if code in _REPLY_TIMEOUTS:
        return ("the device did not answer in time; check that it is still running (a running acquisition holds "
                "commands back until it stops)")
    if code == Result.ResultAttachCommandLock and operation.startswith(("Buffer", "Start")):
        return ("the sample ring of %s could not be given its memory: on Linux, free some room in the file system "
                "of the library's object directory ($XDG_RUNTIME_DIR/vorn or /dev/shm/vorn-<uid>) and try again"
                % device)
    if Result.ResultAttachCommandLock <= code <= Result.ResultStartSupervisor:
        return ("the library could not create or reach the device's shared objects: check that /dev/shm has room, "
                "that VORN_NAMESPACE is valid, and that no other program holds the device in a broken state")
    if Result.ResultRecordLockTimeout <= code <= Result.ResultRecordLockTimeout + 8:
        return "the device did not confirm the request in time; check that it is still running and try again"
    return "the link reported an error while the call ran; check the device and try again"
