"""The references on the same table: their success rates as a chart and
a table, and the bound no strategy beats."""
import html
import math

import numpy as np

from velmora_lab.present.report.draw import (MIN_FONT, OPTIMAL_COLOUR, ORANGE, RED, new_figure,
                                             styled)
from velmora_lab.present.report.page import figure, money
from velmora_lab.present.rows import reach_text
from velmora_lab.texts import percent as _pct


def _short_pct(x):
    """A per-cent figure for a chart: one decimal, two below 1 % (so that a
    small rate is not shown as 0.0 %)."""
    return f"{x:.{2 if abs(x) < 1 else 1}f} %"


@styled
def references_chart(refs, result):
    """Success rates of these settings, flat betting (exact where solved) and
    bold play (exact), the exact ones without an interval, the fair bound across them all and the bound with
    these settings' own stakes on their bar only."""
    fig, ax = new_figure(width=8, height=3.6)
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
                    f'<td class="num">{money(mean)}</td></tr>')
    bound = refs["bound"]
    share = reach_text(refs, result)
    return (f'<table id="references"><tr><th>reference</th><th>success</th>'
            f"<th>95 % interval</th><th>mean profit</th></tr>{''.join(body)}</table>"
            f'<p class="note">No strategy reaches the goal more often than '
            f"{_pct(bound['fair'])} (the bound from the wheel's edge, the goal and the floor), "
            "one bet a spin or several, "
            f"nor, with these settings' own stakes, than {_pct(bound['with_staked'])}"
            f"{share}.</p>")


def references_section(references, result, policy=""):
    """The references' chart and table, then ``policy`` (the HTML of optimal
    play's policy chart, if drawn); a note where no references were made."""
    if references is None:
        return '<p class="note">No references were made.</p>'
    chart = figure("chart-references", references_chart(references, result),
                   "Success rates with their 95 % intervals; bold play and optimal play "
                   "are computed exactly, flat betting simulated as these settings are.")
    return chart + _references_table(references, result) + policy
