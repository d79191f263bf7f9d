"""sweep(): simulate() over a grid of settings (a SweepResult of Cells),
each cell solved too where its chain allows; the grid's axes and its size."""
import itertools
import math

from . import _engine
from .figures import cell_of
from .one_session import checked
from .progress import SESSIONS_PER_SECOND_PER_THREAD, Progress
from .settings import check_count, check_seed, check_threads, ladder
from .solve import TooLarge, solve
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS

DEFAULT_MAX_CELLS = 10_000
# A sweep plays at most this many sessions in all (the command's limit too).
DEFAULT_SESSION_BUDGET = 200_000_000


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


def grid_size(lengths, sessions=1, max_cells=DEFAULT_MAX_CELLS,
              max_sessions=DEFAULT_SESSION_BUDGET):
    """The cells of a grid of these axis lengths and the limit they pass, if
    any: "cells" (more than max_cells), "sessions" (more than max_sessions at
    ``sessions`` a cell) or None. The one size check of a sweep's grid, the
    command's and best()'s field."""
    n_cells = math.prod(lengths)
    if n_cells > max_cells:
        return n_cells, "cells"
    if n_cells * sessions > max_sessions:
        return n_cells, "sessions"
    return n_cells, None


def _grid_size(lengths, cut, sessions, max_cells, max_sessions):
    """ValueError when the grid of these axis lengths is too large; an axis in
    `cut` has more values than its length says."""
    n_cells, over = grid_size(lengths, sessions, max_cells, max_sessions)
    dims = " × ".join(f"{n}+" if i in cut else str(n) for i, n in enumerate(lengths))
    cells = f"at least {n_cells}" if cut else str(n_cells)
    if over == "cells":
        raise ValueError(f"sweep grid of {cells} cells ({dims}) is too large; at most {max_cells}")
    if over == "sessions":
        raise ValueError(f"sweep grid of {cells} cells ({dims}) at {sessions} sessions each "
                         f"is too large; at most {max_sessions} sessions in all")


def sweep(option=(1, 2), progression=([2],), zero_pct=(0,), base_unit=(0.5,), goal=(10,),
          max_loss=(50,), balance=100, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS,
          sessions=20_000, seed=7, threads=None, max_cells=DEFAULT_MAX_CELLS,
          max_sessions=DEFAULT_SESSION_BUDGET, progress=None, *, solve=True, max_work=None):
    """simulate() over option x progression x zero share x base unit x goal x
    maximum loss, in itertools.product order; every cell uses the same seed.
    Each value is read as simulate() reads it (a zero_pct of 1 is 1 %).
    The grid's size is checked from the axes' lengths before any axis is
    read (an iterator without len() is read to at most max_cells + 1 values).
    With ``solve`` each cell is also solved where its chain allows (its Cell's
    ``solved``; None where solve() refuses it, above its cap or past
    ``max_work``, each cell's budget as solve() takes it)."""
    axes = [("option", option), ("progression", progression), ("zero_pct", zero_pct),
            ("base_unit", base_unit), ("goal", goal), ("max_loss", max_loss)]
    lengths = [_axis_length(name, values) for name, values in axes]
    sessions = check_count("sessions", sessions, 1)
    seed = check_seed(seed)
    threads = check_threads(threads)
    max_cells = check_count("max_cells", max_cells, 1)
    max_sessions = check_count("max_sessions", max_sessions, 1)
    if max_work is not None:
        max_work = check_count("max_work", max_work, 1)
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
        grid.append((kw, checked(False, **kw, balance=balance, chips=chips, limits=limits)))
    out = SweepResult()
    out.shape = tuple(sizes)
    total = n_cells * sessions
    bar = Progress(progress, total,
                    total / (SESSIONS_PER_SECOND_PER_THREAD * threads), "sweep")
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
        out.append(cell_of(settings, totals, sessions,
                         plays_like=like if like != len(out) else None))
    out.interrupted = raw["interrupted"] or len(out) < n_cells or out[-1].interrupted
    if solve:
        for (kw, _), cell in zip(grid, out):
            cell.__dict__["solved"] = _solved_cell(kw, balance, chips, limits, max_work)
    return out


def _solved_cell(kw, balance, chips, limits, max_work):
    """A sweep cell's exact figures, or None where it is too large to solve
    within its budget (its sampled figures stand)."""
    try:
        x = solve(**kw, balance=balance, chips=chips, limits=limits, max_work=max_work)
    except TooLarge:
        return None
    return {"success_rate": x.success_rate, "outcomes": dict(x.outcomes),
            "mean_profit": x.mean_profit, "profit_per_staked": x.profit_per_staked,
            "mean_spins": x.mean_spins, "states": x.states}
