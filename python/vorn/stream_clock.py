"""The clock of a sample stream, fitted from the host times at which its packets arrived.

An arrival is never earlier than the moment its samples were taken plus the
link's least delay; a late read only ever adds to that. So the fit is the
line that lies on or below every (index, arrival) point and is as high as it
can be on average: the edge of the points' lower convex hull above their mean
index. The earliest arrivals decide it; late reads, however many, do not pull
it. What is left above the line is the spread of the arrivals (every residual
is 0 or more); the line's times are the samples' times plus the link's least
delay, a constant the host cannot see.

vornctl fits with the same algorithm in C++ (tools/stream_clock), step for
step in the same float64 arithmetic, so both give the same line for the same
points.
"""
from dataclasses import dataclass
import math

import numpy as np


@dataclass(frozen=True)
class StreamClock:
    """ns(index) = base_ns + intercept_ns + slope_ns * (index - base_index).

    ``base_index`` and ``base_ns`` are the first point's. The residuals above
    the line: ``median_ns``, ``p99_ns`` (nearest rank: the ceil(q * n)-th
    smallest) and ``max_ns``. ``points`` counts the points after merging those
    of one index (the earliest counts). ``valid`` needs two different indices.
    """

    valid: bool
    base_index: int
    base_ns: int
    intercept_ns: float
    slope_ns: float
    median_ns: float
    p99_ns: float
    max_ns: float
    points: int

    def time_at(self, index):
        """Host time in ns (int64) of sample index (a number or an array), rounded."""
        offset = np.asarray(index, dtype=np.int64) - np.int64(self.base_index)
        line = self.intercept_ns + self.slope_ns * offset.astype(np.float64)
        return np.int64(self.base_ns) + np.rint(line).astype(np.int64)


def _merged(indices, times_ns):
    x = (indices - indices[0]).astype(np.float64)
    t = (times_ns - times_ns[0]).astype(np.float64)
    # One point per index, the earliest: the indices come in ascending order.
    starts = np.flatnonzero(np.concatenate(([True], x[1:] != x[:-1])))
    return x[starts], np.minimum.reduceat(t, starts)


def _lower_hull(x, t):
    # Python floats are float64: the same arithmetic as the C++ fit, faster
    # than numpy scalars in a loop.
    x, t = x.tolist(), t.tolist()
    hull = []
    for i in range(len(x)):
        while len(hull) >= 2:
            a, b = hull[-2], hull[-1]
            # b lies on or above the line from a to this point: no vertex.
            if (x[b] - x[a]) * (t[i] - t[a]) - (t[b] - t[a]) * (x[i] - x[a]) <= 0:
                hull.pop()
            else:
                break
        hull.append(i)
    return hull


def _quantile(sorted_values, q):
    rank = int(math.ceil(q * len(sorted_values)))
    return float(sorted_values[min(max(rank, 1), len(sorted_values)) - 1])


def fit_stream_clock(indices, times_ns):
    """Fits the (sample index, arrival time in ns) points, in ascending index order."""
    indices = np.asarray(indices, dtype=np.int64)
    times_ns = np.asarray(times_ns, dtype=np.int64)
    if indices.shape != times_ns.shape or indices.ndim != 1:
        raise ValueError("indices and times_ns must be 1-D arrays of one length")
    if len(indices) == 0:
        return StreamClock(False, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0)
    if np.any(np.diff(indices) < 0):
        raise ValueError("indices must come in ascending order")
    base_index, base_ns = int(indices[0]), int(times_ns[0])
    x, t = _merged(indices, times_ns)
    if len(x) < 2:
        return StreamClock(False, base_index, base_ns, 0.0, 0.0, 0.0, 0.0, 0.0, len(x))
    hull = _lower_hull(x, t)
    # The mean as the C++ fit sums it: one float64 addition after another
    # (cumsum adds in order; sum would add pairwise).
    mean = float(np.cumsum(x)[-1]) / float(len(x))
    # The hull edge whose index range holds the mean: the first whose end lies beyond it.
    edge = 0
    while edge + 2 < len(hull) and x[hull[edge + 1]] <= mean:
        edge += 1
    a, b = hull[edge], hull[edge + 1]
    slope = float((t[b] - t[a]) / (x[b] - x[a]))
    intercept = float(t[a] - slope * x[a])
    residuals = np.sort(t - (intercept + slope * x))
    return StreamClock(True, base_index, base_ns, intercept, slope, _quantile(residuals, 0.5),
                       _quantile(residuals, 0.99), float(residuals[-1]), len(x))
