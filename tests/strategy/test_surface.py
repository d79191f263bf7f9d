"""The Velmora module as the host sees it: import order, namespace, calling rules."""
import datetime
import json
import os
import random
import subprocess
import sys
import textwrap
import time
import types

import pytest

import Velmora
import Rotavex
import Live_Graph

from conftest import HOST

FUNCTIONS = [
    "read_data_from_file", "process_velmora_data", "Velmora_Strategy",
    "Velmora_Simulator", "Velmora_Percentage", "Velmora_Optimal_Base_Unit",
]


def test_namespace_holds_the_imports_then_the_functions_in_order():
    # A fresh interpreter: tests that delete and restore names reorder the live dict.
    result = run_isolated("""
        import Velmora
        print([n for n in vars(Velmora) if not n.startswith('__')])
    """)
    assert result.stdout == repr(["Rotavex", "time", "random", "os", "json", "datetime",
                                  "Live_Graph", *FUNCTIONS]) + "\n", result.stderr
    assert Velmora.Rotavex is Rotavex and Velmora.Live_Graph is Live_Graph
    assert (Velmora.time, Velmora.random, Velmora.os, Velmora.json) == (time, random, os, json)
    assert Velmora.datetime is datetime.datetime


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_of_the_module(name):
    f = getattr(Velmora, name)
    assert type(f) is types.BuiltinFunctionType
    assert (f.__name__, f.__module__) == (name, "Velmora")
    assert (f.__doc__ is None) == (name != "process_velmora_data")


def test_process_velmora_data_doc_text():
    assert Velmora.process_velmora_data.__doc__ == (
        "\n    Parse HTML form data for Velmora (ONLY options 1 & 2).\n\n"
        "    Expected fields:\n"
        '      - velmora_option: "option 1" or "option 2" (also accepts "1"/"2")\n'
        '      - velmora_progression: list or string, e.g. [3,3,4] or "3,3,4"\n'
        "      - velmora_zero_pct: float percent like 0.05 or 5 (\u2192 0.05)\n\n"
        "    Returns:\n"
        '      (option: str in {"option 1","option 2"},\n'
        "       progression: list[float] (non-empty, treated as multiplicative factors),\n"
        "       zero_pct: float in [0.0, 1.0] or None if not provided)\n    "
    )


SIM = "Velmora_Simulator"
CALL_FAULTS = [
    (SIM, (1, 100, 10), {}, "Velmora_Simulator() missing 1 required positional argument: 'max_loss'"),
    (SIM, (1,), {}, "missing 3 required positional arguments: 'initial_balance', 'goal', and 'max_loss'"),
    (SIM, (1, 2), {}, "missing 2 required positional arguments: 'goal' and 'max_loss'"),
    (SIM, (1, 2, 3, 4, 5), {}, "Velmora_Simulator() takes 4 positional arguments but 5 were given"),
    (SIM, (1, 2, 3, 4), {"base_unit": 1}, "got multiple values for argument 'base_unit'"),
    (SIM, (1, 2, 3), {"maxloss": 4}, "got an unexpected keyword argument 'maxloss'"),
    (SIM, (1, 2, 3), {1: 4}, "keywords must be strings"),
    ("Velmora_Percentage", (), {}, "Velmora_Percentage() missing 4 required"),
    ("Velmora_Optimal_Base_Unit", (1, 2, 3, 4, 5), {}, "missing 1 required positional argument: 'max_loss'"),
    ("Velmora_Strategy", tuple(range(10)), {}, "missing 1 required positional argument: 'liveStats'"),
    ("Velmora_Strategy", tuple(range(11)), {"number": 0}, "got multiple values for argument 'number'"),
    ("read_data_from_file", (), {"file_path": "form_data.txt"}, "takes no keyword arguments"),
    ("process_velmora_data", (), {"data": {}}, "takes no keyword arguments"),
    ("read_data_from_file", (), {}, "takes exactly one argument (0 given)"),
    ("process_velmora_data", ({}, {}), {}, "takes exactly one argument (2 given)"),
]


@pytest.mark.parametrize("name,args,kwargs,message", CALL_FAULTS)
def test_faulty_calls_raise_type_error_before_the_body_runs(name, args, kwargs, message, capsys):
    state = random.getstate()
    with pytest.raises(TypeError) as info:
        getattr(Velmora, name)(*args, **kwargs)
    assert message in str(info.value)
    assert random.getstate() == state
    assert capsys.readouterr() == ("", "")


def run_isolated(code, extra_path=()):
    """Runs code in a fresh interpreter with the stand-in host importable."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, extra_path), str(HOST)]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("broken", ["Rotavex", "Live_Graph"])
def test_import_fails_without_a_host_module_and_leaves_nothing_registered(tmp_path, broken):
    (tmp_path / f"{broken}.py").write_text("raise ImportError('host module unavailable')\n")
    result = run_isolated(f"""
        import sys
        try:
            import Velmora
        except ImportError as exc:
            assert str(exc) == 'host module unavailable', exc
            assert 'Velmora' not in sys.modules
            print('ok')
    """, extra_path=[tmp_path])
    assert result.stdout == "ok\n", result.stderr


def test_a_host_module_error_of_another_kind_reaches_the_importer(tmp_path):
    (tmp_path / "Live_Graph.py").write_text("1 / 0\n")
    result = run_isolated("""
        import sys
        try:
            import Velmora
        except ZeroDivisionError:
            assert 'Velmora' not in sys.modules
            print('ok')
    """, extra_path=[tmp_path])
    assert result.stdout == "ok\n", result.stderr


def test_namespace_replacement_takes_effect_at_the_next_call(tmp_path, monkeypatch):
    seen = []

    class FakeOs:
        def stat(self, path):
            seen.append(path)
            return os.stat(path)

    target = tmp_path / "form.json"
    target.write_text("[1]")
    monkeypatch.setattr(Velmora, "os", FakeOs())
    assert Velmora.read_data_from_file(str(target)) == [1]
    assert seen == [str(target)]
    monkeypatch.delattr(Velmora, "json")
    with pytest.raises(NameError, match="name 'json' is not defined"):
        Velmora.read_data_from_file(str(target))
