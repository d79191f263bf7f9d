"""simulate(): many sessions of one set of settings, summarised (a Result):
the run's own arguments, the per-session arrays, the engine's run."""
import array
import inspect
import math
import time

from . import _engine
from .figures import result_of
from .one_session import checked, held_generator
from .progress import EXACT_SESSIONS_PER_SECOND, SESSIONS_PER_SECOND_PER_THREAD, Progress
from .settings import (SETTING_NAMES, check_count, check_seed, check_threads,
                       exact_seeds_problem)
from .table import DEFAULT_CHIPS, DEFAULT_LIMITS

# The most sample paths simulate() keeps (each is a list of balances).
MAX_PATHS = _engine.MAX_PATHS
# Far beyond any useful run (10^12 sessions take hours on every core); above
# them a count is a typing slip, refused before the engine sees it.
MAX_SESSIONS = 10**12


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


def run(cfg, sessions, seed, threads, exact, arrays, paths, progress, desc="sessions",
        max_spins=None):
    """One run of a checked Config; returns (raw totals, per-session
    arrays or None; ``arrays`` as _session_arrays' kind).
    Exact mode holds the shared generator for the whole run: its picks draw
    on it as the live run's would, and another thread's draws go in between
    them (at the engine's polls, about every 100 ms), never lost. max_spins:
    the sessions in play are cut once about that many are played in all
    (raw["capped"]); the sessions played to their end count."""
    if exact:
        expected = sessions / EXACT_SESSIONS_PER_SECOND
    else:
        expected = sessions / (SESSIONS_PER_SECOND_PER_THREAD * threads)
    bar = Progress(progress, sessions, expected, desc)
    np_arrays = _session_arrays(sessions, arrays) if arrays else None
    args = dict(settings=cfg.engine_settings(), sessions=sessions, seed=seed, exact=exact,
                threads=1 if exact else threads, paths=paths, arrays=np_arrays,
                progress=bar if bar.active else None, state=held_generator() if exact else None,
                doubles_route=False)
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

    zero_pct is the zero-share field as the user types it in the host's form:
    per cent from 1 on (zero_pct=1 is 1 %, 20 is 20 %), a fraction below 1
    (0.2 is 20 %); the run plays at most 50 %. zero_share(zero_pct) is the
    fraction played, Result.settings["zero_share"].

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
    settings = dict(option=option, progression=progression, zero_pct=zero_pct,
                    base_unit=base_unit, balance=balance, goal=goal, max_loss=max_loss,
                    chips=chips, limits=limits)
    return _simulate(settings, sessions, seed, threads, exact, arrays, paths, progress)[0]


def simulate_within(max_spins, **kwargs):
    """simulate(**kwargs), its sessions in play cut once about ``max_spins``
    passes of the spin loop are played in all (a stake that rounds to nothing
    takes one too): (Result, capped). When capped, the Result has the
    sessions played to their end (fewer than requested, not interrupted)."""
    bound = inspect.signature(simulate).bind(**kwargs)
    bound.apply_defaults()
    knobs = dict(bound.arguments)
    settings = {name: knobs.pop(name) for name in SETTING_NAMES}
    return _simulate(settings, **knobs, max_spins=max_spins)


def _simulate(settings, sessions, seed, threads, exact, arrays, paths, progress, max_spins=None):
    """simulate() with its budget: (Result, capped)."""
    cfg = checked(bool(exact), **settings)
    sessions = check_count("sessions", sessions, 1, MAX_SESSIONS)
    paths = check_count("paths", paths)
    if paths > MAX_PATHS:
        raise ValueError(f"paths must be at most {MAX_PATHS}, not {paths}")
    seed = check_seed(seed)
    threads = check_threads(threads)
    problem = exact and exact_seeds_problem(seed, sessions)
    if problem:
        raise ValueError(problem)
    t0 = time.perf_counter()
    kind = "array" if isinstance(arrays, str) and arrays == "array" else bool(arrays)
    raw, np_arrays = run(cfg, sessions, seed, threads, bool(exact), kind, paths, progress,
                         max_spins=max_spins)
    return result_of(cfg, dict(sessions=sessions, seed=seed, threads=1 if exact else threads,
                               exact=bool(exact)),
                     raw, sessions, time.perf_counter() - t0, np_arrays), raw["capped"]
