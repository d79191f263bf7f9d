"""The main job end to end: a seeded play-through on the simulated table.

The run's own records (record, series, mail) must agree with each other and
with what the table saw: every stake the run debited was placed as chips, and
the final balance is the start plus the table's payouts minus its stakes.
"""
import email
import email.policy
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import play

FRONTEND = play.HOST / "frontend"
FROM_ADDR = "desk@velmora.example"


def installer_is_built(tmp_path):
    code = ("import sys; sys._MEIPASS = sys.argv[1]; import Add_strategy_Velmora as m; "
            "print(hasattr(m, 'add_code_after_line'))")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, cwd=tmp_path)
    return out.stdout.strip().endswith("True")


def run_play(tmp_path, monkeypatch, *argv):
    if not (FRONTEND / "index.html").is_file():
        pytest.skip(f"the sample front end {FRONTEND} is not in this checkout yet")
    monkeypatch.setenv("VELMORA_FROM_ADDR", FROM_ADDR)
    out = tmp_path / "out"
    opts = play.parse_args(["--out", str(out), *argv])
    lines = []
    try:
        table, graphs, paths = play.play(opts, say=lines.append)
    except NotImplementedError as e:
        pytest.skip(f"{e} raises NotImplementedError in the installed package (not built yet)")
    except play.PlayError:
        if not installer_is_built(tmp_path):
            pytest.skip("Add_strategy_Velmora is not built in the installed package yet")
        raise
    files = {
        "record": json.loads((out / "record.json").read_text()),
        "series": json.loads((out / "series.json").read_text()),
        "table": json.loads((out / "table.json").read_text()),
        "mail": email.message_from_bytes((out / "mail.eml").read_bytes(),
                                         policy=email.policy.default),
        "form": (out / "appdata" / "Quandrel_Roulette" / "form_data.txt").read_text(),
    }
    return table, graphs, paths, files, lines


def seconds(hms):
    h, m, s = map(int, hms.split(":"))
    return 3600 * h + 60 * m + s


@pytest.mark.parametrize("argv, bet_kinds", [
    (["--option", "1", "--progression", "2", "--seed", "11"], {"side": 1, "six": 2}),
    (["--option", "2", "--progression", "2,3", "--zero-pct", "20", "--seed", "4",
      "--form-late"], {"side": 1, "street": 4, "number": 1}),
])
def test_play_through_records_agree_with_the_table(tmp_path, monkeypatch, argv, bet_kinds):
    table, graphs, paths, f, lines = run_play(tmp_path, monkeypatch, *argv)
    record, series, hist, mail = f["record"], f["series"], f["table"], f["mail"]
    spins, balances = series["spins"], series["balances"]
    start = hist["start_balance"]
    staked_rounds = [r for r in hist["rounds"] if r["staked"]]
    assert len(staked_rounds) >= 3, "the seeded run should play a few spins"

    # Two probe spins without chips, then one settled spin per placing.
    assert [r["staked"] for r in hist["rounds"][:2]] == [0, 0]
    assert hist["rounds"][2:] == staked_rounds
    assert spins == list(range(len(staked_rounds) + 1))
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

    # One progress line per spin, and the report names the output files.
    progress = [line for line in lines if line.lstrip().startswith("spin ")]
    assert len(progress) == len(hist["rounds"])
    assert progress[-1].split() == ["spin", str(len(hist["rounds"])), "result",
                                    str(hist["rounds"][-1]["result"]), "staked",
                                    f"{hist['rounds'][-1]['staked']:.2f}", "balance",
                                    f"{final:.2f}"]
    for path in paths.values():
        assert any(str(path) in line for line in lines)


def test_same_seed_plays_the_same_run(tmp_path, monkeypatch):
    argv = ["--option", "2", "--zero-pct", "10", "--seed", "9", "--base-unit", "1"]
    a = run_play(tmp_path / "a", monkeypatch, *argv)[3]
    b = run_play(tmp_path / "b", monkeypatch, *argv)[3]
    assert a["table"]["rounds"] == b["table"]["rounds"]
    assert a["series"] == b["series"]
    assert a["record"]["base_unit"] == 1


@pytest.mark.parametrize("argv, message", [
    (["--option", "3"], "invalid choice"),
    (["--balance", "-5"], "must be a positive amount"),
    (["--goal", "ten"], "is not a number"),
    (["--base-unit", "1.005"], "more than 2 decimals"),
    (["--chips", "2,5"], "whole multiple of the smallest"),
    (["--max-loss", "500"], "above the balance"),
    (["--progression", "2,x"], "is not a list of factors"),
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
