"""One validation for the API and both commands: the same settings refused,
in the same words, with status 2 from both commands before anything runs."""
import json
import math
import subprocess
import sys

import pytest

import velmora_lab
from velmora_lab import simulation
from velmora_lab.cli import parser
from labkit import run_lab

from conftest import HOST


def run_play(tmp_path, *argv):
    return subprocess.run([sys.executable, str(HOST / "play.py"), "--out", str(tmp_path / "out"),
                           *argv], capture_output=True, text=True, timeout=120)


# (the API's settings, the commands' options, the words both use)
REFUSED = [
    (dict(zero_pct=-5), ["--zero-pct", "-5"], "must lie between 0 and 100"),
    (dict(zero_pct=200), ["--zero-pct", "200"], "must lie between 0 and 100"),
    (dict(progression=[]), ["--progression", ""], "lists no factors"),
    (dict(chips=[0.5, 0.75]), ["--chips", "0.5,0.75"],
     "every chip must be a whole multiple of the smallest (0.5)"),
    # stakes past float's range on a step a session reaches: the live run fails there
    (dict(progression=[1e308]), ["--progression", "1e308", "--base-unit", "0.5"],
     "the stake after 1 spin without a win is not a finite number (nan)"),
    (dict(progression=[2, 1e308], zero_pct=20), ["--progression", "2,1e308", "--zero-pct", "20",
                                                 "--base-unit", "0.5"],
     "the stake after 2 spins without a win is not a finite number (inf)"),
]


@pytest.mark.parametrize("kw, argv, words", REFUSED)
def test_the_api_refuses_what_both_commands_refuse_in_the_same_words(tmp_path, capsys, kw,
                                                                    argv, words):
    found = velmora_lab.problems(**kw)
    assert any(words in p for p in found), found
    for call in (lambda: velmora_lab.simulate(**kw, sessions=10),
                 lambda: velmora_lab.sweep(**{k: (v,) for k, v in kw.items()
                                              if k not in ("chips",)},
                                           **{k: v for k, v in kw.items() if k == "chips"},
                                           sessions=10)):
        with pytest.raises(ValueError, match="must lie|lists no|every chip|not a finite"):
            call()
    status, out, err = run_lab(capsys, *argv)
    assert (status, out) == (2, "") and words in err and err.count("\n") == 1, err
    proc = run_play(tmp_path, *argv)
    assert (proc.returncode, proc.stdout) == (2, "") and words in proc.stderr, proc.stderr
    assert not (tmp_path / "out").exists()


def test_exact_mode_keeps_playing_what_the_live_run_plays_but_no_stake_it_cannot_compute():
    # The live run caps the share, plays no factors as flat and lets the table
    # refuse what the chips cannot make: exact mode and session() do as it does.
    for kw in (dict(zero_pct=200), dict(zero_pct=-5), dict(progression=[]),
               dict(chips=[0.5, 0.75])):
        assert velmora_lab.problems(**kw, exact=True) == [], kw
        assert velmora_lab.simulate(**kw, sessions=5, exact=True).sessions == 5
        velmora_lab.session(1, **kw)
    with pytest.raises(ValueError, match="not a finite number"):
        velmora_lab.simulate(progression=[1e308], sessions=5, exact=True)
    assert velmora_lab.problems(progression=[1e308], exact=True)


@pytest.mark.parametrize("kw", [
    dict(progression=[1e300]),               # a huge but finite stake: the floor stops it
    dict(progression=[30, 1e308]),           # step 1 (75 EUR) ends every session first
    dict(progression=[2] * 999 + [1e308]),   # past any balance long before the overflow
])
def test_stakes_that_the_live_run_can_compute_or_never_reaches_are_played(kw):
    assert velmora_lab.problems(**kw) == []


@pytest.mark.parametrize("sessions", [10**12 + 1, 10**13])
def test_the_api_caps_the_sessions_as_the_commands_do(capsys, sessions):
    assert parser.MAX_SESSIONS is simulation.MAX_SESSIONS
    with pytest.raises(ValueError, match="above the maximum 1,000,000,000,000"):
        velmora_lab.simulate(sessions=sessions)
    status, _, err = run_lab(capsys, "--sessions", f"{sessions}")
    assert status == 2 and "above the maximum 1,000,000,000,000" in err


@pytest.mark.parametrize("argv, words", [
    (["--base-unit", "100"], "the base unit 100 EUR can never place a first bet"),
    (["--seed", "9" * 23], "must be below 2**63 in size"),
    (["--seed", str(-2**63)], "must be below 2**63 in size"),
    (["--limits", "100,200,300"], "limits needs 7 values: straight up, split, street"),
    # the search's choice (0.5) checked before the run, too
    (["--progression", "1e308"],
     "--progression 1e+308: the stake after 1 spin without a win is not a finite number"),
])
def test_a_refused_setting_exits_2_from_both_commands_before_anything_runs(tmp_path, capsys,
                                                                           argv, words):
    status, out, err = run_lab(capsys, *argv)
    assert (status, out) == (2, "") and words in err and err.count("\n") == 1, err
    proc = run_play(tmp_path, *argv)
    assert (proc.returncode, proc.stdout) == (2, "") and words in proc.stderr, proc.stderr
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr
    assert not (tmp_path / "out").exists()


def test_the_lab_checks_exact_modes_seeds_before_playing(capsys):
    status, out, err = run_lab(capsys, "--exact", "--seed", str(2**63 - 5), "--sessions", "10")
    assert (status, out) == (2, "") and "below 2**63 in size" in err
    # The API refuses them in the same words ...
    with pytest.raises(ValueError) as refused:
        velmora_lab.simulate(seed=2**63 - 5, sessions=10, exact=True, progress=False)
    assert f"lab: error: {refused.value}; try --help" in err
    # ... and plays up to the largest table seed.
    played = velmora_lab.simulate(seed=2**63 - 2, sessions=2, exact=True, progress=False)
    assert played.sessions == 2


def test_limits_are_the_apis_limits(tmp_path, capsys):
    limits = (100, 200, 300, 400, 600, 1500, 5)
    path = tmp_path / "lab.json"
    status, _, err = run_lab(capsys, "--limits", ",".join(map(str, limits)), "--base-unit", "1",
                             "--sessions", "2000", "--json", str(path))
    assert status == 0, err
    data = json.loads(path.read_text())
    want = velmora_lab.simulate(base_unit=1, limits=limits, sessions=2000, seed=7)
    assert data["settings"]["limits"] == list(limits)
    assert data["outcomes"] == want.outcomes and want.outcomes["Table Limit"] > 0
    assert math.isclose(data["sampled"]["success_rate"], want.success_rate)
    assert data["success_rate"] == velmora_lab.solve(base_unit=1, limits=limits).success_rate
    # The API's own check and words.
    assert [str(p) for p in velmora_lab.problems(limits=(100, 200, 300))] == \
        ["limits needs 7 values: " + ", ".join(velmora_lab.LIMIT_KINDS)]


def test_the_lab_checks_its_settings_with_one_probe_session(monkeypatch):
    from velmora_lab import one_session
    from velmora_lab.cli import check
    probes = []
    session = one_session.session
    monkeypatch.setattr(one_session, "session", lambda *a, **kw: probes.append(a) or
                        session(*a, **kw))
    plan = check.parse_args(["--base-unit", "0.5", "--goal", "13.57", "--sessions", "10"])
    velmora_lab.simulate(**plan.settings, sessions=plan.sessions, progress=False)
    assert len(probes) == 1
