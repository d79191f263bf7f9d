"""series(): sessions in a row, exactly. K sessions played one after another,
each from the same starting balance, are K independent draws of one
session's final profit, so the total's distribution is that of solve()
convolved with itself K times, on the cents grid."""
import math
import sys
import time
from dataclasses import dataclass, field

from . import _stats
from .figures import PROFIT_PERCENTILES, finite, json_ready, made
from .solve import TooLarge, solve
from .table import CURRENCY

# The most sessions a series takes: the total's grid grows with K, and its
# work (plain Python, no numpy needed) with about K squared.
MAX_SERIES = 100
# The most amounts on the total's grid (K times one session's span, in steps
# of the amounts' common divisor): the convolutions' work grows with its square.
MAX_SERIES_GRID = 20_000

@dataclass(frozen=True)
class Series:
    """The exact figures of the total profit of ``k`` sessions in a row, each
    from the same starting balance. Money in currency units.

    k, settings: the sessions and the (checked) settings of each.
    profit_distribution: {total profit in cents: probability}, ascending.
    behind, even, ahead: the chance that the total is below 0, exactly 0, above 0.
    mean_profit (the total's), profit_percentiles ({percentile: total} for
        1, 5, 25, 50, 75, 95, 99: the smallest total the share reaches),
        median_profit.
    mean_spins: the spins with a stake in all k sessions; mean_hours: their
        table time by the table's clock (each session's, as Solved and Result
        give it: its probes of the recent results and every round, with the
        time its chips take).
    session: the Solved of one session. elapsed_seconds: the solve and the
        convolutions (wall clock).
    """
    k: int
    settings: dict
    profit_distribution: dict = field(repr=False)
    behind: float
    even: float
    ahead: float
    mean_profit: float
    median_profit: float
    profit_percentiles: dict
    mean_spins: float
    mean_hours: float
    session: object = field(repr=False)
    elapsed_seconds: float

    def to_dict(self):
        """JSON-ready: every figure, the distribution as [[cents, probability], ...]
        (one session's Solved left out: it is the solve of the same settings)."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__
             if name != "session"}
        d["settings"] = json_ready(self.settings)
        d["profit_distribution"] = [[c, p] for c, p in self.profit_distribution.items()]
        return finite(d)


def check_k(k):
    """k as a whole number from 1 to MAX_SERIES, else ValueError naming it."""
    if isinstance(k, bool) or not isinstance(k, int):
        if isinstance(k, float) and k.is_integer():
            k = int(k)
        else:
            raise ValueError(f"k (the sessions in a row) must be a whole number, not {k!r}")
    if not 1 <= k <= MAX_SERIES:
        raise ValueError(f"k (the sessions in a row) must be from 1 to {MAX_SERIES}, not {k}")
    return k


def _convolve(a, b):
    """The convolution of two probability lists on one grid (index = step)."""
    np = sys.modules.get("numpy")   # used where already loaded, never imported for this
    if np is not None:
        return np.convolve(np.asarray(a), np.asarray(b)).tolist()
    out = [0.0] * (len(a) + len(b) - 1)
    n = len(b)
    for i, p in enumerate(a):
        if p:
            out[i:i + n] = [x + p * y for x, y in zip(out[i:i + n], b)]
    return out


def total_distribution(one, k):
    """{total cents: probability} of k independent draws of ``one``
    ({cents: probability}), by repeated squaring on the grid of the gcd of
    the amounts."""
    cents = sorted(one)
    low = cents[0]
    step = math.gcd(*(c - low for c in cents)) or 1
    base = [0.0] * ((cents[-1] - low) // step + 1)
    for c in cents:
        base[(c - low) // step] += one[c]
    grid = k * (len(base) - 1) + 1
    if grid > MAX_SERIES_GRID:
        raise TooLarge(f"the total of {k} sessions spans {grid:,} amounts {step / 100:g} "
                       f"{CURRENCY} apart, above the series' cap of {MAX_SERIES_GRID:,}; "
                       "take fewer sessions in a row")
    total, power, n = None, base, k
    while n:
        if n & 1:
            total = power if total is None else _convolve(total, power)
        n >>= 1
        if n:
            power = _convolve(power, power)
    return {k * low + i * step: p for i, p in enumerate(total) if p}


def series(k, *, max_work=None, **settings):
    """The exact distribution of the total profit of k sessions in a row,
    each from the same starting balance, with simulate()'s settings (read
    and checked as solve() reads and checks them: zero_pct=1 is 1 %): see
    Series. ValueError for a k that is not a whole number from 1 to
    MAX_SERIES and where solve() refuses the settings; TooLarge (a
    ValueError) where the total's grid is above MAX_SERIES_GRID amounts, as
    where the solve passes its cap or ``max_work``, solve()'s budget, when
    given."""
    k = check_k(k)
    t0 = time.perf_counter()
    one = solve(**settings, max_work=max_work)
    dist = total_distribution(one.profit_distribution, k)
    elapsed = time.perf_counter() - t0
    pairs = list(dist.items())
    totals = dict(zip(PROFIT_PERCENTILES,
                      (q / 100 for q in _stats.quantiles(pairs, PROFIT_PERCENTILES))))
    fields = dict(
        k=k, settings=one.settings, profit_distribution=dist,
        behind=math.fsum(p for c, p in pairs if c < 0), even=dist.get(0, 0.0),
        ahead=math.fsum(p for c, p in pairs if c > 0), mean_profit=k * one.mean_profit,
        median_profit=totals[50], profit_percentiles=totals, mean_spins=k * one.mean_spins,
        mean_hours=k * one.mean_table_seconds / 3600, session=one,
        elapsed_seconds=elapsed)
    return made(Series, fields)
