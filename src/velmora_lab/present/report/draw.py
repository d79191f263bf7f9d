"""The report's shared drawing: matplotlib set up for inline SVG, the
charts' fonts and colours, money bins, axis ranges, reference lines and
histograms split where their tallest bins would flatten the rest."""
import functools
import io
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from matplotlib.ticker import StrMethodFormatter  # noqa: E402
from matplotlib.transforms import blended_transform_factory, offset_copy  # noqa: E402
import numpy as np  # noqa: E402

# A histogram has at most this many bins (each a whole number of money steps).
MAX_BINS = 80
# A reference line is drawn on the chart while the data keep at least this
# share of the axis; one farther off is named at the edge instead.
LINE_REACH = 0.25
# A histogram whose tallest bin is this many times the tallest of the small
# ones gets a split y-axis, so that both stay readable on a linear scale.
SPLIT_RATIO = 8
# No text on a chart is smaller than this (points: 12 px at the page's scale).
MIN_FONT = 9
STYLE_RC = {"font.size": 10, "axes.titlesize": 11, "axes.labelsize": 10,
            "xtick.labelsize": MIN_FONT, "ytick.labelsize": MIN_FONT,
            "legend.fontsize": MIN_FONT, "legend.title_fontsize": MIN_FONT}
GREY, GREEN, RED, ORANGE = "#555555", "#2a9d55", "#c0392b", "#e67e22"
SOLVED_COLOUR, BOLD_COLOUR, OPTIMAL_COLOUR = "#4c72b0", "#8172b2", "#dd8452"
BAR_COLOUR = "#8fabd6"
# Dash patterns: every reference line of a chart is told apart by its style too.
DASH_DOT = (0, (6, 2, 1.5, 2))


def styled(chart):
    """The chart drawn with the report's fonts (none below MIN_FONT)."""
    @functools.wraps(chart)
    def draw(*args, **kwargs):
        with matplotlib.rc_context(STYLE_RC):
            return chart(*args, **kwargs)
    return draw


def svg(fig, chart_id):
    """The figure as an inline <svg> element (no XML prolog, ids unique to the chart)."""
    out = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": chart_id}):
        fig.savefig(out, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)
    text = out.getvalue()
    return text[text.index("<svg"):]


def new_figure(width=8, height=3.6):
    fig, ax = plt.subplots(figsize=(width, height), layout="constrained")
    ax.grid(True, color="#e4e4e4", linewidth=0.6)
    ax.set_axisbelow(True)
    return fig, ax


def money_bins(values, most=MAX_BINS):
    """Bin edges on the money grid: each bin a whole number of the values'
    smallest step (in cents) wide, centred on its values when one step wide,
    at most ``most`` of them."""
    cents = np.unique(np.rint(np.asarray(values, dtype=float) * 100).astype(np.int64))
    if cents.size < 2:
        centre = cents[0] / 100 if cents.size else 0.0
        return np.array([centre - 0.5, centre + 0.5])
    step = int(np.gcd.reduce(np.diff(cents)))
    steps = (int(cents[-1]) - int(cents[0])) // step + 1
    per_bin = -(-steps // most)
    # Edges half a step off the grid: every bin holds the same whole number
    # of money steps, so no bin is emptier for where the grid falls.
    first = int(cents[0]) - step / 2
    count = -(-steps // per_bin)
    return (first + step * per_bin * np.arange(count + 1)) / 100


def axis_range(values, lines=()):
    """The axis range holding every value, and those of the lines that leave
    the values at least LINE_REACH of the axis, padded a little."""
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    lo, hi = (float(values.min()), float(values.max())) if values.size else (0.0, 0.0)
    if hi <= lo:
        lo, hi = lo - 1, hi + 1
    span = hi - lo
    for v in sorted(lines, key=lambda v: min(abs(v - lo), abs(v - hi))):
        if math.isfinite(v) and span / (max(hi, v) - min(lo, v)) >= LINE_REACH:
            lo, hi = min(lo, v), max(hi, v)
    pad = (hi - lo) * 0.04
    return lo - pad, hi + pad


# A reference line is drawn over the plot, or behind the bars where one
# falls on a bar (so that it hides none), above the grid.
LINE_Z, BEHIND_Z = 3, 0.8
# The triangle that marks a line behind the bars (points), inside the top edge.
MARK_SIZE = 7


def bar_at(ax, x):
    """Whether a bar drawn on the axes spans x."""
    return any(isinstance(p, Rectangle) and p.get_height() > 0
               and p.get_x() <= x <= p.get_x() + p.get_width() for p in ax.patches)


def line(ax, value, text, colour, vertical, style="--", note=True, mark=False):
    """A reference line (returned, labelled for the legend); one that lies off
    the chart is, where ``note``, an arrow at the edge that names its value.
    A vertical line that falls on a bar goes behind the bars, and where
    ``mark``, a triangle of its colour on the axes' top edge shows where it is."""
    lo, hi = ax.get_xlim() if vertical else ax.get_ylim()
    if lo <= value <= hi:
        draw = ax.axvline if vertical else ax.axhline
        behind = vertical and bar_at(ax, value)
        if behind and mark:
            top = blended_transform_factory(ax.transData, ax.transAxes)
            ax.plot([value], [1], marker="v", markersize=MARK_SIZE, color=colour, clip_on=False,
                    transform=offset_copy(top, ax.figure, y=-MARK_SIZE / 2, units="points"),
                    zorder=LINE_Z)
        return draw(value, color=colour, linestyle=style, linewidth=1.3, label=text,
                    zorder=BEHIND_Z if behind else LINE_Z)
    if not note:
        return None
    above = value > hi
    edge = hi if above else lo
    arrow = ("→" if above else "←") if vertical else ("↑" if above else "↓")
    label = f"{text} {arrow}" if above else f"{arrow} {text}"
    if vertical:
        ax.annotate(label, xy=(edge, 0.5), xycoords=("data", "axes fraction"),
                    ha="right" if above else "left", va="center", color=colour,
                    fontsize=MIN_FONT, rotation=90)
    else:
        ax.annotate(label, xy=(0.99, edge), xycoords=("axes fraction", "data"), ha="right",
                    va="top" if above else "bottom", color=colour, fontsize=MIN_FONT)
    return None


def split_counts(counts):
    """(top of the lower panel, bottom and top of the upper one) where a
    histogram's tallest bins dwarf the rest, else None."""
    counts = np.asarray(counts)
    big = counts.max() if counts.size else 0
    small = counts[(counts > 0) & (counts * SPLIT_RATIO <= big)]
    if not small.size:
        return None
    tall = counts[counts * SPLIT_RATIO > big]
    if tall.min() < 2 * small.max():
        return None
    low_top = small.max() * 1.15
    return low_top, max(low_top, tall.min() * 0.85), big * 1.12


def _break_marks(upper, lower):
    """The diagonal marks of a broken axis, at the gap between the panels."""
    mark = dict(marker=[(-1, -0.5), (1, 0.5)], markersize=10, linestyle="none",
                color="#333", mec="#333", mew=1, clip_on=False)
    upper.plot([0, 1], [0, 0], transform=upper.transAxes, **mark)
    lower.plot([0, 1], [1, 1], transform=lower.transAxes, **mark)
    upper.spines["bottom"].set_visible(False)
    lower.spines["top"].set_visible(False)
    upper.tick_params(axis="x", which="both", bottom=False, labelbottom=False)


def histogram(edges, counts, colour, height=3.6):
    """A histogram's figure and its panels (top first) on a linear count
    axis, split in two where the tallest bins would flatten the rest."""
    split = split_counts(counts)
    if split is None:
        fig, ax = new_figure(height=height)
        panels = [ax]
    else:
        fig, panels = plt.subplots(2, 1, sharex=True, figsize=(8, height + 0.8),
                                   height_ratios=(1, 2.2), layout="constrained")
        for a in panels:
            a.grid(True, color="#e4e4e4", linewidth=0.6)
            a.set_axisbelow(True)
    for a in panels:
        a.yaxis.set_major_formatter(StrMethodFormatter("{x:,.0f}"))
    left, widths = edges[:-1], np.diff(edges)
    split_bars(panels, left, widths, counts, colour, split, lambda n: f"{n:,}")
    if split is None:
        panels[0].set_ylim(0, max(1, counts.max()) * 1.08)
        panels[0].set_ylabel("sessions")
    else:
        fig.supylabel("sessions (the axis is split)", fontsize=10)
    return fig, panels


# The share of an upper panel's height above a tall bar that its label needs.
LABEL_ROOM = 0.3


def split_bars(panels, left, widths, values, colour, split, text):
    """Bars on one panel, or on an axis split at ``split`` (the lower panel's
    top, the upper's bottom and top), where the few tall ones say text(value)."""
    if split is None:
        panels[0].bar(left, values, width=widths, align="edge", color=colour)
        return
    low_top, high_bottom, top = split
    upper, lower = panels
    tall = values > low_top
    upper.bar(left[tall], values[tall] - high_bottom, bottom=high_bottom, width=widths[tall],
              align="edge", color=colour)
    upper.set_ylim(high_bottom, top)
    lower.bar(left, np.minimum(values, low_top), width=widths, align="edge", color=colour)
    lower.set_ylim(0, low_top)
    _break_marks(upper, lower)
    if tall.sum() <= 4:
        for x, w, v in zip(left[tall], widths[tall], values[tall]):
            # Above the bar where the panel has room for it, else beside its
            # top, inside the frame (a bar near the top had its label on it).
            room = (top - v) / (top - high_bottom) > LABEL_ROOM
            upper.annotate(text(v), xy=(x + w / 2, v) if room else (x + w, v),
                           xytext=(0, 2) if room else (3, -1),
                           textcoords="offset points", ha="center" if room else "left",
                           va="bottom" if room else "top",
                           fontsize=MIN_FONT, annotation_clip=False, zorder=4,
                           bbox=dict(boxstyle="square,pad=0.1", facecolor="white",
                                     edgecolor="none"))


def vertical_lines(fig, panels, lines):
    """Reference lines across every panel, in one legend beside the chart."""
    handles = []
    for value, text, colour, style in lines:
        drawn = [line(a, value, text, colour, True, style, note=a is panels[-1],
                      mark=a is panels[0]) for a in panels]
        if drawn[-1] is not None:
            handles.append(drawn[-1])
    if handles:
        fig.legend(handles=handles, loc="outside right upper")
