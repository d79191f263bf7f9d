"""The lab's run, phase by phase: the header, the sessions and their summary,
the references, the series, the sweep and the search, then the files. A
phase the API refuses (its own limits) ends the run with status 2; after an
interruption the phases that would start new work are left out."""
import contextlib
import copy
import io
import sys
import types

import velmora_lab
from velmora_lab import DEFAULT_LIMITS, _engine, options, references, texts
from velmora_lab.base_units import best_base_unit
from velmora_lab.cli.grid import AXIS_READ
from velmora_lab.files import write_atomic
from velmora_lab.present import output
from velmora_lab.present.rows import (best_play_command, best_unit_row, best_why,
                                      bold_beats_rows, reference_beats, reference_rows,
                                      summary_rows)
from velmora_lab.present.terminal import print_best, print_rows, print_series, print_sweep
from velmora_lab.settings import SETTING_NAMES
from velmora_lab.solve import COMMAND_WORK

# Per-session arrays for the report's histograms cost about 41 bytes a session;
# above this many the histograms come from a separate sample of SAMPLE sessions.
MAX_ARRAY_SESSIONS = 5_000_000
SAMPLE_SESSIONS = 1_000_000
REPORT_PATHS = 40
# The flat-betting reference may play this share of the run's own spins.
REFERENCE_SPIN_SHARE = 0.04


class Refused(Exception):
    """The API refused a phase's work: the message follows "lab: error: "."""


class Figures(types.SimpleNamespace):
    """What the phases found, for the phases after them and the files."""


def refusal(error):
    """A solve's refusal as the command says it: the command samples such
    settings itself, so without the advice to sample them."""
    return str(error).removesuffix(_engine.SAMPLE_ADVICE)


def solve_settings(settings):
    """The exact figures of the run's settings (velmora_lab.solve) and None,
    or None and the solve's reason for refusing them (above its cap on the
    chain's states: such settings are only sampled)."""
    try:
        return velmora_lab.solve(**settings, max_work=COMMAND_WORK), None
    except ValueError as e:
        return None, refusal(e)


def make_references(settings, result, plan, solved=None):
    """The references of a run and the flat sessions they played (a small
    share of the run's cost). ``solved``: the settings' Solved, where they
    solve (solved_run's stand-in for a run carries its own)."""
    n = references.flat_sessions(settings, REFERENCE_SPIN_SHARE * result.spins_total,
                                 result.sessions, plan.seed, plan.threads)
    if solved is None:
        solved = getattr(result, "solved", None)
    return references.references(settings, result, n, plan.seed, threads=plan.threads,
                                 progress=False, solved=solved), n


def solved_run(settings, sessions):
    """The solved best as the references and their lines read a run: its exact
    figures (each interval the figure itself), scaled to ``sessions`` sessions.
    best() solved it within a smaller budget than the commands'."""
    x = velmora_lab.solve(**settings, max_work=COMMAND_WORK)
    return types.SimpleNamespace(
        sessions=sessions, staked=x.mean_staked * sessions, spins_total=x.mean_spins * sessions,
        success_rate=x.success_rate, success_ci95=[x.success_rate, x.success_rate],
        mean_profit=x.mean_profit, mean_profit_ci95=[x.mean_profit, x.mean_profit], solved=x)


def say_header(plan, say):
    """The settings played and how, before the first session."""
    settings = plan.settings
    say(f"Velmora lab: {options.describe(settings)}")
    for note in options.zero_notes(plan.zero_pct, settings):
        say(f"  {note}")
    if plan.searched is not None:
        say(f"  base unit {settings['base_unit']}: the base-unit search's choice over the chips "
            f"{', '.join(map(str, plan.chips))}")
    if tuple(settings["limits"]) != tuple(DEFAULT_LIMITS):
        say("  table limits " + ", ".join(f"{kind} {limit}" for kind, limit in
                                          zip(velmora_lab.LIMIT_KINDS, settings["limits"])))
    if plan.exact:
        how = (f"exact mode: table seeds {plan.seed} to {plan.seed + plan.sessions - 1} in a "
               "row, one thread")
    else:
        how = texts.count(plan.threads, "thread") if plan.threads else "every core"
    say(f"  {texts.count(plan.sessions, 'session')}, seed {plan.seed}, {how}", flush=True)


def play_sessions(plan, progress):
    """The run's sessions and their summary, with the exact figures beside them."""
    settings = plan.settings
    report = plan.report is not None
    csv_sessions = plan.csv is not None and (plan.grid is None or plan.grid.default)
    # The report's histograms need numpy's arrays; the CSV's rows only the
    # standard library's (a plain install has no numpy).
    arrays = True if report and plan.sessions <= MAX_ARRAY_SESSIONS else \
        "array" if csv_sessions and plan.sessions <= output.CSV_MAX_SESSIONS else False
    try:
        result = velmora_lab.simulate(**settings, sessions=plan.sessions, seed=plan.seed,
                                      threads=plan.threads, arrays=arrays, exact=plan.exact,
                                      paths=REPORT_PATHS if report else 0, progress=progress)
    except (ValueError, OverflowError) as e:  # the API's own limits
        raise Refused(e) from None
    # The exact figures of the same settings; above the solve's cap, sampled only.
    solved, unsolved = solve_settings(settings)
    shown = summary_rows(result, solved, unsolved)
    units = best_base_unit(settings)
    shown.insert(len(shown) - 1, best_unit_row(units, settings, solved, plan.searched is not None))
    print("Summary")
    print_rows(shown)
    if result.interrupted:
        print(f"Interrupted: the figures cover the {result.sessions:,} sessions finished "
              f"of {result.requested:,}.", flush=True)
    return Figures(result=result, solved=solved, unsolved=unsolved, units=units, rows=shown,
                   interrupted=result.interrupted, refs=None, series=None, sweep=None,
                   found=None, best_refs=None, best_rows=None, json_text=None)


def play_references(plan, fig):
    refs, flat_n = make_references(plan.settings, fig.result, plan, fig.solved)
    print("References on the same table, goal and floor")
    print_rows(reference_rows(refs, fig.result, flat_n, fig.solved))
    fig.refs = refs


def play_series(plan, fig):
    in_a_row = refused = None
    try:
        in_a_row = velmora_lab.series(plan.series, **plan.settings, bankroll=plan.bankroll,
                                      max_work=COMMAND_WORK)
    except ValueError as e:   # the solve's cap, or a total's or bankroll's grid above the cap
        refused = refusal(e)
    print_series(plan.series, plan.settings, in_a_row, refused)
    fig.series = (in_a_row, refused)


def play_sweep(plan, fig, progress):
    settings = plan.settings
    # The plan's grid stays as planned; the cells played go on a copy of it.
    sweep = copy.copy(plan.grid)
    try:
        cells = velmora_lab.sweep(**sweep.kwargs(), balance=settings["balance"],
                                  chips=settings["chips"], limits=settings["limits"],
                                  sessions=plan.sweep_sessions, seed=plan.seed,
                                  threads=plan.threads, progress=progress,
                                  max_work=COMMAND_WORK)
    except (ValueError, OverflowError) as e:  # the API's own grid limits
        raise Refused(f"--sweep: {e}") from None
    sweep.cells = list(cells)
    sweep.interrupted = bool(cells.interrupted) or any(c.interrupted for c in sweep.cells)
    fig.sweep = sweep
    if sweep.cells:
        print_sweep(sweep, plan.sweep_sessions)
    if sweep.interrupted:
        fig.interrupted = True
        done = sum(not c.interrupted for c in sweep.cells)
        print(f"Interrupted: the sweep finished {done} of {len(sweep.labels())} cells.",
              flush=True)


def play_best(plan, fig, progress):
    settings = plan.settings
    extra = [AXIS_READ["progression"](v) for v in plan.axes.get("progression", ())]
    try:
        found = velmora_lab.best(balance=settings["balance"], goal=settings["goal"],
                                 max_loss=settings["max_loss"], chips=settings["chips"],
                                 limits=settings["limits"], progressions=extra,
                                 objective=plan.objective, budget=plan.budget,
                                 seed=plan.seed, threads=plan.threads, progress=progress,
                                 max_risk=plan.max_risk)
    except ValueError as e:  # the search's own limits
        raise Refused(f"--best: {e}") from None
    fig.found = found
    print_best(found)
    if found.winner is not None and not found.interrupted:
        print(f"  play it: {best_play_command(found[0].settings)}")
        print(f"  {best_why(found[0])}")
    solved_best = (found.solved and found.decided and not found.interrupted
                   and getattr(found[0], "exact", False))
    if solved_best or (found.confirmed is not None and not found.interrupted):
        played = found[0].settings
        top = {k: played[k] for k in SETTING_NAMES if k in played}
        # The references are sized as for a run of --sessions sessions of the
        # solved best; a raced best's figures are those of its fresh-seed run.
        best_run = solved_run(top, plan.sessions) if solved_best else found.confirmed
        fig.best_refs, flat_n = make_references(top, best_run, plan)
        print("References for the best settings" + (" (solved)" if solved_best else ""))
        fig.best_rows = reference_rows(fig.best_refs, best_run, flat_n)
        print_rows(fig.best_rows)
        risks = None if found.max_risk is None else references.reference_risks(top)
        beats = reference_beats(fig.best_refs, best_run, found.objective, found.max_risk, risks)
        for line in beats:
            print(f"  {line}")
        # The report gives these references as printed: the lines under them too.
        fig.best_rows = fig.best_rows + [("", line) for line in beats]
    elif found and not found.interrupted:
        # No winner: bold play (exact, the table's alone) may still beat every row.
        beats = bold_beats_rows(found, settings)
        for line in beats:
            print(f"  {line}")
        fig.best_rows = [("", line) for line in beats] or None
    if found.interrupted:
        fig.interrupted = True


def write_files(plan, fig, say, progress):
    """The files asked for, each whole or not at all: [(what, path written)]."""
    settings = plan.settings
    result = fig.result
    written = []
    if plan.json is not None or plan.json_stdout:
        text = output.figures_json(result, fig.solved, fig.unsolved, fig.units,
                                   series=fig.series, references=fig.refs, best=fig.found,
                                   best_references=fig.best_refs, sweep=fig.sweep)
        if plan.json_stdout:
            fig.json_text = text      # main() prints it, alone, on stdout
        else:
            plan.json.parent.mkdir(parents=True, exist_ok=True)
            written.append(("json", write_atomic(plan.json, text.encode())))
    # The cells of a sweep asked for; else (the report's own sweep too) the sessions.
    cells = fig.sweep if fig.sweep is not None and not fig.sweep.default else None
    if plan.csv is not None and (cells is not None or not fig.interrupted or result.arrays):
        if cells is not None:
            text = output.cell_csv(cells)
        else:
            arrays = result.arrays
            most = output.CSV_MAX_SESSIONS
            if arrays is None or result.sessions > most:
                say(f"  csv: the first {most:,} sessions only, played again with "
                    "the same settings and seed (the most it writes)")
                arrays = velmora_lab.simulate(**settings, sessions=most,
                                              seed=plan.seed, threads=plan.threads,
                                              arrays="array", exact=plan.exact,
                                              progress=progress).arrays
            text = output.session_csv(arrays)
        plan.csv.parent.mkdir(parents=True, exist_ok=True)
        written.append(("csv", write_atomic(plan.csv, text.encode())))
    if plan.report is not None:
        written.append(("report", write_report(plan, fig, progress)))
    return written


def write_report(plan, fig, progress):
    from velmora_lab.present import report
    result = fig.result
    sample = result
    if result.arrays is None and not fig.interrupted:
        sample = velmora_lab.simulate(**plan.settings, sessions=SAMPLE_SESSIONS, seed=plan.seed,
                                      threads=plan.threads, arrays=True, paths=REPORT_PATHS,
                                      progress=progress)
    solved = fig.solved if fig.solved is not None else ValueError(fig.unsolved)
    series = None
    if fig.series is not None:
        in_a_row, refused = fig.series
        series = in_a_row if in_a_row is not None else ValueError(refused)
    page = report.render(result, plan.settings, sweep=fig.sweep, sample=sample,
                         rows=fig.rows, references=fig.refs, best=fig.found,
                         best_references=fig.best_rows, solved=solved, series=series)
    plan.report.mkdir(parents=True, exist_ok=True)
    return write_atomic(plan.report / output.REPORT_NAME, page.encode())


def run(plan):
    """The run of a plan (cli.check.parse_args): its exit status."""
    return _run(plan)[0]


def _run(plan):
    """The run of a plan: (exit status, the JSON text of --json -, or None)."""
    # --quiet: the result lines only; the header, notes and file names go.
    say = (lambda *args, **kw: None) if plan.quiet else print
    progress = plan.progress if plan.progress is not None else (False if plan.quiet else None)
    say_header(plan, say)
    try:
        fig = play_sessions(plan, progress)
        if not fig.interrupted:
            play_references(plan, fig)
        if plan.series is not None:
            play_series(plan, fig)
        if plan.grid is not None and not fig.interrupted:
            play_sweep(plan, fig, progress)
        if plan.best and not fig.interrupted:
            play_best(plan, fig, progress)
    except Refused as e:
        print(f"lab: error: {e}", file=sys.stderr)
        return 2, None
    for what, path in write_files(plan, fig, say, progress):
        say(f"  {what + ':':8s}{path}")
    return 130 if fig.interrupted else 0, fig.json_text


def run_quietly(plan):
    """run() with nothing on stdout but the JSON of --json -."""
    stdout = sys.stdout
    with contextlib.redirect_stdout(io.StringIO()):
        status, json_text = _run(plan)
    if json_text is not None:
        print(json_text, end="", file=stdout, flush=True)
    return status
