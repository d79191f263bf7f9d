"""The page's head and its tables in words: the run, the summary, the
outcomes, the losses and the definitions of the terms."""
import datetime
import html
import math

from velmora_lab import options
from velmora_lab.figures import Figure
from velmora_lab.present.report.page import money, source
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


def summary_tables(result, rows, solved=None):
    """The summary's rows, and each outcome's share: its exact probability
    where ``solved`` (the settings' Solved) gives it, the run's sessions and
    share beside it as the check."""
    n = result.sessions
    cells = []
    for k, v in result.outcomes.items():
        exact = (f'<td class="num">{_pct(solved.outcomes.get(k, 0.0))}</td>'
                 if solved is not None else "")
        cells.append(f'<tr><td>{html.escape(k)}</td>{exact}<td class="num">{v:,}</td>'
                     f'<td class="num">{(v / n * 100 if n else 0):.2f} %</td></tr>')
    head = ("<th>probability (exact)</th><th>sessions (the check)</th><th>share (the check)</th>"
            if solved is not None else "<th>sessions (sampled)</th><th>share (sampled)</th>")
    return (f"{_rows_table(rows)}\n"
            f'<table id="outcomes"><tr><th>outcome</th>{head}</tr>{"".join(cells)}</table>')


def _loss_rows(figures, max_loss):
    """(label, Figure of its value) per row of the losses table; a table of
    values (the losses, the percentiles) split into one Figure per row."""
    def each(fig, values):
        check = fig.check
        return [(Figure(v, None, fig.source, None if check is None else
                        Figure(values(check.value)[i])))
                for i, v in enumerate(values(fig.value))]
    losses = figures["loss_at_least"]
    amounts = [amount for amount, _ in losses.value]
    rows = [(f"losing at least {money(a)} ({a / max_loss * 100:g} % of the maximum loss)", f)
            for a, f in zip(amounts, each(losses, lambda v: [share for _, share in v]))]
    for label, name in (("mean when lost", "mean_loss_when_lost"),
                        ("mean when won", "mean_gain_when_won")):
        rows.append((label, figures[name]))
    percentiles = figures["profit_percentiles"]
    rows += [(f"profit, percentile {q}", f)
             for q, f in zip(percentiles.value, each(percentiles, lambda v: list(v.values())))]
    return rows


def _known(x):
    """Whether a mean was had: none is where no session lost (won)."""
    return x is not None and math.isfinite(x)


def losses_table(figures, max_loss):
    """The chance of each loss, the mean loss and gain, and the profit
    percentiles (``figures``: the run's answers, Result.answers()), in the
    summary's words: losses as positive amounts; each exact where solved,
    the run's sample beside it as the check, else sampled."""
    words = {"mean when lost": lambda v: f"loss {money(v)}" if _known(v) else "none lost",
             "mean when won": lambda v: f"gain {money(v)}" if _known(v) else "none won"}
    rows = _loss_rows(figures, max_loss)
    checked = any(f.check is not None for _, f in rows)
    body = []
    for label, f in rows:
        text = words.get(label, _pct if label.startswith("losing") else money)
        check = (f'<td class="num">{html.escape(text(f.check.value))}</td>'
                 if f.check is not None else "<td></td>" if checked else "")
        body.append(f'<tr><td>{html.escape(label)}</td><td class="num">'
                    f"{html.escape(text(f.value))}</td><td>{source(f)}</td>{check}</tr>")
    head = "<th>the run's sample (the check)</th>" if checked else ""
    return (f'<table id="losses"><tr><th>figure</th><th>value</th><th>exact or sampled</th>'
            f"{head}</tr>{''.join(body)}</table>")


def definitions():
    items = "".join(f"<dt>{html.escape(term)}</dt><dd>{html.escape(text)}</dd>"
                    for term, text in DEFINITIONS.items())
    return f'<dl id="definitions">{items}</dl>'
