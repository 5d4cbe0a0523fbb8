"""vorn: measuring devices of the 4848 and Osc families from Python.

Pure Python on ctypes and numpy over the vorn library (``libvorn.so``, or the
``vorn.dll`` of the interpreter's width on Windows)::

    import vorn

    family = vorn.Family("4848")
    with family.open(0) as device:
        print(device.info)
        with device.acquire(channels=[0, 1], seconds=2) as acquisition:
            for block in acquisition.blocks():   # (frames, 2) int16 views of the ring
                ...

Several devices (each with a connection of its own) in one program::

    with family.open_several([0, 1, 2]) as devices:
        with devices.acquire(channels=[0], seconds=2) as acquisitions:
            data = [a.read() for a in acquisitions]

Every call that the library does not answer with 0 raises ``VornError``, whose text
names the result and what to do about it, as vornctl's messages do. A device is
open once per process (``DeviceInUse``); one acquiring for another program is not
configured (``DeviceBusy``) but can be followed with ``open(n, read_only=True)``.
"""
from .acquisition import Acquisition, Block
from .device import SLOT_COUNT, Device, Devices, DeviceInfo, Digital, Family, Output
from .journal import JournalEntry, JournalKind, JournalOverrun, JournalReason
from .library import Library, LibraryNotFound, load
from .record import DeviceData, FileTime
from .results import DeviceBusy, DeviceInUse, Result, RingOverrun, State, VornError, result_name
from .stream_clock import StreamClock, fit_stream_clock

from ._about import version as _version

# The project's version (CMakeLists.txt), as the library, vornctl and the packages have it.
__version__: str = _version()

__all__ = [
    "Acquisition", "Block", "Device", "DeviceBusy", "DeviceData", "DeviceInUse", "Devices", "DeviceInfo", "Digital",
    "Family", "FileTime", "JournalEntry", "JournalKind", "JournalOverrun", "JournalReason",
    "Library", "LibraryNotFound", "Output", "Result", "RingOverrun", "SLOT_COUNT", "State", "StreamClock",
    "VornError", "fit_stream_clock", "load", "result_name",
]
