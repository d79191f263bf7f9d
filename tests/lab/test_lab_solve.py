"""velmora_lab.solve(): the chain solve against a plain-Python reading of the
session's rules (every result sequence on tiny settings; a dense linear solve
where wins can lower the balance), against simulate() within 4.5 sigma, and
its checks against simulate()'s."""
import functools
import math

import numpy as np
import pytest

import velmora_lab
from velmora_lab import DEFAULT_CHIPS, DEFAULT_LIMITS, OUTCOMES, grid, references

# Each spin's four classes: the side, a cover, zero, nothing.
SIDE, COVER, ZERO, MISS = 18 / 37, 12 / 37, 1 / 37, 6 / 37
EVEN, DOUBLE_STREET, STREET, STRAIGHT = 6, 4, 2, 0   # limit slots


class Plain:
    """The session's money in plain Python, as the live run computes it
    (floats through round(x, 2)), the table in cents; nothing of the engine."""

    def __init__(self, option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100,
                 goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS):
        self.option, self.factors = option, [float(f) for f in progression]
        self.zero = velmora_lab.zero_share(zero_pct)
        self.base, self.chips, self.limits = base_unit, sorted(chips, reverse=True), limits
        self.initial = round(balance, 2)
        # money compared in whole cents, as the live run compares it
        self.floor = round(self.initial - round(max_loss, 2), 2)
        self.line = round(self.initial + round(goal, 2), 2)
        self.flat = self.factors[-1] == 1.0

    @functools.cache
    def step(self, idx):
        m = 1.0
        for j in range(idx):
            m *= self.factors[min(j, len(self.factors) - 1)]
        u = round(self.base * m, 2)
        if self.option == 1:
            side, cover, n, ret, slot = 3 * u, u, 2, 6, DOUBLE_STREET
            no_zero = (side + 2 * cover) + 0 * 0.0
        else:
            side, cover, n, ret, slot = 6 * u, u, 4, 12, STREET
            no_zero = (side + 0 * 0.0) + 4 * cover
        zraw = self.zero * no_zero
        mc = min(self.chips)
        z = 0.0 if zraw <= 0 else round(math.ceil(zraw / mc - 1e-12) * mc, 2)
        total = round(no_zero + z, 2)
        stakes = [(side, EVEN, 2, 1), (cover, slot, ret, n), (z, STRAIGHT, 36, 1)]
        limit = any(s > 0 and not round(s, 2) <= self.limits[k] for s, k, _, _ in stakes)
        refused, placed = False, 0
        for s, k, _, count in stakes:
            c = round(round(s, 2) * 100)
            if c <= 0:
                continue
            placed += count * c
            rest = c
            for chip in self.chips:
                rest -= (rest // round(chip * 100)) * round(chip * 100)
            refused |= rest != 0 or c > round(self.limits[k] * 100)
        credits = [round(r * s, 2) for s, _, r, _ in stakes]
        return dict(total=total, limit=limit, refused=refused, placed=placed, credits=credits,
                    zero=z > 0)

    def key(self, idx):
        """Past a last factor of 1 the steps repeat."""
        return min(idx, len(self.factors)) if self.flat else idx

    def before(self, b, idx):
        """None (bet), or how the session ends before it: (outcome, balance)."""
        st = self.step(self.key(idx))
        if round(b - st["total"], 2) < self.floor:
            return ("Lost" if b < self.initial else self.label(b)), b
        if b >= self.line or st["limit"]:
            return self.label(b), b
        if st["refused"] or round(b * 100) < st["placed"]:
            return "Table Error", b
        return None

    def label(self, b):
        if b >= self.line:
            return "Won"
        if b < self.floor:
            return "Lost"
        return "Tied" if b == self.initial else "Table Limit"

    def spins(self, b, peak, idx):
        """[(probability, balance, peak, step, ended)] of one spin."""
        st = self.step(self.key(idx))
        b = round(b - st["total"], 2)
        out = []
        classes = [(SIDE, 0), (COVER, 1)] + ([(ZERO, 2)] if st["zero"] else [])
        for p, part in classes:
            b2 = round(b + st["credits"][part], 2)
            out.append((p, b2, max(peak, b2), 0 if b2 > peak else idx))
        out.append((MISS + (0 if st["zero"] else ZERO), b, peak, self.key(idx + 1)))
        return [(p, b2, pk, k, b2 < self.floor or b2 >= self.line) for p, b2, pk, k in out]


def enumerate_all(plain, max_spins=14):
    """Every result sequence, as a recursion over the four classes: the
    outcome probabilities, the final profit's distribution (cents), the
    distribution of the spins with a stake; what is left unfinished after
    max_spins."""
    outcomes, profits, lengths = dict.fromkeys(OUTCOMES, 0.0), {}, {}
    left = 0.0

    def ends(label, b, p, spun):
        outcomes[label] += p
        c = round((b - plain.initial) * 100)
        profits[c] = profits.get(c, 0.0) + p
        lengths[spun] = lengths.get(spun, 0.0) + p

    def walk(b, peak, idx, p, n, spun):
        nonlocal left
        ended = plain.before(b, idx)
        if ended:
            ends(ended[0], b, p, spun)
            return
        if n == max_spins:
            left += p
            return
        spun += plain.step(plain.key(idx))["placed"] > 0
        for q, b2, pk, k, stop in plain.spins(b, peak, idx):
            if stop:
                ends(plain.label(b2), b2, p * q, spun)
            else:
                walk(b2, pk, k, p * q, n + 1, spun)

    walk(plain.initial, plain.initial, 0, 1.0, 0, 0)
    return outcomes, profits, sorted(lengths.items()), left


def dense(plain):
    """The chain over every state the plain rules reach, solved with numpy:
    the outcome probabilities, the final profit's distribution (cents) and
    the spins' median and 99th percentile (round by round: a step that
    places nothing takes no spin)."""
    start = (plain.initial, plain.initial, 0)
    index, order, todo = {start: 0}, [start], [start]
    edges, ends = [], []        # (from, to, p); (from, label, cents, p)
    stakes = set()              # the states that bet a stake
    while todo:
        s = todo.pop()
        i = index[s]
        ended = plain.before(s[0], s[2])
        if ended:
            ends.append((i, ended[0], round((ended[1] - plain.initial) * 100), 1.0))
            continue
        if plain.step(plain.key(s[2]))["placed"] > 0:
            stakes.add(i)
        for q, b2, pk, k, stop in plain.spins(*s):
            if stop:
                ends.append((i, plain.label(b2), round((b2 - plain.initial) * 100), q))
                continue
            t = (b2, pk, k)
            if t not in index:
                index[t] = len(order)
                order.append(t)
                todo.append(t)
            edges.append((i, index[t], q))
    n = len(order)
    a = np.eye(n)
    for i, j, q in edges:
        a[j, i] -= q
    rhs = np.zeros(n)
    rhs[0] = 1.0
    visits = np.linalg.solve(a, rhs)
    outcomes, profits = dict.fromkeys(OUTCOMES, 0.0), {}
    for i, label, c, q in ends:
        outcomes[label] += visits[i] * q
        profits[c] = profits.get(c, 0.0) + visits[i] * q
    staking = np.array([i in stakes for i in range(n)])
    spin, free = np.zeros((n, n)), np.eye(n)
    for i, j, q in edges:
        if staking[i]:
            spin[j, i] += q
        else:
            free[j, i] -= q
    x, t, percentiles = rhs, 0, {}
    while len(percentiles) < 2:
        x = np.linalg.solve(free, x)             # this round's stake-less steps
        at_most_t = 1 - x[staking].sum()
        for q in (0.5, 0.99):
            if q not in percentiles and at_most_t >= q:
                percentiles[q] = t
        x, t = spin @ np.where(staking, x, 0.0), t + 1
    return outcomes, profits, n, (percentiles[0.5], percentiles[0.99])


def check_against(solved, outcomes, profits, tol):
    assert abs(sum(solved.outcomes.values()) - 1) < 1e-12
    for name in OUTCOMES:
        assert solved.outcomes[name] == pytest.approx(outcomes[name], abs=tol), name
    got = solved.profit_distribution
    for c in set(got) | set(profits):
        assert got.get(c, 0.0) == pytest.approx(profits.get(c, 0.0), abs=tol), c


TINY = [
    dict(base_unit=1, balance=20, goal=3, max_loss=10),
    dict(option=2, base_unit=0.5, balance=20, goal=2, max_loss=10),
    dict(base_unit=1, balance=20, goal=3, max_loss=10, zero_pct=10),
    dict(option=2, base_unit=1, balance=30, goal=2, max_loss=25, zero_pct=5),
    # a limit stops the second step (Table Limit below the start)
    dict(base_unit=1, balance=20, goal=3, max_loss=15,
         limits=(100, 200, 300, 400, 600, 1500, 5)),
    # the chips cannot make the second step's cover (Table Error)
    dict(option=2, base_unit=1, balance=40, goal=2, max_loss=30, chips=(1, 5),
         progression=[1.5]),
    # past the list the last factor repeats
    dict(base_unit=1, balance=70, goal=1, max_loss=60, progression=[1.5, 2]),
    dict(option=2, base_unit=0.5, balance=30, goal=1.5, max_loss=20, progression=[2, 3]),
    # 33.80 - 8.80 lands on the floor of 25.00 in cents, below it in binary
    dict(base_unit=0.44, balance=36, goal=2, max_loss=11, progression=[4], chips=(0.04, 0.2, 1)),
]


@pytest.mark.parametrize("settings", TINY)
def test_solve_matches_every_result_sequence(settings):
    outcomes, profits, lengths, left = enumerate_all(Plain(**settings))
    assert left < 1e-13
    solved = velmora_lab.solve(**settings)
    check_against(solved, outcomes, profits, 1e-12)
    assert solved.mean_spins == pytest.approx(sum(n * p for n, p in lengths), abs=1e-12)
    cumulative = np.cumsum([p for _, p in lengths])
    for q, got in ((0.5, solved.median_spins), (0.99, solved.p99_spins)):
        assert got == lengths[int(np.argmax(cumulative >= q))][0]


# Stakes that land on the floor in cents but a hair below it in binary
# (33.80 - 8.80 among them): compared unrounded, P(Won) was 0.08093.
CENTS = dict(option=2, progression=[4], zero_pct=10, base_unit=0.2, balance=35, goal=15,
             max_loss=10, chips=(0.05, 0.25, 1, 5), limits=(100, 200, 300, 400, 600, 1500, 50))


def test_money_is_compared_in_cents():
    assert velmora_lab.solve(**CENTS).outcomes["Won"] == pytest.approx(0.09060, abs=5e-6)


CYCLES = [
    dict(base_unit=1, balance=20, goal=3, max_loss=10, zero_pct=40),
    dict(base_unit=1, balance=20, goal=4, max_loss=12, zero_pct=50),
    dict(option=2, base_unit=0.5, balance=20, goal=3, max_loss=10, zero_pct=30),
    dict(option=2, base_unit=1, balance=20, goal=3, max_loss=15, zero_pct=45,
         progression=[1.5, 1]),
    # flat betting: past the list the step stays, and so can the balance's cycle
    dict(base_unit=1, balance=20, goal=5, max_loss=10, progression=[1]),
    # a unit below a cent: the first step places nothing, and a win keeps it
    dict(base_unit=0.004, balance=1, goal=0.05, max_loss=0.3, progression=[3],
         chips=(0.01, 0.1, 1)),
]


@pytest.mark.parametrize("settings", CYCLES)
def test_solve_matches_a_dense_linear_solve_where_wins_lower_the_balance(settings):
    outcomes, profits, n, spins = dense(Plain(**settings))
    solved = velmora_lab.solve(**settings)
    check_against(solved, outcomes, profits, 1e-12)
    assert solved.states <= n
    assert (solved.median_spins, solved.p99_spins) == spins


SAMPLED = [
    dict(),
    dict(option=2),
    dict(zero_pct=20),
    dict(option=2, zero_pct=35, progression=[2, 3]),
    dict(limits=(100, 200, 300, 400, 600, 1500, 5)),              # limits stop sessions
    dict(option=2, chips=(0.5, 2, 5), progression=[1.5]),          # the chips refuse a stake
    dict(base_unit=1, progression=[1.5, 2, 1]),                     # past the list
    dict(base_unit=1, goal=60, max_loss=90),                        # a goal far away
    CENTS,
]


@pytest.mark.parametrize("settings", SAMPLED)
def test_solve_agrees_with_simulate(settings):
    agrees_with_simulate(velmora_lab.solve(**settings), settings, 200_000)


# Every step stakes the same: a walk on the balance alone, one state a balance
# (the first took 55,150 states of peaks and steps; the second was refused).
FLAT = [
    (dict(balance=1000, goal=100, max_loss=500, base_unit=1, progression=[1]), 600),
    (dict(option=2, progression=[1], zero_pct=3, base_unit=0.5, balance=100, goal=50,
          max_loss=100, chips=[0.05, 0.25, 1, 5]), 3000),
    # 5-cent stakes over 30 EUR: a walk long enough to be solved as a band system
    (dict(option=2, progression=[1], base_unit=0.05, balance=30, goal=10, max_loss=20,
          chips=[0.05, 0.25, 1, 5]), 300),
]


@pytest.mark.parametrize("settings, balances", FLAT)
def test_flat_betting_solves_as_a_walk_on_the_balance(settings, balances):
    solved = velmora_lab.solve(**settings, max_work=10**8)
    assert solved.states == balances
    agrees_with_simulate(solved, settings, 20_000)


# Cent stakes over 600 EUR: tens of thousands of balances, which the walk's
# sweeps took seconds for (or more than their cap), solved as a band system
# within a budget no sweep keeps to. Wald's identity ties the visits (the
# stake) to the final profits: every bet's edge is -1/37.
LONG_WALKS = [
    (dict(option=2, progression=[1], base_unit=0.01, balance=300, goal=300, max_loss=300,
          chips=[0.01, 0.05, 0.25, 1, 5]), 30_000),
    (dict(progression=[1], base_unit=0.01, chips=[0.01], balance=300, goal=300,
          max_loss=300), 60_000),
]


@pytest.mark.parametrize("settings, balances", LONG_WALKS)
def test_a_long_flat_walk_solves_as_a_band_system(settings, balances):
    solved = velmora_lab.solve(**settings, max_work=2 * 10**7)
    assert solved.states == balances
    # (summed over 10^5 spins' exits a session: the sweeps' sum was as far off)
    assert abs(sum(solved.outcomes.values()) - 1) < 1e-10
    assert solved.profit_per_staked == pytest.approx(-1 / 37, rel=1e-9)
    # its elimination's work counts against the budget, as a sweep's cells do
    with pytest.raises(velmora_lab.TooLarge, match="this solve's budget"):
        velmora_lab.solve(**settings, max_work=5 * balances)  # (its cells alone: 3x)


def agrees_with_simulate(solved, settings, n):
    sampled = velmora_lab.simulate(**settings, sessions=n, seed=11)
    assert abs(sum(solved.outcomes.values()) - 1) < 1e-12
    for name in OUTCOMES:
        p = solved.outcomes[name]
        sigma = math.sqrt(p * (1 - p) / n)
        assert abs(sampled.outcomes[name] / n - p) <= 4.5 * sigma + 1e-12, name
    low, high = sampled.mean_profit_ci95
    sigma = (high - low) / (2 * 1.959963984540054)
    assert abs(sampled.mean_profit - solved.mean_profit) <= 4.5 * sigma
    assert solved.mean_staked == pytest.approx(sampled.staked / n, rel=0.05)
    assert solved.mean_paid - solved.mean_staked == pytest.approx(solved.mean_profit, abs=1e-9)


def test_solve_reads_every_figure_off_its_distribution():
    s = velmora_lab.solve()
    dist = sorted(s.profit_distribution.items())
    assert s.mean_profit == pytest.approx(sum(c * p for c, p in dist) / 100, abs=1e-12)
    lost = s.loss_at_least[-1][0] * 100
    assert s.loss_at_least[-1][1] == pytest.approx(sum(p for c, p in dist if c <= -lost))
    assert s.profit_percentiles[50] == s.median_profit
    # the figures for this many sessions as simulate() names them, and JSON-ready
    r = velmora_lab.simulate(sessions=100_000)
    assert r.profit_percentiles.keys() == s.profit_percentiles.keys()
    assert [a for a, _ in r.loss_at_least] == [a for a, _ in s.loss_at_least]
    assert s.median_spins == r.median_spins and s.p99_spins == r.p99_spins
    d = s.to_dict()
    assert d["success_rate"] == s.success_rate and len(d["profit_distribution"]) == len(dist)


REFUSED = [
    dict(max_loss=150),              # the table does not lend
    dict(base_unit=0.7),             # not a whole number of the smallest chip
    dict(base_unit=100, balance=100, max_loss=50),   # never places a first bet
    dict(zero_pct=math.nan),
    dict(progression=[0.5]),
]


@pytest.mark.parametrize("settings", REFUSED)
def test_solve_refuses_what_simulate_refuses_with_its_message(settings):
    with pytest.raises(ValueError) as sampled:
        velmora_lab.simulate(**settings, sessions=10)
    with pytest.raises(ValueError) as solved:
        velmora_lab.solve(**settings)
    assert str(solved.value) == str(sampled.value)


def test_solve_refuses_a_chain_past_its_caps_and_says_to_sample():
    # A one-cent grid from a floor of 0 to a peak of 200000: one layer alone
    # would span 2 x 10^7 balances.
    settings = dict(balance=200_000, max_loss=200_000, goal=10, base_unit=0.01,
                    chips=(0.01, 1, 100))
    with pytest.raises(ValueError, match=r"more than 16777216 balances .*sample them with "
                                         r"simulate\(\)"):
        velmora_lab.solve(**settings)


# What passes a cap raises TooLarge, a ValueError of its own that callers
# sample after; a setting that is wrong raises a plain ValueError.
TOO_LARGE = {
    "the caller's budget": (lambda: velmora_lab.solve(max_work=10), "this solve's budget"),
    "a layer's span": (lambda: velmora_lab.solve(balance=200_000, max_loss=200_000, goal=10,
                                                 base_unit=0.01, chips=(0.01, 1, 100)),
                       "the solve's cap on a layer"),
    "bold play's balances": (lambda: references.bold_play(goal=100_000),
                             "too large to solve exactly"),
    "the series' grid": (lambda: velmora_lab.series(100, goal=300, max_loss=300, balance=400),
                         "above the series' cap of 20,000"),
}


@pytest.mark.parametrize("call, words", TOO_LARGE.values(), ids=TOO_LARGE.keys())
def test_a_solve_past_its_cap_raises_too_large(call, words):
    with pytest.raises(velmora_lab.TooLarge, match=words) as refused:
        call()
    assert isinstance(refused.value, ValueError)


@pytest.mark.parametrize("call", [
    lambda: velmora_lab.solve(**REFUSED[0]),
    lambda: velmora_lab.series(0),
])
def test_a_wrong_setting_is_no_too_large(call):
    with pytest.raises(ValueError) as refused:
        call()
    assert not isinstance(refused.value, velmora_lab.TooLarge)


@pytest.mark.parametrize("error", [velmora_lab.TooLarge("too large"),
                                   ValueError("a fault of the solve's own")])
def test_a_sweep_samples_only_the_cells_too_large_to_solve(monkeypatch, error):
    def refuse(**settings):
        raise error
    monkeypatch.setattr(grid, "solve", refuse)
    if isinstance(error, velmora_lab.TooLarge):
        assert [c.solved for c in velmora_lab.sweep(option=(1,), sessions=100)] == [None]
    else:
        with pytest.raises(ValueError, match="a fault of the solve's own"):
            velmora_lab.sweep(option=(1,), sessions=100)


@pytest.mark.parametrize("change,outcome", [
    (dict(line=1.0), "Won"),           # the goal line below the start
    (dict(floor=101.0), "Lost"),       # the floor above it
])
def test_engine_solve_of_a_start_outside_the_lines_ends_there(change, outcome):
    # The engine takes any lines its callers give (velmora_lab checks them);
    # the start itself then ends the session, with no profit.
    from velmora_lab import _engine
    from velmora_lab.settings import make_config
    from velmora_lab.solve import profit_pairs
    settings = make_config(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100,
                           goal=10, max_loss=50, chips=(0.5, 1, 5), limits=DEFAULT_LIMITS).engine_args()
    raw = _engine.solve(settings={**settings, **change}, spins=True)
    assert raw["outcomes"][outcome] == 1.0 and profit_pairs(raw["profit"]) == [(0, 1.0)]
    assert raw["states"] == 0 and raw["mean_spins"] == 0
