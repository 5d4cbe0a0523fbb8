"""The 2048-byte ``DeviceData`` record as a ctypes structure and a numpy dtype.

Both are made from one table of fields, in the order and with the widths of
``DeviceData`` in ``vorn/vorn.h``: byte-packed, little-endian, 2048 bytes.
"""
import ctypes
from typing import List

import numpy as np

__all__ = ["DeviceData", "FileTime", "RECORD_SIZE"]

RECORD_SIZE = 2048


class FileTime(ctypes.Structure):
    """A Windows FILETIME: 100-ns units since 1601-01-01 00:00 UTC, low half first."""

    _pack_ = 1
    _fields_ = [("lowDateTime", ctypes.c_uint32), ("highDateTime", ctypes.c_uint32)]

    @property
    def value(self) -> int:
        """The 64-bit count of 100-ns units."""
        return self.lowDateTime | (self.highDateTime << 32)


_u8, _u16, _u32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64
_f32, _f64, _char = ctypes.c_float, ctypes.c_double, ctypes.c_char

# (name, ctypes type, element count or None for a scalar)
_FIELDS = [
    ("leadWord", _u16, None),
    ("ioSelect", _u16, None),
    ("deviceInfoWord", _u16, None),
    ("dacPresent", _u16, None),
    ("deviceFlags", _u16, None),
    ("adcRunning", _u16, None),
    ("adcChannelMask", _u32, None),
    ("adcChannelMask2", _u32, None),
    ("adcChannelMask3", _u32, None),
    ("adcEnabledCount", _u16, None),
    ("dacEnabledCount", _u16, None),
    ("adcCodeA", _u16, 32),
    ("fixed92", _u16, None),
    ("reserved94", _u8, 2),
    ("adcFactorA", _f64, 32),
    ("adcCodeB", _u16, 32),
    ("adcFactorB", _f64, 32),
    ("dacCode", _u16, 4),
    ("dacFactor", _f64, 4),
    ("deviceSetting712", _u16, None),
    ("deviceSetting714", _u16, None),
    ("deviceSetting716", _u16, None),
    ("reserved718", _u8, 2),
    ("accessWord", _u16, None),
    ("reserved722", _u8, 6),
    ("adcFrequency", _f64, None),
    ("adcClock", _f64, None),
    ("baseClock", _f64, None),
    ("adcRateCode", _u32, None),
    ("adcBlockSize", _u32, None),
    ("adcBufferOrigin", _u32, None),
    ("dacBufferOrigin", _u32, None),
    ("adcBufferView", _u32, None),
    ("dacBufferView", _u32, None),
    ("adcBufferSize", _u32, None),
    ("dacBufferSize", _u32, None),
    ("adcWritePos", _u32, None),
    ("dacReadPos", _u32, None),
    ("reserved792", _u32, None),
    ("fixed796", _u16, None),
    ("fixed798", _u16, None),
    ("fixed800", _u16, None),
    ("fixed802", _u16, None),
    ("fixed804", _u16, None),
    ("reserved806", _u8, 2),
    ("adcResolution", _f64, None),
    ("dacResolution", _f64, None),
    ("adcFrequencyMax", _f64, None),
    ("adcChannelTotal", _u16, None),
    ("dacChannelTotal", _u16, None),
    ("reserved836", _u8, 4),
    ("adcPacketCount", _u64, None),
    ("timeStamp", FileTime, None),
    ("reserved856", _u8, 16),
    ("timeStampRate", _u64, None),
    ("callStatus", _u32, None),
    ("updateCount", _u16, None),
    ("reserved886", _u8, 2),
    ("diagValueB", _u32, None),
    ("commandData", _u32, None),
    ("commandBytes", _u32, None),
    ("diagValueA", _u32, None),
    ("deviceInfo904", _u16, None),
    ("deviceInfo906", _u16, None),
    ("deviceInfo908", _u16, None),
    ("deviceInfo910", _u16, None),
    ("deviceRevision", _u16, None),
    ("reserved914", _u8, 2),
    ("deviceText", _char, 64),
    ("driverVersionText", _char, 64),
    ("dacBlockSize", _u32, None),
    ("dacRunning", _u32, None),
    ("adcBlockSizeMax", _u32, None),
    ("dacBlockSizeMax", _u32, None),
    ("dacChannelMask", _u32, None),
    ("deviceSetting1064", _u32, None),
    ("deviceSetting1068", _u32, None),
    ("dacFrequency", _f64, None),
    ("dacClock", _f64, None),
    ("dacFrequencyMax", _f64, None),
    ("dacRateCode", _u32, None),
    ("digitalInputs", _u32, None),
    ("digitalOutputs", _u32, None),
    ("reserved1108", _u8, 4),
    ("driverVersion", _u32, None),
    ("deviceSetting1116", _u32, None),
    ("digitalOutputEnable", _u32, None),
    ("adcSamplesPerPacket", _u16, None),
    ("dacSamplesPerPacket", _u16, None),
    ("adcSamplesPerPacketMax", _u16, None),
    ("dacSamplesPerPacketMax", _u16, None),
    ("adcPacketsPerBlock", _u16, None),
    ("dacPacketsPerBlock", _u16, None),
    ("adcPacketsPerBlockMax", _u16, None),
    ("dacPacketsPerBlockMax", _u16, None),
    ("reserved1140", _u8, 32),
    ("adcChannelResolution", _f32, 32),
    ("dacChannelResolution", _f32, 4),
    ("deviceBufferLength", _u32, None),
    ("deviceBufferLengthMax", _u32, None),
    ("reserved1324", _u8, 724),
]

_NUMPY_SCALARS = {
    _u8: "u1", _u16: "<u2", _u32: "<u4", _u64: "<u8", _f32: "<f4", _f64: "<f8",
}
_FILETIME_DTYPE = np.dtype([("lowDateTime", "<u4"), ("highDateTime", "<u4")])


def _numpy_format(ctype, count):
    if ctype is _char:
        return "S%d" % count
    base = _FILETIME_DTYPE if ctype is FileTime else np.dtype(_NUMPY_SCALARS[ctype])
    return base if count is None else (base, (count,))


class DeviceData(ctypes.Structure):
    """The 2048-byte record of one device (``DeviceData`` in ``vorn/vorn.h``).

    Fields have the C names (``adcChannelMask``, ``adcWritePos``, ...). Text
    fields (``deviceText``, ``driverVersionText``) read as ``bytes`` up to the
    first zero byte. ``DeviceData.dtype`` is the same layout as a numpy
    structured dtype, so ``np.frombuffer(record, DeviceData.dtype)`` views a
    record without a copy.
    """

    _pack_ = 1
    _fields_ = [(name, ctype if count is None else ctype * count) for name, ctype, count in _FIELDS]

    def copy(self) -> "DeviceData":
        """An independent copy of this record."""
        other = DeviceData()
        ctypes.memmove(ctypes.addressof(other), ctypes.addressof(self), RECORD_SIZE)
        return other

    def as_array(self) -> np.ndarray:
        """This record as a numpy structured scalar array of shape (1,), over its memory."""
        return np.frombuffer(self, dtype=DeviceData.dtype, count=1)

    @property
    def enabled_channels(self) -> List[int]:
        """The input channels enabled in ``adcChannelMask``, ascending."""
        total = min(int(self.adcChannelTotal), 32) or 32
        return [k for k in range(total) if (self.adcChannelMask >> k) & 1]

    def __repr__(self):
        text = self.deviceText.decode("latin-1", errors="replace")
        return "<DeviceData %r, mask 0x%X, running %d>" % (text, self.adcChannelMask, self.adcRunning)


DeviceData.dtype = np.dtype({
    "names": [name for name, _, _ in _FIELDS],
    "formats": [_numpy_format(ctype, count) for _, ctype, count in _FIELDS],
    "offsets": [getattr(DeviceData, name).offset for name, _, _ in _FIELDS],
    "itemsize": RECORD_SIZE,
})

assert ctypes.sizeof(DeviceData) == RECORD_SIZE
assert DeviceData.dtype.itemsize == RECORD_SIZE
