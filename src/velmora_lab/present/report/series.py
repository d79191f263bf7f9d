"""Sessions in a row: the exact distribution of K sessions' total profit
with the chances of being behind, even and ahead, and, played from a
bankroll that carries over, where the bankroll ends and the chance of ruin."""
import html

import matplotlib.pyplot as plt
from matplotlib.ticker import StrMethodFormatter
import numpy as np

from velmora_lab import options, texts
from velmora_lab.present.report.draw import (DASH_DOT, GREY, ORANGE, RED, SOLVED_COLOUR,
                                             axis_range, money_bins, new_figure, split_bars,
                                             split_counts, styled, vertical_lines)
from velmora_lab.present.report.page import figure, money
from velmora_lab.present.rows import series_rows
from velmora_lab.texts import amount, percent as _pct

# An exact distribution's bars: one per amount of its grid up to this many,
# else bins of whole grid steps (a bar still reads at the page's width).
SERIES_BINS = 200
BANKROLL_COLOUR = "#55a868"
# The axis is split only for this many tall bars at most, each then labelled
# with its value: a split under many bars would misstate their ratios.
SPLIT_MOST = 4


def share_bars(distribution):
    """(edges, per cent per bin, whether each bin is one amount) of an exact
    distribution ({cents: probability}) on money bins of its own grid."""
    cents = np.fromiter(distribution.keys(), dtype=np.int64, count=len(distribution))
    probs = np.fromiter(distribution.values(), dtype=float, count=len(distribution))
    edges = money_bins(cents / 100, SERIES_BINS)
    step = int(np.gcd.reduce(np.diff(cents))) if cents.size > 1 else 100
    shares = np.histogram(cents / 100, edges, weights=probs)[0] * 100
    return edges, shares, round(float(edges[1] - edges[0]) * 100) == step


@styled
def distribution_chart(distribution, title, xlabel, lines, colour):
    """An exact distribution as bars of probability on a linear per-cent
    axis from 0 (split in two where the tallest bars would flatten the
    rest), each bar one amount where they fit, its reference lines named."""
    edges, shares, per_amount = share_bars(distribution)
    split = split_counts(shares)
    if split is not None and (shares > split[0]).sum() > SPLIT_MOST:
        split = None
    if split is None:
        fig, ax = new_figure()
        panels = [ax]
    else:
        fig, panels = plt.subplots(2, 1, sharex=True, figsize=(8, 4.4), height_ratios=(1, 2.2),
                                   layout="constrained")
        for a in panels:
            a.grid(True, color="#e4e4e4", linewidth=0.6)
            a.set_axisbelow(True)
    lo, hi = axis_range(edges, [value for value, *_ in lines])
    left, widths = edges[:-1], np.diff(edges)
    if per_amount:   # a bar at each amount: no wider than a thin bar where they lie far apart
        thin = np.minimum(widths, (hi - lo) / 80)
        left, widths = left + (widths - thin) / 2, thin
    split_bars(panels, left, widths, shares, colour, split, lambda v: f"{v:.1f} %")
    for a in panels:
        a.set_xlim(lo, hi)
        a.yaxis.set_major_formatter(StrMethodFormatter("{x:g}"))
    if split is None:
        panels[0].set_ylim(0, float(shares.max()) * 1.1 or 1.0)
    what = ("the probability of each amount" if per_amount else
            f"the probability per bin of {widths[0]:g} {options.CURRENCY}")
    fig.supylabel(f"{what} (%)" + (" (the axis is split)" if split is not None else ""),
                  fontsize=10)
    vertical_lines(fig, panels, lines)
    panels[-1].set_xlabel(xlabel)
    panels[0].set_title(title, fontsize=10)
    return fig


def total_chart(x):
    """The exact distribution of the total profit of a Series' k sessions."""
    return distribution_chart(
        x.profit_distribution,
        f"Total profit of {texts.count(x.k, 'session')} in a row (exact)\nbehind "
        f"{_pct(x.behind)}, even {_pct(x.even)}, ahead {_pct(x.ahead)}",
        f"total profit ({options.CURRENCY})",
        [(0.0, "zero: even", GREY, "-"),
         (x.mean_profit, f"exact mean {amount(x.mean_profit)}", ORANGE, ":")],
        SOLVED_COLOUR)


def bankroll_chart(x):
    """The exact distribution of the bankroll after a Series' k sessions."""
    b = x.bankroll
    balance = x.settings["balance"]
    return distribution_chart(
        b.distribution,
        f"Bankroll after {texts.count(x.k, 'session')} from {money(b.start)} (exact)\n"
        f"ruined {_pct(b.ruin)}, mean sessions played {amount(b.mean_sessions)} of {x.k}",
        f"bankroll at the end ({options.CURRENCY})",
        [(b.start, f"start {amount(b.start)}", GREY, "-"),
         (balance, f"balance {amount(balance)}: below it, ruined", RED, DASH_DOT),
         (b.mean, f"exact mean {amount(b.mean)}", ORANGE, ":")],
        BANKROLL_COLOUR)


def _rows_table(rows):
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows)
    return f'<table id="series">{body}</table>'


def series_section(series):
    """The series' charts and its rows; a note where none was asked for or
    where it could not be solved. ``series``: a velmora_lab.Series, the
    ValueError series() raised, or None."""
    if series is None:
        return '<p class="note">No series was asked for (--series K).</p>'
    if isinstance(series, BaseException):
        return f'<p class="note">Not solved: {html.escape(str(series))}.</p>'
    sessions = texts.count(series.k, "session")
    shown = figure("chart-series", total_chart(series),
                   f"The exact distribution of the total profit of {sessions} played one after "
                   f"another, each from the balance {money(series.settings['balance'])}: one "
                   f"session's solved distribution convolved {series.k} times, not a sample. "
                   "The chances of being behind, even and ahead are summed from it.")
    if series.bankroll is not None:
        b = series.bankroll
        shown += figure("chart-bankroll", bankroll_chart(series),
                        f"The exact distribution of the bankroll after up to {sessions} played "
                        f"from {money(b.start)}, which carries over: each session starts "
                        f"with the balance while the bankroll holds it, and play stops once "
                        "it does not (ruin: such a bankroll is the one play stopped at). "
                        "Solved as a chain on the bankroll, not sampled.")
    return shown + _rows_table(series_rows(series))
