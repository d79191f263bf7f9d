"""Settings of a lab run: checked once, normalised exactly as the live run
normalises them, and reduced to the plain numbers the engine works on."""
import math
import operator
from dataclasses import dataclass

# The simulated table's chips and limits (host/table.py takes them from here).
DEFAULT_CHIPS = (0.5, 1, 2, 5, 10, 25, 100)
# Straight up, split, street, corner, double street, dozen or column, even chance.
DEFAULT_LIMITS = (100, 200, 300, 400, 600, 1500, 3000)
LIMIT_KINDS = ("straight up", "split", "street", "corner", "double street",
               "dozen or column", "even chance")

# Labels of the live run's outcomes, then the one for a session the table
# makes impossible (the live run ends it with the table's error).
OUTCOMES = ("Won", "Lost", "Tied", "Table Limit", "Table Error")
OPTION_NAMES = {1: "High/Low + 2DS", 2: "High/Low + 4S"}

# Amounts far below 2^40 keep every two-decimal step of a session inside the
# range where whole cents are provably Python's round(x, 2).
MAX_AMOUNT = 1e9

# The simulated table's names (host/table.py's defaults), as a session's
# record and messages give them.
CASINO, CURRENCY = "Sim Casino", "EUR"


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value!r}")
    return value


def _amount(name, value):
    _real(name, value)
    if not 0 < value <= MAX_AMOUNT:
        raise ValueError(f"{name} must be above 0 and at most {MAX_AMOUNT:g}, not {value!r}")
    return value


def table_cents(name, amount):
    """Whole cents of an amount, as the simulated table takes it (or ValueError)."""
    cents = round(amount * 100)
    if abs(amount * 100 - cents) > 1e-6 * max(1, abs(cents)):
        raise ValueError(f"{name} {amount!r} is not a whole number of cents")
    return int(cents)


def normalise_zero(value):
    """The zero share as the live run takes number[2]."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"zero_pct must be a number, not {type(value).__name__}")
    z = float(value)
    if z > 1.0:
        z = z / 100
    if not z < 0.5:
        z = 0.5
    if not z > 0.0:
        z = 0.0
    return z


def _factors(progression):
    if isinstance(progression, (str, bytes)) or not hasattr(progression, "__iter__"):
        raise TypeError("progression must be a list of factors such as [2] or [2, 3]")
    factors = []
    for f in progression:
        _real("each factor", f)
        if not f > 0:
            raise ValueError(f"the factors must be positive, not {f!r}")
        factors.append(float(f))
    return factors


def _mults(factors, base_unit):
    """Check that no session can go on for ever: past the list the last factor
    repeats, so below 1 (or at 1 on a stake that rounds to nothing) the live
    run would bet nothing, spin after spin."""
    fs = factors or [1.0]
    last = fs[-1]
    m = 1.0
    for f in fs:
        m *= f
    if last < 1.0 or (last == 1.0 and round(base_unit * m, 2) == 0):
        raise ValueError(
            f"progression {factors}: the last factor repeats, so the stakes would shrink to "
            "nothing and a session would never end; the last factor must be at least 1 "
            "and leave a stake of at least one cent")


@dataclass(frozen=True)
class Config:
    option: int
    factors: tuple
    zero_pct: object      # as given
    zero: float           # as the run uses it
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

    @property
    def floor(self):
        return self.initial - self.max_loss

    @property
    def line(self):
        return self.initial + self.goal

    def engine_args(self):
        """The plain numbers the engine takes (every value exact as a double)."""
        return (self.option, [float(f) for f in self.factors], self.zero, float(self.base_unit),
                float(self.initial), float(self.floor), float(self.line), float(self.min_unit),
                list(self.chip_cents), [float(x) for x in self.limits], list(self.limit_cents),
                table_cents("balance", self.balance))

    def settings(self):
        return {
            "option": self.option, "option_name": OPTION_NAMES[self.option],
            "progression": list(self.factors), "zero_pct": self.zero_pct,
            "zero_share": self.zero, "base_unit": self.base_unit, "balance": self.balance,
            "goal": self.goal, "max_loss": self.max_loss, "chips": list(self.chips),
            "limits": list(self.limits),
        }


def make_config(option, progression, zero_pct, base_unit, balance, goal, max_loss, chips, limits):
    if isinstance(option, bool) or option not in (1, 2):
        raise ValueError(f"option must be 1 ({OPTION_NAMES[1]}) or 2 ({OPTION_NAMES[2]}), "
                         f"not {option!r}")
    factors = _factors(progression)
    zero = normalise_zero(zero_pct)
    for name, v in (("base_unit", base_unit), ("balance", balance), ("goal", goal),
                    ("max_loss", max_loss)):
        _amount(name, v)
    table_cents("balance", balance)
    chips = tuple(chips)
    if not chips:
        raise ValueError("a table needs at least one chip value")
    if len(chips) > 16:
        raise ValueError(f"at most 16 chip values, not {len(chips)}")
    chip_cents = []
    for c in chips:
        _amount("each chip", c)
        chip_cents.append(table_cents("chip", c))
    if len(set(chip_cents)) != len(chip_cents):
        raise ValueError("chip values must be distinct")
    limits = tuple(limits)
    if len(limits) != len(LIMIT_KINDS):
        raise ValueError(f"limits needs {len(LIMIT_KINDS)} values: {', '.join(LIMIT_KINDS)}")
    limit_cents = []
    for kind, x in zip(LIMIT_KINDS, limits):
        _amount(f"the {kind} limit", x)
        limit_cents.append(table_cents(f"the {kind} limit", x))
    _mults(factors, base_unit)
    return Config(option=operator.index(option), factors=tuple(factors), zero_pct=zero_pct,
                  zero=zero, base_unit=base_unit, balance=balance, initial=round(balance, 2),
                  goal=round(goal, 2), max_loss=round(max_loss, 2), chips=chips,
                  chip_cents=tuple(chip_cents), limits=limits, limit_cents=tuple(limit_cents),
                  min_unit=min(chips))
