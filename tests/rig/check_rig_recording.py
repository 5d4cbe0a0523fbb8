"""Reads the HDF5 file of `vornctl record --from` with h5py and compares
each device group with the simulator's waveform: prints one JSON object,
group name -> what it found.

usage: check_rig_recording.py FILE.h5 [LOST_COUNTERS_JSON]

LOST_COUNTERS_JSON maps a group name to the packet counters its simulator
never sent (its lose= fault); their samples must be zeros and their frames
marked lost. Every other frame must hold the waveform. A range lost to the
link (cause 4) is where the device's stream broke and was started again:
after it the waveform starts again at the device's counter 1.
"""
import json
import sys

import h5py
import numpy as np

SAMPLES_PER_PACKET = 252
STEP = 7


def expected_codes(frames, width, lost_counters, gaps=(), first_frame=0, restarts=()):
    """The waveform from frame `first_frame` on with the device's lost
    packets zero; `gaps` (first, count) are samples the file says were lost
    on the way (spool full, missing): zero as well. `restarts`: the samples
    where a new stream of the device begins."""
    start = first_frame * width
    run_index = np.arange(start, start + frames * width, dtype=np.int64)
    index = run_index.copy()
    for at in sorted(restarts):
        index = np.where(run_index >= at, run_index - at, index)
    counter = 1 + index // SAMPLES_PER_PACKET
    k = index % SAMPLES_PER_PACKET
    codes = (((counter * SAMPLES_PER_PACKET + k) * STEP) % 65536).astype(np.uint16).view(np.int16)
    filled = np.isin(counter, lost_counters)
    for first, count in gaps:
        filled[max(0, int(first) - start):max(0, int(first) + int(count) - start)] = True
    codes = np.where(filled, 0, codes).astype(np.int16)
    return codes.reshape(frames, width), filled.reshape(frames, width).any(axis=1).astype(np.uint8)


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def check_group(group, lost_counters):
    codes = group["codes"]
    frames, width = codes.shape
    data = codes[...]
    lost = group["lost"][...]
    ranges = group["lost_ranges"][...]
    gaps = [(first, count) for first, count, cause in ranges if int(cause) != 1]
    link_ranges = [(int(first), int(count)) for first, count, cause in ranges if int(cause) == 4]
    restarts = [first + count for first, count in link_ranges]
    first_frame = int(group.attrs.get("first_frame", 0))
    expected, expected_lost = expected_codes(frames, width, lost_counters, gaps, first_frame, restarts)
    mismatch = np.nonzero((data != expected).any(axis=1))[0]
    arrivals = group["arrival_times"][...]
    a = group.attrs
    causes = {}
    for first, count, cause in ranges:
        causes[str(int(cause))] = causes.get(str(int(cause)), 0) + int(count)
    return {
        "frames": int(frames),
        "first_frame": first_frame,
        "width": int(width),
        "first_mismatch": int(mismatch[0]) if mismatch.size else -1,
        "lost_frames": int(lost.sum()),
        "lost_matches": bool(lost.shape == (frames,) and (lost == expected_lost).all()),
        "lost_samples_by_cause": causes,
        "link_lost_first_samples": [first for first, _ in link_ranges],
        "arrivals": int(arrivals.shape[0]),
        "first_arrival_local_ns": int(arrivals[0, 2]) if arrivals.shape[0] else 0,
        "first_arrival_host_ns": int(arrivals[0, 1]) if arrivals.shape[0] else 0,
        "arrivals_increasing": bool(arrivals.shape[0] < 2 or (np.diff(arrivals[:, 0]) >= 0).all()),
        "device_text": text(a["device_text"]),
        "address": text(a["address"]),
        "family": text(a["family"]),
        "device_number": int(a["device_number"]),
        "channels": [int(c) for c in a["channels"]],
        "sample_rate_mhz": int(round(float(a["sample_rate"]) * 1000)),
        "lost_packets": int(a["lost_packets"]),
        "duplicates_dropped": int(a["duplicates_dropped"]),
        "missing_blocks": int(a["missing_blocks"]),
        "run_ended": int(a["run_ended"]),
        "host": text(a["host"]),
        "library_version": text(a["library_version"]),
    }


def probe_summary(rows):
    """The probes of a host: how many, and the offset of the one with the
    shortest round trip (ns, as integers: the JSON reader takes no floats)."""
    if rows.shape[0] == 0:
        return {"rows": 0}
    best = rows[np.argmin(rows[:, 2])]
    return {"rows": int(rows.shape[0]), "offset_ns": int(best[1]), "round_trip_ns": int(best[2])}


def main():
    path = sys.argv[1]
    lost_counters = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    report = {}
    with h5py.File(path, "r") as f:
        for name in f:
            if name == "clock_probes":
                report["clock_probes"] = {host: probe_summary(f[name][host][...]) for host in f[name]}
                continue
            report[name] = check_group(f[name], lost_counters.get(name, []))
    print(json.dumps(report))


if __name__ == "__main__":
    main()
