"""Signatures of both modules' functions as inspect and help() show them, and
the binder behind them: every name a signature shows binds by keyword, and
faulty calls fail as the same Python def would."""
import importlib.util
import inspect
import pathlib
import pydoc

import pytest

import Velmora
from installkit import mod  # noqa: F401  (fixture: a private installer copy)

P = inspect.Parameter
VELMORA = [
    ("read_data_from_file", "(file_path, /)"),
    ("process_velmora_data", "(data, /)"),
    ("Velmora_Strategy", "(casino, table, currency, base_unit, initial_balance, goal, max_loss,"
                         " number, to_addr, version, liveStats)"),
    ("Velmora_Simulator", "(base_unit, initial_balance, goal, max_loss)"),
    ("Velmora_Percentage", "(base_unit, initial_balance, goal, max_loss)"),
    ("Velmora_Optimal_Base_Unit", "(casino, table, currency, initial_balance, goal, max_loss)"),
]


@pytest.mark.parametrize("name,signature", VELMORA)
def test_velmora_signatures_show_in_inspect_and_help(name, signature):
    f = getattr(Velmora, name)
    assert str(inspect.signature(f)) == signature
    assert f"{name}{signature}" in pydoc.render_doc(f, renderer=pydoc.plaintext)


def test_simulator_binds_every_shown_name_by_keyword():
    # A goal of 0 ends the run before any spin: only the binding is at stake.
    params = inspect.signature(Velmora.Velmora_Simulator).parameters
    values = dict(zip(params, (1, 100, 0, 50)))
    assert Velmora.Velmora_Simulator(**values) == Velmora.Velmora_Simulator(1, 100, 0, 50) == "yes"


INSTALLER_FAULTS = [
    ("add_code_after_line", ("f", "c"), {},
     "add_code_after_line() missing 1 required positional argument: 'target_line'"),
    ("add_code_after_two_lines", ("f", "c", "t", "x"), {},
     "add_code_after_two_lines() takes 3 positional arguments but 4 were given"),
    ("add_code_after_three_lines", ("f", "c"), {"target": "t"},
     "add_code_after_three_lines() got an unexpected keyword argument 'target'"),
    ("add_code_after_line", ("f", "c", "t"), {"file_path": "f"},
     "add_code_after_line() got multiple values for argument 'file_path'"),
    ("delete_blocks_from_html_file", (), {},
     "delete_blocks_from_html_file() missing 2 required positional arguments: 'file_path' and 'start_markers'"),
]


@pytest.mark.parametrize("name,args,kwargs,message", INSTALLER_FAULTS)
def test_installer_calls_fail_as_a_python_def(mod, name, args, kwargs, message):  # noqa: F811
    with pytest.raises(TypeError) as info:
        getattr(mod, name)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["Velmora", "Add_strategy_Velmora"])
def test_type_stubs_are_installed_beside_the_modules(name):
    # Their content is checked against the modules by scripts/stubtest (CI).
    origin = pathlib.Path(importlib.util.find_spec(name).origin)
    stub = origin.with_name(f"{name}.pyi")
    assert stub.is_file()
    assert "def " in stub.read_text()
