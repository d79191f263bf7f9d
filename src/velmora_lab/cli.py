"""./scripts/lab: play the Velmora settings of ./scripts/play over many sessions,
print the summary, and on request a sweep, the JSON figures and the HTML report.

Bad options (an output path that cannot be written among them) exit with
status 2 before anything is played or written, a write that fails while
running (or an engine that cannot start) with status 1, Ctrl-C with 130 after
the summary of the sessions finished so far. Output files go
through velmora_lab.files.write_atomic: a regular file is replaced whole, a
FIFO or device written through.
"""
import argparse
import contextlib
import csv
import importlib
import io
import itertools
import json
import math
import os
import pathlib
import re
import sys
import textwrap
import time
import types
from decimal import Decimal, InvalidOperation

import velmora_lab
from velmora_lab import DEFAULT_LIMITS, _stats, options, texts
from velmora_lab.ranking import DEFAULT_BEST_BUDGET
from velmora_lab.figures import OBJECTIVES, finite
from velmora_lab.settings import SEED_BOUND
from velmora_lab.simulation import MAX_SESSIONS
from velmora_lab.grid import DEFAULT_MAX_CELLS, DEFAULT_SESSION_BUDGET, grid_size, unique
from velmora_lab.files import (in_the_way, os_error_status, same_target, write_atomic,
                               write_problem)
from velmora_lab.solve import COMMAND_WORK
from velmora_lab.terms import DEFINITIONS
from velmora_lab.texts import percent as _pct

DEFAULT_SESSIONS = 100_000
DEFAULT_SWEEP_SESSIONS = 20_000
# Threads beyond the cores only wait; this many can always be started.
MAX_THREADS = 256
# A grid beyond these (the API's own limits) is refused before anything is played.
MAX_CELLS = DEFAULT_MAX_CELLS
MAX_SWEEP_SESSIONS = DEFAULT_SESSION_BUDGET
# Per-session arrays for the report's histograms cost about 41 bytes a session;
# above this many the histograms come from a separate sample of SAMPLE sessions.
MAX_ARRAY_SESSIONS = 5_000_000
SAMPLE_SESSIONS = 1_000_000
REPORT_PATHS = 40
# --csv writes at most this many sessions, one row each (about 60 bytes a row).
CSV_MAX_SESSIONS = 1_000_000
SESSION_COLUMNS = ("session", "outcome", "profit", "spins", "staked", "paid", "drawdown")
# The flat-betting reference may play this share of the run's own spins.
REFERENCE_SPIN_SHARE = 0.04
REPORT_NAME = "lab-report.html"
HELP_WIDTH = 78

# --sweep AXIS=VALUES: the axis names are the options' names; progression
# values are split at ';' because each value is itself a comma list.
AXES = {  # option name: (simulate keyword, value separator, per-value check)
    "option": ("option", ",", options.option),
    "progression": ("progression", ";", options.progression),
    "zero-pct": ("zero_pct", ",", options.zero_pct),
    "base-unit": ("base_unit", ",", options.amount),
    "goal": ("goal", ",", options.amount),
    "max-loss": ("max_loss", ",", options.amount),
}
# How the run reads an axis value given as the form's text.
AXIS_READ = {"progression": lambda v: options.read_form(progression=v)[1],
             "zero-pct": lambda v: options.read_form(zero_pct=v)[2]}
# velmora_lab.sweep's grid order
SWEEP_ORDER = ("option", "progression", "zero-pct", "base-unit", "goal", "max-loss")
DEFAULT_REPORT_SWEEP = {"option": [1, 2], "zero-pct": ["0", "10", "20"]}


def whole_number(text):
    """A count as typed: digits, or a whole number in any notation that
    amounts take (1e6, 2.5e3); None when it is neither."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        d = Decimal(text.strip())
    except InvalidOperation:
        return None
    if not d.is_finite() or d != d.to_integral_value() or abs(d.adjusted()) > 100:
        return None
    return int(d)


def _count(highest):
    """An argparse type: a whole number from 1 to ``highest``."""
    def count(text):
        n = whole_number(text)
        if n is None:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number")
        if n < 1:
            raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
        if n > highest:
            raise argparse.ArgumentTypeError(f"{text!r} is above the maximum {highest:,}")
        return n
    return count


def _sweep_axis(text):
    name, eq, values = text.partition("=")
    name = name.strip()
    if not eq:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not AXIS=VALUES (e.g. option=1,2 or progression=\"2;2,3;[3,3,4]\")")
    if name not in AXES:
        raise argparse.ArgumentTypeError(
            f"{name!r} is not an axis (choose from {', '.join(AXES)})")
    _, sep, check = AXES[name]
    pieces = [p for p in values.split(sep) if p.strip()]
    if not pieces:
        raise argparse.ArgumentTypeError(f"{name}= names no values")
    try:
        values = [check(p) for p in pieces]
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError(f"{name}: {e}") from None
    # A value the run reads as an earlier one is played once, where first named.
    read = [AXIS_READ.get(name, lambda v: v)(v) for v in values]
    keep = unique(read)
    kept = AxisValues(values[read.index(k)] for k in keep)
    kept.merged = [(v, values[read.index(r)]) for j, (v, r) in enumerate(zip(values, read))
                   if read.index(r) != j]
    return name, kept


class AxisValues(list):
    """A sweep axis's values, each once; ``merged``: [(value, the earlier
    value it plays as)] of the values given that the run reads as an earlier
    one, which the sweep notes."""
    merged = ()


def _wrapped(text, indent=""):
    return textwrap.fill(text, HELP_WIDTH, initial_indent=indent, subsequent_indent=indent,
                         break_on_hyphens=False)


def definitions_help():
    """The terms of the summary, one definition each, for --help."""
    return "\n".join(textwrap.fill(f"{term}: {text}", HELP_WIDTH, initial_indent="  ",
                                    subsequent_indent="    ", break_on_hyphens=False)
                     for term, text in DEFINITIONS.items())


def build_parser():
    description = ("Play the Velmora settings of ./scripts/play over many sessions, exactly "
                   "as the live run plays them on the simulated table, and summarise them: "
                   "outcomes, success rate with its 95 % interval, profit, losses, spins, "
                   "drawdown, and references on the same table (flat betting, bold play, "
                   "the bound no strategy can beat).")
    epilog = ("Amounts take at most 2 decimals; counts are whole numbers, also as 1e6. A "
              "sweep axis is --sweep AXIS=VALUES with AXIS one of %s; values are "
              "comma-separated, progressions semicolon-separated (--sweep option=1,2 --sweep "
              "progression=\"2;2,3;[3,3,4]\" --sweep zero-pct=0,10). A FIFO or device given "
              "as a file (/dev/null, /dev/stdout) is written through, a symlink's target "
              "replaced. Bad options (an output path that cannot be written among them) exit "
              "with status 2 before anything is played, a write that fails while running "
              "with status 1, Ctrl-C with 130." % ", ".join(AXES))
    p = options.Parser(
        prog="lab", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_wrapped(description),
        epilog=_wrapped(epilog) + "\n\nterms of the summary:\n" + definitions_help())
    options.add_form_options(p)
    options.add_run_options(p)
    options.add_table_options(p)
    g = p.add_argument_group("the lab")
    g.add_argument("--sessions", type=_count(MAX_SESSIONS), default=DEFAULT_SESSIONS,
                   metavar="N", help=f"sessions to play, at most {MAX_SESSIONS:,}; default "
                                     f"{DEFAULT_SESSIONS}")
    g.add_argument("--threads", type=_count(MAX_THREADS), default=None, metavar="T",
                   help=f"threads to play them on, at most {MAX_THREADS}; default every core "
                        "(the figures do not depend on it)")
    g.add_argument("--sweep", type=_sweep_axis, action="append", default=[],
                   metavar="AXIS=VALUES",
                   help="also play a grid: each --sweep names one axis and its values; the "
                        "other settings are those above")
    g.add_argument("--sweep-sessions", type=_count(MAX_SWEEP_SESSIONS),
                   default=DEFAULT_SWEEP_SESSIONS,
                   metavar="N", help=f"sessions per sweep cell; default {DEFAULT_SWEEP_SESSIONS}")
    g.add_argument("--exact", action="store_true",
                   help="exact mode: consecutive table seeds --seed, --seed + 1, ... with the "
                        "strategy's picks from one generator, as the live run plays them "
                        "one after another (one thread, slower)")
    g.add_argument("--best", action="store_true",
                   help="also search the strategy's own settings for this balance, goal and "
                        "maximum loss: both options, a built-in list of progressions (and those "
                        "of --sweep progression=...), zero shares 0, 5, 10, 20 %% and every "
                        "chip as the base unit (leaving out those that cannot bet or that the "
                        "table can refuse), raced in rounds of doubling sessions until the "
                        "leader's interval clears every other row's or --budget is spent (then "
                        "no winner is named); prints the top five")
    g.add_argument("--objective", choices=tuple(OBJECTIVES), default="success",
                   help="what --best maximises: the success rate (default) or the mean profit")
    g.add_argument("--max-risk", type=_share, default=None, metavar="P",
                   help="--best ranks only the settings whose solved chance of losing at least "
                        "half the maximum loss stays below P (a fraction, or a percentage "
                        "with %%)")
    g.add_argument("--budget", type=_count(MAX_SESSIONS), default=DEFAULT_BEST_BUDGET,
                   metavar="SPINS", help=f"spins --best may play in all; default "
                                         f"{DEFAULT_BEST_BUDGET:.0e}")
    g.add_argument("--series", type=_count(velmora_lab.MAX_SERIES), default=None, metavar="K",
                   help="also give, exactly, the total profit of K sessions played one after "
                        "another, each from the same balance: the chance of being behind, the "
                        "total's percentiles and mean, the hours at the table (K at most "
                        f"{velmora_lab.MAX_SERIES})")
    g.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show a progress bar on stderr (default: for a long run on a terminal, "
                        "not with --quiet)")
    g.add_argument("--quiet", action="store_true",
                   help="print only the result lines: no header, no progress, no file names")
    g = p.add_argument_group("files")
    g.add_argument("--json", type=pathlib.Path, default=None, metavar="FILE",
                   help="write the figures (and the sweep's cells) as JSON into FILE (its folder "
                        "created if missing); --json - prints only the JSON, on stdout")
    g.add_argument("--csv", type=pathlib.Path, default=None, metavar="FILE",
                   help=f"write one row per session ({', '.join(SESSION_COLUMNS)}; the first "
                        f"{CSV_MAX_SESSIONS:,} sessions at most) into FILE, or after a sweep "
                        "one row per cell with every figure and its 95 %% interval")
    g.add_argument("--report", type=pathlib.Path, default=None, metavar="DIR",
                   help=f"write {REPORT_NAME}, one self-contained HTML file with the summary "
                        "and charts, into DIR (created if missing); without --sweep it "
                        "plays a small default sweep: option 1,2 x zero-pct 0,10,20")
    return p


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


def lab_extras():
    """The distributions of the lab extra (velmora[lab]), by import name."""
    from importlib import metadata
    try:
        wanted = metadata.requires("velmora") or ()
    except metadata.PackageNotFoundError:   # not installed as a distribution: no hint to give
        return set()
    names = set()
    for req in wanted:
        name, _, marker = req.partition(";")
        if re.search(r"""extra\s*==\s*["']lab["']""", marker):
            names.add(re.match(r"\s*([A-Za-z0-9_.-]*)", name).group(1).lower())
    return names


def missing_extra(error):
    """The lab extra's module an ImportError lacks, or None."""
    name = (getattr(error, "name", None) or "").split(".")[0].lower()
    return name if isinstance(error, ModuleNotFoundError) and name in lab_extras() else None


INSTALL_EXTRAS = "pip install 'velmora[lab]'"


def _best_problem(opts):
    """Why --best's field would be too large to build, or None."""
    from velmora_lab.ranking import MAX_BEST_PROGRESSIONS
    extra = len(opts.axes.get("progression", ()))
    if extra > MAX_BEST_PROGRESSIONS:
        return (f"--best takes at most {MAX_BEST_PROGRESSIONS} progressions from --sweep "
                f"progression, not {extra}")
    # (The solved field's size is bounded by these and MAX_BEST_UNITS: best() checks it.)
    return None


def parse_args(argv=None):
    """The checked options, with the settings to play (opts.settings) resolved."""
    parser = build_parser()
    opts = parser.parse_args(argv)
    options.check(parser, opts)
    # --json -: the JSON alone on stdout.
    opts.json_stdout = opts.json is not None and str(opts.json) == "-"
    if opts.json_stdout:
        opts.json = None
    if opts.exact and opts.seed + opts.sessions >= SEED_BOUND:
        parser.error("--exact plays the table seeds --seed to --seed + --sessions - 1, "
                     "which must be below 2**63 in size")
    if opts.report is not None:
        # What the report draws with, found now, not after the sessions are played.
        try:
            importlib.import_module("velmora_lab.report")
        except ImportError as e:
            missing = missing_extra(e)
            if missing is None:
                raise
            options.refuse(parser, f"--report needs {missing}, which is not installed: "
                                   f"{INSTALL_EXTRAS}")
    opts.axes = _sweep_axes(parser, opts)
    # The grid played: the one asked for, else the report's default one.
    axes = opts.axes or (DEFAULT_REPORT_SWEEP if opts.report is not None else {})
    problem = (_grid_problem(axes, opts.sweep_sessions) if axes else None) or \
        _output_problem(opts)
    if problem:
        options.refuse(parser, problem)
    opts.searched = None
    base_unit = opts.base_unit
    if base_unit is None:
        # The search's own "please wait" line is for the host's console.
        with contextlib.redirect_stdout(io.StringIO()):
            base_unit, opts.searched = options.search_base_unit(opts)
    opts.settings = options.lab_settings(opts, base_unit)
    problem = _refused(opts.settings, searched=opts.searched is not None, exact=opts.exact)
    if problem:
        options.refuse(parser, problem)
    if opts.best:
        problem = _best_problem(opts)
        if problem:
            options.refuse(parser, problem)
    opts.grid = Sweep(axes, opts.settings, default=not opts.axes) if axes else None
    if opts.grid is not None:
        for cell in opts.grid.cell_settings():
            problem = _refused(cell, axes)
            if problem:
                options.refuse(parser, problem)
    return opts


# -- output ---------------------------------------------------------------------

def _num(x, digits=2):
    return texts.amount(x, digits)


def _interval(ci, digits=2):
    return f"95 % interval {_num(ci[0], digits)} to {_num(ci[1], digits)}"


def solve_settings(settings):
    """The exact figures of the run's settings (velmora_lab.solve) and None,
    or None and the solve's reason for refusing them (above its cap on the
    chain's states: such settings are only sampled)."""
    try:
        return velmora_lab.solve(**settings, max_work=COMMAND_WORK), None
    except ValueError as e:
        return None, str(e)


def summary_rows(r, solved=None, unsolved=None):
    """(label, text) rows of the summary, for the terminal and the report.
    With ``solved`` (a velmora_lab.Solved of the same settings) each figure
    the chain gives is shown exact, the sampled run beside it as a check;
    with ``unsolved`` (the solve's refusal) one row says every figure is
    sampled."""
    if solved is not None:
        return _solved_summary_rows(r, solved)
    low, high = r.success_ci95
    rows = [("sessions", f"{r.sessions:,}" + (f" of {r.requested:,} (interrupted)"
                                              if r.interrupted else ""))]
    for label, count in r.outcomes.items():
        if count or label in ("Won", "Lost"):
            share = count / r.sessions if r.sessions else math.nan
            rows.append((f"  {label}", f"{count:,} ({_pct(share)})"))
    rows += [
        ("success rate", f"{_pct(r.success_rate)} (95 % interval {_pct(low)} to {_pct(high)})"),
        ("profit", f"mean {_num(r.mean_profit)} ({_interval(r.mean_profit_ci95)}), median "
                   f"{_num(r.median_profit)} {options.CURRENCY}"),
        ("profit percentiles", ", ".join(f"{q}: {_num(v)}"
                                         for q, v in r.profit_percentiles.items())),
        ("losing at least", ", ".join(f"{_num(amount)}: {_pct(share)}"
                                      for amount, share in r.loss_at_least)
         + " (" + ", ".join(f"{amount / r.settings['max_loss'] * 100:g}"
                            for amount, _ in r.loss_at_least) + " % of the maximum loss)"),
        ("mean when lost, won", _lost_won(r)),
        ("per unit staked", f"{_num(r.profit_per_staked, 5)} "
                            f"({_interval(r.profit_per_staked_ci95, 5)}; the wheel's -1/37 = "
                            f"{_num(r.wheel_edge, 5)})"),
        ("spins", f"mean {_num(r.mean_spins, 1)}, median {_num(r.median_spins, 0)}, "
                  f"99th percentile {_num(r.p99_spins, 0)}"),
        ("worst drawdown", f"mean {_num(r.mean_drawdown)}, 99th percentile "
                           f"{_num(r.p99_drawdown)} {options.CURRENCY}"),
        ("longest run without a win", f"{r.longest_no_win:,} spins"),
        ("largest stake", f"mean {_num(r.mean_largest_stake)}, 99th percentile "
                          f"{_num(r.p99_largest_stake)} {options.CURRENCY} (all chips of a spin)"),
        ("table time", f"mean {_duration(r.mean_table_seconds)} a session by the "
                       f"table's clock; mean loss {_num(r.mean_loss_per_hour)} "
                       f"{options.CURRENCY} an hour"),
        ("staked, paid", f"{_num(r.staked)}, {_num(r.paid)} {options.CURRENCY}"),
    ]
    per_spin = r.elapsed_seconds * 1e9 / r.spins_total if r.spins_total else math.nan
    rows.append(("time", f"{r.elapsed_seconds:.3f} s for {r.spins_total:,} spins, "
                         f"{_num(per_spin, 1)} ns per spin (wall clock)"))
    if unsolved is not None:
        rows.insert(0, ("exact figures", f"none: {unsolved}; every figure below is sampled"))
    return rows


EXACT = "exact"
# Between an exact figure and the sampled one: a column's gap.
SAMPLED = "; sampled  "


def _solved_summary_rows(r, s):
    """summary_rows() with the solved figures first, each with ", exact", and
    the sampled one beside it; the path figures stay sampled only."""
    cur = options.CURRENCY
    sampled = dict(summary_rows(r))
    low, high = r.success_ci95
    rows = [("exact figures", f"solved over the chain's {s.states:,} states; the sampled "
                              "figure beside each is a check"),
            ("sessions", sampled["sessions"])]
    for label, p in s.outcomes.items():
        count = r.outcomes.get(label, 0)
        if p or count or label in ("Won", "Lost"):
            shown = sampled.get("  " + label, "0 (0.00 %)")
            rows.append((f"  {label}", f"{_pct(p)}, {EXACT}{SAMPLED}{shown}"))
    spins = f"mean {_num(s.mean_spins, 1)}"
    if math.isfinite(s.median_spins) and math.isfinite(s.p99_spins):
        spins += f", median {_num(s.median_spins, 0)}, 99th percentile {_num(s.p99_spins, 0)}"
    rows += [
        ("success rate", f"{_pct(s.success_rate)}, {EXACT}{SAMPLED}{_pct(r.success_rate)} "
                         f"(95 % interval {_pct(low)} to {_pct(high)})"),
        ("profit", f"mean {_num(s.mean_profit)}, median {_num(s.median_profit)} {cur}, {EXACT}"
                   f"{SAMPLED}mean {_num(r.mean_profit)} ({_interval(r.mean_profit_ci95)}), "
                   f"median {_num(r.median_profit)}"),
        ("profit percentiles", ", ".join(f"{q}: {_num(v)}" for q, v in
                                         s.profit_percentiles.items())
         + f", {EXACT}{SAMPLED}" + sampled["profit percentiles"]),
        ("losing at least", ", ".join(f"{_num(amount)}: {_pct(share)}"
                                      for amount, share in s.loss_at_least)
         + " (" + ", ".join(f"{amount / r.settings['max_loss'] * 100:g}"
                            for amount, _ in s.loss_at_least) + f" % of the maximum loss), "
         f"{EXACT}{SAMPLED}" + ", ".join(f"{_num(amount)}: {_pct(share)}"
                                          for amount, share in r.loss_at_least)),
        ("mean when lost, won", f"{_lost_won(s)}, {EXACT}{SAMPLED}{_lost_won(r)}"),
        ("per unit staked", f"{_num(s.profit_per_staked, 5)}, {EXACT}{SAMPLED}"
                            f"{_num(r.profit_per_staked, 5)} "
                            f"({_interval(r.profit_per_staked_ci95, 5)}); the wheel's -1/37 = "
                            f"{_num(r.wheel_edge, 5)}"),
        ("spins", f"{spins}, {EXACT}{SAMPLED}{sampled['spins']}"),
        ("worst drawdown", sampled["worst drawdown"]),
        ("longest run without a win", sampled["longest run without a win"]),
        ("largest stake", sampled["largest stake"]),
        ("table time", sampled["table time"]),
        ("staked, paid", f"{_num(s.mean_staked)}, {_num(s.mean_paid)} {cur} a session, {EXACT}"
                         f"{SAMPLED}{sampled['staked, paid']} in all"),
        ("time", f"{sampled['time']}; the solve {s.elapsed_seconds * 1e3:.3f} ms"),
    ]
    return rows


def _duration(seconds):
    """H:MM:SS of a mean time, or n/a where no session was played."""
    return texts.format_time(seconds) if math.isfinite(seconds) else "n/a"


def _lost_won(r):
    """The mean loss of the sessions lost and gain of those won; where there
    were none, it says so instead of a figure."""
    loss, gain = r.mean_loss_when_lost, r.mean_gain_when_won
    cur = options.CURRENCY
    have_loss, have_gain = math.isfinite(loss), math.isfinite(gain)
    if have_loss and have_gain:
        return f"loss {_num(loss)}, gain {_num(gain)} {cur}"
    if have_loss:
        return f"loss {_num(loss)} {cur}; no session was won"
    if have_gain:
        return f"no session was lost; gain {_num(gain)} {cur}"
    return "no session was lost or won"


def reference_rows(refs, result, flat_sessions):
    """(label, text) rows of the references beside the summary."""
    rows = []
    for key, label in (("flat", "flat betting"), ("bold", "bold play")):
        ref = refs[key]
        if ref["success_rate"] is None:
            rows.append((label, ref["note"]))
            continue
        low, high = ref["success_ci95"]
        # An exact figure's interval is the figure itself.
        exact = low == high
        how = "computed exactly" if exact else ("progression 1, "
                                                + texts.count(flat_sessions, "session"))
        ci = "" if exact else f" (95 % interval {_pct(low)} to {_pct(high)})"
        rows.append((label, f"success {_pct(ref['success_rate'])}{ci}, mean profit "
                            f"{_num(ref['mean_profit'])} {options.CURRENCY} ({how})"))
        if "note" in ref:   # sampled where it could not be solved: why
            rows.append(("", ref["note"]))
    bound = refs["bound"]
    share = (f"; these settings reach {_pct(result.success_rate / bound['fair'])} of the "
             f"first bound ({_pct(bound['fair'])})"
             if bound["fair"] and math.isfinite(result.success_rate) else "")
    rows.append(("bound", f"no strategy succeeds more often than {_pct(bound['fair'])}, nor "
                          f"with these stakes than {_pct(bound['with_staked'])}{share}"))
    return rows


def make_references(settings, result, opts):
    """The references of a run and the flat sessions they played (a small
    share of the run's cost)."""
    from velmora_lab import references
    n = references.flat_sessions(settings, REFERENCE_SPIN_SHARE * result.spins_total,
                                 result.sessions, opts.seed, opts.threads)
    return references.references(settings, result, n, opts.seed, threads=opts.threads,
                                 progress=False), n


def series_rows(x):
    """(label, text) rows of a series of sessions in a row (a velmora_lab.Series)."""
    cur = options.CURRENCY
    sessions = texts.count(x.k, "session")
    return [
        (f"behind after {sessions}", f"{_pct(x.behind)} (even {_pct(x.even)}, ahead "
                                     f"{_pct(x.ahead)}), exact"),
        ("total profit", f"mean {_num(x.mean_profit)}, median {_num(x.median_profit)} {cur}, "
                         "exact"),
        ("total percentiles", ", ".join(f"{q}: {_num(v)}"
                                        for q, v in x.profit_percentiles.items())),
        ("table time", f"{_num(x.mean_hours)} hours expected by the table's clock "
                       f"({_num(x.mean_spins, 1)} spins with a stake), exact"),
    ]


def print_series(k, settings, x, refused):
    head = (f"Sessions in a row: {texts.count(k, 'session')}, each from the balance "
            f"{settings['balance']:g} {options.CURRENCY}")
    if x is None:
        print(f"{head}: not solved: {refused}")
        return
    print(f"{head} (solved exactly)")
    print_rows(series_rows(x))


# The base units the summary's best-unit line solves at most: multiples of
# the smallest chip up to the maximum loss (a first stake above it breaks the floor).
MAX_UNIT_CANDIDATES = 1000
# ... and stops once its solves have passed this many states in all (a few
# seconds), saying how many units it solved.
MAX_UNIT_STATES = 50_000_000


def best_base_unit(settings):
    """The base unit that does best (the highest exact success; the smallest
    of those alike within 1e-12) with the other settings kept, over every
    multiple of the smallest chip up to the maximum loss that passes
    problems(): a dict of base_unit, success_rate, candidates (those that
    pass), solved and refused (those the solve refused), or None where there
    are more than MAX_UNIT_CANDIDATES multiples."""
    chip = min(settings["chips"])
    count = int(round(settings["max_loss"], 2) * 100) // int(round(chip * 100))
    if count > MAX_UNIT_CANDIDATES:
        return None
    best = None
    candidates = solved = states = 0
    for k in range(1, count + 1):
        if states > MAX_UNIT_STATES:
            break
        unit = round(chip * k, 2)
        trial = dict(settings, base_unit=unit)
        if velmora_lab.problems(**trial):
            continue
        candidates += 1
        try:
            x = velmora_lab.solve(**trial, max_work=COMMAND_WORK)
        except ValueError:
            continue
        solved += 1
        states += x.states
        if best is None or x.success_rate > best[1] + 1e-12:
            best = (unit, x.success_rate)
    return {"base_unit": best and best[0], "success_rate": best and best[1],
            "candidates": candidates, "solved": solved, "refused": candidates - solved,
            "smallest_chip": chip, "up_to": unit if states > MAX_UNIT_STATES else None}


def best_unit_row(found, settings, solved, searched):
    """The summary's row naming the best base unit beside the one played."""
    played = settings["base_unit"]
    whose = "the base-unit search's choice" if searched else "the base unit played"
    mine = f"{_pct(solved.success_rate)}, {EXACT}" if solved is not None else "not solved"
    if found is None:
        return ("best base unit", f"not searched: more than {MAX_UNIT_CANDIDATES} multiples of "
                                  f"the smallest chip up to the maximum loss; {whose} "
                                  f"{played}: {mine}")
    if found["base_unit"] is None:
        return ("best base unit", f"none solved of {found['candidates']} units that pass the "
                                  f"checks; {whose} {played}: {mine}")
    refused = f", {found['refused']} above the solve's cap" if found["refused"] else ""
    if found["up_to"] is not None:
        refused += f"; searched up to {found['up_to']:g}, its cap on the states solved"
    return ("best base unit", f"{found['base_unit']:g}: {_pct(found['success_rate'])}, {EXACT} "
                              f"(over {found['candidates']} multiples of {found['smallest_chip']:g}"
                              f" that pass the checks{refused}); {whose} {played:g}: {mine}")


def print_rows(rows):
    width = max(len(label) for label, _ in rows)
    for label, text in rows:
        print(f"  {label:<{width}}  {text}")


def _axis_text(name, value):
    """A swept value as the table names it: a progression as the form's 3,3,4."""
    if name == "progression":
        return texts.progression(AXIS_READ[name](value))
    return str(value)


class Sweep:
    """A grid's axes (the option names' values, in grid order) and its cells."""

    def __init__(self, axes, settings, default):
        self.default = default
        self.names = [n for n in SWEEP_ORDER if n in axes]
        self.values = {n: axes[n] for n in self.names}
        self.cells = []
        self.interrupted = False
        self.settings = settings

    def labels(self):
        """Per cell, the swept values as the user wrote them: [(name, text), ...]."""
        per_axis = [[(n, _axis_text(n, v)) for v in self.values[n]] for n in self.names]
        return [list(combo) for combo in itertools.product(*per_axis)]

    def kwargs(self):
        """velmora_lab.sweep's axis arguments: swept values, else the run's own value."""
        out = {}
        for name in SWEEP_ORDER:
            key = AXES[name][0]
            if name not in self.values:
                out[key] = (self.settings[key],)
            elif name in AXIS_READ:
                out[key] = tuple(AXIS_READ[name](v) for v in self.values[name])
            else:
                out[key] = tuple(self.values[name])
        return out

    def cell_settings(self):
        """simulate()'s settings of every cell, in grid order."""
        kw = self.kwargs()
        keys = [AXES[n][0] for n in SWEEP_ORDER]
        for combo in itertools.product(*(kw[k] for k in keys)):
            yield dict(self.settings, **dict(zip(keys, combo)))

    def to_dict(self):
        """The grid's description; its cells go beside it."""
        # A zero share as the number typed (the form's text "" is no share).
        axes = {AXES[n][0]: [options.zero_pct_number(v) for v in self.values[n]]
                if n == "zero-pct" else list(self.values[n]) for n in self.names}
        merged = {AXES[n][0]: [[v, kept] for v, kept in getattr(self.values[n], "merged", ())]
                  for n in self.names if getattr(self.values[n], "merged", ())}
        return {"axes": axes,
                "default": self.default, "interrupted": self.interrupted, "merged": merged}


def _ci(ci, fmt):
    return f"{fmt(ci[0])} to {fmt(ci[1])}"


# A cell's Table Error share is shown beside it from this share on.
TABLE_ERROR_SHOWN = 0.01


def _cell_notes(cell, names=None):
    """The marks every cell table gives: its Table Error share (the cause
    when the table's refusals end its sessions), the cell it plays as, and a
    cut-short run."""
    notes = []
    share = cell.table_error_share
    if math.isfinite(share) and share >= TABLE_ERROR_SHOWN:
        notes.append(f"Table Error {_pct(share)}")
    if names is not None and cell.plays_like is not None:
        notes.append(f"plays as {names[cell.plays_like]}")
    if cell.interrupted:
        notes.append(f"cut short at {cell.sessions:,} sessions")
    return notes


def _figure_columns(cell):
    if getattr(cell, "exact", False):
        return [f"{_pct(cell.success_rate)}, exact", f"{_num(cell.mean_profit)}, exact",
                f"{_num(cell.profit_per_staked, 5)}, exact"]
    return [f"{_pct(cell.success_rate)} ({_ci(cell.success_ci95, _pct)})",
            f"{_num(cell.mean_profit)} ({_ci(cell.mean_profit_ci95, _num)})",
            f"{_num(cell.profit_per_staked, 5)} "
            f"({_ci(cell.profit_per_staked_ci95, lambda x: _num(x, 5))})"]


def cell_rows(names, cells, best, ci="success_ci95"):
    """Per cell: its name, figures with their 95 % intervals and how its
    interval ``ci`` stands against the cell ``best``'s, its Table Error
    share and the cell it plays as, as text columns."""
    rows = []
    for i, (name, cell) in enumerate(zip(names, cells)):
        if i == best:
            marks = ["best"]
        elif best is not None and _stats.overlaps(getattr(cell, ci), getattr(cells[best], ci)):
            marks = ["overlaps the best"]
        else:
            marks = []
        marks += _cell_notes(cell, names)
        rows.append([name, *_figure_columns(cell), "; ".join(marks)])
    return rows


def print_table(rows, extra=()):
    head = ["cell", "success", f"mean profit ({options.CURRENCY})", "per unit staked",
            *extra, ""]
    rows = [head] + rows
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        print("  " + "  ".join(f"{t:<{w}}" for t, w in zip(r, widths)).rstrip())


def sweep_rows(sweep):
    """The sweep's cells as table rows, against the best cell by success rate."""
    names = [", ".join(f"{n} {v}" for n, v in labels) for labels in sweep.labels()]
    rows = cell_rows(names, sweep.cells, _stats.best_index(sweep.cells))
    # One column more: the exact success where the cell's chain solves (it
    # needs no interval), the sampled figures before it as the check.
    for row, cell in zip(rows, sweep.cells):
        x = cell.solved
        row.insert(4, f"{_pct(x['success_rate'])}, {EXACT}" if x is not None else "sampled only")
    return rows


def _share(text):
    """--max-risk's value: a fraction above 0 and at most 1, or a percentage ("20%")."""
    t = text.strip()
    scale = 100 if t.endswith("%") else 1
    try:
        value = float(t.rstrip("%")) / scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a share: {text!r}") from None
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most 1 (or 100 %), not {text!r}")
    return value


def best_name(settings):
    factors = texts.progression(settings["progression"])
    return (f"option {settings['option']}, progression {factors}, zero-pct "
            f"{settings['zero_share'] * 100:g}, base-unit {settings['base_unit']}")


BEST_SHOWN = 5
# The most rows shown when more are still level with the leader.
BEST_LEVEL_SHOWN = 20


def best_rows(found):
    """The top rows of a --best race as table rows (best first by the figure
    raced for, as shown), each with the candidates it stands for and how it
    stands against the leader."""
    level = set(found.level)
    shown = min(max(BEST_SHOWN, len(level)), BEST_LEVEL_SHOWN)
    rows = []
    for r, cell in enumerate(found[:shown]):
        name = best_name(cell.settings)
        if cell.alike > 1:
            name += f" ({cell.alike} candidates alike)"
        if found.solved and found.decided and r in level and r != 0:
            marks = ["tied with the best"]
        elif r == found.winner:
            marks = ["best" if found.decided else "the only distinct candidate"]
        elif r == 0:
            marks = ["leads, not decided"]
        elif r in level:
            marks = ["level with the leader"]
        else:
            marks = []
        marks += _cell_notes(cell)
        if getattr(cell, "exact", False):
            marks.append(f"loses half the maximum loss or more {_pct(cell.loss_half)}")
        rows.append([name, *_figure_columns(cell), "; ".join(marks)])
    return rows


def _field_parts(found, b, raced=False):
    """The header's account of the field: the candidates built, those left out
    and why, and the rows the rest play as (a race of distinct ones: raced)."""
    from velmora_lab.ranking import LEFT_OUT_REASONS
    left = sum(found.left_out.values())
    parts = [f"{_counted(b['built'], 'candidate')}"]
    if left:
        parts.append(f"{left:,} left out (" + ", ".join(
            f"{n:,} {LEFT_OUT_REASONS[k]}" for k, n in found.left_out.items()) + ")")
    kept = len(found.candidates)
    if raced and kept == b["distinct"]:
        parts.append(f"{kept:,} raced")
    else:
        parts.append(f"the {'other ' if left else ''}{kept:,} play as "
                     f"{_counted(b['distinct'], 'distinct row')}")
    return parts


def solved_header(found):
    """best_header of a solved ranking."""
    from velmora_lab.ranking import BEST_MAX_STATES, BEST_TIE
    b = found.budget_dict()
    what = OBJECTIVES[found.objective].label
    if found.max_risk is not None:
        what += (f" among the settings whose chance of losing at least half the maximum loss "
                 f"stays below {_pct(found.max_risk)}")
    parts = _field_parts(found, b)
    lines = [f"Best settings by {what}, solved exactly: " + "; ".join(parts)
             + f"; solved in {found.solve_seconds:.2f} s"]
    if found.raced:
        lines.append(f"{_counted(found.raced, 'candidate')} above the solve's cap "
                     f"({BEST_MAX_STATES:,} states) sampled in a race instead: "
                     f"{_counted(b['rounds'], 'round')}, {b['spins']:,} of {b['budget']:,} "
                     "spins played (those rows show 95 % intervals)")
    if found.race_error:
        lines.append(f"the rows above the solve's cap were not raced: {found.race_error}")
    if found.interrupted:
        lines.append("interrupted: the rows so far; no winner is named")
    elif found.decided and len(found.level) > 1:
        lines.append(f"decided, exact: {len(found.level):,} rows tie at the best figure "
                     f"(within {BEST_TIE:g}), shown as tied; rows that play alike are one row")
    elif found.decided:
        lines.append("decided, exact: the best row's figure lies above every other row's "
                     "(rows that play alike are one row)")
    elif found and found.unraced:
        lines.append(f"not decided: the budget ran out before {_counted(found.unraced, 'row')} "
                     "above the solve's cap could be raced; no winner is named")
    elif found:
        lines.append("not decided: a raced row's 95 % interval reaches the best solved "
                     "figure; no winner is named")
    else:
        lines.append("no candidate is left to rank")
    return lines


def best_header(found):
    """What --best's table stands on, in lines: the field, what was left
    out and why, and how the race ended (each true of the rows below)."""
    b = found.budget_dict()
    if found.solved:
        return solved_header(found)
    what = OBJECTIVES[found.objective].label
    parts = _field_parts(found, b, raced=True)
    lines = [f"Best settings by {what}: " + "; ".join(parts) + f"; {_counted(b['rounds'], 'round')}, "
             f"{b['spins']:,} of {b['budget']:,} spins played"]
    if found.interrupted:
        lines.append("interrupted: the rows so far; no winner is named")
    elif found.decided:
        lines.append("decided: the best row's 95 % interval lies above every other row's (the "
                     "rows give the race's estimates; the best's own figures, played again on "
                     "fresh seeds, follow)" if found.confirmed is not None else
                     "decided: the best row's 95 % interval lies above every other row's")
    elif found.winner is not None:
        lines.append("one distinct candidate only: nothing to race")
    else:
        if len(found) < b["distinct"]:
            lines.append(f"not decided: the budget ran out after {len(found):,} of "
                         f"{b['distinct']:,} rows had played a session; no winner is named")
        else:
            lines.append(f"not decided: the budget ran out with {_counted(len(found.level), 'row')} "
                         "level (95 % intervals that reach the leader's); no winner is named")
    return lines


def _counted(n, word):
    return f"{n:,} {word}{'' if n == 1 else 's'}"


def confirmed_rows(found):
    """The best played again on fresh seeds: the source of the best's figures."""
    r = found.confirmed
    return [("success rate", f"{_pct(r.success_rate)} ({_interval_pct(r.success_ci95)})"),
            ("mean profit", f"{_num(r.mean_profit)} ({_interval(r.mean_profit_ci95)}) "
                            f"{options.CURRENCY}"),
            ("per unit staked", f"{_num(r.profit_per_staked, 5)} "
                                f"({_interval(r.profit_per_staked_ci95, 5)})")]


def _interval_pct(ci):
    if ci[0] == ci[1]:     # a solved figure: its interval is itself
        return "exact"
    return f"95 % interval {_pct(ci[0])} to {_pct(ci[1])}"


def reference_beats(refs, result, objective):
    """Lines saying which reference beats the best (its figure above the
    best's 95 % interval; a sampled reference's interval above it)."""
    lines = []
    for key, label in (("flat", "flat betting"), ("bold", "bold play")):
        ref = refs[key]
        if ref["success_rate"] is None:
            continue
        if objective == "success":
            low = ref["success_ci95"][0] if key == "flat" else ref["success_rate"]
            if low is not None and low > result.success_ci95[1]:
                lines.append(f"{label} beats the best candidate: {_pct(ref['success_rate'])} "
                             f"against {_pct(result.success_rate)} "
                             f"({_interval_pct(result.success_ci95)})")
        elif ref["mean_profit"] is not None and ref["mean_profit"] > result.mean_profit_ci95[1]:
            est = " (a sampled estimate)" if key == "flat" else ""
            lines.append(f"{label} beats the best candidate: mean profit "
                         f"{_num(ref['mean_profit'])}{est} against {_num(result.mean_profit)} "
                         f"({_interval(result.mean_profit_ci95)}) {options.CURRENCY}")
    return lines


def bold_beats_rows(found, settings):
    """A line when bold play on this table beats every row of a race with no
    winner (its exact figure above every row's 95 % interval)."""
    from velmora_lab import references
    try:
        bold = references.bold_play(**{k: settings[k] for k in
                                       ("balance", "goal", "max_loss", "chips")})
    except (ValueError, ImportError):   # none to be had (or no numpy): nothing to say
        return []
    ranked_by = OBJECTIVES[found.objective]
    figure, ci = ranked_by.figure, ranked_by.interval
    value = getattr(bold, figure)
    if not all(value > getattr(c, ci)[1] for c in found):
        return []
    lead = found[0]
    shown = (lambda x: _pct(x)) if ranked_by.percent else (
        lambda x: f"{_num(x)} {options.CURRENCY}")
    low, high = getattr(lead, ci)
    said = "exact" if low == high else f"95 % interval {shown(low)} to {shown(high)}"
    return [f"bold play beats every candidate: {shown(value)} (computed exactly) against the "
            f"leader's {shown(getattr(lead, figure))} ({said})"]


# The most rows of a solved --best the JSON lists (best_budget counts them all).
BEST_JSON_ROWS = 100


def _solved_run(settings, sessions):
    """The solved best as the references and their lines read a run: its exact
    figures (each interval the figure itself), scaled to ``sessions`` sessions."""
    import types
    x = velmora_lab.solve(**settings)
    return types.SimpleNamespace(
        sessions=sessions, staked=x.mean_staked * sessions, spins_total=x.mean_spins * sessions,
        success_rate=x.success_rate, success_ci95=[x.success_rate, x.success_rate],
        mean_profit=x.mean_profit, mean_profit_ci95=[x.mean_profit, x.mean_profit])


def print_best(found):
    lines = best_header(found)
    print(lines[0])
    for line in lines[1:]:
        print(f"  {line}")
    if found:
        rows = best_rows(found)
        print_table(rows)
        more = sum(r >= len(rows) for r in found.level)
        if more:
            print(f"  and {_counted(more, 'more row')} level with the leader (in --json)")
    if found.confirmed is not None:
        print(f"The best played again on fresh seeds (seed {found.confirm_seed}, "
              f"{found.confirmed.sessions:,} sessions): its figures")
        print_rows(confirmed_rows(found))
    elif found.winner is not None and not found.interrupted and not found.solved:
        print("  the budget left no spins to play the best again on fresh seeds")


def print_sweep(sweep, sessions):
    title = "Sweep" + (" (the report's default: none was asked for)" if sweep.default else "")
    solved = sum(c.solved is not None for c in sweep.cells)
    print(f"{title}: {_counted(len(sweep.labels()), 'cell')} of {sessions:,} sessions; 95 % "
          "intervals in brackets, each cell's success interval against the best cell's; "
          f"{solved} of {_counted(len(sweep.cells), 'cell')} solved exactly"
          + ("" if solved == len(sweep.cells) else ", the rest sampled only"))
    print_table(sweep_rows(sweep), ("exact success",))
    for name in sweep.names:
        for value, kept in getattr(sweep.values[name], "merged", ()):
            print(f"  note: {name} {value} plays as {kept}, so they are one cell")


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
    """One row per sweep cell: its swept values, every figure and its 95 % interval."""
    figures = ("success_rate", "success_ci95", "mean_profit", "mean_profit_ci95",
               "profit_per_staked", "profit_per_staked_ci95", "mean_spins")
    header = [AXES[n][0] for n in sweep.names] + ["sessions"]
    for name in figures:
        header += [f"{name[:-5]}_low", f"{name[:-5]}_high"] if name.endswith("_ci95") else [name]
    header += list(velmora_lab.OUTCOMES) + ["interrupted"]
    rows = []
    for labels, cell in zip(sweep.labels(), sweep.cells):
        row = [v for _, v in labels] + [cell.sessions]
        for name in figures:
            value = getattr(cell, name)
            row += [_csv_number(v) for v in value] if name.endswith("_ci95") else \
                [_csv_number(value)]
        rows.append(row + list(cell.outcomes.values()) + [cell.interrupted])
    return _csv_text(header, rows)


def run(opts):
    settings = opts.settings
    base_unit = settings["base_unit"]
    threads = opts.threads
    report = opts.report is not None
    # --quiet: the result lines only; the header, notes and file names go.
    say = (lambda *args, **kw: None) if opts.quiet else print
    progress = opts.progress if opts.progress is not None else (False if opts.quiet else None)

    say(f"Velmora lab: {options.describe(settings)}")
    for note in options.zero_notes(opts.zero_pct, settings):
        say(f"  {note}")
    if opts.searched is not None:
        say(f"  base unit {base_unit}: the base-unit search's choice over the chips "
            f"{', '.join(map(str, opts.chips))}")
    if tuple(settings["limits"]) != tuple(DEFAULT_LIMITS):
        say("  table limits " + ", ".join(f"{kind} {limit}" for kind, limit in
                                          zip(velmora_lab.LIMIT_KINDS, settings["limits"])))
    if opts.exact:
        how = (f"exact mode: table seeds {opts.seed} to {opts.seed + opts.sessions - 1} in a "
               "row, one thread")
    else:
        how = texts.count(threads, "thread") if threads else "every core"
    say(f"  {texts.count(opts.sessions, 'session')}, seed {opts.seed}, {how}", flush=True)
    csv_sessions = opts.csv is not None and opts.grid is None
    # The report's histograms need numpy's arrays; the CSV's rows only the
    # standard library's (a plain install has no numpy).
    arrays = True if report and opts.sessions <= MAX_ARRAY_SESSIONS else \
        "array" if csv_sessions and opts.sessions <= CSV_MAX_SESSIONS else False
    try:
        result = velmora_lab.simulate(**settings, sessions=opts.sessions, seed=opts.seed,
                                      threads=threads, arrays=arrays, exact=opts.exact,
                                      paths=REPORT_PATHS if report else 0, progress=progress)
    except (ValueError, OverflowError) as e:  # the API's own limits
        print(f"lab: error: {e}", file=sys.stderr)
        return 2
    # The exact figures of the same settings; above the solve's cap, sampled only.
    solved, unsolved = solve_settings(settings)
    shown = summary_rows(result, solved, unsolved)
    units = best_base_unit(settings)
    shown.insert(len(shown) - 1, best_unit_row(units, settings, solved, opts.searched is not None))
    print("Summary")
    print_rows(shown)
    interrupted = result.interrupted
    if interrupted:
        print(f"Interrupted: the figures cover the {result.sessions:,} sessions finished "
              f"of {result.requested:,}.", flush=True)

    refs = None
    if not interrupted:
        refs, flat_n = make_references(settings, result, opts)
        print("References on the same table, goal and floor")
        print_rows(reference_rows(refs, result, flat_n))

    in_a_row = in_a_row_refused = None
    if opts.series is not None:
        try:
            in_a_row = velmora_lab.series(opts.series, **settings, max_work=COMMAND_WORK)
        except ValueError as e:   # the solve's cap, or the total's grid above the series' cap
            in_a_row_refused = str(e)
        print_series(opts.series, settings, in_a_row, in_a_row_refused)

    sweep = None
    if opts.grid is not None and not interrupted:
        sweep = opts.grid
        try:
            cells = velmora_lab.sweep(**sweep.kwargs(), balance=settings["balance"],
                                      chips=settings["chips"], limits=settings["limits"],
                                      sessions=opts.sweep_sessions, seed=opts.seed,
                                      threads=threads, progress=progress)
        except (ValueError, OverflowError) as e:  # the API's own grid limits
            print(f"lab: error: --sweep: {e}", file=sys.stderr)
            return 2
        sweep.cells = list(cells)
        sweep.interrupted = bool(cells.interrupted) or any(c.interrupted for c in sweep.cells)
        if sweep.cells:
            print_sweep(sweep, opts.sweep_sessions)
        if sweep.interrupted:
            interrupted = True
            done = sum(not c.interrupted for c in sweep.cells)
            print(f"Interrupted: the sweep finished {done} of {len(sweep.labels())} cells.",
                  flush=True)

    found = best_refs = best_rows_shown = None
    if opts.best and not interrupted:
        extra = [AXIS_READ["progression"](v) for v in opts.axes.get("progression", ())]
        try:
            found = velmora_lab.best(balance=settings["balance"], goal=settings["goal"],
                                     max_loss=settings["max_loss"], chips=settings["chips"],
                                     limits=settings["limits"], progressions=extra,
                                     objective=opts.objective, budget=opts.budget,
                                     seed=opts.seed, threads=threads, progress=progress,
                                     max_risk=opts.max_risk)
        except ValueError as e:  # the search's own limits
            print(f"lab: error: --best: {e}", file=sys.stderr)
            return 2
        print_best(found)
        solved_best = (found.solved and found.decided and not found.interrupted
                       and getattr(found[0], "exact", False))
        if solved_best:
            from velmora_lab.settings import SETTING_NAMES
            top = {k: found[0].settings[k] for k in SETTING_NAMES if k in found[0].settings}
            # The references are sized as for a run of --sessions sessions of the best.
            best_refs, flat_n = make_references(top, _solved_run(top, opts.sessions), opts)
            print("References for the best settings (solved)")
            exact_run = _solved_run(top, opts.sessions)
            best_rows_shown = reference_rows(best_refs, exact_run, flat_n)
            print_rows(best_rows_shown)
            for line in reference_beats(best_refs, exact_run, found.objective):
                print(f"  {line}")
        elif found.confirmed is not None and not found.interrupted:
            from velmora_lab.settings import SETTING_NAMES
            top = {k: found[0].settings[k] for k in SETTING_NAMES if k in found[0].settings}
            # The best's figures, here too, are those of its fresh-seed run.
            best_refs, flat_n = make_references(top, found.confirmed, opts)
            print("References for the best settings")
            best_rows_shown = reference_rows(best_refs, found.confirmed, flat_n)
            print_rows(best_rows_shown)
            for line in reference_beats(best_refs, found.confirmed, found.objective):
                print(f"  {line}")
        elif found and not found.interrupted:
            # No winner: bold play (exact, the table's alone) may still beat every row.
            for line in bold_beats_rows(found, settings):
                print(f"  {line}")
        if found.interrupted:
            interrupted = True

    written = []
    if opts.json is not None or opts.json_stdout:
        data = result.to_dict()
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
        if opts.series is not None:
            data["series"] = in_a_row.to_dict() if in_a_row is not None else None
            if in_a_row_refused is not None:
                data["series_refused"] = in_a_row_refused
            elif "elapsed_seconds" in data["series"]:
                del data["series"]["elapsed_seconds"]   # as solved's: no figure of the settings
        if refs is not None:
            data["references"] = refs
        if found is not None:
            # A solved field has thousands of rows: the top ones (every tied one too).
            shown = len(found) if not found.solved else max(BEST_JSON_ROWS, len(found.level))
            data["best"] = [dict(c.to_dict(), alike_candidates=[
                {k: found.candidates[i][k] for k in ("option", "progression", "zero_pct",
                                                     "base_unit")} for i in group])
                for c, group in zip(found[:shown], found.groups[:shown])]
            data["best_budget"] = found.budget_dict()
            data["best_references"] = best_refs
            if found.confirmed is not None:
                confirmed = found.confirmed.to_dict()
                confirmed.pop("paths", None)
                data["best_confirmed"] = confirmed
        if sweep is not None:
            data["sweep"] = sweep.to_dict()
            data["cells"] = [c.to_dict() for c in sweep.cells]
        text = json.dumps(finite(data), indent=1, allow_nan=False) + "\n"
        if opts.json_stdout:
            opts.json_text = text     # main() prints it, alone, on stdout
        else:
            opts.json.parent.mkdir(parents=True, exist_ok=True)
            written.append(("json", write_atomic(opts.json, text.encode())))
    if opts.csv is not None and (sweep is not None or not interrupted or result.arrays):
        if sweep is not None:
            text = cell_csv(sweep)
        else:
            arrays = result.arrays
            if arrays is None or result.sessions > CSV_MAX_SESSIONS:
                say(f"  csv: the first {CSV_MAX_SESSIONS:,} sessions only, played again with "
                    "the same settings and seed (the most it writes)")
                arrays = velmora_lab.simulate(**settings, sessions=CSV_MAX_SESSIONS,
                                              seed=opts.seed, threads=threads, arrays="array",
                                              exact=opts.exact, progress=progress).arrays
            text = session_csv(arrays)
        opts.csv.parent.mkdir(parents=True, exist_ok=True)
        written.append(("csv", write_atomic(opts.csv, text.encode())))
    if report:
        from velmora_lab import report as html_report
        sample = result
        if result.arrays is None and not interrupted:
            sample = velmora_lab.simulate(**settings, sessions=SAMPLE_SESSIONS, seed=opts.seed,
                                          threads=threads, arrays=True, paths=REPORT_PATHS,
                                          progress=progress)
        page = html_report.render(result, settings, sweep=sweep, sample=sample,
                                  rows=shown, references=refs, best=found,
                                  best_references=best_rows_shown,
                                  solved=solved if solved is not None else ValueError(unsolved))
        opts.report.mkdir(parents=True, exist_ok=True)
        written.append(("report", write_atomic(opts.report / REPORT_NAME, page.encode())))
    for what, path in written:
        say(f"  {what + ':':8s}{path}")
    return 130 if interrupted else 0


class _StandInHost(types.ModuleType):
    """Rotavex for the form parser and the base-unit search: each operation
    goes to the backend installed with use() (the search installs its chips)."""

    backend = None

    def use(self, new_backend):
        previous, self.backend = self.backend, new_backend
        return previous

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            if self.backend is None:
                raise RuntimeError(f"Rotavex.{name}: the lab has no host table")
            return getattr(self.backend, name)(*args, **kwargs)
        return operation


class _StandInGraphs(types.ModuleType):
    """Live_Graph: the lab never opens a live window."""

    def use(self, new_factory):
        return None

    def LiveGraph(self, *args):
        raise RuntimeError("Live_Graph.LiveGraph: the lab draws no live graph")


def host_stand_ins():
    """Put minimal Rotavex and Live_Graph modules in sys.modules where the
    host's own cannot be imported (the lab installed without a host), so that
    the Velmora module imports: in this process only, never installed, where
    they would shadow a real host's."""
    for name, stand_in in (("Rotavex", _StandInHost), ("Live_Graph", _StandInGraphs)):
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            if e.name != name:
                raise
            sys.modules[name] = stand_in(name, "The lab's stand-in for the host's module.")


def run_quietly(opts):
    """run() with nothing on stdout but the JSON of --json -."""
    stdout = sys.stdout
    opts.json_text = None
    with contextlib.redirect_stdout(io.StringIO()):
        status = run(opts)
    if opts.json_text is not None:
        print(opts.json_text, end="", file=stdout, flush=True)
    return status


def main(argv=None):
    try:
        host_stand_ins()
        opts = parse_args(argv)
        return run_quietly(opts) if opts.json_stdout else run(opts)
    except KeyboardInterrupt:
        print("lab: interrupted; no file was left half-written", file=sys.stderr)
        return 130
    except OSError as e:
        return os_error_status("lab", e, " cannot write")
    except (RuntimeError, MemoryError) as e:
        # The engine could not run at all (its threads or its memory).
        print(f"lab: error: {str(e) or 'out of memory'}; try fewer --threads or --sessions",
              file=sys.stderr)
        return 1
    except ImportError as e:
        missing = missing_extra(e)
        print(f"lab: error: {e}" + (f"; {missing} comes with the lab's extras: {INSTALL_EXTRAS}"
                                    if missing else ""), file=sys.stderr)
        return 1
