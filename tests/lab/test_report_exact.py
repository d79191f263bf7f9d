"""The report's exact figures are solve()'s own: the final profit's bars are
its distribution (summing to 1), the goal chart passes through its success
rate at the user's goal, and where solve() refuses the settings the page
says so in one line and draws the sampled charts only. The tables give the
exact figure where solved, labelled, the run's sample beside it as the
check; the references' caption and bars say the same of what was solved;
the goal line hides no bar; the sweep says the wheel's edge once and names
each check that misses."""
import html
import math
import re

import numpy as np
import pytest

import velmora_lab
from velmora_lab import references
from velmora_lab.figures import Figure
from velmora_lab.present import report
from velmora_lab.present.report.references import references_caption
from velmora_lab.present.rows import summary_rows
from velmora_lab.texts import percent as _pct

from labkit import swept

CASES = [
    {},                                                    # a bar at each amount
    dict(option=2, progression=[3, 3, 4], zero_pct=20),    # three amounts far apart
    # 1407 amounts: grouped in bins; goals past the chart's budget left out
    dict(balance=1000, goal=1000, max_loss=1000, base_unit=1),
]


@pytest.mark.parametrize("settings", CASES)
def test_exact_bars_are_the_solved_distribution(settings):
    solved = velmora_lab.solve(**settings)
    dist = solved.profit_distribution
    profit = velmora_lab.simulate(**settings, sessions=2000, seed=3, arrays=True).arrays["profit"]
    edges, exact, sampled, per_amount = report.profit_bars(dist, profit)
    assert abs(exact.sum() - 1) < 1e-9 and abs(sampled.sum() - 1) < 1e-12
    cents = np.array(list(dist)) / 100
    within = np.digitize(cents, edges) - 1               # each amount's bin
    assert within.min() >= 0 and within.max() < exact.size
    expected = np.bincount(within, weights=list(dist.values()), minlength=exact.size)
    assert np.abs(exact - expected).max() < 1e-12
    assert per_amount == (len(dist) < report.SOLVED_BINS)
    if per_amount:   # one bar per amount, at its amount, with its probability
        centres = (edges[:-1] + edges[1:]) / 2
        at = {round(c * 100): p for c, p in zip(centres, exact) if p}
        assert at.keys() == dist.keys()
        assert all(abs(at[c] - p) < 1e-15 for c, p in dist.items())


@pytest.mark.parametrize("settings", CASES)
def test_goal_chart_passes_through_the_solved_success_at_the_users_goal(settings):
    settings = {**velmora_lab.simulate(sessions=1, **settings).settings}
    solved = velmora_lab.solve(**{k: settings[k] for k in report.SOLVE_NAMES})
    curve = report.goal_curve(settings, solved)
    user = curve.user
    assert curve.goals[user] == settings["goal"]
    assert curve.success[user] == solved.success_rate
    assert curve.mean_profit[user] == solved.mean_profit
    assert report.GOAL_POINTS <= curve.goals.size <= report.GOAL_POINTS + 1
    # Another goal is that goal's own solve; the goals left out are NaN and said.
    other = 0 if user else 1
    again = velmora_lab.solve(**{**{k: settings[k] for k in report.SOLVE_NAMES},
                                 "goal": float(curve.goals[other])})
    assert curve.success[other] == again.success_rate
    missing = int(np.isnan(curve.success).sum())
    assert bool(missing) == bool(curve.left_out)
    if missing:
        assert f"{missing} goals from" in curve.left_out[0]
    ax = report.goal_chart(curve).axes[0]
    line = next(ln for ln in ax.get_lines() if ln.get_label().startswith("these settings"))
    assert line.get_ydata()[user] == solved.success_rate * 100
    assert math.isclose(line.get_xdata()[user], settings["goal"])


@pytest.mark.parametrize("solved, line", [
    (None, "Not solved exactly: base_unit 50 EUR can never place a first bet"),
    (ValueError("too many states"), "Not solved exactly: too many states."),
])
def test_a_refused_solve_is_one_line_and_the_charts_are_sampled(solved, line):
    result = velmora_lab.simulate(base_unit=50, sessions=200, seed=1, exact=True, arrays=True,
                                  paths=5)
    page = report.render(result, result.settings, sweep=None, sample=result,
                         rows=summary_rows(result), solved=solved)
    assert line in page and page.count("Not solved exactly") == 1
    assert 'id="chart-goals"' not in page and "exact (solved)" not in page
    assert 'id="chart-profit"' in page and "Final profit per session" in page


def _page_parts(page, table_id):
    """{first cell: the row's other cells} of a table of the page."""
    table = re.search(rf'<table id="{table_id}">(.*?)</table>', page, re.S).group(1)
    rows = [re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", r) for r in table.split("<tr>")[1:]]
    return {html.unescape(r[0]): [html.unescape(c) for c in r[1:]] for r in rows}


def _caption(page, chart_id):
    return html.unescape(re.search(rf'<figure id="{chart_id}">.*?<figcaption>(.*?)'
                                   "</figcaption>", page, re.S).group(1))


@pytest.fixture(scope="module")
def defaults_page():
    result = velmora_lab.simulate(sessions=20_000, seed=7, threads=2, arrays=True, paths=5)
    solved = velmora_lab.solve()
    refs = references.references({}, result, sessions=1000, seed=7, threads=2)
    page = report.render(result, result.settings, sweep=None, sample=result,
                         rows=summary_rows(result, solved), references=refs, solved=solved)
    return result, solved, page


def test_the_defaults_page_gives_the_exact_figures_labelled_with_their_checks(defaults_page):
    result, solved, page = defaults_page
    refs = _page_parts(page, "references")
    assert refs["these settings (exact)"][:2] == ["59.81 %", "exact"]
    low, high = result.success_ci95
    assert refs["these settings, the run's sample (the check)"][:2] == [
        _pct(result.success_rate), f"sampled, 95 % interval {_pct(low)} to {_pct(high)}"]
    losses = _page_parts(page, "losses")
    assert losses["losing at least 5.00 EUR (10 % of the maximum loss)"] == [
        "40.19 %", "exact", _pct(result.loss_at_least[0][1])]
    assert losses["profit, percentile 99"] == [
        "11.50 EUR", "exact", f"{result.profit_percentiles[99]:.2f} EUR"]
    assert losses["mean when lost"][:2] == [f"loss {solved.mean_loss_when_lost:.2f} EUR", "exact"]
    outcomes = _page_parts(page, "outcomes")
    assert outcomes["Won"] == ["59.81 %", f"{result.outcomes['Won']:,}",
                               f"{result.success_rate * 100:.2f} %"]
    # The charts drawn from the sample say so; the spins' lines are the solve's.
    assert "sampled" in _caption(page, "chart-spins") and "sampled" in _caption(page, "chart-paths")
    spins = report.spins_chart(result.arrays["spins"], result.answers(solved))
    labels = [h.get_label() for h in spins.legends[0].legend_handles]
    assert labels == [f"median {solved.median_spins:g} (exact)",
                      f"99th percentile {solved.p99_spins:g} (exact)"]
    assert "sampled" in spins.axes[0].get_title()
    # A sampled percentile in whole spins, as the summary gives it (the chart said 477.2).
    sampled = report.spins_chart(np.arange(500), {"median_spins": Figure(27.0),
                                                  "p99_spins": Figure(477.2)})
    assert [h.get_label() for h in sampled.legends[0].legend_handles] == [
        "median 27 (sampled)", "99th percentile 477 (sampled)"]


# The bars' names and the caption say the same of each: exact, or sampled.
@pytest.mark.parametrize("settings", [
    {},                                                        # every bar exact
    dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30),  # flat betting sampled
    dict(goal=100_000),                                        # these settings sampled
])
def test_the_references_caption_and_bars_agree_on_what_was_solved(settings):
    result = velmora_lab.simulate(**settings, sessions=2000, seed=4, threads=2)
    solved, _ = report.solved_for(result.settings)
    refs = references.references(settings, result, sessions=1000, seed=4, threads=2)
    success = result.answers(solved)["success_rate"]
    ticks = [t.get_text() for t in
             report.references_chart(refs, success).axes[0].get_yticklabels()]
    caption = references_caption(refs, success)
    said = {}
    for sentence in caption.split(". "):
        kind, _, names = sentence.partition(": ")
        if kind.startswith(("Exact", "Sampled")):
            said.update((n, "exact" if kind.startswith("Exact") else "sampled")
                        for n in re.split(r", | and ", names.rstrip(".")))
    shown = dict(re.fullmatch(r"(.*) \((exact|sampled)\)", t).groups() for t in ticks)
    assert said == shown
    assert shown["these settings"] == ("exact" if solved is not None else "sampled")
    assert ("the check" in caption) == (solved is not None)
    assert "simulated" not in caption


@pytest.mark.parametrize("chart", ["solved", "sampled"])
def test_the_goal_line_hides_no_bar_and_is_marked_above_it(chart):
    # The defaults win at the goal itself: the tallest bar stands on the goal line.
    result = velmora_lab.simulate(sessions=20_000, seed=7, threads=2, arrays=True)
    profit = result.arrays["profit"]
    if chart == "solved":
        solved = velmora_lab.solve()
        fig = report.solved_profit_chart(report.profit_bars(solved.profit_distribution, profit),
                                         result.settings, solved.mean_profit,
                                         float(profit.mean()), profit.size)
    else:
        fig = report.profit_chart(profit, result.settings)
    goal = result.settings["goal"]
    tops = set()
    for ax in fig.axes:
        on_goal = [p for p in ax.patches if p.get_height() > 0
                   and p.get_x() <= goal <= p.get_x() + p.get_width()]
        goal_line = next(ln for ln in ax.get_lines() if ln.get_label().startswith("goal"))
        assert list(goal_line.get_xdata()) == [goal, goal]
        if on_goal:   # behind the bar it falls on, not over it
            assert goal_line.get_zorder() < min(p.get_zorder() for p in on_goal)
        marks = [ln for ln in ax.get_lines() if ln.get_marker() == "v"
                 and list(ln.get_xdata()) == [goal]]
        if marks:     # the triangle that shows where: inside the top edge, not clipped
            assert not marks[0].get_clip_on() and goal_line.get_color() == marks[0].get_color()
            tops.add(ax)
    # One mark per panel stack (the exact block and the sampled one, or the one chart).
    assert len(tops) == (2 if chart == "solved" else 1)


def test_the_sweep_says_the_wheels_edge_once_and_names_each_check_that_misses():
    # The defaults' sweep: every cell solved, so each loses exactly the wheel's
    # edge per unit staked; at this seed two cells' sampled checks miss.
    grid = swept({"option": [1, 2], "zero-pct": ["0", "10", "20"]}, default=True,
                 sessions=20_000, seed=7, threads=2)
    texts = [t.get_text() for t in report.sweep_chart(grid).axes[0].texts]
    assert len(texts) == 6 and not any("per unit staked" in t for t in texts)
    page = report.sweep_section(grid)
    caption = _caption(page, "chart-sweep")
    assert caption.count("-1/37 = -0.0270") == 1 and "every cell has the wheel's edge" in caption
    # The figures drawn are the chains', the sessions only the check (it named the sessions alone).
    assert "every cell is solved exactly: the figures drawn are its chain's" in caption
    missed = [", ".join(f"{n} {v}" for n, v in labels)
              for labels, cell in zip(grid.labels(), grid.cells)
              if cell.answers()["success_rate"].check_misses]
    assert 0 < len(missed) < len(grid.cells)
    note = html.unescape(page)
    for labels, cell in zip(grid.labels(), grid.cells):
        name = ", ".join(f"{n} {v}" for n, v in labels)
        assert (f"{name} (" in note) == (name in missed)
    assert "about once in twenty" in note


def test_a_tall_bars_label_stays_inside_its_panel():
    # One sampled session: its bar reaches the panel's top, and its label sat on the frame.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure as Chart
    from velmora_lab.present.report.draw import split_bars, split_counts
    values = np.array([0.2] * 20 + [55.3, 100.0])
    for upper_height in (1.0, 3.0):
        chart = Chart(figsize=(6, 3 + upper_height))
        FigureCanvasAgg(chart)
        upper, lower = chart.subplots(2, height_ratios=[upper_height, 3])
        split_bars([upper, lower], np.arange(22.0), np.ones(22), values, "#4c72b0",
                   split_counts(values), lambda v: f"{v:.1f} %")
        renderer = chart.canvas.get_renderer()
        frame = upper.get_window_extent(renderer)
        labels = [t for t in upper.texts if t.get_text().endswith("%")]
        assert len(labels) == 2
        for label in labels:
            box = label.get_window_extent(renderer)
            assert frame.y0 <= box.y0 and box.y1 <= frame.y1 + 0.5, label.get_text()
