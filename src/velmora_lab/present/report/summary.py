"""The page's head and its tables in words: the run, the summary, the
outcomes, the losses and the definitions of the terms."""
import datetime
import html

from velmora_lab import options
from velmora_lab.present.report.page import money
from velmora_lab.table import DEFAULT_LIMITS, LIMIT_KINDS
from velmora_lab.terms import DEFINITIONS
from velmora_lab.texts import percent as _pct


def _run_note(result, settings):
    """The table and the run, as needed to play the same sessions again."""
    played = result.settings
    limits = played.get("limits", settings.get("limits", DEFAULT_LIMITS))
    chips = ", ".join(map(str, settings["chips"]))
    table = ", ".join(f"{kind} {limit:g}" for kind, limit in zip(LIMIT_KINDS, limits))
    seed = played.get("seed")
    if played.get("exact"):
        how = f"exact mode, table seeds {seed} to {seed + result.requested - 1} in a row"
    else:
        how = f"seed {seed}"
    return (f"Table: chips {chips}; limits per bet kind ({options.CURRENCY}) {table}. "
            f"Run: {result.requested:,} sessions, {how}.")


def head(result, settings, solved_line):
    """The page's title, the settings, the run, the solve's line and, where
    the run was interrupted, how much of it the figures cover."""
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    interrupted = ('<p class="note"><strong>Interrupted:</strong> the figures cover the '
                   f"{result.sessions:,} sessions finished of {result.requested:,}.</p>"
                   if result.interrupted else "")
    return f"""<h1>Velmora lab report</h1>
<p>{html.escape(options.describe(settings))}.</p>
<p id="run">{html.escape(_run_note(result, settings))}
Every session is played as the live run plays it on the simulated table. Made {when}.</p>
<p id="solved" class="note">{html.escape(solved_line)}</p>
{interrupted}"""


def _rows_table(rows):
    # Outcome rows (indented) are left to the outcomes table.
    body = "".join(f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
                   for label, text in rows if not label.startswith(" "))
    return f'<table id="summary">{body}</table>'


def summary_tables(result, rows):
    """The summary's rows and the outcomes' counts and shares."""
    outcome_rows = "".join(
        f'<tr><td>{html.escape(k)}</td><td class="num">{v:,}</td><td class="num">'
        f"{(v / result.sessions * 100 if result.sessions else 0):.2f} %</td></tr>"
        for k, v in result.outcomes.items())
    return (f"{_rows_table(rows)}\n"
            f'<table id="outcomes"><tr><th>outcome</th><th>sessions</th><th>share</th></tr>'
            f"{outcome_rows}</table>")


def losses_table(result):
    """The chance of each loss, the mean loss and gain, and the profit
    percentiles, in the summary's words: losses as positive amounts."""
    max_loss = result.settings["max_loss"]
    rows = [(f"losing at least {money(amount)} ({amount / max_loss * 100:g} % of "
             "the maximum loss)", _pct(share)) for amount, share in result.loss_at_least]
    rows.append(("mean when lost", f"loss {money(result.mean_loss_when_lost)}"))
    rows.append(("mean when won", f"gain {money(result.mean_gain_when_won)}"))
    rows += [(f"profit, percentile {q}", money(v))
             for q, v in result.profit_percentiles.items()]
    body = "".join(f'<tr><td>{html.escape(label)}</td><td class="num">{html.escape(value)}'
                   "</td></tr>" for label, value in rows)
    return f'<table id="losses"><tr><th>figure</th><th>value</th></tr>{body}</table>'


def definitions():
    items = "".join(f"<dt>{html.escape(term)}</dt><dd>{html.escape(text)}</dd>"
                    for term, text in DEFINITIONS.items())
    return f'<dl id="definitions">{items}</dl>'
