"""The live run through the scripted host: whole traces, stakes, progression,
stops, probes, the light guard, the graph switch and the end-of-run records."""
import random

import pytest

import Velmora
from runkit import ARGS, Call, Script, both, host_only, play, typed, typed_trace
from scripted import ScriptExhausted

C, T, CUR, V = ARGS["casino"], ARGS["table"], ARGS["currency"], ARGS["version"]
PROBE_13 = [20, 26] + [0] * 11  # oldest first, as result_check(13..1) answers


def chips_placed(script):
    """(area click, amount) per placing, in order."""
    out, amount = [], None
    for c in script.trace:
        if c.name == "find_best_combination":
            amount = c.args[3]
        elif c.name.startswith("click_on") and amount is not None:
            out.append((c.name, c.args[2:], amount))
            amount = None
    return out


def saved_balances(script):
    return script.calls("save_balance")[1].args[0]


def record(script):
    return script.calls("save_data")[0].args[0]


# --- one run, call by call ---------------------------------------------------

def test_whole_run_trace_option_1(monkeypatch):
    script = Script(results=PROBE_13 + [5, 22], base_units=(1, 5))
    script, error = play(monkeypatch, script=script, goal=1)
    assert error is None
    sleep = lambda s: Call("time.sleep", (s,), {})
    host = lambda name, *a: Call(name, (C, T) + a, {})
    pick = [Call("max_bets", (C, T), {})] * 2
    chip = lambda bal: Call("click_at_base_unit", (C, T, CUR, 1, bal, 100, V), {})
    expected = [
        Call("time.time", (), {}),
        host("is_light"),
        Call("LiveGraph", ("Live Stats", "Velmora", "assets/Rotavex_logo.ico", 100), {}),
        Call("update_graph", ("Velmora (option 1)", [0], [100], 0), {}),
        Call("keep_alive", (), {}),
        Call("get_base_units", (C, T, CUR), {}),
        host("bet_time_closed"), sleep(0.1), host("can_I_bet"),
        *[host("result_check", i) for i in range(13, 0, -1)],
        host("bet_time_closed"), sleep(0.1), host("can_I_bet"), host("result_check", 1),
        # pass 1: side low (newest 5), double streets 9 then 7 (26, 20)
        *pick,
        host("can_I_bet"),
        Call("update_graph", ("Velmora (option 1)", [0], [100], 5.0), {}),
        Call("keep_alive", (), {}),
        Call("find_best_combination", (C, T, CUR, 3.0, V), {}), chip(100),
        *[host("click_on_first_half"), sleep(0.05)] * 3,
        Call("find_best_combination", (C, T, CUR, 1.0, V), {}), chip(100),
        host("click_on_six", 9), sleep(0.05),
        Call("find_best_combination", (C, T, CUR, 1.0, V), {}), chip(100),
        host("click_on_six", 7), sleep(0.05),
        host("bet_time_closed"), sleep(0.2), host("can_I_bet"), host("result_check", 1),
        # 22 is in double street 7: 95.0 + 6.0 reaches the goal line 101
        Call("update_graph", ("Velmora (option 1)", [0, 1], [100, 101.0], 0), {}),
        Call("keep_alive", (), {}),
        Call("time.time", (), {}),
        Call("format_time", (0,), {}),
        Call("save_balance", ([0, 1],), {}),
        Call("save_balance", ([100, 101.0],), {}),
        Call("save_data", (["05/03/2025", C, "Velmora", 1, 100, 1, 101.0, "Won", "0 s"],), {}),
        Call("send_email", (C, T, "user@example.com", "Won", CUR, 1, 100, 101.0, 1, "0 s",
                            "Velmora"), {"from_addr": "support@rotavex.example"}),
        Call("run", (), {}),
    ]
    assert typed_trace(script.trace) == typed_trace(expected)
    # The window gets the run's own growing lists, not copies.
    graph = [raw for c, raw in zip(script.trace, script.raw) if c.name == "update_graph"]
    assert graph[1][1] is graph[2][1] and graph[1][2] is graph[2][2]


def _random_script(seed, chips, limits=(1000,) * 7):
    pool = list(range(37)) * 3 + ["x", None, " 7 ", 7.9, "17.0", -3, 40]
    return lambda: Script(
        results=_seq(seed, pool, 400),
        bet_time_closed=_flags(seed + 1, 0.9, 500), can_I_bet=_flags(seed + 2, 0.85, 500),
        is_light=[True] * (seed % 3), base_units=chips, max_bets=limits, times=())


def _seq(seed, pool, n):
    rng = random.Random(seed)
    return [rng.choice(pool) for _ in range(n)]


def _flags(seed, p, n):
    rng = random.Random(seed)
    return [rng.random() < p for _ in range(n)]


CONFIGS = [
    # number, chips, base_unit, initial_balance, goal, max_loss
    (["option 1", [2], 0.0], (1, 5, 25), 1, 100, 20, 60),
    (["option 2", [2], 0.0], (1, 5, 25), 1, 100, 30, 80),
    (["option 1", [1.5, 2], 0.1], (1, 5, 25), 1, 100, 15, 70),           # integer zero chips
    (["option 2", (3, 3, 4), 0.37], (0.1, 0.5, 2.5), 0.3, 100.005, 9, 40),  # fractional chips
    (["option 1", ["x", 2], 10], (0.25, 1), 0.5, 250, 12.5, 90),
    (["Option 2 ", [1.2], 0.05], [], 0.7, 80.333, 7, 30),                 # no chips: 0.01
    (["option 1", [], 0.2], (2, 10), 2, 500, 40, 120),                    # empty factors
]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("config", CONFIGS, ids=lambda c: f"{c[0]}-{c[1]}")
def test_matches_plain_python_form(config, seed):
    number, chips, base_unit, balance, goal, max_loss = config
    # seed 2 plays at a table with low limits
    limits = (1000,) * 7 if seed != 2 else (6, 6, 6, 6, 6, 6, 12)
    (got, got_err), (want, want_err) = both(
        _random_script(seed * 7 + len(number), chips, limits), seed=seed, number=number,
        base_unit=base_unit, initial_balance=balance, goal=goal * (1, 0.25, 0.5)[seed],
        max_loss=max_loss,
        liveStats=seed != 1)
    assert typed_trace(got.trace) == typed_trace(want.trace)
    assert repr(got_err) == repr(want_err)
    assert got_err is None or isinstance(got_err, ScriptExhausted)
