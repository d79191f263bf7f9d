"""The final profit: its exact distribution above the sampled one, or the
sampled histogram alone where the settings were not solved."""
from typing import NamedTuple

import matplotlib.pyplot as plt
from matplotlib.ticker import StrMethodFormatter
import numpy as np

from velmora_lab import options, texts
from velmora_lab.present.report.draw import (BAR_COLOUR, DASH_DOT, GREEN, GREY, ORANGE, RED,
                                             SOLVED_COLOUR, axis_range, histogram, line,
                                             money_bins, split_bars, split_counts, styled,
                                             vertical_lines)
from velmora_lab.present.report.page import figure

# The exact distribution's bars: one per amount of the money grid up to this
# many (thin bars still read at the page's width), else bins of whole steps.
SOLVED_BINS = 200
SAMPLED_COLOUR, PURPLE = BAR_COLOUR, "#8e44ad"


@styled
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
    fig, panels = histogram(edges, counts, BAR_COLOUR)
    lo, hi = axis_range(edges, [v for v, *_ in lines])
    for a in panels:
        a.set_xlim(lo, hi)
    vertical_lines(fig, panels, lines)
    panels[-1].set_xlabel(f"final profit ({options.CURRENCY})")
    panels[0].set_title("Final profit per session (sampled)")
    return fig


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
    split_bars(panels, left, widths, shares, colour, split, lambda v: f"{v:.1f} %")


@styled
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
        blocks.append((f"sampled: the share of {texts.count(sessions, 'session')}",
                       sampled * 100, SAMPLED_COLOUR,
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
                drawn = line(a, value, text, line_colour, True, style,
                             note=last and a is panels[-1], mark=a is panels[0])
                if drawn is not None:
                    handles.setdefault(text, drawn)
    fig.supylabel("probability, share of sessions (%)"
                  + (" (the axis is split)" if split is not None else ""), fontsize=10)
    axes[-1].set_xlabel(f"final profit ({options.CURRENCY})")
    fig.suptitle("Final profit per session: exact and sampled", fontsize=11)
    if handles:
        fig.legend(handles=list(handles.values()), loc="outside right upper")
    return fig


def profit_section(solved, sample, settings, note):
    """The final profit's figure: the exact distribution (above the sampled
    one where the sample kept its arrays) where the settings were solved,
    else the sampled histogram; none without either."""
    profit = sample.arrays["profit"] if sample.arrays is not None else None
    if solved is None:
        return ("" if profit is None else
                figure("chart-profit", profit_chart(profit, settings),
                       "Final profit of every session, sampled" + note))
    bars = profit_bars(solved.profit_distribution, profit)
    sampled_mean = float(np.mean(profit)) if profit is not None and len(profit) else None
    shown = ("" if profit is None or sampled_mean is None else
             f", above the final profits of {texts.count(len(profit), 'sampled session')}{note} "
             "on the "
             "same bins and the same scale")
    if sampled_mean is None:
        bars = bars._replace(sampled=None)
    return figure("chart-profit",
                  solved_profit_chart(bars, settings, solved.mean_profit, sampled_mean,
                                      len(profit) if profit is not None else 0),
                  "The final profit's exact distribution, solved from the chain of "
                  f"these settings{shown}.")
