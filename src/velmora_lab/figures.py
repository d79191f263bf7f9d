"""The figures the lab gives and the types that hold them: a run's Result, a
sweep's Cell, best()'s rows (BestResult, BestRow), how each is made from
the engine's totals, the objectives best() ranks by, and the bound no
strategy beats."""
import math
import threading
from dataclasses import MISSING, dataclass, field

from . import _stats
from .table import LOST, TABLE_ERROR, WON

WHEEL_EDGE = -1 / 37
# The losses a summary gives the chance of: these shares of the maximum loss.
LOSS_SHARES = (0.10, 0.25, 0.50, 1.00)
PROFIT_PERCENTILES = (1, 5, 25, 50, 75, 95, 99)


# Where a figure comes from: the chain's exact solve, or a run of sessions.
SOLVED = "solved"
SAMPLED = "sampled"
# Why a check whose interval leaves the exact value out is no fault by itself.
CHECK_MISS_ODDS = "a 95 % interval leaves the true value out about once in twenty runs"


@dataclass(frozen=True)
class Figure:
    """One figure as every output gives it. ``value``: a number (or a table of
    them, as profit_percentiles); ``interval``: its 95 % interval [low, high],
    None when exact or when the sample gives none; ``source``: SOLVED or
    SAMPLED; ``check``: beside an exact figure, the run's own sampled Figure
    of it, which outputs show as the check."""
    value: object
    interval: list | None = None
    source: str = SAMPLED
    check: "Figure | None" = None

    @property
    def exact(self):
        return self.source == SOLVED

    @property
    def check_misses(self):
        """Whether the check's interval leaves the exact value out (a 95 %
        interval does once in twenty runs)."""
        c = self.check
        if c is None or c.interval is None or not isinstance(self.value, (int, float)):
            return False
        low, high = c.interval
        return math.isfinite(low) and math.isfinite(high) and not low <= self.value <= high

    def to_dict(self):
        d = {"value": json_ready(self.value), "interval": self.interval, "source": self.source}
        if self.check is not None:
            d["check"] = self.check.to_dict()
            d["check_misses"] = self.check_misses
        return finite(d)


# The figures a sample gives with a 95 % interval: {figure: its interval's field}.
INTERVALS = {"success_rate": "success_ci95", "mean_profit": "mean_profit_ci95",
             "profit_per_staked": "profit_per_staked_ci95"}
# The figures both a run (Result) and the chain's solve (Solved) give, under
# the same names: where the chain solves, these are its answers.
ANSWERED = ("success_rate", "mean_profit", "median_profit", "profit_percentiles",
            "loss_at_least", "mean_loss_when_lost", "mean_gain_when_won", "profit_per_staked",
            "mean_spins", "median_spins", "p99_spins", "mean_table_seconds",
            "mean_loss_per_hour")
# A sweep cell's figures (a Cell's solved dict holds their exact values).
CELL_FIGURES = ("success_rate", "mean_profit", "profit_per_staked", "mean_spins")
# The figures only a sample gives: they depend on a session's path.
SAMPLED_ONLY = ("mean_drawdown", "p99_drawdown", "longest_no_win", "mean_largest_stake",
                "p99_largest_stake")


def sampled_figures(run, names):
    """{name: Figure} of a run's (Result's or Cell's) own figures, sampled,
    each with its interval where the run gives one."""
    return {name: Figure(getattr(run, name),
                         list(getattr(run, INTERVALS[name])) if name in INTERVALS else None)
            for name in names}


def answers(run, solved=None, names=ANSWERED + SAMPLED_ONLY):
    """{name: Figure}: the answer for each figure of a run. Where ``solved``
    (an exact solve of the same settings: a Solved, or a dict of its
    figures) gives one, the exact figure, with the run's sample as its
    check; else the run's own sampled figure. A solved figure that could
    not be had (NaN, such as spins' percentiles past a budget) stays
    sampled."""
    own = sampled_figures(run, names)
    if solved is None:
        return own
    exact = solved if isinstance(solved, dict) else None
    out = {}
    for name, sample in own.items():
        value = exact.get(name) if exact is not None else getattr(solved, name, None)
        if value is None or (isinstance(value, float) and math.isnan(value)):
            out[name] = sample
        else:
            out[name] = Figure(value, None, SOLVED, sample)
    return out


@dataclass(frozen=True)
class Result:
    """The summary of a simulate() run. Money in currency units; every mean is
    per session, every ``*_ci95`` a 95 % interval [low, high] (NaN ends when
    fewer than 2 sessions give no spread).

    sessions: sessions played (fewer than ``requested`` when interrupted).
    requested: sessions asked for. interrupted: Ctrl-C cut the run short.
    settings: the checked settings played, with sessions, seed, threads, exact.
    outcomes: {outcome: sessions}, for every name in OUTCOMES.
    success_rate, success_ci95: the share of Won sessions, its Wilson interval.
    mean_profit, mean_profit_ci95: final balance minus start, its normal interval.
    median_profit: the middle final profit.
    profit_percentiles: {percentile: profit} for 1, 5, 25, 50, 75, 95, 99.
    loss_at_least: [[amount, share], ...]: the share of sessions losing at
        least 10, 25, 50 and 100 % of the maximum loss.
    mean_loss_when_lost: the mean loss (a positive amount) of Lost sessions.
    mean_gain_when_won: the mean profit of Won sessions.
    staked, paid: money staked and paid back over all sessions.
    profit_per_staked, profit_per_staked_ci95: (paid - staked) / staked, its
        delta-method interval; compare with wheel_edge, -1/37.
    mean_spins, median_spins, p99_spins: spins with a stake per session.
    mean_drawdown, p99_drawdown: the worst fall from a session's peak balance.
    longest_no_win: the most spins in a row without a win, in any session.
    paths: the balance after every spin of the first ``paths=`` sessions.
    arrays: with ``arrays=True``, numpy arrays of one entry per session:
        outcome (index into OUTCOMES), profit, spins, staked, paid, drawdown;
        else None.
    elapsed_seconds: wall-clock time of the run. spins_total: spins in all.
    mean_largest_stake, p99_largest_stake: the largest stake (all chips of one
        spin) a session places.
    mean_table_seconds: a session's time at the table by the table's clock
        (BET_SECONDS, SPIN_SECONDS and the live run's pauses, as the live run
        spends them); mean_loss_per_hour: the mean loss (a positive amount;
        negative for a gain) per hour of that time.
    """
    sessions: int
    requested: int
    interrupted: bool
    settings: dict
    outcomes: dict
    success_rate: float
    success_ci95: list
    mean_profit: float
    mean_profit_ci95: list
    median_profit: float
    profit_percentiles: dict
    loss_at_least: list
    mean_loss_when_lost: float
    mean_gain_when_won: float
    staked: float
    paid: float
    profit_per_staked: float
    profit_per_staked_ci95: list
    wheel_edge: float
    mean_spins: float
    median_spins: float
    p99_spins: float
    mean_drawdown: float
    p99_drawdown: float
    longest_no_win: int
    paths: list = field(repr=False)
    arrays: object = field(repr=False)
    elapsed_seconds: float
    spins_total: int
    mean_largest_stake: float
    p99_largest_stake: float
    mean_table_seconds: float
    mean_loss_per_hour: float

    # These fields are worked out when first asked (many a small call asks
    # none of them); until then the run's totals are kept.
    _LATER = frozenset(("settings", "success_ci95", "mean_profit_ci95", "profit_per_staked_ci95",
                        "median_profit", "profit_percentiles", "loss_at_least", "median_spins",
                        "p99_spins", "p99_drawdown", "p99_largest_stake"))

    def __getattr__(self, name):
        if name not in Result._LATER:
            raise AttributeError(f"'Result' object has no attribute {name!r}")
        return worked_out(self, name, "_later", _later_fields)

    def answers(self, solved=None):
        """{name: Figure} of this run's figures: with ``solved`` (a Solved of
        the same settings) the exact ones, this run's sample as their check."""
        return answers(self, solved)

    def to_dict(self):
        """JSON-ready: every figure, the settings and the sample paths (no arrays)."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__ if name != "arrays"}
        d["outcomes"] = dict(self.outcomes)
        d["settings"] = json_ready(self.settings)
        d["paths"] = [list(p) for p in self.paths]
        return finite(d)


def finite(value):
    """JSON without NaN or infinities (None instead), which strict readers refuse."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def json_ready(value):
    if isinstance(value, dict):
        return {k: json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v) for v in value]
    return value


def nan_div(a, b):
    return a / b if b else math.nan


def _per_staked(raw):
    """(paid - staked) / staked of a run's totals."""
    return nan_div(raw["paid"] - raw["staked"], raw["staked"])


def run_figures(raw):
    """The figures of a run's totals that a sweep cell shares with a Result
    (their intervals aside: run_intervals)."""
    n = raw["sessions"]
    return dict(
        sessions=n, outcomes=raw["outcomes"], success_rate=nan_div(raw["outcomes"][WON], n),
        mean_profit=nan_div(raw["profit_sum"], n) / 100,
        profit_per_staked=_per_staked(raw), mean_spins=nan_div(raw["spins_total"], n))


def run_intervals(raw):
    """The 95 % intervals of the figures of run_figures."""
    n = raw["sessions"]
    return dict(
        success_ci95=_stats.wilson(raw["outcomes"][WON], n),
        mean_profit_ci95=_stats.mean_interval(raw["profit_sum"], raw["profit_sq"], n,
                                              scale=100),
        profit_per_staked_ci95=_stats.ratio_interval(
            raw["profit_sum"], raw["staked"], raw["profit_sq"], raw["staked_sq"],
            raw["profit_staked"], n, _per_staked(raw)))


# Figures worked out when first asked are worked out under this lock, so
# that threads reading one result at once all get them, and get the same.
_WORKING_OUT = threading.RLock()  # reentrant: a figure may read another result's


def worked_out(self, name, pending, work):
    """The figure `name` of a result whose figures work(*pending input) works
    out when first asked: the first read works them out into the instance's
    __dict__ and only then drops the input (kept under `pending`), so that a
    read cut short leaves them to the next one."""
    own = self.__dict__
    with _WORKING_OUT:
        if name not in own:
            if pending not in own:
                raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
            own.update(work(*own[pending]))
            del own[pending]
    return own[name]


def made(cls, fields):
    """An instance of a frozen dataclass from every one of its fields by name,
    without the generated __init__'s one object.__setattr__ per field (which
    a summary of many fields feels in a small call)."""
    self = object.__new__(cls)
    self.__dict__.update(fields)
    return self


def result_of(cfg, extras, raw, requested, elapsed, arrays):
    """The Result of a run of cfg's settings (`extras`: the run's own, such as
    its seed), its plain figures made now and the rest when first asked."""
    n = raw["sessions"]
    counts = raw["outcomes"]
    by_outcome = raw["profit_by_outcome"]
    fields = run_figures(raw)
    fields.update(
        requested=requested, interrupted=bool(raw["interrupted"]),
        **when_lost_and_won(by_outcome, counts),
        staked=raw["staked"] / 100, paid=raw["paid"] / 100,
        wheel_edge=WHEEL_EDGE, mean_drawdown=nan_div(raw["drawdown_sum"], n) / 100,
        longest_no_win=raw["longest_no_win"],
        paths=raw["paths"], arrays=arrays, elapsed_seconds=elapsed,
        spins_total=raw["spins_total"],
        mean_largest_stake=nan_div(raw["largest_sum"], n) / 100,
        mean_table_seconds=nan_div(raw["table_us"], n) / 1e6,
        mean_loss_per_hour=nan_div(-raw["profit_sum"] / 100, raw["table_us"] / 3.6e9),
        _later=(cfg, extras, raw))
    return made(Result, fields)


def _later_fields(cfg, extras, raw):
    """The fields of a Result worked out when first asked: the settings, the
    intervals and what the histograms give."""
    settings = cfg.settings()
    settings.update(extras)
    profits = dict(zip(PROFIT_PERCENTILES, (p / 100 for p in _stats.percentiles(
        raw["profit_hist"], PROFIT_PERCENTILES))))
    median_spins, p99_spins = _stats.percentiles(raw["spins_hist"], (50, 99))
    losses = loss_at_least(cfg, raw["profit_hist"])
    return dict(settings=settings, **run_intervals(raw),
                median_profit=profits[50], profit_percentiles=profits, loss_at_least=losses,
                median_spins=median_spins, p99_spins=p99_spins,
                p99_drawdown=_stats.percentiles(raw["drawdown_hist"], (99,))[0] / 100,
                p99_largest_stake=_stats.percentiles(raw["largest_hist"], (99,))[0] / 100)


def when_lost_and_won(by_outcome, weights):
    """mean_loss_when_lost (a positive amount) and mean_gain_when_won from the
    profit cents summed per outcome and each outcome's sessions (or
    probability)."""
    return dict(mean_loss_when_lost=nan_div(-by_outcome[LOST], 100 * weights[LOST]),
                mean_gain_when_won=nan_div(by_outcome[WON], 100 * weights[WON]))


def loss_at_least(cfg, profits):
    """[[amount, share], ...]: the share of sessions losing at least each of
    LOSS_SHARES of the maximum loss, from the final profits in cents (a
    histogram's counts or a distribution's probabilities)."""
    max_loss_c = round(cfg.max_loss * 100)
    return [[round(max_loss_c * share) / 100,
             _stats.share_at_most(profits, -round(max_loss_c * share))]
            for share in LOSS_SHARES]


def cell_of(settings, raw, requested=0, alike=1, plays_like=None):
    n = raw["sessions"]
    return Cell(settings=settings, **run_figures(raw), **run_intervals(raw),
                interrupted=bool(raw["interrupted"]) or n < requested,
                table_error_share=nan_div(raw["outcomes"][TABLE_ERROR], n), alike=alike,
                plays_like=plays_like)


@dataclass(frozen=True)
class Cell:
    """One cell of a sweep: its settings and the figures of its sessions, each
    with its 95 % interval (as the Result fields of the same names)."""
    settings: dict
    sessions: int
    outcomes: dict
    success_rate: float
    success_ci95: list
    profit_per_staked: float
    mean_profit: float
    mean_spins: float
    mean_profit_ci95: list
    profit_per_staked_ci95: list
    interrupted: bool = False
    # The share of sessions the table ended with a refusal (its cause when a
    # cell's success is low).
    table_error_share: float = math.nan
    # How many settings the cell stands for (best()'s rows: candidates that
    # play alike), and in a sweep the index of the earlier cell it plays
    # exactly as (the same option, table lines and stakes on every step a
    # session can reach), or None.
    alike: int = 1
    plays_like: object = None
    # The cell's exact figures where its chain solves (success_rate,
    # outcomes, mean_profit, profit_per_staked, mean_spins, states: no
    # interval needed), else None; the sampled figures above stay beside them.
    solved: dict | None = None

    def answers(self):
        """{name: Figure} of the cell's figures: exact where its chain solves,
        its sessions' sample beside each as the check."""
        return answers(self, self.solved, CELL_FIGURES)

    def to_dict(self):
        d = {name: getattr(self, name) for name in self.__dataclass_fields__}
        d["settings"] = json_ready(self.settings)
        d["outcomes"] = dict(self.outcomes)
        return finite(d)


@dataclass(frozen=True)
class Objective:
    """A figure best() can rank by: ``name`` as best() and --objective take
    it, ``figure`` and ``interval`` the Result and Cell fields of its value
    and 95 % interval, ``label`` its words in a command's output, and
    ``percent`` whether it is a share shown in per cent."""
    name: str
    figure: str
    interval: str
    label: str
    percent: bool


def solved_figures(won, staked, paid):
    """The objectives' figures of solved rows from the probability of WON and
    the mean staked and paid cents (numbers, or numpy arrays of them)."""
    return {"success_rate": won, "mean_profit": (paid - staked) / 100}


# best()'s objectives by name, the first the default.
OBJECTIVES = {o.name: o for o in (
    Objective("success", "success_rate", "success_ci95", "success rate", True),
    Objective("mean-profit", "mean_profit", "mean_profit_ci95", "mean profit", False),
)}
DEFAULT_OBJECTIVE = next(iter(OBJECTIVES))


class BestResult(list):
    """best()'s rows, best first by the figure raced for (each a Cell over all
    its rounds' sessions, standing for ``Cell.alike`` candidates that play
    alike).

    ``candidates``: the settings of every candidate kept (not left out);
    ``indices``: per row the index of the candidate it was raced as;
    ``race_rows``: per row the index ``rounds`` name it by (None: solved, not
    raced);
    ``groups``: per row the indices of every candidate it stands for;
    ``rounds``: per round, its sessions per row and [(index into the
    candidates, estimate, [low, high])] of the rows it played;
    ``pieces``: the engine's batches in the order played, each (seed,
    sessions per cell, [index into the candidates]);
    ``left_out``: {reason: candidates} (LEFT_OUT_REASONS) of those not raced;
    ``built``: candidates built in all (kept and left out); ``distinct``: the
    rows they race as (fewer are made when the budget ends the first round);
    ``level``: the row numbers not cleared by the leader's interval (the
    leader, row 0, first); ``decided``: the leader's 95 % interval lies above
    every other row's, every row played; ``winner``: 0 when decided, else None;
    ``confirmed``: when decided, a Result of the winner played again on fresh
    seeds (``confirm_seed`` on), the source of the best's figures (the race's
    own estimate of its leader is biased upward);
    ``spins`` (the race's and the confirmation's), ``budget``, ``objective``,
    ``interrupted`` (Ctrl-C: the rows so far), ``budget_out`` (the budget
    ended the race)."""
    rounds = pieces = ()
    candidates = indices = groups = level = race_rows = ()
    left_out: dict[str, int] = {}
    built = distinct = 0
    spins = budget = 0
    objective = DEFAULT_OBJECTIVE
    interrupted = decided = budget_out = False
    winner = confirmed = confirm_seed = None
    # The solved ranking (best()): whether it is one, its risk bound, the
    # solve's time, the candidates above the cap that were raced instead
    # (unraced: the rows of them the budget ran out before; beaten: the race
    # stopped as every raced row's 95 % upper bound lay below the exact best).
    solved = beaten = False
    max_risk = race_error = None
    solve_seconds = 0.0
    raced = unraced = 0

    def budget_dict(self):
        return {"spins": self.spins, "budget": self.budget, "rounds": len(self.rounds),
                "candidates": len(self.candidates), "decided": self.decided,
                "objective": self.objective, "interrupted": self.interrupted,
                "built": self.built, "left_out": dict(self.left_out),
                "distinct": self.distinct, "rows": len(self),
                "level": len(self.level), "budget_out": self.budget_out,
                "confirm_seed": self.confirm_seed,
                "confirm_sessions": self.confirmed.sessions if self.confirmed else None,
                "solved": self.solved, "max_risk": self.max_risk, "raced": self.raced,
                "unraced": self.unraced, "beaten": self.beaten,
                "tied": len(self.level) if self.solved and self.decided else 0,
                "solve_seconds": self.solve_seconds}


@dataclass(frozen=True)
class BestRow(Cell):
    """A row of best() solved exactly: the figures are the chain's (each
    interval the figure itself); ``loss_half``: the probability of losing at
    least half the maximum loss; ``states``: the chain's reachable states;
    ``bet_steps``: the progression's steps some session bets at, from step 0
    (``bets_repeat``: the last of them repeats)."""
    exact: bool = True
    loss_half: float = math.nan
    states: int = 0
    bet_steps: int = 0
    bets_repeat: bool = False

    # best() makes rows by the thousand and a few are read: a row may be made
    # (made()) with only the fields that have defaults and, under "_later", a
    # function and its arguments that work out the rest when first asked.
    def __getattr__(self, name):
        if name not in _BEST_ROW_LATER:
            raise AttributeError(f"'BestRow' object has no attribute {name!r}")
        return worked_out(self, name, "_later", _called)

    def __getstate__(self):
        # A copy or a pickle holds every field, none left to work out.
        if "_later" in self.__dict__:
            self.settings  # noqa: B018 (works out the rest)
        return self.__dict__

    def answers(self):
        """{name: Figure} of the row's figures: the chain's, exact, with no
        sample beside them (none was played)."""
        return {name: Figure(getattr(self, name), None, SOLVED)
                for name in CELL_FIGURES + ("loss_half",)}


# The fields a BestRow may work out when first asked: those without a default.
_BEST_ROW_LATER = frozenset(name for name, f in BestRow.__dataclass_fields__.items()
                            if f.default is MISSING)


def _called(work, *args):
    return work(*args)


def cell_like(cell, **changes):
    return Cell(**{**{k: getattr(cell, k) for k in Cell.__dataclass_fields__}, **changes})


def comparable(ci):
    """An interval for comparing: no spread yet (NaN ends) compares as everything."""
    low, high = ci
    return (low if math.isfinite(low) else -math.inf, high if math.isfinite(high) else math.inf)


def objective_named(name):
    """The Objective of this name (ValueError naming the choices)."""
    try:
        return OBJECTIVES[name]
    except KeyError:
        raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, "
                         f"not {name!r}") from None


def bound(balance, goal, floor, staked=None):
    """The best success rate any strategy can have: every stake returns 36/37 of
    itself on average, a lost session ends at or above ``floor`` and a won one at
    or above balance + goal, so P(won) <= (E[final] - floor) / (balance + goal -
    floor). With E[final] <= balance this is the fair bound; with the mean stake
    total per session ``staked`` (E[final] = balance - staked / 37) it is tighter."""
    span = balance + goal - floor
    if not span > 0:
        raise ValueError(f"the goal line {balance + goal} must lie above the floor {floor}")
    fair = min(1.0, max(0.0, (balance - floor) / span))
    if staked is None:
        return fair
    return min(1.0, max(0.0, (balance - floor + WHEEL_EDGE * staked) / span))
