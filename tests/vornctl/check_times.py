"""Compares the times and gaps of an HDF5 recording of vornctl with what the
simulator really sent: prints one JSON object.

usage: check_times.py FILE.h5 REPORT.json

REPORT.json is the simulator's report; its devices appear in the order of
the file's devices (device_numbers, or the one device_number). For each
device, every packet of its send_log whose last sample is in the file is
looked up (the file's first frame of a device is its first packet in the
journal): the time of the frame that holds that sample, on the file's
time axis (time_origin_monotonic_ns + time), minus the packet's send time.
"""
import json
import sys

import h5py
import numpy as np

SAMPLES_PER_PACKET = 252


def main():
    f = h5py.File(sys.argv[1], "r")
    report = json.load(open(sys.argv[2]))
    attrs = f.attrs
    devices = [int(d) for d in attrs["device_numbers"]] if "device_numbers" in attrs else [int(attrs["device_number"])]
    columns = np.array([int(d) for d in attrs["channel_devices"]]) if "channel_devices" in attrs else None
    times = f["time"][:]
    if times.ndim == 1:
        times = times.reshape(-1, 1)
    origin = int(attrs["time_origin_monotonic_ns"])
    out = {"frames": int(times.shape[0]), "devices": []}
    for i, device in enumerate(devices):
        width = int((columns == device).sum()) if columns is not None else f["codes"].shape[1]
        sent = np.array(report["devices"][i]["send_log"]["packets"], dtype=np.int64).reshape(-1, 3)
        # The file's first frame of the device is its first packet stored.
        journal = f["journal"][:]
        stored = journal[(journal["device"] == device) & ((journal["kind"] == 1) | (journal["kind"] == 2))]
        first = int(stored["counter"][0]) - int(stored["zero_samples"][0]) // SAMPLES_PER_PACKET
        frame = ((sent[:, 0] - first + 1) * SAMPLES_PER_PACKET - 1) // width
        held = frame < times.shape[0]
        error = origin + times[frame[held], i] * 1e9 - sent[held, 1]
        magnitude = np.abs(error)
        out["devices"].append({
            "device": device,
            "matched": int(held.sum()),
            "p99_us": int(np.percentile(magnitude, 99) / 1e3) if len(error) else -1,
            "max_us": int(magnitude.max() / 1e3) if len(error) else -1,
            "first_time_ms": int(round(times[0, i] * 1e3)),
        })
    gaps = f["gaps"][:]
    out["gaps"] = [{
        "device": int(g["device"]), "frame": int(g["frame"]), "lost_packets": int(g["lost_packets"]),
        "lost_samples": int(g["lost_samples"]), "ms": int(round(g["seconds"] * 1e3)),
        "cause": g["cause"].decode() if isinstance(g["cause"], bytes) else str(g["cause"]),
    } for g in gaps]
    lost = f["lost"][:]
    out["lost_frames"] = int(lost.sum())
    out["clocks"] = int(len(f["clocks"]))
    out["clock_p99_us"] = [int(c["spread_p99_ns"] / 1e3) for c in f["clocks"][:]]
    journal = f["journal"][:]
    out["journal_entries"] = int(len(journal))
    out["journal_stored"] = int((journal["kind"] == 1).sum() + (journal["kind"] == 2).sum())
    print(json.dumps(out))


main()
