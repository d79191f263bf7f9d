"""simulate, sweep and session: argument checks, the shared generator's state,
progress and Ctrl-C, and the summary objects."""
import _random
import array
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
                      MAX_FACTORS, MIN_AMOUNT, OPTION_NAMES, OUTCOMES, Memo, Problem, _factors,
                      _mults, _real, config, make_config, normalise_zero, setting_problems)

from . import _engine

WHEEL_EDGE = -1 / 37
# The losses a summary gives the chance of: these shares of the maximum loss.
LOSS_SHARES = (0.10, 0.25, 0.50, 1.00)
PROFIT_PERCENTILES = (1, 5, 25, 50, 75, 95, 99)
# The most sample paths simulate() keeps (each is a list of balances).
MAX_PATHS = _engine.MAX_PATHS
DEFAULT_MAX_CELLS = 10_000
# The outcome of a session the table ends with its refusal (the last of OUTCOMES).
TABLE_ERROR = OUTCOMES[-1]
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
    def check(snap):
        # The arguments as the memo read them once (another thread may change a list).
        cfg = make_config(*snap[1:])
        if exact:
            return cfg, tuple(_stake_problems(cfg))
        return cfg, tuple(_play_problems(cfg, dict(zip(_CONFIG_ARGS, snap[1:]))))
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


def _held_generator():
    """Exact mode's hold on the shared generator: its own getstate and
    setstate of the 625 words (the C methods, which let no other thread run
    while they read or write; its gauss is left alone)."""
    inst = random._inst
    return (_random.Random.getstate.__get__(inst), _random.Random.setstate.__get__(inst))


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
        spins_total=raw["spins_total"],
        mean_largest_stake=_nan_div(raw["largest_sum"], n) / 100,
        mean_table_seconds=_nan_div(raw["table_us"], n) / 1e6,
        mean_loss_per_hour=_nan_div(-raw["profit_sum"] / 100, raw["table_us"] / 3.6e9),
        _later=(cfg, extras, raw))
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
                p99_drawdown=_stats.percentiles(raw["drawdown_hist"], (99,))[0] / 100,
                p99_largest_stake=_stats.percentiles(raw["largest_hist"], (99,))[0] / 100)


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


def _cell(settings, raw, requested=0, alike=1, plays_like=None):
    n = raw["sessions"]
    return Cell(settings=settings, **_figures(raw), **_intervals(raw),
                interrupted=bool(raw["interrupted"]) or n < requested,
                table_error_share=_nan_div(raw["outcomes"][TABLE_ERROR], n), alike=alike,
                plays_like=plays_like)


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


def _run(cfg, sessions, seed, threads, exact, arrays, paths, progress, desc="sessions",
         max_spins=None):
    """One simulate() run on a checked Config; returns (raw totals, per-session
    arrays or None; ``arrays`` as _session_arrays' kind).
    Exact mode holds the shared generator for the whole run: its picks draw
    on it as the live run's would, and another thread's draws go in between
    them (at the engine's polls, about every 100 ms), never lost. max_spins:
    the sessions in play are cut once about that many are played in all
    (raw["capped"]); the sessions played to their end count."""
    if exact:
        expected = sessions / _EXACT_SESSIONS_PER_SECOND
    else:
        expected = sessions / (_SESSIONS_PER_SECOND_PER_THREAD * threads)
    bar = _Progress(progress, sessions, expected, desc)
    np_arrays = _session_arrays(sessions, arrays) if arrays else None
    args = dict(settings=cfg.engine_settings(), sessions=sessions, seed=seed, exact=exact,
                threads=1 if exact else threads, paths=paths, arrays=np_arrays,
                progress=bar if bar.active else None, state=_held_generator() if exact else None,
                exact_doubles=False)
    try:
        if max_spins is None:
            raw = _engine.run(**args)
        else:
            raw = _engine.run_within(**args, max_passes=max(1, math.floor(max_spins)))
    finally:
        bar.close()
    if np_arrays is not None and raw["sessions"] < sessions:
        # The sessions played to their end, in order (a cut leaves gaps).
        np_arrays = {k: _joined(v, raw["kept"]) for k, v in np_arrays.items()}
    return raw, np_arrays


def _joined(values, runs):
    """The [a, b) runs of a per-session array, one after another (numpy's or array.array)."""
    if isinstance(values, array.array):
        out = array.array(values.typecode)
        for a, b in runs:
            out.extend(values[a:b])
        return out
    import numpy as np
    return np.concatenate([values[a:b] for a, b in runs] or [values[:0]])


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
    return _simulate(option, progression, zero_pct, base_unit, balance, goal, max_loss, chips,
                     limits, sessions, seed, threads, exact, arrays, paths, progress)[0]


def simulate_within(max_spins, **kwargs):
    """simulate(**kwargs), its sessions in play cut once about ``max_spins``
    passes of the spin loop are played in all (a stake that rounds to nothing
    takes one too): (Result, capped). When capped, the Result has the
    sessions played to their end (fewer than requested, not interrupted)."""
    bound = inspect.signature(simulate).bind(**kwargs)
    bound.apply_defaults()
    return _simulate(*bound.args, max_spins=max_spins)


def _simulate(option, progression, zero_pct, base_unit, balance, goal, max_loss, chips, limits,
              sessions, seed, threads, exact, arrays, paths, progress, max_spins=None):
    """simulate() with its budget: (Result, capped)."""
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
    raw, np_arrays = _run(cfg, sessions, seed, threads, bool(exact), kind, paths, progress,
                          max_spins=max_spins)
    return _result(cfg, dict(sessions=sessions, seed=seed, threads=1 if exact else threads,
                             exact=bool(exact)),
                   raw, sessions, time.perf_counter() - t0, np_arrays), raw["capped"]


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
    # Cells that play alike play the same sessions (every cell has the same seed).
    first_of = {}
    for (kw, cfg), totals in zip(grid, raw["cells"]):
        settings = cfg.settings()
        settings.update(sessions=sessions, seed=seed)
        key = ladder(cfg)[0]
        like = first_of.setdefault(key, len(out)) if key is not None else len(out)
        out.append(_cell(settings, totals, sessions,
                         plays_like=like if like != len(out) else None))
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
# The most progressions best() takes besides its own, and the most candidates
# (options x progressions x zero shares x chips) it builds: a larger field is
# refused before any candidate is made.
MAX_BEST_PROGRESSIONS = 100
MAX_BEST_CANDIDATES = 5000
# The share of the budget kept for playing the winner again on fresh seeds.
BEST_CONFIRM_SHARE = 0.2
# A piece of a round (one batch of the engine) is sized to take at most this
# share of the spins left, at the spins per session seen so far.
_PIECE_SHARE = 0.5
# Pieces per round at the most, so that each batch keeps every thread busy.
_PIECES_PER_ROUND = 8
# The totals a cell's figures come from, which add up across rounds.
_ADDITIVE = ("sessions", "spins_total", "staked", "paid", "profit_sum", "profit_sq", "staked_sq",
             "profit_staked")
# Why best() leaves a candidate out (BestResult.left_out's keys).
LEFT_OUT_REASONS = {
    "never_bets": "can never place a first bet",
    "refused": "the table can refuse a stake at a step they can reach (Table Error)",
    "unchecked": f"their stakes grow too slowly to check within {_engine.MAX_LADDER:,} steps",
    "invalid": "settings the table cannot play",
}


def ladder(cfg):
    """How the table sees the steps of checked settings that a session can
    reach: (key, end). Step k counts as reachable when some balance passes its
    floor test that is at most the highest balance below the goal line less
    the stake of step k - 1 (only a loss there leads to step k), with no limit
    stop and no refusal before it. Every step a session reaches passes that
    test (a refusal it finds may still be out of reach, but none it misses
    can happen). ``end`` is how the reachable steps end: "floor" (the next
    stake never fits), "limit" (a stake above its limit), "refused" (the table
    can refuse a stake: a Table Error), "repeats" (a flat tail: the last step
    repeats for ever) or "unchecked" (still going after MAX_LADDER steps).
    ``key``: equal for settings that play every session alike (the same
    option, table lines and stakes on every reachable step), None when
    unchecked."""
    factors = cfg.factors or (1.0,)
    flat = factors[-1] == 1.0
    count = min(_engine.MAX_LADDER, len(factors) + 1 if flat else 64)
    while True:
        steps = _engine.ladder(settings=cfg.engine_args(), count=count)
        reached, end, before = [], None, 0
        for ec, cover, zero, total, room, limit_slot, refused in steps:
            if room < before:
                end = ("floor",)
            elif limit_slot >= 0:
                end = ("limit", limit_slot)
            elif refused >= 0:
                end = ("refused", refused, ec, cover, zero)
            if end is not None:
                break
            reached.append((ec, cover, zero, total))
            before = total
        if end is None and flat:
            end = ("repeats",)
        if end is not None:
            key = (cfg.option, cfg.initial, cfg.goal, cfg.max_loss, tuple(reached), end)
            return key, end[0]
        if count >= _engine.MAX_LADDER:
            return None, "unchecked"
        count = min(_engine.MAX_LADDER, count * 4)


class BestResult(list):
    """best()'s rows, best first by the figure raced for (each a Cell over all
    its rounds' sessions, standing for ``Cell.alike`` candidates that play
    alike).

    ``candidates``: the settings of every candidate kept (not left out);
    ``indices``: per row the index of the candidate it was raced as;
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
    candidates = indices = groups = level = ()
    left_out: dict[str, int] = {}
    built = distinct = 0
    spins = budget = 0
    objective = "success"
    interrupted = decided = budget_out = False
    winner = confirmed = confirm_seed = None
    # The solved ranking (best()): whether it is one, its risk bound, the
    # solve's time, the candidates above the cap that were raced instead
    # (unraced: the rows of them the budget ran out before).
    solved = False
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
                "unraced": self.unraced,
                "tied": len(self.level) if self.solved and self.decided else 0,
                "solve_seconds": self.solve_seconds}


def _read(name, values, cap):
    """The values of a container, read to at most cap + 1 (neither an
    endless iterator nor a wrong len() can make it read more)."""
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{name} must be a sequence")
    return list(itertools.islice(values, cap + 1))


def _best_table(balance, goal, max_loss, chips, limits):
    """The checked table settings of a search, with simulate()'s checks and
    messages: a Config of them (played with a placeholder unit), or the
    exception simulate() raises."""
    # Read as make_config reads them (to the most allowed plus one), once.
    chips = tuple(itertools.islice(chips, MAX_CHIPS + 1))
    limits = tuple(itertools.islice(limits, len(LIMIT_KINDS) + 1))
    # A unit of 1 on flat stakes is only a stand-in: every unit is checked as a candidate.
    cfg = config(1, (1.0,), 0, 1.0, balance, goal, max_loss, chips, limits)
    found = [p for p in setting_problems(cfg) if p.field != "base_unit"]
    if found:
        raise ValueError("; ".join(found))
    return cfg


def _best_progressions(progressions):
    """best()'s progressions: its own, then the user's (each read to the most
    factors allowed plus one), without repeats."""
    try:
        given = _read("progressions", progressions, MAX_BEST_PROGRESSIONS)
    except TypeError:
        raise TypeError("progressions must be a sequence of factor lists") from None
    if len(given) > MAX_BEST_PROGRESSIONS:
        raise ValueError(f"best() takes at most {MAX_BEST_PROGRESSIONS} progressions besides "
                         "its own")
    out = [list(map(float, f)) for f in BEST_PROGRESSIONS]
    for p in given:
        try:
            out.append(_read("each progression", p, MAX_FACTORS))
        except TypeError:
            raise TypeError("progressions must be a sequence of factor lists") from None
    return out


def _units(table):
    """Every chip as a base unit, smallest first, as a plain number (whole
    amounts as ints, as the table's defaults spell them)."""
    return [c // 100 if c % 100 == 0 else c / 100 for c in sorted(table.chip_cents)]


def best_candidates(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS,
                    limits=DEFAULT_LIMITS, progressions=()):
    """The settings best() races: both options, the built-in progressions and
    ``progressions``, the zero shares 0, 5, 10 and 20 % and every chip as the
    base unit, keeping those problems() passes (a unit that can place a first
    bet, among others) and that the table cannot refuse (see ladder)."""
    return _best_field(_best_table(balance, goal, max_loss, chips, limits),
                       _best_progressions(progressions))[0]


def _checked_progressions(progressions, largest_unit):
    """Each progression's factors, checked with simulate()'s words: what never
    ends at the largest unit never ends at any."""
    checked = []
    for p in progressions:
        try:
            checked.append(list(_factors(p)))
        except (TypeError, ValueError) as e:
            raise type(e)(f"progression {p!r}: {e}") from None
        _mults(checked[-1], largest_unit)
    return checked


def _field_size(options, factors, zeros, units, unit_word, most):
    """The candidates a field of these axes builds; ValueError above ``most``."""
    size = len(options) * len(factors) * len(zeros) * len(units)
    if size > most:
        raise ValueError(
            f"best() would build {size} candidates ({len(options)} options × "
            f"{len(factors)} progressions × {len(zeros)} zero shares × {len(units)} "
            f"{unit_word}); at most {most}")
    return size


def _best_field(table, progressions):
    """(candidates' settings, their Configs, their ladder keys, {reason: count}
    of those left out, candidates built). Each user progression is checked
    first, with simulate()'s words; the field's size before anything is built."""
    units = _units(table)
    factors = unique(_checked_progressions(progressions, units[-1]))
    size = _field_size(OPTION_NAMES, factors, BEST_ZERO_SHARES, units, "chips",
                       MAX_BEST_CANDIDATES)
    kept, cfgs, keys, left = [], [], [], {}
    for option, progression, zero, unit in itertools.product(
            OPTION_NAMES, factors, BEST_ZERO_SHARES, units):
        settings = dict(option=option, progression=progression, zero_pct=zero, base_unit=unit,
                        balance=table.balance, goal=table.goal, max_loss=table.max_loss,
                        chips=table.chips, limits=table.limits)
        try:
            cfg = config(option, progression, zero, unit, table.balance, table.goal,
                         table.max_loss, table.chips, table.limits)
            found = _play_problems(cfg, settings)
        except (TypeError, ValueError):
            found = [Problem(None, "invalid")]
        if found:
            reason = "never_bets" if any(p.never_bets for p in found) else "invalid"
        else:
            key, end = ladder(cfg)
            reason = end if end in ("refused", "unchecked") else None
        if reason:
            left[reason] = left.get(reason, 0) + 1
            continue
        kept.append(settings)
        cfgs.append(cfg)
        keys.append(key)
    return kept, cfgs, keys, left, size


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


def _wide(ci):
    """An interval for comparing: no spread yet (NaN ends) compares as everything."""
    low, high = ci
    return (low if math.isfinite(low) else -math.inf, high if math.isfinite(high) else math.inf)


def _race_best(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
               progressions=(), objective="success", budget=DEFAULT_BEST_BUDGET, seed=7,
               threads=None, progress=None, first_sessions=BEST_FIRST_SESSIONS, field=None):
    """best(solved=False): race the strategy's own settings (see
    best_candidates) for this balance, goal and maximum loss, checked as
    simulate() checks them; ``field``: the (candidates, Configs, ladder keys,
    left out, built) to race instead (best()'s candidates above the solve's cap).

    Candidates that play alike (see ladder) race as one row. Round r plays
    ``first_sessions`` * 2**r more sessions of every row still in the race
    and adds them to its earlier ones; after each round the leader is the row
    with the best estimate of the objective ("success": the success rate,
    "mean-profit": the mean profit), and the race keeps the rows whose upper
    95 % bound reaches the leader's lower bound. It is decided when the
    leader's interval lies above every other row's; else it ends when the
    ``budget`` of spins is spent, with the rows still level and no winner.
    The spins are counted as they are played: a round is played in pieces
    (each piece a batch on its own seed, seed, seed + 1, ...), each sized to
    take at most half of the spins left at the spins per session seen (the
    first piece one session per row, a few rows at a time, in the candidates'
    order, whose first, flat bets of the smallest unit, play the longest
    sessions). A single session longer than the budget is played to its end
    (the engine cannot stop inside one), and the search stops after it. A share
    (BEST_CONFIRM_SHARE) of the budget is kept to play the winner again on
    fresh seeds (BestResult.confirmed). Ctrl-C returns the rows so far
    (interrupted=True). Returns a BestResult; progress as simulate's, a tqdm
    bar of spins."""
    if objective not in BEST_OBJECTIVES:
        raise ValueError(f"objective must be one of {', '.join(BEST_OBJECTIVES)}, "
                         f"not {objective!r}")
    figure = BEST_OBJECTIVES[objective]
    ci_name = "success_ci95" if figure == "success_rate" else f"{figure}_ci95"
    budget = _count("budget", budget, 1)
    first_sessions = _count("first_sessions", first_sessions, 1)
    seed = _seed(seed)
    threads = _threads(threads)
    table = _best_table(balance, goal, max_loss, chips, limits)
    progressions = _best_progressions(progressions)
    out = BestResult()
    out.budget, out.objective = budget, objective
    candidates, cfgs, keys, left, built = [], [], [], {}, 0
    totals, groups, rows, alive, rounds = {}, [], [], [], []
    out.rounds, out.pieces = rounds, []
    state = {"used": 0, "seeds": 0}
    bar = _Progress(progress, budget, budget / (1e9 * threads / 3), "best", unit="spin")
    try:
        candidates, cfgs, keys, left, built = (_best_field(table, progressions)
                                               if field is None else field)
        out.candidates, out.left_out, out.built = candidates, left, built
        if not candidates:
            if set(left) == {"never_bets"}:
                raise ValueError("no candidate settings can place a first bet with this "
                                 "balance, goal, maximum loss and chips")
            raise ValueError("no candidate settings are left to race: " + ", ".join(
                f"{n} {LEFT_OUT_REASONS[r]}" for r, n in left.items()))
        by_key = {}
        for i, key in enumerate(keys):
            if key is not None and key in by_key:
                groups[by_key[key]].append(i)
                continue
            if key is not None:
                by_key[key] = len(groups)
            groups.append([i])
        rows[:] = [g[0] for g in groups]
        out.distinct = len(rows)
        race_budget = budget - int(budget * BEST_CONFIRM_SHARE)
        spp = {}

        def play(cells, sessions):
            """One piece: `sessions` more sessions of each cell, on the next seed."""
            piece_seed = seed + state["seeds"]
            state["seeds"] += 1
            base = state["used"]
            per = max(1.0, sum(spp.get(i, 1.0) for i in cells) / len(cells))

            def cell_progress(done):
                bar(min(budget, base + int(done * per)))
            out.pieces.append((piece_seed, sessions, list(cells)))
            if sessions == 1:
                # A row's first session may be longer than the whole budget:
                # each is played within the spins left (what the sweep would
                # play, cut where they run out), and a cut one counts for nothing.
                raw = {"cells": [], "interrupted": False}
                for i in cells:
                    left = left_spins()
                    if left <= 0:
                        break
                    one, _ = _run(cfgs[i], 1, piece_seed, threads, False, False, 0, False,
                                  max_spins=left)
                    if one["capped"]:   # the budget is spent: the row stays unplayed
                        state["used"] += left
                        break
                    raw["cells"].append(one)
                    if one["interrupted"]:
                        raw["interrupted"] = True
                        break
            else:
                raw = _engine.sweep(cells=[cfgs[i].engine_args() for i in cells],
                                    sessions=sessions, seed=piece_seed, threads=threads,
                                    progress=cell_progress if bar.active else None)
            for i, cell in zip(cells, raw["cells"]):
                totals[i] = _merge(totals.get(i), cell)
                state["used"] += cell["spins_total"]
                spp[i] = max(1.0, totals[i]["spins_total"] / max(1, totals[i]["sessions"]))
            if bar.active:
                bar(min(budget, state["used"]))
            if raw["interrupted"]:
                out.interrupted = True
            return not raw["interrupted"]

        def left_spins():
            return race_budget - state["used"]

        def standing(i):
            """Row i's estimate and its interval for comparing. The race reads a
            row only through this: an exact figure of a row (whose interval is
            the figure itself) can take the sampled one's place here."""
            cell = _cell({}, totals[i])
            return getattr(cell, figure), _wide(getattr(cell, ci_name))

        def ci_of(i):
            return standing(i)[1]

        def estimate(i):
            return standing(i)[0]

        alive[:], n = rows, first_sessions
        while not out.interrupted:
            played = 0
            # The first piece of a row not played yet: one session each, a few
            # rows at a time, as many as the spins left allow at the longest
            # sessions seen.
            new = [i for i in alive if i not in totals]
            while new and not out.interrupted:
                if left_spins() <= 0:
                    break
                longest = max(spp.values(), default=None)
                k = 1 if longest is None else max(1, int(left_spins() * _PIECE_SHARE / longest))
                part, new = new[:k], new[k:]
                play(part, 1)
            if any(i not in totals for i in alive) or out.interrupted:
                out.budget_out = not out.interrupted
                rounds.append((1, [(i, estimate(i), list(getattr(_cell({}, totals[i]), ci_name)))
                                   for i in alive if i in totals]))
                break
            played = 1
            while played < n and not out.interrupted:
                per_session = sum(spp[i] for i in alive)
                fit = int(left_spins() * _PIECE_SHARE / per_session)
                if fit < 1:
                    break
                sessions = min(n - played, fit, max(1, -(-n // _PIECES_PER_ROUND)))
                play(alive, sessions)
                played += sessions
            round_cells = [(i, estimate(i), list(getattr(_cell({}, totals[i]), ci_name)))
                           for i in alive]
            rounds.append((played, round_cells))
            # The leader among every row played, and those it does not clear.
            leader = max(totals, key=lambda i: (estimate(i), -i))
            low = ci_of(leader)[0]
            alive[:] = [i for i in rows if i in totals and (i == leader or ci_of(i)[1] >= low)]
            if alive == [leader] and len(totals) == len(rows) > 1:
                out.decided = True
                break
            if played < n:
                out.budget_out = not out.interrupted
                break
            n *= 2
    except KeyboardInterrupt:
        out.interrupted = True
    finally:
        bar.close()
    if totals:
        _best_rows(out, totals, groups, rows, cfgs, alive, seed, figure)
    try:
        if out.winner is not None and not out.interrupted:
            _confirm(out, cfgs[out.indices[0]], totals[out.indices[0]], budget - state["used"],
                     seed + state["seeds"], threads)
    except KeyboardInterrupt:
        out.interrupted = True
    out.spins = state["used"] + (out.confirmed.spins_total if out.confirmed else 0)
    return out


# -- the best settings, solved ---------------------------------------------------------

# best()'s solved field: both options, its own progressions and every list of
# one to three of these factors (and any given), the zero shares 0 to 50 % in
# steps of 1 % and every base unit the table can place: each whole number of
# the smallest chip up to the largest that can place a first bet (at most
# MAX_BEST_UNITS of them, else the chips and the 1-2-5 series of the smallest).
BEST_FACTORS = (1, 1.25, 1.5, 2, 2.5, 3, 4)
BEST_MOST_FACTORS = 3
BEST_FACTOR_LISTS = tuple(list(map(float, p)) for n in range(1, BEST_MOST_FACTORS + 1)
                          for p in itertools.product(BEST_FACTORS, repeat=n))
# The zero share in percent: zero_pct 1 would play as 50 % (the live run reads a
# number up to 1 as a fraction), so 1 % is given as 0.01.
BEST_SOLVED_ZERO_SHARES = (0, 0.01) + tuple(range(2, 51))
MAX_BEST_UNITS = 100
MAX_BEST_SOLVED_CANDIDATES = 6_000_000
# A row solves when its chain has at most this many states; above it, its
# settings are sampled in the race (as solve() above MAX_STATES).
BEST_MAX_STATES = 1_000_000
# A candidate that reaches a Table Error with a larger chance is left out;
# rows whose figures lie this close are tied.
BEST_TABLE_ERROR = 1e-12
BEST_TIE = 1e-12
# How the solve counts the risk: losing at least this share of the maximum
# loss (loss_at_least's 50 % row).
BEST_RISK_SHARE = 0.5
# The most rows above the cap the race takes (in the field's order); the rest
# are left out, and counted.
MAX_BEST_RACED = 200
LEFT_OUT_REASONS.update({
    "table_error": f"reach a Table Error (a stake the table refuses) with a chance above "
                   f"{BEST_TABLE_ERROR:g}, solved",
    "risk": "lose at least half the maximum loss with a chance not below --max-risk",
    "risk_unknown": "are above the solve's cap, so their risk is not known exactly",
    "unraced": f"are above the solve's cap, past the {MAX_BEST_RACED} rows the race takes",
})


@dataclass(frozen=True)
class BestRow(Cell):
    """A row of best() solved exactly: the figures are the chain's (each
    interval the figure itself); ``loss_half``: the probability of losing at
    least half the maximum loss; ``states``: the chain's reachable states."""
    exact: bool = True
    loss_half: float = math.nan
    states: int = 0


class _Candidates:
    """The settings of the solved field's candidates kept, made when read."""

    def __init__(self, table, options, progressions, zeros, units, kept):
        self._table, self._axes, self._kept = table, (options, progressions, zeros, units), kept

    def __len__(self):
        return len(self._kept)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        options, progressions, zeros, units = self._axes
        j = self._kept[i]
        j, u = divmod(j, len(units))
        j, z = divmod(j, len(zeros))
        o, p = divmod(j, len(progressions))
        t = self._table
        return dict(option=options[o], progression=list(progressions[p]), zero_pct=zeros[z],
                    base_unit=units[u], balance=t.balance, goal=t.goal, max_loss=t.max_loss,
                    chips=t.chips, limits=t.limits)

    def __iter__(self):
        return (self[i] for i in range(len(self)))


def _solved_units(table):
    """The base units the table can place: each whole number of the smallest
    chip, up to the largest whose first bet on the cheapest plan fits the
    maximum loss (MAX_BEST_UNITS at most: else the chips and the 1-2-5 series
    of the smallest chip), as plain numbers."""
    smallest = min(table.chip_cents)
    top = round(table.max_loss * 100)

    def unit(c):
        return c // 100 if c % 100 == 0 else c / 100

    def fits(c):
        # The first step's stakes grow with the unit: past the first that no
        # option's first bet fits, none does.
        cfg = config(1, (1.0,), 0, unit(c), table.balance, table.goal, table.max_loss,
                     table.chips, table.limits)
        return any(_engine.ladder(settings=dict(cfg.engine_args(), option=option),
                                  count=1)[0][3] <= top for option in OPTION_NAMES)
    cents = []
    for k in range(1, top // smallest + 1):
        if not fits(smallest * k):
            return [unit(c) for c in cents]
        cents.append(smallest * k)
        if len(cents) > MAX_BEST_UNITS:
            break
    series = {smallest * m * 10**e for e in range(12) for m in (1, 2, 5)}
    kept = []
    for c in sorted(c for c in series | set(table.chip_cents) if c <= top):
        if not fits(c):
            break
        kept.append(unit(c))
    return kept


def best(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
         progressions=(), objective="success", budget=DEFAULT_BEST_BUDGET, seed=7,
         threads=None, progress=None, first_sessions=BEST_FIRST_SESSIONS, max_risk=None,
         solved=True):
    """The best of the strategy's own settings for this balance, goal and
    maximum loss (checked as simulate() checks them), ranked by the exact
    figure of each: both options; BEST_PROGRESSIONS, every list of one to
    three of BEST_FACTORS and ``progressions``; the zero shares 0 to 50 % in
    steps of 1 %; every base unit the table can place (see _solved_units).

    Candidates whose reachable steps the table sees alike (see ladder) are
    solved once, as one row with ``alike`` candidates. Left out, and counted
    by reason (BestResult.left_out): those that can never place a first bet,
    those that reach a Table Error with a chance above BEST_TABLE_ERROR, and
    with ``max_risk`` those whose chance of losing at least half the maximum
    loss (loss_at_least's definition) is not below it. The rows are ranked
    by ``objective`` ("success": the success rate, "mean-profit": the mean
    profit); rows within BEST_TIE of the best are shown as tied with it
    (``level``). A row above BEST_MAX_STATES states is not solved: those
    rows are sampled in best(solved=False)'s race (within ``budget`` spins,
    from ``seed``, ``first_sessions`` first) and ranked by their estimates;
    the best is then decided only when its figure lies above every raced
    row's 95 % interval. ``solved=False``: the sampled race of the smaller
    field alone (BEST_PROGRESSIONS, BEST_ZERO_SHARES, every chip as the
    unit), as before solving. Ctrl-C returns the rows solved so far
    (interrupted=True). Returns a BestResult."""
    if objective not in BEST_OBJECTIVES:
        raise ValueError(f"objective must be one of {', '.join(BEST_OBJECTIVES)}, "
                         f"not {objective!r}")
    if max_risk is not None:
        max_risk = _real("max_risk", max_risk)
        if not 0 < max_risk <= 1:
            raise ValueError(f"max_risk must be above 0 and at most 1, not {max_risk!r}")
    if not solved:
        if max_risk is not None:
            raise ValueError("max_risk needs the solved ranking (solved=True)")
        return _race_best(balance, goal, max_loss, chips, limits, progressions, objective,
                          budget, seed, threads, progress, first_sessions)
    figure = BEST_OBJECTIVES[objective]
    budget = _count("budget", budget, 1)
    first_sessions = _count("first_sessions", first_sessions, 1)
    seed = _seed(seed)
    threads = _threads(threads)
    table = _best_table(balance, goal, max_loss, chips, limits)
    own = unique([list(map(float, f)) for f in BEST_PROGRESSIONS] + list(BEST_FACTOR_LISTS))
    given = _best_progressions(progressions)[len(BEST_PROGRESSIONS):]
    units = _solved_units(table)
    checked = _checked_progressions(given, units[-1] if units else table.base_unit)
    factor_lists = unique(own + checked)
    n_own = len(own)
    zeros = BEST_SOLVED_ZERO_SHARES
    options = tuple(OPTION_NAMES)
    size = _field_size(options, factor_lists, zeros, units, "base units",
                       MAX_BEST_SOLVED_CANDIDATES)
    if not units:
        raise ValueError("no candidate settings can place a first bet with this "
                         "balance, goal, maximum loss and chips")
    out = BestResult()
    out.budget, out.objective, out.max_risk, out.solved = budget, objective, max_risk, True
    risk_c = round(round(table.max_loss * 100) * BEST_RISK_SHARE)
    t0 = time.perf_counter()
    raw = _engine.solve_field(settings=table.engine_args(), options=list(options),
                              factors=factor_lists, zeros=[normalise_zero(z) for z in zeros],
                              units=[float(u) for u in units], risk_cents=risk_c,
                              max_states=BEST_MAX_STATES, threads=threads)
    out.solve_seconds = time.perf_counter() - t0
    out.interrupted = raw["interrupted"]
    units = units[:raw["units"]]
    per_progression = len(zeros) * len(units)
    out.built = len(options) * len(factor_lists) * per_progression
    left = {}
    if raw["never"]:
        left["never_bets"] = raw["never"]
    group_of = memoryview(raw["group"]).cast("i")
    # Each group's fate: a row (solved), raced (above the cap) or left out.
    fate, solved_rows, raced = [], [], []
    for g, (first, count, end, states, error, p, by, spins, staked, paid, risk) in enumerate(
            raw["groups"]):
        reason = None
        if p is None and error is None:
            reason = "interrupted"
        elif error is not None:
            reason = "refused" if end == 2 else "unchecked" if end == 4 else None
        elif spins == 0:
            reason = "never_bets"
        elif p[OUTCOMES.index(TABLE_ERROR)] > BEST_TABLE_ERROR:
            reason = "table_error"
        elif max_risk is not None and not risk < max_risk:
            reason = "risk"
        to_race = error is not None and max_risk is None and len(raced) < MAX_BEST_RACED
        if reason is None and (to_race or (error is None and (
                first // per_progression) % len(factor_lists) >= n_own)):
            # A given progression, or a row to race (which no solve has shown to bet): its
            # group's first candidate checked as simulate() checks it.
            settings = _Candidates(table, options, factor_lists, zeros, units, [first])[0]
            try:
                cfg = config(*(settings[k] for k in _CONFIG_ARGS))
                found = _play_problems(cfg, settings)
            except (TypeError, ValueError):
                found = [Problem(None, "invalid")]
            if found:
                reason = "never_bets" if any(q.never_bets for q in found) else "invalid"
        if reason == "interrupted":
            fate.append(None)
            continue
        if reason:
            left[reason] = left.get(reason, 0) + count
            fate.append(None)
        elif error is not None and max_risk is not None:
            left["risk_unknown"] = left.get("risk_unknown", 0) + count
            fate.append(None)
        elif error is not None and len(raced) >= MAX_BEST_RACED:
            left["unraced"] = left.get("unraced", 0) + count
            fate.append(None)
        elif error is not None:
            fate.append(("raced", len(raced)))
            raced.append(g)
        else:
            fate.append(("row", len(solved_rows)))
            solved_rows.append(g)
    kept, members = array.array("q"), [[] for _ in raw["groups"]]
    for j, g in enumerate(group_of):
        if g >= 0 and fate[g] is not None:
            members[g].append(len(kept))
            kept.append(j)
    out.candidates = _Candidates(table, options, factor_lists, zeros, units, kept)
    out.left_out = left
    out.distinct = len(solved_rows) + len(raced)
    out.raced = sum(len(members[g]) for g in raced)
    groups = raw["groups"]

    def value(g):
        _, _, _, _, _, p, _, _, staked, paid, _ = groups[g]
        v = p[0] if figure == "success_rate" else (paid - staked) / 100
        return v if math.isfinite(v) else -math.inf
    ranked = sorted(solved_rows, key=lambda g: (-value(g), g))
    rows = [(value(g), g, None) for g in ranked]
    race = None
    if raced and not out.interrupted:
        reps = [out.candidates[members[g][0]] for g in raced]
        rep_cfgs = [config(*(r[k] for k in _CONFIG_ARGS)) for r in reps]
        try:
            race = None
            if reps:
                race = _race_best(table.balance, table.goal, table.max_loss, table.chips,
                                  table.limits, (), objective, budget, seed, threads,
                                  progress, first_sessions,
                                  field=(reps, rep_cfgs, [None] * len(reps), {}, len(reps)))
        except ValueError as e:       # the race's own limits: say so, keep the solved rows
            out.race_error = str(e)
        if race is not None:
            out.rounds, out.pieces, out.spins = race.rounds, race.pieces, race.spins
            out.budget_out, out.interrupted = race.budget_out, race.interrupted
            out.confirm_seed = race.confirm_seed
            for cell, index in zip(race, race.indices):
                rows.append((getattr(cell, figure), raced[index], cell))
            rows.sort(key=lambda r: (-r[0] if math.isfinite(r[0]) else math.inf, r[1]))
    out.indices, out.groups = [], []
    for v, g, cell in rows:
        out.indices.append(members[g][0])
        out.groups.append(members[g])
        if cell is not None:
            out.append(_made_cell(cell, alike=len(members[g])))
            continue
        out.append(_solved_row(out.candidates[members[g][0]], groups[g], len(members[g])))
    if out and not out.interrupted:
        top = out[0]
        if getattr(top, "exact", False):
            lead = getattr(top, figure)
            out.level = [r for r, c in enumerate(out) if getattr(c, "exact", False)
                         and lead - getattr(c, figure) <= BEST_TIE]
            ci = "success_ci95" if figure == "success_rate" else f"{figure}_ci95"
            # A raced row whose interval reaches the best's figure is level with it.
            out.level += [r for r, c in enumerate(out) if not getattr(c, "exact", False)
                          and not _wide(getattr(c, ci))[1] < lead]
            # Rows above the cap that the budget left unraced were never compared.
            out.unraced = 0 if race is None else len(reps) - len(race)
            out.decided = not out.unraced and all(getattr(c, "exact", False)
                                                  for c in (out[r] for r in out.level))
        elif race is not None and race.decided and not any(
                getattr(c, "exact", False) and getattr(c, figure) >=
                _wide(race[0].success_ci95 if figure == "success_rate"
                      else getattr(race[0], f"{figure}_ci95"))[0] for c in out):
            out.level, out.decided, out.confirmed = [0], True, race.confirmed
        else:
            out.level = [0]
        out.winner = 0 if out.decided else None
    return out


def _made_cell(cell, **changes):
    return Cell(**{**{k: getattr(cell, k) for k in Cell.__dataclass_fields__}, **changes})


def _solved_row(settings, group, alike):
    """A row of the solved ranking: the group's exact figures."""
    _, _, _, states, _, p, _, spins, staked, paid, risk = group
    outcomes = dict(zip(OUTCOMES, p))
    mean_profit = (paid - staked) / 100
    per_staked = _nan_div(paid - staked, staked)
    cfg_settings = dict(settings, progression=list(settings["progression"]),
                        chips=list(settings["chips"]), limits=list(settings["limits"]),
                        zero_share=normalise_zero(settings["zero_pct"]),
                        option_name=OPTION_NAMES[settings["option"]])
    return BestRow(settings=cfg_settings, sessions=0, outcomes=outcomes,
                   success_rate=p[0], success_ci95=[p[0], p[0]], profit_per_staked=per_staked,
                   mean_profit=mean_profit, mean_spins=spins,
                   mean_profit_ci95=[mean_profit, mean_profit],
                   profit_per_staked_ci95=[per_staked, per_staked],
                   table_error_share=outcomes[TABLE_ERROR], alike=alike, loss_half=risk,
                   states=states)


def _best_rows(out, totals, groups, rows, cfgs, alive, seed, figure):
    """The race's rows, best first by their estimate (the figure the table
    shows), each standing for its group of candidates that play alike."""
    def estimate(i):
        value = getattr(_cell({}, totals[i]), figure)
        return value if math.isfinite(value) else -math.inf
    ranked = sorted(totals, key=lambda i: (-estimate(i), i))
    level = set(alive)
    out.level = [r for r, i in enumerate(ranked) if i in level]
    out.indices = ranked
    out.groups = [groups[rows.index(i)] for i in ranked]
    for i, group in zip(ranked, out.groups):
        settings = cfgs[i].settings()
        settings.update(sessions=totals[i]["sessions"], seed=seed)
        out.append(_cell(settings, totals[i], alike=len(group)))
    if out.decided or (len(rows) == 1 and len(totals) == 1):
        out.winner = 0


def _confirm(out, cfg, total, spins_left, confirm_seed, threads):
    """The winner played again on seeds the race has not used (as many
    sessions as it raced, at most what the budget has left): the source of
    the best's figures."""
    per_session = max(1.0, total["spins_total"] / max(1, total["sessions"]))
    sessions = min(total["sessions"], int(spins_left / per_session))
    if sessions < 2:
        return
    out.confirm_seed = confirm_seed
    t0 = time.perf_counter()
    raw, _ = _run(cfg, sessions, confirm_seed, threads, False, False, 0, False)
    out.confirmed = _result(cfg, dict(sessions=sessions, seed=confirm_seed, threads=threads,
                                      exact=False), raw, sessions, time.perf_counter() - t0, None)
    if raw["interrupted"]:
        out.interrupted = True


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
