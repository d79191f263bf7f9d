"""Scripted stand-in host: answers each operation from a per-test script and
records every call, graph-window calls and pauses included, in one ordered
trace.

    script = Script(results=[17, 0, 5], can_I_bet=[True, False])
    script.install()             # Rotavex.use(script), Live_Graph.use(script.window)
    Velmora.time = script.clock  # pauses and the clock join the same trace

Answers run out as follows: ``is_light`` turns false, ``bet_time_closed`` and
``can_I_bet`` turn true, and ``result_check`` raises ``ScriptExhausted`` (so a
run that outlives its script fails instead of spinning forever).
"""
from __future__ import annotations

import collections

import Live_Graph
import Rotavex

Call = collections.namedtuple("Call", "name args kwargs")

EVEN_LIMITS = (1000, 1000, 1000, 1000, 1000, 1000, 1000)


class ScriptExhausted(AssertionError):
    """The run asked for more than the script holds."""


def _snapshot(value):
    # Lists the run keeps growing are copied, so the trace shows each call's view.
    if isinstance(value, list):
        return [_snapshot(v) for v in value]
    if type(value) is tuple:
        return tuple(_snapshot(v) for v in value)
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    return value


def greedy_combination(chips):
    """Chip value -> count for an amount, largest chips first, in whole cents."""
    def combine(amount):
        cents = round(amount * 100)
        out = {}
        for chip in sorted(chips, reverse=True):
            size = round(chip * 100)
            if size <= 0:
                continue
            count, cents = divmod(cents, size)
            if count:
                out[chip] = count
        return out
    return combine


class _Answers:
    def __init__(self, values, default, name):
        self._it = iter(values() if callable(values) else values)
        self._default = default
        self._name = name

    def next(self):
        for v in self._it:
            return v
        if self._default is ScriptExhausted:
            raise ScriptExhausted(f"script has no more answers for {self._name}")
        return self._default


class Window:
    """A live-graph window that records its calls into the script's trace."""

    def __init__(self, script):
        self._script = script

    def update_graph(self, *args, **kwargs):
        self._script.record("update_graph", args, kwargs)

    def keep_alive(self, *args, **kwargs):
        self._script.record("keep_alive", args, kwargs)

    def run(self, *args, **kwargs):
        self._script.record("run", args, kwargs)


class Clock:
    """A ``time`` stand-in: sleeping moves the clock on instead of waiting.

    ``times`` scripts the answers of ``time()``; once they run out it answers
    the current clock."""

    def __init__(self, script, now=1000.0, times=()):
        self._script = script
        self.now = now
        self._times = iter(times)

    def time(self):
        self._script.record("time.time", (), {})
        for t in self._times:
            self.now = t
            break
        return self.now

    def sleep(self, seconds):
        self._script.record("time.sleep", (seconds,), {})
        self.now += seconds


class Script:
    """The host's operations, answered from a script and recorded."""

    def __init__(self, *, is_light=(), bet_time_closed=(), can_I_bet=(), results=(),
                 base_units=(0.5, 1, 5, 25), max_bets=EVEN_LIMITS, combination=None,
                 format_time=None, call_limit=50_000, fail=None, now=1000.0, times=()):
        self.trace: list[Call] = []
        self.raw: list[tuple] = []  # the objects as passed, for identity checks
        self._is_light = _Answers(is_light, False, "is_light")
        self._closed = _Answers(bet_time_closed, True, "bet_time_closed")
        self._can_bet = _Answers(can_I_bet, True, "can_I_bet")
        self._results = _Answers(results, ScriptExhausted, "result_check")
        self.base_units = base_units
        self.limits = max_bets
        self.combination = combination or greedy_combination(
            [c for c in base_units if isinstance(c, (int, float))] or [0.01])
        self._format_time = format_time or (lambda n: f"{n} s")
        self._limit = call_limit
        self._fail = fail or {}  # operation name -> exception to raise
        self.clock = Clock(self, now, times)

    def install(self):
        Rotavex.use(self)
        Live_Graph.use(self.window)
        return self

    def record(self, name, args, kwargs):
        if len(self.trace) >= self._limit:
            raise ScriptExhausted(f"more than {self._limit} calls")
        self.trace.append(Call(name, _snapshot(tuple(args)), _snapshot(dict(kwargs))))
        self.raw.append(tuple(args))
        if name in self._fail:
            raise self._fail[name]

    def names(self):
        return [c.name for c in self.trace]

    def calls(self, name):
        return [c for c in self.trace if c.name == name]

    # --- Live_Graph ---
    def window(self, title, name, icon, initial_balance):
        self.record("LiveGraph", (title, name, icon, initial_balance), {})
        return Window(self)

    # --- Rotavex ---
    def is_light(self, casino, table):
        self.record("is_light", (casino, table), {})
        return self._is_light.next()

    def mute(self, casino, table):
        self.record("mute", (casino, table), {})

    def speak_message(self, *args):
        self.record("speak_message", args, {})

    def get_base_units(self, casino, table, currency):
        self.record("get_base_units", (casino, table, currency), {})
        return self.base_units

    def bet_time_closed(self, casino, table):
        self.record("bet_time_closed", (casino, table), {})
        return self._closed.next()

    def can_I_bet(self, casino, table):
        self.record("can_I_bet", (casino, table), {})
        return self._can_bet.next()

    def result_check(self, casino, table, i):
        self.record("result_check", (casino, table, i), {})
        return self._results.next()

    def max_bets(self, casino, table):
        self.record("max_bets", (casino, table), {})
        return self.limits

    def find_best_combination(self, casino, table, currency, amount, version):
        self.record("find_best_combination", (casino, table, currency, amount, version), {})
        return self.combination(amount)

    def click_at_base_unit(self, casino, table, currency, unit, balance, initial_balance,
                           version):
        self.record("click_at_base_unit",
                    (casino, table, currency, unit, balance, initial_balance, version), {})

    def click_on_first_half(self, casino, table):
        self.record("click_on_first_half", (casino, table), {})

    def click_on_second_half(self, casino, table):
        self.record("click_on_second_half", (casino, table), {})

    def click_on_six(self, casino, table, b):
        self.record("click_on_six", (casino, table, b), {})

    def click_on_triple(self, casino, table, s):
        self.record("click_on_triple", (casino, table, s), {})

    def click_on_number(self, casino, table, n):
        self.record("click_on_number", (casino, table, n), {})

    def format_time(self, seconds):
        self.record("format_time", (seconds,), {})
        return self._format_time(seconds)

    def save_balance(self, values):
        self.record("save_balance", (values,), {})

    def save_data(self, record):
        self.record("save_data", (record,), {})

    def send_email(self, *args, **kwargs):
        self.record("send_email", args, kwargs)
