"""Summary figures from the engine's exact totals and histograms."""
import bisect
import itertools
import math

Z95 = 1.959963984540054  # two-sided 95 % normal quantile


def wilson(k, n):
    """Wilson score interval for k successes in n trials, as [low, high]."""
    if n <= 0:
        return [0.0, 1.0]
    p = k / n
    z2 = Z95 * Z95
    denom = 1 + z2 / n
    center = (p + z2 / (2 * n)) / denom
    half = Z95 * math.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denom
    # With none (every one) a success the bound is 0 (1) itself: rounding
    # left 1e-19 there, which an exact 0 % fell outside of.
    return [0.0 if k == 0 else max(0.0, center - half),
            1.0 if k == n else min(1.0, center + half)]


def percentiles(hist, qs):
    """numpy.percentile's default (linear) rule on a histogram {value: count}
    (or its (value, count) pairs in order), for each of qs."""
    items = sorted(hist.items()) if isinstance(hist, dict) else hist
    if not items:
        return [math.nan] * len(qs)
    values, counts = zip(*items)
    # The value of rank r (from 0) is the first whose running count passes r.
    running = list(itertools.accumulate(counts))
    n = running[-1]
    if n == 0:
        return [math.nan] * len(qs)
    out = []
    for q in qs:
        pos = q / 100 * (n - 1)
        lo_rank = math.floor(pos)
        lo = values[bisect.bisect_right(running, lo_rank)]
        frac = pos - lo_rank
        if frac:
            hi = values[bisect.bisect_right(running, lo_rank + 1)]
            out.append(lo + (hi - lo) * frac)
        else:
            out.append(float(lo))
    return out


def quantiles(dist, qs):
    """The percentiles of a distribution, (value, probability) pairs in
    ascending order, for qs in ascending order: for each the smallest value
    whose cumulative probability reaches q / 100, which is what percentiles()
    of a histogram of that distribution tends to as its count grows."""
    out, total, k = [], 0.0, 0
    for value, p in dist:
        total += p
        while k < len(qs) and total >= qs[k] / 100:
            out.append(float(value))
            k += 1
        if k == len(qs):
            return out
    # Rounding can leave the last share a hair short of 1.
    last = float(dist[-1][0]) if dist else math.nan
    return out + [last] * (len(qs) - k)


def _variance(total, squares, n):
    """The sample variance from a total and a total of squares, exactly in
    integers until the one division."""
    return max(0, n * squares - total * total) / (n * (n - 1))


def mean_interval(total, squares, n, scale=1):
    """Normal 95 % interval of a mean, from the per-session total and total of
    squares (integers), as [low, high] divided by ``scale``; NaN ends with
    fewer than 2 sessions."""
    if n < 2:
        return [math.nan, math.nan]
    mean = total / n
    half = Z95 * math.sqrt(_variance(total, squares, n) / n)
    return [(mean - half) / scale, (mean + half) / scale]


def ratio_interval(num, den, num_sq, den_sq, cross, n, ratio=None):
    """Delta-method 95 % interval of a ratio of totals num / den (per-session
    totals, totals of squares and of products, integers), centred on
    ``ratio`` (num / den unless given)."""
    if n < 2 or not den:
        return [math.nan, math.nan]
    r = num / den if ratio is None else ratio
    cov = (n * cross - num * den) / (n * (n - 1))
    var = _variance(num, num_sq, n) - 2 * r * cov + r * r * _variance(den, den_sq, n)
    half = Z95 * math.sqrt(max(0.0, var) / n) / (den / n)
    return [r - half, r + half]


def share_at_most(hist, value):
    """The share of a histogram's counts at or below value."""
    items = hist.items() if isinstance(hist, dict) else hist
    n = at = 0
    for v, c in items:
        n += c
        if v <= value:
            at += c
    return at / n if n else math.nan


def overlaps(a, b):
    """Whether two intervals [low, high] share a point (NaN ends never do)."""
    return a[0] <= b[1] and b[0] <= a[1]


def best_index(cells, figure="success_rate"):
    """The index of the cell with the highest ``figure`` (NaN never best), or None."""
    scored = [(getattr(c, figure), i) for i, c in enumerate(cells)
              if math.isfinite(getattr(c, figure))]
    return max(scored, key=lambda t: (t[0], -t[1]))[1] if scored else None
