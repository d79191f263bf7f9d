"""Session length: the spins each sampled session played, with the median
and the 99th percentile exact where the settings were solved."""
import math

import numpy as np

from velmora_lab import texts

from velmora_lab.present.report.draw import (MAX_BINS, RED, axis_range, histogram, styled,
                                             vertical_lines)
from velmora_lab.present.report.page import figure, source
from velmora_lab.present.rows import num

# The lines drawn across the histogram: (the answers' name, its words).
SPINS_LINES = (("median_spins", "median", "#333333", "-"),
               ("p99_spins", "99th percentile", RED, "--"))


@styled
def spins_chart(spins, figures):
    """The spins of each sampled session as a histogram, and the median and
    99th percentile of ``figures`` (the run's answers, Result.answers():
    exact where solved) as lines, each named exact or sampled."""
    spins = np.asarray(spins)
    top = int(spins.max()) if spins.size else 1
    edges = (np.arange(0, top + 2) - 0.5 if top <= 120
             else np.histogram_bin_edges(spins, MAX_BINS))
    counts = np.histogram(spins, edges)[0]
    fig, panels = histogram(edges, counts, "#7fc295")
    for a in panels:
        a.set_xlim(*axis_range(edges))
    if spins.size:
        # Whole spins, as the summary gives them (a sampled percentile 477.2 reads 477).
        vertical_lines(fig, panels, [(f.value, f"{words} {num(f.value, 0)} ({source(f)})",
                                      colour, style)
                                     for name, words, colour, style in SPINS_LINES
                                     for f in [figures[name]] if math.isfinite(f.value)])
    panels[-1].set_xlabel("spins played")
    panels[0].set_title(f"Session length of {texts.count(spins.size, 'sampled session')}")
    return fig


def spins_section(sample, note, figures):
    """The session-length chart, where the sample kept its arrays: it says
    that the histogram is sampled, and where its lines are exact."""
    if sample.arrays is None:
        return ""
    exact = all(figures[name].exact for name, *_ in SPINS_LINES)
    lines = ("the median and the 99th percentile are exact, solved from the chain (its "
             "distribution of spins is not), the sample's own beside them in the summary"
             if exact else "the median and the 99th percentile are the run's, sampled")
    return figure("chart-spins", spins_chart(sample.arrays["spins"], figures),
                  f"Spins played per session, sampled{note}; {lines}.")
