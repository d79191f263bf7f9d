"""The options checked before anything is played: a bad one (an output path
that cannot be written among them) exits with status 2 and plays nothing."""
import contextlib
import dataclasses
import importlib
import io
import os

import velmora_lab
from velmora_lab import options
from velmora_lab.grid import DEFAULT_MAX_CELLS, grid_size
from velmora_lab.ranking import MAX_BEST_PROGRESSIONS
from velmora_lab.series import check_bankroll
from velmora_lab.settings import exact_seeds_problem
from velmora_lab.cli.extras import INSTALL_EXTRAS, missing_extra
from velmora_lab.cli.grid import DEFAULT_REPORT_SWEEP, SWEEP_ORDER, Sweep
from velmora_lab.cli.parser import MAX_SWEEP_SESSIONS, build_parser
from velmora_lab.files import in_the_way, same_target, write_problem
from velmora_lab.present.output import REPORT_NAME


# A grid beyond this and MAX_SWEEP_SESSIONS (the API's own limits) is refused
# before anything is played.
MAX_CELLS = DEFAULT_MAX_CELLS


def _output_problem(opts):
    """Why an output path cannot be written, or None: checked before anything is
    played, so that a bad path is a bad option (status 2), not a failed run.
    The os.path checks, unlike pathlib's, answer a name too long as "no"."""
    named = []
    for flag, path in (("--json", opts.json), ("--csv", opts.csv)):
        if path is None:
            continue
        if os.path.isdir(path):
            return f"{flag} {path} is a folder, not a file"
        problem = write_problem(path)
        if problem:
            return f"{flag}: {problem}"
        named.append((flag, path))
    if opts.report is not None:
        if os.path.exists(opts.report) and not os.path.isdir(opts.report):
            return f"--report {opts.report} is a file, not a folder"
        page = opts.report / REPORT_NAME
        if os.path.isdir(page):
            return f"--report {opts.report}: {page} is a folder"
        problem = write_problem(page)
        if problem:
            return f"--report: {problem}"
        named.append(("--report", page))
    for i, (flag, path) in enumerate(named):
        for other, other_path in named[:i]:
            if same_target(other_path, path):
                return (f"{other} {other_path} and {flag} {path} are the same file; "
                        "give each its own")
        for other, other_path in named:
            if in_the_way(path, other_path):
                return f"{other} {other_path} needs {path} as a folder, and {flag} writes it"
    return None


def _sweep_axes(parser, opts):
    """{option name: [values]} of the grid, every value checked as its option is."""
    axes = {}
    for name, values in opts.sweep:
        if name in axes:
            parser.error(f"--sweep {name} is given twice; name each axis once")
        axes[name] = values
    return axes


def _grid_problem(axes, sessions):
    """Why the grid of these axes is too large to run, or None."""
    cells, over = grid_size([len(v) for v in axes.values()], sessions, MAX_CELLS,
                            MAX_SWEEP_SESSIONS)
    if over:
        dims = " x ".join(f"{len(axes[n])} {n}" for n in SWEEP_ORDER if n in axes)
        return (f"--sweep: the grid of {cells} cells ({dims}) at {sessions} sessions each "
                f"is too large to run; at most {MAX_CELLS} cells and {MAX_SWEEP_SESSIONS} "
                "sessions in all")
    return None


def _refused(settings, axes=(), searched=False, exact=False):
    """The problems of a run's (or a cell's) settings in one line, each field
    named by its option or by its sweep axis when swept; None when there are
    none."""
    texts = []
    for p in velmora_lab.problems(**settings, exact=exact):
        axis = p.field and options.flag(p.field)[2:]
        if axis in axes:
            texts.append(f"--sweep {axis}: {options.command_text(p)}")
        elif p.never_bets:
            # In play's words: it checks the unit before the run in these.
            texts.append(("--sweep: " if axes else "") + options.command_text(
                p, "the search's choice" if searched else "the base unit"))
        else:
            texts.append(("--sweep: " if axes else "") + options.command_text(p))
    return "; ".join(texts) or None


def _best_problem(axes):
    """Why --best's field over --sweep's ``axes`` would be too large to build, or None."""
    extra = len(axes.get("progression", ()))
    if extra > MAX_BEST_PROGRESSIONS:
        return (f"--best takes at most {MAX_BEST_PROGRESSIONS} progressions from --sweep "
                f"progression, not {extra}")
    # (The solved field's size is bounded by these and MAX_BEST_UNITS: best() checks it.)
    return None


def _bankroll_problem(opts, settings):
    """Why --bankroll cannot be played, or None: it needs --series, and at
    least the balance (its form is --balance's, read by the same type)."""
    if opts.series is None:
        return "--bankroll needs --series K: the sessions it plays one after another"
    try:
        check_bankroll(opts.bankroll, settings["balance"], "--bankroll", "--balance")
    except ValueError as e:
        return str(e)
    return None


@dataclasses.dataclass(frozen=True)
class RunPlan:
    """One run of the command, checked and resolved once by parse_args: the
    phases read it and change nothing in it (what they find travels apart)."""
    settings: dict          # simulate()'s settings, the base unit chosen
    searched: object        # the base-unit search's estimate, None for --base-unit
    zero_pct: str           # --zero-pct as typed (the header's notes read it)
    chips: list
    sessions: int
    seed: int
    threads: object
    exact: bool
    series: object
    bankroll: object        # --bankroll, checked against the balance; None for none
    axes: dict              # --sweep's axes as given
    grid: object            # the grid played (a cli.grid.Sweep without cells), or None
    sweep_sessions: int
    best: bool
    objective: str
    budget: int
    max_risk: object
    json: object            # a path, None for none or for --json -
    json_stdout: bool       # --json -: the JSON alone on stdout
    csv: object
    report: object
    quiet: bool
    progress: object


def parse_args(argv=None):
    """The run plan of the command line: its options checked, the settings
    to play resolved; a bad option ends the command (status 2)."""
    parser = build_parser()
    opts = parser.parse_args(argv)
    options.check(parser, opts)
    # --json -: the JSON alone on stdout.
    json_stdout = opts.json is not None and str(opts.json) == "-"
    if json_stdout:
        opts.json = None
    if opts.exact:
        problem = exact_seeds_problem(opts.seed, opts.sessions)
        if problem:
            parser.error(problem)
    if opts.report is not None:
        # What the report draws with, found now, not after the sessions are played.
        try:
            importlib.import_module("velmora_lab.present.report")
        except ImportError as e:
            missing = missing_extra(e)
            if missing is None:
                raise
            options.refuse(parser, f"--report needs {missing}, which is not installed: "
                                   f"{INSTALL_EXTRAS}")
    given_axes = _sweep_axes(parser, opts)
    # The grid played: the one asked for, else the report's default one.
    axes = given_axes or (DEFAULT_REPORT_SWEEP if opts.report is not None else {})
    problem = (_grid_problem(axes, opts.sweep_sessions) if axes else None) or \
        _output_problem(opts)
    if problem:
        options.refuse(parser, problem)
    searched = None
    base_unit = opts.base_unit
    if base_unit is None:
        # The search's own "please wait" line is for the host's console.
        with contextlib.redirect_stdout(io.StringIO()):
            base_unit, searched = options.search_base_unit(opts)
    settings = options.lab_settings(opts, base_unit)
    problem = _refused(settings, searched=searched is not None, exact=opts.exact)
    if problem:
        options.refuse(parser, problem)
    problem = None if opts.bankroll is None else _bankroll_problem(opts, settings)
    if problem:
        options.refuse(parser, problem)
    if opts.best:
        problem = _best_problem(given_axes)
        if problem:
            options.refuse(parser, problem)
    grid = Sweep(axes, settings, default=not given_axes) if axes else None
    if grid is not None:
        for cell in grid.cell_settings():
            problem = _refused(cell, axes)
            if problem:
                options.refuse(parser, problem)
    return RunPlan(settings=settings, searched=searched, zero_pct=opts.zero_pct,
                   chips=opts.chips, sessions=opts.sessions, seed=opts.seed,
                   threads=opts.threads, exact=opts.exact, series=opts.series,
                   bankroll=opts.bankroll,
                   axes=given_axes, grid=grid, sweep_sessions=opts.sweep_sessions,
                   best=opts.best, objective=opts.objective, budget=opts.budget,
                   max_risk=opts.max_risk, json=opts.json, json_stdout=json_stdout,
                   csv=opts.csv, report=opts.report, quiet=opts.quiet, progress=opts.progress)
