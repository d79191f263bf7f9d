"""The sweep: success rate per cell as a heatmap, and every cell's figures
in a table."""
import html
import math

import matplotlib.pyplot as plt
from matplotlib.patches import Rectangle
import numpy as np

from velmora_lab import _stats
from velmora_lab.figures import WHEEL_EDGE
from velmora_lab.present.report.draw import MIN_FONT, styled
from velmora_lab.present.report.page import check_misses, figure
from velmora_lab.present.rows import shown_cell, sweep_rows
from velmora_lab.table import TABLE_ERROR
from velmora_lab.texts import percent as _pct

AXIS_TITLES = {"zero-pct": "zero share (%)"}


def _ratio(x, digits):
    return "n/a" if x is None or not math.isfinite(x) else f"{x:+.{digits}f}"


# The heatmap's digits of a cell's figure per unit staked.
PER_STAKED_DIGITS = 4


def _at_edge(cell):
    """Whether a cell as shown has the wheel's edge per unit staked, to the
    heatmap's digits (every exact cell has: each bet on the wheel has it)."""
    return (_ratio(cell.profit_per_staked, PER_STAKED_DIGITS)
            == _ratio(WHEEL_EDGE, PER_STAKED_DIGITS))


def luminance(rgb):
    """Relative luminance of an sRGB colour (the contrast-ratio formula's)."""
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb[:3]]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def text_colour(background):
    """Black or white, whichever contrasts more with the cell's colour."""
    lum = luminance(background)
    return "black" if (lum + 0.05) / 0.05 >= 1.05 / (lum + 0.05) else "white"


def colour_scale(rates):
    """The colour scale's ends: the cells' own range (padded a little), so that
    near rates still look different; a single rate gets a point either side."""
    finite = rates[np.isfinite(rates)]
    if not finite.size:
        return 0.0, 100.0
    lo, hi = float(finite.min()), float(finite.max())
    pad = max((hi - lo) * 0.05, 0.5)
    return max(0.0, lo - pad), min(100.0, hi + pad)


# Cell text needs this much room (inches) per column and per row.
CELL_WIDTH, CELL_HEIGHT = 1.3, 0.95


def _heatmap_size(n_cols, n_rows):
    """The heatmap's width and height (inches) as its cells' text needs them,
    and whether that text is written: a large grid stays a readable picture,
    of bounded size, the table below it giving every cell."""
    width, height = CELL_WIDTH * n_cols + 3.2, CELL_HEIGHT * n_rows + 1.6
    return width, height, width <= 12 and height <= 12


def _table_error_share(cell):
    share = getattr(cell, "table_error_share", None)
    if share is None and cell.sessions:
        share = cell.outcomes.get(TABLE_ERROR, 0) / cell.sessions
    return share or 0.0


@styled
def sweep_chart(sweep):
    """Success rate per cell: the last swept axis across, the other axes down."""
    names = sweep.names
    across = names[-1]
    # The table's names of the swept values (a zero share as the share played).
    labels = sweep.labels()
    cols = [label[-1][1] for label in labels[:len(sweep.values[across])]]
    n_rows = len(labels) // len(cols)
    rates = np.full((n_rows, len(cols)), np.nan)
    # Exact figures where a cell's chain solved, sampled ones elsewhere.
    cells = [shown_cell(c) for c in sweep.cells]
    for i, cell in enumerate(cells):
        rates[divmod(i, len(cols))] = cell.success_rate * 100
    rows = [", ".join(f"{AXIS_TITLES.get(n, n).split(' (')[0]} {v}"
                      for n, v in labels[r * len(cols)][:-1]) or "all"
            for r in range(n_rows)]
    width, height, written = _heatmap_size(len(cols), n_rows)
    fig, ax = plt.subplots(figsize=(min(12, max(5, width)), min(12, max(2.4, height))),
                           layout="constrained")
    vmin, vmax = colour_scale(rates)
    image = ax.imshow(rates, cmap="viridis", aspect="auto", vmin=vmin, vmax=vmax)
    best = _stats.best_index(cells)
    for i, cell in enumerate(cells):
        if i != best and best is not None and _stats.overlaps(
                cell.success_ci95, cells[best].success_ci95):
            r, c = divmod(i, len(cols))
            # A band along the cell's top edge, clear of its figures.
            colour = text_colour(image.cmap(image.norm(rates[r, c])))
            ax.add_patch(Rectangle((c - 0.5, r - 0.5), 1, 0.14, fill=False, hatch="//",
                                   edgecolor=colour, linewidth=0))
    if best is not None:
        r, c = divmod(best, len(cols))
        ax.add_patch(Rectangle((c - 0.5, r - 0.5), 1, 1, fill=False, edgecolor="#e67e22",
                               linewidth=2.5))
    if written:
        for i, cell in enumerate(cells):
            (r, c), rate = divmod(i, len(cols)), rates[divmod(i, len(cols))]
            if not math.isfinite(rate):
                continue
            low, high = (x * 100 for x in cell.success_ci95)
            lines = [f"{rate:.1f} %", "exact" if getattr(cell, "exact", False)
                     else f"({low:.1f} to {high:.1f})"]
            if not _at_edge(cell):   # the caption says the wheel's edge once
                lines += ["per unit staked", _ratio(cell.profit_per_staked, PER_STAKED_DIGITS)]
            errors = _table_error_share(cell)
            if errors >= 0.005:
                lines.append(f"Table Error {errors * 100:.0f} %")
            if getattr(cell, "plays_alike", None):
                lines.append("plays alike")
            ax.text(c, r + 0.05, "\n".join(lines), ha="center", va="center",
                    fontsize=MIN_FONT, color=text_colour(image.cmap(image.norm(rate))))
    xs = range(0, len(cols), max(1, len(cols) // 12))
    ys = range(0, n_rows, max(1, n_rows // 24))
    ax.set_xticks(list(xs), [cols[i] for i in xs])
    ax.set_yticks(list(ys), [rows[i] for i in ys])
    ax.set_xlabel(AXIS_TITLES.get(across, across))
    fig.colorbar(image, ax=ax, label="success rate (%), scale fitted to the cells")
    ax.set_title("Success rate per cell" + (", exact where solved, else with its 95 % interval"
                                            if written else "")
                 + "\nthe best outlined; a hatched band: its interval overlaps the best's")
    return fig


def _sweep_table(sweep):
    head = "".join(f"<th>{html.escape(n)}</th>" for n in sweep.names)
    body = []
    for labels, row, cell in zip(sweep.labels(), sweep_rows(sweep), sweep.cells):
        errors = _table_error_share(shown_cell(cell))
        body.append("<tr>" + "".join(f"<td>{html.escape(v)}</td>" for _, v in labels)
                    + "".join(f'<td class="num">{html.escape(t)}</td>' for t in row[1:4])
                    + f'<td class="num">{_pct(errors) if errors else ""}</td>'
                    + f'<td class="num">{html.escape(row[4])}</td>'
                    + f"<td>{html.escape('; '.join(t for t in row[5:] if t))}</td></tr>")
    lines = list(getattr(sweep, "notes", None) or ())
    lines.append(check_misses([(", ".join(f"{n} {v}" for n, v in labels),
                                cell.answers()["success_rate"])
                               for labels, cell in zip(sweep.labels(), sweep.cells)], _pct))
    notes = "".join(f'<p class="note">{html.escape(str(line))}</p>' for line in lines if line)
    return (f'<table id="sweep-cells"><tr>{head}<th>success (exact, or 95 % interval)</th>'
            f"<th>mean profit (exact, or 95 % interval)</th>"
            f"<th>per unit staked (exact, or 95 % interval)</th><th>ended in Table Error</th>"
            f"<th>sampled success (the check)</th><th>against the best</th></tr>{''.join(body)}"
            f"</table>{notes}")


def sweep_section(sweep):
    """The sweep's heatmap and table; a note where no sweep was run."""
    if sweep is None or not sweep.cells:
        return '<p class="note">No sweep was run.</p>'
    default = (" None was asked for, so the report plays this small default one "
               "(--sweep names the axes)." if sweep.default else "")
    edge = [_at_edge(shown_cell(c)) for c in sweep.cells]
    across = len(sweep.values[sweep.names[-1]])
    # Said once, where the cells written would each say it.
    which = "every cell has" if all(edge) else "the cells not showing it have"
    edge_note = ("" if not any(edge) or not _heatmap_size(across, len(edge) // across)[2] else
                 f" Per unit staked, {which} the wheel's edge, -1/37 = "
                 f"{_ratio(WHEEL_EDGE, PER_STAKED_DIGITS)}"
                 " (each bet on the wheel has it).")
    return (figure("chart-sweep", sweep_chart(sweep),
                   f"Every cell plays {sweep.cells[0].sessions:,} sessions with the "
                   f"same seed{_solved_note(sweep.cells)}.{default}{edge_note}")
            + _sweep_table(sweep))


def _solved_note(cells):
    """Where the figures drawn come from: the cells solved exactly show
    their chain's, their sessions only the check."""
    solved = sum(c.solved is not None for c in cells)
    if not solved:
        return ""
    if solved == len(cells):
        return ("; every cell is solved exactly: the figures drawn are its chain's, its "
                "sessions the check in the table below")
    return (f"; {solved} of {len(cells)} cells are solved exactly (marked exact): their "
            "figures are their chain's, their sessions the check in the table below; the "
            "others' are their sessions'")
