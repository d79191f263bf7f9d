"""References for a lab run on the same table, goal and floor: flat betting
(the settings with no progression), bold play (computed exactly) and the bound
no strategy can beat.

``references(settings, result, sessions, seed)`` gives all three in the shape
the JSON output holds::

    {"flat": {"success_rate", "success_ci95", "mean_profit"},
     "bold": {"success_rate", "success_ci95", "mean_profit"},
     "bound": {"fair", "with_staked"}}

A reference that cannot be had for these settings (flat betting whose stake
rounds to nothing or whose sessions do not fit in the run's share of spins,
bold play over too many balances) has ``None`` figures and a ``note`` saying
why. Bold play needs no numpy: without it, it is solved in plain Python.
"""
import importlib
import inspect
import math

from ._api import WHEEL_EDGE, simulate, simulate_within
from ._config import LIMIT_KINDS, make_config


def _numpy():
    """numpy, imported when bold play is first solved (a run's other
    references do not need it), or None on a plain install."""
    try:
        return importlib.import_module("numpy")
    except ImportError:
        return None

# An even-chance stake wins with this probability (it pays 1 to 1, so its mean
# return 2p - 1 is the wheel's edge).
EVEN_CHANCE_WIN = (1 + WHEEL_EDGE) / 2

# Bold play's balances are solved directly up to DENSE_STATES of them (a
# dense system), by value iteration up to MAX_STATES, and refused above: the
# sweeps value iteration needs grow with the square of the distance from floor
# to goal in even-chance limits, so a far goal costs seconds per sweep.
DENSE_STATES = 1500
MAX_STATES = 40_000
TOLERANCE = 1e-12
# The most balance updates value iteration may make (about ten seconds), and
# without numpy, in plain Python, over the balances reachable from the start.
MAX_WORK = 2_000_000_000
MAX_PLAIN_WORK = 5_000_000

# Flat betting is simulated within a share of the run's own spins: on one
# thread, so that the sessions that end within the share are the stream's
# first ones, as simulate() with that many sessions plays them.
_last_flat = {}   # the run flat_sessions() played, for references() to take

_SIMULATE = inspect.signature(simulate).parameters
# The names of simulate()'s settings (everything before the run's own knobs).
SETTING_NAMES = tuple(_SIMULATE)[:tuple(_SIMULATE).index("sessions")]


def _full(settings):
    """simulate()'s settings: those given (others ignored), the rest its defaults."""
    full = {name: _SIMULATE[name].default for name in SETTING_NAMES}
    full.update((k, v) for k, v in settings.items() if k in full)
    return full


def flat_settings(settings):
    """The same settings as simulate() keyword arguments, with no progression."""
    flat = _full(settings)
    flat["progression"] = [1]
    return flat


def flat_sessions(settings, spins, most, seed, threads=None):
    """How many flat-betting sessions end within ``spins`` passes of play in
    all, at most ``most``: the stream's first sessions, on one thread (so
    `threads` is not used), cut where the share runs out; references() with
    that many sessions and ``seed`` takes them as played. 0 when not even
    the first session ends within the share (references() then says so),
    ``most`` when flat betting cannot be played (references() says why)."""
    flat = flat_settings(settings)
    try:
        run, _ = simulate_within(max(1, spins), **flat, sessions=most, seed=seed, threads=1,
                                 progress=False)
    except ValueError:
        return most
    if run.interrupted:
        raise KeyboardInterrupt
    _last_flat.clear()
    key = _flat_key(flat, run.sessions, seed)
    if key is not None and run.sessions:
        _last_flat[key] = run
    return run.sessions


def _flat_key(flat, sessions, seed):
    """What a flat run is played from, as a key (None when it is not plain)."""
    try:
        key = (repr(sorted(flat.items())), sessions, seed)
        hash(key)
        return key
    except TypeError:
        return None


def bound(balance, goal, floor, staked=None):
    """The best success rate any strategy can have: every stake returns 36/37 of
    itself on average, a lost session ends at or above ``floor`` and a won one at
    or above balance + goal, so P(won) <= (E[final] - floor) / (balance + goal -
    floor). With E[final] <= balance this is the fair bound; with the mean stake
    total per session ``staked`` (E[final] = balance - staked / 37) it is tighter."""
    span = balance + goal - floor
    if not span > 0:
        raise ValueError(f"the goal line {balance + goal} must lie above the floor {floor}")
    fair = min(1.0, max(0.0, (balance - floor) / span))
    if staked is None:
        return fair
    return min(1.0, max(0.0, (balance - floor + WHEEL_EDGE * staked) / span))


class BoldPlay:
    """Bold play's exact figures: ``success_rate`` and ``mean_profit`` (currency
    units), over ``states`` balances on the chip grid."""

    def __init__(self, success_rate, mean_profit, states, method):
        self.success_rate, self.mean_profit = success_rate, mean_profit
        self.states, self.method = states, method

    def __repr__(self):
        return (f"BoldPlay(success_rate={self.success_rate!r}, mean_profit={self.mean_profit!r}, "
                f"states={self.states}, method={self.method!r})")


def _bold_chain(start, line, floor, chip, cap):
    """Bold play's balances (cents) from ``start`` on the grid start + k*chip,
    and per balance its stake, the index of the balance after a win and after a
    loss (-1: the session ended), and the final balance after a winning stake."""
    low = max(floor, 0)
    k_lo = -((start - low) // chip)
    k_hi = -((start - line) // chip) - 1          # the last balance below the line
    n = k_hi - k_lo + 1
    if n > MAX_STATES:
        raise ValueError(f"bold play over {n:,} balances on the {chip / 100:g} chip grid is too "
                         f"large to solve exactly (at most {MAX_STATES:,})")
    bal = [start + chip * k for k in range(k_lo, k_hi + 1)]
    stake, win, lose, up = [], [], [], []
    for b in bal:
        reach = -((b - line) // chip) * chip      # smallest multiple reaching the line
        room = (min(b - floor, b) // chip) * chip
        s = max(min(reach, room, cap), 0)
        stake.append(s)
        up.append(b + s)
        win.append(-1 if b + s >= line else (b + s - bal[0]) // chip)
        lose.append((b - s - bal[0]) // chip)
    return bal, stake, win, lose, up


def _table(settings):
    """The checked settings' start, goal line, floor, smallest chip and
    even-chance limit, in cents."""
    s = _full(settings)
    cfg = make_config(s["option"], s["progression"], s["zero_pct"], s["base_unit"], s["balance"],
                      s["goal"], s["max_loss"], s["chips"], s["limits"])
    start = round(cfg.initial * 100)
    return (start, start + round(cfg.goal * 100), start - round(cfg.max_loss * 100),
            min(cfg.chip_cents), cfg.limit_cents[LIMIT_KINDS.index("even chance")])


def bold_play(**settings):
    """Bold play on the settings' table (balance, goal, max_loss, chips, limits,
    as simulate() takes them): at each spin one even-chance stake, the smallest
    multiple of the smallest chip that reaches the goal line on a win or, if
    less, the largest that keeps the balance at or above the floor, within the
    even-chance limit; it stops at the goal line or when no stake fits."""
    start, line, floor, chip, even = _table(settings)
    chain = _bold_chain(start, line, floor, chip, (even // chip) * chip)
    p = EVEN_CHANCE_WIN
    q = 1 - p
    np = _numpy()
    if np is None:
        u, v, n = _iterate_plain(*chain, start, p, q)
        return BoldPlay(u, (v - start) / 100, n, "value iteration")
    bal, stake, win, lose, up = (np.array(x, dtype=np.int64) for x in chain)
    n = bal.size
    bets = stake > 0
    # Per balance: U = P(reach the line), V = E[final balance]; a balance with
    # no stake ends there (U = 0, V = itself).
    r_u = np.where(bets & (win < 0), p, 0.0)
    r_v = np.where(bets, np.where(win < 0, p * up, 0.0), bal.astype(float))
    if n <= DENSE_STATES:
        a = np.eye(n)
        rows = np.flatnonzero(bets)
        inner = rows[win[rows] >= 0]
        np.add.at(a, (inner, win[inner]), -p)
        np.add.at(a, (rows, lose[rows]), -q)
        u, v = np.linalg.solve(a, np.stack([r_u, r_v], axis=1)).T
        method = "linear system"
    else:
        u, v = _iterate(r_u, r_v, bets, win, lose, p, q)
        method = "value iteration"
    i = int(np.flatnonzero(bal == start)[0])
    return BoldPlay(float(u[i]), float((v[i] - start) / 100), n, method)


def _iterate(r_u, r_v, bets, win, lose, p, q):
    """U and V by value iteration until the error left, estimated from the
    rate at which the changes shrink, is below TOLERANCE (V relative to its
    size): the change of one sweep alone overstates a slow chain's accuracy."""
    np = _numpy()
    n = r_u.size
    sink = n                                      # an ended session adds nothing more
    w = np.where(bets & (win >= 0), win, sink)
    lo = np.where(bets, lose, sink)
    x = np.zeros((n + 1, 2))
    r = np.stack([r_u, r_v], axis=1)
    scale = np.array([1.0, max(1.0, float(np.abs(r_v).max()))])
    sweeps = max(1, MAX_WORK // n)
    # The change of each sweep is P times the last one, so it never grows;
    # the first has no rate to go by.
    previous = None
    for _ in range(sweeps):
        new = r + p * x[w] + q * x[lo]
        change = float((np.abs(new - x[:n]).max(axis=0) / scale).max())
        x[:n] = new
        if change == 0:
            return x[:n, 0], x[:n, 1]
        rate = change / previous if previous else 1.0
        if rate < 1 and change * rate / (1 - rate) < TOLERANCE:
            return x[:n, 0], x[:n, 1]
        previous = change
    raise ValueError(f"bold play over {n:,} balances did not settle to {TOLERANCE:g} in "
                     f"{sweeps:,} sweeps")


def _iterate_plain(bal, stake, win, lose, up, start, p, q):
    """_iterate without numpy, Gauss-Seidel over the balances reachable from
    the start: (U, V) of the start and the balances solved over."""
    first = bal.index(start)
    order, seen = [first], {first}
    for i in order:
        if stake[i] > 0:
            for j in (win[i], lose[i]):
                if j >= 0 and j not in seen:
                    seen.add(j)
                    order.append(j)
    n = len(bal)
    u, v = [0.0] * n, [float(b) for b in bal]
    moving = [i for i in order if stake[i] > 0]
    if not moving:
        return u[first], v[first], len(order)
    scale = max(1.0, float(max(max(up), max(bal))))  # V's changes are relative to it
    sweeps = max(1, MAX_PLAIN_WORK // len(moving))
    previous = None
    for _ in range(sweeps):
        change = 0.0
        for i in moving:
            w, lo = win[i], lose[i]
            nu = p * (1.0 if w < 0 else u[w]) + q * u[lo]
            nv = p * (up[i] if w < 0 else v[w]) + q * v[lo]
            change = max(change, abs(nu - u[i]), abs(nv - v[i]) / scale)
            u[i], v[i] = nu, nv
        if change == 0:
            break
        rate = change / previous if previous else 1.0
        if rate < 1 and change * rate / (1 - rate) < TOLERANCE:
            break
        previous = change
    else:
        raise ValueError(f"bold play over {len(order):,} balances did not settle to "
                         f"{TOLERANCE:g} in {sweeps:,} sweeps")
    return u[first], v[first], len(order)


class _OutOfShare(Exception):
    """Flat betting's sessions do not fit in the run's share."""


def _unavailable(error):
    return {"success_rate": None, "success_ci95": None, "mean_profit": None, "note": str(error)}


def _finite(x):
    return x if isinstance(x, float) and math.isfinite(x) else None


def references(settings, result, sessions, seed, *, threads=None, progress=None):
    """Flat betting (simulated with ``sessions`` sessions and ``seed``), bold play
    (exact) and the bound, for the settings of ``result`` (simulate() keyword
    arguments in ``settings``); see the module's docstring for the shape."""
    s = _full(settings)
    try:
        if not sessions:   # flat_sessions found none fits in the share
            raise _OutOfShare
        # The sessions flat_sessions() played are these (fast mode's results
        # are the same on any thread count), else they are played now.
        flat_run = _last_flat.pop(_flat_key(flat_settings(s), sessions, seed), None)
        if flat_run is None:
            flat_run = simulate(**flat_settings(s), sessions=sessions, seed=seed,
                                threads=threads, progress=progress)
        if flat_run.interrupted:
            # Ctrl-C stops the references as it stops Python: no half reference.
            raise KeyboardInterrupt
        flat = {"success_rate": _finite(flat_run.success_rate),
                "success_ci95": list(flat_run.success_ci95),
                "mean_profit": _finite(flat_run.mean_profit)}
    except ValueError as e:
        flat = _unavailable(f"flat betting cannot be played here: {e}")
    except _OutOfShare:
        flat = _unavailable("flat betting cannot be had within its share of this run's spins: "
                            "its first session alone takes more")
    try:
        b = bold_play(**s)
        bold = {"success_rate": b.success_rate, "success_ci95": [b.success_rate] * 2,
                "mean_profit": b.mean_profit}
    except ValueError as e:
        bold = _unavailable(e)
    start, line, floor = (x / 100 for x in _table(s)[:3])
    per_session = result.staked / result.sessions if result.sessions else 0.0
    return {"flat": flat, "bold": bold,
            "bound": {"fair": bound(start, line - start, floor),
                      "with_staked": bound(start, line - start, floor, per_session)}}
