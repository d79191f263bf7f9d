"""best() and lab --best: a budget that bounds the work, a race decided only
by intervals, the table settings checked as simulate() checks them, sound
advice (no candidate the table can refuse, one row per way of playing, the
best's figures from a fresh run) and sweeps that say what they merged."""
import decimal
import html
import itertools
import json
import shlex

import numpy as np
import pytest

import velmora_lab
from velmora_lab import cli, one_session, ranking
from velmora_lab import settings as lab_settings
from velmora_lab.present.output import BEST_JSON_ROWS, REPORT_NAME
from labkit import python, run_lab



# -- the budget and the race ---------------------------------------------------------

def test_a_budget_far_below_one_round_stops_the_search_and_names_no_winner():
    # Sessions of some 10^7 spins each: the old first round played 10^10 spins.
    status, out, err = python("""
        import json, velmora_lab
        found = velmora_lab.best(balance=1e5, goal=1e4, max_loss=5e4, chips=[0.01, 1],
                                 budget=10**6, threads=2, solved=False)
        print(json.dumps(dict(found.budget_dict(), winner=found.winner)))
    """, timeout=60)
    assert status == 0, err
    b = json.loads(out)
    assert not b["decided"] and b["budget_out"] and b["winner"] is None
    # Stopped once the budget was spent, within it: a first session that would
    # run past it is cut there and counts for nothing.
    assert b["rows"] < b["distinct"] and b["spins"] <= b["budget"]


@pytest.mark.parametrize("kwargs", [
    {},                                    # two bets tie exactly: never decided
    dict(goal=20, max_loss=80),            # decided
    dict(goal=5, objective="mean-profit"),
    dict(goal=10, chips=[1, 5, 25]),
])
def test_decided_only_when_the_leaders_interval_clears_every_other_row(kwargs):
    found = velmora_lab.best(**kwargs, budget=4_000_000, seed=3, threads=4, solved=False)
    ci = "success_ci95" if found.objective == "success" else "mean_profit_ci95"
    figure = "success_rate" if found.objective == "success" else "mean_profit"
    assert len(found) == found.distinct
    shown = [getattr(c, figure) for c in found]
    assert shown == sorted(shown, reverse=True)
    others_high = max(getattr(c, ci)[1] for c in found[1:])
    assert found.decided == (getattr(found[0], ci)[0] > others_high)
    assert found.decided == (found.level == [0]) == (found.winner == 0)
    if not found.decided:
        assert found.budget_out and found.confirmed is None and len(found.level) >= 2
    else:
        # The best's own figures: a fresh-seed run of the winner, within the budget.
        assert found.confirmed.settings["seed"] == found.confirm_seed
        assert found.confirm_seed not in {seed for seed, *_ in found.pieces}
        assert found.spins <= found.budget * 1.05


def test_the_default_race_ends_level_rather_than_with_a_fake_winner():
    found = velmora_lab.best(budget=2_000_000, seed=0, threads=4, solved=False)
    assert not found.decided and found.winner is None and len(found.level) >= 2


def test_mean_profit_from_one_session_keeps_every_row_in_the_race():
    # One session gives no spread: NaN intervals compare as everything, dropping nothing.
    found = velmora_lab.best(first_sessions=1, objective="mean-profit", budget=2_000_000,
                             seed=1, threads=2, solved=False)
    assert len(found.rounds) >= 2 and len(found.rounds[1][1]) == found.distinct == len(found)


# -- the table's settings, checked as simulate() checks them ---------------------------

class LyingLength(list):
    def __len__(self):
        return 3


@pytest.mark.parametrize("kwargs", [
    dict(balance=float("nan")),
    dict(goal=-1),
    dict(max_loss=200),
    dict(limits=(1, 2)),
    dict(chips="abc"),
    dict(chips=[0.5 * k for k in range(1, 18)]),
    dict(chips=[1, 1, 5]),
    dict(chips=[0.004, 1]),
    dict(chips=[decimal.Decimal("0.5"), decimal.Decimal("1")]),
    dict(chips=LyingLength(range(1, 40))),
])
def test_bad_table_settings_get_simulates_own_exception(kwargs):
    with pytest.raises((TypeError, ValueError)) as by_simulate:
        velmora_lab.simulate(**kwargs, sessions=10)
    with pytest.raises(type(by_simulate.value)) as by_best:
        velmora_lab.best(**kwargs, budget=1000)
    assert str(by_best.value) == str(by_simulate.value)
    assert "no candidate settings" not in str(by_best.value)


@pytest.mark.parametrize("code, message", [
    ("velmora_lab.best(chips=itertools.count(1))", "at most 16 chip values"),
    ("velmora_lab.best(progressions=itertools.repeat([2]))", "at most 100 progressions"),
    ("velmora_lab.best(progressions=[itertools.repeat(2)])", "at most 1000 factors"),
    ("velmora_lab.best(progressions=[[2, k] for k in range(1, 3000)])",
     "at most 100 progressions"),
    ("velmora_lab.best(progressions=[[2, k] for k in range(1, 90)], solved=False)",
     "would build 5264 candidates"),
    ("velmora_lab.best(progressions=[[2, -1]])", "progression [2, -1]: the factors must be"),
    ("velmora_lab.best(progressions=[[0.5]])", "progression [0.5]: the last factor repeats"),
])
def test_endless_or_huge_containers_are_refused_at_their_cap(code, message):
    status, out, err = python(f"""
        import itertools, velmora_lab
        try:
            {code}
        except (TypeError, ValueError) as e:
            print(e)
    """, timeout=60)
    assert status == 0, err
    assert message in out


def test_numpy_chips_play_as_simulate_plays_them():
    # Floats (a float subclass) play as plain floats; ints simulate refuses, in its words.
    chips = np.array([0.5, 1, 5, 25], dtype=np.float64)
    found = velmora_lab.best(chips=chips, budget=300_000, seed=2, threads=2)
    plain = velmora_lab.best(chips=[0.5, 1, 5, 25], budget=300_000, seed=2, threads=2)
    assert [c.to_dict()["outcomes"] for c in found] == [c.to_dict()["outcomes"] for c in plain]
    json.dumps([c.to_dict() for c in found])
    ints = np.array([1, 5, 25], dtype=np.int64)
    with pytest.raises(TypeError) as by_simulate:
        velmora_lab.simulate(chips=ints, base_unit=1, sessions=10)
    with pytest.raises(TypeError, match=str(by_simulate.value)):
        velmora_lab.best(chips=ints, budget=1000)


# -- Ctrl-C ----------------------------------------------------------------------------

def test_ctrl_c_returns_the_rows_so_far():
    # Ctrl-C once the race has played its first sessions.
    status, out, err = python("""
        import json, velmora_lab
        # Two bets tie exactly here: the race goes on until the budget is spent.
        found = velmora_lab.best(budget=10**12, threads=2, solved=False)
        print(json.dumps(dict(found.budget_dict(), rows=len(found))))
    """, timeout=120, interrupt_in="sweep")
    assert status == 0, err
    b = json.loads(out)
    assert b["interrupted"] and b["rows"] > 0 and not b["decided"]


def test_lab_prints_and_writes_the_partial_best_on_ctrl_c(tmp_path):
    path = tmp_path / "lab.json"
    # Ctrl-C once the race has played its first sessions.
    status, out, err = python(f"""
        import sys
        from velmora_lab import cli, ranking
        # Every row above the solve's cap, all raced: the race of two exact ties.
        ranking.BEST_MAX_STATES, ranking.MAX_BEST_RACED = 1, 10**6
        sys.exit(cli.main(["--sessions", "1000", "--best", "--budget", "1e12",
                           "--json", {str(path)!r}]))
    """, timeout=120, interrupt_in="sweep")
    assert status == 130, err
    assert "Best settings by success rate" in out and "interrupted: the rows so far" in out
    data = json.loads(path.read_text())
    assert data["best_budget"]["interrupted"] and data["best"]


# -- sound advice ----------------------------------------------------------------------

def test_no_candidate_the_table_can_refuse_and_one_row_per_way_of_playing():
    found = velmora_lab.best(objective="mean-profit", budget=3_000_000, seed=5, threads=4,
                             solved=False)
    # Option 1, progression 1.5, unit 0.5: 98.5 % Table Error (a 0.75 stake of 0.5 chips).
    refused = dict(option=1, progression=[1.5], zero_pct=0, base_unit=0.5)
    assert not any(all(c[k] == v for k, v in refused.items()) for c in found.candidates)
    assert found.left_out["refused"] > 0
    assert all(c.table_error_share == 0 for c in found)
    keys = [lab_settings.ladder(one_session.checked(False, **found.candidates[i]))[0]
            for i in found.indices]
    assert len(set(keys)) == len(keys)
    # The zero shares that round to the same chips are one row.
    assert max(c.alike for c in found) >= 3 and sum(c.alike for c in found) == len(
        found.candidates)


@pytest.mark.parametrize("cap, argv, said, unsaid", [
    # Ten spins cannot race the rows above the solve's cap (a goal of 20 has
    # two below this cap): no winner, and the spins played stay within the budget.
    (27_600, ["--budget", "10", "--goal", "20"],
     ["solved exactly", "spins played", "not decided: the budget ran out "
      "before 2 rows above the solve's cap could be raced",
      "leads, not decided", "bold play beats every candidate: 69.75 % "
      "(computed exactly) against the leader's 65.74 % (exact)"],
     ["decided, exact", "The best played again on fresh seeds"]),
    # Those two rows play near 50 %, far below the exact best's 65.74 %: the
    # race stops after its first round, the best decided.
    (27_600, ["--goal", "20"],
     ["1 round, ", "the race stopped once every raced row's 95 % upper bound lay below the "
      "best's exact figure", "decided, exact"],
     ["not decided", "The best played again on fresh seeds"]),
    (None, ["--goal", "20", "--max-loss", "80", "--budget", "1e7"],
     ["decided, exact: 2 rows tie at the best figure",
      "References for the best settings (solved)", "bold play beats the best candidate",
      "left out (", "candidates alike"], ["leads, not decided", "not decided"]),
])
def test_the_best_section_says_what_is_true_of_its_rows(capsys, monkeypatch, tmp_path, cap,
                                                        argv, said, unsaid):
    if cap is not None:
        monkeypatch.setattr(ranking, "BEST_MAX_STATES", cap)
    path = tmp_path / "lab.json"
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", *argv,
                               "--json", str(path))
    assert status == 0, err
    section = out[out.index("Best settings by"):]
    for text in said:
        assert text in section
    for text in unsaid:
        assert text not in section
    data = json.loads(path.read_text())
    spent = data["best_budget"]
    assert spent["spins"] <= spent["budget"]
    if "--max-loss" in argv:
        # The reach line uses the best's solved figure against the optimum.
        best, refs = data["best"][0], data["best_references"]
        top = refs["optimal"]["success_rate"]
        share = best["success_rate"] / top
        assert f"these settings reach {share * 100:.2f} % of the optimum ({top * 100:.2f} %)" \
            in section
        assert best["success_rate"] <= top + 1e-12 < refs["bound"]["fair"]
        assert f"{best['success_rate'] * 100:.2f} %, exact" in section


def test_lab_refuses_a_best_field_too_large_before_playing(capsys):
    many = ";".join(f"2,{k}" for k in range(1, 150))
    status, out, err = run_lab(capsys, "--best", "--sweep", f"progression={many}")
    assert status == 2 and out == ""
    assert "--best takes at most 100 progressions from --sweep progression, not 149" in err


def test_the_json_rows_name_every_candidate_they_stand_for(capsys, tmp_path):
    path = tmp_path / "lab.json"
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", "--budget", "1e6",
                               "--json", str(path))
    assert status == 0, err
    rows = json.loads(path.read_text())["best"]
    assert all(len(r["alike_candidates"]) == r["alike"] for r in rows)
    first = rows[0]["alike_candidates"][0]
    assert {k: rows[0]["settings"][k] for k in first} == first


def test_the_json_lists_every_raced_row_wherever_it_ranks(capsys, monkeypatch, tmp_path):
    # The two rows above this cap rank in the hundreds, below the top rows listed.
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", 27_600)
    path = tmp_path / "lab.json"
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", "--goal", "20",
                               "--json", str(path))
    assert status == 0, err
    data = json.loads(path.read_text())
    rows, raced = data["best"], [r for r in data["best"] if r["raced"]]
    assert len(rows) == BEST_JSON_ROWS + 2 and len(raced) == 2
    assert sum(r["alike"] for r in raced) == data["best_budget"]["raced"]
    assert not any(r.get("exact") for r in raced) and all(r["exact"] for r in rows[:BEST_JSON_ROWS])


def test_the_report_says_what_bold_play_beats_as_the_terminal_does(capsys, monkeypatch,
                                                                      tmp_path):
    # Ten spins race nothing: no winner, and bold play beats every row.
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", 27_600)
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", "--budget", "10",
                               "--goal", "20", "--report", str(tmp_path))
    assert status == 0, err
    line = next(t.strip() for t in out.splitlines() if "bold play beats every candidate" in t)
    assert html.escape(line) in (tmp_path / REPORT_NAME).read_text()


def test_the_report_beside_the_json_shows_the_summary_and_the_best(capsys, tmp_path):
    # The JSON's rows of the best are its own: the page gets the summary's.
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", "--budget", "1e6",
                               "--json", str(tmp_path / "lab.json"), "--report", str(tmp_path))
    assert status == 0, err
    page = (tmp_path / REPORT_NAME).read_text()
    assert "<th>best base unit</th>" in page and '<table id="best-cells">' in page


# -- sweeps ----------------------------------------------------------------------------

def test_a_sweep_notes_merged_values_table_errors_and_cells_that_play_alike(capsys, tmp_path):
    path = tmp_path / "lab.json"
    status, out, err = run_lab(capsys, "--sessions", "1000", "--base-unit", "0.5",
                               "--sweep", "zero-pct=10,10.0,0.1", "--sweep",
                               "progression=1.5;2;2", "--sweep-sessions", "1000",
                               "--json", str(path))
    assert status == 0, err
    assert "zero-pct 10.0 plays as 10" in out and "zero-pct 0.1 plays as 10" in out
    data = json.loads(path.read_text())
    assert data["sweep"]["merged"]["zero_pct"] == [["10.0", "10"], ["0.1", "10"]]
    cells = data["cells"]
    refused = [c for c in cells if c["settings"]["progression"] == [1.5]]
    assert refused and refused[0]["table_error_share"] > 0.5
    # The row names the cause by its exact share, the chain having solved it.
    share = refused[0]["solved"]["outcomes"]["Table Error"]
    assert f"Table Error {share * 100:.2f} %" in out


def test_sweep_cells_that_play_alike_are_marked():
    # Unit 5, zero shares 10 and 20 %: on one bet of the whole floor only stakes count.
    cells = velmora_lab.sweep(option=(1,), progression=([1], [1.5]), zero_pct=(20,),
                              base_unit=(5,), sessions=500, threads=2)
    assert [c.plays_like for c in cells] == [None, 0]
    assert cells[0].outcomes == cells[1].outcomes


@pytest.mark.parametrize("settings", [
    dict(option=1, progression=[1.0], zero_share=0.0, base_unit=10, balance=100, goal=10,
         max_loss=50, chips=list(velmora_lab.DEFAULT_CHIPS),
         limits=list(velmora_lab.DEFAULT_LIMITS)),
    dict(option=2, progression=[1.0, 1.25, 1.0001], zero_share=0.01, base_unit=5.5,
         balance=200.5, goal=20, max_loss=100, chips=[0.5, 1, 5],
         limits=[100, 200, 300, 400, 600, 1500, 2500]),
    dict(option=1, progression=[2.0, 3.0], zero_share=0.005, base_unit=0.25, balance=1e6,
         goal=0.05, max_loss=1e6, chips=[0.05, 0.25], limits=list(velmora_lab.DEFAULT_LIMITS)),
], ids=["defaults", "other table", "a fraction of zero"])
def test_the_play_command_parses_back_to_the_rows_settings(settings):
    import play
    from velmora_lab import options
    from velmora_lab.present.rows import best_play_command
    argv = shlex.split(best_play_command(settings))
    assert argv[0] == "./scripts/play"
    parser = play.build_parser()
    got = options.lab_settings(parser.parse_args(argv[1:]))
    want = dict(settings, zero_pct=settings["zero_share"], chips=tuple(settings["chips"]),
                limits=tuple(settings["limits"]))
    assert got == {k: want[k] for k in got}


def test_lab_prints_how_to_play_the_best_and_why_it_wins(capsys):
    status, out, err = run_lab(capsys, "--sessions", "1000", "--best", "--max-risk", "20%")
    assert status == 0, err
    section = out[out.index("Best settings by"):]
    play_line = next(line for line in section.splitlines() if "play it: " in line)
    assert play_line.split("play it: ")[1] == (
        "./scripts/play --option 1 --progression 1 --base-unit 10 --balance 100 --goal 10 "
        "--max-loss 50")
    # One 50 EUR bet on 30 numbers: won or lost on the first spin.
    assert ("why it wins: a first stake of 50.00 EUR; 1.0 spins a session on average; its "
            "sessions bet at 1 step of its progression (50.00 EUR, the last repeating)") in section
