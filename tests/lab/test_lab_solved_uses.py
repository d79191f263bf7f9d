"""The solved figures where the lab shows a figure: the command's summary and
JSON (with their fallback above the solve's cap), play's step 3, series()."""
import json
import re
import sys

import pytest

import velmora_lab
from velmora_lab import cli
from labkit import run_lab

# Settings whose solve is quick: the default, a zero share, option 2 with limits that stop.
SETTINGS = [
    {},
    dict(option=2, zero_pct=20, progression=[2, 3]),
    dict(goal=40, max_loss=80, limits=(100, 200, 300, 400, 600, 1500, 20)),
]


def argv_of(settings):
    argv = ["--base-unit", "0.5"]
    for key, value in settings.items():
        flag = "--" + key.replace("_", "-")
        if key == "progression":
            value = ",".join(map(str, value))
        elif key == "limits":
            value = ",".join(map(str, value))
        argv += [flag, str(value)]
    return argv


def summary(out):
    """The summary's rows as {label: text}."""
    rows = {}
    block = out[out.index("Summary\n"):].splitlines()[1:]
    for line in block:
        if not line.startswith("  "):
            break
        label, _, text = line.strip().partition("  ")
        rows[label] = text.strip()
    return rows


@pytest.mark.parametrize("settings", SETTINGS)
def test_the_summary_shows_solves_figures_exact_and_the_sampled_beside(capsys, tmp_path,
                                                                       settings):
    path = tmp_path / "lab.json"
    status, out, _ = run_lab(capsys, *argv_of(settings), "--sessions", "3000", "--seed", "2",
                             "--json", str(path))
    assert status == 0
    x = velmora_lab.solve(**dict(dict(base_unit=0.5), **settings))
    rows = summary(out)
    sampled = velmora_lab.simulate(**dict(dict(base_unit=0.5), **settings), sessions=3000,
                                   seed=2)
    assert rows["success rate"].startswith(f"{x.success_rate * 100:.2f} %, exact; sampled  "
                                           f"{sampled.success_rate * 100:.2f} % (95 % interval")
    assert rows["Won"].startswith(f"{x.outcomes['Won'] * 100:.2f} %, exact; sampled  "
                                  f"{sampled.outcomes['Won']:,} (")
    assert rows["profit"].startswith(f"mean {x.mean_profit:,.2f}, median {x.median_profit:,.2f}"
                                     " EUR, exact; sampled  mean ")
    assert rows["per unit staked"].startswith(f"{x.profit_per_staked:,.5f}, exact; sampled  ")
    assert f"{x.states:,} states" in rows["exact figures"]
    # The path figures stay sampled, as before.
    assert "exact" not in rows["worst drawdown"] + rows["longest run without a win"]

    data = json.loads(path.read_text())
    solved = data["solved"]
    assert solved["success_rate"] == x.success_rate and solved["states"] == x.states
    assert set(solved) >= {"outcomes", "profit_distribution", "mean_profit", "median_spins",
                           "loss_at_least", "profit_percentiles", "mean_staked", "mean_paid"}
    assert abs(sum(p for _, p in solved["profit_distribution"]) - 1) < 1e-12
    # On top the answers, exact; the run's own figures under "sampled"; the
    # outcomes stay the sessions counted.
    assert data["success_rate"] == x.success_rate and data["sampled"]["success_rate"] == \
        sampled.success_rate
    assert data["figures"]["success_rate"]["check"]["value"] == sampled.success_rate
    assert data["outcomes"] == sampled.outcomes and "solved_refused" not in data


REFUSAL = ("the chain of these settings has more than 100000000 reachable states (the "
           "solve's cap on them)")


def test_above_the_cap_the_summary_samples_with_one_line_that_says_so(capsys, monkeypatch):
    # The engine's advice to sample them is the API's; the command samples them itself.
    def refuse(**settings):
        raise velmora_lab.TooLarge(REFUSAL + "; sample them with simulate()")
    monkeypatch.setattr(velmora_lab, "solve", refuse)
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "2000", "--json", "-")
    assert status == 0
    data = json.loads(out)
    assert data["solved"] is None and data["solved_refused"] == REFUSAL
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "2000", "--quiet")
    rows = summary(out)
    assert rows["exact figures"] == f"none: {REFUSAL}; every figure below is sampled"
    assert not any(", exact" in text for text in rows.values())
    assert rows["success rate"].count("95 % interval") == 1


@pytest.mark.parametrize("argv, settings", [
    ([], dict(base_unit=0.5)),
    (["--option", "2", "--zero-pct", "20", "--base-unit", "1", "--seed", "4"],
     dict(option=2, zero_pct=20, base_unit=1)),
])
def test_play_step_3_prints_the_solved_chance_of_the_settings_it_plays(tmp_path, monkeypatch,
                                                                       argv, settings):
    import play
    opts = play.parse_args(["--out", str(tmp_path / "out"), *argv])
    lines = []
    play.play(opts, say=lines.append)
    step3 = lines[lines.index(next(s for s in lines if s.startswith("3. "))):
                  lines.index(next(s for s in lines if s.startswith("4. ")))]
    x = velmora_lab.solve(**settings)
    exact = (f"   the exact chance of these settings: {x.success_rate * 100:.2f} % to reach "
             f"the goal (solved over {x.states:,} states")
    assert any(s.startswith(exact) for s in step3)
    assert any("straight-up plan estimate" in s for s in step3)
    assert not any("lab's estimate" in s for s in step3)


def test_play_step_3_samples_where_the_solve_refuses(monkeypatch):
    import play
    from velmora_lab import options

    def refuse(**settings):
        raise velmora_lab.TooLarge(REFUSAL)
    monkeypatch.setattr(velmora_lab, "solve", refuse)
    line = options.solved_chance(play.parse_args([]), 0.5)
    assert line.startswith("the lab's estimate for these settings: ")
    assert line.endswith(f"(not solved: {REFUSAL})")


SERIES_SETTINGS = [dict(), dict(option=2, zero_pct=30, progression=[1.5], base_unit=1),
                   dict(goal=25, max_loss=30, progression=[2, 1])]


@pytest.mark.parametrize("settings", SERIES_SETTINGS)
def test_series_is_one_sessions_distribution_convolved(settings):
    one = velmora_lab.solve(**settings)
    first = velmora_lab.series(1, **settings)
    assert first.profit_distribution == {c: p for c, p in one.profit_distribution.items() if p}
    assert first.behind == pytest.approx(sum(p for c, p in one.profit_distribution.items()
                                             if c < 0), abs=1e-15)
    brute = {}
    for a, p in one.profit_distribution.items():
        for b, q in one.profit_distribution.items():
            brute[a + b] = brute.get(a + b, 0.0) + p * q
    two = velmora_lab.series(2, **settings)
    assert set(two.profit_distribution) <= set(brute)
    for cents, p in brute.items():
        assert two.profit_distribution.get(cents, 0.0) == pytest.approx(p, abs=1e-15)
    for k in (1, 2, 7, 30):
        x = velmora_lab.series(k, **settings)
        assert abs(sum(x.profit_distribution.values()) - 1) < 1e-12
        assert abs(x.behind + x.even + x.ahead - 1) < 1e-12
        assert x.mean_profit == pytest.approx(k * one.mean_profit)
        # The mean of the distribution is k sessions' mean.
        mean = sum(c * p for c, p in x.profit_distribution.items()) / 100
        assert mean == pytest.approx(k * one.mean_profit, abs=1e-9 * k * 100)
        assert x.mean_hours == pytest.approx(k * one.mean_table_seconds / 3600)
        assert list(x.profit_distribution) == sorted(x.profit_distribution)


@pytest.mark.parametrize("k, message", [
    (0, "from 1 to 100"), (101, "from 1 to 100"), (2.5, "whole number"), ("3", "whole number"),
    (True, "whole number"), (None, "whole number")])
def test_series_refuses_a_k_that_is_not_a_whole_number_within_its_cap(k, message):
    with pytest.raises(ValueError, match=message):
        velmora_lab.series(k)


def test_series_on_the_command_line_and_its_json(capsys):
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "1000", "--series", "5",
                             "--json", "-")
    assert status == 0
    x = velmora_lab.series(5, base_unit=0.5)
    got = json.loads(out)["series"]
    assert got["k"] == 5 and got["behind"] == x.behind
    assert got["profit_distribution"] == [[c, p] for c, p in x.profit_distribution.items()]
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "1000", "--series", "5",
                             "--quiet")
    assert f"behind after 5 sessions  {x.behind * 100:.2f} %" in out
    for bad in ("0", "101", "2.5"):
        assert run_lab(capsys, "--series", bad)[0] == 2
    # A total whose grid is above the series' cap: one line, no figure, the run goes on.
    status, out, _ = run_lab(capsys, "--base-unit", "1", "--balance", "1000", "--goal", "1000",
                             "--max-loss", "1000", "--sessions", "200", "--series", "100",
                             "--quiet")
    assert status == 0 and "not solved: the total of 100 sessions spans" in out


def test_the_sweep_solves_every_cell_it_can_and_marks_it_exact(capsys, monkeypatch):
    axes = dict(option=(1, 2), zero_pct=(0, 30), progression=([2], [1.5]))
    cells = velmora_lab.sweep(**axes, sessions=300, seed=3)
    sampled = velmora_lab.sweep(**axes, sessions=300, seed=3, solve=False)
    for cell, plain in zip(cells, sampled):
        kw = {k: cell.settings[k] for k in ("option", "zero_pct", "base_unit", "goal",
                                            "max_loss", "balance")}
        x = velmora_lab.solve(**kw, progression=cell.settings["progression"])
        assert cell.solved["success_rate"] == x.success_rate
        assert cell.solved["mean_profit"] == x.mean_profit and cell.solved["states"] == x.states
        assert cell.to_dict()["solved"]["outcomes"] == x.outcomes
        # The sampled figures stay as they were.
        assert plain.solved is None
        assert cell.to_dict() == dict(plain.to_dict(), solved=cell.to_dict()["solved"])

    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "500", "--quiet",
                             "--sweep", "option=1,2", "--sweep-sessions", "300")
    lines = out[out.index("Sweep:"):].splitlines()
    assert "2 of 2 cells solved exactly" in lines[0] and "sampled success" in lines[1]
    # A solved cell's row is its exact figures, its sampled success the check beside them.
    for line, option in zip(lines[2:4], (1, 2)):
        x = velmora_lab.solve(option=option)
        assert line.split()[2:7] == [f"{x.success_rate * 100:.2f}", "%,", "exact",
                                     f"{x.mean_profit:.2f},", "exact"]
        assert re.search(r"exact +[\d.]+ % \([\d.]+ % to [\d.]+ %\)", line)

    # A cell the solve refuses is sampled only, and the title says so.
    real = velmora_lab.solve

    def refuse_option_2(**settings):
        if settings["option"] == 2:
            raise velmora_lab.TooLarge(REFUSAL)
        return real(**settings)
    monkeypatch.setattr(sys.modules["velmora_lab.grid"], "solve", refuse_option_2)
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "500", "--quiet",
                             "--sweep", "option=1,2", "--sweep-sessions", "300")
    lines = out[out.index("Sweep:"):].splitlines()
    assert "1 of 2 cells solved exactly" in lines[0] and "the rest sampled only" in lines[0]
    assert "not solved" in lines[3] and ", exact" not in lines[3] and ", exact" in lines[2]


@pytest.mark.parametrize("argv, settings", [
    ([], dict(base_unit=0.5)),
    (["--option", "2", "--zero-pct", "10", "--goal", "20", "--max-loss", "30", "--base-unit", "1"],
     dict(option=2, zero_pct=10, goal=20, max_loss=30, base_unit=1)),
])
def test_the_summary_names_the_best_base_unit_solved_over_every_unit_that_passes(
        capsys, argv, settings):
    status, out, _ = run_lab(capsys, *argv, "--sessions", "500", "--json", "-")
    assert status == 0
    found = json.loads(out)["best_base_unit"]
    units = [round(0.5 * k, 2) for k in range(1, int(settings.get("max_loss", 50) / 0.5) + 1)]
    passing = [u for u in units if not velmora_lab.problems(**dict(settings, base_unit=u))]
    rates = {u: velmora_lab.solve(**dict(settings, base_unit=u)).success_rate for u in passing}
    top = max(rates.values())
    assert found["candidates"] == len(passing) and found["refused"] == 0
    assert found["success_rate"] == top
    assert found["base_unit"] == min(u for u, r in rates.items() if r >= top - 1e-12)
    status, out, _ = run_lab(capsys, *argv, "--sessions", "500", "--quiet")
    line = summary(out)["best base unit"]
    mine = velmora_lab.solve(**settings).success_rate
    assert line.startswith(f"{found['base_unit']:g}: {top * 100:.2f} %, exact (over "
                           f"{len(passing)} multiples of 0.5")
    played = "the base-unit search's choice" if not argv else "the base unit played"
    assert line.endswith(f"{played} {settings['base_unit']:g}: {mine * 100:.2f} %, exact")
