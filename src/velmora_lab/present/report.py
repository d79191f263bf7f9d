"""The lab's HTML report: one self-contained file (inline CSS and SVG charts
drawn by matplotlib; no scripts, fonts or images fetched from anywhere)."""
import datetime
import functools
import html
import inspect
import io
import math
from dataclasses import dataclass
from typing import NamedTuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from matplotlib.ticker import StrMethodFormatter  # noqa: E402
import numpy as np  # noqa: E402

import velmora_lab  # noqa: E402
from velmora_lab import _stats, options, references as _references  # noqa: E402
from velmora_lab.figures import OBJECTIVES  # noqa: E402
from velmora_lab.table import DEFAULT_LIMITS, LIMIT_KINDS, OUTCOMES, TABLE_ERROR  # noqa: E402
from velmora_lab.settings import DEFAULTS  # noqa: E402
from velmora_lab.solve import COMMAND_WORK  # noqa: E402
from velmora_lab.present.rows import (best_header, best_name, best_rows, reach_text,  # noqa: E402
                                      shown_cell, sweep_rows)
from velmora_lab.terms import DEFINITIONS  # noqa: E402
from velmora_lab.texts import amount as amount_text, percent as _pct  # noqa: E402

CHARTS = ("chart-profit", "chart-goals", "chart-spins", "chart-paths", "chart-sweep",
          "chart-references", "chart-optimal", "chart-best")
# The race chart follows the cells that finished best.
RACE_SHOWN = 5
# A histogram has at most this many bins (each a whole number of money steps).
MAX_BINS = 80
# The exact distribution's bars: one per amount of the money grid up to this
# many (thin bars still read at the page's width), else bins of whole steps.
SOLVED_BINS = 200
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
OUTCOME_COLOURS = dict(zip(OUTCOMES, ("#2a9d55", "#c0392b", "#7f7f7f", "#e67e22", "#8e44ad")))
STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { padding: 0.2em 0.8em; text-align: left; border-bottom: 1px solid #ddd; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
figcaption, .note { color: #555; font-size: 0.9em; }
dt { font-weight: 600; margin-top: 0.4em; } dd { margin-left: 1.5em; }
"""


def _styled(chart):
    """The chart drawn with the report's fonts (none below MIN_FONT)."""
    @functools.wraps(chart)
    def draw(*args, **kwargs):
        with matplotlib.rc_context(STYLE_RC):
            return chart(*args, **kwargs)
    return draw


def _svg(fig, chart_id):
    """The figure as an inline <svg> element (no XML prolog, ids unique to the chart)."""
    out = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": chart_id}):
        fig.savefig(out, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)
    text = out.getvalue()
    return text[text.index("<svg"):]


def _figure(width=8, height=3.6):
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


def _line(ax, value, text, colour, vertical, style="--", note=True):
    """A reference line (returned, labelled for the legend); one that lies off
    the chart is, where ``note``, an arrow at the edge that names its value."""
    lo, hi = ax.get_xlim() if vertical else ax.get_ylim()
    if lo <= value <= hi:
        draw = ax.axvline if vertical else ax.axhline
        return draw(value, color=colour, linestyle=style, linewidth=1.3, label=text, zorder=3)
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


BAR_COLOUR = "#8fabd6"
# Dash patterns: every reference line of a chart is told apart by its style too.
DASH_DOT = (0, (6, 2, 1.5, 2))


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


def _histogram(edges, counts, colour, height=3.6):
    """A histogram's figure and its panels (top first) on a linear count
    axis, split in two where the tallest bins would flatten the rest."""
    split = split_counts(counts)
    if split is None:
        fig, ax = _figure(height=height)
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
    _split_bars(panels, left, widths, counts, colour, split, lambda n: f"{n:,}")
    if split is None:
        panels[0].set_ylim(0, max(1, counts.max()) * 1.08)
        panels[0].set_ylabel("sessions")
    else:
        fig.supylabel("sessions (the axis is split)", fontsize=10)
    return fig, panels


def _split_bars(panels, left, widths, values, colour, split, text):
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
            upper.annotate(text(v), xy=(x + w / 2, v), xytext=(0, 2),
                           textcoords="offset points", ha="center", va="bottom",
                           fontsize=MIN_FONT, annotation_clip=False, zorder=4,
                           bbox=dict(boxstyle="square,pad=0.1", facecolor="white",
                                     edgecolor="none"))


def _vertical_lines(fig, panels, lines):
    """Reference lines across every panel, in one legend beside the chart."""
    handles = []
    for value, text, colour, style in lines:
        drawn = [_line(a, value, text, colour, True, style, note=a is panels[-1])
                 for a in panels]
        if drawn[-1] is not None:
            handles.append(drawn[-1])
    if handles:
        fig.legend(handles=handles, loc="outside right upper")


@_styled
def profit_chart(profit, settings):
    """The final profits on a linear count axis, split where the tallest bins
    (the won sessions at the goal, as a rule) would flatten the rest."""
    profit = np.asarray(profit, dtype=float)
    goal, max_loss = settings["goal"], settings["max_loss"]
    edges = money_bins(profit)
    counts = np.histogram(profit, edges)[0]
    lines = [(0.0, "zero profit", GREY, "-"), (goal, f"goal +{goal:g}", GREEN, "--"),
             (-max_loss, f"maximum loss -{max_loss:g}", RED, DASH_DOT)]
    if profit.size:
        lines.append((profit.mean(), f"mean {profit.mean():.2f}", ORANGE, ":"))
    fig, panels = _histogram(edges, counts, BAR_COLOUR)
    lo, hi = axis_range(edges, [v for v, *_ in lines])
    for a in panels:
        a.set_xlim(lo, hi)
    _vertical_lines(fig, panels, lines)
    panels[-1].set_xlabel(f"final profit ({options.CURRENCY})")
    panels[0].set_title("Final profit per session")
    return fig


# solve()'s keywords, read from the settings the report is given.
SOLVE_NAMES = tuple(name for name, p in inspect.signature(velmora_lab.solve).parameters.items()
                    if p.kind is not p.KEYWORD_ONLY)
# The goal chart's grid: GOAL_POINTS goals, each a whole number of cents,
# GOAL_TENTHS of them up to the user's goal (so from a tenth of it to three
# times it), the user's own goal always among them.
GOAL_POINTS, GOAL_TENTHS = 30, 10
# The goal chart's solves together take at most this many states beyond the
# user's own solve (the solve takes some 30 ns a state), so that a report
# stays quick; the goals beyond are left out and the caption says so.
GOAL_STATES = 10_000_000
# Optimal play at the goal chart's goals takes about the square of each
# one's balances in all (some 15 ns each): at most this much, the goals
# beyond left out.
GOAL_OPTIMAL_WORK = 60_000_000
SOLVED_COLOUR, SAMPLED_COLOUR = "#4c72b0", BAR_COLOUR
BOLD_COLOUR, PURPLE = "#8172b2", "#8e44ad"
OPTIMAL_COLOUR = "#dd8452"
# The policy chart's colour per bet kind (LIMIT_KINDS order), and the most
# balances it marks (every n-th beyond, so that the page stays light).
KIND_COLOURS = ("#c0392b", "#e67e22", "#d4ac0d", "#2a9d55", "#17a2b8", "#4c72b0", "#8e44ad")
POLICY_POINTS = 2000


def solved_for(settings):
    """(solve()'s figures of the settings, None), or (None, the one line of
    its refusal) where solve() refuses them (its cap on states, or what the
    fast mode refuses)."""
    try:
        return velmora_lab.solve(**{k: settings[k] for k in SOLVE_NAMES if k in settings},
                                 max_work=COMMAND_WORK), None
    except ValueError as error:
        return None, str(error)


class ProfitBars(NamedTuple):
    """The solved and sampled final profits on one set of money bins."""
    edges: np.ndarray     # bin edges (currency units)
    solved: np.ndarray    # the solved probability per bin
    sampled: object       # the share of the sessions per bin, or None
    per_amount: bool      # each bin one amount of the money grid


def profit_bars(distribution, profit=None):
    """The exact final-profit distribution ({cents: probability}) and the
    sampled profits on one set of money bins (ProfitBars). Where the amounts
    fit in SOLVED_BINS bins, each bin is one amount: the exact bars are then the
    distribution's own probabilities."""
    cents = np.fromiter(distribution.keys(), dtype=np.int64, count=len(distribution))
    probs = np.fromiter(distribution.values(), dtype=float, count=len(distribution))
    amounts = cents / 100
    sampled = None if profit is None else np.asarray(profit, dtype=float)
    every = amounts if sampled is None else np.concatenate([amounts, sampled])
    edges = money_bins(every, SOLVED_BINS)
    grid = np.unique(np.rint(every * 100).astype(np.int64))
    step = int(np.gcd.reduce(np.diff(grid))) if grid.size > 1 else 100
    solved = np.histogram(amounts, edges, weights=probs)[0]
    if sampled is not None:
        sampled = np.histogram(sampled, edges)[0] / max(1, sampled.size)
    return ProfitBars(edges, solved, sampled, round(float(edges[1] - edges[0]) * 100) == step)


def _share_block(panels, left, widths, shares, split, colour):
    """One distribution's bars (in per cent) on its panels (top first), on the
    y-scale ``split`` (None: one panel) that both distributions share."""
    _split_bars(panels, left, widths, shares, colour, split, lambda v: f"{v:.1f} %")


@_styled
def solved_profit_chart(bars, settings, solved_mean, sampled_mean=None, sessions=0):
    """The exact final-profit distribution (``bars`` from profit_bars) above
    the sampled one, on the same bins and the same per-cent scale (split in
    two where the tallest bars would flatten the rest), each labelled."""
    edges, solved, sampled, per_amount = bars
    blocks = [("exact (solved): the probability of each amount" if per_amount else
               f"exact (solved): the probability per bin of {np.diff(edges)[0]:g} "
               f"{options.CURRENCY}", solved * 100, SOLVED_COLOUR,
               (solved_mean, f"exact mean {solved_mean:.2f}", ORANGE, ":"))]
    if sampled is not None:
        blocks.append((f"sampled: the share of {sessions:,} sessions", sampled * 100,
                       SAMPLED_COLOUR,
                       (sampled_mean, f"sampled mean {sampled_mean:.2f}", PURPLE, (0, (1, 3)))))
    split = split_counts(np.concatenate([b[1] for b in blocks]))
    rows = 1 if split is None else 2
    ratios = (1,) if split is None else (1, 2.2)
    fig, axes = plt.subplots(rows * len(blocks), 1, sharex=True,
                             figsize=(8, (2.4 if split is None else 3.0) * len(blocks) + 0.6),
                             height_ratios=ratios * len(blocks), layout="constrained")
    axes = np.atleast_1d(axes)
    goal, max_loss = settings["goal"], settings["max_loss"]
    common = [(0.0, "zero profit", GREY, "-"), (goal, f"goal +{goal:g}", GREEN, "--"),
              (-max_loss, f"maximum loss -{max_loss:g}", RED, DASH_DOT)]
    lo, hi = axis_range(edges, [v for v, *_ in common] + [b[3][0] for b in blocks])
    left, widths = edges[:-1], np.diff(edges)
    if per_amount:   # a bar at each amount: no wider than a thin bar where they lie far apart
        thin = np.minimum(widths, (hi - lo) / 80)
        left, widths = left + (widths - thin) / 2, thin
    top = max(float(b[1].max()) for b in blocks) * 1.1 or 1.0
    handles = {}
    for k, (title, shares, colour, mean) in enumerate(blocks):
        panels = list(axes[k * rows:(k + 1) * rows])
        for a in panels:
            a.grid(True, color="#e4e4e4", linewidth=0.6)
            a.set_axisbelow(True)
            a.yaxis.set_major_formatter(StrMethodFormatter("{x:g}"))
            a.set_xlim(lo, hi)
            if split is None:
                a.set_ylim(0, top)
        _share_block(panels, left, widths, shares, split, colour)
        panels[0].set_title(title, loc="left", fontsize=10)
        last = k == len(blocks) - 1
        for value, text, line_colour, style in common + [mean]:
            for a in panels:
                drawn = _line(a, value, text, line_colour, True, style,
                              note=last and a is panels[-1])
                if drawn is not None:
                    handles.setdefault(text, drawn)
    fig.supylabel("probability, share of sessions (%)"
                  + (" (the axis is split)" if split is not None else ""), fontsize=10)
    axes[-1].set_xlabel(f"final profit ({options.CURRENCY})")
    fig.suptitle("Final profit per session: exact and sampled", fontsize=11)
    if handles:
        fig.legend(handles=list(handles.values()), loc="outside right upper")
    return fig


@dataclass
class GoalCurve:
    """The goal chart's figures, one per goal (currency units); NaN where a
    figure was not solved. ``user`` indexes the user's own goal; ``left_out``
    says, in sentences, which goals are missing and why."""
    goals: np.ndarray
    success: np.ndarray
    mean_profit: np.ndarray
    bold_success: np.ndarray
    bold_mean: np.ndarray
    bound: np.ndarray
    user: int
    left_out: list
    optimal_success: np.ndarray = None


def goal_grid(goal):
    """The goals solved, in cents: GOAL_POINTS steps of a GOAL_TENTHS-th of
    the user's goal (at least a cent), and the user's goal itself."""
    cents = round(goal * 100)
    step = max(1, round(cents / GOAL_TENTHS))
    return sorted({step * k for k in range(1, GOAL_POINTS + 1)} | {cents})


def goal_curve(settings, solved):
    """Success and mean profit against the goal, every other setting kept:
    each goal solved (the user's from ``solved``), cheapest first, until the
    next would pass GOAL_STATES in all or the solve refuses one; bold play
    and the bound at each goal."""
    grid = goal_grid(settings["goal"])
    user = grid.index(round(settings["goal"] * 100))
    n = len(grid)
    success, mean, bold_s, bold_m = (np.full(n, np.nan) for _ in range(4))
    success[user], mean[user] = solved.success_rate, solved.mean_profit
    spent, ref = 0, (grid[user], max(1, solved.states))
    stopped, refused = None, []
    for i, cents in enumerate(grid):
        if i == user or stopped is not None:
            continue
        # States grow about as the square of the goal (its peaks times their
        # balances): a goal that would pass the budget is not begun.
        guess = ref[1] * (cents / ref[0]) ** 2
        if spent + guess > GOAL_STATES:
            stopped = (cents, "to keep the report quick: together they would take more "
                       f"than {GOAL_STATES:,} states")
            continue
        got, refusal = solved_for({**settings, "goal": cents / 100})
        if got is not None:
            success[i], mean[i] = got.success_rate, got.mean_profit
            spent += got.states
            ref = (cents, max(1, got.states))
        elif cents > grid[user]:   # past the user's goal a refusal is the cap: higher ones too
            stopped = (cents, f"solve() refuses {_goal_text(cents)}: {refusal}")
        else:
            refused.append((cents, refusal))
    table = {k: settings[k] for k in ("balance", "max_loss", "chips", "limits") if k in settings}
    bold_refused = None
    for i, cents in enumerate(grid):
        try:
            bold = _references.bold_play(**table, goal=cents / 100)
            bold_s[i], bold_m[i] = bold.success_rate, bold.mean_profit
        except ValueError as error:
            bold_refused = bold_refused or (cents, str(error))
    best_s, best_left = optimal_at_goals(table, grid)
    balance = settings["balance"]
    floor = balance - settings["max_loss"]
    bound = np.array([_references.bound(balance, c / 100, floor) for c in grid])
    left_out = []
    if refused:
        left_out.append(f"{len(refused)} smaller goals are left out ("
                        + ", ".join(f"+{amount_text(c / 100)}" for c, _ in refused)
                        + f"): solve() refuses them (the first: {refused[0][1]}).")
    if stopped is not None:
        left = [c for c in grid if c >= stopped[0] and c != grid[user]]
        left_out.append(f"{len(left)} goals from +{amount_text(stopped[0] / 100)} up are left out "
                        f"({stopped[1]}).")
    if bold_refused is not None:
        left_out.append(f"Bold play is left out where it cannot be solved exactly, from "
                        f"{_goal_text(bold_refused[0])} ({bold_refused[1]}).")
    if best_left is not None:
        left_out.append(f"Optimal play is left out from {_goal_text(best_left[0])} "
                        f"({best_left[1]}).")
    return GoalCurve(np.array(grid) / 100, success, mean, bold_s, bold_m, bound, user, left_out,
                     best_s)


def optimal_at_goals(table, grid):
    """Optimal play's success at each goal of ``grid`` (cents; NaN where it
    is not solved), cheapest first while they take at most GOAL_OPTIMAL_WORK
    in all, and (the first goal left out, why) or None."""
    success = np.full(len(grid), np.nan)
    table = {**{k: DEFAULTS[k] for k in ("max_loss", "chips")}, **table}
    chip = min(round(c * 100) for c in table["chips"])
    spent = 0
    for i, cents in enumerate(grid):
        balances = (cents + round(table["max_loss"] * 100)) / chip
        spent += balances ** 2
        if spent > GOAL_OPTIMAL_WORK:
            return success, (cents, "to keep the report quick")
        try:
            success[i] = velmora_lab.optimal(**table, goal=cents / 100).success_rate
        except ValueError as error:
            return success, (cents, str(error))
    return success, None


def _goal_text(cents):
    return f"goal +{amount_text(cents / 100)} {options.CURRENCY}"


@_styled
def goal_chart(curve):
    """Success rate (above) and mean profit (below) against the goal: these
    settings solved at each goal, bold play and the bound as lines, the
    user's goal marked."""
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.6),
                                      height_ratios=(1.3, 1), layout="constrained")
    for a in (top, bottom):
        a.grid(True, color="#e4e4e4", linewidth=0.6)
        a.set_axisbelow(True)
    goals, user = curve.goals, curve.user
    goal = goals[user]
    top.set_xlim(*axis_range(goals))
    mine = dict(color=SOLVED_COLOUR, linestyle="-", linewidth=1.6, marker="o", markersize=3.5,
                label="these settings (solved at each goal)", zorder=4)
    bold = dict(color=BOLD_COLOUR, linestyle="--", linewidth=1.3, label="bold play (exact)")
    top.plot(goals, curve.success * 100, **mine)
    top.plot(goals, curve.bold_success * 100, **bold)
    if curve.optimal_success is not None:
        top.plot(goals, curve.optimal_success * 100, color=OPTIMAL_COLOUR, linestyle=":",
                 linewidth=1.6, label="optimal play (exact)")
    top.plot(goals, curve.bound * 100, color=RED, linestyle=DASH_DOT, linewidth=1.3,
             label="bound: no strategy beats it")
    top.set_ylim(-4, 104)
    top.set_ylabel("success rate (%)")
    values = np.concatenate([curve.mean_profit, curve.bold_mean])
    bottom.set_ylim(*axis_range(values, [0.0]))
    bottom.plot(goals, curve.mean_profit, **mine)
    bottom.plot(goals, curve.bold_mean, **bold)
    _line(bottom, 0.0, "zero profit", GREY, False, "-")
    bottom.set_ylabel(f"mean profit ({options.CURRENCY})")
    bottom.set_xlabel(f"goal ({options.CURRENCY})")
    for a, value, text in ((top, curve.success[user] * 100, f"{curve.success[user] * 100:.2f} %"),
                           (bottom, curve.mean_profit[user], f"{curve.mean_profit[user]:+.2f}")):
        _line(a, goal, f"your goal +{goal:g}", GREEN, True, ":")
        a.plot([goal], [value], linestyle="none", marker="o", markersize=8, color=ORANGE,
               markeredgecolor="#222", zorder=5,
               label=f"your settings: success {curve.success[user] * 100:.2f} %, mean profit "
                     f"{curve.mean_profit[user]:+.2f}")
        a.annotate(text, xy=(goal, value), xytext=(6, 6), textcoords="offset points",
                   fontsize=MIN_FONT, zorder=6,
                   bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none"))
    top.set_title("Success and mean profit against the goal, every other setting kept")
    handles, labels = top.get_legend_handles_labels()
    more = [(h, t) for h, t in zip(*bottom.get_legend_handles_labels()) if t not in labels]
    fig.legend(handles=handles + [h for h, _ in more], labels=labels + [t for _, t in more],
               loc="outside lower center", ncol=2)
    return fig


def _legend(ax, where, **kw):
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc=where, **kw)


@_styled
def spins_chart(spins):
    spins = np.asarray(spins)
    top = int(spins.max()) if spins.size else 1
    edges = (np.arange(0, top + 2) - 0.5 if top <= 120
             else np.histogram_bin_edges(spins, MAX_BINS))
    counts = np.histogram(spins, edges)[0]
    fig, panels = _histogram(edges, counts, "#7fc295")
    for a in panels:
        a.set_xlim(*axis_range(edges))
    if spins.size:
        median, p99 = np.percentile(spins, [50, 99])
        _vertical_lines(fig, panels, [(median, f"median {median:g}", "#333333", "-"),
                                      (p99, f"99th percentile {p99:g}", RED, "--")])
    panels[-1].set_xlabel("spins played")
    panels[0].set_title("Session length")
    return fig


@_styled
def paths_chart(paths, settings, outcomes=None):
    """Balance paths, coloured by their sessions' outcomes (codes into
    OUTCOMES) where known; every path whole on the axes, the start, the goal
    line and the loss floor as labelled lines, the legend beside the plot."""
    fig, ax = _figure(height=4.2)
    start = settings["balance"]
    shown = set()
    for i, path in enumerate(paths):
        name = OUTCOMES[int(outcomes[i])] if outcomes is not None and i < len(outcomes) else None
        label = name if name not in shown else None
        shown.add(name)
        ax.plot(range(len(path)), path, linewidth=0.8, alpha=0.6,
                color=OUTCOME_COLOURS.get(name, "#4c72b0"), label=label)
    goal_line, floor = start + settings["goal"], start - settings["max_loss"]
    lines = [(start, f"start {start:g}", GREY, "-"),
             (goal_line, f"goal {goal_line:g}", GREEN, "--"), (floor, f"loss floor {floor:g}", RED, DASH_DOT)]
    values = np.concatenate([np.asarray(p, dtype=float) for p in paths]) if paths else [start]
    ax.set_ylim(*axis_range(values, [v for v, *_ in lines]))
    for value, text, colour, style in lines:
        _line(ax, value, text, colour, False, style)
    ax.set_xlabel("spin")
    ax.set_ylabel(f"balance ({options.CURRENCY})")
    ax.set_title(f"Balance paths of {len(paths)} sessions")
    _legend(ax, "upper left", bbox_to_anchor=(1.01, 1))
    return fig


def _short_pct(x):
    """A per-cent figure for a chart: one decimal, two below 1 % (so that a
    small rate is not shown as 0.0 %)."""
    return f"{x:.{2 if abs(x) < 1 else 1}f} %"


@_styled
def references_chart(refs, result):
    """Success rates of these settings, flat betting (exact where solved) and
    bold play (exact), the exact ones without an interval, the fair bound across them all and the bound with
    these settings' own stakes on their bar only."""
    fig, ax = _figure(width=8, height=3.6)
    bars = [("these settings", result.success_rate, result.success_ci95, "#4c72b0")]
    flat, bold = refs.get("flat") or {}, refs.get("bold") or {}
    if flat.get("success_rate") is not None:
        # Solved, its interval is the figure itself: shown as exact, without one.
        low, high = flat["success_ci95"]
        bars.append(("flat betting (exact)" if low == high else "flat betting",
                     flat["success_rate"], None if low == high else [low, high], "#55a868"))
    if bold.get("success_rate") is not None:
        bars.append(("bold play (exact)", bold["success_rate"], None, "#8172b2"))
    best = refs.get("optimal") or {}
    if best.get("success_rate") is not None:
        bars.append(("optimal play (exact)", best["success_rate"], None, OPTIMAL_COLOUR))
    ys = np.arange(len(bars))
    rates = np.array([b[1] for b in bars], dtype=float) * 100
    rates = np.where(np.isfinite(rates), rates, 0.0)
    ax.barh(ys, rates, color=[b[3] for b in bars], height=0.7)
    ax.set_yticks(ys, [b[0] for b in bars])
    ax.invert_yaxis()
    ax.set_xlim(0, 112)
    ax.set_xticks(range(0, 101, 20))
    ups = []
    whisker = dict(label="95 % interval")
    for y, rate, (_, _, ci, _) in zip(ys, rates, bars):
        up = 0.0
        if ci is not None and all(math.isfinite(x) for x in ci):
            low, high = (x * 100 for x in ci)
            up = max(0.0, high - rate)
            ax.errorbar([rate], [y], xerr=[[max(0.0, rate - low)], [up]], fmt="none",
                        ecolor="#222", elinewidth=1, capsize=4, **whisker)
            whisker = {}
        ups.append(up)
    fair = refs["bound"]["fair"] * 100
    ax.axvline(fair, color=RED, linestyle="--", linewidth=1.3, zorder=3,
               label=f"bound {_short_pct(fair)}: no strategy beats it")
    obstacles = {y: [fair] for y in range(len(bars))}
    staked = refs["bound"].get("with_staked")
    if staked is not None and math.isfinite(staked):
        ax.plot([staked * 100] * 2, [-0.45, 0.45], color=ORANGE, linestyle="-", linewidth=2.5,
                zorder=3, label=f"bound with these settings' stakes {_short_pct(staked * 100)}")
        obstacles[0].append(staked * 100)
    for y, rate, up in zip(ys, rates, ups):
        x = rate + up + 1.2
        for _ in range(3):   # the figure beside its bar, clear of the bounds' lines
            hit = [o for o in obstacles[y] if x - 1 <= o <= x + 8]
            if not hit:
                break
            x = max(hit) + 1.2
        ax.text(x, y, _short_pct(rate), va="center", fontsize=MIN_FONT)
    ax.set_xlabel("success rate (%)")
    ax.set_title("References on the same table, goal and floor")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.24), ncol=3, frameon=False)
    return fig


def _references_table(refs, result):
    rows = [("these settings", result.success_rate, result.success_ci95, result.mean_profit)]
    for key, name in (("flat", "flat betting (progression 1)"), ("bold", "bold play (exact)"),
                      ("optimal", "optimal play (exact)")):
        ref = refs.get(key)
        if ref is None:
            continue
        rows.append((name, ref.get("success_rate"), ref.get("success_ci95"),
                     ref.get("mean_profit"), ref.get("note")))
    body = []
    for name, rate, ci, mean, *note in rows:
        if rate is None:
            body.append(f'<tr><td>{html.escape(name)}</td><td colspan="3">'
                        f'{html.escape((note and note[0]) or "not available")}</td></tr>')
            continue
        spread = ("exact" if "(exact)" in name or ci[0] == ci[1]
                  else f"{_pct(ci[0])} to {_pct(ci[1])}")
        body.append(f'<tr><td>{html.escape(name)}</td><td class="num">{_pct(rate)}</td>'
                    f'<td class="num">{spread}</td>'
                    f'<td class="num">{_money(mean)}</td></tr>')
    bound = refs["bound"]
    share = reach_text(refs, result)
    return (f'<table id="references"><tr><th>reference</th><th>success</th>'
            f"<th>95 % interval</th><th>mean profit</th></tr>{''.join(body)}</table>"
            f'<p class="note">No strategy reaches the goal more often than '
            f"{_pct(bound['fair'])} (the bound from the wheel's edge, the goal and the floor), "
            "one bet a spin or several, "
            f"nor, with these settings' own stakes, than {_pct(bound['with_staked'])}"
            f"{share}.</p>")


@_styled
def policy_chart(best, settings):
    """Optimal play's policy: the stake at each balance, coloured by its bet
    kind, the start, floor and goal line marked."""
    fig, ax = _figure(width=8, height=3.6)
    policy = best["policy"]
    step = max(1, -(-len(policy) // POLICY_POINTS))
    shown = policy[::step]
    for k, kind in enumerate(LIMIT_KINDS):
        at = [(b, s) for b, name, s in shown if name == kind]
        if at:
            xs, ys = zip(*at)
            ax.plot(xs, ys, linestyle="none", marker="o", markersize=3.2,
                    color=KIND_COLOURS[k], label=kind)
    balance = settings["balance"]
    ax.set_xlim(*axis_range([b for b, _, _ in policy],
                            [balance - settings["max_loss"], balance + settings["goal"]]))
    _line(ax, balance, f"your balance {amount_text(balance)}", GREEN, True, ":")
    _line(ax, balance - settings["max_loss"], "floor", RED, True, DASH_DOT)
    _line(ax, balance + settings["goal"], "goal line", GREY, True, "--")
    ax.set_xlabel(f"balance ({options.CURRENCY})")
    ax.set_ylabel(f"stake ({options.CURRENCY})")
    ax.set_title("Optimal play: the bet at each balance")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=5, frameon=False)
    return fig


def _ratio(x, digits):
    return "n/a" if x is None or not math.isfinite(x) else f"{x:+.{digits}f}"


def _money(x):
    return "n/a" if x is None or not math.isfinite(x) else f"{amount_text(x)} {options.CURRENCY}"


def _losses_table(result):
    """The chance of each loss, the mean loss and gain, and the profit
    percentiles, in the summary's words: losses as positive amounts."""
    max_loss = result.settings["max_loss"]
    rows = [(f"losing at least {_money(amount)} ({amount / max_loss * 100:g} % of "
             "the maximum loss)", _pct(share)) for amount, share in result.loss_at_least]
    rows.append(("mean when lost", f"loss {_money(result.mean_loss_when_lost)}"))
    rows.append(("mean when won", f"gain {_money(result.mean_gain_when_won)}"))
    rows += [(f"profit, percentile {q}", _money(v))
             for q, v in result.profit_percentiles.items()]
    body = "".join(f'<tr><td>{html.escape(label)}</td><td class="num">{html.escape(value)}'
                   "</td></tr>" for label, value in rows)
    return f'<table id="losses"><tr><th>figure</th><th>value</th></tr>{body}</table>'


def _definitions():
    items = "".join(f"<dt>{html.escape(term)}</dt><dd>{html.escape(text)}</dd>"
                    for term, text in DEFINITIONS.items())
    return f'<dl id="definitions">{items}</dl>'


AXIS_TITLES = {"zero-pct": "zero share (%)"}


def _luminance(rgb):
    """Relative luminance of an sRGB colour (the contrast-ratio formula's)."""
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in rgb[:3]]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def text_colour(background):
    """Black or white, whichever contrasts more with the cell's colour."""
    lum = _luminance(background)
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


def _table_error_share(cell):
    share = getattr(cell, "table_error_share", None)
    if share is None and cell.sessions:
        share = cell.outcomes.get(TABLE_ERROR, 0) / cell.sessions
    return share or 0.0


@_styled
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
    # A large grid stays a readable picture: bounded size, labels and figures
    # only where they fit (the table below the chart has every cell).
    width, height = CELL_WIDTH * len(cols) + 3.2, CELL_HEIGHT * n_rows + 1.6
    written = width <= 12 and height <= 12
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
                     else f"({low:.1f} to {high:.1f})",
                     "per unit staked", _ratio(cell.profit_per_staked, 4)]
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


def _merged_race(found, shown):
    """The shown cells' race tracks, cells with identical tracks as one
    (name, count, track); a track is per round (round, estimate, low, high)."""
    groups = {}
    for cand, name in shown:
        track = tuple((r, estimate, tuple(ci))
                      for r, (_, cells) in enumerate(found.rounds)
                      for i, estimate, ci in cells if i == cand and math.isfinite(ci[0]))
        if track in groups:
            groups[track][1] += 1
        else:
            groups[track] = [name, 1]
    return [(name, count, track) for track, (name, count) in groups.items() if track]


@_styled
def race_chart(found):
    """--best's race: per round, the interval of each of the final top cells
    that still raced, narrowing as the sessions add up; cells whose race was
    the same are one track with their count, the others set apart."""
    fig, ax = _figure(height=3.8)
    scale = 100 if OBJECTIVES[found.objective].percent else 1
    shown = [(i, best_name(c.settings)) for i, c in zip(found.indices, found[:RACE_SHOWN])]
    tracks = _merged_race(found, shown)
    step = min(0.15, 0.7 / max(1, len(tracks)))
    for k, (name, count, track) in enumerate(tracks):
        offset = (k - (len(tracks) - 1) / 2) * step
        xs = [r + 1 + offset for r, _, _ in track]
        ys = [e * scale for _, e, _ in track]
        lo = [(e - low) * scale for _, e, (low, _) in track]
        hi = [(high - e) * scale for _, e, (_, high) in track]
        label = (name if count == 1 else
                 f"{name} and {count - 1} more with the same race ({count} cells)")
        ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", markersize=4, capsize=3,
                    linewidth=1, label=label)
    cumulative = np.cumsum([n for n, _ in found.rounds])
    ax.set_xticks(range(1, len(found.rounds) + 1),
                  [f"{r + 1}\n{n:,}" for r, n in enumerate(cumulative)])
    ax.set_xlim(0.5, len(found.rounds) + 0.5)
    ax.set_xlabel("round, and the sessions per cell so far (cumulative: the intervals use "
                  "them all)")
    ax.set_ylabel("success rate (%)" if scale == 100 else f"mean profit ({options.CURRENCY})")
    ax.set_title("The race for the best settings: 95 % intervals per round")
    if tracks:
        fig.legend(loc="outside lower center", ncol=1)
    return fig


def _best_table(found):
    body = "".join("<tr>" + "".join(f"<td>{html.escape(t)}</td>" for t in row) + "</tr>"
                   for row in best_rows(found))
    # The command's own header: what the field was, what was left out and
    # why, and how the ranking was decided, each true of the rows above.
    return (f'<table id="best-cells"><tr><th>settings</th><th>success</th>'
            f"<th>mean profit</th><th>per unit staked</th>"
            f"<th>against the best</th></tr>{body}</table>"
            + "".join(f'<p class="note">{html.escape(line)}</p>' for line in best_header(found)))


def _rows_table(rows):
    # Outcome rows (indented) are left to the outcomes table.
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows if not label.startswith(" "))
    return f'<table id="summary">{body}</table>'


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
    notes = "".join(f'<p class="note">{html.escape(str(line))}</p>'
                    for line in getattr(sweep, "notes", None) or ())
    return (f'<table id="sweep-cells"><tr>{head}<th>success (exact, or 95 % interval)</th>'
            f"<th>mean profit (exact, or 95 % interval)</th>"
            f"<th>per unit staked (exact, or 95 % interval)</th><th>ended in Table Error</th>"
            f"<th>sampled success (the check)</th><th>against the best</th></tr>{''.join(body)}"
            f"</table>{notes}")


def _run_note(result, settings):
    """The table and the run, as needed to play the same sessions again."""
    played = result.settings
    limits = played.get("limits", settings.get("limits", DEFAULT_LIMITS))
    chips = ", ".join(map(str, settings["chips"]))
    table = ", ".join(f"{kind} {limit:g}" for kind, limit in zip(LIMIT_KINDS, limits))
    seed = played.get("seed")
    if played.get("exact"):
        how = f"exact mode, table seeds {seed} to {seed + result.requested - 1} in a row"
    else:
        how = f"seed {seed}"
    return (f"Table: chips {chips}; limits per bet kind ({options.CURRENCY}) {table}. "
            f"Run: {result.requested:,} sessions, {how}.")


def _rows_list(rows, table_id):
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows)
    return f'<table id="{table_id}">{body}</table>'


def _duration(seconds):
    ms = seconds * 1000
    return f"{ms:.2g} ms" if ms < 10 else f"{ms:,.0f} ms"


def _solved_line(solved, refusal):
    """The page's one line on the solve: its headline figures, or why the
    charts are sampled only."""
    if solved is None:
        return f"Not solved exactly: {refusal}. The charts below are sampled only."
    return (f"Solved exactly from the chain of these settings ({solved.states:,} states, "
            f"{_duration(solved.elapsed_seconds)}): success {_pct(solved.success_rate)}, "
            f"mean profit {_money(solved.mean_profit)}. Each chart says which of its figures "
            "are exact and which sampled.")


def render(result, settings, sweep, sample, rows, references=None, best=None,
           best_references=None, solved=None):
    """The report page. ``sample`` holds the per-session arrays and paths the
    charts need (``result`` itself unless the run was too large to keep them);
    ``references`` is velmora_lab.references.references()'s dict, if made;
    ``best_references`` the (label, text) rows of the references of --best's
    winner as the command prints them. ``solved``: velmora_lab.solve()'s
    figures of the settings, or the ValueError it raised; by default the
    page solves them itself."""
    if solved is None:
        solved, refusal = solved_for(settings)
    elif isinstance(solved, BaseException):
        solved, refusal = None, str(solved)
    else:
        refusal = None
    charts = []
    note = ("" if sample is result else
            f" (drawn from a separate sample of {sample.sessions:,} sessions with the same "
            "settings and seed)")
    if solved is not None:
        profit = sample.arrays["profit"] if sample.arrays is not None else None
        bars = profit_bars(solved.profit_distribution, profit)
        sampled_mean = float(np.mean(profit)) if profit is not None and len(profit) else None
        shown = ("" if profit is None or sampled_mean is None else
                 f", above the final profits of {len(profit):,} sampled sessions{note} on the "
                 "same bins and the same scale")
        if sampled_mean is None:
            bars = bars._replace(sampled=None)
        charts.append(("chart-profit",
                       solved_profit_chart(bars, settings, solved.mean_profit, sampled_mean,
                                          len(profit) if profit is not None else 0),
                       "The final profit's exact distribution, solved from the chain of "
                       f"these settings{shown}."))
        curve = goal_curve(settings, solved)
        solved_goals = int(np.isfinite(curve.success).sum())
        charts.append(("chart-goals", goal_chart(curve),
                       f"These settings solved exactly at {solved_goals} of "
                       f"{curve.goals.size} goals from "
                       f"+{amount_text(curve.goals[0])} to +{amount_text(curve.goals[-1])} "
                       f"{options.CURRENCY}, every other setting kept; bold play and optimal "
                       "play on the same table (exact) and the bound no strategy beats as "
                       "lines; the orange "
                       "point is your goal. " + " ".join(curve.left_out)))
    elif sample.arrays is not None:
        charts.append(("chart-profit", profit_chart(sample.arrays["profit"], settings),
                       "Final profit of every session" + note))
    if sample.arrays is not None:
        charts.append(("chart-spins", spins_chart(sample.arrays["spins"]),
                       "Spins played per session" + note))
    if sample.paths:
        outcomes = sample.arrays["outcome"] if sample.arrays is not None else None
        charts.append(("chart-paths", paths_chart(sample.paths, settings, outcomes),
                       f"The balance after every spin of {len(sample.paths)} sessions" + note))
    sweep_html = '<p class="note">No sweep was run.</p>'
    refs_html = '<p class="note">No references were made.</p>'
    if references is not None:
        charts.append(("chart-references", references_chart(references, result),
                       "Success rates with their 95 % intervals; bold play and optimal play "
                       "are computed exactly, flat betting simulated as these settings are."))
        optimal_ref = references.get("optimal") or {}
        if optimal_ref.get("policy"):
            charts.append(("chart-optimal", policy_chart(optimal_ref, settings),
                           f"Optimal play's bet at each of its {optimal_ref['states']:,} balances "
                           "(every balance where a stake fits): the stake, and its kind by "
                           "colour; of the bets that tie, the smallest stake, then the kind "
                           "most likely to win."
                           + ("" if len(optimal_ref["policy"]) <= POLICY_POINTS else
                              " Every balance is not marked: the chart keeps about "
                              f"{POLICY_POINTS:,} of them, evenly spaced.")))
    if sweep is not None and sweep.cells:
        default = (" None was asked for, so the report plays this small default one "
                   "(--sweep names the axes)." if sweep.default else "")
        charts.append(("chart-sweep", sweep_chart(sweep),
                       f"Every cell plays {sweep.cells[0].sessions:,} sessions with the "
                       f"same seed.{default}"))
    best_html = '<p class="note">No search was run (--best).</p>'
    if best and best.rounds:
        raced = (" Only the candidates above the solve's cap are raced; the others are "
                 "ranked by their exact figures." if getattr(best, "solved", False) else "")
        charts.append(("chart-best", race_chart(best),
                       "Each round keeps the cells whose upper bound reaches the best lower "
                       "bound and doubles their sessions." + raced))
    figures = {}
    for chart_id, fig, caption in charts:
        figures[chart_id] = (f'<figure id="{chart_id}">{_svg(fig, chart_id)}'
                             f"<figcaption>{html.escape(caption)}</figcaption></figure>")
    if sweep is not None and sweep.cells:
        sweep_html = figures.pop("chart-sweep") + _sweep_table(sweep)
    if references is not None:
        refs_html = (figures.pop("chart-references") + _references_table(references, result)
                     + figures.pop("chart-optimal", ""))
    if best:
        best_html = figures.pop("chart-best", "") + _best_table(best)
        if best_references:
            best_html += ("<h3>References for the best settings</h3>"
                          + _rows_list(best_references, "best-references"))
    goals_html = ("" if "chart-goals" not in figures else
                  "<h2>Success and mean profit against the goal</h2>\n"
                  + figures.pop("chart-goals") + "\n")
    outcome_rows = "".join(
        f'<tr><td>{html.escape(k)}</td><td class="num">{v:,}</td><td class="num">'
        f"{(v / result.sessions * 100 if result.sessions else 0):.2f} %</td></tr>"
        for k, v in result.outcomes.items())
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    interrupted = ('<p class="note"><strong>Interrupted:</strong> the figures cover the '
                   f"{result.sessions:,} sessions finished of {result.requested:,}.</p>"
                   if result.interrupted else "")
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velmora lab report</title>
<style>{STYLE}</style>
</head>
<body>
<h1>Velmora lab report</h1>
<p>{html.escape(options.describe(settings))}.</p>
<p id="run">{html.escape(_run_note(result, settings))}
Every session is played as the live run plays it on the simulated table. Made {when}.</p>
<p id="solved" class="note">{html.escape(_solved_line(solved, refusal))}</p>
{interrupted}
<h2>Summary</h2>
{_rows_table(rows)}
<table id="outcomes"><tr><th>outcome</th><th>sessions</th><th>share</th></tr>{outcome_rows}</table>
<h2>Losses</h2>
{_losses_table(result)}
<h2>References</h2>
{refs_html}
<h2>Final profit</h2>
{figures.get("chart-profit", "")}
{goals_html}<h2>Session length</h2>
{figures.get("chart-spins", "")}
<h2>Balance paths</h2>
{figures.get("chart-paths", "")}
<h2>Sweep</h2>
{sweep_html}
<h2>Best settings</h2>
{best_html}
<h2>Definitions</h2>
{_definitions()}
</body>
</html>
"""
