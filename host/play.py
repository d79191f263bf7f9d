"""The main job: play Velmora end to end on a simulated table.

Installs Velmora into a copy of the sample front end, saves the user's form as
the host does, asks the base-unit search for a stake, then plays a live run on
the simulated table and reports what the host received: the outcome, the run
record, the graph, the series and the mail.

Run it through ./scripts/play, which prepares .venv first.
"""
import argparse
import html.parser
import json
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys
import threading
import time
from decimal import Decimal, InvalidOperation

HOST = pathlib.Path(__file__).resolve().parent
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

import Live_Graph  # noqa: E402
import Rotavex  # noqa: E402
from svg_graph import SvgGraphFactory  # noqa: E402
from table import DEFAULT_CHIPS, Table, TableError, VirtualClock, write_atomic  # noqa: E402
from velmora_lab.options import lab_estimate  # noqa: E402

ROOT = HOST.parent
CASINO, TABLE, CURRENCY, VERSION = "Sim Casino", "Table 1", "EUR", 1
TO_ADDR = "player@example.com"
FORM_FOLDER, FORM_FILE = "Quandrel_Roulette", "form_data.txt"
VELMORA_FIELDS = ("velmora_option", "velmora_progression", "velmora_zero_pct")
STRATEGY_SELECT = "option_menu_strategy"


class PlayError(Exception):
    """A step of the main job failed; the message says which and why."""


# -- options ---------------------------------------------------------------

def _amount(text):
    """A money amount: a positive number with at most 2 decimals (int stays int)."""
    try:
        d = Decimal(text.strip())
    except InvalidOperation:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not d.is_finite() or d <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} must be a positive amount")
    if d != d.quantize(Decimal("0.01")):
        raise argparse.ArgumentTypeError(f"{text!r} has more than 2 decimals")
    return int(d) if d == d.to_integral_value() else float(d)


def _chips(text):
    chips = [_amount(piece) for piece in text.split(",") if piece.strip()]
    if not chips:
        raise argparse.ArgumentTypeError("the chip set is empty")
    cents = [round(c * 100) for c in chips]
    if len(set(cents)) != len(cents):
        raise argparse.ArgumentTypeError(f"{text!r} lists a chip twice")
    smallest = min(cents)
    if any(c % smallest for c in cents):
        # Then the table can make every multiple of the smallest chip.
        raise argparse.ArgumentTypeError(
            f"every chip must be a whole multiple of the smallest ({min(chips)})")
    return chips


def _progression(text):
    pieces = [p for p in text.replace(";", ",").split(",") if p.strip()]
    try:
        factors = [float(p) for p in pieces]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a list of factors such as 2,4") from None
    if not factors or not all(math.isfinite(f) and f > 0 for f in factors):
        raise argparse.ArgumentTypeError(f"{text!r}: the factors must be positive numbers")
    return text.strip()


def _zero_pct(text):
    if not text.strip():
        return ""
    try:
        z = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(z) or not 0 <= z <= 100:
        raise argparse.ArgumentTypeError(f"{text!r} must lie between 0 and 100")
    return text.strip()


def _seed(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None


def build_parser():
    p = argparse.ArgumentParser(
        prog="play",
        description="Play Velmora end to end on a simulated roulette table: install it into "
                    "the sample front end, save the form, search the base unit, play a live "
                    "run and report the outcome, the record, the graph, the series and the mail.",
        epilog="Amounts take at most 2 decimals. Bad options exit with status 2, a failed "
               "step with status 1.")
    g = p.add_argument_group("the form (what the user enters in the host)")
    g.add_argument("--option", type=int, choices=(1, 2), default=1,
                   help="1: High/Low + 2DS (3 units on a side, 1 on each of two double "
                        "streets); 2: High/Low + 4S (6 units on a side, 1 on each of four streets); default 1")
    g.add_argument("--progression", type=_progression, default="2", metavar="FACTORS",
                   help="the progression field: factors of the unit after the 1st, 2nd, ... "
                        "losing spin in a row, the last one repeating (e.g. 2 or 2,3); default 2")
    g.add_argument("--zero-pct", type=_zero_pct, default="", metavar="PCT",
                   help="the zero-share field: share of the other stakes also put on zero, "
                        "in per cent when 1 or more (20 = 20%%), else a fraction (0.2 = 20%%); "
                        "the run caps it at 50%%; default empty: no stake on zero")
    g = p.add_argument_group("the run")
    g.add_argument("--base-unit", type=_amount, default=None, metavar="AMOUNT",
                   help="money of one unit at step 0; default the base-unit search's choice")
    g.add_argument("--balance", type=_amount, default=100, metavar="AMOUNT",
                   help="starting balance; default 100")
    g.add_argument("--goal", type=_amount, default=10, metavar="AMOUNT",
                   help="profit at which the run stops; default 10")
    g.add_argument("--max-loss", type=_amount, default=50, metavar="AMOUNT",
                   help="loss the run may not go beyond, at most the balance; default 50")
    g = p.add_argument_group("the simulated table")
    g.add_argument("--chips", type=_chips, default=list(DEFAULT_CHIPS), metavar="LIST",
                   help="chip values, comma-separated, each a multiple of the smallest"
                        "; default %s" % ",".join(map(str, DEFAULT_CHIPS)))
    g.add_argument("--seed", type=_seed, default=7,
                   help="seed of the wheel and of the strategy's own random picks; default 7")
    g.add_argument("--realtime", action="store_true",
                   help="keep the run's real pauses (0.05 s per chip, 0.2 s per spin, ...) "
                        "instead of a virtual clock; the wheel itself does not wait")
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
    parser = build_parser()
    opts = parser.parse_args(argv)
    smallest = min(opts.chips)
    if opts.max_loss > opts.balance:
        parser.error(f"--max-loss {opts.max_loss} is above the balance {opts.balance}: "
                     "the table does not lend")
    if opts.base_unit is not None and round(opts.base_unit * 100) % round(smallest * 100):
        parser.error(f"--base-unit {opts.base_unit} is not a whole number of the smallest "
                     f"chip {smallest}, so the table could not place it")
    return opts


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


def play(opts, say=print):
    """Every step of the main job; returns the table, the graph window factory and paths."""
    out = opts.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    for name in ("graph.svg", "series.json", "record.json", "mail.eml", "table.json"):
        (out / name).unlink(missing_ok=True)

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
                  seed=opts.seed, clock=clock if clock is not None else time,
                  bet_seconds=0 if opts.realtime else 15.0,
                  spin_seconds=0 if opts.realtime else 20.0,
                  out_dir=str(out), progress=lambda line: say("   " + line))
    graphs = SvgGraphFactory(str(out / "graph.svg"))
    random.seed(f"velmora-{opts.seed}")  # the strategy's picks and the search's spins

    import Velmora
    saved = (Rotavex.use(table), Live_Graph.use(graphs), Velmora.time, os.environ.get("APPDATA"))
    try:
        if clock is not None:
            Velmora.time = clock
        os.environ["APPDATA"] = str(appdata)

        say(f"3. Base-unit search over the chips {', '.join(map(str, opts.chips))}")
        chosen, estimate = Velmora.Velmora_Optimal_Base_Unit(
            CASINO, TABLE, CURRENCY, opts.balance, opts.goal, opts.max_loss)
        say(f"   its choice: {chosen} {CURRENCY}; straight-up plan estimate "
            f"(8 numbers, not your settings): {estimate:.2f} % to reach the goal")
        base_unit = chosen if opts.base_unit is None else opts.base_unit
        if opts.base_unit is not None:
            say(f"   playing the given base unit {base_unit} instead")
        say("   " + lab_estimate(opts, base_unit))

        say(f"4. Playing Velmora on {CASINO}, {TABLE}: base unit {base_unit}, balance "
            f"{opts.balance}, goal +{opts.goal}, maximum loss {opts.max_loss} {CURRENCY}"
            + ("" if opts.realtime else " (virtual clock)"))
        writer = None
        if opts.form_late:
            writer = threading.Thread(target=_submit_when_waiting, args=(str(form_path), text),
                                      daemon=True)
            writer.start()
        Velmora.Velmora_Strategy(CASINO, TABLE, CURRENCY, base_unit, opts.balance, opts.goal,
                                 opts.max_loss, 0, TO_ADDR, VERSION, True)
        if writer is not None:
            writer.join()
    finally:
        Rotavex.use(saved[0])
        Live_Graph.use(saved[1])
        Velmora.time = saved[2]
        if saved[3] is None:
            os.environ.pop("APPDATA", None)
        else:
            os.environ["APPDATA"] = saved[3]

    history_path = table.save_history()
    record = table.record
    played = sum(1 for r in table.rounds if r["staked"])
    watched = len(table.rounds) - played
    say(f"5. {record[7]}: {played} spin{'s' * (played != 1)} played"
        + (f" (and {watched} watched before the first bet)" if watched else "")
        + f" in {record[8]}" + ("" if opts.realtime else " of table time"))
    say(f"   balance {record[4]} -> {record[6]} {CURRENCY}; the table took "
        f"{table.staked_cents / 100:.2f} in stakes and paid {table.paid_cents / 100:.2f}")
    say(f"   record: {record!r}")
    paths = {"graph": graphs.path, "series": table.paths.get("series.json"),
             "mail": table.paths.get("mail.eml"), "table": history_path}
    for what, path in paths.items():
        say(f"   {what + ':':8s}{path}")
    return table, graphs, paths


def main(argv=None):
    opts = parse_args(argv)
    try:
        play(opts, say=lambda line: print(line, flush=True))
    except PlayError as e:
        print(f"play: error: {e}", file=sys.stderr)
        return 1
    except TableError as e:
        print(f"play: the table refused a bet: {e}", file=sys.stderr)
        return 1
    except NotImplementedError as e:
        print(f"play: error: {e} is not built in this installation", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (| head); stop quietly as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
