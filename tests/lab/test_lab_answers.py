"""One figure, one source: where the settings solve, the JSON, the
references, the sweep's CSV and table give the exact figure, with the run's
sample beside it as the check, saying so where the check misses."""
import csv
import dataclasses
import json

import pytest

import velmora_lab
from velmora_lab import references
from velmora_lab.figures import CHECK_MISS_ODDS
from velmora_lab.present import output, rows
from labkit import run_lab


def lab_json(capsys, *argv):
    status, out, err = run_lab(capsys, "--base-unit", "0.5", *argv, "--json", "-")
    assert status == 0, err
    return json.loads(out)


def test_the_json_gives_the_exact_figures_on_top_and_the_sample_under_sampled(capsys):
    data = lab_json(capsys, "--sessions", "4000", "--seed", "3")
    x = velmora_lab.solve(base_unit=0.5)
    run = json.loads(json.dumps(velmora_lab.simulate(base_unit=0.5, sessions=4000,
                                                     seed=3).to_dict()))
    assert data["schema"] == 2
    assert (data["success_rate"], data["success_ci95"]) == (x.success_rate, [x.success_rate] * 2)
    assert (data["mean_profit"], data["mean_table_seconds"], data["mean_loss_per_hour"]) == (
        x.mean_profit, x.mean_table_seconds, x.mean_loss_per_hour)
    # The run's own figures, every one, with their intervals; its paths once, on top.
    del run["paths"]
    assert data["sampled"] == {**run, "elapsed_seconds": data["sampled"]["elapsed_seconds"]}
    # What only a sample gives stays the run's on top too, and every figure says its source.
    assert data["mean_drawdown"] == run["mean_drawdown"]
    assert data["outcomes"] == run["outcomes"] and data["solved"]["success_rate"] == x.success_rate
    figures = data["figures"]
    assert figures["success_rate"] == {
        "value": x.success_rate, "interval": None, "source": "solved",
        "check": {"value": run["success_rate"], "interval": run["success_ci95"],
                  "source": "sampled"}, "check_misses": False}
    assert {k: f["source"] for k, f in figures.items() if f["source"] == "sampled"} == dict.fromkeys(
        ("mean_drawdown", "p99_drawdown", "longest_no_win", "mean_largest_stake",
         "p99_largest_stake"), "sampled")


@pytest.mark.parametrize("sessions", ["10", "100000"])
def test_the_bound_with_the_settings_stakes_takes_their_exact_mean_stake(capsys, sessions):
    refs = lab_json(capsys, "--sessions", sessions)["references"]
    x = velmora_lab.solve(base_unit=0.5)
    # (50 - 151.29994/37) / 60 on the defaults, however many sessions were played.
    assert refs["bound"]["with_staked"] == pytest.approx((50 - x.mean_staked / 37) / 60,
                                                         rel=1e-12)
    assert refs["bound"]["with_staked"] == pytest.approx(0.76518, abs=5e-6)
    assert refs["bound"]["source"] == "solved"
    # The settings' share of the first bound (where no optimum is had) is of their exact success.
    said = rows.reach_text(dict(refs, optimal=None), x.success_rate)
    assert said == "; these settings reach 71.78 % of the first bound (83.33 %)"


def test_the_bound_of_settings_that_do_not_solve_says_its_stakes_are_sampled():
    result = velmora_lab.simulate(sessions=2000, seed=5)
    refs = references.references({}, result, 2000, 5)
    assert refs["bound"]["source"] == "sampled"
    assert refs["bound"]["with_staked"] == references.bound(100, 10, 50,
                                                            result.staked / result.sessions)
    bound_row = dict(rows.reference_rows(refs, result, 2000))["bound"]
    assert "(from their sampled stake total)" in bound_row
    # So do the report's chart legend and its line under the table.
    from velmora_lab.present import report
    success = result.answers()["success_rate"]
    legend = [t.get_text() for t in report.references_chart(refs, success).axes[0]
              .get_legend().get_texts()]
    assert any(t.endswith("stakes 76.5 % (from their sampled stake total)") for t in legend), legend
    page = report.references_section(refs, result.answers())
    assert "(from their sampled stake total)" in page


def test_the_sweep_csv_and_json_give_each_solved_cells_exact_figures_beside_its_sampled(
        tmp_path, capsys):
    path, js = tmp_path / "cells.csv", tmp_path / "lab.json"
    status, _, err = run_lab(capsys, "--base-unit", "0.5", "--sessions", "500", "--sweep",
                             "option=1,2", "--sweep-sessions", "2000", "--csv", str(path),
                             "--json", str(js))
    assert status == 0, err
    table = list(csv.DictReader(path.read_text().splitlines()))
    cells = json.loads(js.read_text())["cells"]
    for row, cell, option in zip(table, cells, (1, 2)):
        x = velmora_lab.solve(base_unit=0.5, option=option)
        # The JSON's cell: each figure the answer, its own sample as the check.
        success = cell["figures"]["success_rate"]
        assert (success["value"], success["source"], success["interval"]) == (
            x.success_rate, "solved", None)
        assert success["check"] == {"value": cell["success_rate"], "source": "sampled",
                                    "interval": cell["success_ci95"]}
        assert success["check_misses"] == (row["check_misses"] == "True")
        assert [cell["figures"][n]["value"] for n in ("mean_profit", "profit_per_staked",
                                                      "mean_spins")] == \
            [x.mean_profit, x.profit_per_staked, x.mean_spins]
        assert row["solved"] == "True" and int(row["states"]) == x.states
        assert [float(row[f"{n}_exact"]) for n in ("success_rate", "mean_profit",
                                                   "profit_per_staked", "mean_spins")] == \
            [x.success_rate, x.mean_profit, x.profit_per_staked, x.mean_spins]
        low, high = float(row["success_low"]), float(row["success_high"])
        assert row["check_misses"] == str(not low <= x.success_rate <= high)
        assert float(row["success_rate"]) != x.success_rate   # the sample, as before


def test_a_check_that_misses_the_exact_figure_says_so(capsys):
    # The report's default sweep at the default seed: the first cell's sampled
    # interval, 59.84 % to 61.20 %, misses its exact 59.81 %.
    status, out, err = run_lab(capsys, "--base-unit", "0.5", "--sweep", "option=1,2",
                               "--sweep", "zero-pct=0,10,20")
    assert status == 0, err
    # So does the summary's row whose check misses (at 10^5 sessions the
    # sampled per unit staked, -0.02695 at most, misses the exact -0.02703).
    summary = {line.split("  ")[1].strip(): line for line in out.splitlines()
               if line.startswith("  ") and "  " in line.strip()}
    assert "-0.02703, exact; sampled" in summary["per unit staked"]
    assert f"), {rows.CHECK_MISS_MARK}; the wheel's" in summary["per unit staked"]
    assert rows.CHECK_MISS_MARK not in summary["success rate"]
    assert f"  note                       1 sampled check marked misses leaves the exact " \
           f"figure out of its 95 % interval: {CHECK_MISS_ODDS}\n" in out
    line = next(s for s in out.splitlines() if s.startswith("  option 1, zero-pct 0 % "))
    assert "59.81 %, exact" in line and "60.52 % (59.84 % to 61.20 %), misses" in line
    assert "  note: 2 sampled checks marked misses leave the exact success out of their 95 % " \
           f"intervals: {CHECK_MISS_ODDS}\n" in out
    # A check that holds the exact figure, or a cell not solved, says nothing.
    sweep = velmora_lab.sweep(base_unit=[0.5], sessions=300, seed=1)
    x = sweep[0].solved["success_rate"]
    cells = [dataclasses.replace(sweep[0], success_ci95=[x - 0.01, x + 0.01]),
             dataclasses.replace(sweep[1], solved=None, success_ci95=[0.0, 0.01])]
    assert rows.check_misses_note(cells) is None
    missed = [dataclasses.replace(sweep[0], success_ci95=[x + 0.01, x + 0.02])]
    assert rows.check_misses_note(missed).startswith("1 sampled check marked misses")


def test_the_csv_with_a_report_and_no_sweep_holds_the_sessions(tmp_path, capsys):
    path = tmp_path / "sessions.csv"
    status, out, err = run_lab(capsys, "--base-unit", "0.5", "--sessions", "300", "--seed", "4",
                               "--csv", str(path), "--report", str(tmp_path / "report"))
    assert status == 0, err
    assert "Sweep (the report's default" in out   # the report's own sweep was played
    lines = path.read_text().splitlines()
    assert lines[0] == ",".join(output.SESSION_COLUMNS) and len(lines) == 301


def test_the_staked_rows_check_is_the_samples_mean_a_session_as_the_exact_figure_is():
    # It gave the sample's totals (15,187,635.00 EUR) beside the exact 151.30 a session.
    result = velmora_lab.simulate(base_unit=0.5, sessions=2000, seed=3)
    x = velmora_lab.solve(base_unit=0.5)
    exact, check = dict(rows.summary_rows(result, x))["staked, paid"].split(", exact; sampled  ")
    assert exact == f"{x.mean_staked:.2f}, {x.mean_paid:.2f} EUR a session"
    assert check.startswith(f"{result.staked / result.sessions:.2f}, "
                            f"{result.paid / result.sessions:.2f} EUR a session (")


def test_a_row_with_one_exact_figure_is_exact_and_gives_none_for_the_figure_the_chain_lacks():
    # No session can be lost here: the chain gives no mean loss, but its mean
    # gain; the row said "sampled" beside the solve's gain, of no sampled win.
    settings = dict(balance=5000, goal=2000, max_loss=5000, progression=[1.25, 1.5], base_unit=5)
    result = velmora_lab.simulate(**settings, sessions=300, seed=3)
    assert result.outcomes["Won"] == 0
    text = dict(rows.summary_rows(result, velmora_lab.solve(**settings)))["mean when lost, won"]
    assert text == "no session was lost; gain 2,000.00 EUR, exact; sampled  no session was lost or won"
    # The report's losses table says so too, where it read "loss n/a".
    from velmora_lab.present import report
    table = report.losses_table(result.answers(velmora_lab.solve(**settings)), 5000)
    assert "none lost" in table and "none won" in table and "n/a" not in table


def test_a_single_sessions_figures_say_they_have_no_interval():
    result = velmora_lab.simulate(base_unit=0.5, sessions=1, seed=3)
    said = dict(rows.summary_rows(result, velmora_lab.solve(base_unit=0.5)))
    assert "(no 95 % interval)" in said["profit"] and "(no 95 % interval)" in said["per unit staked"]
    assert not any("n/a to n/a" in text for text in said.values())


def test_exact_cells_within_the_ranking_tie_of_the_best_tie_it():
    # Two cells that cannot win (0.00 %, exact): one read best, the other nothing.
    sweep = velmora_lab.sweep(base_unit=[0.5], option=[1, 2], sessions=300, seed=1)
    cells = [rows.shown_cell(dataclasses.replace(c, solved=dict(c.solved, success_rate=p)))
             for c, p in zip(sweep, (3e-44, 4e-40))]
    marks = [row[-1] for row in rows.cell_rows(["a", "b"], cells, 1)]
    assert marks == ["ties the best", "best"]
    cells[0] = rows.shown_cell(dataclasses.replace(sweep[0], solved=dict(sweep[0].solved,
                                                                         success_rate=0.5)))
    assert rows.cell_rows(["a", "b"], cells, 0)[1][-1] == ""
