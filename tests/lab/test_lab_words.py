"""The lab's words: every term it prints defined, counts in their singular,
the bound named, one way of writing a progression, one-line usage errors."""
import re
import subprocess
import sys

import pytest

from velmora_lab import base_units, cli, texts
from velmora_lab.present import rows
from velmora_lab.terms import DEFINITIONS
from labkit import bare_env, run_lab

from conftest import HOST


def labels(stdout):
    """The row labels of the summary and the references."""
    return {line.strip().split("  ")[0] for line in stdout.splitlines()
            if line.startswith("  ") and "  " in line.strip()}


def test_every_figure_the_summary_names_is_defined(capsys):
    status, out, err = run_lab(capsys, "--sessions", "2000", "--base-unit", "0.5")
    assert status == 0, err
    terms = {"Won", "Lost", "success rate", "per unit staked", "bold play", "bound",
             "worst drawdown", "longest run without a win", "largest stake", "table time"}
    assert terms <= labels(out)
    assert terms | {"bound with these stakes", "Tied", "Table Limit", "Table Error"} <= \
        set(DEFINITIONS)
    # The label the live run gives sessions that stopped at the floor above the start.
    assert "floor" in DEFINITIONS["Table Limit"].split(";")[-1]


@pytest.mark.parametrize("n, noun, text", [
    (1, "cell", "1 cell"), (2, "cell", "2 cells"), (0, "round", "0 rounds"),
    (1, "session", "1 session"), (1000, "session", "1,000 sessions"),
])
def test_counts_take_their_singular(n, noun, text):
    assert texts.count(n, noun) == text


@pytest.mark.parametrize("seed, lost_won", [
    (4, "loss 22.00 EUR; no session was won"),        # seed 4's one session is Lost
    (1, "no session was lost; gain 11.00 EUR"),       # seed 1's is Won
])
def test_one_session_reads_as_one(capsys, seed, lost_won):
    status, out, err = run_lab(capsys, "--sessions", "1", "--seed", str(seed), "--base-unit",
                               "0.5", "--threads", "1")
    assert status == 0, err
    assert f"  1 session, seed {seed}, 1 thread\n" in out
    assert "sessions," not in out and "1 sessions" not in out and "1 threads" not in out
    # No mean of the sessions that were not played is made up.
    row = next(line for line in out.splitlines() if "mean when lost, won" in line)
    assert row.endswith(f"  {lost_won}") and "n/a" not in row


# (the lab's arguments, its exit status, words it says, words it must not say)
SAID = [
    # A bound too small for two decimals is shown with the digits it takes.
    (["--best", "--max-risk", "5e-324"], 0, "stays below 4.94066e-322 %", "below 0.00 %"),
    # Numbers are read alike by every option: Python's digit grouping is no number.
    (["--best", "--max-risk", "1_0%"], 2, "--max-risk: not a share: '1_0%'", "Best settings"),
    (["--balance", "1_00"], 2, "--balance: '1_00' is not a number", "Velmora lab"),
    (["--sessions", "1_000"], 2, "--sessions: '1_000' is not a whole number", "Velmora lab"),
    # One spin is one.
    (["--seed", "3", "--base-unit", "2", "--goal", "5", "--sessions", "1"], 0,
     "longest run without a win  1 spin, sampled\n", "1 spins"),
]


@pytest.mark.parametrize("argv, status, said, unsaid", SAID)
def test_the_lab_says_what_it_did(capsys, argv, status, said, unsaid):
    argv = argv if "--sessions" in argv else [*argv, "--sessions", "1000"]
    code, out, err = run_lab(capsys, *argv)
    assert code == status, err
    assert said in out + err and unsaid not in out + err


def test_units_a_solves_budget_refused_are_named_by_the_budget(capsys, monkeypatch):
    # A budget that the large units' flat walks fit within and the small ones' do not.
    for module in (base_units, rows):
        monkeypatch.setattr(module, "COMMAND_WORK", 10_000)
    code, out, err = run_lab(capsys, "--progression", "1", "--balance", "200", "--goal", "100",
                             "--max-loss", "200", "--chips", "0.5,1,5,25,100", "--base-unit", "20",
                             "--sessions", "1000")
    line = next(x for x in out.splitlines() if "best base unit" in x)
    assert code == 0, err
    assert re.search(r"pass the checks, \d+ past a solve's budget of 10,000 steps\)", line), line
    assert "above the solve's cap" not in line


def test_the_share_names_the_optimum_and_the_bound_every_strategy(capsys):
    status, out, err = run_lab(capsys, "--sessions", "2000", "--base-unit", "0.5")
    bound = next(line for line in out.splitlines() if line.startswith("  bound"))
    assert bound.endswith(" % of the optimum (82.41 %)") and "of it" not in bound
    assert "more often than 83.33 %, one bet a spin or not," in bound


def test_a_progression_is_written_as_the_form_takes_it(capsys):
    status, out, err = run_lab(capsys, "--progression", "[3,3,4]", "--base-unit", "0.5",
                               "--sessions", "100", "--sweep", "progression=2;[3,3,4];2,3",
                               "--sweep-sessions", "100")
    assert status == 0, err
    assert "progression 3,3,4, zero share" in out
    cells = [line.split()[1] for line in out.splitlines() if line.startswith("  progression")]
    assert cells == ["2", "3,3,4", "2,3"]
    assert "[" not in out


@pytest.mark.parametrize("argv", [["--bogus"], ["--option", "3"], ["--zero-pct", "x"],
                                  ["--sessions", "0"], ["--progression", "[3,3"]])
@pytest.mark.parametrize("command", ["play", "lab"])
def test_a_usage_error_is_one_line_then_try_help(tmp_path, command, argv):
    where = [str(HOST / "play.py"), "--out", str(tmp_path / "out")] if command == "play" else \
        ["-P", "-m", "velmora_lab"]
    if command == "play" and argv[0] == "--sessions":
        argv = ["--seed", "x"]
    proc = subprocess.run([sys.executable, *where, *argv], capture_output=True, text=True,
                          timeout=120, env=bare_env(PYTHONPATH=str(HOST)))
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1, proc.stderr
    assert proc.stderr.startswith(f"{command}: error: ")
    assert proc.stderr.endswith("; try --help\n") and "usage:" not in proc.stderr
