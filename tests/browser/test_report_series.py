"""The report's section on sessions in a row as a reader meets it in
headless Chromium: both charts drawn (a screenshot each, not blank), no
text below 9 px, nothing off its axes, every line named in a legend."""
import pytest

import velmora_lab
from velmora_lab.present import report
from velmora_lab.present.rows import summary_rows

from test_report_charts import CHECK


@pytest.mark.browser
@pytest.mark.parametrize("settings, k, bankroll", [
    (dict(), 10, 200),                                  # binned: many totals
    (dict(base_unit=10, goal=30, max_loss=50), 3, 150),  # a bar per amount
])
def test_the_series_charts_read_in_a_browser(browser, tmp_path, settings, k, bankroll):
    result = velmora_lab.simulate(**settings, sessions=500, seed=4, threads=2, arrays=True,
                                  paths=5)
    path = tmp_path / "report.html"
    path.write_text(report.render(result, result.settings, sweep=None, sample=result,
                                  rows=summary_rows(result),
                                  series=velmora_lab.series(k, **settings, bankroll=bankroll)))
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    try:
        page.goto(path.as_uri())
        for chart in ("chart-series", "chart-bankroll"):
            shot = page.locator(f"#{chart} svg").screenshot()
            assert shot.startswith(b"\x89PNG") and len(shot) > 5000, chart
        assert page.evaluate(CHECK) == []
    finally:
        page.close()
