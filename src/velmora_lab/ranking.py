"""best(): the strategy's own settings ranked for a balance, goal and maximum
loss: the solved field (the engine's solve of every candidate, grouped by
the steps they reach) and the sampled race of the rows above the solve's
cap, or of the smaller field alone (best(solved=False))."""
import array
import contextlib
import gc
import itertools
import math
import time
from collections.abc import Sequence

from . import _engine
from .figures import (DEFAULT_OBJECTIVE, BestResult, BestRow, cell_like, cell_of, comparable,
                      made, nan_div, objective_named, result_of, solved_figures)
from .grid import grid_size, unique
from .one_session import play_problems
from .progress import Progress
from .settings import (MAX_FACTORS, check_count, check_progression, check_seed, check_threads,
                       config, ladder, normalise_zero, read_factors, real, setting_problems,
                       stake_problems)
from .simulation import run
from .table import (DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS, MAX_CHIPS, OPTION_NAMES, OUTCOMES,
                    TABLE_ERROR, WON)

# best()'s built-in progressions, from flat to steep; the user's are added.
BEST_PROGRESSIONS = ([1], [1.5], [2], [2, 3], [3, 3, 4], [1, 1, 2, 2, 3, 4, 5, 7, 9])
BEST_ZERO_SHARES = (0, 5, 10, 20)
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
    cfg = config(option=1, progression=(1.0,), zero_pct=0, base_unit=1.0, balance=balance,
                 goal=goal, max_loss=max_loss, chips=chips, limits=limits)
    found = [p for p in setting_problems(cfg) if p.field != "base_unit"]
    if found:
        raise ValueError("; ".join(found))
    return cfg


def _run_args(budget, first_sessions, seed, threads):
    """best()'s own arguments checked, in the order both rankings check them."""
    return (check_count("budget", budget, 1), check_count("first_sessions", first_sessions, 1),
            check_seed(seed), check_threads(threads))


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
            checked.append(list(read_factors(p)))
        except (TypeError, ValueError) as e:
            raise type(e)(f"progression {p!r}: {e}") from None
        check_progression(checked[-1], largest_unit)
    return checked


def _field_size(options, factors, zeros, units, unit_word, most):
    """The candidates a field of these axes builds; ValueError above ``most``."""
    axes = (options, factors, zeros, units)
    size, over = grid_size([len(axis) for axis in axes], max_cells=most, max_sessions=math.inf)
    if over:
        raise ValueError(
            f"best() would build {size} candidates ({len(options)} options × "
            f"{len(factors)} progressions × {len(zeros)} zero shares × {len(units)} "
            f"{unit_word}); at most {most}")
    return size


def _unplayable(settings):
    """(Config, why best() leaves a candidate out that simulate() would
    refuse: "never_bets", "invalid" or None); no Config where none can be made."""
    try:
        cfg = config(**settings)
        found = play_problems(cfg, settings)
    except (TypeError, ValueError):
        return None, "invalid"
    if found:
        return cfg, "never_bets" if any(p.never_bets for p in found) else "invalid"
    return cfg, None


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
        cfg, reason = _unplayable(settings)
        if reason is None:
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


def _race_best(balance=100, goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
               progressions=(), objective=DEFAULT_OBJECTIVE, budget=DEFAULT_BEST_BUDGET, seed=7,
               threads=None, progress=None, first_sessions=BEST_FIRST_SESSIONS, field=None,
               exact_best=None):
    """best(solved=False): race the strategy's own settings (see
    best_candidates) for this balance, goal and maximum loss, checked as
    simulate() checks them; ``field``: the (candidates, Configs, ladder keys,
    left out, built) to race instead (best()'s candidates above the solve's cap);
    ``exact_best``: the exact best's figure of the objective there, which the race
    stops below (out.beaten) once every row's upper 95 % bound lies below it.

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
    sessions). A first session that would run past the spins left is cut
    there and counts for nothing: its row stays unplayed, and the search
    stops. A share
    (BEST_CONFIRM_SHARE) of the budget is kept to play the winner again on
    fresh seeds (BestResult.confirmed). Ctrl-C returns the rows so far
    (interrupted=True). Returns a BestResult; progress as simulate's, a tqdm
    bar of spins."""
    ranked_by = objective_named(objective)
    budget, first_sessions, seed, threads = _run_args(budget, first_sessions, seed, threads)
    table = _best_table(balance, goal, max_loss, chips, limits)
    progressions = _best_progressions(progressions)
    out = BestResult()
    out.budget, out.objective = budget, objective
    out.rounds, out.pieces = [], []
    bar = Progress(progress, budget, budget / (1e9 * threads / 3), "best", unit="spin")
    race, cfgs = None, []
    try:
        candidates, cfgs, keys, left, built = (_best_field(table, progressions)
                                               if field is None else field)
        out.candidates, out.left_out, out.built = candidates, left, built
        _check_any_left(candidates, left)
        race = _Race(out, cfgs, _alike_groups(keys), ranked_by, budget, seed, threads, bar)
        race.run(first_sessions, exact_best)
    except KeyboardInterrupt:
        out.interrupted = True
    finally:
        bar.close()
    return _race_result(out, race, cfgs, budget, seed, threads, ranked_by)


def _check_any_left(candidates, left):
    """ValueError when the field has no candidate left to race, saying why."""
    if candidates:
        return
    if set(left) == {"never_bets"}:
        raise ValueError("no candidate settings can place a first bet with this "
                         "balance, goal, maximum loss and chips")
    raise ValueError("no candidate settings are left to race: " + ", ".join(
        f"{n} {LEFT_OUT_REASONS[r]}" for r, n in left.items()))


def _alike_groups(keys):
    """The candidates' groups by ladder key (None: a group of its own), in the
    order of their first candidates."""
    by_key, groups = {}, []
    for i, key in enumerate(keys):
        if key is not None and key in by_key:
            groups[by_key[key]].append(i)
            continue
        if key is not None:
            by_key[key] = len(groups)
        groups.append([i])
    return groups


def _race_result(out, race, cfgs, budget, seed, threads, ranked_by):
    """The race's rows, the winner played again on fresh seeds, the spins."""
    used = race.used if race else 0
    if race is not None and race.totals:
        _best_rows(out, race.totals, race.groups, race.rows, cfgs, race.alive, seed,
                   ranked_by.figure)
    try:
        # A race beaten by the exact best has no winner of its own to confirm.
        if out.winner is not None and not out.interrupted and not out.beaten:
            _confirm(out, cfgs[out.indices[0]], race.totals[out.indices[0]], budget - used,
                     seed + race.seeds, threads)
    except KeyboardInterrupt:
        out.interrupted = True
    out.spins = used + (out.confirmed.spins_total if out.confirmed else 0)
    return out


class _Race:
    """The state of one race (see _race_best): its rows (each its group's
    first candidate), their totals so far and spins per session, the spins
    used and the seeds taken."""

    def __init__(self, out, cfgs, groups, ranked_by, budget, seed, threads, bar):
        self.out, self.cfgs, self.groups = out, cfgs, groups
        self.figure, self.ci_name = ranked_by.figure, ranked_by.interval
        self.budget, self.seed, self.threads, self.bar = budget, seed, threads, bar
        self.rows = [g[0] for g in groups]
        out.distinct = len(self.rows)
        self.race_budget = budget - int(budget * BEST_CONFIRM_SHARE)
        self.totals, self.spp, self.alive = {}, {}, []
        self.used = self.seeds = 0

    def left_spins(self):
        return self.race_budget - self.used

    def standing(self, i):
        """Row i's estimate and its interval for comparing. The race reads a
        row only through this: a solved figure of a row (whose interval is
        the figure itself) can take the sampled one's place here."""
        cell = cell_of({}, self.totals[i])
        return getattr(cell, self.figure), comparable(getattr(cell, self.ci_name))

    def shown(self, i):
        """Row i as a round records it: (index, estimate, its interval)."""
        return (i, self.standing(i)[0],
                list(getattr(cell_of({}, self.totals[i]), self.ci_name)))

    def run(self, first_sessions, exact_best=None):
        """The rounds, until decided, the budget is spent, every row's upper
        bound lies below ``exact_best`` (beaten) or Ctrl-C."""
        out, n = self.out, first_sessions
        self.alive[:] = self.rows
        while not out.interrupted:
            if not self.first_pieces():
                out.budget_out = not out.interrupted
                out.rounds.append((1, [self.shown(i) for i in self.alive if i in self.totals]))
                break
            played = self.round(n)
            out.rounds.append((played, [self.shown(i) for i in self.alive]))
            if exact_best is not None and all(self.standing(i)[1][1] < exact_best
                                              for i in self.alive):
                out.beaten = True
                break
            if self.cut():
                out.decided = True
                break
            if played < n:
                out.budget_out = not out.interrupted
                break
            n *= 2

    def first_pieces(self):
        """The first piece of each row not played yet: one session each, a
        few rows at a time, as many as the spins left allow at the longest
        sessions seen. Whether every row in the race has been played."""
        new = [i for i in self.alive if i not in self.totals]
        while new and not self.out.interrupted:
            if self.left_spins() <= 0:
                break
            longest = max(self.spp.values(), default=None)
            k = 1 if longest is None else max(1, int(self.left_spins() * _PIECE_SHARE / longest))
            part, new = new[:k], new[k:]
            self.play(part, 1)
        return all(i in self.totals for i in self.alive) and not self.out.interrupted

    def round(self, n):
        """The rest of a round of n sessions per row alive, in pieces as the
        spins left allow; the sessions played per row."""
        played = 1
        while played < n and not self.out.interrupted:
            per_session = sum(self.spp[i] for i in self.alive)
            fit = int(self.left_spins() * _PIECE_SHARE / per_session)
            if fit < 1:
                break
            sessions = min(n - played, fit, max(1, -(-n // _PIECES_PER_ROUND)))
            self.play(self.alive, sessions)
            played += sessions
        return played

    def cut(self):
        """The rows the leader among every row played does not clear stay;
        whether the leader alone is left (decided)."""
        leader = max(self.totals, key=lambda i: (self.standing(i)[0], -i))
        low = self.standing(leader)[1][0]
        self.alive[:] = [i for i in self.rows if i in self.totals and
                         (i == leader or self.standing(i)[1][1] >= low)]
        return self.alive == [leader] and len(self.totals) == len(self.rows) > 1

    def play(self, cells, sessions):
        """One piece: ``sessions`` more sessions of each cell, on the next
        seed; False when Ctrl-C cut it."""
        piece_seed = self.seed + self.seeds
        self.seeds += 1
        self.out.pieces.append((piece_seed, sessions, list(cells)))
        if sessions == 1:
            raw = self.first_sessions(cells, piece_seed)
        else:
            base = self.used
            per = max(1.0, sum(self.spp.get(i, 1.0) for i in cells) / len(cells))

            def cell_progress(done):
                self.bar(min(self.budget, base + int(done * per)))
            raw = _engine.sweep(cells=[self.cfgs[i].engine_args() for i in cells],
                                sessions=sessions, seed=piece_seed, threads=self.threads,
                                progress=cell_progress if self.bar.active else None)
        for i, cell in zip(cells, raw["cells"]):
            total = self.totals[i] = _merge(self.totals.get(i), cell)
            self.used += cell["spins_total"]
            self.spp[i] = max(1.0, total["spins_total"] / max(1, total["sessions"]))
        if self.bar.active:
            self.bar(min(self.budget, self.used))
        if raw["interrupted"]:
            self.out.interrupted = True
        return not raw["interrupted"]

    def first_sessions(self, cells, piece_seed):
        """A row's first session may be longer than the whole budget: each is
        played within the spins left (what the sweep would play, cut where
        they run out), and a cut one counts for nothing."""
        raw = {"cells": [], "interrupted": False}
        for i in cells:
            spins_left = self.left_spins()
            if spins_left <= 0:
                break
            one, _ = run(self.cfgs[i], 1, piece_seed, self.threads, False, False, 0, False,
                         max_spins=spins_left)
            if one["capped"]:   # the budget is spent: the row stays unplayed
                self.used += spins_left
                break
            raw["cells"].append(one)
            if one["interrupted"]:
                raw["interrupted"] = True
                break
        return raw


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
# The zero shares in per cent, as zero_pct reads them.
BEST_SOLVED_ZERO_SHARES = tuple(range(51))
MAX_BEST_UNITS = 100
MAX_BEST_SOLVED_CANDIDATES = 6_000_000
# A row solves when its chain has at most this many states and its solve
# takes at most BEST_MAX_WORK steps of its sweeps (about a second of a core);
# a row whose solve gives up at either cap is sampled in the race instead
# (as solve() above MAX_STATES).
BEST_MAX_STATES = 1_000_000
BEST_MAX_WORK = 200_000_000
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
# The most states the field's rows may hold together (by the engine's
# estimate of each, made before any solve, at most BEST_MAX_STATES each) for
# best() to solve them; a wider field is refused with its size.
BEST_MAX_FIELD_STATES = 2_000_000_000
# The most rows a solved field may have (each row is some 3 kB of figures
# and settings in the result), likewise refused before any solve.
BEST_MAX_FIELD_ROWS = 500_000
LEFT_OUT_REASONS.update({
    "table_error": f"reach a Table Error (a stake the table refuses) with a chance above "
                   f"{BEST_TABLE_ERROR:g}, solved",
    "risk": "lose at least half the maximum loss with a chance not below --max-risk",
    "risk_unknown": "are above the solve's cap, so their risk is not known exactly",
    "unraced": f"are above the solve's cap, past the {MAX_BEST_RACED} rows the race takes",
})


class _Candidates:
    """The settings of the solved field's candidates kept, made when read."""

    def __init__(self, table, options, progressions, zeros, units, kept):
        self._table, self._axes, self.kept = table, (options, progressions, zeros, units), kept

    def __len__(self):
        return len(self.kept)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        options, progressions, zeros, units = self._axes
        j = self.kept[i]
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
        cfg = config(option=1, progression=(1.0,), zero_pct=0, base_unit=unit(c),
                     balance=table.balance, goal=table.goal, max_loss=table.max_loss,
                     chips=table.chips, limits=table.limits)
        return any(_engine.ladder(settings=dict(cfg.engine_args(), option=option),
                                  count=1)[0]["total"] <= top for option in OPTION_NAMES)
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
         progressions=(), objective=DEFAULT_OBJECTIVE, budget=DEFAULT_BEST_BUDGET, seed=7,
         threads=None, progress=None, first_sessions=BEST_FIRST_SESSIONS, max_risk=None,
         solved=True):
    """The best of the strategy's own settings for this balance, goal and
    maximum loss (checked as simulate() checks them), ranked by the exact
    figure of each: both options; BEST_PROGRESSIONS, every list of one to
    three of BEST_FACTORS and ``progressions``; the zero shares 0 to 50 % in
    steps of 1 % (each candidate's zero_pct in per cent, as simulate() reads
    it: 1 is 1 %); every base unit the table can place (see _solved_units).

    Candidates whose reachable steps the table sees alike (see ladder) are
    solved once, as one row with ``alike`` candidates; so are those whose
    sessions, by their solves, bet at the same steps with the same stakes
    (BestRow.bet_steps), however their steps differ past them. Left out,
    and counted by reason (BestResult.left_out): those that can never place
    a first bet, those that reach a Table Error with a chance above
    BEST_TABLE_ERROR, and
    with ``max_risk`` those whose chance of losing at least half the maximum
    loss (loss_at_least's definition) is not below it. The rows are ranked
    by ``objective`` ("success": the success rate, "mean-profit": the mean
    profit); rows within BEST_TIE of the best are shown as tied with it
    (``level``). A row whose solve gives up (above BEST_MAX_STATES states
    or BEST_MAX_WORK steps of its sweeps) is not solved: those rows are
    sampled in best(solved=False)'s race (within ``budget`` spins, from
    ``seed``, ``first_sessions`` first) and ranked by their estimates; the
    best is then decided only when its figure lies above every raced row's
    95 % interval, and the race stops once every raced row's upper bound
    lies below the best solved figure (BestResult.beaten). A field whose rows would hold more than
    BEST_MAX_FIELD_STATES states together (by estimates, each at most
    BEST_MAX_STATES), or that has more than
    BEST_MAX_FIELD_ROWS rows, is refused before any solve.
    ``solved=False``: the sampled race of the smaller field alone
    (BEST_PROGRESSIONS, BEST_ZERO_SHARES, every chip as the unit), as before
    solving. Ctrl-C returns the rows solved so far (interrupted=True).
    Returns a BestResult."""
    ranked_by = objective_named(objective)
    if max_risk is not None:
        max_risk = real("max_risk", max_risk)
        if not 0 < max_risk <= 1:
            raise ValueError(f"max_risk must be above 0 and at most 1, not {max_risk!r}")
    if not solved:
        if max_risk is not None:
            raise ValueError("max_risk needs the solved ranking (solved=True)")
        return _race_best(balance, goal, max_loss, chips, limits, progressions, objective,
                          budget, seed, threads, progress, first_sessions)
    budget, first_sessions, seed, threads = _run_args(budget, first_sessions, seed, threads)
    field = _build_field(_best_table(balance, goal, max_loss, chips, limits), progressions)
    out = BestResult()
    out.budget, out.objective, out.max_risk, out.solved = budget, objective, max_risk, True
    solved_field = _solve_field(field, threads)
    out.solve_seconds, out.interrupted = solved_field.seconds, solved_field.interrupted
    fates = _classify(solved_field, max_risk, out.interrupted)
    out.interrupted = fates.interrupted
    _keep(out, solved_field, fates)
    race = None
    if fates.raced and not out.interrupted:
        race = _race_rest(out, solved_field, fates, objective, budget, seed, threads, progress,
                          first_sessions)
    _rank(out, solved_field, fates, race, ranked_by)
    return out


# -- the solved ranking's steps: build the field, solve it, classify the groups,
# race the rest, rank

class _Field:
    """best()'s solved field: the table and the axes whose product (option x
    progression x zero share x unit, in that order) are its candidates;
    ``own``: the progressions that are best()'s own (the first ones)."""

    def __init__(self, table, options, factors, zeros, units, own):
        self.table, self.options, self.factors = table, options, factors
        self.zeros, self.units, self.own = zeros, units, own

    def candidates(self, kept, units=None):
        """The settings of the candidates ``kept`` (indices into the product
        with the first ``units`` units)."""
        units = self.units if units is None else self.units[:units]
        return _Candidates(self.table, self.options, self.factors, self.zeros, units, kept)


def _build_field(table, progressions):
    """Step 1, the field: best()'s own progressions and the given ones
    (checked with simulate()'s words), the zero shares and the units the table
    can place; ValueError for a field above MAX_BEST_SOLVED_CANDIDATES before
    anything is built, or one in which no unit can place a first bet."""
    own = unique([list(map(float, f)) for f in BEST_PROGRESSIONS] + list(BEST_FACTOR_LISTS))
    given = _best_progressions(progressions)[len(BEST_PROGRESSIONS):]
    units = _solved_units(table)
    checked = _checked_progressions(given, units[-1] if units else table.base_unit)
    factor_lists = unique(own + checked)
    options = tuple(OPTION_NAMES)
    zeros = BEST_SOLVED_ZERO_SHARES
    _field_size(options, factor_lists, zeros, units, "base units", MAX_BEST_SOLVED_CANDIDATES)
    if not units:
        raise ValueError("no candidate settings can place a first bet with this "
                         "balance, goal, maximum loss and chips")
    return _Field(table, options, factor_lists, zeros, units, len(own))


class _SolvedField:
    """The engine's solve of a field, its groups as columns (see
    _engine.solve_field, each read in place through a memoryview): ``group``
    per candidate kept (-1: never bets), ``units`` the units kept, ``never``
    the candidates that never bet, ``errors`` {group: why not solved}."""
    _COLUMNS = (("first", "q"), ("count", "q"), ("end", "b"), ("reached", "i"),
                ("states", "q"), ("solved", "B"), ("spins", "d"), ("staked", "d"),
                ("paid", "d"), ("risk", "d"), ("outcomes", "d"), ("bet_steps", "q"),
                ("bets_repeat", "B"))

    def __init__(self, field, raw, seconds):
        self.field, self.seconds = field, seconds
        self.interrupted, self.never = raw["interrupted"], raw["never"]
        self.units = field.units[:raw["units"]]
        self.group_bytes = raw["group"]
        cols = raw["groups"]
        self.errors = cols["errors"]
        for name, kind in self._COLUMNS:
            setattr(self, name, memoryview(cols[name]).cast(kind))
        self.size = raw["size"]
        self.per_progression = len(field.zeros) * len(self.units)
        self.built = len(field.options) * len(field.factors) * self.per_progression

    def p(self, g, outcome):
        """The probability of ``outcome`` (one of OUTCOMES) in group g's solve."""
        return self.outcomes[g * len(OUTCOMES) + OUTCOMES.index(outcome)]

    def settings(self, j):
        """The settings of candidate j (an index into the kept units' product)."""
        return self.field.candidates([j], len(self.units))[0]

    def figures(self, name, groups):
        """The objective's figure (figures.solved_figures) of each of these groups."""
        won, n = OUTCOMES.index(WON), len(OUTCOMES)
        outcomes, staked, paid = self.outcomes, self.staked, self.paid
        return [solved_figures(outcomes[g * n + won], staked[g], paid[g])[name] for g in groups]


def _solve_field(field, threads):
    """Step 2, the engine's solve of the field's groups (Ctrl-C: those solved
    so far); ValueError, before any solve, when the rows would hold more
    than BEST_MAX_FIELD_STATES states together (by estimates, each at most
    the solve's cap), or there
    are more than BEST_MAX_FIELD_ROWS rows."""
    table = field.table
    t0 = time.perf_counter()
    raw = _engine.solve_field(
        settings=table.engine_args(), options=list(field.options), factors=field.factors,
        zeros=[normalise_zero(z) for z in field.zeros], units=[float(u) for u in field.units],
        risk_cents=round(round(table.max_loss * 100) * BEST_RISK_SHARE),
        max_states=BEST_MAX_STATES, threads=threads, max_field_states=BEST_MAX_FIELD_STATES,
        max_field_rows=BEST_MAX_FIELD_ROWS, max_work=BEST_MAX_WORK)
    if raw["too_large"] and raw["size"] > BEST_MAX_FIELD_ROWS:
        raise ValueError(
            f"best() would solve {raw['size']:,} rows with this balance, goal, maximum loss "
            f"and chips, more than its {BEST_MAX_FIELD_ROWS:,}: give fewer progressions, a "
            f"smaller maximum loss or larger chips")
    if raw["too_large"]:
        raise ValueError(
            f"best() would solve {raw['size']:,} rows of about {raw['estimated']:.3g} states "
            f"in all with this balance, goal, maximum loss and chips, more than its "
            f"{BEST_MAX_FIELD_STATES:.3g}: give a smaller maximum loss or larger chips")
    return _SolvedField(field, raw, time.perf_counter() - t0)


# How the engine names the ends of a group's reachable steps.
_END = {name: code for code, name in enumerate(_engine.FIELD_ENDS)}


class _Fates:
    """Each group's fate (step 3): ``rows`` the solved groups kept and
    ``raced`` the groups above the cap to race, in order; ``left`` {reason:
    candidates} of those left out; ``interrupted``: Ctrl-C came before every
    row was checked."""

    def __init__(self, rows, raced, left, interrupted):
        self.rows, self.raced, self.left, self.interrupted = rows, raced, left, interrupted


def _row_problem(solved_field, g):
    """Why a group's first candidate is left out that simulate() would refuse
    ("invalid", "never_bets"), or None: its settings' problems (no session
    played: the engine's field has found whether a first bet is ever placed,
    and a first step the table refuses is one that never is)."""
    try:
        cfg = config(**solved_field.settings(solved_field.first[g]))
        found = setting_problems(cfg) + stake_problems(cfg)
    except (TypeError, ValueError):
        return "invalid"
    if found:
        return "never_bets" if any(p.never_bets for p in found) else "invalid"
    if solved_field.end[g] == _END["refused"] and solved_field.reached[g] == 0:
        return "never_bets"
    return None


def _classify(solved_field, max_risk, interrupted):
    """Step 3, each group's fate: left out as refused or unchecked (above the
    cap), never betting, a Table Error, the risk; a given progression's row
    and a row to race checked as simulate() checks it; rows above the cap
    past MAX_BEST_RACED left out. Ctrl-C (here, between rows, or in the
    solve) ends the checks: the rows not checked are neither kept nor
    counted, as the groups not solved."""
    sf, reason, rows, raced = solved_field, [None] * solved_field.size, [], []
    try:
        for g in range(sf.size):
            reason[g] = why = _reason(sf, g, max_risk)
            if why or (not sf.solved[g] and g not in sf.errors):
                continue
            if g in sf.errors and len(raced) >= MAX_BEST_RACED:
                reason[g] = "unraced"
                continue
            given = sf.first[g] // sf.per_progression % len(sf.field.factors) >= sf.field.own
            if not (given or g in sf.errors):
                rows.append(g)
                continue
            if interrupted:     # a row not checked is neither kept nor raced
                continue
            reason[g] = _row_problem(sf, g)
            if not reason[g]:
                (raced if g in sf.errors else rows).append(g)
    except KeyboardInterrupt:
        interrupted = True
    return _Fates(rows, raced, _left_out(sf, reason), interrupted)


def _reason(solved_field, g, max_risk):
    """Why group g is left out by its solve, or None: refused or unchecked
    when above the cap; never betting, a Table Error or the risk when solved."""
    sf = solved_field
    if g in sf.errors:
        if sf.end[g] == _END["refused"]:
            return "refused"
        if sf.end[g] == _END["unchecked"]:
            return "unchecked"
        return "risk_unknown" if max_risk is not None else None
    if not sf.solved[g]:
        return None
    if sf.spins[g] == 0:
        return "never_bets"
    if sf.p(g, TABLE_ERROR) > BEST_TABLE_ERROR:
        return "table_error"
    if max_risk is not None and not sf.risk[g] < max_risk:
        return "risk"
    return None


def _left_out(solved_field, reason):
    """{reason: candidates} of the groups left out, in the order of the first
    group of each (those that never bet at the start first)."""
    left = {"never_bets": solved_field.never} if solved_field.never else {}
    for g, why in enumerate(reason):
        if why:
            left[why] = left.get(why, 0) + solved_field.count[g]
    return left


def _keep(out, solved_field, fates):
    """The candidates kept (those of a row solved or raced, in the field's
    order) and each kept group's members (indices into them), found by the
    engine."""
    sf = solved_field
    keep = bytearray(sf.size)
    for g in itertools.chain(fates.rows, fates.raced):
        keep[g] = 1
    found = _engine.field_members(group=sf.group_bytes, keep=bytes(keep))
    fates.members = memoryview(found["members"]).cast("q")
    fates.starts = memoryview(found["starts"]).cast("q")
    out.candidates = sf.field.candidates(array.array("q", found["kept"]), len(sf.units))
    out.left_out = fates.left
    out.built = sf.built
    out.distinct = len(fates.rows) + len(fates.raced)
    out.raced = sum(sf.count[g] for g in fates.raced)


def _members(fates, g):
    """The kept candidates (indices into out.candidates) of group g."""
    return fates.members[fates.starts[g]:fates.starts[g + 1]].tolist()


def _race_rest(out, solved_field, fates, objective, budget, seed, threads, progress,
               first_sessions):
    """Step 4, the rows above the cap raced (best(solved=False)'s race of
    their first candidates) against the best solved row's figure: the race
    stops once none of them can reach it. The race's own limits are said in
    out.race_error, the solved rows kept."""
    table = solved_field.field.table
    figures = [v for v in solved_field.figures(objective_named(objective).figure, fates.rows)
               if math.isfinite(v)]
    reps = [out.candidates[_members(fates, g)[0]] for g in fates.raced]
    try:
        race = _race_best(table.balance, table.goal, table.max_loss, table.chips,
                          table.limits, (), objective, budget, seed, threads, progress,
                          first_sessions, field=(reps, [config(**r) for r in reps],
                                                 [None] * len(reps), {}, len(reps)),
                          exact_best=max(figures, default=None))
    except ValueError as e:
        out.race_error = str(e)
        return None
    out.rounds, out.pieces, out.spins = race.rounds, race.pieces, race.spins
    out.budget_out, out.interrupted = race.budget_out, race.interrupted
    out.confirm_seed, out.beaten = race.confirm_seed, race.beaten
    return race


def _rank(out, solved_field, fates, race, ranked_by):
    """Step 5, the rows best first by the objective's figure (ties by the
    field's order; raced rows by their estimates), each standing for its
    group, and what is level with the best and whether it is decided."""
    figure = ranked_by.figure
    sf = solved_field
    values = sf.figures(figure, fates.rows)
    ranked = sorted(zip((v if math.isfinite(v) else -math.inf for v in values), fates.rows,
                        values), key=lambda r: (-r[0], r[1]))
    # Per row: its group, its figure, and its cell and index in the race (raced rows).
    rows = [(g, v, None, None) for _, g, v in ranked]
    if race is not None:
        for cell, index in zip(race, race.indices):
            rows.append((fates.raced[index], getattr(cell, figure), cell, index))
        rows.sort(key=lambda r: (-r[1] if math.isfinite(r[1]) else math.inf, r[0]))
    order = [g for g, *_ in rows]
    starts, members = fates.starts, fates.members
    out.groups = _Groups(members, starts, order)
    out.indices = [members[starts[g]] for g in order]
    out.race_rows = [index for *_, index in rows]
    make = _RowMaker(out, sf)
    count, risk, states, steps, repeat = (getattr(sf, name).tolist() for name in (
        "count", "risk", "states", "bet_steps", "bets_repeat"))
    table_error, n = OUTCOMES.index(TABLE_ERROR), len(OUTCOMES)
    outcomes = sf.outcomes
    with _collector_paused():
        for (g, _, cell, _), first in zip(rows, out.indices):
            if cell is not None:
                out.append(cell_like(cell, alike=starts[g + 1] - starts[g]))
                continue
            # The fields with defaults now; the rest when first read (BestRow's "_later").
            out.append(made(BestRow, {
                "table_error_share": outcomes[g * n + table_error], "alike": count[g],
                "loss_half": risk[g], "states": states[g], "bet_steps": steps[g],
                "bets_repeat": bool(repeat[g]), "_later": (make, g, first)}))
    if out and not out.interrupted:
        _decide(out, race, ranked_by, len(fates.raced), [v for _, v, _, _ in rows],
                [cell is None or getattr(cell, "exact", False) for _, _, cell, _ in rows])


class _Groups(Sequence):
    """Per row of best() the candidates it stands for (indices into the kept
    candidates, in order), each list made when read from the engine's
    members and starts (see _keep)."""

    def __init__(self, members, starts, order):
        self._members, self._starts, self._order = members, starts, order

    def __len__(self):
        return len(self._order)

    def __getitem__(self, r):
        if isinstance(r, slice):
            return [self[k] for k in range(*r.indices(len(self)))]
        g = self._order[r]
        return self._members[self._starts[g]:self._starts[g + 1]].tolist()


@contextlib.contextmanager
def _collector_paused():
    """The cyclic garbage collector paused while rows are made by the hundred
    thousand (it would scan every one of them many times over: none is garbage)."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def _decide(out, race, ranked_by, raced, values, exact):
    """The rows level with the best, and whether the best is decided;
    ``values``: per row its figure, ``exact``: per row whether it is solved."""
    ci = ranked_by.interval
    if exact[0]:
        lead = values[0]
        out.level = [r for r, (v, e) in enumerate(zip(values, exact)) if e and lead - v <= BEST_TIE]
        # A raced row whose interval reaches the best's figure is level with it.
        out.level += [r for r, e in enumerate(exact) if not e
                      and not comparable(getattr(out[r], ci))[1] < lead]
        # Rows above the cap that the race never played (its budget ran
        # out, or it could not be run) were never compared.
        out.unraced = raced if race is None else race.distinct - len(race)
        out.decided = not out.unraced and all(exact[r] for r in out.level)
    elif race is not None and race.decided and not any(
            e and v >= comparable(getattr(race[0], ci))[0] for v, e in zip(values, exact)):
        out.level, out.decided, out.confirmed = [0], True, race.confirmed
    else:
        out.level = [0]
    out.winner = 0 if out.decided else None


class _RowMaker:
    """The fields of a solved row that BestRow works out when first read:
    group g's exact figures and the settings of its first kept candidate."""

    def __init__(self, out, solved_field):
        field = solved_field.field
        self.sf, self.kept = solved_field, out.candidates.kept
        self.shares = [normalise_zero(zero) for zero in field.zeros]
        self.names = [OPTION_NAMES[option] for option in field.options]

    def __call__(self, g, first):
        sf, field, t = self.sf, self.sf.field, self.sf.field.table
        n = len(OUTCOMES)
        index, u = divmod(self.kept[first], len(sf.units))
        index, z = divmod(index, len(field.zeros))
        o, p = divmod(index, len(field.factors))
        outcomes = sf.outcomes[g * n:(g + 1) * n].tolist()
        won = outcomes[OUTCOMES.index(WON)]
        staked, paid = sf.staked[g], sf.paid[g]
        per_staked = nan_div(paid - staked, staked)
        mean_profit = solved_figures(won, staked, paid)["mean_profit"]
        shown = {"option": field.options[o], "progression": list(field.factors[p]),
                 "zero_pct": field.zeros[z], "base_unit": sf.units[u], "balance": t.balance,
                 "goal": t.goal, "max_loss": t.max_loss, "chips": list(t.chips),
                 "limits": list(t.limits), "zero_share": self.shares[z],
                 "option_name": self.names[o]}
        return {"settings": shown, "sessions": 0, "outcomes": dict(zip(OUTCOMES, outcomes)),
                "success_rate": won, "success_ci95": [won, won], "profit_per_staked": per_staked,
                "mean_profit": mean_profit, "mean_spins": sf.spins[g],
                "mean_profit_ci95": [mean_profit, mean_profit],
                "profit_per_staked_ci95": [per_staked, per_staked]}


def _best_rows(out, totals, groups, rows, cfgs, alive, seed, figure):
    """The race's rows, best first by their estimate (the figure the table
    shows), each standing for its group of candidates that play alike."""
    def estimate(i):
        value = getattr(cell_of({}, totals[i]), figure)
        return value if math.isfinite(value) else -math.inf
    ranked = sorted(totals, key=lambda i: (-estimate(i), i))
    level = set(alive)
    out.level = [r for r, i in enumerate(ranked) if i in level]
    out.indices = out.race_rows = ranked
    out.groups = [groups[rows.index(i)] for i in ranked]
    for i, group in zip(ranked, out.groups):
        settings = cfgs[i].settings()
        settings.update(sessions=totals[i]["sessions"], seed=seed)
        out.append(cell_of(settings, totals[i], alike=len(group)))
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
    raw, _ = run(cfg, sessions, confirm_seed, threads, False, False, 0, False)
    out.confirmed = result_of(cfg, dict(sessions=sessions, seed=confirm_seed, threads=threads,
                                      exact=False), raw, sessions, time.perf_counter() - t0, None)
    if raw["interrupted"]:
        out.interrupted = True
