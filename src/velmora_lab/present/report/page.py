"""The page itself: its style, a chart as a captioned figure, money as the
page writes it, and the document that sets out the sections."""
import html
import math

from velmora_lab import options
from velmora_lab.figures import CHECK_MISS_ODDS
from velmora_lab.present.report.draw import svg
from velmora_lab.texts import amount as amount_text

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { padding: 0.2em 0.8em; text-align: left; border-bottom: 1px solid #ddd; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
figcaption, .note { color: #555; font-size: 0.9em; }
dt { font-weight: 600; margin-top: 0.4em; } dd { margin-left: 1.5em; }
"""


def money(x):
    return "n/a" if x is None or not math.isfinite(x) else f"{amount_text(x)} {options.CURRENCY}"


def source(fig):
    """Where a figure comes from, in the page's one word for it."""
    return "exact" if fig.exact else "sampled"


def check_misses(named, fmt):
    """The sentence naming each of ``named`` ((what, Figure) pairs) whose
    sampled check leaves out its exact value (numbers as fmt() writes them),
    or "" where none does."""
    missed = [f"{what} ({fmt(f.check.interval[0])} to {fmt(f.check.interval[1])}, the exact "
              f"{fmt(f.value)})" for what, f in named if f.check_misses]
    if not missed:
        return ""
    many = len(missed) > 1
    return (f"The sampled check{'s' if many else ''} of {'; '.join(missed)} "
            f"leave{'' if many else 's'} {'their exact values' if many else 'its exact value'} "
            f"out: {CHECK_MISS_ODDS}.")


def figure(chart_id, fig, caption):
    """A chart as the page's <figure>: its inline SVG and its caption."""
    return (f'<figure id="{chart_id}">{svg(fig, chart_id)}'
            f"<figcaption>{html.escape(caption)}</figcaption></figure>")


def document(*, head, summary, losses, references, profit, goals, spins, paths, series, sweep,
             best, definitions):
    """The whole page from its sections' HTML, in the page's order."""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velmora lab report</title>
<style>{STYLE}</style>
</head>
<body>
{head}
<h2>Summary</h2>
{summary}
<h2>Losses</h2>
{losses}
<h2>References</h2>
{references}
<h2>Final profit</h2>
{profit}
{goals}<h2>Session length</h2>
{spins}
<h2>Balance paths</h2>
{paths}
<h2>Sessions in a row</h2>
{series}
<h2>Sweep</h2>
{sweep}
<h2>Best settings</h2>
{best}
<h2>Definitions</h2>
{definitions}
</body>
</html>
"""
