"""The lab's files: the sessions' or the sweep's CSV and the figures' JSON
(the HTML report is present.report)."""
import csv
import io
import json
import math

import velmora_lab
from velmora_lab.figures import CELL_FIGURES, INTERVALS, answers, finite


REPORT_NAME = "lab-report.html"
# --csv writes at most this many sessions, one row each (about 60 bytes a row).
CSV_MAX_SESSIONS = 1_000_000
SESSION_COLUMNS = ("session", "outcome", "profit", "spins", "staked", "paid", "drawdown")
# The most rows of a solved --best the JSON lists (best_budget counts them all).
BEST_JSON_ROWS = 100
# The JSON's shape: 2 since its top-level figures are the answers (exact
# where the settings solve), the run's own under "sampled".
SCHEMA = 2


def _csv_text(header, rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    return out.getvalue()


def session_csv(arrays):
    """One row per session of a run's arrays (money in currency units)."""
    names = velmora_lab.OUTCOMES
    columns = [arrays[k].tolist() for k in SESSION_COLUMNS[2:]]
    rows = ([i, names[o], *(f"{v:.2f}" if isinstance(v, float) else v for v in values)]
            for i, (o, *values) in enumerate(zip(arrays["outcome"].tolist(), *columns)))
    return _csv_text(SESSION_COLUMNS, rows)


def _csv_number(x):
    return "" if x is None or (isinstance(x, float) and not math.isfinite(x)) else repr(x)


def cell_csv(sweep):
    """One row per sweep cell: its swept values, every sampled figure and its
    95 % interval, then where the cell's chain solves (``solved``) its exact
    figures (``*_exact``, empty where it does not), its states and whether
    the sampled success's interval misses the exact one (``check_misses``)."""
    figures = ("success_rate", "success_ci95", "mean_profit", "mean_profit_ci95",
               "profit_per_staked", "profit_per_staked_ci95", "mean_spins")
    header = sweep.keywords() + ["sessions"]
    for name in figures:
        header += [f"{name[:-5]}_low", f"{name[:-5]}_high"] if name.endswith("_ci95") else [name]
    header += ["solved"] + [f"{name}_exact" for name in CELL_FIGURES] + ["states",
                                                                          "check_misses"]
    header += list(velmora_lab.OUTCOMES) + ["interrupted"]
    rows = []
    for labels, cell in zip(sweep.labels(), sweep.cells):
        # A zero share as the number of per cent played.
        row = [f"{cell.settings['zero_share'] * 100:.12g}" if name == "zero-pct" else v
               for name, v in labels] + [cell.sessions]
        for name in figures:
            value = getattr(cell, name)
            row += [_csv_number(v) for v in value] if name.endswith("_ci95") else \
                [_csv_number(value)]
        answers = cell.answers()
        exact = cell.solved is not None
        row += [exact] + [_csv_number(answers[name].value) if answers[name].exact else ""
                          for name in CELL_FIGURES]
        row += [cell.solved["states"] if exact else "", answers["success_rate"].check_misses]
        rows.append(row + list(cell.outcomes.values()) + [cell.interrupted])
    return _csv_text(header, rows)


def answered_dict(result, solved):
    """The run's to_dict() with each figure the answer: the exact one where
    ``solved`` gives it (its interval [x, x]: the figure itself), else the
    run's; with the run's own figures under "sampled" (its paths aside, kept
    once above) and every figure as a Figure (value, interval, source, and
    beside an exact one its check) under "figures"."""
    data = result.to_dict()
    data["sampled"] = {k: v for k, v in data.items() if k != "paths"}
    figures = answers(result, solved)
    for name, fig in figures.items():
        if fig.exact:
            data[name] = fig.to_dict()["value"]
            if name in INTERVALS:
                data[INTERVALS[name]] = [data[name]] * 2
    data["figures"] = {name: fig.to_dict() for name, fig in figures.items()}
    return data


def figured_dict(cell):
    """A sweep cell's or --best row's to_dict() with its answers under
    "figures", as the top level's: each figure exact where its chain solved
    (a cell's sample beside it as the check), else its sample's."""
    return dict(cell.to_dict(), figures={name: fig.to_dict()
                                         for name, fig in cell.answers().items()})


def figures_json(result, solved, unsolved, units, series=None, references=None, best=None,
                 best_references=None, sweep=None):
    """--json's text: the run's figures, exact where the settings solve, the
    run's sample beside them and every exact one. ``series``: None without
    --series, else (the Series or None, its refusal)."""
    data = {"schema": SCHEMA, **answered_dict(result, solved)}
    # Every exact figure (the solve's wall-clock time is no figure of the
    # settings, and would make two runs' JSON differ); null, with the
    # solve's reason, where it refused.
    data["solved"] = None
    if solved is not None:
        data["solved"] = solved.to_dict()
        del data["solved"]["elapsed_seconds"]
    if unsolved is not None:
        data["solved_refused"] = unsolved
    data["best_base_unit"] = units
    if series is not None:
        in_a_row, refused = series
        data["series"] = in_a_row.to_dict() if in_a_row is not None else None
        if refused is not None:
            data["series_refused"] = refused
        elif "elapsed_seconds" in data["series"]:
            del data["series"]["elapsed_seconds"]   # as solved's: no figure of the settings
    if references is not None:
        data["references"] = references
    if best is not None:
        # A solved field has thousands of rows: the top ones (every tied one
        # too), and every row that raced wherever it ranks (the race chart's).
        top = len(best) if not best.solved else max(BEST_JSON_ROWS, len(best.level))
        raced = [i is not None for i in best.race_rows]
        shown = [r for r in range(len(best)) if r < top or raced[r]]
        data["best"] = [dict(figured_dict(best[r]), raced=raced[r], alike_candidates=[
            {k: best.candidates[i][k] for k in ("option", "progression", "zero_pct",
                                                "base_unit")} for i in best.groups[r]])
            for r in shown]
        data["best_budget"] = best.budget_dict()
        data["best_references"] = best_references
        if best.confirmed is not None:
            confirmed = best.confirmed.to_dict()
            confirmed.pop("paths", None)
            data["best_confirmed"] = confirmed
    if sweep is not None:
        data["sweep"] = sweep.to_dict()
        data["cells"] = [figured_dict(c) for c in sweep.cells]
    return json.dumps(finite(data), indent=1, allow_nan=False) + "\n"
