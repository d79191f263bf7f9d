"""Summary figures from the engine's exact totals and histograms."""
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
    return [max(0.0, center - half), min(1.0, center + half)]


def percentile(hist, q):
    """numpy.percentile's default (linear) rule on a histogram {value: count}."""
    items = sorted(hist.items()) if isinstance(hist, dict) else list(hist)
    n = sum(c for _, c in items)
    if n == 0:
        return math.nan
    pos = q / 100 * (n - 1)
    lo_rank, hi_rank = math.floor(pos), math.ceil(pos)
    lo = hi = None
    seen = 0
    for v, c in items:
        if lo is None and lo_rank < seen + c:
            lo = v
        if hi_rank < seen + c:
            hi = v
            break
        seen += c
    frac = pos - lo_rank
    return lo + (hi - lo) * frac if frac else float(lo)
