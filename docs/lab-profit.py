"""Redraw docs/lab-profit.svg, the README's chart: the final profit of
1,000,000 sessions of the default settings, as the report draws it.

    .venv/bin/python docs/lab-profit.py
"""
import pathlib

import velmora_lab
from velmora_lab import report

SETTINGS = dict(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                max_loss=50)

if __name__ == "__main__":
    r = velmora_lab.simulate(**SETTINGS, sessions=1_000_000, seed=7, arrays=True)
    svg = report._svg(report.profit_chart(r.arrays["profit"], r.settings), "chart-profit")
    (pathlib.Path(__file__).resolve().parent / "lab-profit.svg").write_text(svg)
