"""The settings' own solve: its figures (or why there are none) and the
page's one line on it."""
import inspect

import velmora_lab
from velmora_lab.present.report.page import money
from velmora_lab.solve import COMMAND_WORK
from velmora_lab.texts import percent as _pct

# solve()'s keywords, read from the settings the report is given.
SOLVE_NAMES = tuple(name for name, p in inspect.signature(velmora_lab.solve).parameters.items()
                    if p.kind is not p.KEYWORD_ONLY)


def solved_for(settings):
    """(solve()'s figures of the settings, None), or (None, the one line of
    its refusal) where solve() refuses them (its cap on states, or what the
    fast mode refuses)."""
    try:
        return velmora_lab.solve(**{k: settings[k] for k in SOLVE_NAMES if k in settings},
                                 max_work=COMMAND_WORK), None
    except ValueError as error:
        return None, str(error)


def solved_or_refusal(settings, solved):
    """(the figures, None) or (None, the one line of the refusal), from
    ``solved`` as render() is given it: solve()'s figures, the ValueError it
    raised, or None to solve the settings here."""
    if solved is None:
        return solved_for(settings)
    if isinstance(solved, BaseException):
        return None, str(solved)
    return solved, None


def _duration(seconds):
    ms = seconds * 1000
    return f"{ms:.2g} ms" if ms < 10 else f"{ms:,.0f} ms"


def solved_line(solved, refusal):
    """The page's one line on the solve: its headline figures, or why the
    charts are sampled only."""
    if solved is None:
        return f"Not solved exactly: {refusal}. The charts below are sampled only."
    return (f"Solved exactly from the chain of these settings ({solved.states:,} states, "
            f"{_duration(solved.elapsed_seconds)}): success {_pct(solved.success_rate)}, "
            f"mean profit {money(solved.mean_profit)}. Each chart says which of its figures "
            "are exact and which sampled.")
