"""Running the live strategy against the scripted host: installs the stand-ins
(host, clock, date, recorded random draws), runs the extension or the
plain-Python form, and compares call traces value for value and type for type."""
import datetime as _dt
import random

import pytest

import Live_Graph
import Rotavex
import Velmora
from scripted import Call, Script

import run_oracle

ARGS = dict(casino="Casa", table="T1", currency="EUR", base_unit=1, initial_balance=100,
            goal=10, max_loss=50, number=["option 1", [2], 0.0], to_addr="user@example.com",
            version="v9", liveStats=True)

RUN_DATE = _dt.datetime(2025, 3, 5, 21, 30)


class FixedDatetime(_dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return RUN_DATE


def extension(**kw):
    return Velmora.Velmora_Strategy(**kw)


def oracle(**kw):
    return run_oracle.velmora_strategy(Velmora, **kw)


def install(monkeypatch, script):
    monkeypatch.setattr(Rotavex, "backend", script)
    monkeypatch.setattr(Live_Graph, "factory", script.window)
    monkeypatch.setattr(Velmora, "time", script.clock)
    monkeypatch.setattr(Velmora, "datetime", FixedDatetime)
    # The run draws from the process-wide random module; record its draws in
    # the same trace (the generator itself still decides).
    real_choice, real_shuffle = random.choice, random.shuffle

    def choice(seq):
        script.record("random.choice", (list(seq),), {})
        return real_choice(seq)

    def shuffle(x):
        script.record("random.shuffle", (list(x),), {})
        real_shuffle(x)

    monkeypatch.setattr(random, "choice", choice)
    monkeypatch.setattr(random, "shuffle", shuffle)


def play(monkeypatch, impl=extension, seed=1, script=None, **overrides):
    """Runs one whole run; returns (script, exception or None)."""
    script = script or Script()
    install(monkeypatch, script)
    random.seed(seed)
    error = None
    try:
        assert impl(**{**ARGS, **overrides}) is None
    except Exception as e:  # compared by the caller
        error = e
    return script, error


def typed(value):
    """A value with the type of every member spelled out, so 1 != 1.0."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [typed(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    return (type(value).__name__, value)


def typed_trace(trace):
    return [(c.name, typed(c.args), typed(c.kwargs)) for c in trace]


def both(make_script, seed=1, **overrides):
    """Runs the extension and the plain-Python form on identical scripts and
    seeds; returns both (script, error) pairs."""
    with pytest.MonkeyPatch.context() as mp:
        got = play(mp, extension, seed, make_script(), **overrides)
    with pytest.MonkeyPatch.context() as mp:
        want = play(mp, oracle, seed, make_script(), **overrides)
    return got, want


def host_only(trace):
    """The trace without the window, clock and random entries."""
    skip = {"LiveGraph", "update_graph", "keep_alive", "run", "time.time", "time.sleep",
            "random.choice", "random.shuffle"}
    return [c for c in trace if c.name not in skip]


__all__ = ["ARGS", "Call", "Script", "both", "extension", "host_only", "install", "oracle",
           "play", "typed", "typed_trace", "RUN_DATE"]
