"""simulate, sweep and session: argument checks, the shared generator's state,
progress and Ctrl-C, and the summary objects."""
import datetime
import functools
import inspect
import itertools
import math
import os
import random
import sys
import time
from dataclasses import dataclass, field

from . import _stats, texts
from .table import AREAS, PAST_SPINS
from ._config import (CASINO, CURRENCY, DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS, MAX_CHIPS,
                      MAX_FACTORS, MIN_AMOUNT, OPTION_NAMES, OUTCOMES, Memo, Problem, config,
                      make_config, setting_problems)

from . import _engine

WHEEL_EDGE = -1 / 37
# The losses a summary gives the chance of: these shares of the maximum loss.
LOSS_SHARES = (0.10, 0.25, 0.50, 1.00)
PROFIT_PERCENTILES = (1, 5, 25, 50, 75, 95, 99)
# The most sample paths simulate() keeps (each is a list of balances).
MAX_PATHS = _engine.MAX_PATHS
DEFAULT_MAX_CELLS = 10_000
# A sweep plays at most this many sessions in all (the command's limit too).
DEFAULT_SESSION_BUDGET = 200_000_000
# Expected fast-mode speed, for deciding whether a run is long enough to show
# a progress bar (about 1 s).
_SESSIONS_PER_SECOND_PER_THREAD = 1_500_000
_EXACT_SESSIONS_PER_SECOND = 100_000
# Far beyond any useful run (10^12 sessions take hours on every core); above
# them a count is a typing slip, refused before the engine sees it.
MAX_SESSIONS = 10**12
# A table seed, and exact mode's seeds, lie strictly between -SEED_BOUND and SEED_BOUND.
SEED_BOUND = 2**63
SEED_RANGE = "must be below 2**63 in size"


def _stake_problems(cfg):
    """A stake the live run cannot compute: one on a step a session can reach
    (every earlier step's total below goal + maximum loss, the most a balance
    under the goal line can stake above the floor) that is not a finite number
    (the factors' product overflows), where the live run fails. Every mode
    refuses it. The steps are read to two past the list: from there on the
    last factor repeats, and a stake that overflows by it has already put
    the step before out of reach."""
    reach = cfg.goal + cfg.max_loss
    count = min(len(cfg.factors) + 2, MAX_FACTORS)
    for i, (unit, _zero, total, stops) in enumerate(
            _engine.steps(settings=cfg.engine_args(), count=count)):
        if not (math.isfinite(unit) and math.isfinite(total)):
            spins = texts.count(i, "spin")
            return [Problem("progression", f"{{field}} {texts.progression(cfg.factors)}: the "
                                           f"stake after {spins} without a win is not a "
                                           f"finite number ({total!r}), which the live run "
                                           "cannot place")]
        if stops or not total < reach:
            break
    return []


def _play_problems(cfg, settings):
    """The problems of settings that the live run plays but the commands and
    fast mode refuse: see setting_problems, and a base unit that can never
    place a first bet (or whose first bet the table always refuses)."""
    found = setting_problems(cfg) + _stake_problems(cfg)
    if not found:
        # Whether a first stake is ever placed depends neither on the wheel
        # nor on the goal (no stake moves the balance): one exact session with
        # the smallest goal, which a first win ends, answers for all.
        # (The containers as read once: an iterator given is spent.)
        probe = session(0, **dict(settings, progression=cfg.factors, chips=cfg.chips,
                                  limits=cfg.limits, goal=MIN_AMOUNT),
                        generator=random.Random(0))
        if not any(r["staked"] for r in probe.rounds):
            found.append(Problem("base_unit", f"{{field}} {cfg.base_unit} {CURRENCY} can never "
                                              f"place a first bet: {probe.stop_reason}",
                                 never_bets=True))
    return found


# make_config's parameters in order, for the memo's key.
_CONFIG_ARGS = tuple(inspect.signature(make_config).parameters)
_checks = Memo()


def _checked(exact, **settings):
    """The Config of checked settings; ValueError naming the field of each
    problem (exact mode plays what the live run plays). Remembered for plain
    settings: the probe session is then played once."""
    return _checked_args(exact, tuple(map(settings.__getitem__, _CONFIG_ARGS)))


def _checked_args(exact, args):
    """_checked of make_config's arguments in order."""
    def check():
        cfg = config(*args)
        if exact:
            return cfg, tuple(_stake_problems(cfg))
        return cfg, tuple(_play_problems(cfg, dict(zip(_CONFIG_ARGS, args))))
    cfg, found = _checks.get((int(exact), *args), check)
    if found:
        raise ValueError("; ".join(found))
    return cfg


def problems(option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100, goal=10,
             max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, exact=False):
    """The problems of a set of settings, each a str naming its field (a
    Problem; empty when simulate() would play them); the one check of the
    settings that simulate(), sweep(), best() and both commands make.
    exact=True asks only what exact mode refuses: it plays whatever the live
    run plays, even settings that can never bet, but no stake the live run
    cannot compute. base_unit=None: the unit is not chosen yet (the base-unit
    search picks one of the chips), so only what no chip could play is a
    problem."""
    try:
        chips = tuple(itertools.islice(chips, MAX_CHIPS + 1))
    except TypeError:
        pass   # make_config words it
    settings = dict(option=option, progression=progression, zero_pct=zero_pct,
                    base_unit=base_unit, balance=balance, goal=goal, max_loss=max_loss,
                    chips=chips, limits=limits)
    if base_unit is None:
        try:
            # A smaller unit only makes the stakes smaller: what the largest
            # chip cannot end, no choice can.
            settings["base_unit"] = max(chips)
        except (TypeError, ValueError):
            settings["base_unit"] = MIN_AMOUNT   # the chips' own problem is reported
    try:
        cfg = make_config(**settings)
    except (TypeError, ValueError) as e:
        return [Problem(None, str(e).replace("{", "{{").replace("}", "}}"))]
    if exact:
        return _stake_problems(cfg)
    if base_unit is None:
        return [p for p in setting_problems(cfg) if p.field != "base_unit"]
    return _play_problems(cfg, settings)


def _threads(threads):
    if threads is None:
        if hasattr(os, "process_cpu_count"):
            n = os.process_cpu_count()
        elif hasattr(os, "sched_getaffinity"):
            n = len(os.sched_getaffinity(0))
        else:
            n = os.cpu_count()
        return max(1, n or 1)
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a whole number of at least 1, not {threads!r}")
    return threads


def _count(name, value, low=0, high=None):
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ValueError(f"{name} must be a whole number of at least {low}, not {value!r}")
    if high is not None and value > high:
        raise ValueError(f"{name} {value!r} is above the maximum {high:,}")
    return value


def _seed(seed, name="seed", table=False):
    """A seed as given; a table's seed (``table``) lies within SEED_BOUND."""
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError(f"{name} must be an int, not {type(seed).__name__}")
    if table and not -SEED_BOUND < seed < SEED_BOUND:
        raise ValueError(f"{name} {SEED_RANGE}")
    return seed


class _Progress:
    """tqdm on stderr when asked for (or when the run is long and stderr is a
    terminal); the engine reports finished sessions to it between blocks."""

    def __init__(self, progress, total, expected_seconds, desc, unit="session"):
        self.bar = None
        self.done = 0
        self.callback = None
        if callable(progress) and not isinstance(progress, bool):
            self.callback = progress
            return
        show = progress if progress is not None else (
            expected_seconds > 1.0 and sys.stderr is not None and sys.stderr.isatty())
        if show:
            try:
                from tqdm import tqdm
            except ImportError:    # the lab's extras are not installed: a plain line
                self.bar = _PlainBar(total, desc, unit)
            else:
                self.bar = tqdm(total=total, desc=desc, unit=unit, unit_scale=True,
                                file=sys.stderr, leave=False)

    def __call__(self, done):
        if self.bar is not None:
            self.bar.update(done - self.done)
        elif self.callback is not None:
            self.callback(done)
        self.done = done

    @property
    def active(self):
        return self.bar is not None or self.callback is not None

    def close(self):
        if self.bar is not None:
            self.bar.close()


class _PlainBar:
    """A progress line on stderr where tqdm is not installed: rewritten in
    place at most twice a second, cleared at the end."""

    def __init__(self, total, desc, unit):
        self.total, self.desc, self.unit = total, desc, unit
        self.done, self.shown, self.last = 0, False, 0.0

    def update(self, n):
        self.done += n
        now = time.monotonic()
        if now - self.last >= 0.5 and sys.stderr is not None:
            self.last, self.shown = now, True
            share = self.done / self.total if self.total else 1.0
            sys.stderr.write(f"\r{self.desc}: {share:.0%} of {self.total:,} {self.unit}s")
            sys.stderr.flush()

    def close(self):
        if self.shown and sys.stderr is not None:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _shared_state():
    version, words, gauss = random.getstate()
    return version, list(words), gauss


def _put_state(taken, words):
    version, _, gauss = taken
    random.setstate((version, tuple(words), gauss))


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

    # These fields are worked out when first asked (many a small call asks
    # none of them); until then the run's totals are kept.
    _LATER = frozenset(("settings", "success_ci95", "mean_profit_ci95", "profit_per_staked_ci95",
                        "median_profit", "profit_percentiles", "loss_at_least", "median_spins",
                        "p99_spins", "p99_drawdown"))

    def __getattr__(self, name):
        own = self.__dict__
        later = own.get("_later")
        if name not in Result._LATER or later is None:
            raise AttributeError(f"'Result' object has no attribute {name!r}")
        own.update(_later_fields(*later))
        own.pop("_later", None)
        return own[name]

    def to_dict(self):
        """JSON-ready: every figure, the settings and the sample paths (no arrays)."""
        d = {name: getattr(self, name) for name in self.__dataclass_fields__ if name != "arrays"}
        d["outcomes"] = dict(self.outcomes)
        d["settings"] = _json_ready(self.settings)
        d["paths"] = [list(p) for p in self.paths]
        return _finite(d)


def _finite(value):
    """JSON without NaN or infinities (None instead), which strict readers refuse."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def _json_ready(value):
    if isinstance(value, dict):
        return {k: _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    return value


def _nan_div(a, b):
    return a / b if b else math.nan


def _per_staked(raw):
    """(paid - staked) / staked of a run's totals."""
    return _nan_div(raw["paid"] - raw["staked"], raw["staked"])


def _figures(raw):
    """The figures of a run's totals that a sweep cell shares with a Result
    (their intervals aside: _intervals)."""
    n = raw["sessions"]
    return dict(
        sessions=n, outcomes=raw["outcomes"], success_rate=_nan_div(raw["outcomes"]["Won"], n),
        mean_profit=_nan_div(raw["profit_sum"], n) / 100,
        profit_per_staked=_per_staked(raw), mean_spins=_nan_div(raw["spins_total"], n))


def _intervals(raw):
    """The 95 % intervals of the figures of _figures."""
    n = raw["sessions"]
    return dict(
        success_ci95=_stats.wilson(raw["outcomes"]["Won"], n),
        mean_profit_ci95=_stats.mean_interval(raw["profit_sum"], raw["profit_sq"], n,
                                              scale=100),
        profit_per_staked_ci95=_stats.ratio_interval(
            raw["profit_sum"], raw["staked"], raw["profit_sq"], raw["staked_sq"],
            raw["profit_staked"], n, _per_staked(raw)))


def _made(cls, fields):
    """An instance of a frozen dataclass from every one of its fields by name,
    without the generated __init__'s one object.__setattr__ per field (which
    a summary of many fields feels in a small call)."""
    self = object.__new__(cls)
    self.__dict__.update(fields)
    return self


def _result(cfg, extras, raw, requested, elapsed, arrays):
    """The Result of a run of cfg's settings (`extras`: the run's own, such as
    its seed), its plain figures made now and the rest when first asked."""
    n = raw["sessions"]
    counts = raw["outcomes"]
    by_outcome = raw["profit_by_outcome"]
    fields = _figures(raw)
    fields.update(
        requested=requested, interrupted=bool(raw["interrupted"]),
        **when_lost_and_won(by_outcome, counts),
        staked=raw["staked"] / 100, paid=raw["paid"] / 100,
        wheel_edge=WHEEL_EDGE, mean_drawdown=_nan_div(raw["drawdown_sum"], n) / 100,
        longest_no_win=raw["longest_no_win"],
        paths=raw["paths"], arrays=arrays, elapsed_seconds=elapsed,
        spins_total=raw["spins_total"], _later=(cfg, extras, raw))
    return _made(Result, fields)


def _later_fields(cfg, extras, raw):
    """The fields of a Result worked out when first asked: the settings, the
    intervals and what the histograms give."""
    settings = cfg.settings()
    settings.update(extras)
    profits = dict(zip(PROFIT_PERCENTILES, (p / 100 for p in _stats.percentiles(
        raw["profit_hist"], PROFIT_PERCENTILES))))
    median_spins, p99_spins = _stats.percentiles(raw["spins_hist"], (50, 99))
    losses = loss_at_least(cfg, raw["profit_hist"])
    return dict(settings=settings, **_intervals(raw),
                median_profit=profits[50], profit_percentiles=profits, loss_at_least=losses,
                median_spins=median_spins, p99_spins=p99_spins,
                p99_drawdown=_stats.percentiles(raw["drawdown_hist"], (99,))[0] / 100)


def when_lost_and_won(by_outcome, weights):
    """mean_loss_when_lost (a positive amount) and mean_gain_when_won from the
    profit cents summed per outcome and each outcome's sessions (or
    probability)."""
    return dict(mean_loss_when_lost=_nan_div(-by_outcome["Lost"], 100 * weights["Lost"]),
                mean_gain_when_won=_nan_div(by_outcome["Won"], 100 * weights["Won"]))


def loss_at_least(cfg, profits):
    """[[amount, share], ...]: the share of sessions losing at least each of
    LOSS_SHARES of the maximum loss, from the final profits in cents (a
    histogram's counts or a distribution's probabilities)."""
    max_loss_c = round(cfg.max_loss * 100)
    return [[round(max_loss_c * share) / 100,
             _stats.share_at_most(profits, -round(max_loss_c * share))]
            for share in LOSS_SHARES]


def _cell(settings, raw, requested=0):
    return Cell(settings=settings, **_figures(raw), **_intervals(raw),
                interrupted=bool(raw["interrupted"]) or raw["sessions"] < requested)


# The per-session arrays: (numpy dtype, array.array typecode) of each.
_ARRAY_TYPES = {"profit": ("float64", "d"), "spins": ("int64", "q"), "drawdown": ("float64", "d"),
                "staked": ("float64", "d"), "paid": ("float64", "d"), "outcome": ("int8", "b")}


def _session_arrays(sessions, kind):
    """Zeroed per-session arrays: numpy's (kind True), or the standard
    library's array.array (kind "array"), which need no numpy."""
    if kind == "array":
        import array
        return {k: array.array(code, bytes(array.array(code).itemsize * sessions))
                for k, (_, code) in _ARRAY_TYPES.items()}
    try:
        import numpy as np
    except ImportError as e:
        raise ImportError(f"arrays=True needs numpy ({e}): pip install 'velmora[lab]', or "
                          "arrays='array' for the standard library's arrays",
                          name=e.name) from None
    return {k: np.zeros(sessions, dtype) for k, (dtype, _) in _ARRAY_TYPES.items()}


def _run(cfg, sessions, seed, threads, exact, arrays, paths, progress, desc="sessions"):
    """One simulate() run on a checked Config; returns (raw totals, numpy arrays or None)."""
    if exact:
        expected = sessions / _EXACT_SESSIONS_PER_SECOND
    else:
        expected = sessions / (_SESSIONS_PER_SECOND_PER_THREAD * threads)
    bar = _Progress(progress, sessions, expected, desc)
    np_arrays = _session_arrays(sessions, arrays) if arrays else None
    try:
        taken = _shared_state() if exact else None
        raw = _engine.run(settings=cfg.engine_settings(), sessions=sessions, seed=seed,
                          exact=exact, threads=1 if exact else threads, paths=paths,
                          arrays=np_arrays, progress=bar if bar.active else None,
                          state=taken[1] if exact else None, exact_doubles=False)
        if exact:
            _put_state(taken, raw["state"])
    finally:
        bar.close()
    if np_arrays is not None and raw["sessions"] < sessions:
        np_arrays = {k: v[:raw["sessions"]] for k, v in np_arrays.items()}
    return raw, np_arrays


def simulate(option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100, goal=10,
             max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, sessions=100_000, seed=7,
             threads=None, exact=False, arrays=False, paths=0, progress=None):
    """Play ``sessions`` Velmora sessions and summarise them (see Result).

    exact=True plays them as consecutive live runs would: table seeds seed,
    seed + 1, ..., picks from the shared ``random`` generator, one thread.
    Otherwise sessions are independent, drawn from per-block streams of the
    seed (the same Result for any thread count). Ctrl-C returns the sessions
    finished so far with interrupted=True.

    paths=N keeps the balance path of the first N sessions (at most
    MAX_PATHS, 10000) in Result.paths: per session a list of balances, the
    start first, then the balance after every spin with a stake.
    arrays=True also returns Result.arrays: numpy arrays with one entry per
    session in the order played: "outcome" (int8 index into OUTCOMES),
    "profit", "staked", "paid", "drawdown" (float64, currency units) and
    "spins" (int64); about 41 bytes a session. arrays="array" gives the same
    as the standard library's array.array (no numpy needed). Every amount
    must come to at least one cent. At most MAX_SESSIONS sessions.
    """
    cfg = _checked_args(bool(exact), (option, progression, zero_pct, base_unit, balance, goal,
                                      max_loss, chips, limits))
    sessions = _count("sessions", sessions, 1, MAX_SESSIONS)
    paths = _count("paths", paths)
    if paths > MAX_PATHS:
        raise ValueError(f"paths must be at most {MAX_PATHS}, not {paths}")
    seed = _seed(seed)
    threads = _threads(threads)
    if exact and not (-SEED_BOUND < seed and seed + sessions < SEED_BOUND):
        raise ValueError("exact mode takes table seeds below 2**63 in size")
    t0 = time.perf_counter()
    kind = "array" if isinstance(arrays, str) and arrays == "array" else bool(arrays)
    raw, np_arrays = _run(cfg, sessions, seed, threads, bool(exact), kind, paths, progress)
    return _result(cfg, dict(sessions=sessions, seed=seed, threads=1 if exact else threads,
                             exact=bool(exact)),
                   raw, sessions, time.perf_counter() - t0, np_arrays)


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
    # The cell's exact figures where its chain solves (success_rate,
    # outcomes, mean_profit, profit_per_staked, mean_spins, states: no
    # interval needed), else None; the sampled figures above stay beside them.
    solved: dict = None

    def to_dict(self):
        d = {name: getattr(self, name) for name in self.__dataclass_fields__}
        d["settings"] = _json_ready(self.settings)
        d["outcomes"] = dict(self.outcomes)
        return _finite(d)


class SweepResult(list):
    """The cells of a sweep in grid order; ``interrupted`` when Ctrl-C cut it short."""
    interrupted = False
    shape = ()


def _axis_length(name, values):
    """The axis's length from len() where it has one, else None; no value is
    read, so that a grid too large is refused before anything is built."""
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{name} must be a sequence of values")
    try:
        n = len(values)
    except TypeError:
        return None
    if not n:
        raise ValueError(f"the {name} axis is empty")
    return n


def _axis(name, values, cap):
    """The axis's values, read to at most cap + 1 (an iterator has no len(),
    and a len() can be wrong), each once, in their first order."""
    read = list(itertools.islice(values, cap + 1))
    if not read:
        raise ValueError(f"the {name} axis is empty")
    return unique(read)


# Marks a list's items in unique()'s keys: no value given can equal it.
_A_LIST = object()


def unique(values):
    """The values without repeats, in their first order (== equality: lists
    of factors are not hashable, so a list is looked up by its items, and
    anything unhashable is compared with every such value kept)."""
    out, seen, odd = [], set(), []
    for v in values:
        try:
            key = (_A_LIST, tuple(v)) if type(v) is list else v
            if key in seen:
                continue
            seen.add(key)
        except TypeError:
            if any(v == kept for kept in odd):
                continue
            odd.append(v)
        out.append(v)
    return out


def _grid_size(lengths, cut, sessions, max_cells, max_sessions):
    """ValueError when the grid of these axis lengths is too large; an axis in
    `cut` has more values than its length says."""
    n_cells = math.prod(lengths)
    dims = " × ".join(f"{n}+" if i in cut else str(n) for i, n in enumerate(lengths))
    cells = f"at least {n_cells}" if cut else str(n_cells)
    if n_cells > max_cells:
        raise ValueError(f"sweep grid of {cells} cells ({dims}) is too large; at most {max_cells}")
    if n_cells * sessions > max_sessions:
        raise ValueError(f"sweep grid of {cells} cells ({dims}) at {sessions} sessions each "
                         f"is too large; at most {max_sessions} sessions in all")


def sweep(option=(1, 2), progression=([2],), zero_pct=(0,), base_unit=(0.5,), goal=(10,),
          max_loss=(50,), balance=100, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
          sessions=20_000, seed=7, threads=None, max_cells=DEFAULT_MAX_CELLS,
          max_sessions=DEFAULT_SESSION_BUDGET, progress=None, *, solve=True):
    """simulate() over option x progression x zero share x base unit x goal x
    maximum loss, in itertools.product order; every cell uses the same seed.
    The grid's size is checked from the axes' lengths before any axis is
    read (an iterator without len() is read to at most max_cells + 1 values).
    With ``solve`` each cell is also solved where its chain allows (its Cell's
    ``solved``; None where solve() refuses it, above its cap)."""
    axes = [("option", option), ("progression", progression), ("zero_pct", zero_pct),
            ("base_unit", base_unit), ("goal", goal), ("max_loss", max_loss)]
    lengths = [_axis_length(name, values) for name, values in axes]
    sessions = _count("sessions", sessions, 1)
    seed = _seed(seed)
    threads = _threads(threads)
    max_cells = _count("max_cells", max_cells, 1)
    max_sessions = _count("max_sessions", max_sessions, 1)
    _grid_size([n or 1 for n in lengths], (), sessions, max_cells, max_sessions)
    axes = [(name, _axis(name, values, max_cells)) for name, values in axes]
    sizes = [len(v) for _, v in axes]
    _grid_size(sizes, {i for i, n in enumerate(sizes) if n > max_cells}, sessions, max_cells,
               max_sessions)
    n_cells = math.prod(sizes)
    # Every cell is checked before any is played.
    grid = []
    for combo in itertools.product(*(v for _, v in axes)):
        kw = dict(zip((name for name, _ in axes), combo))
        grid.append((kw, _checked(False, **kw, balance=balance, chips=chips, limits=limits)))
    out = SweepResult()
    out.shape = tuple(sizes)
    total = n_cells * sessions
    bar = _Progress(progress, total,
                    total / (_SESSIONS_PER_SECOND_PER_THREAD * threads), "sweep")
    try:
        # One batch for the whole grid: the threads move on from cell to cell
        # with no start-up per cell.
        raw = _engine.sweep(cells=[cfg.engine_args() for _, cfg in grid], sessions=sessions,
                            seed=seed, threads=threads, progress=bar if bar.active else None)
    finally:
        bar.close()
    for (kw, cfg), totals in zip(grid, raw["cells"]):
        settings = cfg.settings()
        settings.update(sessions=sessions, seed=seed)
        out.append(_cell(settings, totals, sessions))
    out.interrupted = raw["interrupted"] or len(out) < n_cells or out[-1].interrupted
    if solve:
        for (kw, _), cell in zip(grid, out):
            cell.__dict__["solved"] = _solved_cell(kw, balance, chips, limits)
    return out


def _solved_cell(kw, balance, chips, limits):
    """A sweep cell's exact figures, or None where solve() refuses it."""
    from .solve import solve   # solve builds on this module
    try:
        x = solve(**kw, balance=balance, chips=chips, limits=limits)
    except ValueError:
        return None
    return {"success_rate": x.success_rate, "outcomes": dict(x.outcomes),
            "mean_profit": x.mean_profit, "profit_per_staked": x.profit_per_staked,
            "mean_spins": x.mean_spins, "states": x.states}


# -- the best settings for a goal ---------------------------------------------------

# best()'s built-in progressions, from flat to steep; the user's are added.
BEST_PROGRESSIONS = ([1], [1.5], [2], [2, 3], [3, 3, 4], [1, 1, 2, 2, 3, 4, 5, 7, 9])
BEST_ZERO_SHARES = (0, 5, 10, 20)
BEST_OBJECTIVES = {"success": "success_rate", "mean-profit": "mean_profit"}
DEFAULT_BEST_BUDGET = 100_000_000     # spins
BEST_FIRST_SESSIONS = 1000
# The totals a cell's figures come from, which add up across rounds.
_ADDITIVE = ("sessions", "spins_total", "staked", "paid", "profit_sum", "profit_sq", "staked_sq",
             "profit_staked")


class BestResult(list):
    """best()'s cells, best first (each a Cell over all its rounds' sessions).
    ``rounds``: per round, its sessions per cell and [(index into the
    candidates, estimate, [low, high])] of the cells it played;
    ``candidates``: every candidate's settings, ``indices``: per cell its
    index into them; ``spins``, ``budget``,
    ``objective``, ``interrupted``, ``decided`` (one cell's interval cleared
    all others)."""
    rounds = ()
    candidates = indices = ()
    spins = budget = 0
    objective = "success"
    interrupted = decided = False

    def budget_dict(self):
        return {"spins": self.spins, "budget": self.budget, "rounds": len(self.rounds),
                "candidates": len(self.candidates), "decided": self.decided,
                "objective": self.objective, "interrupted": self.interrupted}


def best_candidates(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS,
                    limits=DEFAULT_LIMITS, progressions=()):
    """The settings best() races: both options, the built-in progressions and
    ``progressions``, the zero shares 0, 5, 10 and 20 % and every chip as the
    base unit, keeping those problems() passes (a unit that can place a first
    bet, among others)."""
    chips = tuple(chips)
    factors = [list(map(float, f)) for f in itertools.chain(BEST_PROGRESSIONS, progressions)]
    out = []
    for option, progression, zero, unit in itertools.product(
            OPTION_NAMES, unique(factors), BEST_ZERO_SHARES, sorted(set(chips))):
        settings = dict(option=option, progression=progression, zero_pct=zero, base_unit=unit,
                        balance=balance, goal=goal, max_loss=max_loss, chips=chips,
                        limits=limits)
        if not problems(**settings):
            out.append(settings)
    return out


def _merge(total, raw):
    if total is None:
        return {k: raw[k] for k in _ADDITIVE} | {"outcomes": dict(raw["outcomes"]),
                                                  "interrupted": raw["interrupted"]}
    for k in _ADDITIVE:
        total[k] += raw[k]
    for label, count in raw["outcomes"].items():
        total["outcomes"][label] += count
    total["interrupted"] = total["interrupted"] or raw["interrupted"]
    return total


def best(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
         progressions=(), objective="success", budget=DEFAULT_BEST_BUDGET, seed=7,
         threads=None, progress=None, first_sessions=BEST_FIRST_SESSIONS):
    """Race the strategy's own settings (see best_candidates) for this balance,
    goal and maximum loss: play every candidate ``first_sessions`` sessions,
    keep those whose upper 95 % bound of the objective ("success": the success
    rate, "mean-profit": the mean profit) reaches the best lower bound, at most
    the better half, double the sessions and repeat, each round's sessions
    added to the cell's earlier ones (round r plays seed + r), until one
    cell's interval clears all others' or ``budget`` spins are spent (the
    last round shrunk to fit). Returns a BestResult; progress as simulate's,
    a tqdm bar of spins."""
    if objective not in BEST_OBJECTIVES:
        raise ValueError(f"objective must be one of {', '.join(BEST_OBJECTIVES)}, "
                         f"not {objective!r}")
    figure = BEST_OBJECTIVES[objective]
    budget = _count("budget", budget, 1)
    first_sessions = _count("first_sessions", first_sessions, 1)
    seed = _seed(seed)
    threads = _threads(threads)
    try:
        progressions = [list(p) for p in progressions]
    except TypeError:
        raise TypeError("progressions must be a sequence of factor lists") from None
    candidates = best_candidates(balance, goal, max_loss, chips, limits, progressions)
    if not candidates:
        raise ValueError("no candidate settings can place a first bet with this balance, "
                         "goal, maximum loss and chips")
    configs = [_checked(False, **c) for c in candidates]
    out = BestResult()
    out.candidates, out.budget, out.objective = candidates, budget, objective
    totals = [None] * len(candidates)
    alive = list(range(len(candidates)))
    spins_per_session = 30.0          # a first guess, replaced by what is played
    rounds, used, n = [], 0, first_sessions
    bar = _Progress(progress, budget, budget / (1e9 * threads / 3), "best", unit="spin")

    def ci_of(i):
        return getattr(_cell({}, totals[i]), f"{figure}_ci95" if figure != "success_rate"
                       else "success_ci95")

    try:
        while alive:
            left = budget - used
            want = n * len(alive) * spins_per_session
            if want > left:
                n = max(1, int(n * left / want))
            played_round = []
            for i in alive:
                base = used

                def cell_progress(done, base=base, per=spins_per_session):
                    bar(min(budget, base + int(done * per)))
                raw, _ = _run(configs[i], n, seed + len(rounds), threads, False, False, 0,
                              cell_progress if bar.active else False)
                totals[i] = _merge(totals[i], raw)
                used += raw["spins_total"]
                played_round.append(i)
                if raw["interrupted"]:
                    out.interrupted = True
                    break
                if used >= budget:
                    # The first guess of a session's length was short: the
                    # budget ends the round (the cells not played drop out).
                    break
            if bar.active:
                bar(min(budget, used))
            played = sum(totals[i]["sessions"] for i in played_round)
            spins_per_session = max(1.0, sum(totals[i]["spins_total"] for i in played_round)
                                    / max(1, played))
            cells = {i: _cell({}, totals[i]) for i in played_round}
            rounds.append((n, [(i, getattr(cells[i], figure), list(ci_of(i)))
                               for i in played_round]))
            if out.interrupted:
                break
            alive = [i for i in alive if i in cells]
            lows = {i: ci_of(i)[0] for i in alive}
            highs = {i: ci_of(i)[1] for i in alive}
            leader = max(alive, key=lambda i: (getattr(cells[i], figure), -i))
            if all(lows[leader] > highs[i] for i in alive if i != leader):
                out.decided = True
                alive = [leader]
                break
            if used >= budget:
                break
            still = [i for i in alive if highs[i] >= lows[leader]]
            still.sort(key=lambda i: -getattr(cells[i], figure))
            alive = still[:max(1, -(-len(alive) // 2))]
            n *= 2
    finally:
        bar.close()
    played = [i for i in range(len(candidates)) if totals[i] is not None]
    # Best first: the cells still racing, then the others by their estimate.
    final = set(alive)

    def rank(i):
        return (i not in final, -getattr(_cell({}, totals[i]), figure))
    out.indices = sorted(played, key=rank)
    for i in out.indices:
        settings = configs[i].settings()
        settings.update(sessions=totals[i]["sessions"], seed=seed)
        out.append(_cell(settings, totals[i]))
    out.rounds, out.spins = rounds, used
    return out


# -- one exact session ----------------------------------------------------------

@dataclass(frozen=True)
class Session:
    """One session as the live run plays it on the simulated table."""
    table_seed: int
    outcome: str                # one of OUTCOMES
    spins: int                  # spins with a stake (bets placed and settled)
    # The engine's rounds, packed: `rounds` reads them into the table's form when first asked.
    engine_rounds: bytes = field(repr=False)
    record: list                # the nine-member run record (None after a table error)
    series: dict                # {"spins": [...], "balances": [...]} as save_balance gets them
    stop_reason: str
    error: str                  # the table's error text, or None
    balance: object             # the run's final balance
    staked: float
    paid: float
    past_results: list          # the 20 spins before the player sat down

    @functools.cached_property
    def rounds(self):
        """The table's rounds: result, bets, staked, paid and balance, numbered
        as the table numbers them: from the first bet on (the rounds before it
        were only watched and have no number)."""
        words = memoryview(self.engine_rounds).cast("q").tolist()
        rounds, played, at = [], 0, 0
        while at < len(words):
            r, staked, paid, bal, n = words[at:at + 5]
            at += 5 + 3 * n
            if staked or played:
                played += 1
            bets = words[at - 3 * n:at]
            rounds.append({"spin": played or None, "result": r,
                           "bets": [[AREAS[k], idx, c / 100]
                                    for k, idx, c in zip(bets[::3], bets[1::3], bets[2::3])],
                           "staked": staked / 100, "paid": paid / 100, "balance": bal / 100})
        return rounds

    def to_dict(self):
        """Every field, the rounds in the table's form."""
        names = ("rounds" if name == "engine_rounds" else name for name in self.__dataclass_fields__)
        return {name: getattr(self, name) for name in names}


def _error_text(cfg, stop):
    """The table's refusal, from the engine's stop record."""
    what = stop["error"]
    if what == "chips":
        amt = stop["stake"]
        if stop["area"] == "number" and isinstance(cfg.min_unit, int):
            amt = int(amt)
        return texts.chips_refusal(amt, CURRENCY, cfg.chips)
    if what == "balance":
        return texts.balance_refusal(stop["cents"], stop["chip"])
    slot = stop["slot"]
    return texts.limit_refusal(stop["area"], stop["index"], stop["cents"], LIMIT_KINDS[slot],
                               cfg.limits[slot])


_written_day = (None, "")


def _record_date():
    """Today as the run's record writes it (formatted once a day)."""
    global _written_day
    now = datetime.datetime.now()
    day = (type(now), now.toordinal())
    if day != _written_day[0]:
        _written_day = (day, now.strftime("%d/%m/%Y"))
    return _written_day[1]


def session(table_seed, option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100,
            goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, generator=None,
            clock_start=0.0):
    """One session exactly as Velmora_Strategy plays it on
    Table(seed=table_seed, chips=chips, limits=limits, balance=balance), with
    the picks drawn from the shared ``random`` generator (or ``generator``, a
    random.Random), which is left in the state the live run leaves it.
    ``clock_start`` is the virtual clock's reading when the run starts."""
    cfg = config(option, progression, zero_pct, base_unit, balance, goal, max_loss, chips, limits)
    table_seed = _seed(table_seed, "table_seed", table=True)
    gen = random._inst if generator is None else generator
    if not isinstance(gen, random.Random) or type(gen).random is not random.Random.random \
            or type(gen).getrandbits is not random.Random.getrandbits:
        raise TypeError("generator must be a random.Random (or None for the shared one)")
    # The picks call the generator's own getrandbits, so it advances as in the live run.
    out = _engine.session(settings=cfg.engine_settings(), table_seed=table_seed,
                          state=gen.getrandbits, exact_doubles=False)
    initial = cfg.initial
    final = out["balance"] if out["passes"] else initial
    stop = out["stop"]
    error = None
    if stop["kind"] == "error":
        error = _error_text(cfg, stop)
        reason = "table error: " + error
        record = series = None
    else:
        series_bal = [initial] + list(out["series"][1:])
        series = {"spins": list(range(len(series_bal) - 1)) + [out["passes"]],
                  "balances": series_bal}
        if stop["kind"] == "floor":
            reason = (f"first stake {stop['stake']} too large: it would break the loss floor "
                      f"{cfg.floor}" if stop["spins"] == 0 else
                      f"next stake {stop['stake']} would break the loss floor {cfg.floor}")
        elif stop["kind"] == "goal":
            reason = f"goal reached: balance {final} at or above {cfg.line}"
        elif stop["kind"] == "limit":
            slot = stop["slot"]
            reason = f"stake {stop['stake']} above the {LIMIT_KINDS[slot]} limit {cfg.limits[slot]}"
        else:
            reason = f"balance {final} below the loss floor {cfg.floor}"
        # The virtual clock's two readings, as the run takes them.
        start = float(clock_start)
        end = start + out["elapsed_us"] / 1e6
        record = [_record_date(), CASINO, "Velmora",
                  cfg.base_unit, initial, cfg.goal, final, out["outcome"],
                  texts.format_time(end - start)]
    return _made(Session, dict(
        table_seed=table_seed, outcome=out["outcome"], spins=out["spins"],
        engine_rounds=out["rounds"], record=record, series=series, stop_reason=reason,
        error=error, balance=final, staked=out["staked"] / 100, paid=out["paid"] / 100,
        past_results=out["results"][:PAST_SPINS]))
