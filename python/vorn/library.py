"""Finding and loading the vorn library, and typing its exports."""
import ctypes
import ctypes.util
import os
import sys
import sysconfig
from typing import Any, Iterable, Tuple, Union

from .journal import JournalCursor
from .record import DeviceData

__all__ = ["load", "Library", "LibraryNotFound", "OPERATIONS"]

_i32 = ctypes.c_int32
_record = ctypes.POINTER(DeviceData)
_data = ctypes.c_void_p

# Every operation with its parameter types (vorn/vorn_operations.h); each is
# exported once per family as Vorn<Name>_4848 and Vorn<Name>_Osc, the last
# two groups' as stated.
COMMON_OPERATIONS = {
    "Open": (_i32, _i32, _i32, _i32),
    "Close": (_i32, _i32),
    "GetReady": (_i32,),
    "GetReadyExt": (_i32, _i32, ctypes.POINTER(_i32)),
    "GetData": (_i32, _i32, _record),
    "PutData": (_i32, _i32, _record),
    "GetInfo": (_i32, _i32, _record),
    "PutInfo": (_i32, _i32, _record),
    "StopDSP": (_i32, _i32),
    "BufferSize": (_i32, _i32, _record),
    "Buffer": (_i32, _i32, _record),
    "RemBuffer": (_i32, _i32, _record),
    "Start": (_i32, _i32, _record),
    "Stop": (_i32, _i32, _record),
    "Flag": (_i32, _i32, _record),
    "SendCommand": (_i32, _i32, _record),
    "ReceiveCommand": (_i32, _i32, _record),
    "LockCommands": (_i32,),
    "UnLockCommands": (_i32,),
    "Exclusive1Open": (_i32, _i32),
    "Exclusive1Close": (_i32, _i32),
    "SetDigOutEnable": (_i32, _i32, _record),
    "GetDigInput": (_i32, _i32, _record),
    "SetDigOutput": (_i32, _i32, _record),
    "SendCommandEx": (_i32, _i32, _record, _data),
    "ReceiveCommandEx": (_i32, _i32, _record, _data),
    # The acquisition journal: a cursor and an array of entries (or None).
    "JournalRead": (_i32, ctypes.POINTER(JournalCursor), _data),
}
OSC_ONLY_OPERATIONS = {
    "Exclusive2Open": (_i32, _i32),
    "Exclusive2Close": (_i32, _i32),
}
FAMILY_SUFFIXES = {"4848": "_4848", "osc": "_Osc"}


def _operations(family):
    operations = dict(COMMON_OPERATIONS)
    if family == "osc":
        operations.update(OSC_ONLY_OPERATIONS)
    return operations


# Every export of the library: (family, operation) -> parameter types.
OPERATIONS = {(family, name): types for family in FAMILY_SUFFIXES for name, types in _operations(family).items()}


class LibraryNotFound(OSError):
    """No vorn library could be loaded; ``tried`` lists where it was looked for."""

    def __init__(self, tried: Iterable[Tuple[str, Any]]) -> None:
        """``tried``: (where, why it failed) of each place looked in."""
        self.tried = list(tried)
        lines = "\n".join("  %s: %s" % (place, why) for place, why in self.tried)
        super().__init__("the vorn library was not found; looked in:\n%s\n"
                         "set VORN_LIBRARY to the library's path" % lines)


def _file_name():
    return "vorn.dll" if os.name == "nt" else "libvorn.so"


def _candidates():
    """(where, path) in the order load() tries them."""
    name = _file_name()
    env = os.environ.get("VORN_LIBRARY")
    if env:
        yield "VORN_LIBRARY", env
    here = os.path.dirname(os.path.abspath(__file__))
    yield "beside the package", os.path.join(here, name)
    prefixes = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local"):
        if prefix and prefix not in prefixes:
            prefixes.append(prefix)
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in prefixes:
        folders = ["bin"] if os.name == "nt" else ["lib", "lib64"] + (["lib/" + multiarch] if multiarch else [])
        for folder in folders:
            yield "the install prefix", os.path.join(prefix, folder, name)
    found = ctypes.util.find_library("vorn")
    yield "the system path", found or name


def _open(path):
    # The 32-bit DLL's exports use the standard calling convention.
    return ctypes.WinDLL(path) if os.name == "nt" else ctypes.CDLL(path)


class Library:
    """A loaded vorn library with its exports typed.

    ``function(family, name)`` gives the export ``Vorn<name><suffix>`` of the
    family ("4848" or "osc"), taking 32-bit arguments and answering a 32-bit
    unsigned result code.
    """

    def __init__(self, handle: Any, path: str) -> None:
        """Made by ``load``: see the class."""
        self.handle = handle
        self.path = path
        self._functions = {}

    def function(self, family: str, name: str) -> Any:
        """The export ``Vorn<name>`` of ``family``, typed; raises ``AttributeError`` for none."""
        key = (family, name)
        found = self._functions.get(key)
        if found is None:
            if key not in OPERATIONS:
                raise AttributeError("the %s family has no operation %s" % (family, name))
            found = getattr(self.handle, "Vorn%s%s" % (name, FAMILY_SUFFIXES[family]))
            found.argtypes = OPERATIONS[key]
            found.restype = ctypes.c_uint32
            self._functions[key] = found
        return found

    def __repr__(self):
        return "<vorn.Library %s>" % self.path


_default = None


def load(path: "Union[str, os.PathLike, None]" = None) -> "Library":
    """Loads the vorn library and answers it as a ``Library``.

    With ``path``, that file. Otherwise the first that loads of: the file
    ``VORN_LIBRARY`` names; ``libvorn.so`` (``vorn.dll`` on Windows) beside
    the package; the same in the install prefix's library folders
    (``sys.prefix``, the base prefix, ``/usr/local``); the system's library
    path. Raises ``LibraryNotFound`` naming every place it tried. The library
    found without a path is loaded once and answered again on later calls.
    """
    global _default
    if path is not None:
        try:
            return Library(_open(os.fspath(path)), os.fspath(path))
        except OSError as error:
            raise LibraryNotFound([("the given path %s" % path, error)]) from None
    if _default is not None:
        return _default
    tried = []
    for where, candidate in _candidates():
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            tried.append(("%s %s" % (where, candidate), "no such file"))
            continue
        try:
            _default = Library(_open(candidate), candidate)
            return _default
        except OSError as error:
            tried.append(("%s %s" % (where, candidate), error))
    raise LibraryNotFound(tried)
