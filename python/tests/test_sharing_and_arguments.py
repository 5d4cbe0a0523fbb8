"""One Device per device and process, a device busy for another program, read-only following, and the
checks of arguments before any call: the command line's channel syntax and the API's values."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorn
from conftest import A4848, PATIENCE_SECONDS, run_python, waveform

# Acquires channels 0..3 of device 0 for a few seconds in a process of its own.
OTHER_PROGRAM = textwrap.dedent("""
    import sys, vorn
    with vorn.Family("4848").open(0) as device:
        with device.acquire(channels=[0, 1, 2, 3], seconds=float(sys.argv[1])) as acquisition:
            print("started", flush=True)
            data = acquisition.read()
    print("frames", data.shape[0], flush=True)
""")


def test_a_second_open_in_one_process_is_refused_naming_the_open_device(devsim):
    devsim([A4848])
    family = vorn.Family("4848")
    first = family.open(0)
    try:
        with pytest.raises(vorn.DeviceInUse, match="4848 device 0 is open in this process already") as error:
            vorn.Family("4848").open(0)
        assert error.value.device is first
        # The refused open closed nothing: the first object goes on working.
        assert first.info.text == "python 4848"
        assert first.state == vorn.State.StateReady
        # Discovery reads the open device's record and leaves it open.
        assert [info.number for info in family.discover()] == [0]
        assert first.state == vorn.State.StateReady
    finally:
        first.close()
    with family.open(0) as again:  # open again once closed
        assert again.is_open


def _start_other_program(seconds):
    other = subprocess.Popen([sys.executable, "-c", OTHER_PROGRAM, str(seconds)], stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline().strip() == "started"
    return other


def test_a_device_acquiring_for_another_process_is_refused_and_followed_read_only(devsim):
    sim = devsim([A4848], ["--rate", "1000"])
    other = _start_other_program(5)
    try:
        with vorn.Family("4848").open(0) as device:
            for attempt in (lambda: device.acquire(channels=[0]).start(), lambda: device.configure(channels=[0])):
                with pytest.raises(vorn.DeviceBusy, match="acquiring for another program.*read_only=True"):
                    attempt()
            assert sim.report()["configuration"]["channel_mask"] == 0xF
        command = run_python(["-m", "vorn", "acquire", "0", "--samples", "100", "--channels", "0", "--out", "x.npy"])
        assert command.returncode == 1 and "is acquiring for another program" in command.stderr, command.stderr
        with vorn.Family("4848").open(0, read_only=True) as device:
            with pytest.raises(RuntimeError, match="read-only"):
                device.configure(channels=[0])
            with pytest.raises(ValueError, match="read-only"):
                device.acquire(channels=[0])
            with device.acquire(seconds=1) as acquisition:
                assert acquisition.channels == [0, 1, 2, 3]
                data = acquisition.read()
            assert data.shape[0] > 1000 and data.shape[1] == 4
            # Consecutive samples of the waveform, the first frame at channel 0 of the run.
            codes = data.ravel().view(np.uint16).astype(np.int64)
            steps = np.diff(codes) % 65536
            assert (steps == 7).all()
            index = next(k for k in range(7) if (int(codes[0]) + 65536 * k) % 7 == 0)
            assert ((int(codes[0]) + 65536 * index) // 7 - 252) % 4 == 0
            assert not data.lost.any()
    finally:
        out, _ = other.communicate(timeout=PATIENCE_SECONDS + 10)
    assert other.returncode == 0 and "frames" in out
    assert sim.report()["stream"]["runs"] == 1


def test_a_read_only_open_of_a_device_that_does_not_acquire_says_so(devsim):
    devsim([A4848])
    with vorn.Family("4848").open(0, read_only=True) as device:
        with pytest.raises(RuntimeError, match="is not acquiring"):
            with device.acquire(seconds=1):
                pass


@pytest.mark.parametrize("arguments, error, message", [
    ({"channels": 0x10000}, ValueError, r"channels=0x10000: as an int, channels is a mask of the device's input "
                                        r"channels 0..15"),
    ({"channels": [0.5]}, TypeError, r"a channel number is an int, not 0.5"),
    ({"channels": [True]}, TypeError, r"a channel number is an int"),
    ({"channels": []}, ValueError, r"no channel given"),
    ({"channels": 0}, ValueError, r"at least one channel"),
    ({"channels": [40]}, ValueError, r"channel 40 is not one of 0..31"),
    ({"seconds": -1}, ValueError, r"seconds must be above 0, not -1"),
    ({"seconds": "2"}, TypeError, r"seconds is a number"),
    ({"samples": 0}, ValueError, r"samples must be above 0"),
    ({"samples": 2.5}, ValueError, r"whole number of frames"),
    ({"ring_samples": 100}, ValueError, r"ring_samples: 8064..8388608"),
])
def test_wrong_acquisition_arguments_are_refused_with_the_reason(devsim, arguments, error, message):
    sim = devsim([A4848])
    with vorn.Family("4848").open(0) as device:
        with pytest.raises(error, match=message):
            with device.acquire(**{"seconds": 1, **arguments}):
                pass
    assert sim.report()["stream"]["runs"] == 0


def test_the_command_line_reads_channels_as_vornctl_does(devsim, tmp_path):
    devsim([A4848], ["--rate", "1000"])
    cases = [("3", [3]), ("0x3", [0, 1]), ("0-2", [0, 1, 2]), ("4,", [4])]
    for text, channels in cases:
        path = tmp_path / "run.npy"
        result = run_python(["-m", "vorn", "acquire", "0", "--samples", "500", "--channels", text, "--out", str(path)])
        assert result.returncode == 0, result.stderr
        assert "(%s)" % ",".join(str(k) for k in channels) in result.stdout
        data = np.load(path)
        assert data.shape == (500, len(channels))
        np.testing.assert_array_equal(data.ravel(), waveform(500 * len(channels)))
    for text, message in [("35", "'35' in '35' is not a channel number (0 to 31); a mask is written in hex with 0x"),
                          ("0x0", "at least one channel"), ("3-1", "runs backwards")]:
        result = run_python(["-m", "vorn", "acquire", "0", "--samples", "500", "--channels", text,
                             "--out", str(tmp_path / "x.npy")])
        assert result.returncode == 2 and message in result.stderr, result.stderr
    result = run_python(["-m", "vorn", "acquire", "0", "--samples", "500", "--channels", "16",
                         "--out", str(tmp_path / "x.npy")])
    assert result.returncode != 0 and "the device has input channels 0..15" in result.stderr, result.stderr
    assert not (tmp_path / "x.npy").exists()
