"""The stream clock's numpy fit: the line under the earliest arrivals, its spread, and the same
line as the C++ fit that vornctl uses, on the same points."""
import json
import os
import subprocess

import numpy as np
import pytest

import conftest
from vorn import fit_stream_clock

# A device at 532 packets/s of 252 samples.
NS_PER_SAMPLE = 1e9 / (532.0 * 252.0)
START_NS = 1_700_000_000_000_000_000

TOOL = os.environ.get("VORN_CLOCK_FIT_TOOL") or os.path.join(conftest.BUILD_DIR, "tests", "vornctl",
                                                              "vorn_clock_fit_tool")


def arrivals(delays_ns):
    """Packet k's last sample, arriving delays_ns[k] after it was taken."""
    index = (np.arange(len(delays_ns), dtype=np.int64) + 1) * 252 - 1
    return index, START_NS + np.rint(index * NS_PER_SAMPLE + np.asarray(delays_ns)).astype(np.int64)


def late_reads(count=5000, seed=25):
    rng = np.random.default_rng(seed)
    delays = rng.exponential(2e6, count)
    delays[::97] = 0
    delays[2000:2600] += 20e6
    return arrivals(delays)


def test_late_reads_do_not_pull_the_line():
    index, ns = late_reads()
    fit = fit_stream_clock(index, ns)
    assert fit.valid
    assert fit.slope_ns == pytest.approx(NS_PER_SAMPLE, abs=1e-5)
    truth = arrivals(np.zeros(len(index)))[1]
    assert np.all(np.abs(fit.time_at(index[::97]) - truth[::97]) <= 2)
    # Every arrival lies on or above the line.
    assert np.all(ns - fit.time_at(index) >= -1)
    # A least-squares line is pulled milliseconds off by the late stretch.
    slope, intercept = np.polyfit(index.astype(np.float64), (ns - START_NS).astype(np.float64), 1)
    assert abs(intercept + slope * 1e6 - 1e6 * NS_PER_SAMPLE) > 1e6


def test_the_spread_is_the_residuals_above_the_line_by_nearest_rank():
    delays = np.concatenate(([0.0], np.arange(1, 99) * 1e6, [0.0]))
    fit = fit_stream_clock(*arrivals(delays))
    assert fit.points == 100
    assert fit.median_ns == pytest.approx(48e6, abs=2)
    assert fit.p99_ns == pytest.approx(97e6, abs=2)
    assert fit.max_ns == pytest.approx(98e6, abs=2)


def test_too_few_indices_give_no_line_and_one_index_keeps_its_earliest_arrival():
    assert not fit_stream_clock([], []).valid
    assert not fit_stream_clock([5], [7]).valid
    assert not fit_stream_clock([5, 5], [9, 7]).valid
    fit = fit_stream_clock([0, 10, 10, 20], [0, 900, 100, 200])
    assert fit.valid and fit.points == 3 and fit.max_ns == pytest.approx(0, abs=1e-9)
    with pytest.raises(ValueError):
        fit_stream_clock([2, 1], [0, 0])


def cpp_fit(index, ns):
    if not os.path.exists(TOOL):
        pytest.fail(f"the C++ fit's tool is not built: {TOOL}")
    text = "".join(f"{i} {t}\n" for i, t in zip(index.tolist(), ns.tolist()))
    done = subprocess.run([TOOL], input=text, capture_output=True, text=True, timeout=60, check=True)
    return json.loads(done.stdout)


def point_sets():
    rng = np.random.default_rng(7)
    uneven = np.cumsum(rng.integers(1, 600, 3000)).astype(np.int64)
    yield "late reads", late_reads()
    yield "late reads, another seed", late_reads(20000, seed=3)
    yield "uneven indices", (uneven, 123_456_789 + np.rint(uneven * 7.46 + rng.gamma(2.0, 3e5, 3000)).astype(np.int64))
    yield "repeated indices", (np.array([0, 0, 252, 504, 504, 756]), np.array([50, 10, 2000, 3900, 3800, 6000]))
    yield "one point", (np.array([42]), np.array([START_NS]))
    yield "spread", arrivals(np.concatenate(([0.0], np.arange(1, 99) * 1e6, [0.0])))


@pytest.mark.parametrize("name,points", list(point_sets()), ids=[name for name, _ in point_sets()])
def test_the_numpy_fit_is_the_cpp_fit(name, points):
    index, ns = points
    mine = fit_stream_clock(index, ns)
    theirs = cpp_fit(index, ns)
    assert mine.valid == theirs["valid"]
    assert mine.points == theirs["points"]
    assert mine.base_index == theirs["base_index"] and mine.base_ns == theirs["base_ns"]
    for key in ("intercept_ns", "slope_ns", "median_ns", "p99_ns", "max_ns"):
        assert getattr(mine, key) == pytest.approx(theirs[key], rel=1e-12, abs=1e-6), key
