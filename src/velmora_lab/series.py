"""series(): sessions in a row, exactly. K sessions played one after another,
each from the same starting balance, are K independent draws of one
session's final profit, so the total's distribution is that of solve()
convolved with itself K times, on the cents grid.

With a bankroll the sessions are played from money that carries over: each
starts with the balance while the bankroll holds it, so the bankroll is a
Markov chain on the cents grid that stops below the balance."""
import math
import sys
import time
from dataclasses import dataclass, field

from . import _stats
from .figures import PROFIT_PERCENTILES, finite, json_ready, made
from .settings import amount_cents, table_cents
from .solve import TooLarge, solve
from .table import CURRENCY

# The most sessions a series takes: the total's grid grows with K, and its
# work (plain Python, no numpy needed) with about K squared.
MAX_SERIES = 100
# The most amounts on the total's grid (K times one session's span, in steps
# of the amounts' common divisor): the convolutions' work grows with its square.
# A bankroll's grid has the same cap: its K steps cost about as much.
MAX_SERIES_GRID = 20_000


@dataclass(frozen=True)
class Bankroll:
    """The exact figures of ``k`` sessions played one after another from a
    bankroll that carries over. Each session starts with the settings'
    balance while the bankroll holds it; play stops once the bankroll is
    below the balance (ruin), or after k sessions. Money in currency units.

    start: the bankroll before the first session.
    ruin: the chance that the bankroll falls below the balance within the k
        sessions (after the k-th too: no further session could start).
    mean_sessions: the mean number of sessions played (k without ruin).
    distribution: {bankroll in cents at the end: probability}, ascending; a
        ruined bankroll is the one play stopped at.
    mean, median, percentiles ({percentile: bankroll} as Series gives its
        totals'): of the bankroll at the end.
    behind, even, ahead: the chance that it ends below, at, above ``start``.
    """
    start: float
    ruin: float
    mean_sessions: float
    distribution: dict = field(repr=False)
    mean: float
    median: float
    percentiles: dict
    behind: float
    even: float
    ahead: float

    def to_dict(self):
        """JSON-ready: every figure, the distribution as [[cents, probability], ...]."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__}
        d["distribution"] = [[c, p] for c, p in self.distribution.items()]
        return finite(d)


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
    bankroll: the sessions played from a bankroll (a Bankroll), or None
        where none was given.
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
    bankroll: object

    def to_dict(self):
        """JSON-ready: every figure, the distribution as [[cents, probability], ...]
        (one session's Solved left out: it is the solve of the same settings)."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__
             if name != "session"}
        d["settings"] = json_ready(self.settings)
        d["profit_distribution"] = [[c, p] for c, p in self.profit_distribution.items()]
        d["bankroll"] = None if self.bankroll is None else self.bankroll.to_dict()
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


def check_bankroll(bankroll, balance, name="bankroll", balance_name="the balance"):
    """The bankroll's whole cents: an amount as the settings' money is, and at
    least the (checked) ``balance``, which the first session starts with;
    else ValueError naming it. (A bankroll below the balance could play no
    session at all, which is a slip rather than a question.)"""
    _, cents = amount_cents(name, bankroll)
    if cents < table_cents("balance", balance):
        raise ValueError(f"{name} {bankroll} is below {balance_name} {balance} that each "
                         "session starts with, so no session could start; give at least "
                         "the balance")
    return cents


def bankroll_chain(one, k, start, floor):
    """(distribution, ruin, mean sessions) of the bankroll, in cents, after k
    sessions played from ``start`` while it is at least ``floor``, each
    session's profit a draw of ``one`` ({cents: probability})."""
    profits = sorted(c for c, p in one.items() if p)
    step = math.gcd(*profits) or 1      # every bankroll is start plus a multiple of it
    worst, best = min(profits[0], 0), max(profits[-1], 0)
    # The lowest reachable: k sessions' worst, and no lower than one worst
    # session from the floor (play stops below it); the highest, k sessions' best.
    low = max(k * worst // step, -((start - floor - worst) // step))
    size = k * best // step - low + 1
    if size > MAX_SERIES_GRID:
        raise TooLarge(f"a bankroll over {k} sessions spans {size:,} amounts "
                       f"{step / 100:g} {CURRENCY} apart, above the series' cap of "
                       f"{MAX_SERIES_GRID:,}; take fewer sessions in a row")
    base = [0.0] * ((profits[-1] - profits[0]) // step + 1)
    for c in profits:
        base[(c - profits[0]) // step] += one[c]
    shift = profits[0] // step
    # The first index that starts a session (the floor may lie below the grid).
    alive = max(0, -((start - floor) // step) - low)
    dist = [0.0] * size
    dist[-low] = 1.0
    sessions = 0.0
    for _ in range(k):
        # Only the reachable bankrolls: the rest are exact zeros.
        held = [i for i in range(alive, size) if dist[i]]
        if not held:
            break
        first, last = held[0], held[-1] + 1
        sessions += math.fsum(dist[first:last])
        moved = _convolve(dist[first:last], base)
        dist[alive:] = [0.0] * (size - alive)
        at = first + shift
        dist[at:at + len(moved)] = [x + y for x, y in zip(dist[at:at + len(moved)], moved)]
    ruin = math.fsum(dist[:alive])
    cents = start + low * step
    return {cents + i * step: p for i, p in enumerate(dist) if p}, ruin, sessions


def bankroll_figures(one, k, start, floor):
    """The Bankroll of k sessions from ``start`` cents, ``floor`` the balance's cents."""
    dist, ruin, sessions = bankroll_chain(one, k, start, floor)
    pairs = list(dist.items())
    ends = dict(zip(PROFIT_PERCENTILES,
                    (q / 100 for q in _stats.quantiles(pairs, PROFIT_PERCENTILES))))
    return made(Bankroll, dict(
        start=start / 100, ruin=ruin, mean_sessions=sessions, distribution=dist,
        mean=math.fsum(c * p for c, p in pairs) / 100, median=ends[50], percentiles=ends,
        behind=math.fsum(p for c, p in pairs if c < start), even=dist.get(start, 0.0),
        ahead=math.fsum(p for c, p in pairs if c > start)))


def series(k, *, bankroll=None, max_work=None, **settings):
    """The exact distribution of the total profit of k sessions in a row,
    each from the same starting balance, with simulate()'s settings (read
    and checked as solve() reads and checks them: zero_pct=1 is 1 %): see
    Series. ValueError for a k that is not a whole number from 1 to
    MAX_SERIES and where solve() refuses the settings; TooLarge (a
    ValueError) where the total's grid is above MAX_SERIES_GRID amounts, as
    where the solve passes its cap or ``max_work``, solve()'s budget, when
    given.

    ``bankroll`` (an amount in whole cents, at least the balance, else
    ValueError): the same k sessions also played from a bankroll that
    carries over, until it falls below the balance; see Bankroll. Its grid
    has the total's cap (TooLarge above it)."""
    k = check_k(k)
    if bankroll is not None:
        amount_cents("bankroll", bankroll)      # its form, before the solve
    t0 = time.perf_counter()
    one = solve(**settings, max_work=max_work)
    balance = one.settings["balance"]
    start = None if bankroll is None else check_bankroll(bankroll, balance)
    dist = total_distribution(one.profit_distribution, k)
    carried = None if start is None else bankroll_figures(
        one.profit_distribution, k, start, table_cents("balance", balance))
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
        elapsed_seconds=elapsed, bankroll=carried)
    return made(Series, fields)
