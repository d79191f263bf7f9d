"""The main job's graph.svg as Chromium draws it: ticks on their spins and on
round balances, and the labelled start, goal and loss-floor lines."""
import math

import pytest

from playkit import run_play

pytestmark = pytest.mark.browser

# Screen geometry of everything the test reads, in CSS pixels.
MEASURE = """() => {
  const centre = el => { const r = el.getBoundingClientRect();
                         return [r.x + r.width / 2, r.y + r.height / 2]; };
  const ticks = id => [...document.querySelectorAll(`#${id} .tick`)].map(g => ({
      value: Number(g.dataset.value), label: g.querySelector('text').textContent,
      at: centre(g.querySelector('line'))}));
  const line = document.getElementById('balance-line');
  const m = line.getScreenCTM();
  const points = [...line.points].map(p => [m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f]);
  const refs = {};
  for (const g of document.querySelectorAll('.refline')) {
    const text = g.querySelector('text').getBoundingClientRect();
    refs[g.id] = {value: Number(g.dataset.value), label: g.querySelector('text').textContent,
                  y: centre(g.querySelector('line'))[1], text: [text.left, text.right, text.bottom]};
  }
  return {spins: ticks('spin-ticks'), balances: ticks('balance-ticks'), points, refs,
          title: document.getElementById('title').textContent,
          unit: document.getElementById('balance-label').textContent,
          width: document.documentElement.getBoundingClientRect().width};
}"""


def is_round(step):
    mantissa = step / 10 ** math.floor(math.log10(step))
    return any(math.isclose(mantissa, m) for m in (1, 2, 5))


@pytest.mark.parametrize("argv, title", [
    (["--seed", "1"], "High/Low + 2DS, progression 2, zero share 0 %"),
    (["--option", "2", "--progression", "[3,3,4]", "--zero-pct", "20", "--seed", "6",
      "--base-unit", "0.5", "--max-loss", "80"], "High/Low + 4S, progression 3,3,4, zero share 20 %"),
])
def test_graph_ticks_and_reference_lines_sit_on_the_data(browser, tmp_path, monkeypatch, argv, title):
    _, _, paths, files, _ = run_play(tmp_path, monkeypatch, *argv)
    page = browser.new_page()
    page.goto(f"file://{paths['graph']}")
    g = page.evaluate(MEASURE)
    page.close()
    assert title in g["title"] and g["unit"] == "EUR"

    # One point per spin, as table.json numbers them: x = spin, y = balance after it.
    hist = files["table"]
    data = [(0, hist["start_balance"])] + [(r["spin"], r["balance"]) for r in hist["rounds"] if r["spin"]]
    assert len(g["points"]) == len(data)

    # Spin ticks: whole spins at a round step, each on its own spin's point.
    spins = [t["value"] for t in g["spins"]]
    assert spins[0] == 0 and all(float(v).is_integer() for v in spins)
    assert len({b - a for a, b in zip(spins, spins[1:])}) == 1 and is_round(spins[1] - spins[0])
    for t in g["spins"]:
        assert t["label"] == str(int(t["value"]))
        assert t["at"][0] == pytest.approx(g["points"][int(t["value"])][0], abs=0.5)

    # Balance ticks: round values, on a scale that puts every point at its balance.
    values = [t["value"] for t in g["balances"]]
    step = values[1] - values[0]
    assert is_round(step) and all(math.isclose(v / step, round(v / step)) for v in values)
    assert [float(t["label"]) for t in g["balances"]] == values
    (v0, y0), (v1, y1) = [(t["value"], t["at"][1]) for t in (g["balances"][0], g["balances"][-1])]

    def screen_y(balance):
        return y0 + (balance - v0) * (y1 - y0) / (v1 - v0)

    for (_, balance), (_, y) in zip(data, g["points"]):
        assert y == pytest.approx(screen_y(balance), abs=0.5)

    # The reference lines, labelled, at the start, the goal and the loss floor.
    record = files["record"]
    start, goal = record["initial_balance"], record["goal"]
    floor = start - float(argv[argv.index("--max-loss") + 1]) if "--max-loss" in argv else start - 50
    expected = {"line-start": ("start", start), "line-goal": ("goal", start + goal),
                "line-floor": ("loss floor", floor)}
    assert set(g["refs"]) == set(expected)
    for key, (name, value) in expected.items():
        ref = g["refs"][key]
        assert ref["value"] == value and ref["label"] == f"{name} {value:.2f}"
        assert ref["y"] == pytest.approx(screen_y(value), abs=0.5)
        left, right, bottom = ref["text"]
        assert 0 <= left < right <= g["width"] and bottom <= ref["y"]   # drawn above its line
