"""optimal(): the best any strategy that places one bet a spin can do on a
table, solved exactly: the highest chance of reaching the goal line from the
balance, and the bet that gets it at each balance.

The state is the balance alone, on the grid of the table's smallest chip
between the floor and the goal line. At each balance the player bets on one
of the table's seven kinds (straight up 35:1, split 17:1, street 11:1, corner
8:1, double street 5:1, dozen or column 2:1, even chance 1:1) a stake of whole
smallest chips that the table's chips make (the greedy split, as the table
places them), within that kind's limit and never more than the room to the
floor; the session ends at the goal line or where no stake fits. The
engine's value iteration (Gauss-Seidel, to 1e-12) finds the optimum; where
bets tie, the policy takes the smallest stake, then the kind most likely to
win (the even chance first). Every kind loses 1/37 of its stake on average,
so no strategy, one bet a spin or several, passes the fair bound
(balance - floor) / (goal line - floor)."""
import functools
import time
from dataclasses import dataclass
from typing import NamedTuple

from . import _engine
from .figures import bound, finite, made
from .settings import DEFAULTS, make_config, setting_problems
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS

# The most balances on the chip grid from the floor to the goal line that
# optimal play is solved over (the engine's cap); above it optimal() raises
# TooLarge, a ValueError ("too large to solve exactly").
MAX_STATES = _engine.MAX_OPTIMAL_STATES

# The settings that make a table, of those a session has.
TABLE_SETTINGS = ("balance", "goal", "max_loss", "chips", "limits")


class Bet(NamedTuple):
    """The policy's bet at one balance: its kind (a name of LIMIT_KINDS) and stake."""
    balance: float
    kind: str
    stake: float


@dataclass(frozen=True)
class Optimal:
    """Optimal play's exact figures on a table. Money in currency units.

    settings: the table's settings (balance, goal, max_loss, chips, limits).
    success_rate: the optimum, the highest chance of reaching the goal line.
    mean_profit, mean_spins: per session, playing the policy.
    states: the balances on the chip grid solved over; sweeps: the value
        iteration's sweeps over every stake.
    policy: a Bet per balance that can bet, ascending.
    fair_bound: (balance - floor) / (goal line - floor), which no strategy reaches.
    elapsed_seconds: the solve's time (wall clock; the same table is solved once).
    """
    settings: dict
    success_rate: float
    mean_profit: float
    mean_spins: float
    states: int
    sweeps: int
    policy: tuple
    fair_bound: float
    elapsed_seconds: float

    def __repr__(self):
        return (f"Optimal(success_rate={self.success_rate!r}, mean_profit={self.mean_profit!r}, "
                f"mean_spins={self.mean_spins!r}, states={self.states}, sweeps={self.sweeps}, "
                f"policy=<{len(self.policy)} bets>)")

    def bet_at(self, balance):
        """The policy's Bet at ``balance``, or None where no stake fits."""
        for bet in self.policy:
            if abs(bet.balance - balance) < 0.005:
                return bet
        return None

    def to_dict(self):
        """JSON-ready: every figure, the policy as [[balance, kind, stake], ...]."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__}
        d["settings"] = dict(self.settings)
        d["policy"] = [list(b) for b in self.policy]
        return finite(d)


def table_config(settings):
    """The Config of a table's settings (those of TABLE_SETTINGS given, the
    rest their defaults), refused as every entry refuses them: ValueError
    naming the field of each problem of the table."""
    full = dict(DEFAULTS)
    full.update((k, settings[k]) for k in TABLE_SETTINGS if k in settings)
    cfg = make_config(**full)
    found = [p for p in setting_problems(cfg) if p.field in TABLE_SETTINGS]
    if found:
        raise ValueError("; ".join(found))
    return cfg


@functools.lru_cache(maxsize=64)
def _solved(start, line, floor, chips, limits):
    t0 = time.perf_counter()
    raw = _engine.solve_optimal(start=start, line=line, floor=floor, chips=list(chips),
                                limits=list(limits))
    return raw, time.perf_counter() - t0


def optimal(balance=DEFAULTS["balance"], goal=DEFAULTS["goal"], max_loss=DEFAULTS["max_loss"],
            chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS):
    """Optimal play on this table (see Optimal and the module's docstring):
    the settings are checked as simulate() checks them (the same problems,
    the same ValueError). TooLarge (a ValueError) over more than MAX_STATES
    balances on the chip grid, or a walk of small stakes too long to settle."""
    cfg = table_config(dict(balance=balance, goal=goal, max_loss=max_loss, chips=chips,
                            limits=limits))
    start = round(cfg.initial * 100)
    line, floor = start + round(cfg.goal * 100), start - round(cfg.max_loss * 100)
    raw, elapsed = _solved(start, line, floor, tuple(cfg.chip_cents), tuple(cfg.limit_cents))
    bets = raw["policy"]
    policy = tuple(Bet(b / 100, LIMIT_KINDS[k], s / 100)
                   for b, k, s in zip(bets["balance"], bets["kind"], bets["stake"]))
    fields = dict(
        settings={"balance": cfg.balance, "goal": cfg.goal, "max_loss": cfg.max_loss,
                  "chips": list(cfg.chips), "limits": list(cfg.limits)},
        success_rate=raw["success_rate"], mean_profit=raw["mean_profit"] / 100,
        mean_spins=raw["mean_spins"], states=raw["states"], sweeps=raw["sweeps"],
        policy=policy, fair_bound=bound(start / 100, (line - start) / 100, floor / 100),
        elapsed_seconds=elapsed)
    return made(Optimal, fields)
