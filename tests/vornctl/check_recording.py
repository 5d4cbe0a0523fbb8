"""Reads an HDF5 recording of vornctl with h5py and compares it with the
simulator's waveform: prints one JSON object with what it found.

usage: check_recording.py FILE.h5 [LOST_COUNTERS_JSON [OFFSETS_JSON]]

LOST_COUNTERS_JSON lists the packet counters the simulator never sent (its
lose= fault); their samples must be zeros and their frames marked lost.
A recording of several devices holds each device's columns side by side
(its channel_devices attribute); OFFSETS_JSON lists each device's waveform
offset in the order of device_numbers (0 for each when not given).
"""
import json
import sys

import h5py
import numpy as np

SAMPLES_PER_PACKET = 252
STEP = 7


def expected_codes(frames, width, lost_counters, offset=0):
    index = np.arange(frames * width, dtype=np.int64)
    counter = 1 + index // SAMPLES_PER_PACKET
    k = index % SAMPLES_PER_PACKET
    codes = (((counter * SAMPLES_PER_PACKET + k) * STEP + offset) % 65536).astype(np.uint16).view(np.int16)
    filled = np.isin(counter, lost_counters)
    codes = np.where(filled, 0, codes).astype(np.int16)
    return codes.reshape(frames, width), filled.reshape(frames, width).any(axis=1).astype(np.uint8)


def expected_columns(frames, attrs, width, lost_counters, offsets):
    """The codes and lost marks of all columns: one device's, or several
    devices' side by side, each counted from its own first packet."""
    if "channel_devices" not in attrs:
        return expected_codes(frames, width, lost_counters)
    devices = [int(d) for d in attrs["device_numbers"]]
    columns = np.array([int(d) for d in attrs["channel_devices"]])
    parts, marks = [], np.zeros(frames, dtype=np.uint8)
    for i, device in enumerate(devices):
        offset = offsets[i] if i < len(offsets) else 0
        codes, lost = expected_codes(frames, int((columns == device).sum()), lost_counters, offset)
        parts.append(codes)
        marks |= lost
    return np.concatenate(parts, axis=1), marks


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def main():
    path = sys.argv[1]
    lost_counters = json.loads(sys.argv[2]) if len(sys.argv) > 2 else []
    offsets = json.loads(sys.argv[3]) if len(sys.argv) > 3 else []
    with h5py.File(path, "r") as f:
        codes = f["codes"]
        lost = f["lost"][...]
        frames, width = codes.shape
        data = codes[...]
        a = f.attrs
        expected, expected_lost = expected_columns(frames, a, width, lost_counters, offsets)
        mismatch = np.nonzero((data != expected).any(axis=1))[0]
        report = {
            "frames": int(frames),
            "width": int(width),
            "dtype": str(codes.dtype),
            "chunked": codes.chunks is not None,
            "first_mismatch": int(mismatch[0]) if mismatch.size else -1,
            "lost_frames": int(lost.sum()),
            "lost_matches": bool(lost.shape == (frames,) and (lost == expected_lost).all()),
            "device_text": text(a["device_text"]),
            "address": text(a["address"]),
            "family": text(a["family"]),
            "device_number": int(a["device_number"]) if "device_number" in a else -1,
            "device_numbers": [int(d) for d in a.get("device_numbers", [])],
            "channel_devices": [int(d) for d in a.get("channel_devices", [])],
            "channels": [int(c) for c in a["channels"]],
            "volts_per_step_nv": [int(round(v * 1e9)) for v in a["volts_per_step"]],
            "start_time": text(a["start_time"]),
            "sample_rate_mhz": int(round(float(a["sample_rate"]) * 1000)),
            "sample_rate_method": text(a["sample_rate_method"]),
            "lost_packets": int(a["lost_packets"]),
            "library_version": text(a["library_version"]),
            "driver_version": text(a["driver_version"]),
            "vornctl_version": text(a["vornctl_version"]),
        }
    print(json.dumps(report))


if __name__ == "__main__":
    main()
