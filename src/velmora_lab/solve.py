"""solve(): the exact figures of a set of settings, from the Markov chain of
its sessions (the engine's chain solve) rather than from sampled sessions.

Every spin lands on the side with 18/37, on a cover with 12/37, on zero with
1/37 and misses with 6/37, whichever numbers the pickers chose; so a session's
money depends only on its balance, its last peak and its progression step,
and the chance of every outcome follows exactly. What depends on the path
(the worst drawdown, the longest run without a win, the balance paths) stays
sampled: simulate() gives it."""
import math
import time
from dataclasses import dataclass, field

from . import _engine, _stats
from .figures import (PROFIT_PERCENTILES, WHEEL_EDGE, finite, json_ready, loss_at_least, made,
                      nan_div, when_lost_and_won, worked_out)
from .one_session import checked_values
from .settings import check_count
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS, WON

# The most reachable states a solve takes (the engine's cap): above it solve()
# raises TooLarge, and the settings are sampled with simulate().
MAX_STATES = _engine.MAX_STATES
# What a solve past its cap, or past its caller's budget, raises: a
# ValueError of its own, so that a caller can sample exactly these.
TooLarge = _engine.TooLarge


@dataclass(frozen=True)
class Solved:
    """The exact figures of a set of settings, under the names Result gives
    the same figures. Money in currency units; every mean is per session.

    settings: the checked settings solved (made when first asked).
    outcomes, outcome_probabilities: {outcome: probability} for every name in
        OUTCOMES, in its order.
    success_rate: the probability of Won (a fraction).
    profit_distribution: {final profit in cents: probability}, ascending.
    mean_profit, median_profit, profit_percentiles ({percentile: profit} for
        1, 5, 25, 50, 75, 95, 99: the smallest profit the share reaches),
        loss_at_least ([[amount, probability], ...] for 10, 25, 50 and 100 %
        of the maximum loss), mean_loss_when_lost (a positive amount) and
        mean_gain_when_won.
    mean_spins: spins with a stake. mean_staked, mean_paid: money staked and
        paid back. profit_per_staked: (mean_paid - mean_staked) / mean_staked;
        compare with wheel_edge, -1/37.
    mean_table_seconds, mean_loss_per_hour: a session's table time by the
        table's clock and the mean loss an hour of it, as Result's.
    median_spins, p99_spins: from the start's probability carried forward
        round by round until less than 1e-12 is left (worked out when first
        asked: it takes most of a solve's time); NaN where the solve's cap on
        that work comes first. spins_left: the probability still playing when
        it stopped.
    states: the chain's reachable states. elapsed_seconds: the solve's time
        (wall clock, the spins' rounds not included).
    """
    settings: dict
    outcomes: dict
    outcome_probabilities: dict
    success_rate: float
    profit_distribution: dict = field(repr=False)
    mean_profit: float
    median_profit: float
    profit_percentiles: dict
    loss_at_least: list
    mean_loss_when_lost: float
    mean_gain_when_won: float
    mean_spins: float
    mean_staked: float
    mean_paid: float
    profit_per_staked: float
    wheel_edge: float
    mean_table_seconds: float
    mean_loss_per_hour: float
    median_spins: float
    p99_spins: float
    spins_left: float
    states: int
    elapsed_seconds: float

    # Worked out when first asked, as Result's: the settings (a small call
    # feels their copy), what the distribution gives, and the spins'
    # percentiles (a second solve, which carries them forward).
    _FROM_DISTRIBUTION = frozenset(("profit_distribution", "median_profit",
                                    "profit_percentiles", "loss_at_least"))
    _SPINS = frozenset(("median_spins", "p99_spins", "spins_left"))

    def __getattr__(self, name):
        if name == "settings":
            return worked_out(self, name, "_settings", _settings_field)
        if name in Solved._FROM_DISTRIBUTION:
            return worked_out(self, name, "_dist", _distribution_figures)
        if name in Solved._SPINS:
            return worked_out(self, name, "_spins", _spins_figures)
        raise AttributeError(f"'Solved' object has no attribute {name!r}")

    def to_dict(self):
        """JSON-ready: every figure, the settings, the distribution as
        [[profit cents, probability], ...]."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__}
        d["settings"] = json_ready(self.settings)
        d["outcomes"] = dict(self.outcomes)
        d["outcome_probabilities"] = dict(self.outcome_probabilities)
        d["profit_distribution"] = [[c, p] for c, p in self.profit_distribution.items()]
        return finite(d)


# The commands' budget for one solve, cells it touches (0.1 to 0.2 s here):
# past it they sample, as past the cap, rather than keep the user waiting.
COMMAND_WORK = 40_000_000


def _engine_solve(cfg, spins, max_work):
    if max_work is None:
        return _engine.solve(settings=cfg.engine_settings(), spins=spins)
    return _engine.solve_within(settings=cfg.engine_settings(), max_work=max_work, spins=spins)


def solve(option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100, goal=10,
          max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, *, max_work=None):
    """The exact figures of these settings as the fast mode plays them (see
    Solved): the settings are read and checked as simulate() reads and checks
    them (zero_pct=1 is 1 %; the same problems, the same ValueError), and
    what the fast mode refuses this refuses. TooLarge (a ValueError) when the
    chain has more than MAX_STATES states or passes another of the solve's
    caps, ValueError when its money needs the exact double route: sample
    such settings.
    max_work: a budget of cells the solve touches (TooLarge once it is
    spent), for a caller that cannot wait: a solve near the caps takes
    seconds (a long flat walk of cent stakes, solved as a band system,
    milliseconds). Ctrl-C
    stops a solve (KeyboardInterrupt). The spins' percentiles, solved when
    first asked, keep to the same budget (NaN if it runs out)."""
    cfg = checked_values(False, (option, progression, zero_pct, base_unit, balance, goal,
                                 max_loss, chips, limits))
    if max_work is not None:
        max_work = check_count("max_work", max_work, 1)
    t0 = time.perf_counter()
    raw = _engine_solve(cfg, False, max_work)
    elapsed = time.perf_counter() - t0
    # The engine's dicts are this call's own: the outcomes are kept as they come.
    p = raw["outcomes"]
    staked, paid = raw["mean_staked"], raw["mean_paid"]
    table_us = raw["mean_table_us"]
    fields = when_lost_and_won(raw["profit_by_outcome"], p)
    fields.update({
        "outcomes": p, "outcome_probabilities": dict(p), "success_rate": p[WON],
        "mean_profit": (paid - staked) / 100, "mean_spins": raw["mean_spins"],
        "mean_staked": staked / 100, "mean_paid": paid / 100,
        "profit_per_staked": nan_div(paid - staked, staked), "wheel_edge": WHEEL_EDGE,
        "mean_table_seconds": table_us / 1e6,
        "mean_loss_per_hour": nan_div((staked - paid) / 100, table_us / 3.6e9),
        "states": raw["states"], "elapsed_seconds": elapsed,
        "_settings": (cfg,), "_dist": (cfg, raw["profit"]), "_spins": (cfg, max_work)})
    return made(Solved, fields)


def _settings_field(cfg):
    return {"settings": cfg.settings()}


def profit_pairs(columns):
    """The engine's final profit distribution, its two columns (cents,
    probability) read as (cents, probability) pairs, ascending."""
    cents, probabilities = columns
    return list(zip(memoryview(cents).cast("q").tolist(),
                    memoryview(probabilities).cast("d").tolist()))


def _distribution_figures(cfg, columns):
    """The figures of Solved read off the final profit's distribution."""
    dist = profit_pairs(columns)
    profits = dict(zip(PROFIT_PERCENTILES,
                       (q / 100 for q in _stats.quantiles(dist, PROFIT_PERCENTILES))))
    return dict(profit_distribution=dict(dist), median_profit=profits[50],
                profit_percentiles=profits, loss_at_least=loss_at_least(cfg, dist))


def _spins_figures(cfg, max_work):
    """The spins' figures of Solved: a second solve, which carries them forward."""
    try:
        raw = _engine_solve(cfg, True, max_work)
    except TooLarge:   # past the caller's budget: these two stay sampled
        return dict.fromkeys(Solved._SPINS, math.nan)
    return {name: raw[name] for name in Solved._SPINS}
