"""The test process's own namespace and simulated radio, and real vorn-devsim processes.

The library reads VORN_NAMESPACE and VORN_BTH_SIM once, so both are set here,
before any test loads it; test processes running side by side never meet.
Values the process inherited are kept.

Paths, from the environment (CTest sets them) or else the linux preset's
build tree: VORN_LIBRARY (libvorn.so), VORN_DEVSIM (vorn-devsim),
VORN_INCLUDE_DIR (the public headers).
"""
import atexit
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_DIR = os.path.join(SOURCE_DIR, "python")
BUILD_DIR = os.path.join(SOURCE_DIR, "build", "linux")

# Upper bound of every wait on a simulator; reached only when something fails.
PATIENCE_SECONDS = 10


def _setting(name, default):
    value = os.environ.get(name) or default
    os.environ[name] = value
    return value


LIBRARY = _setting("VORN_LIBRARY", os.path.join(BUILD_DIR, "src", "libvorn.so"))
DEVSIM = _setting("VORN_DEVSIM", os.path.join(BUILD_DIR, "tools", "devsim", "vorn-devsim"))
INCLUDE_DIR = _setting("VORN_INCLUDE_DIR", os.path.join(SOURCE_DIR, "include"))

if "VORN_NAMESPACE" not in os.environ:
    os.environ["VORN_NAMESPACE"] = "py%d-%d-" % (os.getpid(), time.monotonic_ns() % 1000000007)
if "VORN_BTH_SIM" not in os.environ:
    _radio = tempfile.mkdtemp(prefix="vorn-radio-")
    os.environ["VORN_BTH_SIM"] = _radio
    atexit.register(shutil.rmtree, _radio, True)
RADIO = os.environ["VORN_BTH_SIM"]

# The package under test is the one in this tree, also for child processes.
sys.path.insert(0, PACKAGE_DIR)
os.environ["PYTHONPATH"] = PACKAGE_DIR + os.pathsep + os.environ.get("PYTHONPATH", "")


def pytest_configure(config):
    for path, what in ((LIBRARY, "the library (VORN_LIBRARY)"), (DEVSIM, "vorn-devsim (VORN_DEVSIM)")):
        if not os.path.exists(path):
            raise pytest.UsageError("%s not found at %s: build the linux preset first" % (what, path))


# ---- the simulator's waveform --------------------------------------------------

SAMPLES_PER_PACKET = 252
WAVEFORM_STEP = 7


def waveform(count, first_counter=1):
    """The first `count` samples the simulator streams in a run without faults, as int16.

    Sample k of the packet with counter c is ((c * 252 + k) * 7) mod 65536;
    each run starts at counter 1.
    """
    index = np.arange(count, dtype=np.uint64) + np.uint64(first_counter * SAMPLES_PER_PACKET)
    return ((index * np.uint64(WAVEFORM_STEP)) % np.uint64(65536)).astype(np.uint16).view(np.int16)


# ---- simulators ------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test process that is killed (at its time-out) takes its simulator with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Devsim:
    """A running vorn-devsim in this process's radio; ``stop()`` ends it."""

    _instances = 0

    def __init__(self, devices, options=()):
        Devsim._instances += 1
        self.control_path = os.path.join(RADIO, "py-devsim-%d.control" % Devsim._instances)
        args = [DEVSIM, "--radio", RADIO, "--control", self.control_path]
        for device in devices:
            args += ["--device", device]
        args += list(options)
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.addresses = [dict(kv.split("=", 1) for kv in d.split(","))["address"].upper() for d in devices]
        deadline = time.monotonic() + PATIENCE_SECONDS
        for address in self.addresses:
            path = os.path.join(RADIO, address + ".device")
            while not os.path.exists(path):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("vorn-devsim did not register %s" % address)
                time.sleep(0.005)

    def control(self, line):
        """One line on the control channel and its answer line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(PATIENCE_SECONDS)
            channel.connect(self.control_path)
            channel.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                part = channel.recv(65536)
                if not part:
                    break
                answer += part
        return answer.decode().strip()

    def report(self, address=None):
        """The simulator's JSON report of the device `address` (default: the first)."""
        devices = json.loads(self.control("report"))["devices"]
        wanted = (address or self.addresses[0]).upper()
        return next(d for d in devices if d["address"] == wanted)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(PATIENCE_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _assign_slots_afresh():
    """A discovery of both families when this process has the library loaded.

    The slot assignments live in the family's shared table while a process
    holds it: without this, slot 0 would still name the device of an earlier
    test (gone with its simulator), here and in child processes.
    """
    import vorn.library
    if vorn.library._default is None:
        return
    import vorn
    for name in ("4848", "osc"):
        try:
            vorn.Family(name).search()
        except vorn.VornError as error:
            if error.name not in ("ResultNoDevice", "ResultSearchFailed"):
                raise


@pytest.fixture
def devsim():
    """Starts simulators: ``devsim(["family=4848,address=..."], ["--rate", "max"])``; all stop after the test."""
    started = []

    def start(devices, options=()):
        sim = Devsim(devices, options)
        started.append(sim)
        _assign_slots_afresh()
        return sim

    yield start
    for sim in started:
        sim.stop()


A4848 = "family=4848,address=0000000048A1,name=python 4848"
AOSC = "family=osc,address=00000000057C,name=python osc"


@pytest.fixture
def family4848():
    import vorn
    return vorn.Family("4848")


def run_python(args, cwd=None, env=None, timeout=120):
    """Runs Debian's (this) interpreter on `args`; answers the CompletedProcess."""
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([sys.executable] + list(args), cwd=cwd, env=environment, capture_output=True,
                          text=True, timeout=timeout)
