"""The main job: play Velmora end to end on a simulated table.

Installs Velmora into a copy of the sample front end, saves the user's form as
the host does, asks the base-unit search for a stake, then plays a live run on
the simulated table and reports what the host received: the outcome, the run
record, the graph, the series and the mail.

Run it through ./scripts/play, which prepares .venv first.
"""
import contextlib
import html.parser
import io
import json
import os
import pathlib
import random
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

HOST = pathlib.Path(__file__).resolve().parent
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

import Live_Graph  # noqa: E402
import Rotavex  # noqa: E402
from svg_graph import SvgGraphFactory  # noqa: E402
from table import DEFAULT_CHIPS, Table, TableError, VirtualClock, write_atomic  # noqa: E402
import velmora_lab  # noqa: E402
from velmora_lab import options  # noqa: E402
from velmora_lab.exits import exit_status  # noqa: E402
from velmora_lab.files import write_problem  # noqa: E402
from velmora_lab.settings import goal_line, loss_floor  # noqa: E402
from velmora_lab.texts import (progression as progression_text,  # noqa: E402
                               zero_share as zero_text)
from velmora_lab.table import (BET_SECONDS, CASINO, CHIP_PAUSE, CURRENCY,  # noqa: E402
                               SETTLE_PAUSE, SPIN_SECONDS, TABLE)

ROOT = HOST.parent
VERSION = 1
TO_ADDR = "player@example.com"
FORM_FOLDER, FORM_FILE = "Quandrel_Roulette", "form_data.txt"
VELMORA_FIELDS = ("velmora_option", "velmora_progression", "velmora_zero_pct")
STRATEGY_SELECT = "option_menu_strategy"
OPTION_NAMES = options.OPTION_NAMES
OUTPUT_FILES = ("graph.svg", "series.json", "record.json", "mail.eml", "table.json")


class PlayError(Exception):
    """A step of the main job failed; the message says which and why. Its
    exit status: 1 for a failure while running, 2 for a setting refused."""

    status = 1

    def __init__(self, message, status=None):
        super().__init__(message)
        if status is not None:
            self.status = status


class PlayRefused(PlayError):
    """A setting the user gave cannot work (an --out that cannot take the run's
    files): found before anything runs, and a bad option's status."""

    status = 2


class PlayInterrupted(Exception):
    """Ctrl-C stopped the run; the files of the spins played are written."""


# -- options ---------------------------------------------------------------
# The form, run and table options and their checks are the lab's too
# (velmora_lab.options), so both commands take and refuse the same input.

def build_parser():
    p = options.Parser(
        prog="play",
        description="Play Velmora end to end on a simulated roulette table: install it into "
                    "the sample front end, save the form, search the base unit, play a live "
                    "run and report the outcome, the record, the graph, the series and the mail.",
        epilog="Amounts take at most 2 decimals. Bad options (an --out that cannot take the "
               "run's files, a base unit that cannot place a first bet among them) exit with "
               "status 2, a failed step with status 1, Ctrl-C "
               "with status 130.")
    options.add_form_options(p)
    options.add_run_options(p)
    g = options.add_table_options(p, default_chips=DEFAULT_CHIPS)
    g.add_argument("--realtime", action="store_true",
                   help=f"keep the run's real pauses ({CHIP_PAUSE:g} s per chip, {SETTLE_PAUSE:g} s "
                        "per spin, ...) "
                        "instead of a virtual clock; the wheel itself does not wait; Ctrl-C "
                        "ends it with table.json and the graph of the spins played")
    g = p.add_argument_group("files")
    g.add_argument("--out", type=pathlib.Path, default=ROOT / "play-out", metavar="DIR",
                   help="output folder: patched front end, APPDATA, graph, series, record, mail, "
                        "the table's session; default play-out in the checkout")
    g.add_argument("--frontend", type=pathlib.Path, default=HOST / "frontend", metavar="DIR",
                   help="the host front end (index.html, scripts.js) to install Velmora into; "
                        "default host/frontend")
    g.add_argument("--form-late", action="store_true",
                   help="start the run before the form is saved, as when the user submits it "
                        "while the strategy waits (exercises the run's wait for new form data)")
    return p


def parse_args(argv=None):
    """The checked options. The unit to be played is checked here too, before
    anything runs: a given one, or the search's choice as the lab finds it (the
    same draws as the run's own search in step 3, which reseeds them), after
    the output folder."""
    parser = build_parser()
    opts = options.check(parser, parser.parse_args(argv))
    opts.settings = run_settings(opts)
    # The output folder first: a setting that no other check depends on.
    problem = out_problem(opts.out.resolve())
    if problem:
        raise PlayRefused(problem)
    if opts.base_unit is None:
        # The search's own "please wait" line is for step 3.
        with contextlib.redirect_stdout(io.StringIO()):
            chosen, _ = options.search_base_unit(opts)
        _check_base_unit(opts, chosen, "the search's choice")
    else:
        _check_base_unit(opts, opts.base_unit, "the base unit")
    return opts


# -- what the run will do, and why it stopped ----------------------------
# The lab's session is the model: one on the same table seed and generator
# state plays what the live run plays, so its stop reason is the run's, and a
# difference between the two is a fault in one of them.

def run_settings(opts):
    """(option number, factors, zero share) as the run will play them."""
    option, factors, _ = options.read_form(opts.option, opts.progression)
    return option, factors, options.zero_share(opts.zero_pct)


def settings_title(opts, base_unit):
    option, factors, zero = opts.settings
    return (f"Velmora: {OPTION_NAMES[option]}, progression {progression_text(factors)}"
            f", zero share {zero_text(zero)}, base unit {base_unit} {CURRENCY}")


def lab_session(opts, base_unit, state):
    """The lab's session of the run: the table's seed, the generator's state
    taken just before the run."""
    generator = random.Random()
    generator.setstate(state)
    return velmora_lab.session(opts.seed, **options.lab_settings(opts, base_unit),
                               generator=generator)


def disagreement(lab, table):
    """What the lab's session and the live run on ``table`` tell differently, or None."""
    if lab.rounds != table.rounds:
        same = next((i for i, (a, b) in enumerate(zip(lab.rounds, table.rounds)) if a != b),
                    min(len(lab.rounds), len(table.rounds)))
        return (f"their rounds differ from round {same + 1} on ({len(lab.rounds)} rounds in the "
                f"lab, {len(table.rounds)} at the table)")
    if lab.outcome != table.record[7] or lab.balance != table.record[6]:
        return (f"the lab ends {lab.outcome} with {lab.balance}, the run {table.record[7]} "
                f"with {table.record[6]}")
    return None


# -- the steps -------------------------------------------------------------

class _FormFields(html.parser.HTMLParser):
    """Named form fields of a page, and the options of the strategy menu."""

    def __init__(self):
        super().__init__()
        self.fields = []
        self.strategy_name = None
        self.strategies = []
        self._in_strategy = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("input", "select", "textarea") and (a.get("name") or a.get("id")):
            self.fields.append(a.get("name") or a.get("id"))
        if tag == "select":
            self._in_strategy = a.get("id") == STRATEGY_SELECT
            if self._in_strategy:
                self.strategy_name = a.get("name") or a.get("id")
        elif tag == "option" and self._in_strategy:
            self.strategies.append(a.get("value"))

    def handle_endtag(self, tag):
        if tag == "select":
            self._in_strategy = False


def install_frontend(source, work):
    """Copy the front end into ``work`` and import the installer there."""
    if not (source / "index.html").is_file() or not (source / "scripts.js").is_file():
        raise PlayError(f"no front end at {source} (it needs index.html and scripts.js)")
    if work.exists():
        shutil.rmtree(work)
    shutil.copytree(source, work)
    # A fresh interpreter: the installation runs once per process, at first
    # import, and reads its folder from sys._MEIPASS as in the frozen host.
    code = "import sys; sys._MEIPASS = sys.argv[1]; import Add_strategy_Velmora"
    proc = subprocess.run([sys.executable, "-c", code, str(work)], cwd=work,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise PlayError("the installer failed:\n" + (proc.stderr or proc.stdout).strip())
    page = _FormFields()
    page.feed((work / "index.html").read_text())
    missing = [f for f in VELMORA_FIELDS if f not in page.fields]
    if "Velmora" not in page.strategies:
        missing.insert(0, "the Velmora menu option")
    if missing or "toggleVelmoraOptions();" not in (work / "scripts.js").read_text():
        said = proc.stdout.strip()
        raise PlayError("the installation did not add " + (", ".join(missing) or
                        "the toggle script") + (f"; it said:\n{said}" if said else ""))
    return page, proc.stdout.strip()


def form_data(page, opts):
    """The submitted form as the host saves it: every named field of the page."""
    data = {name: "" for name in page.fields}
    data[page.strategy_name or STRATEGY_SELECT] = "Velmora"
    data["velmora_option"] = f"option {opts.option}"
    data["velmora_progression"] = opts.progression
    data["velmora_zero_pct"] = opts.zero_pct
    return data


def _submit_when_waiting(path, text, timeout=60.0):
    """The host's UI: submit the form once the run has emptied the file."""
    deadline = time.monotonic() + timeout
    while os.stat(path).st_size != 0:
        if time.monotonic() > deadline:
            return
        time.sleep(0.001)
    write_atomic(path, text.encode())


def out_problem(out):
    """Why ``out`` cannot take the run's files, or None: checked before any step."""
    try:
        st = os.stat(out)
    except FileNotFoundError:
        st = None
    except OSError as e:  # a file on the way, a name too long, a link loop
        return f"--out {out}: cannot use it as the output folder: {e.strerror or e}"
    if st is not None and not stat.S_ISDIR(st.st_mode):
        return f"--out {out}: a file of that name exists, not a folder"
    for folder in ("frontend", "appdata", f"appdata/{FORM_FOLDER}"):
        if os.path.lexists(out / folder) and not os.path.isdir(out / folder):
            return f"--out {out}: {out / folder} is not a folder"
    if os.path.islink(out / "frontend"):  # the copy replaces that folder whole
        return f"--out {out}: {out / 'frontend'} is a link, not a folder of its own"
    for name in (*OUTPUT_FILES, f"appdata/{FORM_FOLDER}/{FORM_FILE}"):
        problem = write_problem(out / name)
        if problem:
            return f"--out {out}: {problem}"
    return None


def prepare_out(out):
    """Make the output folder (the files of an earlier run go once a new run starts):
    before any step, so that an --out it cannot make is still a bad option."""
    try:
        out.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise PlayRefused(f"--out {out}: a file of that name exists, not a folder") from None
    except OSError as e:
        raise PlayRefused(f"--out {out}: cannot use it as the output folder: "
                          f"{e.strerror or e}") from None


def search_base_unit(Velmora, opts, say):
    """Step 3: the base-unit search, and what its estimate is an estimate of."""
    say(f"3. Base-unit search over the chips {', '.join(map(str, opts.chips))}")
    chosen, estimate = Velmora.Velmora_Optimal_Base_Unit(
        CASINO, TABLE, CURRENCY, opts.balance, opts.goal, opts.max_loss)
    say(f"   its choice: {chosen} {CURRENCY}; straight-up plan estimate "
        f"(8 numbers, not your settings): {estimate:.2f} % to reach the goal")
    return chosen


def _check_base_unit(opts, base_unit, whose):
    """The lab's validation of the settings with this unit (a given one was
    checked with the options but for its first bet), in the lab's words: a
    setting refused, status 2."""
    found = velmora_lab.problems(**options.lab_settings(opts, base_unit))
    if found:
        texts = [options.command_text(p, whose) if p.field == "base_unit" else
                 f"{whose} {base_unit} {CURRENCY} cannot be played: {options.command_text(p)}"
                 for p in found]
        raise PlayRefused("; ".join(texts) + "; the run was not started")


def finish_interrupted(table, graphs, say):
    """After Ctrl-C in the run: table.json and the graph for the spins played."""
    start = table.start_cents / 100
    played = [r for r in table.rounds if r["spin"] is not None]
    xs, ys = [0] + [r["spin"] for r in played], [start] + [r["balance"] for r in played]
    where = (f"after spin {table.spins_played}" if table.spins_played
             else "before the first bet")
    unsettled = sum(round(c) for _, _, c in table.layout)
    note = (f"interrupted {where}: balance {table.balance:.2f}, staked "
            f"{table.staked_cents / 100:.2f}, paid {table.paid_cents / 100:.2f}"
            + (f" ({unsettled / 100:.2f} on the layout, unsettled)" if unsettled else ""))
    window = graphs.windows[-1] if graphs.windows else graphs("Live Stats", "Velmora", None, start)
    window.interrupt(xs, ys, note)
    history_path = table.save_history(interrupted=True)
    say(f"5. Ctrl-C: the run was {note}")
    say(f"   {'graph:':8s}{graphs.path}")
    say(f"   {'table:':8s}{history_path}")
    return note


# A long run prints each round's line for its first ROUND_LINES rounds, then
# one progress line per PROGRESS_ROUNDS rounds.
ROUND_LINES = 300
PROGRESS_ROUNDS = 1000


class RoundLines:
    """The table's line per round, for the first ROUND_LINES; past them a
    progress line now and then, so a long run neither floods the terminal nor
    goes quiet."""

    def __init__(self, say):
        self.say, self.rounds, self.started = say, 0, time.monotonic()

    def __call__(self, line):
        self.rounds += 1
        if self.rounds <= ROUND_LINES:
            self.say("   " + line)
            if self.rounds == ROUND_LINES:
                self.say(f"   ... from here on one line per {PROGRESS_ROUNDS:,} rounds")
        elif self.rounds % PROGRESS_ROUNDS == 0:
            seconds = time.monotonic() - self.started
            self.say(f"   {self.rounds:,} rounds in {seconds:.1f} s; last {line}")


def play(opts, say=print):
    """Every step of the main job; returns the table, the graph window factory and paths."""
    out = opts.out.resolve()
    problem = out_problem(out)
    if problem:
        raise PlayRefused(problem)
    if opts.base_unit is not None:
        _check_base_unit(opts, opts.base_unit, "the base unit")
    prepare_out(out)

    say(f"1. Installing Velmora into a copy of {opts.frontend}")
    page, said = install_frontend(opts.frontend.resolve(), out / "frontend")
    if said:
        say("   the installer said: " + said.replace("\n", "\n   "))
    say(f"   {out / 'frontend' / 'index.html'}: menu option Velmora, fields "
        + ", ".join(VELMORA_FIELDS))

    appdata = out / "appdata"
    folder = appdata / FORM_FOLDER
    folder.mkdir(parents=True, exist_ok=True)
    form_path = folder / FORM_FILE
    data = form_data(page, opts)
    text = json.dumps(data)
    say(f"2. Saving the form to {form_path}")
    say("   " + json.dumps({k: data[k] for k in VELMORA_FIELDS}))
    write_atomic(str(form_path), ("null" if opts.form_late else text).encode())

    clock = None if opts.realtime else VirtualClock()
    table = Table(CASINO, TABLE, CURRENCY, balance=opts.balance, chips=opts.chips,
                  limits=opts.limits, seed=opts.seed, clock=clock if clock is not None else time,
                  bet_seconds=0 if opts.realtime else BET_SECONDS,
                  spin_seconds=0 if opts.realtime else SPIN_SECONDS,
                  out_dir=str(out), progress=RoundLines(say))
    random.seed(f"velmora-{opts.seed}")  # the strategy's picks and the search's spins

    import Velmora
    saved = (Rotavex.use(table), Velmora.time, os.environ.get("APPDATA"))
    try:
        if clock is not None:
            Velmora.time = clock
        os.environ["APPDATA"] = str(appdata)

        base_unit = search_base_unit(Velmora, opts, say)
        if opts.base_unit is None:
            _check_base_unit(opts, base_unit, "the search's choice")
        else:
            base_unit = opts.base_unit
            say(f"   playing the given base unit {base_unit} instead")
        say("   " + options.solved_chance(opts, base_unit))
        for note in options.zero_notes(opts.zero_pct, options.lab_settings(opts, base_unit)):
            say("   " + note)

        start = round(opts.balance, 2)
        graphs = SvgGraphFactory(str(out / "graph.svg"), heading=settings_title(opts, base_unit),
                                 currency=CURRENCY,
                                 goal=goal_line(start, round(opts.goal, 2)),
                                 floor=loss_floor(start, round(opts.max_loss, 2)))
        for name in OUTPUT_FILES:
            # An earlier run's files go; a link, FIFO or device the user put there stays.
            if (out / name).is_file() and not (out / name).is_symlink():
                (out / name).unlink()
        saved_graphs = Live_Graph.use(graphs)
        say(f"4. Playing Velmora on {CASINO}, {TABLE}: base unit {base_unit}, balance "
            f"{opts.balance}, goal +{opts.goal}, maximum loss {opts.max_loss} {CURRENCY}"
            + ("" if opts.realtime else " (virtual clock)"))
        writer = None
        if opts.form_late:
            writer = threading.Thread(target=_submit_when_waiting, args=(str(form_path), text),
                                      daemon=True)
            writer.start()
        state = random.getstate()
        try:
            Velmora.Velmora_Strategy(CASINO, TABLE, CURRENCY, base_unit, opts.balance, opts.goal,
                                     opts.max_loss, 0, TO_ADDR, VERSION, True)
        except KeyboardInterrupt:
            # A second Ctrl-C must not cut the files short.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                note = finish_interrupted(table, graphs, say)
            finally:
                signal.signal(signal.SIGINT, previous)
            raise PlayInterrupted(note) from None
        except (ArithmeticError, ValueError) as e:
            # The run's own arithmetic gave out (stakes past float's range):
            # the run ends there, as the host's would, with the table's account kept.
            path = table.save_history(failed=f"{type(e).__name__}: {e}")
            raise PlayError(f"the run stopped after spin {table.spins_played} with "
                            f"{type(e).__name__}: {e}; the table's account is in {path}") from None
        finally:
            Live_Graph.use(saved_graphs)
        if writer is not None:
            writer.join()
    finally:
        Rotavex.use(saved[0])
        Velmora.time = saved[1]
        if saved[2] is None:
            os.environ.pop("APPDATA", None)
        else:
            os.environ["APPDATA"] = saved[2]

    history_path = table.save_history()
    lab = lab_session(opts, base_unit, state)
    differs = disagreement(lab, table)
    if differs:
        raise PlayError(f"the lab's session of table seed {opts.seed} and the live run disagree: "
                        f"{differs}; the table's account is in {history_path}")
    record = table.record
    played = table.spins_played
    watched = len(table.rounds) - played
    say(f"5. {record[7]}: {played} spin{'s' * (played != 1)} played"
        + (f" (and {watched} watched before the first bet)" if watched else "")
        + f" in {record[8]}" + ("" if opts.realtime else " of table time"))
    say(f"   stopped: {lab.stop_reason}")
    say(f"   balance {record[4]} -> {record[6]} {CURRENCY}; the table took "
        f"{table.staked_cents / 100:.2f} in stakes and paid {table.paid_cents / 100:.2f}")
    say(f"   record: {record!r}")
    paths = {"graph": graphs.path, "series": table.paths.get("series.json"),
             "record": table.paths.get("record.json"), "mail": table.paths.get("mail.eml"),
             "table": history_path}
    for what, path in paths.items():
        say(f"   {what + ':':8s}{path}")
    return table, graphs, paths


# How the main job ends: each failure its status and line (Ctrl-C and an
# OSError as the lab's).
HANDLERS = (
    (PlayError, lambda e: (e.status, f"error: {e}")),
    (TableError, lambda e: (1, f"the table refused a bet: {e}")),
    (NotImplementedError, lambda e: (1, f"error: {e} is not built in this installation")),
    (PlayInterrupted, lambda e: (130, str(e))),
)


def main(argv=None):
    def work():
        play(parse_args(argv), say=lambda line: print(line, flush=True))
    return exit_status("play", work, HANDLERS)


if __name__ == "__main__":
    sys.exit(main())
