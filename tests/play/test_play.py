"""The main job end to end: a seeded play-through on the simulated table.

The run's own records (record, series, mail) must agree with each other and
with what the table saw: every stake the run debited was placed as chips, and
the final balance is the start plus the table's payouts minus its stakes.
"""
import contextlib
import io
import json
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import play
import velmora_lab
from velmora_lab.cli import check as lab_check
from velmora_lab import options

from playkit import FROM_ADDR, run_play, run_script, seconds

UMASK = os.umask(0o022)
os.umask(UMASK)


@pytest.mark.parametrize("argv, bet_kinds", [
    (["--option", "1", "--progression", "2", "--seed", "11"], {"side": 1, "six": 2}),
    (["--option", "2", "--progression", "2,3", "--zero-pct", "20", "--seed", "4",
      "--form-late"], {"side": 1, "street": 4, "number": 1}),
    (["--option", "1", "--progression", "[3,3,4]", "--zero-pct", "0.1", "--seed", "2",
      "--base-unit", "0.5"], {"side": 1, "six": 2, "number": 1}),
])
def test_play_through_records_agree_with_the_table(tmp_path, monkeypatch, argv, bet_kinds):
    table, graphs, paths, f, lines = run_play(tmp_path, monkeypatch, *argv)
    record, series, hist, mail = f["record"], f["series"], f["table"], f["mail"]
    spins, balances = series["spins"], series["balances"]
    start = hist["start_balance"]
    staked_rounds = [r for r in hist["rounds"] if r["staked"]]
    assert len(staked_rounds) >= 3, "the seeded run should play a few spins"

    # Two probe spins without chips, then one settled spin per placing,
    # numbered from 1 as the run counts them (and as the graph's x).
    assert [(r["spin"], r["staked"]) for r in hist["rounds"][:2]] == [(None, 0), (None, 0)]
    assert hist["rounds"][2:] == staked_rounds
    assert [r["spin"] for r in staked_rounds] == list(range(1, len(staked_rounds) + 1))
    assert spins == list(range(len(staked_rounds) + 1)) and hist["spins_played"] == spins[-1]

    # The lab's session on the same table seed, from the generator's state
    # after the base-unit search (where the run starts), plays every round the
    # run played: play's stop reason is that session's.
    opts = play.parse_args(["--out", "unused", *argv])
    assert opts.settings[1] == [float(f) for f in opts.progression.strip("[]").split(",")]
    with contextlib.redirect_stdout(io.StringIO()):
        options.search_base_unit(opts)
    lab = velmora_lab.session(opts.seed, **options.lab_settings(opts, record["base_unit"]))
    assert lab.rounds == hist["rounds"] and lab.outcome == record["outcome"]
    assert f"   stopped: {lab.stop_reason}" in lines
    peak, behind = start, [0]
    for rnd in staked_rounds:
        if rnd["balance"] > peak:
            peak = rnd["balance"]
            behind.append(0)
        elif not rnd["paid"]:
            behind.append(behind[-1] + 1)
    assert max(behind) >= 2, "the seeded run should lose twice before a new peak at least once"
    assert balances[0] == start == record["initial_balance"]

    # Every stake the run debited is the stake the table took, and every
    # balance the run graphed is the table's ledger after the previous spin.
    window, = graphs.windows
    assert window.finished and window.stakes[0] == window.stakes[-1] == 0
    assert window.stakes[1:-1] == [r["staked"] for r in staked_rounds]
    for before, after, rnd in zip(balances, balances[1:], staked_rounds):
        assert after == round(before - rnd["staked"] + rnd["paid"], 2) == rnd["balance"]
        kinds = {}
        for kind, index, amount in rnd["bets"]:
            key = "side" if kind in ("low", "high") else kind
            kinds.setdefault(key, set()).add(index)
        assert {k: len(v) for k, v in kinds.items()} == bet_kinds
    final = round(start + hist["paid"] - hist["staked"], 2)
    assert balances[-1] == record["balance"] == final == table.balance == hist["balance"]

    # The record and the mail tell the same story.
    goal = record["goal"]
    won = final >= start + goal
    assert record["outcome"] == ("Won" if won else "Lost")
    if not won:  # below the floor, or stopped before a stake that would break it
        assert final < start
    assert record["strategy"] == "Velmora" and record["casino"] == play.CASINO
    assert re.fullmatch(r"\d\d/\d\d/\d{4}", record["date"])
    assert abs(seconds(record["total_time"]) - table.clock.elapsed) < 1
    assert mail["From"] == FROM_ADDR and mail["To"] == play.TO_ADDR
    assert mail["Subject"] == f"Velmora on {play.CASINO}, {play.TABLE}: {record['outcome']}"
    body = dict(line.split(":", 1) for line in mail.get_content().splitlines())
    body = {k: v.strip() for k, v in body.items()}
    assert body == {
        "Strategy": "Velmora", "Casino": play.CASINO, "Table": play.TABLE,
        "Outcome": record["outcome"], "Currency": play.CURRENCY,
        "Base unit": str(record["base_unit"]), "Starting balance": str(record["initial_balance"]),
        "Final balance": str(record["balance"]), "Goal": str(goal),
        "Duration": record["total_time"],
    }

    # Each form is consumed by one run; the graph is a drawable picture.
    assert f["form"] == ""
    svg = ET.parse(paths["graph"]).getroot()
    points = svg.find("{http://www.w3.org/2000/svg}polyline").get("points").split()
    assert len(points) == len(spins)

    # One progress line per round, numbered as table.json and the graph are,
    # and the report names every output file.
    progress = [line.split() for line in lines if line.split()[:1] in (["spin"], ["watched"])]
    assert [p[:2] for p in progress[:2]] == [["watched", "result"]] * 2
    assert [(int(p[1]), float(p[7])) for p in progress[2:]] == \
        [(r["spin"], r["balance"]) for r in staked_rounds] == list(zip(spins[1:], balances[1:]))
    assert set(paths) == {"graph", "series", "record", "mail", "table"}
    for path in paths.values():
        assert any(str(path) in line for line in lines)
        assert os.stat(path).st_mode & 0o777 == 0o666 & ~UMASK


def test_same_seed_plays_the_same_run(tmp_path, monkeypatch):
    argv = ["--option", "2", "--zero-pct", "10", "--seed", "9", "--base-unit", "1"]
    a = run_play(tmp_path / "a", monkeypatch, *argv)[3]
    b = run_play(tmp_path / "b", monkeypatch, *argv)[3]
    assert a["table"]["rounds"] == b["table"]["rounds"]
    assert a["series"] == b["series"]
    assert a["record"]["base_unit"] == 1


@pytest.mark.parametrize("argv, outcome, final, landed", [
    # 33.80 - 8.80 lands on the floor of 25.00 (24.999999999999996 in binary): placed
    (["--option", "2", "--progression", "4", "--zero-pct", "10", "--base-unit", "0.2",
      "--balance", "35", "--goal", "15", "--max-loss", "10", "--chips", "0.05,0.25,1,5",
      "--limits", "100,200,300,400,600,1500,50", "--seed", "4"], "Lost", 26.6, (33.8, 8.8)),
    # 3.30 reaches the goal line 1.1 + 2.2 (3.3000000000000003 in binary): won there
    (["--base-unit", "0.22", "--balance", "1.1", "--goal", "2.2", "--max-loss", "1.1",
      "--chips", "0.01,0.1,1", "--seed", "6"], "Won", 3.3, None),
])
def test_run_and_lab_compare_money_in_cents(tmp_path, monkeypatch, argv, outcome, final, landed):
    # play fails when the lab's session of the table seed plays otherwise than the run
    _, _, _, f, _ = run_play(tmp_path, monkeypatch, *argv)
    assert (f["record"]["outcome"], f["record"]["balance"]) == (outcome, final)
    rounds = [r for r in f["table"]["rounds"] if r["staked"]]
    before = [f["table"]["start_balance"]] + [r["balance"] for r in rounds]
    assert landed is None or landed in zip(before, [r["staked"] for r in rounds])


@pytest.mark.parametrize("argv, message", [
    (["--option", "3"], "invalid choice"),
    (["--balance", "-5"], "must be a positive amount"),
    (["--goal", "ten"], "is not a number"),
    (["--base-unit", "1.005"], "more than 2 decimals"),
    (["--chips", "2,5"], "whole multiple of the smallest"),
    (["--max-loss", "500"], "above the balance"),
    (["--progression", "2,x"], "is not a list of factors"),
    (["--progression", "[3,3,4"], "is not a list of factors"),
    (["--progression", "[2,-1]"], "the factors must be positive numbers"),
    # the last factor repeats: below 1 the stakes shrink to nothing, for ever
    (["--progression", "0.5"], "the last factor must be at least 1"),
    (["--zero-pct", "150"], "between 0 and 100"),
    (["--seed", "abc"], "is not a whole number"),
    (["--no-such-option"], "unrecognized arguments"),
])
def test_bad_option_fails_cleanly(argv, message):
    proc = subprocess.run([sys.executable, str(play.HOST / "play.py"), *argv],
                          capture_output=True, text=True)
    assert proc.returncode == 2
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert proc.stdout == ""


@pytest.mark.parametrize("argv", [
    ["--option", "3"], ["--balance", "-5"], ["--goal", "Infinity"], ["--base-unit", "0.3"],
    ["--chips", "1,1"], ["--chips", ""], ["--max-loss", "500"], ["--progression", ""],
    ["--progression", "[3,3,4"], ["--progression", "nan"], ["--progression", "2,0.5"],
    ["--progression", "0.001,1", "--base-unit", "0.5"], ["--zero-pct", "inf"],
    ["--seed", "7.5"],
    # beyond the largest amount, up to what no fixed-point quantity can hold
    *([flag, value] for flag in ("--balance", "--goal", "--max-loss", "--base-unit", "--chips")
      for value in ("1e9999", "1000000000.01", "9" * 23)),
    ["--chips", "0.5,1e9999"], ["--balance", "-0"], ["--goal", "1e-9"], ["--goal", "nan"],
])
def test_play_and_the_lab_refuse_the_same_input_in_the_same_words(capsys, argv):
    said = {}
    for prog, parse in (("play", play.parse_args), ("lab", lab_check.parse_args)):
        with pytest.raises(SystemExit) as stop:
            parse(argv)
        assert stop.value.code == 2
        last = capsys.readouterr().err.splitlines()[-1]
        assert last.startswith(f"{prog}: error: ")
        said[prog] = last.removeprefix(f"{prog}: error: ")
    assert said["play"] == said["lab"]


@pytest.mark.parametrize("argv", [
    ["--balance", "2", "--max-loss", "2", "--goal", "1"],
    ["--base-unit", "20"],
])
def test_settings_that_can_never_bet_are_refused_by_both_commands_in_the_same_words(
        tmp_path, capsys, argv):
    proc = run_script("--out", str(tmp_path / "out"), *argv)
    # A setting refused: status 2, as from the lab.
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1, proc.stderr
    assert not (tmp_path / "out" / "table.json").exists()
    with pytest.raises(SystemExit) as stop:
        lab_check.parse_args(argv)
    assert stop.value.code == 2
    lab_said = capsys.readouterr().err.splitlines()[-1].removeprefix("lab: error: ")
    assert "can never place a first bet" in lab_said
    assert proc.stderr == f"play: error: {lab_said}; the run was not started\n"


@pytest.mark.parametrize("argv, outcome, reason", [
    ([], "Won", "goal reached: balance 110.0 at or above 110"),
    (["--seed", "1"], "Lost",
     "next stake 40.0 would break the loss floor 50"),
    (["--option", "2", "--progression", "2,3", "--zero-pct", "20", "--seed", "2"], "Lost",
     "next stake 36.0 would break the loss floor 50"),
    (["--balance", "10000", "--max-loss", "10000", "--goal", "5000", "--base-unit", "100",
      "--progression", "10", "--seed", "3"], "Table Limit",
     "stake 1000.0 above the double street limit 600"),
])
def test_the_report_says_why_the_run_stopped(tmp_path, monkeypatch, argv, outcome, reason):
    table, _, _, files, lines = run_play(tmp_path, monkeypatch, *argv)
    assert files["record"]["outcome"] == outcome
    assert [line.strip() for line in lines if line.strip().startswith("stopped:")] == \
        [f"stopped: {reason}"]


@pytest.mark.parametrize("argv, message", [
    (["--base-unit", "100"], "the base unit 100 EUR can never place a first bet: first stake "
     "500.0 too large: it would break the loss floor 50; the run was not started"),
    (["--base-unit", "100", "--zero-pct", "50", "--balance", "5000", "--max-loss", "5000"],
     "the base unit 100 EUR can never place a first bet: stake 250.0 above the straight up "
     "limit 100"),
    (["--balance", "2", "--max-loss", "2", "--goal", "1"], "the search's choice 0.5 EUR can "
     "never place a first bet: first stake 2.5 too large: it would break the loss floor 0"),
    (["--progression", "0.001,1"], "the search's choice 0.5 EUR cannot be played: "
     "progression [0.001, 1.0]: the last factor repeats"),
    # An --out that cannot be used is a bad option (status 2): test_file_safety.py.
])
def test_a_step_that_cannot_work_says_so_in_one_line(tmp_path, argv, message):
    out, file = tmp_path / "out", tmp_path / "a-file"
    out.mkdir()
    (out / "graph.svg").write_text("an earlier run's graph")
    file.write_text("keep me")
    argv = [a.format(file=file) for a in argv]
    proc = run_script("--out", str(out), *argv)
    # A setting refused exits 2 (as from the lab), a step that fails 1.
    assert proc.returncode == (1 if "--out" in argv else 2)
    assert proc.stderr.count("\n") == 1 and message in proc.stderr, proc.stderr
    assert "Traceback" not in proc.stderr and "spin" not in proc.stdout
    assert (out / "graph.svg").read_text() == "an earlier run's graph"
    assert file.read_text() == "keep me"


@pytest.mark.parametrize("argv, error", [
    # Stakes past float's range, where the run's own arithmetic would fail after
    # its first spin (NaN, or infinity with a zero share): refused before the run.
    (["--progression", "1e308", "--base-unit", "0.5"], "is not a finite number (nan)"),
    (["--progression", "1e308", "--zero-pct", "20", "--base-unit", "0.5"],
     "is not a finite number (inf)"),
])
def test_a_run_that_would_fail_midway_is_refused_in_one_line_before_it_starts(tmp_path, argv,
                                                                              error):
    out = tmp_path / "out"
    proc = run_script("--out", str(out), *argv)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr
    assert proc.stderr.count("\n") == 1 and error in proc.stderr, proc.stderr
    assert "--progression 1e+308: the stake after 1 spin without a win" in proc.stderr
    assert proc.stdout == "" and not (out / "table.json").exists()


def test_ctrl_c_in_a_realtime_run_finishes_the_files_of_the_spins_played(tmp_path):
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, str(play.HOST / "play.py"), "--realtime",
                             "--out", str(out)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.split()[:2] == ["spin", "3"]:
                break
        else:
            pytest.fail("the run ended before its third spin")
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130 and "Traceback" not in err
    hist = json.loads((out / "table.json").read_text())
    played = hist["spins_played"]
    assert hist["interrupted"] is True and played >= 3
    assert [r["spin"] for r in hist["rounds"] if r["spin"]] == list(range(1, played + 1))
    unsettled = sum(amount for _, _, amount in hist.get("unsettled", []))
    assert hist["balance"] == round(hist["start_balance"] - hist["staked"] + hist["paid"]
                                    - unsettled, 2)
    where = (f"interrupted after spin {played}: balance {hist['balance']:.2f}, staked "
             f"{hist['staked']:.2f}, paid {hist['paid']:.2f}")
    assert err.count("\n") == 1 and where in err, err
    svg = ET.parse(out / "graph.svg").getroot()
    ns = {"s": "http://www.w3.org/2000/svg"}
    assert where in svg.find("s:text[@id='status']", ns).text
    points = svg.find("s:polyline[@id='balance-line']", ns).get("points").split()
    assert len(points) == played + 1


def test_a_relative_out_follows_the_callers_folder(tmp_path):
    root = play.HOST.parent
    proc = subprocess.run([str(root / "scripts" / "play"), "--out", "rel/out", "--seed", "3",
                           "--base-unit", "0.5"], capture_output=True, text=True, cwd=tmp_path,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "rel" / "out" / "graph.svg").is_file()
    assert not (root / "rel").exists()


def test_a_long_run_prints_a_progress_line_instead_of_every_round():
    said = []
    lines = play.RoundLines(said.append)
    for i in range(1, 2501):
        lines(f"spin {i:3d}  result 1")
    assert said[:play.ROUND_LINES] == [f"   spin {i:3d}  result 1"
                                       for i in range(1, play.ROUND_LINES + 1)]
    rest = said[play.ROUND_LINES:]
    assert rest[0] == "   ... from here on one line per 1,000 rounds"
    assert [line.split(" rounds in ")[0] for line in rest[1:]] == ["   1,000", "   2,000"]
    assert rest[-1].endswith("last spin 2000  result 1")
