"""velmora_lab's fast mode, statistics, sweep, progress, Ctrl-C and argument
checks."""
import dataclasses
import functools
import inspect
import itertools
import json
import math
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import velmora_lab
from velmora_lab import _stats, settings as lab_settings


def figures(r):
    """A Result without its timing, for comparing runs."""
    d = dataclasses.asdict(r)
    d.pop("elapsed_seconds")
    d.pop("settings")
    arrays = d.pop("arrays")
    return d, None if arrays is None else {k: v.tolist() for k, v in arrays.items()}


SETTINGS = [dict(), dict(option=2, zero_pct=10, progression=[2, 3]),
            dict(progression=[1, 1, 2, 2, 3, 4, 5, 7, 9], base_unit=1, balance=500, goal=40,
                 max_loss=400),
            dict(progression=[2], balance=300, max_loss=290,
                 limits=(100, 200, 300, 400, 600, 1500, 6))]


@pytest.mark.parametrize("kw", SETTINGS)
def test_fast_mode_is_the_same_for_any_thread_count(kw):
    runs = [velmora_lab.simulate(sessions=20_000, seed=5, threads=t, arrays=True, paths=4, **kw)
            for t in (1, 4, 15)]
    assert figures(runs[0]) == figures(runs[1]) == figures(runs[2])
    other = velmora_lab.simulate(sessions=20_000, seed=6, threads=4, **kw)
    assert other.outcomes != runs[0].outcomes or other.staked != runs[0].staked


@pytest.mark.parametrize("kw", SETTINGS)
def test_statistics_agree_with_the_per_session_arrays(kw):
    r = velmora_lab.simulate(sessions=30_000, seed=3, arrays=True, paths=50, **kw)
    a = r.arrays
    assert r.sessions == r.requested == len(a["profit"]) == 30_000 and not r.interrupted
    assert [r.outcomes[o] for o in velmora_lab.OUTCOMES] == np.bincount(
        a["outcome"], minlength=5).tolist()
    assert r.success_rate == pytest.approx(np.mean(a["outcome"] == 0))
    assert r.mean_profit == pytest.approx(a["profit"].mean())
    assert r.median_profit == pytest.approx(np.median(a["profit"]))
    assert r.mean_spins == pytest.approx(a["spins"].mean())
    assert r.median_spins == pytest.approx(np.median(a["spins"]))
    assert r.p99_spins == pytest.approx(np.percentile(a["spins"], 99))
    assert r.mean_drawdown == pytest.approx(a["drawdown"].mean())
    assert r.p99_drawdown == pytest.approx(np.percentile(a["drawdown"], 99))
    assert r.staked == pytest.approx(a["staked"].sum())
    assert r.paid == pytest.approx(a["paid"].sum())
    assert r.profit_per_staked == pytest.approx((a["paid"].sum() - a["staked"].sum())
                                                / a["staked"].sum())
    assert r.spins_total == a["spins"].sum()
    # Sample paths: the balance after every spin, from the start to the end.
    start = float(round(kw.get("balance", 100), 2))
    assert len(r.paths) == 50
    for i, p in enumerate(r.paths):
        assert p[0] == start and len(p) == a["spins"][i] + 1
        assert p[-1] - start == pytest.approx(a["profit"][i])
        peak = np.maximum.accumulate(p)
        assert max(peak - p) == pytest.approx(a["drawdown"][i])
    assert r.longest_no_win >= 1


@pytest.mark.parametrize("kw", SETTINGS)
def test_losses_and_intervals_agree_with_the_per_session_arrays(kw):
    r = velmora_lab.simulate(sessions=30_000, seed=8, arrays=True, **kw)
    a = r.arrays
    profit, staked = a["profit"], a["staked"]
    max_loss = r.settings["max_loss"]
    assert r.profit_percentiles == pytest.approx(
        {q: np.percentile(profit, q) for q in (1, 5, 25, 50, 75, 95, 99)})
    assert [amount for amount, _ in r.loss_at_least] == pytest.approx(
        [max_loss * s for s in (0.1, 0.25, 0.5, 1)])
    for amount, share in r.loss_at_least:
        assert share == pytest.approx(np.mean(profit <= -amount + 1e-9))
    for name, code, sign in (("mean_loss_when_lost", 1, -1), ("mean_gain_when_won", 0, 1)):
        chosen = profit[a["outcome"] == code]
        expected = sign * chosen.mean() if chosen.size else math.nan
        assert getattr(r, name) == pytest.approx(expected, nan_ok=True)
    half = 1.959964 * profit.std(ddof=1) / math.sqrt(profit.size)
    assert r.mean_profit_ci95 == pytest.approx([profit.mean() - half, profit.mean() + half])
    # The ratio's interval against the delta method written out on the arrays.
    ratio = profit.sum() / staked.sum()
    resid = profit - ratio * staked
    half = 1.959964 * resid.std(ddof=1) / math.sqrt(profit.size) / staked.mean()
    assert r.profit_per_staked_ci95 == pytest.approx([r.profit_per_staked - half,
                                                      r.profit_per_staked + half], rel=1e-4)
    assert r.profit_per_staked_ci95[0] < r.profit_per_staked < r.profit_per_staked_ci95[1]


def test_intervals_are_exact_for_huge_amounts():
    """Sums of squares of cents overflow 64 bits here; the totals stay exact."""
    r = velmora_lab.simulate(balance=10**9, goal=10**8, max_loss=10**9, base_unit=10**6,
                             chips=(10**6,), limits=(10**9,) * 7, sessions=2000, seed=1,
                             arrays=True)
    low, high = r.mean_profit_ci95
    assert math.isfinite(low) and low < r.mean_profit < high
    half = 1.959964 * r.arrays["profit"].std(ddof=1) / math.sqrt(2000)
    assert high - low == pytest.approx(2 * half, rel=1e-6)


def test_profit_per_staked_is_the_wheels_edge():
    """Every bet of the strategy pays 36 for 37 pockets: over many sessions the
    loss per unit staked must come out at 1/37 (a wrong payout or stake
    shows here at once)."""
    for kw in (dict(), dict(option=2, zero_pct=25, base_unit=1, chips=(1, 5))):
        r = velmora_lab.simulate(sessions=400_000, seed=11, **kw)
        assert r.wheel_edge == -1 / 37
        assert abs(r.profit_per_staked - r.wheel_edge) < 0.003


def test_wilson_interval():
    assert _stats.wilson(5, 10) == pytest.approx([0.2365931, 0.7634069], abs=1e-6)
    assert _stats.wilson(0, 10) == pytest.approx([0.0, 0.2775328], abs=1e-6)
    assert _stats.wilson(10, 10) == pytest.approx([0.7224672, 1.0], abs=1e-6)
    # None (every one) won: the bound is 0 (1) exactly, so an exact 0 % is no miss.
    for n in (10, 2000, 10**6):
        assert _stats.wilson(0, n)[0] == 0.0 and _stats.wilson(n, n)[1] == 1.0
    r = velmora_lab.simulate(sessions=5000, seed=1)
    low, high = r.success_ci95
    assert low < r.success_rate < high and high - low < 0.03


def test_result_to_dict_is_json():
    r = velmora_lab.simulate(sessions=2000, seed=2, paths=2, arrays=True)
    d = json.loads(json.dumps(r.to_dict()))
    for key in ("sessions", "outcomes", "success_rate", "success_ci95", "mean_profit", "staked",
                "paid", "mean_spins"):
        assert d[key] == getattr(r, key)
    assert list(d["outcomes"]) == list(velmora_lab.OUTCOMES)
    assert d["settings"]["chips"] == list(velmora_lab.DEFAULT_CHIPS)
    assert "arrays" not in d and len(d["paths"]) == 2


def test_sweep_cells_in_grid_order_match_simulate():
    cells = velmora_lab.sweep(option=(1, 2), progression=([2], [2, 3]), zero_pct=(0, 10),
                              sessions=3000, seed=4)
    assert len(cells) == 8 and cells.shape == (2, 2, 2, 1, 1, 1) and not cells.interrupted
    order = [(c.settings["option"], c.settings["progression"], c.settings["zero_pct"])
             for c in cells]
    assert order == [(o, p, z) for o in (1, 2) for p in ([2.0], [2.0, 3.0]) for z in (0, 10)]
    for c in cells[::3]:
        r = velmora_lab.simulate(option=c.settings["option"],
                                 progression=c.settings["progression"],
                                 zero_pct=c.settings["zero_pct"], sessions=3000, seed=4)
        assert (c.outcomes, c.success_rate, c.success_ci95, c.profit_per_staked,
                c.profit_per_staked_ci95, c.mean_profit, c.mean_profit_ci95) == (
            r.outcomes, r.success_rate, r.success_ci95, r.profit_per_staked,
            r.profit_per_staked_ci95, r.mean_profit, r.mean_profit_ci95)
    assert json.loads(json.dumps(cells[0].to_dict()))["sessions"] == 3000


def test_sweep_refuses_a_grid_too_large_by_its_size():
    with pytest.raises(ValueError, match=r"sweep grid of 120 cells \(2 × 3 × 4 × 5 × 1 × 1\) "
                                         r"is too large; at most 100"):
        velmora_lab.sweep(option=(1, 2), progression=([1], [2], [3]), zero_pct=(0, 1, 2, 3),
                          base_unit=(0.5, 1, 1.5, 2, 2.5), max_cells=100)
    with pytest.raises(ValueError, match="sweep grid of 2 cells .* sessions in all"):
        velmora_lab.sweep(sessions=10**9)


def ctrl_c_after(sessions):
    """A progress callback that presses Ctrl-C once `sessions` are done (the
    signal arrives while the engine runs, as a user's would)."""
    def progress(done):
        if done >= sessions:
            signal.raise_signal(signal.SIGINT)
    return progress


def test_ctrl_c_returns_the_sessions_finished_so_far():
    r = velmora_lab.simulate(sessions=10**9, seed=1, progress=ctrl_c_after(1))
    assert r.interrupted and 0 < r.sessions < r.requested
    assert r.sessions % 256 == 0  # whole blocks only
    assert sum(r.outcomes.values()) == r.sessions
    assert r.spins_total > r.sessions


def test_ctrl_c_in_a_sweep_keeps_the_cells_done():
    cells = velmora_lab.sweep(option=(1, 2, 1), sessions=5_000_000, max_sessions=10**9,
                              progress=ctrl_c_after(5_000_001))
    assert cells.interrupted and len(cells) == 2
    assert not cells[0].interrupted and cells[0].sessions == 5_000_000
    assert cells[1].interrupted and 0 < cells[1].sessions < 5_000_000


def test_progress_bar_on_request(capsys):
    velmora_lab.simulate(sessions=3000, progress=True)
    assert "session" in capsys.readouterr().err
    seen = []
    velmora_lab.simulate(sessions=300_000, progress=seen.append)
    assert seen[-1] == 300_000 and seen == sorted(seen)
    velmora_lab.simulate(sessions=3000, progress=False)
    assert capsys.readouterr().err == ""


def test_progress_errors_propagate():
    def boom(done):
        raise RuntimeError("bar broke")
    with pytest.raises(RuntimeError, match="bar broke"):
        velmora_lab.simulate(sessions=10**7, progress=boom)


@pytest.mark.parametrize("kw, error, message", [
    (dict(option=3), ValueError, "option must be 1"),
    (dict(option="1"), ValueError, "option must be 1"),
    (dict(progression="2"), TypeError, "list of factors"),
    (dict(progression=[2, "x"]), TypeError, "each factor must be a number"),
    (dict(progression=[2, -1]), ValueError, "factors must be positive"),
    (dict(progression=[2, math.inf]), ValueError, "finite"),
    (dict(progression=[2, 0.5]), ValueError, "never end"),
    (dict(zero_pct="10"), TypeError, "zero_pct must be a number"),
    (dict(base_unit=0), ValueError, "base_unit must be above 0"),
    (dict(balance=math.nan), ValueError, "balance must be finite"),
    (dict(balance=100.005), ValueError, "not a whole number of cents"),
    (dict(goal=-1), ValueError, "goal must be above 0"),
    (dict(max_loss=1e12), ValueError, "max_loss must be above 0 and at most"),
    (dict(chips=()), ValueError, "at least one chip"),
    (dict(chips=(1, 1.0)), ValueError, "distinct"),
    (dict(chips=(0.005, 1)), ValueError, "not a whole number of cents"),
    (dict(limits=(1, 2, 3)), ValueError, "limits needs 7 values"),
    (dict(sessions=0), ValueError, "sessions must be a whole number of at least 1"),
    (dict(threads=0), ValueError, "threads must be"),
    (dict(seed=1.5), TypeError, "seed must be an int"),
    (dict(paths=-1), ValueError, "paths must be"),
])
def test_bad_arguments(kw, error, message):
    with pytest.raises(error, match=message):
        velmora_lab.simulate(**kw)


def test_defaults_are_the_tables():
    import table
    assert velmora_lab.DEFAULT_CHIPS == table.DEFAULT_CHIPS
    assert velmora_lab.DEFAULT_LIMITS == table.DEFAULT_LIMITS


def test_ctrl_c_from_outside_stops_a_run_cleanly():
    """A real SIGINT while the engine's threads run, as from a terminal."""
    code = ("import sys, velmora_lab\n"
            "def progress(done):\n"
            "    if done:\n"
            "        print('running', flush=True)\n"
            "r = velmora_lab.simulate(sessions=10**9, progress=progress)\n"
            "print(r.interrupted, r.sessions < r.requested, sum(r.outcomes.values()) == r.sessions)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                            cwd=os.path.dirname(__file__))
    try:
        assert proc.stdout.readline() == "running\n"
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0
    assert out.split("\n")[-2] == "True True True"


def test_percentiles_over_a_wide_spread_are_exact():
    """Profits spread over more cents than a dense histogram holds still give
    numpy's percentiles (the counts beyond it are kept value by value)."""
    r = velmora_lab.simulate(sessions=20_000, seed=8, arrays=True, base_unit=3, balance=50_000,
                             goal=20_000, max_loss=40_000, progression=[2], zero_pct=10)
    a = r.arrays
    assert np.ptp(a["profit"]) * 100 > 2**19
    assert r.median_profit == pytest.approx(np.median(a["profit"]))
    assert r.p99_drawdown == pytest.approx(np.percentile(a["drawdown"], 99))
    assert r.p99_spins == pytest.approx(np.percentile(a["spins"], 99))


def raised_in_child(code):
    """The exception `code` raises, as "Name: message", run in a fresh
    interpreter so that a crash (a signal, a sanitizer's abort) shows as its
    status instead of taking the test run with it."""
    wrapper = ("import sys, traceback\n"
               "try:\n"
               "    exec(sys.argv[1], {})\n"
               "except BaseException as e:\n"
               "    print(f'{type(e).__name__}: {e}')\n"
               "else:\n"
               "    print('returned')\n")
    done = subprocess.run([sys.executable, "-c", wrapper, code], capture_output=True, text=True,
                          timeout=120, cwd=os.path.dirname(__file__))
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return done.stdout.strip()


# Hostile numbers: a float or int subclass whose own conversions say otherwise.
ODD = """
import math, velmora_lab
def odd(base, value, **methods):
    return type("Odd", (base,), {k: (lambda v: lambda self, *a: v)(v) for k, v in methods.items()})(value)
"""


@pytest.mark.parametrize("call, expected", [
    # below one cent, or beyond what a float holds
    ("velmora_lab.simulate(chips=(1e-9, 0.5, 1), sessions=10)",
     r"ValueError: each chip must be at least one cent"),
    ("velmora_lab.session(1, chips=(1e-9, 0.5, 1))", r"ValueError: each chip must be at least one cent"),
    ("velmora_lab.simulate(base_unit=-0.004, sessions=10)",
     r"ValueError: base_unit must be above 0"),
    ("velmora_lab.simulate(limits=(1e-9, 200, 300, 400, 600, 1500, 3000), sessions=10)",
     r"ValueError: the straight up limit must be at least one cent"),
    ("velmora_lab.simulate(goal=0.004, sessions=10)", r"ValueError: goal must be at least one cent"),
    ("velmora_lab.simulate(balance=10**400, sessions=10)", r"ValueError: balance must be finite"),
    ("velmora_lab.session(1, max_loss=-10**400)", r"ValueError: max_loss must be finite"),
    # each conversion's result is checked: __round__, __float__
    ("velmora_lab.simulate(balance=odd(float, 100, __round__=math.nan), sessions=10)",
     r"ValueError: balance: round\(balance, 2\) gives nan"),
    ("velmora_lab.session(1, goal=odd(float, 10, __round__=math.nan))",
     r"ValueError: goal: round\(goal, 2\) gives nan"),
    ("velmora_lab.simulate(max_loss=odd(int, 50, __round__=-1e300), sessions=10)",
     r"ValueError: max_loss: round\(max_loss, 2\) gives -1e\+300"),
    ("velmora_lab.simulate(goal=odd(float, 10, __round__='10'), sessions=10)",
     r"ValueError: goal: round\(goal, 2\) gives a str"),
    ("velmora_lab.simulate(base_unit=odd(float, 0.5, __float__=math.nan), sessions=10)",
     r"ValueError: base_unit must be finite, not nan"),
    ("velmora_lab.simulate(chips=(odd(int, 1, __float__=math.inf),), sessions=10)",
     r"ValueError: each chip must be finite, not inf"),
    ("velmora_lab.simulate(progression=[odd(float, 2, __float__=math.nan)], sessions=10)",
     r"ValueError: each factor must be finite, not nan"),
])
def test_odd_amounts_are_refused_by_name(call, expected):
    assert re.match(expected, raised_in_child(ODD + call))


ENGINE = """
import random
import numpy as np
from velmora_lab import _engine, DEFAULT_LIMITS
from velmora_lab.settings import make_config
args = make_config(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                   max_loss=50, chips=(0.5, 1), limits=DEFAULT_LIMITS).engine_args()
state = list(random.getstate()[1])
def run(sessions=10, seed=1, exact=False, threads=1, paths=0, arrays=None, **changes):
    return _engine.run({**args, **changes}, sessions, seed, exact, threads, paths, arrays, None,
                       state if exact else None, False)
def arrays(n):
    return {k: np.zeros(n, np.int8 if k == "outcome" else np.float64)
            for k in ("profit", "spins", "drawdown", "staked", "paid", "outcome")}
"""


@pytest.mark.parametrize("call, expected", [
    ("run(chip_cents=[0, 50])", r"ValueError: engine settings: chip cents must be from 1"),
    ("run(chip_cents=[2**62])", r"ValueError: engine settings: chip cents must be from 1"),
    ("run(floor=-1e300)", r"ValueError: engine settings: the loss floor must be finite"),
    ("run(line=math.inf)", r"ValueError: engine settings: the goal line must be finite"),
    ("run(base_unit=math.nan)", r"ValueError: engine settings: the base unit must be finite"),
    ("run(min_chip=0.0)", r"ValueError: engine settings: the smallest chip must be finite, above 0"),
    ("run(factors=[2, -1])", r"ValueError: engine settings: each factor must be finite, above 0"),
    ("run(option=2**40)", r"ValueError: engine settings: option must be from 1 to 2"),
    ("run(table_cents=2**62)", r"ValueError: engine settings: the table's balance in cents"),
    ("run(seed=2**63 - 5, exact=True)", r"OverflowError: exact mode: the last table seed"),
    ("run(sessions=2**61, arrays=arrays(4))", r"ValueError: array profit has the wrong type or size"),
    ("run(sessions=2**63 - 1)", r"ValueError: sessions must be from 1 to 2\*\*62"),
    ("run(paths=10**6)", r"ValueError: paths must be from 0 to 10000"),
    # the settings are a dict of exactly the named keys, the arguments bound as a def's
    ("run(extra=1)", r"TypeError: engine settings: unexpected key 'extra'"),
    ("_engine.run({k: v for k, v in args.items() if k != 'line'}, 10, 1, False, 1, 0, None, "
     "None, None, False)", r"TypeError: engine settings: missing 'line'"),
    ("_engine.run(tuple(args.values()), 10, 1, False, 1, 0, None, None, None, False)",
     r"TypeError: engine settings must be a dict, not tuple"),
    ("_engine.session(args, 1, state)",
     r"TypeError: session\(\) missing 1 required positional argument: 'doubles_route'"),
    ("_engine.session(args, 1, state, False, table_seed=2)",
     r"TypeError: session\(\) got multiple values for argument 'table_seed'"),
    # a def names a wrong keyword before too many positional arguments
    ("_engine.session(args, 1, state, False, 5, extra=1)",
     r"TypeError: session\(\) got an unexpected keyword argument 'extra'"),
    ("_engine.check_progression([2.0, 0.5], 0.5)", r"ValueError: progression \[2.0, 0.5\]: .* never end"),
    ("_engine.check_progression([1.0], 0.004)", r"ValueError: progression \[1.0\]: .* never end"),
    # the factors' product underflows to 0: every stake is 0 however the last one grows
    ("_engine.check_progression([5e-324, 0.5, 3.0], 0.5)", r"ValueError: progression .* never end"),
])
def test_engine_entry_checks_its_own_ranges(call, expected):
    """The engine is importable on its own: its ranges hold whatever called it
    (each of these divided by zero, overflowed or ran into undefined behaviour)."""
    assert re.match(expected, raised_in_child("import math\n" + ENGINE + call))


# Callers that change what the engine is reading while it reads it. Each
# freed an object the engine still read (a crash, or a sanitizer's report).
HOSTILE = {
    # a str-subclass key whose hash collides with the last key looked up: its
    # __eq__ replaces the values read before it (and leaves the dict as it was)
    "a key's __eq__ replaces earlier values": """
class Key(str):
    def __hash__(self):
        return hash("table_cents")
    def __eq__(self, other):
        if not kept:                 # still building the dict
            return False
        del settings[self]
        [[] for _ in range(200)]     # the lists' free list is full: the next list freed is freed
        for name in ("factors", "chip_cents", "limits", "limit_cents"):
            settings[name] = None
        kept.extend(bytes(23) for _ in range(5000))
        return False
kept = []
settings = {Key("k"): 0}
settings.update((k, list(v) if isinstance(v, list) else v) for k, v in args.items())
kept.append(None)
assert _engine.steps(settings, 5) == _engine.steps(args, 5)
""",
    # a factor whose __float__ empties the list of cells being read
    "a factor empties the sweep's cells": """
class Factor:
    def __float__(self):
        cells.clear()
        return 2.0
cells = [{**args, "factors": [Factor()]}, dict(args)]
assert len(_engine.sweep(cells, 100, 1, 1, None)["cells"]) == 2
""",
}


@pytest.mark.parametrize("code", HOSTILE.values(), ids=HOSTILE.keys())
def test_engine_holds_what_it_reads(code):
    assert raised_in_child(ENGINE + code) == "returned"


class SizedAxis:
    """An axis whose len() is known and which must not be read."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        raise AssertionError("the axis was read before its size was refused")


def endless(limit=10**6):
    """An iterator without len(); reading it all fails the test."""
    for i in itertools.count(1):
        if i > limit:
            raise AssertionError("the axis was read whole")
        yield i


class LyingAxis(SizedAxis):
    """Says it has one value and yields endlessly."""

    def __iter__(self):
        return endless()


@pytest.mark.parametrize("axes, message", [
    (dict(goal=SizedAxis(10**8)), r"sweep grid of 200000000 cells \(2 × 1 × 1 × 1 × 100000000 × 1\)"),
    (dict(max_loss=SizedAxis(10**9), sessions=1), r"sweep grid of 2000000000 cells"),
    (dict(goal=SizedAxis(3), zero_pct=SizedAxis(5000)),
     r"sweep grid of 30000 cells \(2 × 1 × 5000 × 1 × 3 × 1\)"),
    (dict(goal=endless()), r"sweep grid of at least 20002 cells \(2 × 1 × 1 × 1 × 10001\+ × 1\)"),
    (dict(goal=LyingAxis(1)), r"sweep grid of at least 20002 cells"),
])
def test_sweep_refuses_a_grid_before_reading_its_axes(axes, message):
    with pytest.raises(ValueError, match=message):
        velmora_lab.sweep(**axes)


class LyingChips(tuple):
    """Two chips that claim to be more than any memory holds."""

    def __len__(self):
        return 2**60


@pytest.mark.parametrize("kw, message", [
    (dict(chips=LyingChips((0.5, 1))), None),
    (dict(chips=LyingChips((0.5,) * 17)), "at most 16 chip values"),
    (dict(chips=endless()), "at most 16 chip values"),
    (dict(limits=endless()), "limits needs 7 values"),
    (dict(progression=endless()), "at most 1000 factors"),
])
def test_odd_containers_are_read_no_further_than_allowed(kw, message):
    if message is None:
        assert velmora_lab.simulate(sessions=10, **kw).sessions == 10
    else:
        with pytest.raises(ValueError, match=message):
            velmora_lab.simulate(sessions=10, **kw)


def test_sweep_takes_an_iterator_axis():
    cells = velmora_lab.sweep(option=iter([1]), goal=(v for v in (10, 20)), sessions=500)
    assert [c.settings["goal"] for c in cells] == [10, 20] and cells.shape == (1, 1, 1, 1, 2, 1)


@pytest.mark.parametrize("axis, kept", [
    ((2, 2.0, 3, 2), [2, 3]),                        # equal numbers are one value
    (([2], [2.0], [2, 2], (2,), [2]), [[2], [2, 2], (2,)]),  # a list is not a tuple
    (([[1]], [[1.0]], {"a": 1}, {"a": 1}), [[[1]], {"a": 1}]),  # unhashable: by ==
])
def test_sweep_axis_values_are_played_once(axis, kept):
    from velmora_lab.grid import unique
    assert unique(axis) == kept and [type(v) for v in unique(axis)] == [type(v) for v in kept]


def test_paths_up_to_their_maximum():
    assert velmora_lab.MAX_PATHS == 10_000
    r = velmora_lab.simulate(sessions=300, paths=velmora_lab.MAX_PATHS)
    assert len(r.paths) == 300
    with pytest.raises(ValueError, match="paths must be at most 10000, not 10001"):
        velmora_lab.simulate(sessions=10, paths=velmora_lab.MAX_PATHS + 1)


# Settings the live run plays though fast mode and the commands refuse them:
# exact mode plays them as the live run does.
PLAYED_ONLY_EXACTLY = [
    (dict(base_unit=0.3), "base_unit", "base_unit 0.3 is not a whole number of the smallest chip 0.5"),
    (dict(balance=10, max_loss=50), "max_loss", "max_loss 50 is above the balance 10"),
    (dict(balance=2, max_loss=2), "base_unit",
     "base_unit 0.5 EUR can never place a first bet: first stake 2.5 too large"),
    (dict(base_unit=20), "base_unit", "base_unit 20 EUR can never place a first bet"),
    (dict(base_unit=0.004, chips=(0.01, 0.05, 0.25, 1, 5), goal=1, max_loss=0.02), "base_unit",
     "base_unit 0.004 EUR can never place a first bet: first stake"),
    (dict(base_unit=5, limits=(100, 200, 300, 400, 600, 1500, 6)), "base_unit",
     "base_unit 5 EUR can never place a first bet: stake 15"),
]


@pytest.mark.parametrize("kw, field, message", PLAYED_ONLY_EXACTLY)
def test_fast_mode_refuses_what_only_the_exact_run_plays(kw, field, message):
    found = velmora_lab.problems(**kw)
    assert [p.field for p in found] == [field] and message in found[0]
    with pytest.raises(ValueError, match=re.escape(message)):
        velmora_lab.simulate(**kw, sessions=10)
    with pytest.raises(ValueError, match=re.escape(message)):
        velmora_lab.sweep(**{k: (v,) if k not in ("balance", "chips", "limits") else v
                             for k, v in kw.items()}, sessions=10)
    assert velmora_lab.problems(**kw, exact=True) == []
    r = velmora_lab.simulate(**kw, sessions=5, exact=True)
    assert r.sessions == 5


@pytest.mark.parametrize("kw, message", [
    (dict(zero_pct=math.nan), "zero_pct must be finite, not nan"),
    (dict(zero_pct=-math.inf), "zero_pct must be finite"),
    (dict(progression=[2, 0.5]), "never end"),
    (dict(chips=()), "at least one chip"),
])
def test_problems_are_the_errors_of_every_mode(kw, message):
    found = velmora_lab.problems(**kw)
    assert len(found) == 1 and message in found[0]
    assert velmora_lab.problems(**kw, exact=True) == found
    for call in (velmora_lab.simulate, functools.partial(velmora_lab.session, 0)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call(**kw)


def test_settings_that_can_bet_have_no_problems():
    assert velmora_lab.problems() == []
    # a unit below a cent: the first steps place nothing, later ones bet
    assert velmora_lab.problems(base_unit=0.004, chips=(0.01, 0.05, 0.25, 1, 5), goal=1,
                                max_loss=5) == []
    # without a unit, what no chip could play
    assert velmora_lab.problems(base_unit=None, balance=2, max_loss=2) == []
    assert [p.field for p in velmora_lab.problems(base_unit=None, max_loss=500)] == ["max_loss"]


@pytest.mark.parametrize("objective, figure, ci", [
    ("success", "success_rate", "success_ci95"),
    ("mean-profit", "mean_profit", "mean_profit_ci95")])
def test_best_races_the_candidates_within_the_budget(objective, figure, ci):
    found = velmora_lab.best(objective=objective, budget=20_000_000, seed=3, threads=4,
                             progressions=[[2, 2, 5]], progress=False, solved=False)
    cands = found.candidates
    # Both options, every zero share, the user's progression, only units that can bet.
    assert {c["option"] for c in cands} == {1, 2}
    assert {c["zero_pct"] for c in cands} == {0, 5, 10, 20}
    assert [2.0, 2.0, 5.0] in [c["progression"] for c in cands]
    assert all(not velmora_lab.problems(**c) for c in cands)
    assert 100 not in {c["base_unit"] for c in cands}
    # Every candidate kept is in exactly one row (those that play alike share one).
    assert found.spins <= 20_000_000 * 1.05 and sum(c.alike for c in found) == len(cands)
    assert sorted(i for g in found.groups for i in g) == list(range(len(cands)))
    # Sessions double per round; each round plays the rows whose interval, after the
    # round before, reached the leader's lower bound (the leader: the best estimate).
    sizes = [n for n, _ in found.rounds]
    assert sizes[0] == 1000 and all(b == 2 * a for a, b in zip(sizes, sizes[1:-1]))
    assert len(found.rounds[0][1]) == len(found)
    latest = {}
    for (_, cells), (_, following) in zip(found.rounds, found.rounds[1:]):
        latest.update({i: (est, ci) for i, est, ci in cells})
        leader = max(latest, key=lambda i: (latest[i][0], -i))
        low = latest[leader][1][0]
        assert {i for i, *_ in following} == {i for i, (_, ci) in latest.items()
                                              if i == leader or ci[1] >= low}
    # The rows follow the figure shown.
    shown = [getattr(c, figure) for c in found]
    assert shown == sorted(shown, reverse=True)
    leader = found[0]
    assert leader.sessions == max(c.sessions for c in found)
    # The leader's figures are its pieces' merged totals: replaying its pieces gives them.
    settings = {k: leader.settings[k] for k in ("option", "progression", "zero_pct",
                                                "base_unit")}
    runs = [velmora_lab.simulate(**settings, sessions=n, seed=piece_seed)
            for piece_seed, n, cells in found.pieces if found.indices[0] in cells]
    assert leader.outcomes["Won"] == sum(r.outcomes["Won"] for r in runs)
    assert leader.mean_profit == pytest.approx(
        sum(r.mean_profit * r.sessions for r in runs) / leader.sessions)
    if found.decided:
        assert all(getattr(leader, ci)[0] > getattr(c, ci)[1] for c in found[1:])
    assert json.loads(json.dumps(found.budget_dict()))["candidates"] == len(cands)


def test_best_refuses_what_it_cannot_race():
    with pytest.raises(ValueError, match="objective must be one of success, mean-profit"):
        velmora_lab.best(objective="fun")
    with pytest.raises(ValueError, match="no candidate settings can place a first bet"):
        velmora_lab.best(balance=1, max_loss=1, goal=1, chips=(25,))


@pytest.mark.parametrize("budget, first", [(100_000, 1000), (3_000_000, 5000)])
def test_best_stops_at_a_budget_smaller_than_its_first_round(budget, first):
    """The first round is sized from a guess of a session's length: whatever
    the sessions really take, the race ends within one cell of the budget."""
    found = velmora_lab.best(budget=budget, seed=2, threads=2, progress=False,
                             first_sessions=first, solved=False)
    one_cell = max(c.sessions * c.mean_spins for c in found)
    assert found.spins <= budget + one_cell
    # It ends decided or with the budget spent, never early for another reason.
    assert found.decided or found.budget_out
    assert 0 < len(found) <= len(found.candidates)


@pytest.mark.parametrize("code", [
    # A forked child has none of the parent's pool threads: it starts its own.
    "import os, velmora_lab\n"
    "before = velmora_lab.simulate(sessions=20_000, threads=4).outcomes\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    os._exit(velmora_lab.simulate(sessions=20_000, threads=4).outcomes != before)\n"
    "_, status = os.waitpid(pid, 0)\n"
    "print(os.waitstatus_to_exitcode(status) == 0)\n",
    # The interpreter ends while a thread's run keeps the pool busy.
    "import threading, time, velmora_lab\n"
    "started = threading.Event()\n"
    "def run():\n"
    "    velmora_lab.simulate(sessions=10**9, threads=4, progress=lambda done: started.set())\n"
    "threading.Thread(target=run, daemon=True).start()\n"
    "started.wait()\n"
    "print(True)\n",
], ids=["fork", "shutdown"])
def test_the_worker_pool_survives_fork_and_shutdown(code):
    if "fork" in code and not hasattr(os, "fork"):
        pytest.skip("no fork here")
    # (Python warns of any fork with threads running; the pool's are the point here.)
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code],
                          capture_output=True, text=True, timeout=120,
                          cwd=os.path.dirname(__file__))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")


@pytest.mark.parametrize("entry", [velmora_lab.simulate, velmora_lab.session, velmora_lab.solve,
                                   velmora_lab.problems])
def test_every_entry_takes_the_settings_in_the_one_order_with_their_defaults(entry):
    params = inspect.signature(entry).parameters
    named = [name for name in params if name in lab_settings.DEFAULTS]
    assert named == list(lab_settings.SETTING_NAMES)
    assert {name: params[name].default for name in named} == lab_settings.DEFAULTS

