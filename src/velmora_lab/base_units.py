"""The summary's best base unit: the settings played, solved at every
multiple of the smallest chip up to the maximum loss."""
import velmora_lab
from velmora_lab.solve import COMMAND_WORK


# The base units the summary's best-unit line solves at most: multiples of
# the smallest chip up to the maximum loss (a first stake above it breaks the floor).
MAX_UNIT_CANDIDATES = 1000
# ... and stops once its solves have passed this many states in all (a few
# seconds), saying how many units it solved.
MAX_UNIT_STATES = 50_000_000


def best_base_unit(settings):
    """The base unit that does best (the highest exact success; the smallest
    of those alike within 1e-12) with the other settings kept, over every
    multiple of the smallest chip up to the maximum loss that passes
    problems(): a dict of base_unit, success_rate, candidates (those that
    pass), solved, refused (those the solve refused) and over_budget (those
    of them refused by the COMMAND_WORK budget rather than by the solve's
    cap), or None where there are more than MAX_UNIT_CANDIDATES multiples."""
    chip = min(settings["chips"])
    count = int(round(settings["max_loss"], 2) * 100) // int(round(chip * 100))
    if count > MAX_UNIT_CANDIDATES:
        return None
    best = None
    candidates = solved = states = over_budget = 0
    for k in range(1, count + 1):
        if states > MAX_UNIT_STATES:
            break
        unit = round(chip * k, 2)
        trial = dict(settings, base_unit=unit)
        if velmora_lab.problems(**trial):
            continue
        candidates += 1
        try:
            x = velmora_lab.solve(**trial, max_work=COMMAND_WORK)
        except ValueError as e:
            # The engine names which limit refused the chain: its cap, or this budget.
            over_budget += "budget" in str(e)
            continue
        solved += 1
        states += x.states
        if best is None or x.success_rate > best[1] + 1e-12:
            best = (unit, x.success_rate)
    return {"base_unit": best and best[0], "success_rate": best and best[1],
            "candidates": candidates, "solved": solved, "refused": candidates - solved,
            "over_budget": over_budget, "smallest_chip": chip, "up_to": unit if states > MAX_UNIT_STATES else None}
