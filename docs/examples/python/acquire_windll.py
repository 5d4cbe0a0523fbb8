"""One second of input channel 0 of 4848 device 0, from 32-bit Python on
Windows with ctypes.WinDLL (vorn.dll's exports are stdcall).

    py -3-32 acquire_windll.py        (a 32-bit Python: vorn.dll is 32-bit)
"""
import ctypes
import struct
import sys
import time

if struct.calcsize("P") != 4:
    sys.exit("vorn.dll is a 32-bit DLL: run this with a 32-bit Python")

vorn = ctypes.WinDLL("vorn.dll")  # beside this script, or on PATH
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
