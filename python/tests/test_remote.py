"""vorn.remote against a real nats-server this test starts on loopback and a
vornctl publish of a vorn-devsim device: the blocks hold the simulator's
waveform frame for frame, with the lost packets' frames marked and zero,
in codes or volts, with the arrival times and the stream clock."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import numpy as np
import pytest

import vorn.remote
from conftest import A4848, SAMPLES_PER_PACKET, waveform

NATS_SERVER = shutil.which("nats-server") or ("/usr/sbin/nats-server" if os.path.exists("/usr/sbin/nats-server") else None)
VORNCTL = os.environ.get("VORN_VORNCTL")

pytestmark = pytest.mark.skipif(not NATS_SERVER or not VORNCTL or not os.environ.get("VORN_RIG_LIBRARY"),
                                reason="nats-server, vornctl or libvornrig is missing")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def broker():
    folder = tempfile.mkdtemp(prefix="vorn-remote-")
    port = free_port()
    config = os.path.join(folder, "nats.conf")
    with open(config, "w") as f:
        f.write('listen: 127.0.0.1:%d\njetstream { store_dir: "%s/store"\n max_file_store: 512M }\n' % (port, folder))
    server = subprocess.Popen([NATS_SERVER, "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    yield "nats://127.0.0.1:%d" % port
    server.kill()
    server.wait(5)
    shutil.rmtree(folder, ignore_errors=True)


def publish(url, frames, hold_back=None):
    env = dict(os.environ)
    if hold_back:
        env["VORN_RIG_TEST_HOLD_BACK"] = hold_back
    return subprocess.run([VORNCTL, "publish", "0", "--to", url, "--rig", "lab", "--host", "pyhost", "--channels",
                           "0x3", "--samples", str(frames), "--stream-bytes", "134217728"],
                          capture_output=True, text=True, timeout=60, env=env)


# hold_back: every 7th publish's answer taken for lost, so its resend reaches
# the stream after later blocks: the blocks still come in their order, none
# taken for missing.
@pytest.mark.parametrize("hold_back", [None, "7"])
def test_a_remote_device_gives_the_devices_frames_with_lost_marks_times_and_volts(devsim, broker, hold_back):
    devsim([A4848], ["--rate", "1000", "--fault", "lose=40-41,100"])
    result = publish(broker, 20000, hold_back)
    assert result.returncode == 0, result.stdout + result.stderr
    with vorn.remote.RemoteDevice(broker, "lab", "pyhost.4848-0") as device:
        codes = device.read(timeout=5)
        assert device.ended
        assert device.description["channels"] == [0, 1]
        assert device.description["address"] == "00:00:00:00:48:A1"
    frames = codes.shape[0]
    assert frames >= 20000 and codes.shape[1] == 2 and codes.start == 0
    expected = waveform(frames * 2).reshape(frames, 2)
    counters = 1 + np.arange(frames * 2).reshape(frames, 2) // SAMPLES_PER_PACKET
    lost = np.isin(counters, [40, 41, 100])
    assert np.array_equal(codes.lost, lost.any(axis=1))
    assert np.array_equal(np.asarray(codes), np.where(lost, 0, expected))
    assert codes.lost.sum() == 3 * SAMPLES_PER_PACKET // 2
    assert (codes.lost_ranges[:, 2] == 1).all() and codes.lost_ranges[:, 1].sum() == 3 * SAMPLES_PER_PACKET
    # One arrival per packet, in order, and a stream clock near the device's rate.
    assert len(codes.arrivals) >= frames * 2 // SAMPLES_PER_PACKET * 9 // 10
    assert (np.diff(codes.arrivals[:, 0]) > 0).all() and (np.diff(codes.arrivals[:, 1]) >= 0).all()
    assert codes.clock[1] > 0
    with vorn.remote.RemoteDevice(broker, "lab", "pyhost.4848-0") as device:
        volts = device.read(timeout=5, volts=True)
        step = np.asarray(device.description["volts_per_step"], dtype=np.float32)
    assert volts.dtype == np.float32 and np.array_equal(volts.lost, codes.lost)
    assert np.allclose(np.asarray(volts), np.asarray(codes, dtype=np.float32) * step)


def test_a_rig_that_is_not_there_is_a_clear_error(broker):
    with pytest.raises(vorn.remote.RigError, match="holds no rig 'absent'"):
        vorn.remote.RemoteDevice(broker, "absent", "pyhost.4848-0")
    with pytest.raises(vorn.remote.RigError, match="no broker answers"):
        vorn.remote.RemoteDevice("nats://127.0.0.1:%d" % free_port(), "lab", "pyhost.4848-0")
