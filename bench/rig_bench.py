#!/usr/bin/env python3
"""The rig under load: HOSTS publishing hosts of DEVICES simulated devices
each at RATE packets/s, recorded through one nats-server for SECONDS.

Each host is a network namespace of its own on a bridge (as root; with
--loopback, or when namespaces cannot be made, all on this host's
loopback) holding a vorn-devsim (its own radio and library namespace) and
one `vornctl publish` of all its devices; one `vornctl record --from` takes
the rig into an HDF5 file. Reports what the recorder wrote (frames, lost and
missing per device, duplicates), the broker's CPU, each publisher's CPU per
device, the recorder's CPU, and the recorder's ring-to-file latency. Not a
test: run it by hand (pinned with taskset, say) and read the figures.

usage: bench/rig_bench.py BUILD_DIR [--hosts 10] [--devices 7] [--rate 400] [--seconds 60] [--loopback]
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


def wait_port(address, port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Bridge:
    """A bridge with the broker's address and a namespace per host joined to
    it by a veth pair, all with names and addresses of this run's own;
    removed when it goes."""

    def __init__(self, hosts):
        tag = "%x" % (os.getpid() % 0xFFFF)
        self.bridge = "vrb" + tag
        self.broker_address = "10.214.0.1"
        self.names = []
        self._run("ip", "link", "add", self.bridge, "type", "bridge")
        self._run("ip", "addr", "add", self.broker_address + "/24", "dev", self.bridge)
        self._run("ip", "link", "set", self.bridge, "up")
        for h in range(hosts):
            name, outside, inside = "vrb%s_%d" % (tag, h), "vrb%so%d" % (tag, h), "vrb%si%d" % (tag, h)
            self._run("ip", "netns", "add", name)
            self.names.append(name)
            self._run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
            self._run("ip", "link", "set", inside, "netns", name)
            self._run("ip", "link", "set", outside, "master", self.bridge)
            self._run("ip", "link", "set", outside, "up")
            self._run("ip", "netns", "exec", name, "ip", "addr", "add", "10.214.0.%d/24" % (10 + h), "dev", inside)
            self._run("ip", "netns", "exec", name, "ip", "link", "set", inside, "up")
            self._run("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")

    @staticmethod
    def _run(*argv):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)

    def inside(self, h, argv):
        return ["ip", "netns", "exec", self.names[h]] + argv

    def close(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL, timeout=10)
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL, timeout=10)


class Loopback:
    broker_address = "127.0.0.1"

    @staticmethod
    def inside(h, argv):
        return argv

    def close(self):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--hosts", type=int, default=10)
    p.add_argument("--devices", type=int, default=7)
    p.add_argument("--rate", type=int, default=400)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--loopback", action="store_true", help="all hosts on this host's loopback")
    a = p.parse_args()
    vornctl = os.path.join(a.build, "tools/vornctl/vornctl")
    devsim = os.path.join(a.build, "tools/devsim/vorn-devsim")
    server = shutil.which("nats-server") or "/usr/sbin/nats-server"
    work = tempfile.mkdtemp(prefix="vorn-rig-bench-")
    port = free_port()
    net = Loopback()
    if not a.loopback and os.geteuid() == 0:
        try:
            net = Bridge(a.hosts)
        except (subprocess.CalledProcessError, OSError) as e:
            print("no network namespaces (%s): all hosts on loopback" % e, file=sys.stderr)
    with open(os.path.join(work, "nats.conf"), "w") as f:
        f.write('listen: %s:%d\njetstream { store_dir: "%s/store"\n max_file_store: 8G }\n' %
                (net.broker_address, port, work))
    processes = []
    try:
        broker = subprocess.Popen([server, "-c", os.path.join(work, "nats.conf")], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        processes.append(broker)
        if not wait_port(net.broker_address, port):
            sys.exit("nats-server did not start")
        url = "nats://%s:%d" % (net.broker_address, port)
        publishers = []
        for h in range(a.hosts):
            radio = os.path.join(work, "radio%d" % h)
            env = dict(os.environ, VORN_BTH_SIM=radio, VORN_NAMESPACE="rigbench%d_%d" % (os.getpid(), h))
            devices = []
            for d in range(a.devices):
                devices += ["--device", "family=4848,address=%012X" % (0xB0000000 + h * 16 + d)]
            sim = subprocess.Popen(net.inside(h, [devsim, "--radio", radio, "--rate", str(a.rate)] + devices),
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
            running.append(subprocess.Popen(net.inside(h, args), env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True))
            processes.append(running[-1])
        time.sleep(3)  # the opens and starts
        broker_from, t_from = cpu_seconds(broker.pid), time.monotonic()
        publisher_from = [cpu_seconds(r.pid) for r in running]
        recorder_from = cpu_seconds(recorder.pid)
        time.sleep(max(1, a.seconds - 6))
        span = time.monotonic() - t_from
        broker_cpu = (cpu_seconds(broker.pid) - broker_from) / span
        publisher_cpu = [(cpu_seconds(r.pid) - f) / span for r, f in zip(running, publisher_from)]
        recorder_cpu = (cpu_seconds(recorder.pid) - recorder_from) / span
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
        net.close()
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
        "recorder_cpu_cores": round(recorder_cpu, 3),
        "network": "namespaces on a bridge" if isinstance(net, Bridge) else "loopback",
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
