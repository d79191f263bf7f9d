"""One reading of the zero share in every entry, the host form's: per cent
from 1 on, a fraction below 1, capped at 50 % by the run. The API, the
commands and every label name the one share played."""
import csv
import json
import random
import re

import pytest

import Velmora
import velmora_lab
from velmora_lab.settings import SETTING_NAMES

import labkit

CHIPS = (0.01, 0.1, 1, 5, 25, 100)


# (the field as typed, the fraction played)
READINGS = [("0", 0.0), ("0.25", 0.25), ("0.5", 0.5), ("1", 0.01), ("1.0", 0.01),
            ("1.5", 0.015), ("10", 0.1), ("50", 0.5), ("0.7", 0.5), ("60", 0.5), ("100", 0.5),
            ("150", 0.5), ("-3", 0.0)]


@pytest.mark.parametrize("typed, played", READINGS)
def test_the_api_reads_the_share_as_the_form_and_the_run_read_it(monkeypatch, typed, played):
    number = float(typed)
    assert velmora_lab.zero_share(number) == played
    # Exact mode plays what the live run plays (the commands and fast mode
    # refuse a share outside 0 to 100).
    r = velmora_lab.simulate(zero_pct=number, sessions=10, exact=True)
    assert r.settings["zero_share"] == played
    # The live run fed the form's reading of the same text plays the lab's session.
    form = Velmora.process_velmora_data({"velmora_zero_pct": typed})[2]

    def form_fed(*args):
        return Velmora.Velmora_Strategy(*args[:7], [*args[7][:2], form], *args[8:])

    kw = dict(zero_pct=number, base_unit=1, chips=CHIPS)
    random.seed(f"zero-{typed}")
    start = random.getstate()
    table, error = labkit.live(monkeypatch, 5, **kw, strategy=form_fed)
    random.setstate(start)
    s = velmora_lab.session(5, clock_start=labkit.CLOCK_START, **kw)
    assert error is None and s.rounds == table.rounds


def test_zero_pct_1_plays_1_per_cent_in_every_entry():
    kw = dict(base_unit=1, chips=CHIPS)
    one, hundredth, half = (velmora_lab.solve(**kw, zero_pct=z) for z in (1, 0.01, 0.5))
    figures = ("success_rate", "mean_profit", "mean_staked", "outcomes", "profit_distribution")
    assert all(getattr(one, f) == getattr(hundredth, f) for f in figures)
    assert one.success_rate != half.success_rate
    a, b = (velmora_lab.simulate(**kw, zero_pct=z, sessions=2000, seed=3) for z in (1, 0.01))
    assert (a.outcomes, a.mean_profit, a.settings["zero_share"]) == (
        b.outcomes, b.mean_profit, 0.01)
    cells = velmora_lab.sweep(option=(1,), zero_pct=(1, 0.01), base_unit=(1,), chips=CHIPS,
                              sessions=500)
    assert [c.settings["zero_share"] for c in cells] == [0.01, 0.01]
    assert cells[0].outcomes == cells[1].outcomes
    assert velmora_lab.series(3, **kw, zero_pct=1).profit_distribution == velmora_lab.series(
        3, **kw, zero_pct=0.01).profit_distribution


@pytest.mark.parametrize("typed, played", [("1", 0.01), ("0.5", 0.5), ("100", 0.5)])
def test_the_commands_play_and_name_the_share_read_once(capsys, tmp_path, typed, played):
    import play
    path = tmp_path / "lab.json"
    status, out, err = labkit.run_lab(capsys, "--base-unit", "0.5", "--zero-pct", typed,
                                      "--sessions", "1000", "--json", str(path))
    assert status == 0, err
    assert f"zero share {played * 100:g} %, base unit" in out.splitlines()[0]
    settings = json.loads(path.read_text())["settings"]
    assert settings["zero_share"] == played
    solved = velmora_lab.solve(zero_pct=played)
    assert f"{solved.success_rate * 100:.2f} %, exact" in out
    opts = play.parse_args(["--zero-pct", typed, "--base-unit", "0.5"])
    assert play.run_settings(opts)[2] == played
    assert f"zero share {played * 100:g} %" in play.settings_title(opts, 0.5)


def test_the_sweep_labels_each_cell_by_the_share_it_plays(capsys, tmp_path):
    js, table = tmp_path / "lab.json", tmp_path / "cells.csv"
    status, out, err = labkit.run_lab(capsys, "--sweep", "zero-pct=1,10", "--report",
                                      str(tmp_path / "d"), "--sessions", "1000", "--json",
                                      str(js), "--csv", str(table))
    assert status == 0, err
    data = json.loads(js.read_text())
    assert data["sweep"]["axes"]["zero_pct"] == [1, 10]
    cells = data["cells"]
    assert [c["settings"]["zero_share"] for c in cells] == [0.01, 0.1]
    settings = {k: cells[0]["settings"][k] for k in SETTING_NAMES}
    assert cells[0]["solved"]["success_rate"] == velmora_lab.solve(
        **dict(settings, zero_pct=1)).success_rate
    rows = csv.DictReader(table.read_text().splitlines())
    assert [row["zero_pct"] for row in rows] == ["1", "10"]
    sweep = out[out.index("Sweep:"):]
    assert "zero-pct 1 % " in sweep and "zero-pct 10 % " in sweep
    page = (tmp_path / "d" / "lab-report.html").read_text()
    chart = page[page.index('<figure id="chart-sweep"'):]
    chart = chart[:chart.index("</figure>")]
    assert re.findall(r">(\d+ %)</text>", chart) == ["1 %", "10 %"]
    rows = page[page.index('<table id="sweep-cells"'):]
    assert re.findall(r"<tr><td>([^<]*)</td>", rows) == ["1 %", "10 %"]
