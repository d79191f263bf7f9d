"""The lab's HTML report: one self-contained file (inline CSS and SVG charts
drawn by matplotlib; no scripts, fonts or images fetched from anywhere)."""
import datetime
import html
import io
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
import numpy as np  # noqa: E402

from velmora_lab import _stats, options  # noqa: E402
from velmora_lab._config import OUTCOMES  # noqa: E402
from velmora_lab.terms import DEFINITIONS  # noqa: E402
from velmora_lab.texts import percent as _pct  # noqa: E402

CHARTS = ("chart-profit", "chart-spins", "chart-paths", "chart-sweep", "chart-references",
          "chart-best")
# The race chart follows the cells that finished best.
RACE_SHOWN = 5
# A histogram has at most this many bins (each a whole number of money steps).
MAX_BINS = 80
# The share of the data a fitted axis may leave off at each end.
FIT_PERCENTILES = (0.1, 99.9)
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


def money_bins(values):
    """Bin edges on the money grid: each bin a whole number of the values'
    smallest step (in cents) wide, centred on its values when one step wide,
    at most MAX_BINS of them."""
    cents = np.unique(np.rint(np.asarray(values, dtype=float) * 100).astype(np.int64))
    if cents.size < 2:
        centre = cents[0] / 100 if cents.size else 0.0
        return np.array([centre - 0.5, centre + 0.5])
    step = int(np.gcd.reduce(np.diff(cents)))
    steps = (int(cents[-1]) - int(cents[0])) // step + 1
    per_bin = -(-steps // MAX_BINS)
    # Edges half a step off the grid: every bin holds the same whole number
    # of money steps, so no bin is emptier for where the grid falls.
    first = int(cents[0]) - step / 2
    count = -(-steps // per_bin)
    return (first + step * per_bin * np.arange(count + 1)) / 100


def fitted_range(values, lines=()):
    """The axis range holding the data's FIT_PERCENTILES (the lines in
    ``lines`` too where they lie within it), padded a little."""
    values = np.asarray(values, dtype=float)
    if values.size:
        lo, hi = np.percentile(values, FIT_PERCENTILES)
    else:
        lo = hi = 0.0
    if hi <= lo:
        lo, hi = lo - 1, hi + 1
    pad = (hi - lo) * 0.05
    lo, hi = lo - pad, hi + pad
    near = [v for v in lines if lo - (hi - lo) * 0.25 <= v <= hi + (hi - lo) * 0.25]
    return min([lo] + near), max([hi] + near)


def _line(ax, value, text, colour, vertical, style="--"):
    """A reference line; one that lies off the chart is an arrow at the edge
    that names its value."""
    lo, hi = ax.get_xlim() if vertical else ax.get_ylim()
    if lo <= value <= hi:
        draw = ax.axvline if vertical else ax.axhline
        draw(value, color=colour, linestyle=style, linewidth=1, label=text)
        return
    above = value > hi
    edge = hi if above else lo
    arrow = ("→" if above else "←") if vertical else ("↑" if above else "↓")
    label = f"{text} {arrow}" if above else f"{arrow} {text}"
    if vertical:
        ax.annotate(label, xy=(edge, 0.5), xycoords=("data", "axes fraction"),
                    ha="right" if above else "left", va="center", color=colour, fontsize=8,
                    rotation=90)
    else:
        ax.annotate(label, xy=(0.99, edge), xycoords=("axes fraction", "data"), ha="right",
                    va="top" if above else "bottom", color=colour, fontsize=8)


def profit_chart(profit, settings):
    fig, ax = _figure()
    profit = np.asarray(profit, dtype=float)
    goal, max_loss = settings["goal"], settings["max_loss"]
    ax.hist(profit, bins=money_bins(profit), color="#4c72b0")
    ax.set_yscale("log")
    ax.set_xlim(*fitted_range(profit, (goal, -max_loss)))
    ax.axvline(0, color="#555", linewidth=0.8)
    _line(ax, goal, f"goal +{goal:g}", "#2a9d55", True)
    _line(ax, -max_loss, f"maximum loss -{max_loss:g}", "#c0392b", True)
    if profit.size:
        _line(ax, profit.mean(), f"mean {profit.mean():.2f}", "#e67e22", True, style="-")
    ax.set_xlabel(f"final profit ({options.CURRENCY})")
    ax.set_ylabel("sessions (log scale)")
    ax.set_title("Final profit per session")
    _legend(ax, "upper left")
    return fig


def _legend(ax, where):
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc=where, fontsize=8)


def spins_chart(spins):
    fig, ax = _figure()
    spins = np.asarray(spins)
    top = int(spins.max()) if spins.size else 1
    bins = np.arange(0, top + 2) - 0.5 if top <= 120 else 80
    ax.hist(spins, bins=bins, color="#55a868")
    ax.set_yscale("log")
    if spins.size:
        median, p99 = np.percentile(spins, [50, 99])
        ax.axvline(median, color="#333", linewidth=1, label=f"median {median:g}")
        ax.axvline(p99, color="#c0392b", linestyle="--", linewidth=1,
                   label=f"99th percentile {p99:g}")
        ax.legend(loc="upper right", fontsize=8)
    ax.set_xlabel("spins played")
    ax.set_ylabel("sessions (log scale)")
    ax.set_title("Session length")
    return fig


def paths_chart(paths, settings, outcomes=None):
    """Balance paths, coloured by their sessions' outcomes (codes into
    OUTCOMES) where known."""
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
    ax.set_ylim(*fitted_range(np.concatenate([np.asarray(p, dtype=float) for p in paths])
                              if paths else [start], (start, goal_line, floor)))
    _line(ax, start, f"start {start:g}", "#555", False, style="-")
    _line(ax, goal_line, f"goal {goal_line:g}", "#2a9d55", False)
    _line(ax, floor, f"loss floor {floor:g}", "#c0392b", False)
    ax.set_xlabel("spin")
    ax.set_ylabel(f"balance ({options.CURRENCY})")
    ax.set_title(f"Balance paths of {len(paths)} sessions")
    _legend(ax, "lower left")
    return fig


def references_chart(refs, result):
    """Success rates of these settings, flat betting and bold play, with their
    intervals, and the bound no strategy can beat as a line."""
    fig, ax = _figure(width=6, height=2.8)
    bars = [("these settings", result.success_rate, result.success_ci95)]
    for key, name in (("flat", "flat betting"), ("bold", "bold play (exact)")):
        ref = refs.get(key) or {}
        if ref.get("success_rate") is not None:
            bars.append((name, ref["success_rate"], ref["success_ci95"]))
    names = [b[0] for b in bars]
    rates = np.array([b[1] for b in bars], dtype=float) * 100
    rates = np.where(np.isfinite(rates), rates, 0.0)
    errors = np.array([[max(0.0, r - lo * 100), max(0.0, hi * 100 - r)]
                       for r, (_, _, (lo, hi)) in zip(rates, bars)]).T
    ax.barh(names, rates, xerr=errors, color=["#4c72b0", "#55a868", "#8172b2"][:len(bars)],
            capsize=3)
    ax.invert_yaxis()
    fair = refs["bound"]["fair"] * 100
    ax.axvline(fair, color="#c0392b", linestyle="--", linewidth=1,
               label=f"bound {fair:.1f} % (no strategy beats it)")
    staked = refs["bound"].get("with_staked")
    if staked is not None:
        ax.axvline(staked * 100, color="#e67e22", linestyle=":", linewidth=1,
                   label=f"bound with these stakes {staked * 100:.1f} %")
    for y, (r, up) in enumerate(zip(rates, errors[1])):
        ax.text(r + up + 1.5, y, f"{r:.1f} %", va="center", fontsize=8)
    ax.set_xlim(0, 110)
    ax.set_xlabel("success rate (%)")
    ax.set_title("References on the same table, goal and floor")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=7)
    return fig


def _references_table(refs, result):
    rows = [("these settings", result.success_rate, result.success_ci95, result.mean_profit)]
    for key, name in (("flat", "flat betting (progression 1)"), ("bold", "bold play (exact)")):
        ref = refs.get(key) or {}
        rows.append((name, ref.get("success_rate"), ref.get("success_ci95"),
                     ref.get("mean_profit"), ref.get("note")))
    body = []
    for name, rate, ci, mean, *note in rows:
        if rate is None:
            body.append(f'<tr><td>{html.escape(name)}</td><td colspan="3">'
                        f'{html.escape((note and note[0]) or "not available")}</td></tr>')
            continue
        body.append(f'<tr><td>{html.escape(name)}</td><td class="num">{_pct(rate)}</td>'
                    f'<td class="num">{_pct(ci[0])} to {_pct(ci[1])}</td>'
                    f'<td class="num">{_money(mean)}</td></tr>')
    bound = refs["bound"]
    share = (f"; these settings reach {_pct(result.success_rate / bound['fair'])} of it"
             if bound["fair"] and math.isfinite(result.success_rate) else "")
    return (f'<table id="references"><tr><th>reference</th><th>success</th>'
            f"<th>95 % interval</th><th>mean profit</th></tr>{''.join(body)}</table>"
            f'<p class="note">No strategy reaches the goal more often than '
            f"{_pct(bound['fair'])} (the bound from the wheel's edge, the goal and the floor), "
            f"nor, with these settings' own stakes, than {_pct(bound['with_staked'])}"
            f"{share}.</p>")


def _ratio(x, digits):
    return "n/a" if x is None or not math.isfinite(x) else f"{x:+.{digits}f}"


def _money(x):
    return "n/a" if x is None or not math.isfinite(x) else f"{x:+,.2f} {options.CURRENCY}"


def _losses_table(result):
    """The chance of each loss, the mean loss and gain, and the profit percentiles."""
    max_loss = result.settings["max_loss"]
    rows = [f'<tr><td>losing at least {_money(-amount)} ({amount / max_loss * 100:g} % of the '
            f'maximum loss)</td><td class="num">{_pct(share)}</td></tr>'
            for amount, share in result.loss_at_least]
    rows.append(f'<tr><td>mean profit of the sessions lost</td><td class="num">'
                f"{_money(-result.mean_loss_when_lost)}</td></tr>")
    rows.append(f'<tr><td>mean profit of the sessions won</td><td class="num">'
                f"{_money(result.mean_gain_when_won)}</td></tr>")
    rows += [f'<tr><td>profit, percentile {q}</td><td class="num">{_money(v)}</td></tr>'
             for q, v in result.profit_percentiles.items()]
    return f'<table id="losses"><tr><th>figure</th><th>value</th></tr>{"".join(rows)}</table>'


def _definitions():
    items = "".join(f"<dt>{html.escape(term)}</dt><dd>{html.escape(text)}</dd>"
                    for term, text in DEFINITIONS.items())
    return f'<dl id="definitions">{items}</dl>'


def sweep_chart(sweep):
    """Success rate per cell: the last swept axis across, the other axes down."""
    names = sweep.names
    across = names[-1]
    cols = [str(v) for v in sweep.values[across]]
    labels = sweep.labels()
    n_rows = len(labels) // len(cols)
    rates = np.full((n_rows, len(cols)), np.nan)
    per_staked = np.full((n_rows, len(cols)), np.nan)
    for i, cell in enumerate(sweep.cells):
        rates[divmod(i, len(cols))] = cell.success_rate * 100
        per_staked[divmod(i, len(cols))] = cell.profit_per_staked
    rows = [", ".join(f"{n} {v}" for n, v in labels[r * len(cols)][:-1]) or "all"
            for r in range(n_rows)]
    # A large grid stays a readable picture: bounded size, labels and figures
    # only where they fit (the table below the chart has every cell).
    fig, ax = plt.subplots(figsize=(min(12, max(5, 1.4 * len(cols) + 3)),
                                    min(12, max(2.2, 0.5 * n_rows + 1.4))),
                           layout="constrained")
    image = ax.imshow(rates, cmap="viridis", aspect="auto", vmin=0, vmax=100)
    best = _stats.best_index(sweep.cells)
    for i, cell in enumerate(sweep.cells):
        if i != best and best is not None and _stats.overlaps(
                cell.success_ci95, sweep.cells[best].success_ci95):
            r, c = divmod(i, len(cols))
            ax.add_patch(Rectangle((c - 0.5, r - 0.5), 1, 1, fill=False, hatch="//",
                                   edgecolor="white", linewidth=0))
    if best is not None:
        r, c = divmod(best, len(cols))
        ax.add_patch(Rectangle((c - 0.5, r - 0.5), 1, 1, fill=False, edgecolor="#e67e22",
                               linewidth=2))
    if rates.size <= 120:
        for i, cell in enumerate(sweep.cells):
            (r, c), rate = divmod(i, len(cols)), rates[divmod(i, len(cols))]
            if math.isfinite(rate):
                low, high = (x * 100 for x in cell.success_ci95)
                ax.text(c, r, f"{rate:.1f} % ({low:.1f} to {high:.1f})\n"
                              f"{_ratio(per_staked[r, c], 4)}", ha="center",
                        va="center", fontsize=7, color="white" if rate < 60 else "black")
    xs = range(0, len(cols), max(1, len(cols) // 12))
    ys = range(0, n_rows, max(1, n_rows // 24))
    ax.set_xticks(list(xs), [cols[i] for i in xs])
    ax.set_yticks(list(ys), [rows[i] for i in ys])
    ax.set_xlabel(across)
    fig.colorbar(image, ax=ax, label="success rate (%)")
    ax.set_title("Success rate" + (" with its 95 % interval (and profit per unit staked)"
                                    if rates.size <= 120 else "")
                 + " per cell; the best outlined, cells whose interval overlaps it hatched",
                 fontsize=9)
    return fig


def race_chart(found):
    """--best's race: per round, the interval of each of the final top cells
    that still raced, narrowing as the sessions double."""
    fig, ax = _figure(height=3.4)
    scale = 100 if found.objective == "success" else 1
    from velmora_lab.cli import best_name
    shown = [(i, best_name(c.settings)) for i, c in zip(found.indices, found[:RACE_SHOWN])]
    for k, (cand, name) in enumerate(shown):
        xs, ys, lo, hi = [], [], [], []
        for r, (_, cells) in enumerate(found.rounds):
            for i, estimate, (low, high) in cells:
                if i == cand and math.isfinite(low):
                    xs.append(r + 1 + (k - len(shown) / 2) * 0.06)
                    ys.append(estimate * scale)
                    lo.append((estimate - low) * scale)
                    hi.append((high - estimate) * scale)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", markersize=3, capsize=2,
                        linewidth=0.8, label=name)
    ax.set_xticks(range(1, len(found.rounds) + 1),
                  [f"{r + 1}\n{n:,}" for r, (n, _) in enumerate(found.rounds)])
    ax.set_xlabel("round (sessions per cell)")
    ax.set_ylabel("success rate (%)" if scale == 100 else f"mean profit ({options.CURRENCY})")
    ax.set_title("The race for the best settings: 95 % intervals per round")
    _legend(ax, "lower right")
    return fig


def _best_table(found):
    from velmora_lab.cli import best_rows
    body = "".join("<tr>" + "".join(f"<td>{html.escape(t)}</td>" for t in row) + "</tr>"
                   for row in best_rows(found))
    b = found.budget_dict()
    return (f'<table id="best-cells"><tr><th>settings</th><th>success (95 % interval)</th>'
            f"<th>mean profit (95 % interval)</th><th>per unit staked (95 % interval)</th>"
            f"<th>against the best</th></tr>{body}</table>"
            f'<p class="note">{b["candidates"]} candidates raced in {b["rounds"]} rounds; '
            f'{b["spins"]:,} of {b["budget"]:,} spins played.</p>')


def _rows_table(rows):
    # Outcome rows (indented) are left to the outcomes table.
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows if not label.startswith(" "))
    return f'<table id="summary">{body}</table>'


def _sweep_table(sweep):
    from velmora_lab.cli import sweep_rows
    head = "".join(f"<th>{html.escape(n)}</th>" for n in sweep.names)
    body = []
    for labels, row in zip(sweep.labels(), sweep_rows(sweep)):
        body.append("<tr>" + "".join(f"<td>{html.escape(v)}</td>" for _, v in labels)
                    + "".join(f'<td class="num">{html.escape(t)}</td>' for t in row[1:4])
                    + f"<td>{html.escape(row[4])}</td></tr>")
    return (f'<table id="sweep-cells"><tr>{head}<th>success (95 % interval)</th>'
            f"<th>mean profit (95 % interval)</th><th>per unit staked (95 % interval)</th>"
            f"<th>against the best</th></tr>{''.join(body)}</table>")


def render(result, settings, sweep, sample, rows, references=None, best=None):
    """The report page. ``sample`` holds the per-session arrays and paths the
    charts need (``result`` itself unless the run was too large to keep them);
    ``references`` is velmora_lab.references.references()'s dict, if made."""
    charts = []
    note = ("" if sample is result else
            f" (drawn from a separate sample of {sample.sessions:,} sessions with the same "
            "settings and seed)")
    if sample.arrays is not None:
        charts.append(("chart-profit", profit_chart(sample.arrays["profit"], settings),
                       "Final profit of every session" + note))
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
                       "Success rates with their 95 % intervals; bold play is computed "
                       "exactly, flat betting simulated as these settings are."))
    if sweep is not None and sweep.cells:
        default = (" None was asked for, so the report plays this small default one "
                   "(--sweep names the axes)." if sweep.default else "")
        charts.append(("chart-sweep", sweep_chart(sweep),
                       f"Every cell plays {sweep.cells[0].sessions:,} sessions with the "
                       f"same seed.{default}"))
    best_html = '<p class="note">No search was run (--best).</p>'
    if best:
        charts.append(("chart-best", race_chart(best),
                       "Each round keeps the cells whose upper bound reaches the best lower "
                       "bound and doubles their sessions."))
    figures = {}
    for chart_id, fig, caption in charts:
        figures[chart_id] = (f'<figure id="{chart_id}">{_svg(fig, chart_id)}'
                             f"<figcaption>{html.escape(caption)}</figcaption></figure>")
    if sweep is not None and sweep.cells:
        sweep_html = figures.pop("chart-sweep") + _sweep_table(sweep)
    if references is not None:
        refs_html = figures.pop("chart-references") + _references_table(references, result)
    if best:
        best_html = figures.pop("chart-best") + _best_table(best)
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
<p>{html.escape(options.describe(settings))}; chips {html.escape(", ".join(map(str, settings["chips"])))}.
Every session is played as the live run plays it on the simulated table. Made {when}.</p>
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
<h2>Session length</h2>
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
