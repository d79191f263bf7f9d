"""The lab's report page in Chromium, straight from the API: every chart drawn
with no console error, the references and the definitions shown, and runs with
no spread or no bet drawn without "nan" or broken ticks."""
import pytest

import velmora_lab
from velmora_lab import ranking, references
from velmora_lab.present import report
from velmora_lab.present.rows import best_name
from velmora_lab.terms import DEFINITIONS

from labkit import swept

READ = """() => {
  const charts = {};
  for (const f of document.querySelectorAll('figure')) {
    const box = f.querySelector('svg').getBoundingClientRect();
    charts[f.id] = {width: box.width, height: box.height,
                    texts: [...f.querySelectorAll('svg text')].map(t => t.textContent)};
  }
  return {charts, text: document.body.innerText,
          terms: [...document.querySelectorAll('#definitions dt')].map(d => d.textContent)};
}"""


def read_page(browser, page_path):
    """What READ finds on the page, which must load with no error or warning."""
    page = browser.new_page()
    errors = []
    page.on("pageerror", lambda error: errors.append(f"page error: {error}"))
    page.on("console", lambda m: m.type in ("error", "warning") and errors.append(m.text))
    try:
        page.goto(page_path.as_uri())
        seen = page.evaluate(READ)
    finally:
        page.close()
    assert errors == []
    return seen


@pytest.mark.browser
@pytest.mark.parametrize("settings", [
    {},
    dict(option=2, progression=[3, 3, 4], zero_pct=20),
    dict(goal=100_000),          # the goal far off the chart; bold play too large
    # the first stake breaks the floor: no session bets (only exact mode plays that)
    dict(base_unit=50, exact=True),
])
def test_report_page_draws_every_chart(browser, tmp_path, settings):
    settings = dict(settings)
    exact = settings.pop("exact", False)
    result = velmora_lab.simulate(**settings, sessions=3000, seed=4, threads=2, arrays=True,
                                  paths=20, exact=exact)
    refs = references.references(settings, result, sessions=2000, seed=4, threads=2)
    page_path = tmp_path / "report.html"
    page_path.write_text(report.render(result, result.settings, sweep=None, sample=result,
                                       rows=[("sessions", f"{result.sessions:,}")],
                                       references=refs))
    seen = read_page(browser, page_path)
    solved = not (settings.get("goal") or exact)   # solve() refuses those two
    # Optimal play refuses the far goal too (too many balances): no policy to draw.
    assert set(seen["charts"]) == ({"chart-profit", "chart-spins", "chart-paths",
                                    "chart-references"} | ({"chart-goals"} if solved else set())
                                   | ({"chart-optimal"} if not settings.get("goal") else set()))
    for chart_id, chart in seen["charts"].items():
        assert chart["width"] > 200 and chart["height"] > 100, chart_id
        numbers = [t for t in chart["texts"] if t.strip().lstrip("−-").replace(".", "", 1).isdigit()]
        assert len(numbers) >= 4, (chart_id, chart["texts"])       # ticks on both axes
        assert not any("nan" in t.lower() or "inf" in t.lower() for t in chart["texts"])
    assert "nan" not in seen["text"].lower().split()
    assert seen["terms"] == list(DEFINITIONS)
    assert "bold play" in seen["text"] and "No strategy reaches the goal" in seen["text"]
    # Each chart says what it draws: these settings exact where solved; the lengths sampled.
    charts = seen["charts"]
    these = f"these settings ({'exact' if solved else 'sampled'})"
    assert these in charts["chart-references"]["texts"]
    assert any("sampled sessions" in t for t in charts["chart-spins"]["texts"])
    assert ("the check" in seen["text"]) == solved
    assert "losing at least" in seen["text"] and "profit, percentile 99" in seen["text"]
    if settings.get("goal"):
        # Lines off the fitted axes are named at the edge with their value.
        assert any("goal +100000" in t for t in seen["charts"]["chart-profit"]["texts"])
        assert any("goal 100100" in t for t in seen["charts"]["chart-paths"]["texts"])


@pytest.mark.parametrize("profits, step", [
    ([-31.5, -31.0, -30.5, 5.0, 5.5], 0.5),
    ([1.0, 3.0, 7.0], 2.0),
    ([0.0, 0.0], None),
])
def test_histogram_bins_sit_on_the_money_grid(profits, step):
    edges = report.money_bins(profits)
    widths = {round(w, 9) for w in edges[1:] - edges[:-1]}
    assert len(widths) == 1
    width = widths.pop()
    if step is not None:
        assert round(width / step, 9).is_integer()
    for p in profits:  # every value at a bin's centre
        k = (p - edges[0]) / width
        assert abs(k - int(k) - 0.5) < 1e-9


def test_many_distinct_values_fall_back_to_wider_grid_bins():
    profits = [x * 0.5 for x in range(-2000, 2001)]
    edges = report.money_bins(profits)
    assert len(edges) - 1 <= report.MAX_BINS
    width = edges[1] - edges[0]
    assert width > 0.5 and round(width / 0.5, 9).is_integer()
    counts = [sum(a <= p < b for p in profits) for a, b in zip(edges, edges[1:])]
    assert len(set(counts[:-1])) == 1 and counts[-1] <= counts[0]   # no comb
    assert sum(counts) == len(profits)


@pytest.mark.browser
def test_report_shows_the_race_for_the_best_settings(browser, tmp_path):
    # A goal of 20: below this cap its field has two rows above it, which race.
    result = velmora_lab.simulate(goal=20, sessions=2000, seed=4, threads=2, arrays=True, paths=5)
    with pytest.MonkeyPatch.context() as m:
        m.setattr(ranking, "BEST_MAX_STATES", 27_600)
        found = velmora_lab.best(goal=20, budget=10_000_000, seed=4, threads=2, progress=False)
    assert found.rounds
    page_path = tmp_path / "report.html"
    page_path.write_text(report.render(result, result.settings, sweep=None, sample=result,
                                       rows=[("sessions", "2,000")], best=found))
    seen = read_page(browser, page_path)
    race = seen["charts"]["chart-best"]
    assert race["width"] > 200 and race["height"] > 100
    # One tick per round, each naming the sessions per cell its intervals
    # use: all the rounds' so far, not the round's own.
    total = 0
    for n, _ in found.rounds:
        total += n
        assert report.race.compact_count(total) in race["texts"]
    assert any("cumulative" in t for t in race["texts"])
    # The legend names a row only when it raced (its candidates after its name).
    def named(cell):
        name = best_name(cell.settings)
        return any(t == name or t.startswith(f"{name} (") for t in race["texts"])
    for cell, raced in zip(found, found.race_rows):
        assert not named(cell) or raced is not None
    assert any(named(c) for c in found)
    assert any(t.startswith("the best solved exactly, 65.74 %") for t in race["texts"])
    assert f"{found.spins:,} of 10,000,000 spins played" in seen["text"]
    assert "nan" not in seen["text"].lower().split()


def test_heatmap_outlines_the_best_cell_and_hatches_those_whose_interval_overlaps_it():
    from matplotlib.patches import Rectangle

    from velmora_lab import _stats
    axes = {"option": [1, 2], "zero-pct": ["0", "10", "20"]}
    # Sampled cells (as above the solve's cap): intervals, and overlaps hatched.
    grid = swept(axes, sessions=600, seed=2, solve=False)
    fig = report.sweep_chart(grid)
    patches = [p for p in fig.axes[0].patches if isinstance(p, Rectangle)]
    best = _stats.best_index(grid.cells)
    overlapping = {i for i, c in enumerate(grid.cells) if i != best and _stats.overlaps(
        c.success_ci95, grid.cells[best].success_ci95)}
    hatched = {int(p.get_y() + 0.5) * 3 + int(p.get_x() + 0.5) for p in patches
               if p.get_hatch()}
    outlined = [int(p.get_y() + 0.5) * 3 + int(p.get_x() + 0.5) for p in patches
                if not p.get_hatch()]
    assert overlapping and hatched == overlapping and outlined == [best]
    texts = [t.get_text() for t in fig.axes[0].texts]
    low, high = (x * 100 for x in grid.cells[best].success_ci95)
    assert any(f"({low:.1f} to {high:.1f})" in t for t in texts)
    # Solved cells: each at its exact rate, marked exact, the best by that rate.
    grid = swept(axes, sessions=600, seed=2)
    fig = report.sweep_chart(grid)
    exact = [c.solved["success_rate"] for c in grid.cells]
    assert list(fig.axes[0].images[0].get_array().ravel()) == [x * 100 for x in exact]
    assert all(t.get_text().split("\n")[1] == "exact" for t in fig.axes[0].texts)
    outlined = [int(p.get_y() + 0.5) * 3 + int(p.get_x() + 0.5) for p in fig.axes[0].patches
                if isinstance(p, Rectangle) and not p.get_hatch()]
    assert outlined == [exact.index(max(exact))]
