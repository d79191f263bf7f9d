"""The shared rules (common/kernels/rules.hpp, which the live run calls on its
Python numbers, and the session loop and the chain solve on the lab's money
routes) against the live run: it plays on the simulated table and the rules
are walked over the very balances it went through. At every bet the rules let it bet, after every spin
they give the step it stakes next and stop it where it stopped, and they name
its outcome as it did; on both money routes."""
import random

import pytest

from velmora_lab import OUTCOMES, _engine
from velmora_lab.settings import DEFAULTS, SETTING_NAMES, make_config

import labkit

# (settings, table seeds): between them the tests before a bet stop a run
# (floor, a stake above its limit; the goal test there stops only a run that
# starts on its goal line, which no checked settings do), both tests after a
# spin do, a win resets the step, keeps it (a win below the peak) and a loss
# moves it up, and every outcome but the table's refusal is reached.
TABLE = [
    (dict(), 60),
    (dict(option=2, progression=[1], zero_pct=10, goal=5, max_loss=20), 40),
    (dict(option=2, progression=[2, 3], zero_pct=0.25, base_unit=1, balance=200, goal=25,
          max_loss=150), 40),
    (dict(progression=[2], balance=300, max_loss=290,
          limits=(100, 200, 300, 400, 600, 1500, 6)), 40),
    (dict(zero_pct=30, base_unit=1, chips=(1, 5), balance=300, max_loss=290,
          limits=(2, 200, 300, 400, 600, 1500, 3000)), 40),
    (dict(base_unit=20), 2),  # the first stake breaks the floor: the balance is untouched
]


def walk(monkeypatch, seed, kw):
    """One live run and the rules over its trace; None when the table refused it."""
    random.seed(f"rules-{seed}")
    table, error = labkit.live(monkeypatch, seed, **kw)
    if error is not None:
        return None
    c = {**DEFAULTS, **kw}
    settings = make_config(**{k: c[k] for k in SETTING_NAMES}).engine_args()
    bets = [r for r in table.rounds if r["staked"]]
    balances = table.saved_lists[1]  # before each bet, then the final one
    assert len(balances) == len(bets) + 1
    walked = _engine._walk_rules(settings, balances, [1 if r["paid"] else 0 for r in bets])
    assert walked["cents"] == walked["doubles"]
    rules = walked["doubles"]
    totals = [s["total"] for s in _engine.steps(settings, max(rules["steps"], default=0) + 1)]
    # Each bet: the rules let it through, at the step the live run staked.
    assert rules["before"][:len(bets)] == ["bet"] * len(bets)
    staked_at = ([0] + rules["steps"])[:len(bets)]
    assert [totals[k] for k in staked_at] == [r["staked"] for r in bets]
    # After each spin but the last the rules play on; after the last they stop
    # the run there, or before its next bet.
    assert not any(rules["stops"][:-1])
    if rules["stops"] and rules["stops"][-1]:
        assert len(rules["before"]) == len(bets)
    else:
        assert rules["before"][-1] != "bet"
    assert rules["outcome"] == table.record[7]
    return rules, bets


def test_the_shared_rules_are_the_live_runs(monkeypatch):
    seen = set()
    for kw, seeds in TABLE:
        for seed in range(seeds):
            walked = walk(monkeypatch, seed, kw)
            if walked is None:
                continue
            rules, bets = walked
            seen.add(("outcome", rules["outcome"]))
            seen.add(("before", rules["before"][-1]))
            seen.update(("after spin", stop) for stop in rules["stops"])
            steps = [0] + rules["steps"]
            for k, after, bet in zip(steps, steps[1:], bets):
                seen.add(("step", "up" if after > k else "reset" if after < k or bet["paid"] and k == 0
                          else "kept"))
    wanted = {("outcome", o) for o in OUTCOMES if o != "Table Error"}
    wanted |= {("before", b) for b in ("floor", "limit")}
    wanted |= {("after spin", True), ("after spin", False)}
    wanted |= {("step", s) for s in ("up", "reset", "kept")}
    assert wanted <= seen, wanted - seen


@pytest.mark.parametrize("balances, wins", [([], []), ([100.0], [1]), ([100.0, 99.0], [])])
def test_the_walk_takes_one_balance_more_than_spins(balances, wins):
    settings = make_config(**DEFAULTS).engine_args()
    with pytest.raises(ValueError, match="one balance more than spins"):
        _engine._walk_rules(settings, balances, wins)
