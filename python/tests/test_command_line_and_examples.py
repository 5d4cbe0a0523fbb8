"""python -m vorn, the examples and the package installed with pip, each run as a program."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import A4848, AOSC, PACKAGE_DIR, SOURCE_DIR, run_python, waveform


def ok(result):
    assert result.returncode == 0, "exit %d\n--- stdout\n%s--- stderr\n%s" % (
        result.returncode, result.stdout, result.stderr)
    return result.stdout


def test_discover_and_info_of_both_families(devsim):
    devsim([A4848, AOSC])
    out = ok(run_python(["-m", "vorn", "discover"]))
    assert "slot 0: python 4848, 16 input and 2 output channels, revision 3\n1 device\n" in out
    out = ok(run_python(["-m", "vorn", "discover", "--family", "osc"]))
    assert "slot 0: python osc, 2 input and 1 output channels" in out
    out = ok(run_python(["-m", "vorn", "info", "0", "--family", "osc"]))
    assert "device text      python osc\n" in out and "Driver BTH for QLV 705 Osc version 4.0.11" in out


def test_acquire_writes_a_csv_and_an_npy_that_read_back_equal(devsim, tmp_path):
    devsim([A4848], ["--rate", "1000"])
    csv, npy = tmp_path / "run.csv", tmp_path / "run.npy"
    for path in (csv, npy):
        out = ok(run_python(["-m", "vorn", "acquire", "0", "--samples", "2500", "--channels", "2,5", "--out", str(path)]))
        assert "acquired 2500 frames of 2 channels (2,5), 0 packets lost\n" in out
    with open(csv) as f:
        assert f.readline() == "time_s,ch2,ch5,lost\n"
    table = np.loadtxt(csv, delimiter=",", skiprows=1)
    from_csv = table[:, 1:3].astype(np.int16)
    # As vornctl's: the time of frame i at the measured rate, from 0; no frame lost.
    assert table[0, 0] == 0 and (np.diff(table[:, 0]) > 0).all()
    assert (table[:, 3] == 0).all()
    from_npy = np.load(npy)
    assert from_npy.dtype == np.int16 and from_npy.shape == (2500, 2)
    np.testing.assert_array_equal(from_csv, from_npy)
    np.testing.assert_array_equal(from_npy.ravel(), waveform(5000))


def test_acquire_marks_exactly_the_lost_packets_frames_of_a_zero_signal_in_csv_and_npy(devsim, tmp_path):
    # Counters 25 and 40 never come: packet slots 24 and 39 are lost; the signal itself is exact zeros.
    devsim([A4848 + ",waveform=constant:0"], ["--rate", "1000", "--fault", "lose=25,40"])
    csv, npy = tmp_path / "zero.csv", tmp_path / "zero.npy"
    expected = np.zeros(60 * 252, dtype=bool)
    for slot in (24, 39):
        expected[slot * 252:(slot + 1) * 252] = True
    for path in (csv, npy):
        out = ok(run_python(["-m", "vorn", "acquire", "0", "--samples", str(expected.size), "--channels", "1",
                             "--out", str(path)]))
        assert "2 packets lost" in out
    table = np.loadtxt(csv, delimiter=",", skiprows=1)
    np.testing.assert_array_equal(table[:, 2].astype(bool), expected)
    np.testing.assert_array_equal(np.load(tmp_path / "zero.lost.npy"), expected)
    times = np.load(tmp_path / "zero.times.npy")
    assert times.dtype == np.int64 and times.size == expected.size and (np.diff(times) >= 0).all()
    # The time column is the same clock (of another run of the device), in seconds from the first frame.
    np.testing.assert_allclose(table[:, 0], (times - times[0]) / 1e9, atol=2e-3)


def test_acquire_for_seconds_in_volts(devsim, tmp_path):
    devsim([A4848], ["--rate", "1000"])
    npy = tmp_path / "volts.npy"
    ok(run_python(["-m", "vorn", "acquire", "0", "--seconds", "0.5", "--volts", "--out", str(npy)]))
    data = np.load(npy)
    assert data.dtype == np.float32 and data.shape[0] > 0


@pytest.mark.parametrize("args, message", [
    (["acquire", "0", "--seconds", "1", "--out", "x.txt"], "names a .csv or .npy file"),
    (["info", "4"], "ResultNotOpen"),
])
def test_errors_are_one_line_and_a_non_zero_exit(devsim, args, message, tmp_path):
    devsim([A4848])
    result = run_python(["-m", "vorn"] + args, cwd=tmp_path)
    assert result.returncode != 0 and message in result.stderr and "Traceback" not in result.stderr


def test_the_acquire_example_reads_the_ring_without_a_copy(devsim):
    devsim(["family=4848,address=000000000001,name=example device"])
    out = ok(run_python([os.path.join(SOURCE_DIR, "examples", "acquire.py")]))
    assert "device: example device, 16 input channels" in out
    assert "a numpy array over it without a copy: True\n" in out
    assert "first samples: %s\n" % " ".join(str(s) for s in waveform(8)) in out
    assert "sample steps: 7\n" in out and ", 0 packets lost\n" in out


def test_the_live_plot_example_makes_a_png(devsim, tmp_path):
    devsim([A4848], ["--rate", "1000"])
    png = tmp_path / "live.png"
    out = ok(run_python([os.path.join(SOURCE_DIR, "examples", "live_plot.py"), "--seconds", "0.5", "--out", str(png)],
                        env={"MPLBACKEND": "Agg", "MPLCONFIGDIR": str(tmp_path / "mpl")}))
    assert "0 packets lost; plot: %s" % png in out
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert png.stat().st_size > 10000


def test_pip_installs_the_package_into_a_venv_that_uses_debians_numpy(devsim, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", PACKAGE_DIR], check=True,
                   env=environment, cwd=tmp_path, timeout=300)
    devsim([A4848])
    result = subprocess.run([python, "-c", "import vorn; print(vorn.__file__)"], env=environment, cwd=tmp_path,
                            capture_output=True, text=True)
    assert ok(result).startswith(str(venv))
    result = subprocess.run([python, "-m", "vorn", "info", "0"], env=environment, cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert "device text      python 4848\n" in ok(result)


def test_the_csv_times_frames_at_the_measured_rate_and_marks_lost_ones_as_vornctls(devsim, tmp_path):
    devsim([A4848], ["--rate", "1000", "--fault", "lose=40-41"])
    csv = tmp_path / "run.csv"
    ok(run_python(["-m", "vorn", "acquire", "0", "--seconds", "1.5", "--channels", "0", "--out", str(csv)]))
    table = np.loadtxt(csv, delimiter=",", skiprows=1)
    # 1000 packets of 252 samples a second, one channel.
    assert 1 / table[1, 0] == pytest.approx(252000, rel=0.2)
    lost = np.flatnonzero(table[:, 2])
    np.testing.assert_array_equal(lost, np.arange(39 * 252, 41 * 252))
