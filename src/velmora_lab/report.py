"""The lab's HTML report: one self-contained file (inline CSS and SVG charts
drawn by matplotlib; no scripts, fonts or images fetched from anywhere)."""
import datetime
import html
import io
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from velmora_lab import options  # noqa: E402

CHARTS = ("chart-profit", "chart-spins", "chart-paths", "chart-sweep")
STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { padding: 0.2em 0.8em; text-align: left; border-bottom: 1px solid #ddd; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
figcaption, .note { color: #555; font-size: 0.9em; }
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


def profit_chart(profit, settings):
    fig, ax = _figure()
    profit = np.asarray(profit, dtype=float)
    ax.hist(profit, bins=60, color="#4c72b0")
    ax.set_yscale("log")
    ax.axvline(0, color="#555", linewidth=0.8)
    ax.axvline(settings["goal"], color="#2a9d55", linestyle="--", linewidth=1,
               label=f"goal +{settings['goal']}")
    ax.axvline(-settings["max_loss"], color="#c0392b", linestyle="--", linewidth=1,
               label=f"maximum loss -{settings['max_loss']}")
    if profit.size:
        ax.axvline(profit.mean(), color="#e67e22", linewidth=1.2,
                   label=f"mean {profit.mean():.2f}")
    ax.set_xlabel(f"final profit ({options.CURRENCY})")
    ax.set_ylabel("sessions (log scale)")
    ax.set_title("Final profit per session")
    ax.legend(loc="upper left", fontsize=8)
    return fig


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


def paths_chart(paths, settings):
    fig, ax = _figure(height=4.2)
    start = settings["balance"]
    for path in paths:
        ax.plot(range(len(path)), path, linewidth=0.8, alpha=0.6)
    ax.axhline(start, color="#555", linewidth=0.8, label=f"start {start}")
    ax.axhline(start + settings["goal"], color="#2a9d55", linestyle="--", linewidth=1,
               label=f"goal {start + settings['goal']:g}")
    ax.axhline(start - settings["max_loss"], color="#c0392b", linestyle="--", linewidth=1,
               label=f"loss floor {start - settings['max_loss']:g}")
    ax.set_xlabel("spin")
    ax.set_ylabel(f"balance ({options.CURRENCY})")
    ax.set_title(f"Balance paths of {len(paths)} sessions")
    ax.legend(loc="lower left", fontsize=8)
    return fig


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
    if rates.size <= 120:
        for (r, c), rate in np.ndenumerate(rates):
            if math.isfinite(rate):
                ax.text(c, r, f"{rate:.1f} %\n{per_staked[r, c]:+.4f}", ha="center",
                        va="center", fontsize=8, color="white" if rate < 60 else "black")
    xs = range(0, len(cols), max(1, len(cols) // 12))
    ys = range(0, n_rows, max(1, n_rows // 24))
    ax.set_xticks(list(xs), [cols[i] for i in xs])
    ax.set_yticks(list(ys), [rows[i] for i in ys])
    ax.set_xlabel(across)
    fig.colorbar(image, ax=ax, label="success rate (%)")
    ax.set_title("Success rate" + (" (and profit per unit staked)" if rates.size <= 120 else "")
                 + " per cell")
    return fig


def _rows_table(rows):
    # Outcome rows (indented) are left to the outcomes table.
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows if not label.startswith(" "))
    return f'<table id="summary">{body}</table>'


def _sweep_table(sweep):
    head = "".join(f"<th>{html.escape(n)}</th>" for n in sweep.names)
    body = []
    for labels, cell in zip(sweep.labels(), sweep.cells):
        low, high = cell.success_ci95
        body.append("<tr>" + "".join(f"<td>{html.escape(v)}</td>" for _, v in labels)
                    + f'<td class="num">{cell.success_rate * 100:.2f} %</td>'
                    f'<td class="num">{low * 100:.2f} to {high * 100:.2f} %</td>'
                    f'<td class="num">{cell.profit_per_staked:+.5f}</td></tr>')
    return (f'<table id="sweep-cells"><tr>{head}<th>success</th><th>95 % interval</th>'
            f"<th>per unit staked</th></tr>{''.join(body)}</table>")


def render(result, settings, sweep, sample, rows):
    """The report page. ``sample`` holds the per-session arrays and paths the
    charts need (``result`` itself unless the run was too large to keep them)."""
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
        charts.append(("chart-paths", paths_chart(sample.paths, settings),
                       f"The balance after every spin of {len(sample.paths)} sessions" + note))
    sweep_html = '<p class="note">No sweep was run.</p>'
    if sweep is not None and sweep.cells:
        default = (" None was asked for, so the report plays this small default one "
                   "(--sweep names the axes)." if sweep.default else "")
        charts.append(("chart-sweep", sweep_chart(sweep),
                       f"Every cell plays {sweep.cells[0].sessions:,} sessions with the "
                       f"same seed.{default}"))
    figures = {}
    for chart_id, fig, caption in charts:
        figures[chart_id] = (f'<figure id="{chart_id}">{_svg(fig, chart_id)}'
                             f"<figcaption>{html.escape(caption)}</figcaption></figure>")
    if sweep is not None and sweep.cells:
        sweep_html = figures.pop("chart-sweep") + _sweep_table(sweep)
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
<h2>Final profit</h2>
{figures.get("chart-profit", "")}
<h2>Session length</h2>
{figures.get("chart-spins", "")}
<h2>Balance paths</h2>
{figures.get("chart-paths", "")}
<h2>Sweep</h2>
{sweep_html}
</body>
</html>
"""
