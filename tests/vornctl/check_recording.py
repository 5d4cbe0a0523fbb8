"""Reads an HDF5 recording of vornctl with h5py and compares it with the
simulator's waveform: prints one JSON object with what it found.

usage: check_recording.py FILE.h5 [LOST_COUNTERS_JSON]

LOST_COUNTERS_JSON lists the packet counters the simulator never sent (its
lose= fault); their samples must be zeros and their frames marked lost.
"""
import json
import sys

import h5py
import numpy as np

SAMPLES_PER_PACKET = 252
STEP = 7


def expected_codes(frames, width, lost_counters):
    index = np.arange(frames * width, dtype=np.int64)
    counter = 1 + index // SAMPLES_PER_PACKET
    k = index % SAMPLES_PER_PACKET
    codes = ((counter * SAMPLES_PER_PACKET + k) * STEP % 65536).astype(np.uint16).view(np.int16)
    filled = np.isin(counter, lost_counters)
    codes = np.where(filled, 0, codes).astype(np.int16)
    return codes.reshape(frames, width), filled.reshape(frames, width).any(axis=1).astype(np.uint8)


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def main():
    path = sys.argv[1]
    lost_counters = json.loads(sys.argv[2]) if len(sys.argv) > 2 else []
    with h5py.File(path, "r") as f:
        codes = f["codes"]
        lost = f["lost"][...]
        frames, width = codes.shape
        data = codes[...]
        expected, expected_lost = expected_codes(frames, width, lost_counters)
        mismatch = np.nonzero((data != expected).any(axis=1))[0]
        a = f.attrs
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
            "device_number": int(a["device_number"]),
            "channels": [int(c) for c in a["channels"]],
            "volts_per_step_nv": [int(round(v * 1e9)) for v in a["volts_per_step"]],
            "start_time": text(a["start_time"]),
            "sample_rate_mhz": int(round(float(a["sample_rate"]) * 1000)),
            "sample_rate_method": text(a["sample_rate_method"]),
            "lost_packets": int(a["lost_packets"]),
            "library_version": text(a["library_version"]),
            "vornctl_version": text(a["vornctl_version"]),
        }
    print(json.dumps(report))


if __name__ == "__main__":
    main()
