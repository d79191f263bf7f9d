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


class Combination:
    """find_best_combination's answer whose items() are the given iterator."""

    def __init__(self, make_items):
        self.items = make_items


def failing_items():
    yield (1, 2)
    raise LookupError("chips went away")


@pytest.mark.parametrize("make_items", [
    failing_items,
    lambda: iter([(1, 1, 1)]),   # too many values to unpack
    lambda: iter([(1,)]),        # not enough values
    lambda: iter([7]),           # not iterable
], ids=["fails-part-way", "too-many", "too-few", "not-iterable"])
def test_chip_combinations_failing_while_iterated_end_the_run_as_python_does(make_items):
    make = lambda: Script(results=PROBE_13 + [5, 22], base_units=(1, 5),
                          combination=lambda amount: Combination(make_items))
    (got, got_err), (want, want_err) = both(make)
    assert typed_trace(got.trace) == typed_trace(want.trace)
    assert want_err is not None and repr(got_err) == repr(want_err)


# --- stakes and progression ---------------------------------------------------

NO_PROBES = dict(bet_time_closed=[False, False])  # recent starts empty


def sides(script):
    return [amount for name, _, amount in chips_placed(script)
            if name in ("click_on_first_half", "click_on_second_half")]


@pytest.mark.parametrize("number, chips, results, want", [
    # option 1, unit 1, zero share 0.1, smallest chip 0.5: 3 + 1 + 1 + 0.5 on zero
    (["option 1", [2], 0.1], (0.5, 1, 5), [], [3.0, 1.0, 1.0, 0.5]),
    # integer chips give an integer stake on zero
    (["option 1", [2], 0.1], (1, 5), [], [3.0, 1.0, 1.0, 1]),
    # option 2, base 0.5, factors [2, 3], step 2: unit 3.0, 18 + 4 x 3
    (["option 2", [2, 3], 0.0], (0.5, 1, 5), ["x", "x"], [18.0, 3.0, 3.0, 3.0, 3.0]),
])
def test_stakes_of_a_pass(monkeypatch, number, chips, results, want):
    script = Script(results=results, base_units=chips, **NO_PROBES)
    base_unit = 0.5 if number[0] == "option 2" else 1
    script, error = play(monkeypatch, script=script, number=number, base_unit=base_unit,
                         initial_balance=1000, goal=500, max_loss=500)
    assert isinstance(error, ScriptExhausted)
    placed = chips_placed(script)[-len(want):]
    assert typed([amount for *_, amount in placed]) == typed(want)
    if number[0] == "option 2":
        assert [name for name, *_ in placed[1:]] == ["click_on_triple"] * 4


def test_progression_and_peak_reset(monkeypatch):
    # recent [5]: side low; 0 loses everything, 5 wins the side only
    script = Script(results=[5, 0, 0, 5, 5, 5, 5, 5], base_units=(1, 5),
                    bet_time_closed=[False])
    script, error = play(monkeypatch, script=script, number=["option 1", [2], 0.0], goal=2)
    assert error is None
    assert typed(saved_balances(script)) == typed(
        [100, 95.0, 85.0, 89.0, 93.0, 97.0, 101.0, 102.0])
    # the step stays 2 through the wins below the peak, and 101 resets it
    assert sides(script) == [3.0, 6.0, 12.0, 12.0, 12.0, 12.0, 3.0]
    assert record(script)[7] == "Won"


def test_win_back_to_the_peak_keeps_the_step(monkeypatch):
    # factors [1, 2]: step 1 still plays unit 1; five side wins return to 100
    script = Script(results=[5, 0] + [5] * 5 + [0], base_units=(1, 5), bet_time_closed=[False])
    script, error = play(monkeypatch, script=script, number=["option 1", [1, 2], 0.0],
                         goal=50)
    assert isinstance(error, ScriptExhausted)
    # 100 equals the peak: the next loss moves to step 2 (unit 2), not step 1
    assert sides(script) == [3.0] * 7 + [6.0]


# --- stops and outcomes ---------------------------------------------------------

STOPS = [
    # id, overrides, script kwargs, placings, outcome, final balance
    ("floor-before-placing", dict(initial_balance=1000, max_loss=100, base_unit=10,
                                  number=["option 1", [1.2], 0.0]),
     dict(results=[0], **NO_PROBES), 1, "Lost", 950.0),
    ("floor-exactly-reached", dict(initial_balance=1000, max_loss=100, base_unit=10,
                                   number=["option 1", [1.0], 0.0]),
     dict(results=[0, 0], **NO_PROBES), 2, "Lost", 900.0),
    # 33.80 - 8.80 lands on the floor of 25.00 in cents (24.999999999999996 in binary)
    ("floor-landed-in-cents", dict(initial_balance=36, max_loss=11, base_unit=0.44,
                                   number=["option 1", [4], 0.0]),
     dict(results=[0, 0], **NO_PROBES), 2, "Lost", 25.0),
    ("floor-first-pass-even", dict(max_loss=3), dict(**NO_PROBES), 0, "Tied", 100),
    ("negative-max-loss", dict(max_loss=-1), dict(**NO_PROBES), 0, "Lost", 100),
    ("goal-zero", dict(goal=0), dict(**NO_PROBES), 0, "Won", 100),
    ("goal-after-spin", dict(goal=1), dict(results=[5, 5], bet_time_closed=[False]), 1, "Won",
     101.0),
    # ten wins of 0.22 reach 3.30, the goal line 1.1 + 2.2 in cents (3.3000000000000003)
    ("goal-line-in-cents", dict(initial_balance=1.1, goal=2.2, base_unit=0.22),
     dict(results=[5] * 11, bet_time_closed=[False]), 10, "Won", 3.3),
    ("side-over-limit", {}, dict(max_bets=(9, 9, 9, 9, 9, 9, 2.99), **NO_PROBES), 0, "Tied",
     100),
    ("double-street-over-limit", {}, dict(max_bets=(9, 9, 9, 9, 0.99, 9, 9), **NO_PROBES), 0,
     "Tied", 100),
    ("street-over-limit", dict(number=["option 2", [2], 0.0]),
     dict(max_bets=(9, 9, 0.99, 9, 9, 9, 9), **NO_PROBES), 0, "Tied", 100),
    ("zero-over-limit", dict(number=["option 1", [2], 0.1]),
     dict(max_bets=(0.49, 9, 9, 9, 9, 9, 9), base_units=(0.5, 1), **NO_PROBES), 0, "Tied",
     100),
    ("limit-after-a-loss", {}, dict(results=["x"], max_bets=(9, 9, 9, 9, 9, 9, 5), **NO_PROBES),
     1, "Table Limit", 95.0),
    ("at-limits-places", dict(number=["option 1", [2], 0.1], goal=0.5),
     dict(results=[5, 5], bet_time_closed=[False], max_bets=(0.5, 0, 0, 0, 1.0, 0, 3.0),
          base_units=(0.5, 1)), 1, "Won", 100.5),
]


@pytest.mark.parametrize("overrides, script_kw, placings, outcome, final",
                         [s[1:] for s in STOPS], ids=[s[0] for s in STOPS])
def test_stops(monkeypatch, overrides, script_kw, placings, outcome, final):
    script, error = play(monkeypatch, script=Script(**script_kw), **overrides)
    assert error is None
    balances = saved_balances(script)
    assert len(balances) == placings + 1
    assert typed(balances[-1]) == typed(final)
    assert record(script)[7] == outcome
    assert script.calls("send_email")[0].args[3] == outcome


def test_outcome_compares_balances_as_python_does(monkeypatch):
    # The balance is still the starting balance object; nan == nan is False in
    # Python all the same, so a table-limit stop is not "Tied".
    script, error = play(monkeypatch, initial_balance=float("nan"),
                         script=Script(max_bets=(9, 9, 9, 9, 9, 9, 2.99), **NO_PROBES))
    assert error is None
    assert record(script)[7] == "Table Limit"


def test_each_limit_test_asks_the_host_again(monkeypatch):
    script, _ = play(monkeypatch, script=Script(base_units=(0.5, 1), **NO_PROBES),
                     number=["option 1", [2], 0.1])
    before_placing = script.names()[:script.names().index("find_best_combination")]
    assert before_placing.count("max_bets") == 3  # side, double street, zero


# --- recent results ---------------------------------------------------------------

@pytest.mark.parametrize("closed, can, read", [
    ([False, False], [], []),
    ([True, True], [False, True], [1]),
    ([True, False], [True], list(range(13, 0, -1))),
    ([True, True], [True, True], list(range(13, 0, -1)) + [1]),
])
def test_probes(monkeypatch, closed, can, read):
    script = Script(bet_time_closed=closed + [True], can_I_bet=can, results=[0] * 14)
    script, _ = play(monkeypatch, script=script, goal=0)
    assert [c.args[2] for c in script.calls("result_check")] == read
    assert script.names().count("time.sleep") == sum(closed)


def test_recent_is_cut_to_thirteen(monkeypatch):
    # 14 results, only the oldest high or low: the first pass follows it;
    # once the loop appends, it has dropped out and the side is drawn
    script = Script(results=[20] + [0] * 13 + ["x", "x"])
    script, error = play(monkeypatch, script=script)
    assert isinstance(error, ScriptExhausted)
    names = script.names()
    first_result = names.index("result_check", names.index("find_best_combination"))
    assert "random.choice" not in names[:first_result]
    assert "random.choice" in names[first_result:]
    assert chips_placed(script)[0][0] == "click_on_second_half"  # 20: side high


@pytest.mark.parametrize("unreadable", ["abc", None, "7.0", "", float("nan")])
def test_unreadable_result_is_a_loss(monkeypatch, unreadable):
    script = Script(results=[unreadable, "x"], **NO_PROBES)
    script, _ = play(monkeypatch, script=script)
    assert sides(script)[:2] == [3.0, 6.0]


# --- the light guard and the window --------------------------------------------------

def test_light_guard(monkeypatch):
    script, _ = play(monkeypatch, script=Script(is_light=[True] * 3), goal=0)
    names = script.names()
    guard = names[:names.index("LiveGraph")]
    assert guard == ["time.time", "is_light", "mute", "speak_message", "time.sleep",
                     "speak_message", "is_light", "is_light", "is_light"]
    assert script.calls("time.sleep")[0].args == (7,)


def test_without_live_stats_no_window_and_same_records(monkeypatch):
    make = lambda: Script(results=_seq(5, list(range(37)), 200))
    shown, _ = play(monkeypatch, script=make(), seed=3)
    monkeypatch.undo()
    hidden, _ = play(monkeypatch, script=make(), seed=3, liveStats=False)
    assert not {"LiveGraph", "update_graph", "keep_alive", "run"} & set(hidden.names())
    assert typed_trace(host_only(hidden.trace)) == typed_trace(host_only(shown.trace))
    assert hidden.calls("send_email")


def test_total_time_is_whole_seconds(monkeypatch):
    script = Script(times=[1000.0, 1059.9], **NO_PROBES)
    script, _ = play(monkeypatch, script=script, goal=0)
    assert typed(script.calls("format_time")[0].args) == typed((59,))


# --- settings from the arguments -----------------------------------------------------

@pytest.mark.parametrize("number, label, zero, after_loss", [
    ([" Option 2 ", [2, 3], 10], "Velmora (option 2)", 1.0, 12.0),
    (["2", [2]], "Velmora (option 1)", None, 6.0),
    (["option 1", "2,3", 0.1], "Velmora (option 1)", 0.5, 3.0),
    (("OPTION 1",), "Velmora (option 1)", None, 3.0),
    (["option 1", (3,), 1], "Velmora (option 1)", 2.5, 9.0),
    (["option 1", [2], 30], "Velmora (option 1)", 1.5, 6.0),
    (["option 1", [2], 80], "Velmora (option 1)", 2.5, 6.0),
    (["option 1", [2], -5], "Velmora (option 1)", None, 6.0),
    (["option 1", [2], True], "Velmora (option 1)", 2.5, 6.0),
    (["option 1", [2], "5"], "Velmora (option 1)", None, 6.0),
    (["option 1", [2], float("nan")], "Velmora (option 1)", 2.5, 6.0),
    (["option 1", [], 0.0], "Velmora (option 1)", None, 3.0),  # empty factors: flat
])
def test_settings_normalised(monkeypatch, number, label, zero, after_loss):
    script = Script(results=["x"], base_units=(0.5, 1), **NO_PROBES)
    script, _ = play(monkeypatch, script=script, number=number)
    assert script.calls("update_graph")[1].args[0] == label
    first, second = sides(script)
    assert first == (6.0 if "2" in label else 3.0) and second == after_loss
    zeros = [amount for name, _, amount in chips_placed(script) if name == "click_on_number"]
    assert zeros[:1] == ([] if zero is None else [zero])


def test_flat_stakes_with_empty_factors(monkeypatch):
    script = Script(results=["x", "x", "x"], **NO_PROBES)
    script, _ = play(monkeypatch, script=script, number=["option 1", (), 0.0])
    assert sides(script) == [3.0] * 4


# --- unplaced passes, mail sender, faults ----------------------------------------------

@pytest.mark.parametrize("result", [5, "x"])
def test_pass_without_stakes_settles_nothing(monkeypatch, result):
    # can_I_bet: false at the placing, true after the closed betting time
    script = Script(results=[result, "x"], can_I_bet=[False, True], **NO_PROBES)
    script, _ = play(monkeypatch, script=script)
    # the first placing is still at step 0: neither a win nor a loss was settled
    assert sides(script)[:2] == [3.0, 6.0]
    graph = script.calls("update_graph")[1]
    assert graph.args[1:3] == ([1], [100])  # one result read, balance untouched
    first_pass = script.names()[:script.names().index("find_best_combination")]
    assert first_pass.count("random.choice") == 1 + (result == "x")


def test_sender_address_from_environment(monkeypatch):
    monkeypatch.setenv("VELMORA_FROM_ADDR", "desk@casa.example")
    script, _ = play(monkeypatch, script=Script(**NO_PROBES), goal=0)
    assert script.calls("send_email")[0].kwargs == {"from_addr": "desk@casa.example"}


@pytest.mark.parametrize("overrides, script_kw, error", [
    (dict(number=5), {}, TypeError),
    (dict(number=[]), {}, IndexError),
    (dict(number=None), {}, TypeError),
    ({}, dict(base_units=[1, "a"]), TypeError),
    ({}, dict(fail={"click_on_six": RuntimeError("host down")}), RuntimeError),
    ({}, dict(fail={"save_data": OSError("disk full")}), OSError),
])
def test_faults_propagate_without_records(monkeypatch, overrides, script_kw, error):
    script, raised = play(monkeypatch, script=Script(results=[0] * 30, **script_kw),
                          **overrides)
    assert type(raised) is error
    assert not script.calls("send_email") and not script.calls("run")
