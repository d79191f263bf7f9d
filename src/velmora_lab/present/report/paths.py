"""Balance paths: the balance after every spin of a few sessions."""
import numpy as np

from velmora_lab import options, texts
from velmora_lab.present.report.draw import (DASH_DOT, GREEN, GREY, RED, axis_range, line,
                                             new_figure, styled)
from velmora_lab.present.report.page import figure
from velmora_lab.table import OUTCOMES

OUTCOME_COLOURS = dict(zip(OUTCOMES, ("#2a9d55", "#c0392b", "#7f7f7f", "#e67e22", "#8e44ad")))


def _legend(ax, where, **kw):
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc=where, **kw)


@styled
def paths_chart(paths, settings, outcomes=None):
    """Balance paths, coloured by their sessions' outcomes (codes into
    OUTCOMES) where known; every path whole on the axes, the start, the goal
    line and the loss floor as labelled lines, the legend beside the plot."""
    fig, ax = new_figure(height=4.2)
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
        line(ax, value, text, colour, False, style)
    ax.set_xlabel("spin")
    ax.set_ylabel(f"balance ({options.CURRENCY})")
    ax.set_title(f"Balance paths of {texts.count(len(paths), 'sampled session')}")
    _legend(ax, "upper left", bbox_to_anchor=(1.01, 1))
    return fig


def paths_section(sample, settings, note):
    """The balance paths' chart, where the sample kept paths."""
    if not sample.paths:
        return ""
    outcomes = sample.arrays["outcome"] if sample.arrays is not None else None
    return figure("chart-paths", paths_chart(sample.paths, settings, outcomes),
                  "The balance after every spin of "
                  f"{texts.count(len(sample.paths), 'sampled session')}" + note)
