"""Ctrl-C and budgets inside a session: a run of sessions that never end
stops within a second of SIGINT, a budget of passes cuts the sessions in
play, and the Ctrl-C tests hold when the suite starts with SIGINT ignored.
Every case that could hang runs in a child process with a timeout."""
import os
import random
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velmora_lab
from velmora_lab import _engine
from velmora_lab.simulation import simulate_within
from velmora_lab.settings import make_config

HERE = os.path.dirname(__file__)
from conftest import HOST
from labkit import flat_solve_refused, python

# Flat 1-cent stakes 10,000 EUR from the goal: sessions that run for days.
ENDLESS = dict(balance=1e5, goal=1e4, max_loss=5e4, chips=[0.01], base_unit=0.01,
               progression=[1])

CHILD = """
import signal, sys, velmora_lab
signal.signal(signal.SIGINT, signal.default_int_handler)
said = []
def progress(done):
    if not said:
        said.append(print("running", flush=True))
r = velmora_lab.simulate(**{settings}, sessions=5000, progress=progress)
print(r.interrupted, r.sessions < r.requested, sum(r.outcomes.values()) == r.sessions,
      r.spins_total >= 0)
"""


def child(code, timeout=30, delay=0.0):
    """Runs `code`, presses Ctrl-C ``delay`` seconds after it prints its first
    line, and returns its output; a child that does not stop is killed and
    fails the test."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=HERE)
    # A child that never gets to its first line is killed too.
    guard = threading.Timer(2 * timeout, proc.kill)
    guard.start()
    try:
        assert proc.stdout.readline() == "running\n"
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"no return within {timeout} s of Ctrl-C")
    finally:
        guard.cancel()
        proc.kill()
    assert proc.returncode == 0, err
    return out


@pytest.mark.parametrize("extra", [dict(), dict(threads=1), dict(exact=True)],
                         ids=["every core", "one thread", "exact mode"])
def test_ctrl_c_cuts_sessions_that_never_end(extra):
    out = child(CHILD.format(settings=dict(ENDLESS, **extra)))
    assert out.split("\n")[-2] == "True True True True"


def test_a_budget_cuts_the_sessions_in_play():
    r, capped = simulate_within(2_000_000, **ENDLESS, sessions=5000)
    assert capped and not r.interrupted and r.sessions < r.requested
    assert r.spins_total <= 2_000_000 and sum(r.outcomes.values()) == r.sessions


@pytest.mark.parametrize("kw", [dict(threads=4), dict(exact=True)], ids=["fast", "exact"])
def test_a_budget_not_reached_plays_as_simulate(kw):
    random.seed(3)  # exact mode's picks
    within, capped = simulate_within(10**9, sessions=20_000, seed=5, paths=3, arrays=True,
                                     **kw)
    random.seed(3)
    whole = velmora_lab.simulate(sessions=20_000, seed=5, paths=3, arrays=True, **kw)
    assert not capped
    for name in ("outcomes", "profit_percentiles", "mean_profit_ci95", "spins_total",
                 "staked", "paid", "paths"):
        assert getattr(within, name) == getattr(whole, name), name
    for k, v in whole.arrays.items():
        assert np.array_equal(within.arrays[k], v), k


def test_the_arrays_of_a_cut_run_are_its_finished_sessions_in_order():
    """A budget cuts blocks on several threads, leaving gaps: the arrays hold
    the sessions played to their end, each as the whole run played it."""
    args = make_config(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100,
                       goal=10, max_loss=50, chips=(0.5, 1, 5),
                       limits=velmora_lab.DEFAULT_LIMITS).engine_args()
    n = 400_000

    def arrays():
        return {k: np.zeros(n, np.int8 if k == "outcome" else np.float64 if k != "spins"
                            else np.int64)
                for k in ("profit", "spins", "drawdown", "staked", "paid", "outcome")}
    whole_arrays, cut_arrays = arrays(), arrays()
    run = dict(settings=args, sessions=n, seed=2, exact=False, threads=6, paths=0,
               progress=None, state=None, doubles_route=False)
    whole = _engine.run(**run, arrays=whole_arrays)
    cut = _engine.run_within(**run, arrays=cut_arrays, max_passes=3_000_000)
    assert cut["capped"] and not cut["interrupted"] and whole["kept"] is None
    kept = cut["kept"]
    assert sum(b - a for a, b in kept) == cut["sessions"] < n
    assert all(a < b for a, b in kept) and all(b < a2 for (_, b), (a2, _) in zip(kept, kept[1:]))
    for k in whole_arrays:
        assert all(np.array_equal(cut_arrays[k][a:b], whole_arrays[k][a:b]) for a, b in kept), k
    assert sum(whole_arrays["spins"][a:b].sum() for a, b in kept) == cut["spins_total"]


def test_the_lab_with_far_goals_keeps_its_references_to_their_share(tmp_path):
    """Flat betting from a balance of 1e8 would play for ever; its pilot stops
    at its share of the run's spins and the reference says it cannot be had."""
    proc = subprocess.run([sys.executable, "-P", "-m", "velmora_lab", "--balance", "1e8",
                           "--max-loss", "1e8", "--goal", "1e8", "--sessions", "5000",
                           "--threads", "2"], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(HOST)), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    flat = next(line for line in proc.stdout.splitlines() if "flat betting" in line)
    assert "cannot be had within its share of this run's spins" in flat


def test_ctrl_c_during_the_flat_pilot_stops_the_references():
    # Flat betting too wide to solve (refused at once): its pilot plays sessions
    # that never end, so the sign is the pilot's first report, at 0 sessions.
    wide = dict(ENDLESS, balance=1e7, goal=1e6, max_loss=5e6)
    status, out, err = python(f"""
        from velmora_lab import references
        try:
            references.flat_sessions({wide!r}, 10**15, 5000, seed=1)
        except KeyboardInterrupt:
            print("stopped")
    """, timeout=30, interrupt_in="run_within", interrupt_at=0)
    assert (status, out) == (0, "stopped\n"), err


# Ctrl-C tests of other files, run by a pytest whose SIGINT is ignored, as
# `cmd &` from a script starts it.
@pytest.mark.parametrize("test", [
    "test_lab_api.py::test_ctrl_c_returns_the_sessions_finished_so_far",
    "test_lab_api.py::test_ctrl_c_from_outside_stops_a_run_cleanly",
])
def test_ctrl_c_tests_hold_when_sigint_starts_ignored(test):
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           os.path.join(HERE, test)], capture_output=True, text=True,
                          timeout=120, cwd=HERE,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert proc.returncode == 0, proc.stdout[-2000:]


# Flat stakes of a few cents over tens of units, under a flat solve's budget
# the walk outgrows: flat betting is sampled.
WALK = dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30)


@pytest.mark.parametrize("settings, sessions", [
    (WALK, 20_000),                                     # a few dozen flat sessions fit
    (dict(WALK, option=2, progression=[2, 3]), 20_000),
])
def test_flat_betting_plays_the_first_sessions_that_fit_in_its_share(settings, sessions,
                                                                      monkeypatch):
    from velmora_lab import references
    flat_solve_refused(monkeypatch)
    result = velmora_lab.simulate(**settings, sessions=sessions, seed=4)
    share = 0.04 * result.spins_total
    n = references.flat_sessions(settings, share, result.sessions, seed=4)
    flat = references.flat_settings(settings)
    played = velmora_lab.simulate(**flat, sessions=n, seed=4)
    # The most of the stream's first sessions that end within the share.
    assert 0 < n < sessions and played.spins_total <= share
    assert velmora_lab.simulate(**flat, sessions=n + 1, seed=4).spins_total > share
    refs = references.references(settings, result, n, seed=4)
    note = refs["flat"].pop("note")
    assert refs["flat"] == {"success_rate": played.success_rate,
                            "success_ci95": played.success_ci95,
                            "mean_profit": played.mean_profit, "source": "sampled"}
    assert note.startswith("sampled, not solved: ") and "budget" in note


def test_ctrl_c_ends_one_session_that_never_ends():
    # session() holds the GIL, so no other thread of the child can say when it
    # runs: the child says so just before, and Ctrl-C comes well inside it.
    code = ("import signal, velmora_lab\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "print('running', flush=True)\n"
            "try:\n"
            f"    velmora_lab.session(1, **{ENDLESS!r})\n"
            "except KeyboardInterrupt:\n"
            "    print('stopped')\n")
    assert child(code, delay=0.5).split("\n")[-2] == "stopped"
