"""The options that ./scripts/play and ./scripts/lab share: the form's fields,
the run's amounts, the table's chips and seed, with one set of checks and
messages, so that both commands accept and refuse exactly the same input.

The form fields are read as the host's form is read, by the installed
``Velmora.process_velmora_data``; that module imports the host's ``Rotavex``
and ``Live_Graph``, so they must be importable (host/ in this checkout).
Nothing here needs the lab's plotting extras.
"""
import argparse
import math
import random
import sys
from decimal import Decimal, InvalidOperation

import velmora_lab
from velmora_lab import texts
from velmora_lab.solve import COMMAND_WORK
from velmora_lab.settings import (MAX_AMOUNT, NO_FACTORS, SEED_BOUND, SEED_RANGE, ZERO_RANGE,
                                  chips_not_multiples, zero_in_range)
from velmora_lab.table import (CASINO, CURRENCY, DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS,
                               OPTION_NAMES, TABLE)
# Exceptions that a form text can raise while it is parsed; the form reads
# such a text as no factors, the commands refuse it.
_PARSE_ERRORS = (ValueError, TypeError, SyntaxError, OverflowError, RecursionError, MemoryError)


def _velmora():
    import Velmora  # looked up per call: a test may put a double in sys.modules
    return Velmora


def read_form(option=1, progression="", zero_pct=""):
    """(option, factors, zero share) exactly as the live run gets them from the form."""
    opt, factors, zero = _velmora().process_velmora_data({
        "velmora_option": f"option {option}", "velmora_progression": progression,
        "velmora_zero_pct": zero_pct})
    return int(opt.split()[-1]), list(factors), 0.0 if zero is None else zero


# -- one option value each: argparse types ------------------------------------

def as_typed(text):
    """Whether a number's text is one a user types: ASCII, without Python's
    digit grouping (int(), float() and Decimal read 1_0 as 10)."""
    return text.isascii() and "_" not in text


def number(text):
    """The commands' own numbers (not the form's fields, which are read as
    the form reads them): the text as a Decimal, or None when it is none."""
    if not as_typed(text):
        return None
    try:
        return Decimal(text.strip())
    except InvalidOperation:
        return None


def amount(text):
    """A money amount: a positive number with at most 2 decimals, at most the
    lab's MAX_AMOUNT (int stays int)."""
    d = number(text)
    if d is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")
    if not d.is_finite() or d <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} must be a positive amount")
    # Before quantize, which cannot hold a huge exponent (1e9999) to 2 decimals.
    if d > MAX_AMOUNT:
        raise argparse.ArgumentTypeError(
            f"{text!r} is above the largest amount {MAX_AMOUNT:,.0f}")
    if d != d.quantize(Decimal("0.01")):
        raise argparse.ArgumentTypeError(f"{text!r} has more than 2 decimals")
    return int(d) if d == d.to_integral_value() else float(d)


def chips(text):
    values = [amount(piece) for piece in text.split(",") if piece.strip()]
    if not values:
        raise argparse.ArgumentTypeError("the chip set is empty")
    cents = [round(c * 100) for c in values]
    if len(set(cents)) != len(cents):
        raise argparse.ArgumentTypeError(f"{text!r} lists a chip twice")
    smallest = min(cents)
    if any(c % smallest for c in cents):
        # Then the table can make every multiple of the smallest chip.
        raise argparse.ArgumentTypeError(chips_not_multiples(min(values)))
    return values


def limits(text):
    """--limits: the table's limits, one amount per slot of LIMIT_KINDS (how
    many is velmora_lab.problems' check, in the API's words)."""
    return [amount(piece) for piece in text.split(",") if piece.strip()]


def progression(text):
    """The progression field as the form sends it (2, 2,3, 2;3, [3,3,4], ...)."""
    if not text.strip():
        raise argparse.ArgumentTypeError(f"{text!r} {NO_FACTORS}")
    try:
        factors = read_form(progression=text)[1]
    except _PARSE_ERRORS:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a list of factors such as 2,4 or [3,3,4]") from None
    if not all(math.isfinite(f) and f > 0 for f in factors):
        raise argparse.ArgumentTypeError(f"{text!r}: the factors must be positive numbers")
    return text.strip()


def zero_pct(text):
    if not text.strip():
        return ""
    try:
        z = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(z) or not zero_in_range(z):
        raise argparse.ArgumentTypeError(f"{text!r} {ZERO_RANGE}")
    return text.strip()


def zero_pct_number(text):
    """A checked --zero-pct text as the number typed (int when whole; "" is 0)."""
    if not text.strip():
        return 0
    z = float(text)
    return int(z) if z.is_integer() else z


def zero_share(text):
    """The fraction played for a checked --zero-pct text: the number typed,
    read as the API reads zero_pct (the form's reading)."""
    return velmora_lab.zero_share(zero_pct_number(text))


def seed(text):
    """--seed: a whole number the table's generator takes (the lab's session()
    refuses a table seed of 2**63 or more in size, as the table does)."""
    try:
        if not as_typed(text):
            raise ValueError(text)
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not -SEED_BOUND < value < SEED_BOUND:
        raise argparse.ArgumentTypeError(f"{text!r} {SEED_RANGE}")
    return value


def option(text):
    """--option's value, with argparse's own wording for a bad choice."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if value not in OPTION_NAMES:
        raise argparse.ArgumentTypeError(f"invalid choice: {value} (choose from 1, 2)")
    return value


# -- the options on a parser --------------------------------------------------

class Parser(argparse.ArgumentParser):
    """Both commands' parser: a usage error is one line and a pointer to
    --help (not argparse's usage block); status 2."""

    def error(self, message):
        refuse(self, f"{message}; try --help")


def refuse(parser, message):
    """End the command over a setting the user gave: one line, status 2."""
    print(f"{parser.prog}: error: {message}", file=sys.stderr)
    parser.exit(2)


def add_form_options(parser):
    g = parser.add_argument_group("the form (what the user enters in the host)")
    g.add_argument("--option", type=int, choices=(1, 2), default=1,
                   help="1: High/Low + 2DS (3 units on a side, 1 on each of two double "
                        "streets); 2: High/Low + 4S (6 units on a side, 1 on each of four "
                        "streets); default 1")
    g.add_argument("--progression", type=progression, default="2", metavar="FACTORS",
                   help="the progression field, read as the form reads it: the factors "
                        "that multiply the unit, one per step (e.g. 2, 2,3 or [3,3,4]; the "
                        "last one repeats). A spin without a win moves one step up, a win "
                        "that lifts the balance above its peak goes back to the base unit, "
                        "and a win that leaves it at or below its peak keeps the step; "
                        "default 2")
    g.add_argument("--zero-pct", type=zero_pct, default="", metavar="PCT",
                   help="the zero-share field: share of the other stakes also put on zero, "
                        "in per cent when 1 or more (20 = 20%%), else a fraction (0.2 = 20%%); "
                        "the run caps it at 50%%; default empty: no stake on zero")
    return g


def add_run_options(parser):
    g = parser.add_argument_group("the run")
    g.add_argument("--base-unit", type=amount, default=None, metavar="AMOUNT",
                   help="money of one unit at step 0; default the base-unit search's choice")
    g.add_argument("--balance", type=amount, default=100, metavar="AMOUNT",
                   help="starting balance; default 100")
    g.add_argument("--goal", type=amount, default=10, metavar="AMOUNT",
                   help="profit at which the run stops; default 10")
    g.add_argument("--max-loss", type=amount, default=50, metavar="AMOUNT",
                   help="loss the run may not go beyond, at most the balance; default 50")
    return g


def add_table_options(parser, default_chips=DEFAULT_CHIPS):
    g = parser.add_argument_group("the simulated table")
    g.add_argument("--chips", type=chips, default=list(default_chips), metavar="LIST",
                   help="chip values, comma-separated, each a multiple of the smallest"
                        "; default %s" % ",".join(map(str, default_chips)))
    g.add_argument("--seed", type=seed, default=7,
                   help="seed of the wheel and of the strategy's own random picks, below 2**63 "
                        "in size; default 7")
    g.add_argument("--limits", type=limits, default=list(DEFAULT_LIMITS), metavar="LIST",
                   help=f"the table's limits, comma-separated, one per bet kind: "
                        f"{', '.join(LIMIT_KINDS)}; default "
                        f"{','.join(map(str, DEFAULT_LIMITS))}")
    return g


def flag(field):
    """The option of a settings field: max_loss -> --max-loss."""
    return "--" + field.replace("_", "-")


def command_text(problem, name=None):
    """A problem of velmora_lab.problems as the commands word it: its field
    named by its option (or by ``name``)."""
    if problem.field is None:
        return str(problem)
    return problem.as_named(name or flag(problem.field))


def check(parser, opts):
    """The settings' problems (velmora_lab.problems) that the options alone
    show; one ends the command via parser.error (status 2). Without
    --base-unit the search's choice is checked once it is made, and so is
    whether a first bet can ever be placed (each command words that itself)."""
    found = [p for p in velmora_lab.problems(**lab_settings(opts)) if not p.never_bets]
    if found:
        parser.error("; ".join(map(command_text, found)))
    return opts


# -- what the options mean -----------------------------------------------------

class _ChipsOnly:
    """The one host operation the base-unit search asks for: the table's chips."""

    def __init__(self, values):
        self.values = list(values)

    def get_base_units(self, casino, table, currency):
        return list(self.values)


def search_base_unit(opts, casino=CASINO, table=TABLE):
    """(base unit, estimate) of Velmora_Optimal_Base_Unit over the chips, drawn
    as ./scripts/play draws it (the shared generator seeded from --seed)."""
    velmora = _velmora()
    host = velmora.Rotavex
    previous = host.use(_ChipsOnly(opts.chips))
    try:
        random.seed(f"velmora-{opts.seed}")
        return velmora.Velmora_Optimal_Base_Unit(casino, table, CURRENCY, opts.balance,
                                                 opts.goal, opts.max_loss)
    finally:
        host.use(previous)


def lab_settings(opts, base_unit=None):
    """The keyword arguments of velmora_lab.simulate for the settings the
    options name; the zero share as the fraction played."""
    opt, factors, _ = read_form(opts.option, opts.progression)
    unit = opts.base_unit if base_unit is None else base_unit
    return {"option": opt, "progression": factors, "zero_pct": zero_share(opts.zero_pct),
            "base_unit": unit, "balance": opts.balance, "goal": opts.goal,
            "max_loss": opts.max_loss, "chips": tuple(opts.chips), "limits": tuple(opts.limits)}


def describe(settings):
    """One line naming the settings, as a user would read them back."""
    factors = texts.progression(settings["progression"])
    return (f"option {settings['option']} ({OPTION_NAMES[settings['option']]}), progression "
            f"{factors}, zero share {texts.zero_share(settings['zero_pct'])}, base unit "
            f"{settings['base_unit']}, balance {settings['balance']}, goal +{settings['goal']}, "
            f"maximum loss {settings['max_loss']} {CURRENCY}")


# The most steps zero_notes() names.
ZERO_NOTE_STEPS = 12


def zero_notes(text, settings):
    """What the run makes of the zero-share field ``text`` with these
    settings (lab_settings' keywords), in lines: how a fraction or a share
    above the cap reads, and the share the zero stake comes to per step once
    it is raised to whole chips, where that differs from the share asked."""
    from velmora_lab.settings import make_config, stake_steps
    share = settings["zero_pct"]           # the fraction played
    if not share:
        return []
    asked = read_form(zero_pct=text)[2]    # the form's, before the run's cap
    notes = []
    if float(text) < 1:
        notes.append(f"zero share {text.strip()} reads as {texts.zero_share(asked)} (below 1 it "
                     "is a fraction, from 1 on per cent)")
    if asked > share:
        notes.append(f"zero share {texts.zero_share(asked)} is capped to "
                     f"{texts.zero_share(share)}")
    cfg = make_config(**{"limits": velmora_lab.DEFAULT_LIMITS, **settings})
    budget, steps = settings["max_loss"], []
    for i, step in enumerate(stake_steps(cfg, ZERO_NOTE_STEPS)):
        zero, total = step["zero"], step["total"]
        if step["stops"] or total > budget:
            break
        budget -= total
        effective = zero / (total - zero)
        if round(effective * 1000) != round(share * 1000):
            steps.append(f"step {i} {effective * 100:.1f} % ({zero:g} on {total - zero:g})")
    if steps:
        notes.append(f"the zero stake is raised to whole chips of {cfg.min_unit:g}, so the "
                     f"share on zero is, where it differs from {texts.zero_share(share)}: "
                     + ", ".join(steps))
    return notes


def solved_chance(opts, base_unit):
    """The line ./scripts/play prints beside the search's estimate: the exact
    chance of the settings actually played, from the chain of their
    sessions; where the solve refuses them (above its cap), the lab's
    sampled estimate, with the solve's reason."""
    try:
        x = velmora_lab.solve(**lab_settings(opts, base_unit), max_work=COMMAND_WORK)
    except ValueError as e:
        return f"{lab_estimate(opts, base_unit)} (not solved: {e})"
    return (f"the exact chance of these settings: {x.success_rate * 100:.2f} % to reach the "
            f"goal (solved over {x.states:,} states of their sessions as the live run plays "
            f"them)")


def lab_estimate(opts, base_unit, sessions=100_000):
    """The line ./scripts/play prints beside the search's estimate: the lab's
    chance for the settings actually played (fast mode: the shared generator
    and so the run that follows are left untouched)."""
    try:
        r = velmora_lab.simulate(**lab_settings(opts, base_unit), sessions=sessions,
                                 seed=opts.seed, progress=False)
    except ValueError as e:
        return f"the lab cannot estimate these settings: {e}"
    low, high = r.success_ci95
    return (f"the lab's estimate for these settings: {r.success_rate * 100:.2f} % to reach the "
            f"goal (95 % interval {low * 100:.2f}-{high * 100:.2f} %, {r.sessions} sessions "
            f"played as the live run plays them)")
