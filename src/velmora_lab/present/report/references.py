"""The references on the same table: their success rates as a chart and
a table, and the bound no strategy beats; each figure exact where solved,
else sampled with its interval, these settings' own sample beside their
exact figure as the check."""
import html
import math

import numpy as np

from velmora_lab.present.report.draw import (GREY, MIN_FONT, OPTIMAL_COLOUR, ORANGE, RED,
                                             new_figure, styled)
from velmora_lab.present.report.page import check_misses, figure, money, source
from velmora_lab.present.rows import reach_text
from velmora_lab.references import reference_figures
from velmora_lab.texts import percent as _pct

# The references after these settings: (key in references(), name, colour).
REFERENCES = (("flat", "flat betting", "#55a868"), ("bold", "bold play", "#8172b2"),
              ("optimal", "optimal play", OPTIMAL_COLOUR))
THESE = "these settings"


def _short_pct(x):
    """A per-cent figure for a chart: one decimal, two below 1 % (so that a
    small rate is not shown as 0.0 %)."""
    return f"{x:.{2 if abs(x) < 1 else 1}f} %"


def _bars(refs, success):
    """(name, success Figure, colour) of these settings and each reference
    that could be had, in the chart's order."""
    bars = [(THESE, success, "#4c72b0")]
    figures = reference_figures(refs)
    for key, name, colour in REFERENCES:
        if figures[key] is not None:
            bars.append((name, figures[key]["success_rate"], colour))
    return bars


def _interval(ci):
    return ci is not None and all(math.isfinite(x) for x in ci)


@styled
def references_chart(refs, success):
    """Success rates of these settings (``success``: their Figure) and the
    references, each bar named exact or sampled: a sampled one with its 95 %
    interval, an exact one without, these settings' sample (the check) beside
    their exact bar; the fair bound across them all and the bound with these
    settings' own stakes on their bar only."""
    fig, ax = new_figure(width=8, height=3.6)
    bars = _bars(refs, success)
    ys = np.arange(len(bars))
    rates = np.array([b[1].value for b in bars], dtype=float) * 100
    rates = np.where(np.isfinite(rates), rates, 0.0)
    ax.barh(ys, rates, color=[b[2] for b in bars], height=0.7)
    ax.set_yticks(ys, [f"{name} ({source(f)})" for name, f, _ in bars])
    ax.invert_yaxis()
    ax.set_xlim(0, 112)
    ax.set_xticks(range(0, 101, 20))
    ups = []
    whisker = dict(label="95 % interval (sampled)")
    check = dict(label="the check: the run's sample, its 95 % interval")
    for y, rate, (_, f, _) in zip(ys, rates, bars):
        up = 0.0
        if not f.exact and _interval(f.interval):
            low, high = (x * 100 for x in f.interval)
            up = max(0.0, high - rate)
            ax.errorbar([rate], [y], xerr=[[max(0.0, rate - low)], [up]], fmt="none",
                        ecolor="#222", elinewidth=1, capsize=4, **whisker)
            whisker = {}
        elif f.check is not None and _interval(f.check.interval):
            # The exact bar's end is the figure; the sample sits beside it, grey.
            sampled = f.check.value * 100
            low, high = (x * 100 for x in f.check.interval)
            up = max(0.0, high - rate)
            ax.errorbar([sampled], [y],
                        xerr=[[max(0.0, sampled - low)], [max(0.0, high - sampled)]],
                        fmt="D", color=GREY, markersize=4, markerfacecolor="white",
                        elinewidth=1, capsize=3, zorder=4, **check)
            check = {}
        ups.append(up)
    fair = refs["bound"]["fair"] * 100
    ax.axvline(fair, color=RED, linestyle="--", linewidth=1.3, zorder=3,
               label=f"bound {_short_pct(fair)}: no strategy beats it")
    obstacles = {y: [fair] for y in range(len(bars))}
    staked = refs["bound"].get("with_staked")
    if staked is not None and math.isfinite(staked):
        ax.plot([staked * 100] * 2, [-0.45, 0.45], color=ORANGE, linestyle="-", linewidth=2.5,
                zorder=3, label=f"bound with these settings' stakes {_short_pct(staked * 100)}"
                                + _staked_source(refs))
        obstacles[0].append(staked * 100)
    for y, rate, up, (_, f, _) in zip(ys, rates, ups, bars):
        x = rate + up + 1.2
        for _ in range(3):   # the figure beside its bar, clear of the bounds' lines
            hit = [o for o in obstacles[y] if x - 1 <= o <= x + 8]
            if not hit:
                break
            x = max(hit) + 1.2
        # An exact figure in full, as the tables give it.
        ax.text(x, y, _pct(f.value) if f.exact else _short_pct(rate), va="center",
                fontsize=MIN_FONT)
    ax.set_xlabel("success rate (%)")
    ax.set_title("References on the same table, goal and floor")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.24), ncol=2, frameon=False)
    return fig


def _staked_source(refs):
    """What the bound with the settings' stakes says of its stake total:
    nothing where it is the solve's exact mean stake."""
    staked = reference_figures(refs)["bound"]["with_staked"]
    return "" if staked.exact else " (from their sampled stake total)"


def _names(names):
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def references_caption(refs, success):
    """The chart's caption, from the same bars: which are exact, which
    sampled (and why), and these settings' check."""
    bars = _bars(refs, success)
    exact = [name for name, f, _ in bars if f.exact]
    sampled = [name for name, f, _ in bars if not f.exact]
    parts = []
    if exact:
        parts.append(f"Exact (solved, no interval): {_names(exact)}.")
    if sampled:
        parts.append(f"Sampled, with their 95 % intervals: {_names(sampled)}.")
    note = (refs.get("flat") or {}).get("note")
    if "flat betting" in sampled and note:
        parts.append(f"Flat betting is {note}.")
    if success.exact and success.check is not None:
        low, high = success.check.interval
        parts.append(f"Beside the exact bar of {THESE}, grey, the run's own sample of them: "
                     f"the check, {_pct(success.check.value)} ({_pct(low)} to {_pct(high)}).")
        parts.append(check_misses([(THESE, success)], _pct))
    return " ".join(p for p in parts if p)


def _references_table(refs, success, mean):
    """The table of the references' success and mean profit, each figure's
    source beside it, and the bound in words."""
    rows = [(f"{THESE} ({source(success)})", success, mean.value, None)]
    if success.check is not None:
        rows.append((f"{THESE}, the run's sample (the check)", success.check,
                     mean.check.value if mean.check is not None else None, None))
    figures = reference_figures(refs)
    for key, name, _ in REFERENCES:
        ref = refs.get(key)
        if ref is None:
            continue
        label = "flat betting (progression 1)" if key == "flat" else name
        fig = figures[key]
        rows.append((label, fig and fig["success_rate"], ref.get("mean_profit"), ref.get("note")))
    body = []
    for name, f, mean_profit, note in rows:
        if f is None:
            body.append(f'<tr><td>{html.escape(name)}</td><td colspan="3">'
                        f'{html.escape(note or "not available")}</td></tr>')
            continue
        how = source(f)
        if _interval(f.interval):
            how += f", 95 % interval {_pct(f.interval[0])} to {_pct(f.interval[1])}"
        if note:   # why a reference is sampled: its note says "sampled" itself
            how += f"; {note.removeprefix('sampled, ')}"
        body.append(f'<tr><td>{html.escape(name)}</td><td class="num">{_pct(f.value)}</td>'
                    f"<td>{html.escape(how)}</td>"
                    f'<td class="num">{money(mean_profit)}</td></tr>')
    bound = refs["bound"]
    # The share reached is of the answer: exact where solved.
    share = reach_text(refs, success.value)
    return (f'<table id="references"><tr><th>reference</th><th>success</th>'
            f"<th>exact, or sampled with its 95 % interval</th><th>mean profit</th></tr>"
            f"{''.join(body)}</table>"
            f'<p class="note">No strategy reaches the goal more often than '
            f"{_pct(bound['fair'])} (the bound from the wheel's edge, the goal and the floor), "
            "one bet a spin or several, "
            f"nor, with these settings' own stakes, than {_pct(bound['with_staked'])}"
            f"{_staked_source(refs)}{share}.</p>")


def references_section(references, figures, policy=""):
    """The references' chart and table (``figures``: the run's answers,
    Result.answers()), then ``policy`` (the HTML of optimal play's policy
    chart, if drawn); a note where no references were made."""
    if references is None:
        return '<p class="note">No references were made.</p>'
    success = figures["success_rate"]
    chart = figure("chart-references", references_chart(references, success),
                   references_caption(references, success))
    return chart + _references_table(references, success, figures["mean_profit"]) + policy
