"""The references beside a lab run: bold play solved exactly, the bound no
strategy can beat, and flat betting simulated on the same table."""
import json
import math
import random
import signal

import pytest

import velmora_lab
from velmora_lab import references, settings as lab_settings
from labkit import flat_solve_refused

P = 18 / 37
Q = 1 - P


@pytest.mark.parametrize("settings, success, mean_profit", [
    # One all-in stake of 2: won at 4, else nothing left.
    (dict(balance=2, goal=2, max_loss=2, chips=[1]), P, 2 * P - 2 * Q),
    # 3 -> stake 1 (reaches 4); after a loss 2 -> stake 2 (all in).
    (dict(balance=3, goal=1, max_loss=3, chips=[1]), P + Q * P, (P + Q * P) * 1 - Q * Q * 3),
    # The floor at 1 leaves room for a stake of 1 only: 2 -> 3 or 1 (no stake fits).
    (dict(balance=2, goal=1, max_loss=1, chips=[1]), P, P - Q),
    # The even-chance limit of 1 makes it a walk of unit steps from 1 to 3 (floor 0).
    (dict(balance=1, goal=2, max_loss=1, chips=[1], limits=[1] * 7), P * P / (1 - P * Q),
     None),
])
def test_bold_play_solves_small_tables_exactly(settings, success, mean_profit):
    bold = references.bold_play(**settings)
    assert bold.success_rate == pytest.approx(success, abs=1e-12)
    if mean_profit is not None:
        assert bold.mean_profit == pytest.approx(mean_profit, abs=1e-12)


def plain_bold_session(rng, start, line, floor, chip, cap):
    """One bold-play session in plain cents, as the rule reads."""
    b = start
    while b < line:
        stake = min(-((b - line) // chip) * chip, (min(b - floor, b) // chip) * chip,
                    (cap // chip) * chip)
        if stake <= 0:
            break
        b += stake if rng.random() < P else -stake
    return b


@pytest.mark.parametrize("settings", [
    {},                                                         # about 82 %
    dict(balance=100.3, goal=7.5, max_loss=20, chips=[0.5, 1]),  # off the chip grid
    dict(goal=40, max_loss=90, limits=[100, 200, 300, 400, 600, 1500, 6]),
])
def test_bold_play_matches_a_plain_monte_carlo(settings):
    full = references._full(settings)
    start, line, floor, chip, cap = references._table(full)
    bold = references.bold_play(**settings)
    rng = random.Random(11)
    n = 40_000
    finals = [plain_bold_session(rng, start, line, floor, chip, cap) for _ in range(n)]
    won = sum(f >= line for f in finals) / n
    assert abs(won - bold.success_rate) < 4.5 * math.sqrt(bold.success_rate * (1 - bold.success_rate) / n)
    profits = [(f - start) / 100 for f in finals]
    mean = sum(profits) / n
    sd = math.sqrt(sum((x - mean) ** 2 for x in profits) / (n - 1))
    assert abs(mean - bold.mean_profit) < 4.5 * sd / math.sqrt(n)


def test_bold_play_on_the_defaults_and_its_limits():
    bold = references.bold_play()
    assert 0.81 < bold.success_rate < 0.83 and bold.method == "chain solve"
    with pytest.raises(ValueError, match="too large to solve exactly"):
        references.bold_play(goal=100_000)
    with pytest.raises(ValueError, match="max_loss"):
        references.bold_play(max_loss=-1)


@pytest.mark.parametrize("args, expected", [
    ((100, 10, 50), 50 / 60),                          # 83.3 % on the defaults
    ((100, 10, 50, 370), (50 - 10) / 60),              # S / 37 off the margin
    ((100, 10, 0), 100 / 110),                         # floor at zero
    ((100, 10, 50, 1e9), 0.0),                         # no chance left
])
def test_the_bound(args, expected):
    assert references.bound(*args) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("settings", [
    {},
    dict(option=2, progression=[3, 3, 4], zero_pct=20),
    dict(progression=[1], goal=30, max_loss=20),
    dict(progression=[2, 3], base_unit=1, goal=5, max_loss=90),
])
def test_simulated_success_stays_within_the_bound(settings):
    result = velmora_lab.simulate(**settings, sessions=40_000, seed=3, threads=2)
    refs = references.references(settings, result, sessions=20_000, seed=5, threads=2)
    low = result.success_ci95[0]
    assert low <= refs["bound"]["with_staked"] <= refs["bound"]["fair"]
    # The tighter bound holds for the settings' own stakes only.
    for name in ("flat", "bold"):
        assert refs[name]["success_ci95"][0] <= refs["bound"]["fair"]
    json.dumps(refs, allow_nan=False)


def test_references_shape_and_flat_is_the_settings_without_progression():
    settings = dict(option=2, progression=[2, 4], zero_pct=10, base_unit=1)
    result = velmora_lab.simulate(**settings, sessions=5_000, seed=9, threads=2)
    refs = references.references(settings, result, sessions=5_000, seed=9, threads=2)
    flat = velmora_lab.solve(**dict(settings, progression=[1]))
    assert refs["flat"] == {"success_rate": flat.success_rate,
                            "success_ci95": [flat.success_rate] * 2,
                            "mean_profit": flat.mean_profit, "source": "solved"}
    bold = refs["bold"]
    assert bold["success_ci95"] == [bold["success_rate"]] * 2 and bold["source"] == "solved"
    assert set(refs["bound"]) == {"fair", "with_staked", "source"}
    assert references.flat_settings(dict(result.settings, sessions=5)) == dict(
        {k: result.settings[k] for k in lab_settings.SETTING_NAMES}, progression=[1])


def test_a_reference_that_cannot_be_had_says_why():
    # A unit below a cent at factor 1 never places a stake; the far goal is too many balances.
    settings = dict(base_unit=0.004, chips=(0.01, 0.05, 0.25, 1, 5), goal=100_000)
    result = velmora_lab.simulate(**settings, sessions=200, seed=1, threads=1)
    refs = references.references(settings, result, sessions=200, seed=1)
    for name, words in (("flat", "flat betting cannot be played"), ("bold", "too large")):
        assert refs[name]["success_rate"] is None and words in refs[name]["note"]


def test_ctrl_c_during_the_flat_reference_stops_it_whole(monkeypatch):
    def press_ctrl_c(done):
        if done:
            signal.raise_signal(signal.SIGINT)
    # Flat betting past its solve's budget is simulated.
    flat_solve_refused(monkeypatch)
    settings = dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30)
    result = velmora_lab.simulate(**settings, sessions=1000, seed=1)
    with pytest.raises(KeyboardInterrupt):
        references.references(settings, result, sessions=10**8, seed=1, progress=press_ctrl_c)
