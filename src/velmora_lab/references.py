"""References for a lab run on the same table, goal and floor: flat betting
(the settings with no progression), bold play, optimal play (the best of any
one bet a spin, velmora_lab.optimal) and the bound no strategy can beat.
Flat betting and bold play are chains too, solved exactly by the engine's
chain solve (solve()'s and _engine.solve_bold); flat betting is sampled only
where that solve refuses it (past its cap, or its budget within the run's
share).

``references(settings, result, sessions, seed)`` gives them all in the shape
the JSON output holds::

    {"flat": {"success_rate", "success_ci95", "mean_profit", "source"},
     "bold": {"success_rate", "success_ci95", "mean_profit", "source"},
     "bound": {"fair", "with_staked", "source"},
     "optimal": {"success_rate", "success_ci95", "mean_profit", "source", "mean_spins",
                 "states", "sweeps", "policy": [[balance, kind, stake], ...]}}

``source`` says where a reference's figures come from: SOLVED (exact) or
SAMPLED; the bound's is that of the stake total ``with_staked`` stands on
(the settings' exact mean stake where they solve, else the run's sampled
one; ``fair`` needs none). A reference that cannot be had for these
settings (flat betting whose stake rounds to nothing or whose sessions do
not fit in the run's share of spins, bold or optimal play over too many
balances) has ``None`` figures and source and a ``note`` saying why. An
exact figure's ``success_ci95`` is ``[x, x]``; a flat betting sampled
because its solve was refused has a ``note`` saying so.
reference_figures() gives the same references as Figures. None of it needs
numpy.
"""
import math

from . import _engine
from .figures import LOSS_SHARES, SAMPLED, SOLVED, Figure, bound, loss_at_least
from .optimal import TABLE_SETTINGS as OPTIMAL_TABLE, optimal
from .one_session import checked
from .settings import DEFAULTS, make_config
from .simulation import simulate, simulate_within
from .solve import profit_pairs
from .table import LIMIT_KINDS, WON

# Bold play is solved over at most MAX_STATES balances on the chip grid from
# the floor to the goal line (the engine's cap) and refused above, and where
# its sweeps take more than about a second: a far goal under a low
# even-chance limit is a long walk of small steps.
MAX_STATES = _engine.MAX_BOLD_STATES

# Flat betting is simulated within a share of the run's own spins: on one
# thread, so that the sessions that end within the share are the stream's
# first ones, as simulate() with that many sessions plays them.
_last_flat = {}   # the run flat_sessions() played, for references() to take
_last_solved = {}  # flat betting's last solve (or its refusal), by its settings
# Flat betting is solved (solve()'s chain, without the spins: a walk on the
# balance alone) within a budget of the solve's work: the run's share of
# spins, one cell touched for two passes of play, or FLAT_WORK where that is
# more, and at most FLAT_MOST_WORK (about 0.4 s). A long walk of small
# stakes, whose sweeps grow with the square of its length, is then sampled
# within its share rather than kept waiting on.
FLAT_WORK = 20_000_000
FLAT_MOST_WORK = 80_000_000


def _full(settings):
    """The settings of a session: those given (others ignored), the rest their defaults."""
    full = dict(DEFAULTS)
    full.update((k, v) for k, v in settings.items() if k in full)
    return full


def flat_settings(settings):
    """The same settings as simulate() keyword arguments, with no progression."""
    flat = _full(settings)
    flat["progression"] = [1]
    return flat


def flat_solved(settings, work=None):
    """Flat betting on these settings solved exactly: (success rate, mean
    profit) as solve() gives them, or the ValueError the solve raised: past
    its cap or its budget of one step of its sweeps for two of the ``work``
    passes of play (FLAT_WORK to FLAT_MOST_WORK), money it does not solve,
    or settings that cannot be played (sampling them says so too). The last
    one is kept, so that flat_sessions() and references() solve it once."""
    flat = flat_settings(settings)
    key = _flat_key(flat, None, None)
    if key is not None and key in _last_solved:
        return _last_solved[key]
    budget = min(max(FLAT_WORK, int(work or 0) // 2), FLAT_MOST_WORK)
    try:
        cfg = checked(False, **flat)
        raw = _engine.solve_within(settings=cfg.engine_settings(), max_work=budget, spins=False)
        got = (raw["outcomes"][WON], (raw["mean_paid"] - raw["mean_staked"]) / 100)
    except ValueError as e:
        got = e
    _last_solved.clear()
    if key is not None:
        _last_solved[key] = got
    return got


def flat_sessions(settings, spins, most, seed, threads=None):
    """How many flat-betting sessions end within ``spins`` passes of play in
    all, at most ``most``: the stream's first sessions, on one thread (so
    `threads` is not used), cut where the share runs out; references() with
    that many sessions and ``seed`` takes them as played. None when flat
    betting is solved exactly (no session is played), 0 when not even the
    first session ends within the share (references() then says so),
    ``most`` when flat betting cannot be played (references() says why)."""
    if not isinstance(flat_solved(settings, spins), ValueError):
        return None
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


class BoldPlay:
    """Bold play's exact figures: ``success_rate`` and ``mean_profit`` (currency
    units), over the ``states`` balances on the chip grid it reaches; ``method``
    says how they were had."""

    def __init__(self, success_rate, mean_profit, states, method):
        self.success_rate, self.mean_profit = success_rate, mean_profit
        self.states, self.method = states, method

    def __repr__(self):
        return (f"BoldPlay(success_rate={self.success_rate!r}, mean_profit={self.mean_profit!r}, "
                f"states={self.states}, method={self.method!r})")


def _table(settings):
    """The checked settings' start, goal line, floor, smallest chip and
    even-chance limit, in cents."""
    s = _full(settings)
    cfg = make_config(**s)
    return (round(cfg.initial * 100), round(cfg.line * 100), round(cfg.floor * 100),
            min(cfg.chip_cents), cfg.limit_cents[LIMIT_KINDS.index("even chance")])


def bold_play(**settings):
    """Bold play on the settings' table (balance, goal, max_loss, chips, limits,
    as simulate() takes them): at each spin one even-chance stake, the smallest
    multiple of the smallest chip that reaches the goal line on a win or, if
    less, the largest that keeps the balance at or above the floor, within the
    even-chance limit; it stops at the goal line or when no stake fits.
    ValueError over more than MAX_STATES balances, or a walk too long to
    settle within about a second ("too large to solve exactly")."""
    start, line, floor, chip, even = _table(settings)
    # The engine's chain solve, over the balances bold play reaches from the start.
    raw = _engine.solve_bold(start=start, line=line, floor=floor, chip=chip, cap=even)
    return BoldPlay(raw["success_rate"], raw["mean_profit"] / 100, raw["states"], "chain solve")


def reference_risks(settings, share=0.5, which=("flat", "bold")):
    """{"flat": p, "bold": p} (those ``which`` names): each reference's
    exact chance of losing at least ``share`` (one of LOSS_SHARES) of the
    maximum loss on these settings (as loss_at_least counts it), None where
    it is not solved."""
    s = _full(settings)
    cfg = make_config(**s)
    row = LOSS_SHARES.index(share)
    risks = {}
    if "flat" in which:
        risks["flat"] = _flat_risk(s, cfg, row)
    if "bold" in which:
        start, line, floor, chip, even = _table(s)
        try:
            raw = _engine.solve_bold(start=start, line=line, floor=floor, chip=chip, cap=even)
        except ValueError:
            raw = None
        risks["bold"] = None if raw is None else loss_at_least(cfg, raw["profit"])[row][1]
    return risks


def _flat_risk(s, cfg, row):
    """Flat betting's chance of loss_at_least's ``row``, solved within its
    most work, or None."""
    try:
        flat = checked(False, **flat_settings(s))
        raw = _engine.solve_within(settings=flat.engine_settings(), max_work=FLAT_MOST_WORK,
                                   spins=False)
    except ValueError:
        return None
    return loss_at_least(cfg, profit_pairs(raw["profit"]))[row][1]


class _OutOfShare(Exception):
    """Flat betting's sessions do not fit in the run's share."""


def _unavailable(error):
    return {"success_rate": None, "success_ci95": None, "mean_profit": None, "source": None,
            "note": str(error)}


def _exact(rate, mean_profit):
    """A reference's figures where they are solved: each interval the figure itself."""
    return {"success_rate": rate, "success_ci95": [rate] * 2, "mean_profit": mean_profit,
            "source": SOLVED}


def _finite(x):
    return x if isinstance(x, float) and math.isfinite(x) else None


def _flat_sampled(s, sessions, seed, threads, progress):
    """Flat betting simulated (the ``sessions`` flat_sessions() found fit in
    the run's share), or why it cannot be had."""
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
        return {"success_rate": _finite(flat_run.success_rate),
                "success_ci95": list(flat_run.success_ci95),
                "mean_profit": _finite(flat_run.mean_profit), "source": SAMPLED}
    except ValueError as e:
        return _unavailable(f"flat betting cannot be played here: {e}")
    except _OutOfShare:
        return _unavailable("flat betting cannot be had within its share of this run's spins: "
                            "its first session alone takes more")


def optimal_reference(settings):
    """Optimal play on the settings' table as references() gives it, or why
    it cannot be had."""
    try:
        o = optimal(**{k: v for k, v in _full(settings).items() if k in OPTIMAL_TABLE})
    except ValueError as e:
        return dict(_unavailable(e), mean_spins=None, states=None, sweeps=None, policy=None)
    return dict(_exact(o.success_rate, o.mean_profit), mean_spins=o.mean_spins,
                states=o.states, sweeps=o.sweeps, policy=[list(b) for b in o.policy])


def references(settings, result, sessions, seed, *, threads=None, progress=None, solved=None):
    """Flat betting (solved exactly, else simulated with ``sessions`` sessions
    and ``seed``), bold play and optimal play (exact) and the bound, for the
    settings of ``result`` (simulate() keyword arguments in ``settings``);
    ``solved``: those settings' Solved, whose exact mean stake the tighter
    bound then takes (else the run's sampled one). See the module's
    docstring for the shape."""
    s = _full(settings)
    flat_solve = flat_solved(s)
    if not isinstance(flat_solve, ValueError):
        flat = _exact(*(_finite(x) for x in flat_solve))
    else:
        flat = _flat_sampled(s, sessions, seed, threads, progress)
        if "note" not in flat:
            # The one line saying why this figure is sampled, not solved.
            reason = str(flat_solve).split("; sample")[0]
            flat["note"] = f"sampled, not solved: {reason}"
    try:
        b = bold_play(**s)
        bold = _exact(b.success_rate, b.mean_profit)
    except ValueError as e:
        bold = _unavailable(e)
    start, line, floor = (x / 100 for x in _table(s)[:3])
    if solved is not None:
        per_session, source = solved.mean_staked, SOLVED
    else:
        per_session = result.staked / result.sessions if result.sessions else 0.0
        source = SAMPLED
    return {"flat": flat, "bold": bold,
            "bound": {"fair": bound(start, line - start, floor),
                      "with_staked": bound(start, line - start, floor, per_session),
                      "source": source},
            "optimal": optimal_reference(s)}


def reference_figures(refs):
    """references()'s dict as Figures: {"flat", "bold", "optimal": {"success_rate",
    "mean_profit": Figure} (None where the reference cannot be had), "bound":
    {"fair", "with_staked": Figure}}. A sampled success carries its interval;
    an exact figure none."""
    out = {}
    for key in ("flat", "bold", "optimal"):
        ref = refs.get(key)
        if ref is None or ref["success_rate"] is None:
            out[key] = None
            continue
        source = ref.get("source", SOLVED)
        ci = None if source == SOLVED else list(ref["success_ci95"])
        out[key] = {"success_rate": Figure(ref["success_rate"], ci, source),
                    "mean_profit": Figure(ref["mean_profit"], None, source)}
    b = refs["bound"]
    out["bound"] = {"fair": Figure(b["fair"], None, SOLVED),
                    "with_staked": Figure(b["with_staked"], None, b.get("source", SAMPLED))}
    return out
