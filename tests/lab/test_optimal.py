"""Optimal play: the optimum is bold play where only even chances can be bet
and the limit never binds, the best of every stationary policy on tiny
grids, its policy's own chance as a chain, and between bold play and the
fair bound; the table is checked and refused as every entry refuses it."""
import itertools
import json

import pytest

import velmora_lab
from velmora_lab import references
from velmora_lab.table import LIMIT_KINDS

np = pytest.importorskip("numpy")

# Pockets a bet of each kind wins on, in LIMIT_KINDS order, and its net odds.
POCKETS = (1, 2, 3, 4, 6, 12, 18)
ODDS = (35, 17, 11, 8, 5, 2, 1)


def makes(chips_cents, cents):
    """Whether the table's greedy split (largest chips first) makes ``cents``."""
    for c in sorted(chips_cents, reverse=True):
        cents %= c
    return cents == 0


def grid(settings):
    """The table as optimal play sees it: (start, line, floor, chip, chips,
    limits) in cents and its balances, ascending."""
    s = dict(references._full(settings))
    start = round(s["balance"] * 100)
    line, floor = start + round(s["goal"] * 100), start - round(s["max_loss"] * 100)
    chips = [round(c * 100) for c in s["chips"]]
    limits = [round(x * 100) for x in s["limits"]]
    chip, low = min(chips), max(floor, 0)
    k_lo, k_hi = -((start - low) // chip), -((start - line) // chip) - 1
    balances = [start + chip * k for k in range(k_lo, k_hi + 1)]
    return start, line, floor, chip, chips, limits, balances


def bets(settings):
    """Every bet at each balance, none pruned: [(kind, stake cents), ...] per balance."""
    start, line, floor, chip, chips, limits, balances = grid(settings)
    out = []
    for b in balances:
        room = min(b - floor, b) // chip
        out.append([(k, m * chip) for m in range(1, room + 1) for k in range(7)
                    if m * chip <= limits[k] and makes(chips, m * chip)])
    return out


def chain(settings, policy):
    """A stationary policy (a (kind, stake) or None per balance) solved as a
    dense linear system: per balance (P(reach the line), mean spins, mean
    profit cents)."""
    start, line, floor, chip, chips, limits, balances = grid(settings)
    n = len(balances)
    a, r = np.eye(n), np.zeros((n, 3))
    for i, bet in enumerate(policy):
        if bet is None:
            continue
        k, s = bet
        p = POCKETS[k] / 37
        up = balances[i] + s * ODDS[k]
        r[i] = (p if up >= line else 0.0, 1.0, p * s * ODDS[k] - (1 - p) * s)
        if up < line:
            a[i, (up - balances[0]) // chip] -= p
        a[i, (balances[i] - s - balances[0]) // chip] -= 1 - p
    return np.linalg.solve(a, r), balances.index(start)


def engine_policy(opt, settings):
    by_balance = {round(b.balance * 100): (LIMIT_KINDS.index(b.kind), round(b.stake * 100))
                  for b in opt.policy}
    return [by_balance.get(b) for b in grid(settings)[-1]]


ONLY_EVEN = [100] * 6  # with chips of at least 1: no other kind can be bet

NOT_BINDING = [
    dict(balance=100, goal=10, max_loss=50, chips=[1, 5], limits=[0.5] * 6 + [60]),
    dict(balance=30, goal=17, max_loss=30, chips=[1], limits=[0.5] * 6 + [47]),
    dict(balance=20.5, goal=13, max_loss=12.5, chips=[0.5, 2], limits=[0.25] * 6 + [25.5]),
    dict(balance=500, goal=300, max_loss=400, chips=[1, 25, 100], limits=[0.5] * 6 + [700]),
]


@pytest.mark.parametrize("settings", NOT_BINDING)
def test_with_even_chances_only_and_no_binding_limit_it_is_bold_play(settings):
    opt = velmora_lab.optimal(**settings)
    assert {b.kind for b in opt.policy} == {"even chance"}
    assert opt.success_rate == pytest.approx(references.bold_play(**settings).success_rate,
                                             abs=1e-12)


TINY = [
    dict(balance=2, goal=2, max_loss=2, chips=[1], limits=[100] * 7),
    dict(balance=3, goal=1, max_loss=3, chips=[1], limits=[1, 2, 1, 3, 2, 1, 3]),
    dict(balance=2, goal=3, max_loss=2, chips=[1, 3], limits=[1] * 4 + [3] * 3),
    dict(balance=0.08, goal=0.04, max_loss=0.06, chips=[0.02, 0.06], limits=[0.01] * 3 + [1] * 4),
]


@pytest.mark.parametrize("settings", TINY)
def test_on_tiny_grids_it_is_the_best_stationary_policy_and_ties_follow_the_rule(settings):
    choices = [b or [None] for b in bets(settings)]
    assert np.prod([len(c) for c in choices]) <= 50_000
    best, start_at = -1.0, None
    for policy in itertools.product(*choices):
        values, start_at = chain(settings, policy)
        best = max(best, values[start_at, 0])
    opt = velmora_lab.optimal(**settings)
    assert opt.success_rate == pytest.approx(best, abs=1e-12)
    # The policy's bet is, of those within 1e-13 of the best, the smallest
    # stake and then the likeliest kind.
    own = engine_policy(opt, settings)
    values, _ = chain(settings, own)
    _, line, _, chip, _, _, balances = grid(settings)
    for i, here in enumerate(bets(settings)):
        def worth(bet):
            k, s = bet
            p, up = POCKETS[k] / 37, balances[i] + s * ODDS[k]
            won = 1.0 if up >= line else values[(up - balances[0]) // chip, 0]
            return p * won + (1 - p) * values[(balances[i] - s - balances[0]) // chip, 0]
        if not here:
            assert own[i] is None
            continue
        top = max(map(worth, here))
        tied = [b for b in here if worth(b) >= top - 1e-13]
        assert own[i] == min(tied, key=lambda b: (b[1], -b[0]))


TABLES = [
    {},
    dict(goal=150),
    dict(goal=60, limits=[1, 2, 3, 4, 6, 15, 2]),          # every limit binds
    dict(balance=100.3, goal=7.5, max_loss=20, chips=[0.5, 1]),
    dict(balance=30, goal=20, max_loss=30, chips=[1, 5], limits=ONLY_EVEN + [3]),
    # A walk of single chips, whose sweeps would crawl: its values solved directly.
    dict(balance=60, goal=140, max_loss=60, chips=[1], limits=[1] * 7),
]


@pytest.mark.parametrize("settings", TABLES)
def test_its_policy_as_a_chain_gives_the_optimum_between_bold_play_and_the_fair_bound(settings):
    opt = velmora_lab.optimal(**settings)
    values, i = chain(settings, engine_policy(opt, settings))
    won, spins, profit = values[i]
    assert opt.success_rate == pytest.approx(won, abs=1e-12)
    assert opt.mean_spins == pytest.approx(spins, rel=1e-10)
    assert opt.mean_profit == pytest.approx(profit / 100, abs=1e-9)
    bold = references.bold_play(**settings).success_rate
    start, line, floor = grid(settings)[:3]
    assert bold - 1e-12 <= opt.success_rate <= references.bound(
        start / 100, (line - start) / 100, floor / 100) == opt.fair_bound
    assert opt.states == len(grid(settings)[-1]) and opt.sweeps >= 1
    assert json.loads(json.dumps(opt.to_dict()))["policy"][0] == list(opt.policy[0])


@pytest.mark.parametrize("settings, words", [
    (dict(max_loss=200), "max_loss 200 is above the balance 100: the table does not lend"),
    (dict(chips=[1, 2.5]), "chips: every chip must be a whole multiple of the smallest"),
    (dict(goal=0), "goal must be above 0"),
    (dict(balance=1e5, goal=1e5, max_loss=1e5, chips=[1]),
     f"is too large to solve exactly (at most {velmora_lab.MAX_OPTIMAL_STATES})"),
])
def test_a_table_it_cannot_solve_is_refused_saying_why(settings, words):
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")) as e:
        velmora_lab.optimal(**settings)
    # Only a cap is TooLarge: a caller may sample instead of that.
    assert isinstance(e.value, velmora_lab.TooLarge) == ("too large" in words)


def test_ctrl_c_stops_a_long_solve():
    from test_lab_interrupt import child
    # Some 20,000 balances: every sweep over every stake takes a good part of a second.
    code = ("import signal, time, velmora_lab\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "print('running', flush=True)\n"
            "t = time.perf_counter()\n"
            "try:\n"
            "    velmora_lab.optimal(balance=5000, goal=4999, max_loss=5000)\n"
            "except KeyboardInterrupt:\n"
            "    print('stopped', time.perf_counter() - t < 1.5)\n")
    assert child(code, delay=0.5).split("\n")[-2] == "stopped True"
