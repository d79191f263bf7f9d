"""Flat betting and bold play solved by the engine's chain solve: bold play
gives the figures of the dense linear system it was solved by before, and
flat betting agrees with simulate(progression=[1]) or, past its solve's
budget, is simulated within its share."""
import math

import pytest

import velmora_lab
from velmora_lab import references
from labkit import flat_solve_refused

P = 18 / 37


def dense_bold_play(settings):
    """Bold play as a dense linear system over every balance on the chip grid
    from the floor to the goal line (U: P(reach the line), V: E[final]):
    (success, mean profit), with numpy."""
    np = pytest.importorskip("numpy")
    start, line, floor, chip, even = references._table(references._full(settings))
    cap = (even // chip) * chip
    low = max(floor, 0)
    k_lo, k_hi = -((start - low) // chip), -((start - line) // chip) - 1
    bal = np.array([start + chip * k for k in range(k_lo, k_hi + 1)], dtype=np.int64)
    reach = -((bal - line) // chip) * chip
    room = (np.minimum(bal - floor, bal) // chip) * chip
    stake = np.maximum(np.minimum(np.minimum(reach, room), cap), 0)
    n, bets, up = bal.size, stake > 0, bal + stake
    win = np.where(up >= line, -1, (up - bal[0]) // chip)
    lose = (bal - stake - bal[0]) // chip
    a = np.eye(n)
    rows = np.flatnonzero(bets)
    inner = rows[win[rows] >= 0]
    np.add.at(a, (inner, win[inner]), -P)
    np.add.at(a, (rows, lose[rows]), -(1 - P))
    r_u = np.where(bets & (win < 0), P, 0.0)
    r_v = np.where(bets, np.where(win < 0, P * up, 0.0), bal.astype(float))
    u, v = np.linalg.solve(a, np.stack([r_u, r_v], axis=1)).T
    i = int(np.flatnonzero(bal == start)[0])
    return float(u[i]), float((v[i] - start) / 100)


@pytest.mark.parametrize("settings", [
    {},                                                          # about 82 %
    dict(goal=300),
    dict(goal=60, limits=[100] * 6 + [2]),                       # a walk of 2-unit steps
    dict(balance=100.3, goal=7.5, max_loss=20, chips=[0.5, 1]),  # off the chip grid
    dict(balance=1, goal=2, max_loss=1, chips=[1], limits=[1] * 7),
    dict(balance=40, goal=25, max_loss=60, chips=[1]),           # a floor below nothing
    dict(balance=20, goal=3, max_loss=7, chips=[0.05, 1], limits=[100] * 6 + [0.35]),
    # Walks of single chips, too long for the sweeps: solved as a band matrix.
    dict(balance=1000, goal=1000, max_loss=1000, chips=[1], limits=[100] * 6 + [1]),
    dict(balance=600, goal=900, max_loss=600, chips=[1], limits=[100] * 6 + [3]),
])
def test_bold_play_gives_the_dense_linear_systems_figures(settings):
    success, mean_profit = dense_bold_play(settings)
    bold = references.bold_play(**settings)
    assert bold.method == "chain solve" and bold.states >= 1
    assert bold.success_rate == pytest.approx(success, abs=1e-10)
    assert bold.mean_profit == pytest.approx(mean_profit, abs=1e-10)


def test_bold_play_above_its_cap_says_it_is_too_large():
    start, line, floor, chip, _ = references._table(references._full(dict(goal=100_000)))
    assert (line - start) // chip > references.MAX_STATES
    with pytest.raises(ValueError, match=f"too large to solve exactly \\(at most "
                                         f"{references.MAX_STATES}\\)"):
        references.bold_play(goal=100_000)


@pytest.mark.parametrize("settings", [
    {},
    dict(option=2, zero_pct=20, base_unit=1),
    dict(goal=40, max_loss=90, base_unit=1),                     # a goal far away
    dict(base_unit=2, chips=[1, 5], goal=15),                    # zero stakes a chip cannot make
])
def test_flat_betting_solved_agrees_with_its_sampled_run(settings):
    refs = references.references(settings, velmora_lab.simulate(**settings, sessions=200, seed=1),
                                 sessions=None, seed=1)
    flat = refs["flat"]
    assert flat["success_ci95"] == [flat["success_rate"]] * 2 and "note" not in flat
    exact = velmora_lab.solve(**references.flat_settings(settings))
    assert (flat["success_rate"], flat["mean_profit"]) == (exact.success_rate, exact.mean_profit)
    n = 100_000
    run = velmora_lab.simulate(**references.flat_settings(settings), sessions=n, seed=7)
    p = exact.success_rate
    assert abs(run.success_rate - p) <= 4.5 * math.sqrt(p * (1 - p) / n) + 1e-12
    low, high = run.mean_profit_ci95   # the mean +- 1.96 sigma
    assert abs(run.mean_profit - exact.mean_profit) <= 4.5 * (high - low) / (2 * 1.96)


def test_flat_betting_past_its_solves_budget_is_sampled_within_its_share_with_a_note(
        monkeypatch):
    # Stakes of 3 cents between floor and goal 60 units apart, under a budget
    # the walk's solve outgrows: it is sampled.
    flat_solve_refused(monkeypatch)
    settings = dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30)
    result = velmora_lab.simulate(**settings, sessions=2000, seed=3)
    n = references.flat_sessions(settings, 2 * 10**7, 20_000, seed=3)
    assert 0 < n < 20_000
    flat = references.references(settings, result, n, seed=3)["flat"]
    run = velmora_lab.simulate(**references.flat_settings(settings), sessions=n, seed=3)
    assert flat["success_rate"] == run.success_rate and flat["success_ci95"] == run.success_ci95
    assert flat["note"].startswith("sampled, not solved: ") and "budget" in flat["note"]
