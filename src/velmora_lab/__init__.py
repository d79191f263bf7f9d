"""The Velmora strategy lab: whole Velmora sessions on the simulated table, by
the million, exact to the live run.

``session`` plays one session exactly as ``Velmora.Velmora_Strategy`` plays
it on ``host/table.py``'s table (picks drawn from the shared ``random``
generator, which is left as the live run leaves it); ``simulate`` plays many
sessions (exact mode: consecutive table seeds on one thread; fast mode:
independent sessions from per-block streams on all cores) and summarises them;
``sweep`` runs ``simulate`` over a grid of settings; ``best`` ranks the
strategy's own settings for a balance, goal and maximum loss by their solved
figures; ``optimal`` the best any strategy of one bet a spin can do on the
table, solved exactly; ``solve`` gives the exact figures of a set of settings from the
Markov chain of its sessions; ``series`` the exact total of K such sessions
in a row, and with a bankroll that carries over its chance of ruin and where
it ends.
"""
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS, OPTION_NAMES, OUTCOMES
from .settings import Problem, normalise_zero as zero_share
from .figures import Cell, Figure, Result
from .one_session import Session, problems, session
from .simulation import MAX_PATHS, simulate
from .solve import MAX_STATES, Solved, TooLarge, solve
from .grid import sweep
from .series import MAX_SERIES, Bankroll, Series, series
from .ranking import best
from .optimal import MAX_STATES as MAX_OPTIMAL_STATES, Optimal, optimal

__all__ = ["DEFAULT_CHIPS", "DEFAULT_LIMITS", "LIMIT_KINDS", "MAX_PATHS", "OPTION_NAMES",
           "OUTCOMES", "Cell", "Figure", "Problem",
           "Result", "Session", "best", "problems", "session", "simulate", "sweep", "zero_share",
           "MAX_STATES", "Solved", "TooLarge", "solve", "MAX_SERIES", "Bankroll", "Series", "series",
           "MAX_OPTIMAL_STATES", "Optimal", "optimal"]
