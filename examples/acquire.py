#!/usr/bin/env python3
"""A typical acquisition with the vorn library from Python, through ctypes.

The input ring that Buffer maps into this process is read as a numpy array
over that very memory, without a copy: the array shows the samples as the
library writes them.

Against a simulated device:

    vorn-devsim --radio /tmp/radio --device family=4848,address=00A0B0C0D0E1 &
    VORN_BTH_SIM=/tmp/radio python3 acquire.py

The library is the file VORN_LIBRARY names, else libvorn.so (vorn.dll on
Windows, whose 32-bit exports use the standard calling convention and so
are loaded with WinDLL) found the usual way.
"""
import ctypes
import ctypes.util
import os
import sys
import time

import numpy as np

DEVICE = 0
TIMEOUT_MS = 1000
LINK_TIMEOUT_MS = 10000
RESULT_OK = 0

# The fields of the 2048-byte DeviceData record (vorn/vorn.h) this program
# uses, at their offsets; a numpy record type over the whole record.
RECORD = np.dtype({
    "names": ["ioSelect", "adcChannelMask", "adcEnabledCount", "adcBufferView", "adcBufferSize",
              "adcWritePos", "adcChannelTotal", "adcPacketCount", "deviceRevision", "deviceText",
              "adcPacketsPerBlock"],
    "formats": ["<u2", "<u4", "<u2", "<u4", "<u4", "<u4", "<u2", "<u8", "<u2", "S64", "<u2"],
    "offsets": [2, 12, 24, 768, 776, 784, 832, 840, 912, 916, 1132],
    "itemsize": 2048,
})


def load_library():
    path = os.environ.get("VORN_LIBRARY") or ctypes.util.find_library("vorn") or "libvorn.so"
    if os.name == "nt":
        library = ctypes.WinDLL(path)
    else:
        library = ctypes.CDLL(path)
    record_operations = ["GetData", "PutInfo", "Buffer", "RemBuffer", "Start", "Stop"]
    for name in record_operations:
        function = getattr(library, "Vorn%s_4848" % name)
        function.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
        function.restype = ctypes.c_uint32
    library.VornOpen_4848.argtypes = [ctypes.c_int32] * 4
    library.VornOpen_4848.restype = ctypes.c_uint32
    library.VornClose_4848.argtypes = [ctypes.c_int32, ctypes.c_int32]
    library.VornClose_4848.restype = ctypes.c_uint32
    return library


class Failed(Exception):
    pass


def check(operation, code):
    if code != RESULT_OK:
        raise Failed("%s answered 0x%X (VornResult in vorn/vorn.h)" % (operation, code))


def acquire(vorn):
    record = np.zeros(1, RECORD)
    address = record.ctypes.data

    def get():
        check("GetData", vorn.VornGetData_4848(DEVICE, TIMEOUT_MS, address))
        return record[0]

    r = get()
    print("device: %s, %d input channels, revision %d"
          % (r["deviceText"].decode(errors="replace"), r["adcChannelTotal"], r["deviceRevision"]))
    r["adcChannelMask"] = 1      # channel 0 only
    r["adcPacketsPerBlock"] = 4  # blocks of 4 packets
    check("PutInfo", vorn.VornPutInfo_4848(DEVICE, TIMEOUT_MS, address))

    r["ioSelect"] = 0  # the input side
    check("Buffer", vorn.VornBuffer_4848(DEVICE, TIMEOUT_MS, address))
    view, length = int(r["adcBufferView"]), int(r["adcBufferSize"])
    # The ring as a numpy array over the mapped memory: no copy is made.
    ring = np.frombuffer((ctypes.c_int16 * length).from_address(view), dtype=np.int16)
    shares = ring.ctypes.data == view and not ring.flags.owndata
    print("ring: %d samples at 0x%x, numpy array over it without a copy: %s" % (length, view, shares))

    get()
    r["ioSelect"] = 0
    check("Start", vorn.VornStart_4848(DEVICE, TIMEOUT_MS, address))
    try:
        for _ in range(10):
            time.sleep(0.1)
            r = get()
            print("  write position %d, %d packets" % (r["adcWritePos"], r["adcPacketCount"]))
    finally:
        r["ioSelect"] = 0
        check("Stop", vorn.VornStop_4848(DEVICE, TIMEOUT_MS, address))

    # A second at this rate stays well inside one ring length: the run's
    # samples are ring[0] up to the write position, read in place.
    r = get()
    samples = ring[: int(r["adcWritePos"])]
    print("acquired %d samples of a %d-sample ring" % (samples.size, length))
    print("first samples: %s" % " ".join(str(s) for s in samples[:8]))
    if samples.size > 1:
        steps = np.diff(samples.astype(np.int64)) % 65536
        print("sample steps: %s" % " ".join(str(s) for s in np.unique(steps)[:4]))
    del samples, ring  # no view may outlive the mapping
    r["ioSelect"] = 0
    vorn.VornRemBuffer_4848(DEVICE, TIMEOUT_MS, address)


def main():
    vorn = load_library()
    vorn.VornOpen_4848(0, 0, 0, 0xFF)  # switch the family on (answers ResultRefused by design)
    try:
        check("discovery", vorn.VornOpen_4848(0, 0, 0, 1))
        check("Open", vorn.VornOpen_4848(DEVICE, LINK_TIMEOUT_MS, TIMEOUT_MS, 0))
    except Failed as failure:
        print("acquire.py: %s" % failure, file=sys.stderr)
        return 1
    try:
        acquire(vorn)
    except Failed as failure:
        print("acquire.py: %s" % failure, file=sys.stderr)
        return 1
    finally:
        vorn.VornClose_4848(DEVICE, TIMEOUT_MS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
