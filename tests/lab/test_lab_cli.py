"""./scripts/lab as a user meets it: its options and their checks (shared with
./scripts/play), the JSON it writes, the sweep grid, Ctrl-C, and the report
in a real headless Chromium.
"""
import json
import os
import pathlib
import random
import re
import subprocess
import sys

import pytest

import velmora_lab
from velmora_lab import cli, files, options, ranking
from velmora_lab.cli import parser, phases
from velmora_lab.present import output
from velmora_lab.present.output import REPORT_NAME
from conftest import ROOT
from labkit import flat_solve_refused, python, run_lab

GOALS = ",".join(str(g) for g in range(1, 102))
LOSSES = ",".join(str(g) for g in range(1, 101))


@pytest.mark.parametrize("argv, message", [
    # the checks of ./scripts/play, word for word
    (["--option", "3"], "invalid choice"),
    (["--balance", "-5"], "must be a positive amount"),
    (["--goal", "ten"], "is not a number"),
    (["--base-unit", "1.005"], "more than 2 decimals"),
    (["--base-unit", "0.3"], "not a whole number of the smallest chip 0.5"),
    (["--chips", "2,5"], "whole multiple of the smallest"),
    (["--chips", "1,1"], "lists a chip twice"),
    (["--max-loss", "500"], "above the balance"),
    (["--progression", "2,x"], "is not a list of factors such as 2,4 or [3,3,4]"),
    (["--progression", "[2,-1]"], "the factors must be positive numbers"),
    (["--zero-pct", "150"], "between 0 and 100"),
    (["--seed", "abc"], "is not a whole number"),
    (["--no-such-option"], "unrecognized arguments"),
    # the lab's own
    (["--sessions", "0"], "must be at least 1"),
    (["--sessions", "9" * 23], "is above the maximum 1,000,000,000,000"),
    (["--threads", "two"], "is not a whole number"),
    (["--threads", "100000"], "'100000' is above the maximum 256"),
    (["--threads", "9" * 23], "is above the maximum 256"),
    (["--sweep-sessions", "9" * 23], "is above the maximum 200,000,000"),
    (["--progression", "0.5"], "the last factor must be at least 1"),
    (["--sweep", "option"], "is not AXIS=VALUES"),
    (["--sweep", "colour=red"], "'colour' is not an axis"),
    (["--sweep", "option=1,3"], "option: invalid choice: 3"),
    (["--sweep", "goal=10,ten"], "goal: 'ten' is not a number"),
    (["--sweep", "progression=2;2,x"], "progression: '2,x' is not a list of factors"),
    (["--sweep", "zero-pct="], "zero-pct= names no values"),
    (["--sweep", "base-unit=0.5,0.3"], "--sweep base-unit: --base-unit 0.3 is not a whole"),
    (["--sweep", "max-loss=50,500"], "--sweep max-loss: --max-loss 500 is above the balance"),
    (["--sweep", "option=1", "--sweep", "option=2"], "--sweep option is given twice"),
    (["--sweep", "progression=2;0.5"], "--sweep: progression [0.5]"),
    # a grid too large to run is refused with its size, before anything is played
    (["--sweep", f"goal={GOALS}", "--sweep", f"max-loss={LOSSES}"],
     "the grid of 10100 cells (101 goal x 100 max-loss) at 20000 sessions each is too large"),
    (["--sweep", "option=1,2", "--sweep-sessions", "200000000"],
     "the grid of 2 cells (2 option) at 200000000 sessions each is too large"),
    # --report's default grid, too
    (["--sweep-sessions", "100000000"],
     "the grid of 6 cells (2 option x 3 zero-pct) at 100000000 sessions each is too large"),
])
def test_bad_input_exits_2_with_one_message_and_writes_nothing(tmp_path, capsys, argv, message):
    out = tmp_path / "out"
    status, stdout, stderr = run_lab(capsys, *argv, "--json", str(out / "lab.json"),
                                     "--report", str(out / "report"))
    assert status == 2
    assert stderr.splitlines()[-1].startswith("lab: error: ") and message in stderr
    assert stdout == "" and not out.exists()


@pytest.mark.parametrize("failure, message", [
    (RuntimeError("lab engine: cannot start its threads"),
     "lab: error: lab engine: cannot start its threads; try fewer --threads or --sessions"),
    (MemoryError(), "lab: error: out of memory; try fewer --threads or --sessions"),
])
def test_an_engine_that_cannot_run_exits_1_with_one_line(tmp_path, capsys, monkeypatch,
                                                         failure, message):
    def simulate(**kw):
        raise failure
    monkeypatch.setattr(velmora_lab, "simulate", simulate)
    status, stdout, stderr = run_lab(capsys, "--json", str(tmp_path / "lab.json"))
    assert (status, stderr) == (1, message + "\n")
    assert "Summary" not in stdout and not (tmp_path / "lab.json").exists()


@pytest.mark.parametrize("target, message", [
    ("json-is-a-folder", "is a folder, not a file"),
    ("report-is-a-file", "is a file, not a folder"),
])
def test_unusable_output_paths_are_refused_before_the_run(tmp_path, capsys, target, message):
    (tmp_path / "json-is-a-folder").mkdir()
    (tmp_path / "report-is-a-file").write_text("keep me")
    flag = "--json" if target.startswith("json") else "--report"
    status, stdout, stderr = run_lab(capsys, flag, str(tmp_path / target))
    assert status == 2 and message in stderr and stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["json-is-a-folder", "report-is-a-file"]
    assert (tmp_path / "report-is-a-file").read_text() == "keep me"


def test_json_holds_the_run_and_the_sweep_as_the_api_gives_them(tmp_path, capsys):
    path = tmp_path / "deep" / "lab.json"
    status, stdout, stderr = run_lab(
        capsys, "--option", "2", "--progression", "[3,3,4]", "--zero-pct", "10",
        "--base-unit", "1", "--sessions", "3000", "--seed", "5", "--threads", "2",
        "--sweep", "progression=2;[3,3,4]", "--sweep", "option=1,2",
        "--sweep-sessions", "500", "--json", str(path))
    assert status == 0, stderr
    data = json.loads(path.read_text())
    # The options mean what the form means: "[3,3,4]" and 10 % as the run reads them.
    expected = velmora_lab.simulate(option=2, progression=[3.0, 3.0, 4.0], zero_pct=0.1,
                                    base_unit=1, sessions=3000, seed=5, threads=1)
    want = json.loads(json.dumps(expected.to_dict()))
    # The run's own figures under "sampled"; on top the answers, exact as these settings solve.
    sampled = data["sampled"]
    for key in ("sessions", "outcomes", "success_rate", "success_ci95", "mean_profit",
                "staked", "paid", "mean_spins", "mean_profit_ci95", "profit_per_staked_ci95",
                "loss_at_least", "mean_loss_when_lost", "mean_gain_when_won",
                "profit_percentiles"):
        assert sampled[key] == want[key], key
    exact = json.loads(json.dumps(velmora_lab.solve(
        option=2, progression=[3, 3, 4], zero_pct=0.1, base_unit=1).to_dict()))
    for key in ("sessions", "outcomes", "staked", "paid"):   # the run's, as it played them
        assert data[key] == want[key], key
    for key in ("success_rate", "mean_profit", "mean_spins", "loss_at_least",
                "mean_loss_when_lost", "mean_gain_when_won", "profit_percentiles"):
        assert data[key] == exact[key], key
    assert data["schema"] == 2 and data["success_ci95"] == [exact["success_rate"]] * 2
    assert list(data["profit_percentiles"]) == ["1", "5", "25", "50", "75", "95", "99"]
    assert sum(data["outcomes"].values()) == data["sessions"] == 3000
    low, high = sampled["success_ci95"]
    assert low <= sampled["success_rate"] <= high

    # Cells in grid order (option, then progression), the other settings the run's own.
    cells = [(c["settings"]["option"], c["settings"]["progression"], c["settings"]["zero_pct"],
              c["sessions"]) for c in data["cells"]]
    assert cells == [(1, [2.0], 0.1, 500), (1, [3.0, 3.0, 4.0], 0.1, 500),
                     (2, [2.0], 0.1, 500), (2, [3.0, 3.0, 4.0], 0.1, 500)]
    assert data["sweep"]["axes"] == {"option": [1, 2], "progression": ["2", "[3,3,4]"]}

    # The summary names every figure the user asked about.
    for words in ("Won", "success rate", "95 % interval", "median", "per unit staked",
                  "-1/37", "99th percentile", "worst drawdown", "longest run without a win",
                  "staked, paid", "ns per spin", "option 1, progression 3,3,4",
                  "profit percentiles", "losing at least", "mean when lost, won"):
        assert words in stdout, words
    assert f"{expected.success_rate * 100:.2f} %" in stdout
    assert str(path) in stdout
    assert [p.name for p in tmp_path.rglob("*")] == ["deep", "lab.json"]


def test_a_failed_write_leaves_neither_the_file_nor_a_temporary(tmp_path, monkeypatch):
    target = tmp_path / "lab.json"
    target.write_text("the previous run")

    def broken_replace(src, dst):
        raise KeyboardInterrupt  # Ctrl-C in the middle of the write
    monkeypatch.setattr(files.os, "replace", broken_replace)
    with pytest.raises(KeyboardInterrupt):
        files.write_atomic(target, b"{}")
    assert [p.name for p in tmp_path.iterdir()] == ["lab.json"]
    assert target.read_text() == "the previous run"


@pytest.mark.parametrize("argv, entry, said", [
    (["--sessions", "1000000000"], "run", "of 1,000,000,000 (interrupted)"),
    (["--sessions", "1000", "--sweep", "option=1,2", "--sweep-sessions", "100000000"],
     "sweep", "Interrupted: the sweep finished 0 of 2 cells."),
])
def test_ctrl_c_prints_the_finished_sessions_and_exits_130(tmp_path, argv, entry, said):
    path = tmp_path / "lab.json"
    # Ctrl-C once the engine's run or sweep reports its first finished sessions:
    # before that, the summary's solves and references may still be running
    # (seconds of them under the sanitizer), and an interrupt there tests them.
    argv = [*argv, "--threads", "2", "--json", str(path)]
    status, out, err = python(f"""
import sys
from velmora_lab import cli
sys.exit(cli.main({argv!r}))
""", timeout=120, interrupt_in=entry)
    assert status == 130, err
    assert "Traceback" not in err
    assert said in out
    data = json.loads(path.read_text())
    if "--sweep" in argv:
        assert data["interrupted"] is False and data["sweep"]["interrupted"] is True
        cell, = data["cells"]
        assert cell["interrupted"] and 0 < cell["sessions"] < 100_000_000
    else:
        assert data["interrupted"] is True and 0 < data["sessions"] < data["requested"]
        assert "Interrupted: the figures cover" in out
        assert sum(data["outcomes"].values()) == data["sessions"]


def test_play_estimate_is_the_lab_for_the_settings_played_and_leaves_the_run_alone():
    import play
    opts = play.parse_args(["--option", "2", "--progression", "2,3", "--zero-pct", "20",
                            "--seed", "3"])
    random.seed("before the estimate")
    state = random.getstate()
    line = options.lab_estimate(opts, 1)
    assert random.getstate() == state  # the live run that follows draws the same picks
    r = velmora_lab.simulate(option=2, progression=[2.0, 3.0], zero_pct=0.2, base_unit=1,
                             sessions=100_000, seed=3)
    assert line.startswith(f"the lab's estimate for these settings: {r.success_rate * 100:.2f} %")
    other = options.lab_estimate(play.parse_args(["--option", "1", "--seed", "3"]), 1)
    assert other.split(":")[1] != line.split(":")[1]  # the settings change the estimate


@pytest.mark.browser
@pytest.mark.parametrize("sweep", [["--sweep", "option=1,2", "--sweep", "zero-pct=0,20"], []])
def test_report_renders_every_chart_offline_without_errors(tmp_path, capsys, browser, sweep):
    status, stdout, stderr = run_lab(capsys, "--sessions", "4000", "--sweep-sessions", "400",
                                     "--threads", "2", *sweep, "--report", str(tmp_path))
    assert status == 0, stderr
    assert [p.name for p in tmp_path.iterdir()] == [REPORT_NAME]
    context = browser.new_context()
    page = context.new_page()
    errors, fetched = [], []
    page.on("pageerror", lambda error: errors.append(f"page error: {error}"))
    page.on("console", lambda m: m.type in ("error", "warning") and errors.append(m.text))
    page.on("request", lambda request: fetched.append(request.url))
    try:
        page.goto((tmp_path / REPORT_NAME).as_uri())
        page.wait_for_load_state("load")
        for chart in ("chart-profit", "chart-spins", "chart-paths", "chart-sweep"):
            box = page.locator(f"#{chart} svg").bounding_box()
            assert box and box["width"] > 200 and box["height"] > 100, chart
        rows = page.eval_on_selector_all("#summary th", "ths => ths.map(t => t.textContent)")
        assert {"sessions", "success rate", "per unit staked", "spins"} <= set(rows)
        cells = page.locator("#sweep-cells tr").count() - 1
        assert cells == 4 if sweep else cells == 6  # the default sweep: 2 options x 3 shares
    finally:
        context.close()
    assert errors == []
    assert fetched == [(tmp_path / REPORT_NAME).as_uri()]  # nothing from elsewhere


def test_the_package_works_from_any_folder_without_the_host(tmp_path):
    """Installed, the lab needs no checkout: `python -m velmora_lab` from a
    folder of its own, with no host/ on the path, and `import velmora_lab`
    from the checkout root gets the installed package, not src/."""
    root = ROOT
    code = ("import sys, runpy\n"
            "assert not any(p.rstrip('/').endswith('host') for p in sys.path), sys.path\n"
            "sys.argv = ['velmora_lab', '--sessions', '1000']\n"
            "runpy.run_module('velmora_lab', run_name='__main__')\n")
    done = subprocess.run([sys.executable, "-I", "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, env={k: v for k, v in os.environ.items()
                                          if k != "PYTHONPATH"})
    assert done.returncode == 0, done.stderr
    assert "1,000 sessions" in done.stdout and "success rate" in done.stdout
    assert "Rotavex" not in done.stdout and done.stderr == ""
    code = ("import velmora_lab, sys; print(velmora_lab.simulate(sessions=10).sessions, "
            "'Rotavex' in sys.modules, velmora_lab.__file__)")
    done = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    count, stand_in, where = done.stdout.split()
    assert (count, stand_in) == ("10", "False")
    assert not pathlib.Path(where).is_relative_to(root / "src")


# The defaults' flat betting is solved; stakes of a few cents over tens of
# units, under a flat solve's budget the walk outgrows, are sampled.
@pytest.mark.parametrize("args, settings", [
    (("--base-unit", "0.5"), dict(base_unit=0.5)),
    (("--base-unit", "0.01", "--chips", "0.01", "--goal", "30", "--max-loss", "30"),
     dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30)),
])
def test_every_summary_has_the_references_within_a_share_of_the_runs_cost(tmp_path, capsys,
                                                                          monkeypatch, args,
                                                                          settings):
    if "chips" in settings:
        flat_solve_refused(monkeypatch)
    path = tmp_path / "lab.json"
    status, stdout, stderr = run_lab(capsys, *args, "--sessions", "50000",
                                     "--seed", "3", "--json", str(path))
    assert status == 0, stderr
    data = json.loads(path.read_text())
    refs = data["references"]
    assert set(refs) == {"flat", "bold", "bound", "optimal"}
    solved = "chips" not in settings
    for name in ("flat", "bold"):
        extra = set() if solved or name == "bold" else {"note"}
        assert set(refs[name]) == {"success_rate", "success_ci95", "mean_profit", "source"} | extra
        assert refs[name]["source"] == ("sampled" if extra else "solved")
    from velmora_lab import references
    bold = references.bold_play(**settings)
    assert refs["bold"]["success_rate"] == bold.success_rate
    assert refs["bound"]["with_staked"] < refs["bound"]["fair"]
    top = refs["optimal"]["success_rate"]
    assert refs["bold"]["success_rate"] <= top + 1e-12 < refs["bound"]["fair"]
    share = data["success_rate"] / top
    assert f"these settings reach {share * 100:.2f} % of the optimum ({top * 100:.2f} %)" in stdout
    flat_line = next(line for line in stdout.splitlines() if "flat betting" in line)
    if solved:
        exact = velmora_lab.solve(**settings, progression=[1])
        assert refs["flat"]["success_ci95"] == [exact.success_rate] * 2
        assert flat_line.endswith("(computed exactly)")
        assert refs["bold"]["success_rate"] == pytest.approx(0.8195, abs=1e-4)
        assert refs["bound"]["fair"] == pytest.approx(50 / 60)
        return
    flat_sessions = int(flat_line.split("progression 1, ")[1].split(" sessions")[0]
                        .replace(",", ""))
    flat = velmora_lab.simulate(**settings, progression=[1], sessions=flat_sessions, seed=3)
    assert refs["flat"]["success_ci95"] == flat.success_ci95
    assert f"  {refs['flat']['note']}" in stdout
    # The flat reference plays a small share of the run's spins (and its pilot besides).
    assert flat.spins_total <= phases.REFERENCE_SPIN_SHARE * data["spins_total"] or \
        flat_sessions == 1000


def test_sweep_table_gives_every_figures_interval_and_marks_overlap_with_the_best(
        tmp_path, capsys):
    path = tmp_path / "lab.json"
    status, stdout, stderr = run_lab(
        capsys, "--base-unit", "0.5", "--sessions", "1000", "--threads", "1",
        "--sweep", "progression=2;[1,1,2,2,3,4,5,7,9,12,15,20]", "--sweep", "option=1,2",
        "--sweep", "zero-pct=0,20,20.0,0.2", "--sweep-sessions", "4e2", "--json", str(path))
    assert status == 0, stderr
    data = json.loads(path.read_text())
    # 20, 20.0 and 0.2 are one zero share: played once, named as first typed, a number.
    assert data["sweep"]["axes"]["zero_pct"] == [0, 20]
    cells = data["cells"]
    assert len(cells) == 8
    lines = stdout[stdout.index("Sweep:"):].splitlines()[2:2 + len(cells)]
    # A solved cell shows its exact figures (its interval the figure itself) and
    # its sampled success as the check; one the solve refuses, its intervals.
    shown = [{"success_ci95": [c["solved"]["success_rate"]] * 2, **c["solved"]}
             if c["solved"] else c for c in cells]
    assert any(c["solved"] for c in cells)
    best = max(range(len(cells)), key=lambda i: (shown[i]["success_rate"], -i))
    marks = []
    for line, cell, seen in zip(lines, cells, shown):
        lo, hi = cell["success_ci95"]
        assert f"({lo * 100:.2f} % to {hi * 100:.2f} %)" in line
        if cell["solved"]:
            assert f"{seen['mean_profit']:,.2f}, exact" in line
        else:
            lo, hi = cell["mean_profit_ci95"]
            assert f"{cell['mean_profit']:,.2f} ({lo:,.2f} to {hi:,.2f})" in line
            lo, hi = cell["profit_per_staked_ci95"]
            assert f"({lo:,.5f} to {hi:,.5f})" in line
        b = shown[best]["success_ci95"]
        overlap = seen["success_ci95"][0] <= b[1] and b[0] <= seen["success_ci95"][1]
        marks.append("best" if cell is cells[best] else "overlaps the best" if overlap else "")
        assert line.rstrip().endswith(marks[-1])
    assert "" in marks
    # Columns line up however long a cell's name is (its zero share a "0 %" too).
    assert len({re.search(r"\d+\.\d\d %", line).start() for line in lines}) == 1


@pytest.mark.parametrize("text, sessions", [("1e4", 10_000), ("2.5e3", 2500), ("3000", 3000)])
def test_counts_take_whole_numbers_in_scientific_notation(capsys, text, sessions):
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--sessions", text,
                                     "--threads", "1")
    assert status == 0, stderr
    assert f"{sessions:,} sessions, seed 7, 1 thread\n" in stdout


@pytest.mark.parametrize("flag, text", [("--sessions", "1.5"), ("--threads", "1e-2"),
                                        ("--sweep-sessions", "1e999999"), ("--sessions", "nan")])
def test_counts_refuse_what_is_not_whole(capsys, flag, text):
    status, stdout, stderr = run_lab(capsys, flag, text)
    assert status == 2 and "is not a whole number" in stderr and stdout == ""


def test_the_command_and_the_api_share_the_sweep_limits():
    assert parser.MAX_SWEEP_SESSIONS == velmora_lab.sweep.__defaults__[-2]
    cells = velmora_lab.sweep(option=(1,), zero_pct=(0, 0, 10, 0), progression=([2], [2.0]),
                              sessions=500, seed=1)
    assert cells.shape == (1, 1, 2, 1, 1, 1)
    assert [c.settings["zero_pct"] for c in cells] == [0, 10]


@pytest.mark.parametrize("zero, notes", [
    ("", []),
    ("10", ["the zero stake is raised to whole chips of 0.5, so the share on zero is, where "
            "it differs from 10 %: step 0 20.0 % (0.5 on 2.5)"]),
    ("60", ["zero share 60 % is capped to 50 %", "step 0 60.0 % (1.5 on 2.5)"]),
    ("0.5", ["zero share 0.5 reads as 50 % (below 1 it is a fraction", "step 0 60.0 %"]),
    ("0.7", ["reads as 70 %", "70 % is capped to 50 %"]),
    ("30", ["where it differs from 30 %: step 0 40.0 % (1 on 2.5)\n"]),
])
def test_the_zero_share_played_is_said_where_it_differs_from_the_one_asked(capsys, zero, notes):
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--zero-pct", zero,
                                     "--sessions", "1000")
    assert status == 0, stderr
    header = stdout[:stdout.index("sessions, seed")]
    for words in notes:
        assert words in header, words
    if not notes:
        assert "zero stake" not in header and "capped" not in header
    # Where raising to chips matches the share asked, nothing is said of it.
    if zero == "30":
        assert "step 1" not in header


def test_the_terms_are_defined_in_the_help_and_the_readme_from_one_place(capsys):
    from velmora_lab.terms import DEFINITIONS
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    help_text = " ".join(capsys.readouterr().out.split())
    readme = (ROOT / "README.md").read_text()
    for term, text in DEFINITIONS.items():
        assert f"{term}: {text}" in help_text, term
        assert f"- **{term}**: {text}\n" in readme, term


@pytest.mark.parametrize("exact", [False, True])
def test_csv_has_one_row_per_session_as_the_api_gives_them(tmp_path, capsys, exact):
    path = tmp_path / "out" / "sessions.csv"
    flags = ["--exact"] if exact else []
    random.seed(11)
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--sessions", "300",
                                     "--seed", "21", "--csv", str(path), *flags)
    assert status == 0, stderr
    random.seed(11)
    r = velmora_lab.simulate(base_unit=0.5, sessions=300, seed=21, exact=exact, arrays=True)
    lines = path.read_text().splitlines()
    assert lines[0] == "session,outcome,profit,spins,staked,paid,drawdown"
    assert len(lines) == 301
    a = r.arrays
    for i in (0, 1, 150, 299):
        n, outcome, profit, spins, staked, paid, drawdown = lines[i + 1].split(",")
        assert (int(n), outcome, int(spins)) == (i, velmora_lab.OUTCOMES[a["outcome"][i]],
                                                 a["spins"][i])
        assert [float(profit), float(staked), float(paid), float(drawdown)] == pytest.approx(
            [a["profit"][i], a["staked"][i], a["paid"][i], a["drawdown"][i]])
    assert ("exact mode: table seeds 21 to 320 in a row" in stdout) == exact
    assert f"{r.success_rate * 100:.2f} %" in stdout


def test_csv_is_capped_and_says_so(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(output, "CSV_MAX_SESSIONS", 100)
    path = tmp_path / "sessions.csv"
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--sessions", "500",
                                     "--csv", str(path))
    assert status == 0, stderr
    assert len(path.read_text().splitlines()) == 101
    assert "csv: the first 100 sessions only" in stdout


def test_csv_after_a_sweep_has_one_row_per_cell_with_its_intervals(tmp_path, capsys):
    path, js = tmp_path / "cells.csv", tmp_path / "lab.json"
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--sessions", "500",
                                     "--sweep", "option=1,2", "--sweep", "zero-pct=0,10",
                                     "--sweep-sessions", "300", "--csv", str(path),
                                     "--json", str(js))
    assert status == 0, stderr
    import csv
    rows = list(csv.DictReader(path.read_text().splitlines()))
    cells = json.loads(js.read_text())["cells"]
    assert len(rows) == len(cells) == 4
    for row, cell in zip(rows, cells):
        assert (int(row["option"]), float(row["zero_pct"])) == (
            cell["settings"]["option"], cell["settings"]["zero_pct"] * 100)
        for name in ("success", "mean_profit", "profit_per_staked"):
            assert [float(row[f"{name}_low"]), float(row[f"{name}_high"])] == \
                cell[f"{name}_ci95" if name != "success" else "success_ci95"]
        assert float(row["mean_profit"]) == cell["mean_profit"]
        assert int(row["Won"]) == cell["outcomes"]["Won"]


def test_best_prints_the_top_five_with_references_and_the_budget(tmp_path, capsys,
                                                                 monkeypatch):
    path = tmp_path / "lab.json"
    # The solved ranking; the rows above the solve's cap (its largest chains,
    # under a lower cap) race within the budget.
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", 45_840)
    status, stdout, stderr = run_lab(capsys, "--base-unit", "0.5", "--sessions", "2000",
                                     "--goal", "20", "--max-loss", "80",
                                     "--best", "--budget", "2e7", "--sweep",
                                     "progression=2,2,5", "--sweep-sessions", "100",
                                     "--json", str(path))
    assert status == 0, stderr
    data = json.loads(path.read_text())
    best, budget = data["best"], data["best_budget"]
    assert budget["budget"] == 20_000_000 and budget["spins"] <= 21_000_000
    # The top rows, and every raced row below them.
    below = best[output.BEST_JSON_ROWS:]
    assert budget["solved"] and budget["rows"] >= len(best) >= output.BEST_JSON_ROWS
    assert all(r["raced"] for r in below)
    # The given progression is one more in the field: 401 progressions.
    assert budget["built"] % (2 * 401 * 51) == 0
    assert set(best[0]) >= {"settings", "success_rate", "success_ci95", "mean_profit_ci95",
                            "profit_per_staked_ci95", "sessions", "exact", "loss_half"}
    section = stdout[stdout.index("Best settings by success rate"):]
    lines = section.splitlines()
    head = next(i for i, line in enumerate(lines) if line.split()[:1] == ["settings"])
    rows = lines[head + 1:head + 6]
    for row, cell in zip(rows, best):
        assert f"{cell['success_rate'] * 100:.2f} %, exact" in row
    assert "  best; " in rows[0]
    assert f"{budget['spins']:,} of 20,000,000 spins played" in section
    assert "References for the best settings" in section
    assert set(data["best_references"]) == {"flat", "bold", "bound", "optimal"}
