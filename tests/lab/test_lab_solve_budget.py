"""solve() within a budget of work: the commands' way of not waiting on a
solve near the cap; every cell a solve touches counts, every caller passes
one, and Ctrl-C stops a solve. What could hang runs in a child process."""
import signal
import subprocess
import sys
import time

import pytest

import velmora_lab


def test_a_budget_spent_is_a_refusal_and_one_that_suffices_changes_nothing():
    with pytest.raises(ValueError, match="this solve's budget"):
        velmora_lab.solve(max_work=10)
    whole, within = velmora_lab.solve(), velmora_lab.solve(max_work=10**8)
    assert within.to_dict() | {"elapsed_seconds": 0} == whole.to_dict() | {"elapsed_seconds": 0}
    assert within.median_spins == whole.median_spins and within.p99_spins == whole.p99_spins


def test_the_summary_samples_what_the_commands_budget_cannot_solve(capsys):
    from labkit import run_lab
    # Goal 300 in cent stakes: a chain the full cap would take most of a minute to refuse.
    status, out, err = run_lab(capsys, "--base-unit", "0.01", "--chips", "0.01", "--goal", "300",
                               "--sessions", "200", "--threads", "2")
    assert status == 0, err
    row = next(line for line in out.splitlines() if line.startswith("  exact figures"))
    assert "this solve's budget" in row and row.endswith("every figure below is sampled")


# Doubling one-cent stakes from 160,000 EUR to nothing: one layer spans 1.6 x 10^7
# balances, so opening it alone is more work than a small budget allows.
WIDE = dict(base_unit=0.01, chips=[0.01], balance=160_000, max_loss=160_000, goal=0.2,
            progression=[2], limits=(100, 200, 300, 400, 0.01, 1500, 3000))


def run_child(code, timeout=60):
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the solve did not end within {timeout} s")
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_every_cell_a_solve_touches_counts_against_its_budget():
    code = ("import velmora_lab\n"
            "for work in (200, 10**6):\n"
            "    try:\n"
            f"        velmora_lab.solve(**{WIDE!r}, max_work=work)\n"
            "    except ValueError as e:\n"
            "        print(\"this solve's budget\" in str(e))\n")
    assert run_child(code).split() == ["True", "True"]


def test_every_caller_of_the_solve_passes_its_budget():
    with pytest.raises(ValueError, match="this solve's budget"):
        velmora_lab.series(2, max_work=10)
    cells = velmora_lab.sweep(option=[1], sessions=100, max_work=10, threads=1)
    assert [c.solved for c in cells] == [None]
    assert velmora_lab.sweep(option=[1], sessions=100, threads=1)[0].solved is not None


# Cent stakes doubling over 1000 EUR: seconds of work before the state cap refuses it.
LONG = dict(base_unit=0.01, chips=[0.01], balance=1000, max_loss=1000, goal=30)


def test_ctrl_c_stops_a_long_solve():
    code = ("import signal, velmora_lab\n"
            "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "print('running', flush=True)\n"
            "try:\n"
            f"    velmora_lab.solve(**{LONG!r})\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n"
            "except ValueError as e:\n"
            "    print('refused', e)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "running\n"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the solve did not stop within 30 s of Ctrl-C")
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out == "interrupted\n"
