"""Settings of a lab run: checked once, normalised exactly as the live run
normalises them, and reduced to the plain numbers the engine works on; the
checks of a run's own knobs (counts, seeds, threads) and what the engine
says of checked settings' steps."""
import functools
import itertools
import math
import operator
import os
from dataclasses import dataclass, field

from . import _engine, texts

# The table's rules and names are the engine's (velmora_lab.table).
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS, MAX_CHIPS, OPTION_NAMES

# The settings of a session by name, in the one order every form of them
# keeps (simulate()'s keywords, make_config's, the memo's key), each with the
# default that simulate(), session(), solve() and problems() give it.
DEFAULTS = dict(option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100, goal=10,
                max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS)
SETTING_NAMES = tuple(DEFAULTS)

# Amounts far below 2^40 keep every two-decimal step of a session inside the
# range where whole cents are provably Python's round(x, 2).
MAX_AMOUNT = 1e9

# The most factors a progression lists.
MAX_FACTORS = 1000

# The table deals in cents: no amount can be smaller than one.
MIN_AMOUNT = 0.01


def _plain(value):
    """A plain finite int or float: what every conversion of a checked amount
    must come to (a subclass's __float__ or __round__ can return anything)."""
    if type(value) is int:
        return -2**53 <= value <= 2**53
    return type(value) is float and math.isfinite(value)


def real(name, value):
    """The value as a plain float, through its own __float__, checked after it."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        x = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be finite, not an int too large for a float") from None
    if not _plain(x):
        raise ValueError(f"{name} must be finite, not {x!r}")
    return x


def _positive(name, value):
    """A plain float above 0 and at most MAX_AMOUNT."""
    x = real(name, value)
    if not 0 < x <= MAX_AMOUNT:
        raise ValueError(f"{name} must be above 0 and at most {MAX_AMOUNT:g}, not {x!r}")
    return x


def _amount(name, value):
    """A plain float above 0, at most MAX_AMOUNT and at least one cent."""
    x = _positive(name, value)
    if not x >= MIN_AMOUNT:
        raise ValueError(f"{name} must be at least one cent ({MIN_AMOUNT}), not {x!r}")
    return x


def _cents(name, value, cents_name):
    """An amount the table holds in whole cents: (plain float, cents)."""
    x = _positive(name, value)
    cents = table_cents(cents_name, x)
    return _amount(name, x), cents


def amount_cents(name, value):
    """An amount checked as the settings' money is (a number above 0, at most
    MAX_AMOUNT, in whole cents): (plain float, cents), else ValueError naming it."""
    return _cents(name, value, name)


def _rounded(name, value):
    """round(value, 2) as the live run takes it, checked as an amount."""
    r = round(value, 2)
    if not _plain(r) or not MIN_AMOUNT <= r <= MAX_AMOUNT:
        shown = repr(r) if type(r) in (int, float) else f"a {type(r).__name__}"
        raise ValueError(f"{name}: round({name}, 2) gives {shown}, not an amount from "
                         f"{MIN_AMOUNT} to {MAX_AMOUNT:g}")
    return r


def table_cents(name, amount):
    """Whole cents of an amount, as the simulated table takes it (or ValueError)."""
    return texts.cents(amount, name)


def normalise_zero(value):
    """The fraction played for a zero share as the user types it in the
    host's form: per cent from 1 on (1 is 1 %, 20 is 20 %), a fraction below
    1 (0.2 is 20 %), then held to 0 to 50 % as the live run holds it. The one
    reading of the share in every entry; its results (at most 0.5) read as
    themselves."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"zero_pct must be a number, not {type(value).__name__}")
    z = float(value)
    if z >= 1.0:
        z = z / 100
    if not z < 0.5:
        z = 0.5
    if not z > 0.0:
        z = 0.0
    return z


def read_factors(progression):
    if isinstance(progression, (str, bytes)) or not hasattr(progression, "__iter__"):
        raise TypeError("progression must be a list of factors such as [2] or [2, 3]")
    factors = []
    for f in itertools.islice(progression, MAX_FACTORS + 1):
        if len(factors) == MAX_FACTORS:
            raise ValueError(f"a progression has at most {MAX_FACTORS} factors")
        x = real("each factor", f)
        if not x > 0:
            raise ValueError(f"the factors must be positive, not {x!r}")
        factors.append(x)
    return factors


def check_progression(factors, base_unit):
    """Check that no session can go on for ever (the engine's rule: past the
    list the last factor repeats, so below 1, or at 1 on a stake that rounds
    to nothing, the live run would bet nothing, spin after spin)."""
    _engine.check_progression(factors=[float(f) for f in factors], base_unit=float(base_unit))


class Problem(str):
    """One problem of a set of settings, naming its field as the API spells it
    (str(problem)); ``as_named(name)`` words it for another name of the field,
    such as a command's option. ``never_bets``: the settings are valid, but
    the base unit can never place a first bet."""

    def __new__(cls, field, template, never_bets=False):
        self = super().__new__(cls, template.format(field=field))
        self.field, self._template, self.never_bets = field, template, never_bets
        return self

    def as_named(self, name):
        return self._template.format(field=name)


def table_problems(cfg):
    """What a checked Config asks of a table that the commands refuse though
    the live run would play it (exact mode plays it, as the live run does)."""
    found = []
    if cfg.max_loss > cfg.initial:
        found.append(Problem("max_loss", f"{{field}} {cfg.max_loss} is above the balance "
                                         f"{cfg.initial}: the table does not lend"))
    smallest = min(cfg.chip_cents)
    if round(cfg.base_unit * 100) % smallest:
        found.append(Problem("base_unit", f"{{field}} {cfg.base_unit} is not a whole number of "
                                          f"the smallest chip {cfg.min_unit}, so the table "
                                          "could not place it"))
    return found


# The words of the rules below that the commands' option types share, so that
# a command and the API refuse a setting alike.
ZERO_RANGE = "must lie between 0 and 100"
NO_FACTORS = "lists no factors"


def zero_in_range(value):
    """Whether a zero-share field's number is one the commands take: 0 to 100."""
    return 0 <= value <= 100


def chips_not_multiples(smallest):
    """Why a chip set whose chips are not all multiples of ``smallest`` is refused."""
    return f"every chip must be a whole multiple of the smallest ({smallest})"


def setting_problems(cfg):
    """table_problems, and the settings the commands cannot even be given (a
    zero share outside 0 to 100, no factors, chips that are not multiples of
    the smallest) though the live run plays them: it caps the share, plays
    no factors as flat betting and lets the table refuse what the chips
    cannot make."""
    found = []
    if not zero_in_range(float(cfg.zero_pct)):
        found.append(Problem("zero_pct", f"{{field}} {cfg.zero_pct!r} {ZERO_RANGE}"))
    if not cfg.factors:
        found.append(Problem("progression", f"{{field}} [] {NO_FACTORS}"))
    smallest = min(cfg.chip_cents)
    if any(c % smallest for c in cfg.chip_cents):
        found.append(Problem("chips", f"{{field}}: {chips_not_multiples(cfg.min_unit)}"))
    return found + table_problems(cfg)


# Money is compared in whole cents, so the run's two lines are rounded as
# every amount is: 36 - 11 is the floor 25.00 however the binary sum falls.
def loss_floor(initial, max_loss):
    """The balance below which a session is lost (rounded amounts in)."""
    return round(initial - max_loss, 2)


def goal_line(initial, goal):
    """The balance at which a session is won (rounded amounts in)."""
    return round(initial + goal, 2)


@dataclass(frozen=True)
class Config:
    option: int
    factors: tuple
    zero_pct: object      # as given
    zero: float           # the fraction played (normalise_zero)
    base_unit: object
    balance: object
    initial: object       # round(balance, 2)
    goal: object          # round(goal, 2)
    max_loss: object      # round(max_loss, 2)
    chips: tuple
    chip_cents: tuple
    limits: tuple
    limit_cents: tuple
    min_unit: object
    engine: dict = field(repr=False)    # the engine's settings, converted once

    @property
    def floor(self):
        return loss_floor(self.initial, self.max_loss)

    @property
    def line(self):
        return goal_line(self.initial, self.goal)

    def engine_args(self):
        """The engine's settings by name (every value exact as a double); a new
        dict each time, so that a caller may change it."""
        return dict(self.engine)

    @functools.cached_property
    def _prepared(self):
        return _engine.prepare(self.engine)

    def __getstate__(self):
        # The engine's handle stays in this process; a copy prepares its own.
        state = dict(self.__dict__)
        state.pop("_prepared", None)
        return state

    def engine_settings(self):
        """What the engine's session() and run() take for these settings: the
        engine's handle with their steps built once (None for settings of
        very many steps, which then take engine_args())."""
        prepared = self._prepared
        return self.engine_args() if prepared is None else prepared

    def settings(self):
        return {
            "option": self.option, "option_name": OPTION_NAMES[self.option],
            "progression": list(self.factors), "zero_pct": self.zero_pct,
            "zero_share": self.zero, "base_unit": self.base_unit, "balance": self.balance,
            "goal": self.goal, "max_loss": self.max_loss, "chips": list(self.chips),
            "limits": list(self.limits),
        }


def make_config(*, option, progression, zero_pct, base_unit, balance, goal, max_loss, chips,
                limits):
    """The checked settings. Each amount is converted once (float() and, where
    the live run rounds it, round(x, 2)) and each result checked, so that no
    odd subclass can hand the engine another number than the one checked."""
    if isinstance(option, bool) or not isinstance(option, int):
        raise ValueError(f"option must be 1 ({OPTION_NAMES[1]}) or 2 ({OPTION_NAMES[2]}), "
                         f"not {option!r}")
    opt = operator.index(option)
    if type(opt) is not int or opt not in (1, 2):
        raise ValueError(f"option must be 1 ({OPTION_NAMES[1]}) or 2 ({OPTION_NAMES[2]}), "
                         f"not {opt!r}")
    factors = read_factors(progression)
    # The live run takes NaN for the 50 % maximum; the lab refuses it instead.
    real("zero_pct", zero_pct)
    zero = normalise_zero(zero_pct)
    # Not a table amount: the live run rounds each step's stake, so a unit
    # below a cent plays (its first steps place nothing).
    unit = _positive("base_unit", base_unit)
    _, start_cents = _cents("balance", balance, "balance")
    _amount("goal", goal)
    _amount("max_loss", max_loss)
    initial = _rounded("balance", balance)
    goal_r = _rounded("goal", goal)
    max_loss_r = _rounded("max_loss", max_loss)
    # Read to one past the most allowed: a container's len() can say anything.
    chips = tuple(itertools.islice(chips, MAX_CHIPS + 1))
    if not chips:
        raise ValueError("a table needs at least one chip value")
    if len(chips) > MAX_CHIPS:
        raise ValueError(f"at most {MAX_CHIPS} chip values")
    chip_values, chip_cents = zip(*(_cents("each chip", c, "chip") for c in chips))
    if len(set(chip_cents)) != len(chip_cents):
        raise ValueError("chip values must be distinct")
    limits = tuple(itertools.islice(limits, len(LIMIT_KINDS) + 1))
    if len(limits) != len(LIMIT_KINDS):
        raise ValueError(f"limits needs {len(LIMIT_KINDS)} values: {', '.join(LIMIT_KINDS)}")
    limit_values, limit_cents = zip(*(_cents(f"the {kind} limit", x, f"the {kind} limit")
                                      for kind, x in zip(LIMIT_KINDS, limits)))
    check_progression(factors, unit)
    # min(chips) as the live run takes it: the smallest chip, as given.
    smallest = min(range(len(chips)), key=chip_cents.__getitem__)
    min_unit = chips[smallest]
    initial_f = float(initial)
    engine = dict(option=opt, factors=list(factors), zero_share=zero, base_unit=unit,
                  initial=initial_f, floor=float(loss_floor(initial, max_loss_r)),
                  line=float(goal_line(initial, goal_r)), min_chip=chip_values[smallest],
                  chip_cents=list(chip_cents), limits=list(limit_values),
                  limit_cents=list(limit_cents), table_cents=start_cents)
    return Config(option=opt, factors=tuple(factors), zero_pct=zero_pct,
                  zero=zero, base_unit=base_unit, balance=balance, initial=initial,
                  goal=goal_r, max_loss=max_loss_r, chips=chips,
                  chip_cents=tuple(chip_cents), limits=limits, limit_cents=tuple(limit_cents),
                  min_unit=min_unit, engine=engine)


# A table seed, and exact mode's seeds, lie strictly between -SEED_BOUND and SEED_BOUND.
SEED_BOUND = 2**63
SEED_RANGE = "must be below 2**63 in size"
EXACT_SEEDS = f"exact mode plays the table seeds seed to seed + sessions - 1, which {SEED_RANGE}"


def exact_seeds_problem(seed, sessions):
    """Why exact mode cannot play ``sessions`` sessions from table seed
    ``seed`` (session i plays seed + i), or None."""
    if -SEED_BOUND < seed and seed + sessions - 1 < SEED_BOUND:
        return None
    return EXACT_SEEDS


def stake_steps(cfg, count):
    """The first ``count`` steps of checked settings as the engine stakes them:
    a dict of its unit, zero stake, total stake and whether it stops (at a
    table limit) each."""
    return _engine.steps(settings=cfg.engine_args(), count=count)


def stake_problems(cfg):
    """A stake the live run cannot compute: one on a step a session can reach
    (every earlier step's total below goal + maximum loss, the most a balance
    under the goal line can stake above the floor) that is not a finite number
    (the factors' product overflows), where the live run fails. Every mode
    refuses it. The steps are read to two past the list: from there on the
    last factor repeats, and a stake that overflows by it has already put
    the step before out of reach."""
    reach = cfg.goal + cfg.max_loss
    count = min(len(cfg.factors) + 2, MAX_FACTORS)
    for i, step in enumerate(stake_steps(cfg, count)):
        unit, total = step["unit"], step["total"]
        if not (math.isfinite(unit) and math.isfinite(total)):
            spins = texts.count(i, "spin")
            return [Problem("progression", f"{{field}} {texts.progression(cfg.factors)}: the "
                                           f"stake after {spins} without a win is not a "
                                           f"finite number ({total!r}), which the live run "
                                           "cannot place")]
        if step["stops"] or not total < reach:
            break
    return []


def check_threads(threads):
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


def check_count(name, value, low=0, high=None):
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ValueError(f"{name} must be a whole number of at least {low}, not {value!r}")
    if high is not None and value > high:
        raise ValueError(f"{name} {value!r} is above the maximum {high:,}")
    return value


def check_seed(seed, name="seed", table=False):
    """A seed as given; a table's seed (``table``) lies within SEED_BOUND."""
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError(f"{name} must be an int, not {type(seed).__name__}")
    if table and not -SEED_BOUND < seed < SEED_BOUND:
        raise ValueError(f"{name} {SEED_RANGE}")
    return seed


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
        for rung in steps:
            stakes = (rung["even_chance"], rung["cover"], rung["zero"])
            if rung["room"] < before:
                end = ("floor",)
            elif rung["limit_slot"] >= 0:
                end = ("limit", rung["limit_slot"])
            elif rung["refused"] >= 0:
                end = ("refused", rung["refused"], *stakes)
            if end is not None:
                break
            reached.append((*stakes, rung["total"]))
            before = rung["total"]
        if end is None and flat:
            end = ("repeats",)
        if end is not None:
            key = (cfg.option, cfg.initial, cfg.goal, cfg.max_loss, tuple(reached), end)
            return key, end[0]
        if count >= _engine.MAX_LADDER:
            return None, "unchecked"
        count = min(_engine.MAX_LADDER, count * 4)


# The most checked settings kept (a sweep's grid is checked once per call).
_CACHE_SIZE = 1024

# No caller's argument: what the memo's last call holds before there is one.
_NO_ARGUMENT = object()


# How a plain value enters a key: an int as itself, a float by its exact
# spelling (which tells 1.0 from 1, and 0.0 from -0.0).
_KEY_OF = {int: int.__index__, float: float.hex}


def _key(value):
    """A key that tells apart every value make_config would take differently,
    or None for anything but a plain int, float, or list or tuple of them:
    those are read anew each time (an iterator is spent once, a subclass's
    conversions may differ). A list and a tuple of the same values give the
    same Config."""
    t = type(value)
    if t is tuple or t is list:
        try:
            return tuple([_KEY_OF[type(v)](v) for v in value])
        except KeyError:
            return None
    f = _KEY_OF.get(t)
    return None if f is None else f(value)


class Memo:
    """Results of a check by the key of its plain arguments: the same
    arguments give the same answer, so a repeated call skips the work.

    Each plain list is read once, into a tuple (the snapshot), and the
    identity key, the value key and make()'s value all come from that one
    reading: another thread that changes a list meanwhile makes another
    call, never a value stored under values it was not made of.

    A repeat with the very same objects is found by their identities (a
    list by its items' identities, so that a list changed since is another
    key and a new list of the same items the same one), without spelling out
    every value; each entry holds the snapshot its identities name, so that
    no other object takes one of them meanwhile.

    A repeat of the last remembered call is found sooner, by comparing each
    argument with that call's snapshot by identity. A list never matches
    there (the snapshot holds its copy, a tuple), so it goes on to the
    identities of its items; every other remembered argument is a plain
    number or a tuple of them, which cannot change."""

    def __init__(self):
        self._done = {}
        self._same = {}
        # (snapshot, value) of the last call remembered: one object, which
        # another thread replaces whole.
        self._last = ((_NO_ARGUMENT,), None)

    @staticmethod
    def snapshot(args):
        """The arguments, each plain list copied once to a tuple."""
        return tuple([tuple(a) if type(a) is list else a for a in args])

    @staticmethod
    def _identity(args, snap):
        if list not in map(type, args):
            return tuple(map(id, args))
        # -1 (no object's id) marks a list's place; each list's length and items follow.
        ids = [-1 if type(a) is list else id(a) for a in args]
        for a, t in zip(args, snap):
            if type(a) is list:
                ids.append(len(t))
                ids.extend(map(id, t))
        return tuple(ids)

    def key(self, *args):
        keys = tuple(_key(a) for a in args)
        return None if None in keys else keys

    def get(self, args, make):
        """make(snapshot)'s value for these arguments (a tuple, as many each
        call), remembered when they are plain."""
        last, value = self._last
        if len(args) == len(last) and all(map(operator.is_, args, last)):
            return value
        snap = self.snapshot(args)
        ids = self._identity(args, snap)
        hit = self._same.get(ids)
        if hit is not None:
            value = hit[0]
        else:
            key = self.key(*snap)
            if key is None:
                return make(snap)
            try:
                value = self._done[key]
            except KeyError:
                value = make(snap)
                if len(self._done) >= _CACHE_SIZE:
                    self._done.clear()
                self._done[key] = value
            if len(self._same) >= _CACHE_SIZE:
                self._same.clear()
            # The snapshot keeps the identities alive.
            self._same[ids] = (value, snap)
        self._last = (snap, value)
        return value


_configs = Memo()


def config(**settings):
    """make_config, remembered for plain settings (a Config is immutable)."""
    return _configs.get(tuple(map(settings.__getitem__, SETTING_NAMES)),
                        lambda snap: make_config(**dict(zip(SETTING_NAMES, snap))))
