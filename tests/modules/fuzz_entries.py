"""Fuzz smoke of every entry point of both modules: the six Velmora functions,
the installer's five functions and its installation run at import; and of
the lab: velmora_lab's simulate, sweep and session and its engine's entry
points (velmora_lab._engine), on odd amounts (sub-cent, huge, NaN and inf,
also through __float__, __index__ and __round__), odd containers and
hostile subclasses.

Each case is generated from (seed, entry, index): odd types for every
argument, objects whose dunder methods raise or return wrong types, str
subclasses with hostile strip/lower/split, replaced namespace modules,
a host whose operations return odd values or raise, odd files and paths.
A Python exception is a fine outcome; a crash is not. Cases run in batches,
each batch in its own interpreter, so a crash (negative return code, or a
sanitizer report when run under one) fails only that batch and is reported
with the command that replays it.

    python tests/modules/fuzz_entries.py [--full] [--seed N] [--jobs N]
    python tests/modules/fuzz_entries.py --case ENTRY SEED INDEX     one case, in process

The test suite runs the short form; scripts/sanitize the full one on the
sanitizer build (replay a case there with its environment to see the report).

Every replaced callable and hostile dunder spends from a per-case budget, so
no case can loop for ever on a hostile answer.
"""
import argparse
import collections
import concurrent.futures
import contextlib
import decimal
import fractions
import importlib.util
import io
import itertools
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST = ROOT / "host"

STRATEGY_ENTRIES = ["Velmora_Strategy", "Velmora_Simulator", "Velmora_Percentage",
                    "Velmora_Optimal_Base_Unit", "process_velmora_data", "read_data_from_file"]
INSTALLER_ENTRIES = ["add_code_after_line", "add_code_after_two_lines",
                     "add_code_after_three_lines", "delete_blocks_from_html_file",
                     "delete_blocks_from_js_file", "import_run"]
LAB_ENTRIES = ["simulate", "sweep", "session", "_engine.run", "_engine.session",
               "_engine.check_progression", "solve", "_engine.solve"]
ENTRIES = STRATEGY_ENTRIES + INSTALLER_ENTRIES + LAB_ENTRIES
SHORT, FULL = 40, 2500          # cases per entry
BATCH = 250                     # cases per interpreter

HOST_OPERATIONS = ["is_light", "mute", "speak_message", "get_base_units", "bet_time_closed",
                   "can_I_bet", "result_check", "max_bets", "find_best_combination",
                   "click_at_base_unit", "click_on_first_half", "click_on_second_half",
                   "click_on_six", "click_on_triple", "click_on_number", "format_time",
                   "save_balance", "save_data", "send_email"]
ERRORS = [ValueError, TypeError, RuntimeError, KeyError, IndexError, OverflowError,
          ZeroDivisionError, AttributeError, OSError, MemoryError, RecursionError,
          StopIteration, UnicodeError, SystemExit, KeyboardInterrupt]
DUNDERS = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
           "__rtruediv__", "__floordiv__", "__neg__", "__abs__", "__round__", "__ceil__",
           "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__float__", "__int__",
           "__index__", "__bool__", "__str__", "__repr__", "__format__", "__fspath__",
           "__hash__", "__len__", "__iter__", "__getitem__", "__contains__", "__call__",
           "__getattr__"]
TEXT_METHODS = ["__str__", "strip", "rstrip", "lower", "split", "startswith", "replace", "count", "hex",
                "items", "get", "keys", "__contains__", "__eq__", "__hash__", "__iter__",
                "__getitem__", "__len__", "__add__", "__radd__", "__format__"]
WORDS = ["option 1", "option 2", " Option  2 ", "1", "2", "3", "", " ", "2,4", "[3,3,4]",
         "2;4;8", "x", "0.05", "20", "-1", "nan", "inf", "1e400", "\udc80", "\x00", "é€",
         "<div", "</div>", "{", "}", "<option", "velmora_option", "toggleTessaryOptions();"]


class AlwaysEqual:
    """Equal to everything, and no str."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class Exhausted(Exception):
    """The case spent its budget of hostile calls."""


class Fuzz:
    """Builds the odd values of one case from its own generator."""

    def __init__(self, rng, budget):
        self.rng = rng
        self.left = budget

    def spend(self):
        self.left -= 1
        if self.left < 0:
            raise Exhausted("budget spent")

    def chance(self, p):
        return self.rng.random() < p

    # --- values -----------------------------------------------------------

    def atom(self):
        r = self.rng
        return r.choice([
            None, True, False, 0, 1, -1, 7, 36, 37, 2 ** 31, 2 ** 63, 2 ** 64 + 1, -2 ** 80,
            0.0, -0.0, 0.5, 1e-9, 1e15, 1e308, math.nan, math.inf, -math.inf, 5e-324,
            b"", b"abc", bytearray(b"x"), [], [2], (1, 2), {}, {"velmora_option": "2"}, set(),
            object(), fractions.Fraction(1, 3), decimal.Decimal("NaN"), decimal.Decimal("1.005"),
            1j, range(5), Ellipsis, NotImplemented, type, len, r.choice(WORDS),
            r.uniform(-100, 100), r.randint(-40, 40)])

    def value(self, depth=0):
        p = self.rng.random()
        if depth > 2 or p < 0.45:
            return self.atom()
        if p < 0.7:
            return self.hostile(depth + 1)
        if p < 0.85:
            return self.text(depth + 1)
        return self.container(depth + 1)

    def container(self, depth=0):
        items = [self.value(depth) for _ in range(self.rng.randint(0, 4))]
        kind = self.rng.choice([list, tuple, dict, iter, "form"])
        if kind is dict:
            return {repr(i): v for i, v in enumerate(items)}
        if kind == "form":
            keys = ["velmora_option", "velmora_progression", "velmora_zero_pct"]
            return {k: self.value(depth) for k in keys if self.chance(0.8)}
        return kind(items)

    def behaviour(self, depth):
        """A method that spends, then raises or returns an odd value (or its self)."""
        fuzz = self
        if self.chance(0.35):
            error = self.rng.choice(ERRORS)

            def method(*args, **kwargs):
                fuzz.spend()
                raise error("hostile")
        elif self.chance(0.15):
            def method(self_, *args, **kwargs):
                fuzz.spend()
                return self_
        elif self.chance(0.2):
            items = [self.value(depth + 1) for _ in range(self.rng.randint(0, 3))]

            def method(*args, **kwargs):
                fuzz.spend()
                return iter(items)
        else:
            result = self.value(depth + 1)

            def method(*args, **kwargs):
                fuzz.spend()
                return result
        return method

    def hostile(self, depth=0):
        """An instance of a fresh class (maybe an int, float, str, list or dict
        subclass) with some dunders replaced."""
        base = self.rng.choice([object, int, float, str, list, tuple, dict])
        names = self.rng.sample(DUNDERS, self.rng.randint(1, 8))
        cls = type("Hostile", (base,), {n: self.behaviour(depth) for n in names})
        seed = {int: self.rng.choice([0, 1, 5, 36, 2 ** 70]), float: self.rng.choice([0.5, math.nan, 1e300]),
                str: self.rng.choice(WORDS), list: [1, "2"], tuple: (0.5, 1), dict: {"velmora_option": "1"}}
        try:
            return cls(seed[base]) if base in seed else cls()
        except BaseException:
            return object()

    def text(self, depth=0, methods=()):
        """A str subclass whose text methods (some of them, and `methods`) misbehave."""
        names = set(self.rng.sample(TEXT_METHODS, self.rng.randint(1, 5))) | set(methods)
        cls = type("HostileText", (str,), {n: self.behaviour(depth) for n in names})
        return cls(self.rng.choice(WORDS))

    def option(self):
        """The run's option, read as str(x).strip().lower(): an object whose
        str() is a text whose lower() is odd (equal to anything, say), or anything."""
        lowered = self.rng.choice([AlwaysEqual(), self.value(), self.text(), "option 2"])
        text = self.text()
        cls = type("OddText", (type(text),), {"strip": lambda s, *a: s, "lower": lambda s: lowered})
        holder = type("Option", (), {"__str__": lambda s: cls(text)})()
        return self.rng.choice([holder, holder, text, self.value()])

    def number(self):
        """Mostly a plain amount; sometimes anything."""
        if self.chance(0.7):
            return self.rng.choice([0, 1, 2, 5, 10, 50, 100, 0.5, 0.25, 1.5, 0.01, -1, 1000, 2 ** 36])
        return self.value()

    # --- stand-ins ----------------------------------------------------------

    def callable(self, real=None, p_odd=0.3):
        """real (spending), or a hostile method."""
        if real is not None and not self.chance(p_odd):
            fuzz = self

            def call(*args, **kwargs):
                fuzz.spend()
                return real(*args, **kwargs)
            return call
        return self.behaviour(0)

    def module(self, real, names, p_odd=0.3):
        """A stand-in for a module: its own attributes, some replaced (spending)
        by hostile callables or odd values."""
        ns = types.SimpleNamespace(**{k: getattr(real, k) for k in dir(real) if not k.startswith("__")})
        for name in names:
            if not hasattr(real, name):
                continue
            attr = getattr(real, name)
            if callable(attr) and not isinstance(attr, type):
                setattr(ns, name, self.callable(attr, p_odd))
            elif self.chance(p_odd):
                setattr(ns, name, self.value())
        return ns

    def os_module(self):
        os_ns = self.module(os, ["open", "close", "stat", "lstat", "fstat", "listdir", "unlink", "replace",
                                 "fsync", "chmod", "urandom", "getenv", "makedirs", "fsdecode",
                                 "dup", "O_WRONLY", "O_CREAT", "O_EXCL", "O_RDONLY", "O_NOFOLLOW",
                                 "O_NONBLOCK"], 0.15)
        path = self.module(os.path, ["split", "join", "realpath", "dirname", "abspath", "lexists"], 0.25)
        if self.chance(0.3):
            shapes = [list, iter, lambda t: t + ("x",), lambda t: t[:1], lambda t: None,
                      lambda t: (self.value(), t[1]), lambda t: (t[0], self.text())]
            shape, real_split = self.rng.choice(shapes), os.path.split
            path.split = lambda p: shape(real_split(p))
        os_ns.path = path if self.chance(0.9) else self.value()
        return os_ns

    def host(self):
        """A Rotavex stand-in: a plausible table, with some operations odd."""
        rng = random.Random(self.rng.random())
        answers = {
            "is_light": lambda *a: rng.random() < 0.1, "get_base_units": lambda *a: [0.5, 1, 5],
            "bet_time_closed": lambda *a: rng.random() < 0.9, "can_I_bet": lambda *a: rng.random() < 0.9,
            "result_check": lambda *a: rng.randint(0, 36), "max_bets": lambda *a: [100] * 7,
            "find_best_combination": lambda c, t, cur, amount, v: {1: 2},
            "format_time": lambda s: f"{s} s"}
        ns = types.SimpleNamespace()
        for op in HOST_OPERATIONS:
            setattr(ns, op, self.callable(answers.get(op, lambda *a, **k: None), 0.05))
        return ns if self.chance(0.95) else self.value()

    def live_graph(self):
        window = types.SimpleNamespace(**{m: self.callable(lambda *a: None, 0.1)
                                          for m in ("update_graph", "keep_alive", "run")})
        return types.SimpleNamespace(LiveGraph=self.callable(lambda *a: window, 0.1))

    def clock(self):
        now = [1000.0]

        def sleep(s):
            now[0] += 1

        return types.SimpleNamespace(time=self.callable(lambda: now[0], 0.1),
                                     sleep=self.callable(sleep, 0.1))

    def random_module(self):
        """random with a budgeted (so Python-level) randint, odd at times."""
        return self.module(random, ["randint", "choice", "shuffle"], 0.2)

    # --- files ---------------------------------------------------------------

    def page(self):
        lines = [self.rng.choice(WORDS + ["A", "anchor line", "    </div>", "  }", "x" * 300])
                 for _ in range(self.rng.randint(0, 12))]
        ends = self.rng.choice(["\n", "\r\n", "\r"])
        data = ends.join(lines).encode("utf-8", "surrogateescape")
        if self.chance(0.1):
            data += bytes(self.rng.randrange(256) for _ in range(8))
        return data

    def file(self, folder):
        """A path to a file with odd text, or an odd path."""
        p = folder / self.rng.choice(["page.html", "index.html", "scripts.js", "é.txt", "f"])
        p.write_bytes(self.page())
        kind = self.rng.random()
        if kind < 0.6:
            return str(p)
        if kind < 0.7:
            return os.fsencode(p)
        if kind < 0.75:
            return pathlib.Path(p)
        if kind < 0.8:
            link = folder / "link"
            with contextlib.suppress(OSError):
                link.symlink_to(self.rng.choice([p, folder / "missing", folder]))
            return str(link)
        if kind < 0.85:
            return str(folder)
        return self.rng.choice([self.value(), str(folder / "missing"), 10 ** 6, -1, self.text()])


def restoring(module):
    saved = dict(module.__dict__)

    def restore():
        module.__dict__.clear()
        module.__dict__.update(saved)
    return restore


# --- the cases ---------------------------------------------------------------

def strategy_case(V, entry, f, folder):
    """Replaced namespace names, then one call of `entry` with odd arguments."""
    V.time = f.clock()
    V.Rotavex = f.host()
    V.Live_Graph = f.live_graph()
    replacements = {"os": f.os_module, "json": lambda: f.module(json, ["load", "JSONDecodeError"]),
                    "random": f.random_module, "datetime": lambda: f.value(),
                    "read_data_from_file": lambda: f.callable(V.read_data_from_file),
                    "process_velmora_data": lambda: f.callable(V.process_velmora_data),
                    "Velmora_Simulator": lambda: f.callable(V.Velmora_Simulator),
                    "time": f.value, "Rotavex": f.value}
    for name, make in replacements.items():
        if f.chance(0.08):
            setattr(V, name, make())
        elif f.chance(0.02):
            delattr(V, name)
    # The estimates run 10000 simulations: with the standard generator only
    # on plain amounts that end soon, otherwise through a spending randint.
    heavy = entry in ("Velmora_Percentage", "Velmora_Optimal_Base_Unit")
    standard = V.__dict__.get("random") is random and (not heavy or f.chance(0.3))
    if not standard and V.__dict__.get("random") is random:
        V.random = f.random_module()
    n = f.number
    soon = [lambda: f.rng.choice([0.5, 1, 2, 5, 0.25, 0, -1, math.nan]),
            lambda: f.rng.choice([0, 10, 100, 1000, math.inf, math.nan]),
            lambda: f.rng.choice([-5, 0, 5, 50, math.nan]),
            lambda: f.rng.choice([0, 8, 50, 1000, math.inf])]
    if entry == "Velmora_Strategy":
        # A saved form for any `number` equal to 0; never an empty one, which
        # the run would wait for (the real reader does not spend).
        os.environ["APPDATA"] = str(folder)
        form = folder / "Quandrel_Roulette" / "form_data.txt"
        form.parent.mkdir(exist_ok=True)
        factors = ["2", "2,4", "[3,3,4]", "", "2;4;8", "1.5", "[]", "0"]
        content = json.dumps({"velmora_option": f.rng.choice(WORDS), "velmora_progression":
                              f.rng.choice(factors if f.chance(0.8) else WORDS),
                              "velmora_zero_pct": f.rng.choice(WORDS)})
        form.write_bytes(content.encode() if f.chance(0.85) else f.rng.choice([b"[1]", b"{", b"\xff", b"7"]))
        number = f.rng.choice([0, lambda: [f.option(), [f.number() for _ in range(2)], f.number()]])
        if number != 0:
            number = number() if f.chance(0.8) else f.value()
        # Mostly sound amounts and texts, so that many runs reach the spin loop.
        word = lambda: f.rng.choice(WORDS) if f.chance(0.7) else f.value()
        amount = lambda *good: f.rng.choice(good) if f.chance(0.85) else n()
        args = [word(), word(), word(), amount(0.5, 1, 2, 0.25), amount(100, 50, 1000),
                amount(10, 20, 0, 200), amount(50, 100, 5), number, word(), word(),
                f.rng.choice([True, False]) if f.chance(0.8) else f.value()]
    elif entry == "Velmora_Optimal_Base_Unit":
        if standard:
            chips = [soon[0]() for _ in range(f.rng.randint(0, 4))]
            V.Rotavex = types.SimpleNamespace(get_base_units=lambda *a: chips)
            args = [f.value(), f.value(), f.value(), soon[1](), soon[2](), soon[3]()]
        else:
            args = [f.value(), f.value(), f.value(), n(), n(), n()]
    elif entry in ("Velmora_Simulator", "Velmora_Percentage"):
        args = [make() for make in soon] if standard else [n(), n(), n(), n()]
    elif entry == "process_velmora_data":
        form = {k: f.value() if f.chance(0.5) else f.rng.choice(WORDS)
                for k in ("velmora_option", "velmora_progression", "velmora_zero_pct") if f.chance(0.8)}
        args = [form if f.chance(0.6) else f.container() if f.chance(0.5) else f.value()]
    else:
        args = [f.file(folder) if f.chance(0.8) else f.value()]
    return call_oddly(f, getattr(V, entry), args)


def call_oddly(f, func, args):
    if f.chance(0.05):  # the argument binder: too few, too many, odd keywords
        args = args[:f.rng.randint(0, len(args))] + [f.value() for _ in range(f.rng.randint(0, 2))]
        return func(*args, **({f.rng.choice(["number", "x", "base_unit"]): 1} if f.chance(0.5) else {}))
    return func(*args)


def installer_case(A, entry, f, folder):
    if f.chance(0.3):
        A.os = f.os_module()
    func = getattr(A, entry)
    path = f.file(folder) if f.chance(0.85) else f.value()
    if entry.startswith("add_code"):
        code = f.rng.choice(["\nB\n", "B", "", "\udc80\n"]) if f.chance(0.7) else f.value()
        target = (f.rng.choice(WORDS + ["A", "anchor", "</div>"]) if f.chance(0.7) else f.value())
        return call_oddly(f, func, [path, code, target])
    markers = ([f.rng.choice(WORDS) for _ in range(f.rng.randint(0, 3))] if f.chance(0.6)
               else f.value())
    return call_oddly(f, func, [path, markers])


def import_run_case(origin, f, folder):
    """A fresh module instance whose installation run meets odd front ends."""
    for name in ("index.html", "scripts.js"):
        if f.chance(0.9):
            (folder / name).write_bytes(sample(name) if f.chance(0.6) else f.page())
        elif f.chance(0.5):
            (folder / name).mkdir()
    saved = sys.__dict__.get("_MEIPASS", None), sys.modules["os"]
    sys._MEIPASS = str(folder) if f.chance(0.8) else f.value()
    if f.chance(0.15):
        sys.modules["os"] = f.os_module()
    try:
        module_spec = importlib.util.spec_from_file_location("Add_strategy_Velmora", origin)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
    finally:
        sys.modules["os"] = saved[1]
        if saved[0] is None:
            del sys._MEIPASS
        else:
            sys._MEIPASS = saved[0]


# Amounts that are each odd in their own way: below a cent, not whole cents,
# beyond a float or an int64, not finite. (None is large and valid: a goal or
# loss limit far from the start makes sessions of billions of spins.)
ODD_AMOUNTS = [0, -0.0, 1e-9, 0.004, 0.005, 0.01, 0.015, 5e-324, 1e9 + 0.01, 1e12, 1e300, -1e300,
               2 ** 53 + 1, 2 ** 63, -2 ** 63, 10 ** 400, math.nan, math.inf, -math.inf]


def lab_number(f, good):
    """Mostly a good amount; else an odd one, plain or behind a subclass whose
    __float__, __index__ or __round__ says something else (or raises)."""
    if f.chance(0.6):
        return f.rng.choice(good)
    if f.chance(0.4):
        return f.rng.choice(ODD_AMOUNTS)
    if f.chance(0.2):
        return f.value()
    base = f.rng.choice([int, float])
    fuzz = f
    methods = {}
    for name in f.rng.sample(["__float__", "__index__", "__round__", "__int__", "__mul__",
                              "__lt__", "__gt__", "__eq__", "__hash__", "__repr__"],
                             f.rng.randint(1, 3)):
        answer = f.rng.choice(ODD_AMOUNTS + [f.value(), "10"]) if f.chance(0.8) else None
        error = f.rng.choice(ERRORS) if answer is None else None

        def method(self, *args, _answer=answer, _error=error):
            fuzz.spend()
            if _error is not None:
                raise _error("hostile")
            return _answer
        methods[name] = method
    value = f.rng.choice(good)
    try:
        return type("OddAmount", (base,), methods)(base(value))
    except BaseException:
        return value


def lab_sequence(f, make, n=(0, 4)):
    """A list of make(), or the same in an odd container."""
    items = [make() for _ in range(f.rng.randint(*n))]
    kind = f.rng.random()
    if kind < 0.55:
        return items
    if kind < 0.65:
        return tuple(items)
    if kind < 0.75:
        return iter(items)
    if kind < 0.8:
        return (x for x in items)
    if kind < 0.85:
        return {repr(i): x for i, x in enumerate(items)}
    if kind < 0.95:
        fuzz = f
        shown = [f.value() for _ in range(f.rng.randint(0, 3))]
        cls = type("OddList", (f.rng.choice([list, tuple]),),
                   {n: (lambda self, *a: (fuzz.spend(), iter(shown))[1]) if n == "__iter__" else
                    (lambda self, *a: (fuzz.spend(), f.rng.choice([0, 1, 10 ** 9, -1]))[1])
                    for n in f.rng.sample(["__iter__", "__len__"], f.rng.randint(1, 2))})
        return cls(items)
    return f.value()


def lab_settings(f):
    """Keyword settings of simulate/session/sweep, some of them odd."""
    n = lambda *good: lab_number(f, good)
    kw = {}
    makers = {
        "option": lambda: f.rng.choice([1, 2, 3, 0, True, 1.0, 2 ** 64 + 1]) if f.chance(0.5)
        else n(1, 2),
        "progression": lambda: lab_sequence(f, lambda: n(2, 1, 1.5, 3, 0.5), (0, 4)),
        "zero_pct": lambda: n(0, 10, 0.2, 50, 80),
        "base_unit": lambda: n(0.5, 1, 0.25, 0.01, 2),
        "balance": lambda: n(100, 50, 1000, 0.5),
        "goal": lambda: n(10, 5, 100, 0.01),
        "max_loss": lambda: n(50, 20, 100),
        "chips": lambda: lab_sequence(f, lambda: n(0.5, 1, 2, 5, 0.01, 0.25, 100), (0, 5)),
        "limits": lambda: lab_sequence(f, lambda: n(100, 200, 6, 3000, 0.5), (6, 8)),
    }
    for name, make in makers.items():
        if f.chance(0.3):
            kw[name] = make()
    return kw


def stopping_progress(f):
    """A progress callback that ends a run soon: Ctrl-C or an error."""
    error = f.rng.choice([KeyboardInterrupt, RuntimeError, SystemExit])

    def progress(done):
        raise error("stop")
    return progress


def lab_run_shape(f):
    """sessions, progress and arrays for a run: small runs, or a huge one that
    its progress callback stops at once (never arrays for a huge one)."""
    if f.chance(0.1):
        huge = f.rng.choice([2 ** 40, 2 ** 62, 2 ** 63 - 1, 10 ** 12])
        return huge, stopping_progress(f), False
    sessions = f.rng.choice([1, 2, 10, 300, 1000]) if f.chance(0.8) else f.rng.choice(
        [0, -1, 2 ** 64, 1.5, True, None, "10", lab_number(f, (10,))])
    progress = f.rng.choice([None, False, True, stopping_progress(f), f.callable(lambda d: None)])
    return sessions, progress, f.chance(0.3)


def lab_case(entry, f):
    import numpy as np
    import velmora_lab
    from velmora_lab import _engine
    from velmora_lab.settings import make_config
    kw = lab_settings(f)
    if entry == "simulate":
        sessions, progress, arrays = lab_run_shape(f)
        extra = dict(sessions=sessions, progress=progress, arrays=arrays,
                     seed=f.rng.choice([7, -1, 2 ** 63 - 2, 2 ** 70, 1.5, None]) if f.chance(0.3) else 7,
                     threads=f.rng.choice([None, 1, 2, 4, 0, 10 ** 6, 1.5]) if f.chance(0.3) else 2,
                     exact=f.chance(0.3),
                     paths=f.rng.choice([0, 1, 40, 10_000, 10_001, -1, 10 ** 9, lab_number(f, (3,))]))
        return velmora_lab.simulate(**kw, **extra)
    if entry == "solve":
        return velmora_lab.solve(**kw)
    if entry == "session":
        seed = f.rng.choice([0, 7, -5, 2 ** 63 - 1, 2 ** 63, -2 ** 63, 1.5, "7", lab_number(f, (3,))])
        generator = f.rng.choice([None, None, random.Random(3), random.SystemRandom(), f.value()])
        return velmora_lab.session(seed, generator=generator, **kw)
    if entry == "sweep":
        for axis in ("option", "progression", "zero_pct", "base_unit", "goal", "max_loss"):
            if f.chance(0.3):
                single = {"option": (1,), "progression": ([2],)}.get(axis, (kw.pop(axis, 10),))
                kw[axis] = f.rng.choice([single, lab_sequence(f, lambda: single[0], (0, 3)),
                                         range(1, 10 ** f.rng.randint(1, 9)),
                                         itertools.count(1), f.value()])
            else:
                kw.pop(axis, None)
        return velmora_lab.sweep(**kw, sessions=f.rng.choice([1, 50, 300, 10 ** 9, 0, -1]),
                                 max_cells=f.rng.choice([10_000, 3, 1, 0, 1.5]),
                                 progress=f.rng.choice([None, stopping_progress(f)]))
    # The engine's own entry points, from sound settings with some numbers odd.
    args = make_config(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                       max_loss=50, chips=(0.5, 1, 5), limits=velmora_lab.DEFAULT_LIMITS) \
        .engine_args()
    for _ in range(f.rng.randint(0, 3)):
        key = f.rng.choice(sorted(args))
        if isinstance(args[key], list):
            args[key] = lab_sequence(f, lambda: lab_number(f, (1, 50, 2.0, 0, -1, 2 ** 62)), (0, 17))
        else:
            args[key] = lab_number(f, (1, 2, 0.5, 100.0, -1e300, 2 ** 62, 0))
    if f.chance(0.05):
        for key in f.rng.sample(sorted(args), f.rng.randint(0, len(args))):
            del args[key]
    if f.chance(0.03):
        args[f.rng.choice(["extra", 1, None])] = 0
    settings = args if f.chance(0.95) else list(args.values())
    state = list(random.getstate()[1])
    if f.chance(0.2):
        state = lab_sequence(f, lambda: lab_number(f, (0, 624, 2 ** 32 - 1, 2 ** 32, -1)), (623, 626))
    if entry == "_engine.check_progression":
        return call_oddly(f, _engine.check_progression, [
            lab_sequence(f, lambda: lab_number(f, (2.0, 1.0, 0.5)), (0, 4)),
            lab_number(f, (0.5, 0.004, 1.0))])
    if entry == "_engine.solve":
        return call_oddly(f, _engine.solve, [settings, f.chance(0.5)])
    if entry == "_engine.session":
        seed = f.rng.choice([7, -2 ** 63, 2 ** 63 - 1, 2 ** 63, lab_number(f, (3,))])
        return call_oddly(f, _engine.session, [settings, seed, state, f.chance(0.3)])
    sessions, progress, want = lab_run_shape(f)
    arrays = None
    if want or f.chance(0.1):
        n = f.rng.choice([0, 1, 10, 1000, sessions if isinstance(sessions, int) and sessions < 10 ** 4 else 1])
        arrays = {k: np.zeros(n, f.rng.choice([np.int8, np.float64, np.int64, np.float32]))
                  for k in ("profit", "spins", "drawdown", "staked", "paid", "outcome")
                  if f.chance(0.95)}
        if f.chance(0.1):
            arrays = f.rng.choice([f.value(), {"profit": f.value()}, bytearray(80)])
    exact = f.chance(0.3)
    return call_oddly(f, _engine.run, [
        settings, sessions, f.rng.choice([1, -1, 2 ** 63 - 3, 2 ** 64 + 5, lab_number(f, (1,))]),
        exact, f.rng.choice([1, 2, 8, 0, -5, 2 ** 62]), f.rng.choice([0, 3, 10_000, 10_001, -1]),
        arrays, None if progress in (None, False, True) else progress,
        state if exact or f.chance(0.2) else None, f.chance(0.2)])


_SAMPLES = {}


def sample(name):
    if name not in _SAMPLES:
        _SAMPLES[name] = (HOST / "frontend" / name).read_bytes()
    return _SAMPLES[name]


def run_case(entry, seed, index, scratch):
    """One case; returns the name of what it raised, or "returned"."""
    rng = random.Random(f"{seed}:{entry}:{index}")
    f = Fuzz(rng, budget=rng.choice([20, 200, 2000] if entry == "Velmora_Strategy" else [3, 20, 200, 2000]))
    folder = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    sys.stdout = io.StringIO()  # the entries print; keep the worker's own stdout
    random.seed(index)
    import Velmora
    import Add_strategy_Velmora
    restores = [restoring(Velmora), restoring(Add_strategy_Velmora)]
    try:
        if entry in STRATEGY_ENTRIES:
            strategy_case(Velmora, entry, f, folder)
        elif entry in LAB_ENTRIES:
            lab_case(entry, f)
        elif entry == "import_run":
            import_run_case(Add_strategy_Velmora.__spec__.origin, f, folder)
        else:
            installer_case(Add_strategy_Velmora, entry, f, folder)
        return "returned"
    except BaseException as e:  # any Python exception is a fine outcome
        return type(e).__name__
    finally:
        sys.stdout = sys.__stdout__
        for restore in restores:
            restore()


def worker(entry, seed, start, count, progress):
    """Runs cases start..start+count-1, noting each index before it runs."""
    sys.path.insert(0, str(HOST))
    with contextlib.redirect_stdout(io.StringIO()):
        import Add_strategy_Velmora  # noqa: F401  (its own run finds no front end here)
    outcomes = collections.Counter()
    def note(text):  # opened afresh: a case may close any small descriptor
        with open(progress, "a") as f:
            f.write(text + "\n")

    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        for index in range(start, start + count):
            note(str(index))
            outcomes[run_case(entry, seed, index, scratch)] += 1
    note("done " + json.dumps(outcomes))


def run_batch(entry, seed, start, count):
    with tempfile.TemporaryDirectory() as tmp:
        progress = pathlib.Path(tmp, "progress")
        env = dict(os.environ, PYTHONHASHSEED="0")
        env.pop("PYTHONPATH", None)
        command = [sys.executable, __file__, "--worker", entry, str(seed), str(start), str(count),
                   str(progress)]
        try:
            done = subprocess.run(command, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=900)
            code, err = done.returncode, done.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            code, err = "timeout", (e.stderr or b"").decode(errors="replace")
        lines = progress.read_text().splitlines() if progress.exists() else []
    if code == 0 and lines and lines[-1].startswith("done "):
        return collections.Counter(json.loads(lines[-1][5:])), None
    last = lines[-1] if lines and not lines[-1].startswith("done") else "?"
    return None, (f"{entry} cases {start}..{start + count - 1}: exit {code}, last case {last}; "
                  f"replay: {sys.executable} {__file__} --case {entry} {seed} {last}\n{err[-2000:]}")


def fuzz(per_entry, seed=0, jobs=None, entries=ENTRIES, out=sys.stdout):
    """Runs the cases; prints the counts; returns the list of failures."""
    batches = [(e, seed, s, min(BATCH, per_entry - s)) for e in entries
               for s in range(0, per_entry, BATCH)]
    totals = {e: collections.Counter() for e in entries}
    failures = []
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(jobs or min(8, os.cpu_count() or 1)) as pool:
        for (entry, _, _, count), (counts, failure) in zip(batches, pool.map(lambda b: run_batch(*b), batches)):
            if failure:
                failures.append(failure)
                totals[entry]["CRASHED BATCH"] += count
            else:
                totals[entry] += counts
    for entry in entries:
        t = totals[entry]
        top = ", ".join(f"{k} {v}" for k, v in t.most_common(4))
        print(f"{entry:28} {sum(t.values()):6} cases: {top}", file=out)
    print(f"{sum(sum(t.values()) for t in totals.values())} cases, seed {seed}, "
          f"{len(failures)} crashed batches, {time.monotonic() - began:.0f} s", file=out)
    for failure in failures:
        print(failure, file=out)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help=f"{FULL} cases per entry (else {SHORT})")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--case", nargs=3, metavar=("ENTRY", "SEED", "INDEX"))
    a = parser.parse_args()
    if a.worker:
        entry, seed, start, count, progress = a.worker
        return worker(entry, int(seed), int(start), int(count), progress)
    if a.case:
        sys.path.insert(0, str(HOST))
        with tempfile.TemporaryDirectory() as scratch:
            os.chdir(scratch)
            print(run_case(a.case[0], int(a.case[1]), int(a.case[2]), scratch))
        return 0
    return 1 if fuzz(FULL if a.full else SHORT, a.seed, a.jobs) else 0


if __name__ == "__main__":
    sys.exit(main())
