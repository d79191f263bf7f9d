"""Sessions in a row. From a bankroll that carries over: the chain's ruin,
end distribution and mean sessions against every sequence of session
outcomes, and the bankroll on the command line and in its JSON. In the
report: the series' section, its bars the exact distribution."""
import itertools
import json
import math
import sys

import pytest

import velmora_lab
from velmora_lab.present.output import REPORT_NAME
from velmora_lab.series import MAX_SERIES_GRID, bankroll_chain
from labkit import run_lab

# Settings whose sessions end at 2 to 4 amounts: each base unit a large share
# of the goal and of the maximum loss.
FEW = {
    "2 amounts": dict(base_unit=10, goal=10, max_loss=50),
    "3 amounts": dict(base_unit=5, goal=10, max_loss=25),
    "4 amounts": dict(base_unit=10, goal=30, max_loss=50),
}


def enumerated(one, k, start, floor):
    """(ends, ruin, mean sessions) over every sequence of k session outcomes:
    play stops once the bankroll is below the floor (the outcomes after that
    are drawn but not played, so each sequence weighs its whole product)."""
    ends, ruin, played = {}, 0.0, 0.0
    for seq in itertools.product(one.items(), repeat=k):
        p, bankroll, n = math.prod(q for _, q in seq), start, 0
        for cents, _ in seq:
            if bankroll < floor:
                break
            bankroll += cents
            n += 1
        ends[bankroll] = ends.get(bankroll, 0.0) + p
        ruin += p * (bankroll < floor)
        played += p * n
    return ends, ruin, played


@pytest.mark.parametrize("numpy", ["loaded", "not loaded"])
@pytest.mark.parametrize("name, bankroll, k", [
    ("2 amounts", 100, 4), ("2 amounts", 200, 4),
    ("3 amounts", 100, 3), ("3 amounts", 137.5, 4),
    ("4 amounts", 150, 4), ("4 amounts", 235, 3),
])
def test_the_bankroll_is_every_sequence_of_sessions_summed(monkeypatch, name, bankroll, k,
                                                           numpy):
    # The convolutions use numpy only where it is loaded already.
    if numpy == "loaded":
        import numpy  # noqa: F401
    else:
        monkeypatch.setitem(sys.modules, "numpy", None)
    x = velmora_lab.series(k, bankroll=bankroll, **FEW[name])
    one = {c: p for c, p in x.session.profit_distribution.items() if p}
    assert 2 <= len(one) <= 4
    ends, ruin, played = enumerated(one, k, round(bankroll * 100), 10_000)
    b = x.bankroll
    assert b.ruin == pytest.approx(ruin, abs=1e-12) and 0 < ruin < 1
    assert b.mean_sessions == pytest.approx(played, abs=1e-12)
    assert set(b.distribution) == {c for c, p in ends.items() if p}
    for cents, p in ends.items():
        assert b.distribution[cents] == pytest.approx(p, abs=1e-12)
    assert list(b.distribution) == sorted(b.distribution)
    # Each session is decided before it is played: the mean end is the start
    # plus the sessions' mean times one session's mean profit.
    assert b.mean == pytest.approx(bankroll + played * x.session.mean_profit, abs=1e-9)
    assert b.behind + b.even + b.ahead == pytest.approx(1, abs=1e-12)


@pytest.mark.parametrize("one, k, start, floor, ends, ruin, sessions", [
    # Only gains: never ruined, every session played.
    ({300: 0.5, 500: 0.5}, 3, 1000, 1000, {1900: 1 / 8, 2100: 3 / 8, 2300: 3 / 8, 2500: 1 / 8},
     0.0, 3.0),
    # Only losses from the floor itself: one session, then ruin.
    ({-100: 1.0}, 5, 1000, 1000, {900: 1.0}, 1.0, 1.0),
    # An even session keeps the bankroll where it is.
    ({0: 0.5, -700: 0.5}, 2, 1000, 1000, {1000: 0.25, 300: 0.75}, 0.75, 1.5),
])
def test_the_chain_at_its_edges(one, k, start, floor, ends, ruin, sessions):
    got, got_ruin, got_sessions = bankroll_chain(one, k, start, floor)
    assert got == pytest.approx(ends, abs=1e-15) and set(got) == set(ends)
    assert got_ruin == pytest.approx(ruin) and got_sessions == pytest.approx(sessions)


def test_a_bankroll_out_of_reach_of_ruin_ends_at_the_start_plus_the_series_total():
    x = velmora_lab.series(10, bankroll=10_000)
    assert x.bankroll.ruin == 0 and x.bankroll.mean_sessions == pytest.approx(10)
    shifted = {1_000_000 + c: p for c, p in x.profit_distribution.items()}
    assert set(x.bankroll.distribution) == set(shifted)
    for cents, p in shifted.items():
        assert x.bankroll.distribution[cents] == pytest.approx(p, abs=1e-14)
    assert x.bankroll.behind == pytest.approx(x.behind, abs=1e-12)


@pytest.mark.parametrize("bankroll, error, words", [
    (99.99, ValueError, "bankroll 99.99 is below the balance 100 that each session starts "
                        "with, so no session could start"),
    (0, ValueError, "bankroll must be above 0"),
    (-100, ValueError, "bankroll must be above 0"),
    (100.005, ValueError, "bankroll 100.005 is not a whole number of cents"),
    (math.nan, ValueError, "bankroll must be finite"),
    ("200", TypeError, "bankroll must be a number"),
])
def test_a_bankroll_that_cannot_be_played_is_refused(bankroll, error, words):
    with pytest.raises(error, match=words):
        velmora_lab.series(3, bankroll=bankroll)


def test_a_bankroll_grid_above_the_series_cap_raises_too_large():
    # Sessions of 0.01 steps over a long series: more bankrolls than the cap.
    with pytest.raises(velmora_lab.TooLarge, match=f"above the series' cap of "
                                                   f"{MAX_SERIES_GRID:,}"):
        bankroll_chain({-1: 0.5, 300: 0.5}, 100, 10_000, 100)


def test_the_bankroll_on_the_command_line_and_in_its_json(capsys):
    argv = ["--base-unit", "0.5", "--sessions", "1000", "--series", "5", "--bankroll", "150"]
    x = velmora_lab.series(5, base_unit=0.5, bankroll=150).bankroll
    status, out, _ = run_lab(capsys, *argv, "--quiet")
    assert status == 0 and 0 < x.ruin < 1
    rows = dict(line.strip().partition("  ")[::2] for line in out.splitlines())
    rows = {label: text.strip() for label, text in rows.items()}
    assert rows["bankroll"].startswith("150.00 EUR carried over: each session starts with "
                                       "the balance 100.00 EUR")
    assert rows["ruined within 5 sessions"] == (
        f"{x.ruin * 100:.2f} % (the bankroll below the balance, where no session can start), "
        "exact")
    assert rows["sessions played"] == f"mean {x.mean_sessions:.2f} of 5, exact"
    assert rows["bankroll after 5 sessions"].startswith(
        f"mean {x.mean:,.2f}, median {x.median:,.2f} EUR; below its start {x.behind * 100:.2f} %")
    # Every row of the series says it is exact, its percentiles too.
    assert all(rows[label].endswith(", exact") for label in (
        "total percentiles", "bankroll percentiles", "sessions played", "behind after 5 sessions"))
    status, out, _ = run_lab(capsys, *argv, "--json", "-")
    got = json.loads(out)["series"]
    assert got["k"] == 5 and "behind" in got and "profit_distribution" in got
    assert got["bankroll"]["ruin"] == x.ruin and got["bankroll"]["start"] == 150
    assert got["bankroll"]["distribution"] == [[c, p] for c, p in x.distribution.items()]
    status, out, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "1000", "--series",
                             "5", "--json", "-")
    assert json.loads(out)["series"]["bankroll"] is None


@pytest.mark.parametrize("argv, words", [
    (["--series", "5", "--bankroll", "1_000"], "argument --bankroll: '1_000' is not a number"),
    (["--series", "5", "--bankroll", "0"], "'0' must be a positive amount"),
    (["--series", "5", "--bankroll", "120.125"], "'120.125' has more than 2 decimals"),
    (["--series", "5", "--bankroll", "80"], "--bankroll 80 is below --balance 100 that each "
                                            "session starts with"),
    (["--bankroll", "200"], "--bankroll needs --series K"),
])
def test_a_bad_bankroll_exits_2_before_anything_is_played(capsys, argv, words):
    status, out, err = run_lab(capsys, "--base-unit", "0.5", *argv)
    assert status == 2 and out == ""
    assert err.startswith("lab: error: ") and words in err and err.count("\n") == 1


@pytest.mark.parametrize("settings, k, per_amount", [
    (FEW["4 amounts"], 3, True),      # few totals: a bar is one amount's probability
    (dict(base_unit=0.5), 10, False),  # many: bins of whole steps of the grid
])
def test_the_reports_bars_are_the_exact_distribution(settings, k, per_amount):
    from velmora_lab.present.report.series import share_bars
    dist = velmora_lab.series(k, **settings).profit_distribution
    edges, shares, one_each = share_bars(dist)
    assert one_each is per_amount and shares.sum() == pytest.approx(100, abs=1e-9)
    cents = sorted(dist)
    step = math.gcd(*(c - cents[0] for c in cents))
    widths = {round((b - a) * 100) for a, b in zip(edges, edges[1:])}
    assert len(widths) == 1 and widths.pop() % step == 0
    if per_amount:
        assert sorted(shares[shares > 0] / 100) == pytest.approx(sorted(dist.values()), abs=1e-15)


def test_the_report_has_the_series_and_the_bankroll_section(capsys, tmp_path):
    from velmora_lab.present.report.series import series_section
    assert "No series was asked for" in series_section(None)
    assert "Not solved: too large." in series_section(ValueError("too large"))
    alone = series_section(velmora_lab.series(3, **FEW["4 amounts"]))
    assert 'id="chart-series"' in alone and "chart-bankroll" not in alone
    status, _, _ = run_lab(capsys, "--base-unit", "0.5", "--sessions", "1000", "--series", "4",
                           "--bankroll", "150", "--report", str(tmp_path), "--quiet")
    page = (tmp_path / REPORT_NAME).read_text()
    x = velmora_lab.series(4, base_unit=0.5, bankroll=150)
    assert status == 0 and "<h2>Sessions in a row</h2>" in page
    for chart in ("chart-series", "chart-bankroll"):
        assert f'<figure id="{chart}">' in page
    assert "convolved 4 times, not a sample" in page and "not sampled" in page
    assert f"ruined {x.bankroll.ruin * 100:.2f} %" in page
    assert f"behind {x.behind * 100:.2f} %, even {x.even * 100:.2f} %" in page
