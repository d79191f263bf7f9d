"""A run started without settings (number 0) takes them from the saved form:
the folder under APPDATA, one read, the file emptied, the wait for the host's
next form, and that form consumed too."""
import json
import os
import pathlib

import pytest

import Velmora
from runkit import play
from scripted import Script

FORM = {"velmora_option": "option 2", "velmora_progression": "2,3", "velmora_zero_pct": 10}


@pytest.fixture
def form_file(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))
    return tmp_path / "Quandrel_Roulette" / "form_data.txt"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def host_writes(monkeypatch, answers):
    """read_data_from_file in the namespace: each call first plays one answer
    (text the host writes into the file, or an exception), then reads."""
    real = Velmora.read_data_from_file
    calls = []

    def reader(path):
        calls.append(path)
        step = answers.pop(0) if answers else None
        if isinstance(step, BaseException):
            raise step
        if step is not None:
            write(pathlib.Path(path), step)
        return real(path)

    monkeypatch.setattr(Velmora, "read_data_from_file", reader)
    return calls


def one_pass():
    # one pass that loses ("x" is unreadable), the next placing, then the script ends
    return Script(results=["x"], bet_time_closed=[False, False], base_units=(0.5, 1))


def played(script):
    """(label, side stakes, zero stakes) of the run."""
    amounts = []
    amount = None
    for c in script.trace:
        if c.name == "find_best_combination":
            amount = c.args[3]
        elif c.name.startswith("click_on") and amount is not None:
            amounts.append((c.name, amount))
            amount = None
    label = script.calls("update_graph")[0].args[0]
    sides = [a for n, a in amounts if n.endswith("_half")]
    zeros = [a for n, a in amounts if n == "click_on_number"]
    return label, sides, zeros


def test_saved_form_is_played_and_consumed(monkeypatch, form_file):
    write(form_file, json.dumps(FORM))
    script, _ = play(monkeypatch, script=one_pass(), number=0)
    assert played(script) == ("Velmora (option 2)", [6.0, 12.0], [1.0, 2.0])
    assert form_file.read_text() == ""


def test_empty_form_object_plays_the_defaults(monkeypatch, form_file):
    write(form_file, "{}")
    script, _ = play(monkeypatch, script=one_pass(), number=0.0)
    assert played(script) == ("Velmora (option 1)", [3.0, 3.0], [])


def test_folder_is_created_but_the_file_is_the_hosts(monkeypatch, form_file):
    script, error = play(monkeypatch, script=one_pass(), number=False)
    assert type(error) is FileNotFoundError
    assert form_file.parent.is_dir() and not form_file.exists()
    assert script.trace == []


@pytest.mark.parametrize("answers, reads, pauses", [
    # empty twice, then the host writes the form: asked again at once
    ([None, None, json.dumps(FORM)], 3, 0),
    # a JSON null keeps the run waiting like an empty file
    ([None, "null", json.dumps(FORM)], 3, 0),
    # the host is still writing: up to 20 decode errors in a row are waited out
    ([None] + [json.JSONDecodeError("partial", "{", 1)] * 20 + [json.dumps(FORM)], 22, 20),
    # an empty read in between starts the count afresh
    ([None] + [json.JSONDecodeError("partial", "{", 1)] * 15 + [""]
     + [json.JSONDecodeError("partial", "{", 1)] * 15 + [json.dumps(FORM)], 33, 30),
])
def test_waiting_for_the_hosts_form(monkeypatch, form_file, answers, reads, pauses):
    write(form_file, "")
    calls = host_writes(monkeypatch, answers)
    script, _ = play(monkeypatch, script=one_pass(), number=0)
    assert len(calls) == reads
    assert calls[0] == os.path.join(str(form_file.parent), "form_data.txt")
    settings = script.trace[:script.names().index("time.time")]  # the run's clock starts after
    assert [c.args for c in settings] == [(0.05,)] * pauses
    assert played(script)[0] == "Velmora (option 2)"
    # the form that arrived while waiting is consumed as well
    assert form_file.read_text() == ""


@pytest.mark.parametrize("answers, error", [
    ([None] + [json.JSONDecodeError("partial", "{", 1)] * 21, json.JSONDecodeError),
    ([None, PermissionError("locked")], PermissionError),
])
def test_waiting_gives_up_on_real_faults(monkeypatch, form_file, answers, error):
    write(form_file, "")
    host_writes(monkeypatch, answers)
    script, raised = play(monkeypatch, script=one_pass(), number=0)
    assert type(raised) is error
    sleeps = [c for c in script.trace if c.name == "time.sleep"]
    assert len(sleeps) == (20 if error is json.JSONDecodeError else 0)
    assert script.calls("is_light") == []


def test_first_read_decode_error_propagates_and_keeps_the_file(monkeypatch, form_file):
    write(form_file, '{"velmora_option": ')
    script, raised = play(monkeypatch, script=one_pass(), number=0)
    assert isinstance(raised, json.JSONDecodeError)
    assert form_file.read_text() == '{"velmora_option": '
    assert script.trace == []


def test_appdata_not_set(monkeypatch, form_file):
    monkeypatch.delenv("APPDATA")
    _, raised = play(monkeypatch, script=one_pass(), number=0)
    assert type(raised) is TypeError


def test_settings_that_do_not_unpack_lose_the_form(monkeypatch, form_file):
    write(form_file, json.dumps(FORM))
    monkeypatch.setattr(Velmora, "process_velmora_data", lambda data: ("option 1", [2.0]))
    _, raised = play(monkeypatch, script=one_pass(), number=0)
    assert type(raised) is ValueError
    assert str(raised) == "not enough values to unpack (expected 3, got 2)"
    assert form_file.read_text() == ""
