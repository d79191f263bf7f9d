"""The report's exact figures are solve()'s own: the final profit's bars are
its distribution (summing to 1), the goal chart passes through its success
rate at the user's goal, and where solve() refuses the settings the page
says so in one line and draws the sampled charts only. The goal line
hides no bar; the sweep says the wheel's edge once and names each check
that misses."""
import html
import math
import re

import numpy as np
import pytest

import velmora_lab
from velmora_lab.present import report
from velmora_lab.present.rows import summary_rows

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


def _caption(page, chart_id):
    return html.unescape(re.search(rf'<figure id="{chart_id}">.*?<figcaption>(.*?)'
                                   "</figcaption>", page, re.S).group(1))


def test_the_sweep_says_the_wheels_edge_once_and_names_each_check_that_misses():
    # The defaults' sweep: every cell solved, so each loses exactly the wheel's
    # edge per unit staked; at this seed two cells' sampled checks miss.
    grid = swept({"option": [1, 2], "zero-pct": ["0", "10", "20"]}, default=True,
                 sessions=20_000, seed=7, threads=2)
    texts = [t.get_text() for t in report.sweep_chart(grid).axes[0].texts]
    assert len(texts) == 6 and not any("per unit staked" in t for t in texts)
    page = report.sweep_section(grid)
    caption = _caption(page, "chart-sweep")
    assert caption.count("-1/37 = -0.0270") == 1 and "every cell loses" in caption
    missed = [", ".join(f"{n} {v}" for n, v in labels)
              for labels, cell in zip(grid.labels(), grid.cells)
              if cell.answers()["success_rate"].check_misses]
    assert 0 < len(missed) < len(grid.cells)
    note = html.unescape(page)
    for labels, cell in zip(grid.labels(), grid.cells):
        name = ", ".join(f"{n} {v}" for n, v in labels)
        assert (f"{name} (" in note) == (name in missed)
    assert "about once in twenty" in note
