#!/usr/bin/env python3
"""The rig under load: HOSTS publishing hosts of DEVICES simulated devices
each at RATE packets/s, recorded through one nats-server for SECONDS.

Each host is a vorn-devsim of its own (its own radio and namespace) and one
`vornctl publish` of all its devices; one `vornctl record --from` takes the
rig into an HDF5 file. Reports what the recorder wrote (frames, lost and
missing per device, duplicates), the broker's CPU, each publisher's CPU per
device, and the recorder's ring-to-file latency. Not a test: run it by
hand on an idle machine and read the figures.

usage: bench/rig_bench.py BUILD_DIR [--hosts 10] [--devices 7] [--rate 400] [--seconds 60]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system time of a process so far (its children not counted)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def wait_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--hosts", type=int, default=10)
    p.add_argument("--devices", type=int, default=7)
    p.add_argument("--rate", type=int, default=400)
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    vornctl = os.path.join(a.build, "tools/vornctl/vornctl")
    devsim = os.path.join(a.build, "tools/devsim/vorn-devsim")
    server = shutil.which("nats-server") or "/usr/sbin/nats-server"
    work = tempfile.mkdtemp(prefix="vorn-rig-bench-")
    port = free_port()
    with open(os.path.join(work, "nats.conf"), "w") as f:
        f.write('listen: 127.0.0.1:%d\njetstream { store_dir: "%s/store"\n max_file_store: 8G }\n' % (port, work))
    processes = []
    try:
        broker = subprocess.Popen([server, "-c", os.path.join(work, "nats.conf")], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        processes.append(broker)
        if not wait_port(port):
            sys.exit("nats-server did not start")
        url = "nats://127.0.0.1:%d" % port
        publishers = []
        for h in range(a.hosts):
            radio = os.path.join(work, "radio%d" % h)
            env = dict(os.environ, VORN_BTH_SIM=radio, VORN_NAMESPACE="rigbench%d_%d" % (os.getpid(), h))
            devices = []
            for d in range(a.devices):
                devices += ["--device", "family=4848,address=%012X" % (0xB0000000 + h * 16 + d)]
            sim = subprocess.Popen([devsim, "--radio", radio, "--rate", str(a.rate)] + devices,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            processes.append(sim)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(
                    [n for n in os.listdir(radio) if n.endswith(".device")] if os.path.isdir(radio) else []) < a.devices:
                time.sleep(0.05)
            publishers.append((env, h))
        recorder = subprocess.Popen([vornctl, "record", "--from", url, "--rig", "bench", "--until-end", "--out",
                                     os.path.join(work, "rig.h5")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        processes.append(recorder)
        running = []
        for env, h in publishers:
            args = [vornctl, "publish"] + [str(d) for d in range(a.devices)] + [
                "--to", url, "--rig", "bench", "--host", "host%d" % h, "--channels", "0x3", "--seconds",
                str(a.seconds), "--stream-bytes", str(6 << 30)]
            running.append(subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
            processes.append(running[-1])
        time.sleep(3)  # the opens and starts
        broker_from, t_from = cpu_seconds(broker.pid), time.monotonic()
        publisher_from = [cpu_seconds(r.pid) for r in running]
        time.sleep(max(1, a.seconds - 6))
        span = time.monotonic() - t_from
        broker_cpu = (cpu_seconds(broker.pid) - broker_from) / span
        publisher_cpu = [(cpu_seconds(r.pid) - f) / span for r, f in zip(running, publisher_from)]
        outputs = [r.communicate(timeout=a.seconds + 120)[0] for r in running]
        recorded = recorder.communicate(timeout=300)[0]
    finally:
        for proc in processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in processes:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
    devices = re.findall(r"^(\S+) run \d+: (\d+) frames, (\d+) lost frames, (\d+) lost packets, (\d+) duplicates "
                         r"dropped, (\d+) blocks missing", recorded, re.M)
    latency = re.search(r"p50 ([\d.]+) ms, p99 ([\d.]+) ms, max ([\d.]+) ms", recorded)
    spool_lost = sum(int(x) for o in outputs for x in re.findall(r"(\d+) samples lost to the spool", o))
    publisher_lost = sum(int(x) for o in outputs for x in re.findall(r"(\d+) packets lost,", o))
    report = {
        "hosts": a.hosts, "devices_per_host": a.devices, "packets_per_second": a.rate, "seconds": a.seconds,
        "devices_recorded": len(devices),
        "frames": sum(int(d[1]) for d in devices),
        "lost_packets_in_file": sum(int(d[3]) for d in devices),
        "lost_packets_at_publishers": publisher_lost,
        "duplicates_dropped": sum(int(d[4]) for d in devices),
        "blocks_missing": sum(int(d[5]) for d in devices),
        "samples_lost_to_spools": spool_lost,
        "broker_cpu_cores": round(broker_cpu, 3),
        "publisher_cpu_cores_per_device": round(sum(publisher_cpu) / max(1, a.hosts * a.devices), 4),
        "latency_ms": {"p50": float(latency.group(1)), "p99": float(latency.group(2)),
                       "max": float(latency.group(3))} if latency else None,
        "publishers_exit": [r.returncode for r in running],
        "publisher_failures": [o.strip().splitlines()[-3:] for r, o in zip(running, outputs) if r.returncode != 0],
        "recorder_exit": recorder.returncode,
    }
    print(json.dumps(report, indent=2))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
