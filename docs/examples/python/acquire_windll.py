"""One second of input channel 0 of 4848 device 0, from Python on Windows
with ctypes.WinDLL (the 32-bit vorn.dll's exports are stdcall; on x64 WinDLL
and CDLL are the same). The vorn.dll beside this script must be of the
interpreter's width: bin/x86/vorn.dll for a 32-bit Python, bin/x64/vorn.dll
for a 64-bit one.

    py -3-32 acquire_windll.py        (32-bit Python, bin/x86/vorn.dll)
    py -3-64 acquire_windll.py        (64-bit Python, bin/x64/vorn.dll)
"""
import ctypes
import struct
import sys
import time

WIDTH = "x86" if struct.calcsize("P") == 4 else "x64"
try:
    vorn = ctypes.WinDLL("vorn.dll")  # beside this script, or on PATH
except OSError as error:
    sys.exit("cannot load vorn.dll (%s): this Python is %s, so it needs bin/%s/vorn.dll" % (error, WIDTH, WIDTH))
DEVICE, TIMEOUT, LINK_TIMEOUT = 0, 1000, 10000

# Offsets in the 2048-byte DeviceData record (vorn/vorn.h).
IO_SELECT, CHANNEL_MASK, BUFFER_VIEW, BUFFER_SIZE, WRITE_POS = 2, 12, 768, 776, 784
RESOLUTION, PACKET_COUNT, DEVICE_TEXT, PACKETS_PER_BLOCK = 808, 840, 916, 1132

for name in ("GetData", "PutInfo", "Buffer", "RemBuffer", "Start", "Stop"):
    f = getattr(vorn, "Vorn%s_4848" % name)
    f.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
    f.restype = ctypes.c_uint32
vorn.VornOpen_4848.argtypes = [ctypes.c_int32] * 4
vorn.VornOpen_4848.restype = ctypes.c_uint32
vorn.VornClose_4848.argtypes = [ctypes.c_int32, ctypes.c_int32]
vorn.VornClose_4848.restype = ctypes.c_uint32

record = (ctypes.c_uint8 * 2048)()


def check(operation, code):
    if code != 0:
        raise RuntimeError("%s answered 0x%X" % (operation, code))


def call(name):
    check(name, getattr(vorn, "Vorn%s_4848" % name)(DEVICE, TIMEOUT, record))


vorn.VornOpen_4848(0, 0, 0, 0xFF)               # switch the family on (answers ResultRefused)
check("Open (discovery)", vorn.VornOpen_4848(0, 0, 0, 1))
check("Open", vorn.VornOpen_4848(DEVICE, LINK_TIMEOUT, TIMEOUT, 0))
try:
    call("GetData")
    print("device:", bytes(record[DEVICE_TEXT:DEVICE_TEXT + 64]).split(b"\0")[0].decode())
    struct.pack_into("<I", record, CHANNEL_MASK, 1)      # channel 0
    struct.pack_into("<H", record, PACKETS_PER_BLOCK, 4)
    call("PutInfo")
    struct.pack_into("<H", record, IO_SELECT, 0)         # the input ring
    call("Buffer")
    view, size = struct.unpack_from("<II", record, BUFFER_VIEW)
    ring = (ctypes.c_int16 * size).from_address(view)    # the ring itself, no copy
    call("Start")
    time.sleep(1)
    call("GetData")
    written, = struct.unpack_from("<I", record, WRITE_POS)
    volts, = struct.unpack_from("<d", record, RESOLUTION)
    packets, = struct.unpack_from("<Q", record, PACKET_COUNT)
    print("%d samples in %d packets; the first: %s V" % (written, packets, [round(ring[i] * volts, 6) for i in range(5)]))
    call("Stop")
    call("RemBuffer")
finally:
    vorn.VornClose_4848(DEVICE, TIMEOUT)
