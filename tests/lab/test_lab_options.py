"""The lab on a plain install (no numpy, tqdm or matplotlib) and its output
options: --json -, --quiet, --progress and --no-progress."""
import importlib.util
import json
import subprocess
import sys

import pytest

import velmora_lab
from velmora_lab import cli
from labkit import bare_env

from conftest import ROOT
HOST = ROOT / "host"

# The command as a plain `pip install .` gives it: the lab's extras cannot be
# imported, and no host modules are on the path.
PLAIN = ("import runpy, sys; sys.modules.update(numpy=None, tqdm=None, matplotlib=None); "
         "sys.argv[0] = 'velmora_lab'; runpy.run_module('velmora_lab', run_name='__main__')")


def plain_lab(cwd, *argv):
    return subprocess.run([sys.executable, "-P", "-c", PLAIN, *argv], cwd=cwd,
                          capture_output=True, text=True, timeout=240,
                          env=bare_env())


@pytest.mark.parametrize("argv", [
    [], ["--csv", "{tmp}/s.csv"], ["--sweep", "option=1,2", "--sweep-sessions", "500"],
    ["--exact"], ["--best", "--budget", "300000"], ["--json", "{tmp}/lab.json"],
    ["--progress"],
])
def test_every_command_but_the_report_works_on_a_plain_install(tmp_path, argv):
    argv = [a.format(tmp=tmp_path) for a in argv]
    proc = plain_lab(tmp_path, "--sessions", "2000", "--base-unit", "0.5", *argv)
    assert proc.returncode == 0, proc.stderr
    assert "Summary" in proc.stdout and "References" in proc.stdout
    assert "Traceback" not in proc.stderr
    if "--csv" in argv:
        assert len((tmp_path / "s.csv").read_text().splitlines()) == 2001
    # Without tqdm a bar asked for is a plain line, rewritten in place.
    assert ("sessions: 100% of 2,000 sessions" in proc.stderr) == ("--progress" in argv)


def test_the_report_on_a_plain_install_says_what_is_missing_before_playing(tmp_path):
    proc = plain_lab(tmp_path, "--report", str(tmp_path / "rep"))
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == ("lab: error: --report needs matplotlib, which is not installed: "
                           "pip install 'velmora[lab]'\n")
    assert not (tmp_path / "rep").exists()


def test_a_missing_module_is_never_blamed_on_the_host(tmp_path, capsys, monkeypatch):
    def simulate(**kw):
        raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
    monkeypatch.setattr(velmora_lab, "simulate", simulate)
    assert cli.main(["--base-unit", "0.5"]) == 1
    err = capsys.readouterr().err
    assert err == ("lab: error: No module named 'numpy'; numpy comes with the lab's extras: "
                   "pip install 'velmora[lab]'\n")
    # The API's own words, in a process without numpy.
    proc = subprocess.run([sys.executable, "-P", "-c", "import sys; sys.modules['numpy'] = None; "
                           "import velmora_lab; velmora_lab.simulate(sessions=5, arrays=True)"],
                          capture_output=True, text=True, timeout=60)
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: arrays=True needs numpy") and \
        "pip install 'velmora[lab]'" in last


def test_the_test_install_holds_the_labs_extras_so_the_lab_does_not_reinstall():
    found = importlib.util.spec_from_file_location("_stamp", ROOT / "scripts" / "_stamp.py")
    stamp = importlib.util.module_from_spec(found)
    found.loader.exec_module(stamp)
    assert "lab" in stamp.extras_closure(["test"], str(ROOT))


def run_lab(*argv, **kw):
    return subprocess.run([sys.executable, "-P", "-m", "velmora_lab", *argv],
                          capture_output=True, text=True, timeout=240,
                          env=bare_env(PYTHONPATH=str(HOST)), **kw)


def test_json_dash_prints_only_the_json(tmp_path):
    argv = ["--sessions", "3000", "--base-unit", "0.5", "--sweep", "option=1,2",
            "--sweep-sessions", "500"]
    proc = run_lab(*argv, "--json", "-", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    data = json.loads(proc.stdout)
    assert run_lab(*argv, "--json", str(tmp_path / "lab.json")).returncode == 0
    on_file = json.loads((tmp_path / "lab.json").read_text())
    for d in (data, on_file):
        d.pop("elapsed_seconds")
        d["sampled"].pop("elapsed_seconds")
    assert data == on_file and not (tmp_path / "-").exists()


def test_quiet_prints_only_the_result_lines(tmp_path, capsys):
    path = tmp_path / "lab.json"
    assert cli.main(["--sessions", "2000", "--base-unit", "0.5", "--json", str(path)]) == 0
    loud = capsys.readouterr().out
    assert cli.main(["--sessions", "2000", "--base-unit", "0.5", "--json", str(path),
                     "--quiet"]) == 0
    quiet = capsys.readouterr().out
    assert quiet.startswith("Summary\n") and "json:" not in quiet
    assert loud.startswith("Velmora lab: ") and "json:" in loud
    # The same result lines (but the wall clock's), without the header and the file names.
    def results(out):
        return [line for line in out.splitlines() if not line.startswith("  time ")]
    assert "\n".join(results(quiet)) in "\n".join(results(loud))


@pytest.mark.parametrize("flag, shown", [("--progress", True), ("--no-progress", False),
                                         (None, False)])   # stderr not a terminal
def test_progress_is_shown_when_asked_for(flag, shown):
    proc = run_lab("--sessions", "300000", "--base-unit", "0.5", *([flag] if flag else []))
    assert proc.returncode == 0, proc.stderr
    assert ("sessions" in proc.stderr) == shown, proc.stderr
