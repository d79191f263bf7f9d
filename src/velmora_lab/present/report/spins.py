"""Session length: the spins each session played."""
import numpy as np

from velmora_lab.present.report.draw import (MAX_BINS, RED, axis_range, histogram, styled,
                                             vertical_lines)
from velmora_lab.present.report.page import figure


@styled
def spins_chart(spins):
    spins = np.asarray(spins)
    top = int(spins.max()) if spins.size else 1
    edges = (np.arange(0, top + 2) - 0.5 if top <= 120
             else np.histogram_bin_edges(spins, MAX_BINS))
    counts = np.histogram(spins, edges)[0]
    fig, panels = histogram(edges, counts, "#7fc295")
    for a in panels:
        a.set_xlim(*axis_range(edges))
    if spins.size:
        median, p99 = np.percentile(spins, [50, 99])
        vertical_lines(fig, panels, [(median, f"median {median:g}", "#333333", "-"),
                                      (p99, f"99th percentile {p99:g}", RED, "--")])
    panels[-1].set_xlabel("spins played")
    panels[0].set_title("Session length")
    return fig


def spins_section(sample, note):
    """The session-length chart, where the sample kept its arrays."""
    if sample.arrays is None:
        return ""
    return figure("chart-spins", spins_chart(sample.arrays["spins"]),
                  "Spins played per session" + note)
