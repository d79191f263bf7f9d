"""The lab's command line: its options, their types and help (building the
parser reads nothing and plays nothing)."""
import argparse
import pathlib
import textwrap

import velmora_lab
from velmora_lab import options
from velmora_lab.figures import DEFAULT_OBJECTIVE, OBJECTIVES
from velmora_lab.grid import DEFAULT_SESSION_BUDGET
from velmora_lab.ranking import (BEST_FACTORS, BEST_MAX_STATES, BEST_MOST_FACTORS,
                                 BEST_PROGRESSIONS, DEFAULT_BEST_BUDGET)
from velmora_lab.simulation import MAX_SESSIONS
from velmora_lab.cli.grid import AXES, sweep_axis
from velmora_lab.present.output import CSV_MAX_SESSIONS, REPORT_NAME, SESSION_COLUMNS
from velmora_lab.terms import DEFINITIONS


DEFAULT_SESSIONS = 100_000
DEFAULT_SWEEP_SESSIONS = 20_000
# Threads beyond the cores only wait; this many can always be started.
MAX_THREADS = 256
HELP_WIDTH = 78
# The sessions of a whole sweep: the API's own limit.
MAX_SWEEP_SESSIONS = DEFAULT_SESSION_BUDGET


def whole_number(text):
    """A count as typed: digits, or a whole number in any notation that
    amounts take (1e6, 2.5e3); None when it is neither."""
    if not options.as_typed(text):
        return None
    try:
        return int(text)
    except ValueError:
        pass
    d = options.number(text)
    if d is None:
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


def _share(text):
    """--max-risk's value: a fraction above 0 and at most 1, or a percentage
    ("20%"), its number read as the other options read theirs."""
    t = text.strip()
    scale = 100 if t.endswith("%") else 1
    d = options.number(t[:-1] if scale == 100 else t)
    if d is None:
        raise argparse.ArgumentTypeError(f"not a share: {text!r}")
    value = float(d) / scale
    if not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most 1 (or 100 %), not {text!r}")
    return value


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
                   "as the live run plays them on the simulated table, and summarise them. "
                   "Where the settings' chain of balances and steps can be solved, every "
                   "figure it gives is exact (outcomes, success rate, profit and its "
                   "percentiles, losses, spins, table time), the sampled sessions shown "
                   "beside it as a check; what depends on a session's path (drawdown, the "
                   "longest run without a win, the largest stake) is sampled, with its "
                   "interval where it has one. References on the same table: flat betting, "
                   "bold play, optimal play and the bound no strategy can beat.")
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
    g.add_argument("--sweep", type=sweep_axis, action="append", default=[],
                   metavar="AXIS=VALUES",
                   help="also play a grid: each --sweep names one axis and its values; the "
                        "other settings are those above")
    g.add_argument("--sweep-sessions", type=_count(MAX_SWEEP_SESSIONS),
                   default=DEFAULT_SWEEP_SESSIONS,
                   metavar="N", help=f"sessions per sweep cell; default {DEFAULT_SWEEP_SESSIONS}")
    g.add_argument("--exact", action="store_true",
                   help="play the sessions as consecutive live runs play them: table seeds "
                        "--seed, --seed + 1, ... with the strategy's picks from one generator "
                        "(one thread, slower). The solved figures do not need it: they are "
                        "exact in every run where the chain solves")
    g.add_argument("--best", action="store_true",
                   help="also rank the strategy's own settings for this balance, goal and "
                        "maximum loss: both options, the built-in progressions (%s), every "
                        "list of one to %d of the factors %s, those of --sweep "
                        "progression=..., the zero shares 0 to 50 %%%% in steps of 1 %%%% and "
                        "every base unit the table can place, leaving out (and counting) "
                        "those that cannot bet or that the table can refuse. Each is solved "
                        "exactly and ranked by its exact figure, settings that play alike "
                        "as one row; those whose chain is above the solve's cap "
                        "(%s states) are sampled in a race within --budget spins instead. "
                        "Prints the top rows, the best's ./scripts/play command line and "
                        "the references on the same table"
                        % ("; ".join(",".join(f"{f:g}" for f in p) for p in BEST_PROGRESSIONS),
                           BEST_MOST_FACTORS, ", ".join(f"{f:g}" for f in BEST_FACTORS),
                           f"{BEST_MAX_STATES:,}"))
    g.add_argument("--objective", choices=tuple(OBJECTIVES), default=DEFAULT_OBJECTIVE,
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
    g.add_argument("--bankroll", type=options.amount, default=None, metavar="AMOUNT",
                   help="with --series: also play the K sessions from this bankroll, which "
                        "carries over: each session starts with --balance while the bankroll "
                        "holds it, and play stops once it does not; gives, exactly, the chance "
                        "of that ruin within K sessions, the mean sessions played and the "
                        "bankroll after them (at least --balance)")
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
