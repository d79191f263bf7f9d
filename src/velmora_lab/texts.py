"""The simulated table's amounts, times and refusals: one definition each, for
host/table.py and the lab, so that a session's texts are the live run's."""
import math


def cents(amount, name="amount", error=ValueError):
    """Whole cents of an amount meant to have at most 2 decimals (else ``error``)."""
    whole = round(amount * 100)
    if abs(amount * 100 - whole) > 1e-6 * max(1, abs(whole)):
        raise error(f"{name} {amount!r} is not a whole number of cents")
    return int(whole)


def money(in_cents):
    return f"{in_cents / 100:.2f}"


def percent(share):
    """A share as the lab's summary and report print it ("n/a" for none)."""
    return "n/a" if share is None or not math.isfinite(share) else f"{share * 100:.2f} %"


def zero_share(share):
    """A zero share played (a fraction) as the lab names it: 1 %, 12.5 %."""
    return f"{share * 100:g} %"


def percent_given(share):
    """A share the user gave, as the lab prints it: to 2 decimals where
    that is the share, else with the digits it takes (12.345 %, 4.94066e-322 %)."""
    shown, full = f"{share * 100:.2f}", f"{share * 100:.6g}"
    return f"{shown if float(shown) == float(full) else full} %"


def amount(x, digits=2):
    """An amount or figure as the lab's summary and report print it, with
    thousands separators ("n/a" for none)."""
    return "n/a" if x is None or not math.isfinite(x) else f"{x:,.{digits}f}"


def format_time(seconds):
    """Whole seconds as H:MM:SS (hours not padded and not capped), as the record gives them."""
    seconds = int(seconds)
    if seconds < 0:
        raise ValueError("duration must be non-negative")
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}"


# The table's refusals.

def chips_refusal(amount, currency, chips):
    return (f"{amount} {currency} cannot be made of the chips {', '.join(map(str, chips))} "
            "(largest first)")


def balance_refusal(balance_cents, chip_cents):
    return f"insufficient balance {money(balance_cents)} for a chip of {money(chip_cents)}"


def limit_refusal(kind, index, on_area_cents, slot_name, limit):
    return (f"{kind} {index}: {money(on_area_cents)} is above the {slot_name} limit "
            f"of {limit}")


def progression(factors):
    """A progression's factors as the form's field takes them: 3,3,4."""
    return ",".join(f"{f:g}" for f in factors)


def count(n, noun, plural=None):
    """n and its noun, singular for one: 1 cell, 2 cells, 1,000 sessions."""
    return f"{n:,} {noun if n == 1 else plural or noun + 's'}"
