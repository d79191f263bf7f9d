"""The report's charts as a reader meets them: in headless Chromium no text
is below 9 px, nothing plotted runs off its axes (is clipped), and every line
drawn is named in a legend; and, straight from the figures, the heatmap's
scale and contrast, the bounds on the references chart, the race's merged
tracks and the losses in the summary's own words."""
import html
import re
import types

import pytest

import velmora_lab
from velmora_lab import cli, ranking, references
from velmora_lab.present import report
from velmora_lab.present.output import REPORT_NAME
from velmora_lab.present.rows import best_name, summary_rows

from labkit import flat_solve_refused, swept

# Per figure, what a reader would find wrong: text below 9 px (as the figure
# declares it, in points, and as drawn on the page). A plotted element carries the
# clip-path of its axes: its box must lie within that clip box. A plotted line
# (a clipped path of a line2d group) must have its stroke and dashes in a legend.
CHECK = """() => {
  const problems = [];
  const looks = p => { const s = getComputedStyle(p); return `${s.stroke} ${s.strokeDasharray}`; };
  for (const figure of document.querySelectorAll('figure')) {
    const svg = figure.querySelector('svg');
    for (const t of svg.querySelectorAll('text')) {
      if (!t.textContent.trim()) continue;
      const m = t.getScreenCTM();
      // The size the figure declares (its units are points) and the size on
      // screen: neither below 9.
      const size = parseFloat(getComputedStyle(t).fontSize);
      const px = Math.min(size, size * Math.hypot(m.a, m.b));
      if (px < 9) problems.push(`${figure.id}: "${t.textContent}" is ${px.toFixed(1)} px`);
    }
    for (const el of svg.querySelectorAll('[clip-path]')) {
      const id = el.getAttribute('clip-path').match(/#([^)]+)\\)/)[1];
      const rect = svg.querySelector(`clipPath#${CSS.escape(id)} rect`);
      if (!rect) continue;
      const c = rect.getBBox(), b = el.getBBox(), tol = 1.5;
      if (b.width === 0 && b.height === 0) continue;
      if (b.x < c.x - tol || b.y < c.y - tol || b.x + b.width > c.x + c.width + tol ||
          b.y + b.height > c.y + c.height + tol)
        problems.push(`${figure.id}: ${el.closest('g[id]').id} runs off its axes ` +
                      `(${[b.x, b.y, b.width, b.height].map(Math.round)} in ` +
                      `${[c.x, c.y, c.width, c.height].map(Math.round)})`);
    }
    const named = new Set([...svg.querySelectorAll('g[id^="legend"] g[id^="line2d"] path')]
                          .filter(p => !p.closest('defs')).map(looks));
    for (const p of svg.querySelectorAll('g[id^="line2d"] path[clip-path]')) {
      if (p.closest('defs, g[id^="legend"], g[id^="matplotlib.axis"]')) continue;
      if (!named.has(looks(p))) problems.push(`${figure.id}: a line (${looks(p)}) has no label`);
    }
  }
  return problems;
}"""


# Below this cap a goal of 20 has two rows above it, which race (its largest
# chains have some 27,700 states).
GOAL_20_CAP = 27_600


def raced_best(**kwargs):
    """best() of a goal of 20 with two rows above the solve's cap, raced."""
    with pytest.MonkeyPatch.context() as m:
        m.setattr(ranking, "BEST_MAX_STATES", GOAL_20_CAP)
        return velmora_lab.best(goal=20, seed=4, threads=2, progress=False, **kwargs)


@pytest.fixture(scope="module")
def race():
    return raced_best(budget=3_000_000)


def render(settings, found=None, sweep=True):
    settings = dict(settings)
    exact = settings.pop("exact", False)
    result = velmora_lab.simulate(**settings, sessions=3000, seed=4, threads=2, arrays=True,
                                  paths=20, exact=exact)
    refs = references.references(settings, result, sessions=1000, seed=4, threads=2)
    grid = None
    if sweep:
        grid = swept({"option": [1, 2], "zero-pct": ["0", "10", "20"]}, result.settings,
                     default=True, sessions=600, seed=4, threads=2)
    return result, report.render(result, result.settings, sweep=grid, sample=result,
                                 rows=summary_rows(result), references=refs, best=found,
                                 best_references=[("bold play", "success 81.95 %")])


@pytest.mark.browser
@pytest.mark.parametrize("settings, solved", [
    ({}, True),                                  # with --best's race
    (dict(option=2, progression=[3, 3, 4], zero_pct=20), True),
    (dict(goal=100_000), False),                 # the goal far off every chart; too large to solve
    (dict(base_unit=50, exact=True), False),     # no session bets
    # goals from 800 up past the goal chart's budget: left out
    (dict(balance=1000, goal=1000, max_loss=1000, base_unit=1), True),
])
def test_every_chart_reads_in_a_browser(browser, tmp_path, race, settings, solved):
    found = race if not settings else None
    # A sweep's cells take the run's base unit, which here can place no bet.
    _, page_html = render(settings, found, sweep=not settings.get("exact")
                          and settings.get("balance") is None)
    path = tmp_path / "report.html"
    path.write_text(page_html)
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    try:
        page.goto(path.as_uri())
        figures = page.eval_on_selector_all("figure", "fs => fs.map(f => f.id)")
        # Optimal play refuses the far goal too: no policy to draw.
        expected = ({"chart-profit", "chart-spins", "chart-paths", "chart-references"}
                    | ({"chart-optimal"} if settings.get("goal") != 100_000 else set())
                    | ({"chart-goals"} if solved else set())
                    | ({"chart-sweep"} if not settings.get("exact")
                       and settings.get("balance") is None else set())
                    | ({"chart-best"} if found else set()))
        assert set(figures) == expected
        for chart in figures:   # drawn for real: a screenshot of each, not blank
            shot = page.locator(f"#{chart} svg").screenshot()
            assert shot.startswith(b"\x89PNG") and len(shot) > 5000, chart
        assert page.evaluate(CHECK) == []
    finally:
        page.close()


def test_the_report_names_its_seed_table_and_losses_in_the_summarys_words():
    result, page_html = render(dict(max_loss=40, limits=(100, 200, 300, 400, 600, 1500, 2500)),
                               sweep=False)
    assert "seed 4" in page_html and "3,000 sessions" in page_html
    assert "chips 0.5, 1, 2, 5, 10, 25, 100" in page_html and "even chance 2500" in page_html
    summary = dict(summary_rows(result))
    for amount, _ in result.loss_at_least:   # the amounts the command prints, positive
        assert f"{amount:,.2f}: " in summary["losing at least"]
        assert f"losing at least {amount:,.2f} EUR" in page_html
    loss = f"loss {result.mean_loss_when_lost:,.2f}"
    assert loss in summary["mean when lost, won"] and f"{loss} EUR" in page_html
    assert "losing at least -" not in page_html
    assert "References for the best settings" not in page_html   # no --best: none


def test_the_report_gives_the_best_settings_references_as_the_command_prints_them(
        tmp_path, capsys):
    # A table on which the race names a winner (with the defaults two rows tie exactly).
    status = cli.main(["--sessions", "2000", "--threads", "2", "--sweep-sessions", "400",
                       "--goal", "20", "--max-loss", "80", "--best", "--budget", "1e7",
                       "--report", str(tmp_path)])
    out = capsys.readouterr().out
    assert status == 0
    page = (tmp_path / REPORT_NAME).read_text()
    table = re.search(r'<table id="best-references">(.*?)</table>', page).group(1)
    rows = re.findall(r"<tr><th>(.*?)</th><td>(.*?)</td></tr>", table)
    # Then the lines saying which reference beats the best (the page lacked them).
    assert [label for label, _ in rows] == ["flat betting", "bold play", "optimal play",
                                            "bound", ""]
    assert rows[-1][1].startswith("bold play beats the best candidate")
    for label, text in rows:
        head = rf"{re.escape(html.unescape(label))} +" if label else ""
        assert re.search(rf"^  {head}{re.escape(html.unescape(text))}$", out, re.M), (label, text)


def test_heatmap_scale_fits_the_cells_and_every_figure_is_labelled_and_legible():
    grid = swept({"option": [1, 2], "zero-pct": ["0", "0.1", "20"]}, sessions=2000, seed=2,
                 solve=False)
    fig = report.sweep_chart(grid)
    ax = fig.axes[0]
    image = ax.images[0]
    rates = [c.success_rate * 100 for c in grid.cells]
    low, high = image.norm.vmin, image.norm.vmax
    assert low <= min(rates) and max(rates) <= high and high - low < 1.2 * (max(rates) - min(rates))
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0 %", "10 %", "20 %"]
    assert "%" in ax.get_xlabel()
    texts = ax.texts
    assert len(texts) == len(grid.cells)
    for cell, text in zip(grid.cells, texts):
        assert text.get_fontsize() >= report.MIN_FONT
        assert f"per unit staked\n{cell.profit_per_staked:+.4f}" in text.get_text()
        back = image.cmap(image.norm(cell.success_rate * 100))
        fore = (0, 0, 0) if text.get_color() == "black" else (1, 1, 1)
        a, b = sorted((report.luminance(back), report.luminance(fore)))
        assert (b + 0.05) / (a + 0.05) >= 4.5, text.get_text()   # WCAG AA


# The defaults' flat betting is solved; flat stakes of a few cents over tens
# of units, under a flat solve's budget the walk outgrows, are sampled. These
# settings are solved in both: their bar is exact, their own sample beside it
# as the check.
@pytest.mark.parametrize("settings, flat", [
    ({}, "exact"),
    (dict(base_unit=0.01, chips=[0.01], goal=30, max_loss=30), "sampled"),
])
def test_references_chart_puts_the_stakes_bound_on_these_settings_only(settings, flat,
                                                                       monkeypatch):
    if flat == "sampled":
        flat_solve_refused(monkeypatch)
    result = velmora_lab.simulate(**settings, sessions=2000, seed=4, threads=2)
    refs = references.references(settings, result, sessions=1000, seed=4, threads=2)
    success = result.answers(velmora_lab.solve(**settings))["success_rate"]
    ax = report.references_chart(refs, success).axes[0]
    names = [t.get_text() for t in ax.get_yticklabels()]
    assert names == ["these settings (exact)", f"flat betting ({flat})", "bold play (exact)",
                     "optimal play (exact)"]
    lines = {line.get_label(): line for line in ax.get_lines()}
    staked = next(line for label, line in lines.items() if "stakes" in label)
    ys = staked.get_ydata()
    assert -0.5 <= min(ys) and max(ys) <= 0.5          # the first bar's row only
    fair = next(line for label, line in lines.items() if "no strategy" in label)
    assert list(fair.get_xdata()) == [refs["bound"]["fair"] * 100] * 2
    # The exact bar ends at the exact figure; whiskers: the check on its row,
    # at the sample, and an interval on a sampled bar's only.
    bars = ax.containers[0]
    assert bars[0].get_width() == success.value * 100
    whiskers = {round(c.lines[2][0].get_segments()[0][0][1]): c for c in ax.containers[1:]}
    assert set(whiskers) == {0} | ({1} if flat == "sampled" else set())
    assert "the check" in whiskers[0].get_label()
    assert whiskers[0].lines[0].get_xdata()[0] == success.check.value * 100
    if flat == "sampled":
        assert whiskers[1].get_label() == "95 % interval (sampled)"
        assert whiskers[1].lines[0] is None   # no marker: the bar's end is the figure


class _Race(list):
    """A --best result as race_chart reads it."""
    objective = "success"


def test_race_chart_merges_cells_whose_race_was_the_same():
    best = _Race(types.SimpleNamespace(settings=dict(option=2, progression=p, zero_share=0.0,
                                                     base_unit=5))
                 for p in ([1.5], [2.0], [1.0]))
    best.race_rows = [0, 1, 2]
    best.rounds = [(1000, [(0, 0.81, [0.79, 0.83]), (1, 0.81, [0.79, 0.83]),
                           (2, 0.70, [0.67, 0.73])]),
                   (2000, [(0, 0.811, [0.80, 0.82]), (1, 0.811, [0.80, 0.82])])]
    ax = report.race_chart(best).axes[0]
    labels = [c.get_label() for c in ax.containers]
    assert len(labels) == 2 and "(2 cells)" in labels[0] and "progression 1.5" in labels[0]
    xs = [c.lines[0].get_xdata()[0] for c in ax.containers]
    assert abs(xs[0] - xs[1]) >= 0.1                    # set apart, not on top
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1\n1k", "2\n3k"]
    # No exact row: no line to race against.
    assert not any("solved exactly" in line.get_label() for line in ax.get_lines())
    assert "cumulative" in ax.get_xlabel()


def test_the_race_chart_names_only_rows_that_raced_each_by_its_own_track(race):
    raced = {best_name(c.settings): c for c, i in zip(race, race.race_rows) if i is not None}
    solved = {best_name(c.settings) for c, i in zip(race, race.race_rows) if i is None}
    assert raced and solved
    ax = report.race_chart(race).axes[0]
    containers = ax.containers
    assert containers
    for c in containers:
        label = c.get_label()
        name = label.split(" (")[0]
        assert name in raced and name not in solved
        alike = raced[name].alike
        assert label == name if alike == 1 else label == f"{name} ({alike} candidates alike)"
        # Its last round's estimate is the row's figure: the track is that row's.
        last = c.lines[0].get_ydata()[-1]
        assert last == pytest.approx(raced[name].success_rate * 100, abs=1e-9)


    # The exact best is the line the raced rows race against.
    top = next(c for c in race if getattr(c, "exact", False))
    line, = [line for line in ax.get_lines() if "solved exactly" in line.get_label()]
    assert line.get_ydata()[0] == pytest.approx(top.success_rate * 100)
    assert line.get_label().startswith(f"the best solved exactly, {top.success_rate * 100:.2f} %")


@pytest.mark.parametrize("n, shown", [(950, "950"), (63_000, "63k"), (1_023_000, "1.02M"),
                                      (1_891_042, "1.89M")])
def test_race_ticks_count_sessions_compactly(n, shown):
    assert report.race.compact_count(n) == shown


def test_no_race_chart_where_every_row_is_solved():
    found = velmora_lab.best(threads=2, progress=False)
    assert found.raced == 0
    section = report.race.best_section(found, [])
    assert "chart-best" not in section and "<svg" not in section
    assert "No race to draw: every row was solved exactly." in section
