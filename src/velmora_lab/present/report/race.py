"""--best's search: the race of the best raced rows per round, and the
ranked rows in a table."""
import html
import math

import numpy as np

from velmora_lab import options
from velmora_lab.figures import OBJECTIVES
from velmora_lab.present.report.draw import new_figure, styled
from velmora_lab.present.report.page import figure
from velmora_lab.present.rows import (best_header, best_name, best_play_command, best_rows,
                                      best_why)

# The race chart follows the raced rows that finished best.
RACE_SHOWN = 5


def race_tracks(found):
    """The race tracks of the best raced rows (at most RACE_SHOWN; solved
    rows never raced), rows with identical tracks as one: (name, rows,
    candidates, track), a track per round (round, estimate, (low, high));
    none where no row raced long enough for an interval."""
    shown = [(i, best_name(c.settings), getattr(c, "alike", 1))
             for i, c in zip(found.race_rows, found) if i is not None][:RACE_SHOWN]
    groups = {}
    for cand, name, alike in shown:
        track = tuple((r, estimate, tuple(ci))
                      for r, (_, cells) in enumerate(found.rounds)
                      for i, estimate, ci in cells if i == cand and math.isfinite(ci[0]))
        if track in groups:
            groups[track][1] += 1
            groups[track][2] += alike
        else:
            groups[track] = [name, 1, alike]
    return [(name, rows, alike, track) for track, (name, rows, alike) in groups.items() if track]


def _track_name(name, rows, candidates):
    """A track's legend name, with the candidates it stands for where more than one."""
    if rows == 1:
        return name if candidates == 1 else f"{name} ({candidates} candidates alike)"
    more = f", {candidates} candidates" if candidates > rows else ""
    return f"{name} and {rows - 1} more with the same race ({rows} cells{more})"


def compact_count(n):
    """A count short enough for a tick label: 950, 63k, 1.02M."""
    if n < 1000:
        return f"{n:,}"
    if n < 1_000_000:
        return f"{n / 1e3:.3g}k"
    return f"{n / 1e6:.3g}M"


# At most this many labelled ticks on the race chart's rounds axis.
RACE_TICKS = 10


def _exact_best(found):
    """The best solved row's figure of the objective raced for, or None
    (rows are ranked best first, so it is the first exact row's)."""
    figure = OBJECTIVES[found.objective].figure
    return next((getattr(c, figure) for c in found if getattr(c, "exact", False)), None)


@styled
def race_chart(found, tracks=None):
    """--best's race: per round, the interval of each of the best raced rows
    (race_tracks), narrowing as the sessions add up; rows whose race was the
    same are one track with their count, the others set apart."""
    fig, ax = new_figure(height=3.8)
    scale = 100 if OBJECTIVES[found.objective].percent else 1
    tracks = race_tracks(found) if tracks is None else tracks
    step = min(0.15, 0.7 / max(1, len(tracks)))
    for k, (name, rows, candidates, track) in enumerate(tracks):
        offset = (k - (len(tracks) - 1) / 2) * step
        xs = [r + 1 + offset for r, _, _ in track]
        ys = [e * scale for _, e, _ in track]
        lo = [(e - low) * scale for _, e, (low, _) in track]
        hi = [(high - e) * scale for _, e, (_, high) in track]
        ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", markersize=4, capsize=3,
                    linewidth=1, label=_track_name(name, rows, candidates))
    exact = _exact_best(found)
    if tracks and exact is not None and math.isfinite(exact):
        shown = (f"{exact * 100:.2f} %" if scale == 100 else
                 f"{exact:,.2f} {options.CURRENCY}")
        ax.axhline(exact * scale, color="black", linestyle="--", linewidth=1,
                   label=f"the best solved exactly, {shown}: what the raced rows race against")
    cumulative = np.cumsum([n for n, _ in found.rounds])
    every = -(-len(cumulative) // RACE_TICKS)
    ticks = range(1, len(cumulative) + 1, every)
    ax.set_xticks(ticks, [f"{r}\n{compact_count(int(cumulative[r - 1]))}" for r in ticks])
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
    notes = best_header(found)
    if found.winner is not None and not found.interrupted:
        notes += [f"play it: {best_play_command(found[0].settings)}", best_why(found[0])]
    return (f'<table id="best-cells"><tr><th>settings</th><th>success</th>'
            f"<th>mean profit</th><th>per unit staked</th>"
            f"<th>against the best</th></tr>{body}</table>"
            + "".join(f'<p class="note">{html.escape(line)}</p>' for line in notes))


def _rows_list(rows, table_id):
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows)
    return f'<table id="{table_id}">{body}</table>'


def best_section(best, best_references):
    """The race chart (where the search raced), the ranked cells and the
    winner's references; a note where no search was run."""
    if not best:
        return '<p class="note">No search was run (--best).</p>'
    solved = getattr(best, "solved", False)
    tracks = race_tracks(best)
    if tracks:
        raced = (" Only the candidates above the solve's cap are raced; the others are "
                 "ranked by their exact figures." if solved else "")
        shown = figure("chart-best", race_chart(best, tracks),
                       "Each round keeps the cells whose upper bound reaches the best lower "
                       "bound and doubles their sessions." + raced)
    elif solved and not best.raced:
        shown = '<p class="note">No race to draw: every row was solved exactly.</p>'
    else:
        shown = ('<p class="note">No race to draw: no row raced long enough for a 95 % '
                 'interval.</p>')
    shown += _best_table(best)
    if best_references:
        # With no winner, the references' lines say how they stand against every row.
        title = ("References for the best settings" if best.winner is not None else
                 "Against the references")
        shown += f"<h3>{title}</h3>" + _rows_list(best_references, "best-references")
    return shown
