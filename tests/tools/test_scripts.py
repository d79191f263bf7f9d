"""The commands' set-up: the install stamp that lets a second call skip pip."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

found = importlib.util.spec_from_file_location("_stamp", ROOT / "scripts" / "_stamp.py")
stamp = importlib.util.module_from_spec(found)
found.loader.exec_module(stamp)

PYPROJECT = """[project]
name = "Velmora"
[project.optional-dependencies]
test = ["pytest>=8", "velmora[lab]"]
lab = ["numpy"]
docs = ["sphinx"]
"""


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "src"
    for rel, text in {"pyproject.toml": PYPROJECT, "strategy/run.cpp": "int run;",
                      "README.md": "read me", "tests/test_x.py": "", ".gitignore": "*.o\n"}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_digest_covers_the_build_inputs_tracked_or_new(checkout):
    subprocess.run(["git", "init", "-q"], cwd=checkout, check=True)
    subprocess.run(["git", "add", "-A"], cwd=checkout, check=True)
    seen = {stamp.sources_digest(checkout)}

    def digest_after(change, rel, text=None):
        path = checkout / rel
        if text is None:
            path.unlink()
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        d = stamp.sources_digest(checkout)
        assert (d in seen) == (change == "same"), rel
        seen.add(d)

    digest_after("same", "README.md", "more")            # not built from
    digest_after("same", "tests/test_y.py", "")
    digest_after("same", "strategy/run.o", "object")     # ignored
    digest_after("new", "strategy/run.cpp", "int run = 1;")
    digest_after("new", "strategy/extra.hpp", "")        # untracked but not ignored
    digest_after("new", "lab/engine.cpp", "")
    digest_after("new", "src/velmora_lab/__init__.pyi", "")
    digest_after("new", "strategy/run.cpp")              # tracked, deleted


def test_stamp_skips_while_build_and_extras_match(checkout, tmp_path):
    venv, base = tmp_path / "venv", sys._base_executable
    venv.mkdir()

    def check(request):
        return stamp.check(str(venv), base, request, root=str(checkout))

    assert check(".[lab]") == "install .[lab]"
    assert check(".[lab]") == "install .[lab]", "no stamp until the install succeeded"
    stamp.commit(str(venv))
    assert check(".[lab]") == "fresh" and check(".") == "fresh"
    # A new extra keeps the one installed before; test pulls lab in by name.
    assert check(".[test]") == "install .[lab,test]"
    stamp.commit(str(venv))
    assert [check(r) for r in (".", ".[lab]", ".[test]", ".[Test, lab]")] == ["fresh"] * 4
    assert check(".[docs]") == "install .[docs,lab,test]"
    stamp.commit(str(venv))

    (checkout / "strategy" / "run.cpp").write_text("changed")
    assert check(".") == "install .[docs,lab,test]"
    assert check(".") != "fresh", "an interrupted install leaves no stamp"
    stamp.commit(str(venv))
    assert check(".") == "fresh"
    assert check("./other") == "install ./other" and check(".") != "fresh"
    assert stamp.check(str(venv), str(tmp_path / "another-python"), ".",
                       root=str(checkout)) == "recreate"


@pytest.mark.skipif(os.path.realpath(sys.prefix) != os.path.realpath(ROOT / ".venv"),
                    reason="runs against the checkout's own .venv (./scripts/test)")
def test_second_call_of_a_command_does_not_run_pip(tmp_path):
    # A pip that leaves a mark: python -m pip finds it first on PYTHONPATH.
    fake = tmp_path / "pip"
    fake.mkdir()
    (fake / "__init__.py").write_text("")
    (fake / "__main__.py").write_text(
        f"open({str(tmp_path / 'pip-ran')!r}, 'w').close()\nraise SystemExit(1)\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    proc = subprocess.run([str(ROOT / "scripts" / "play"), "--help"], capture_output=True,
                          text=True, env=env)
    assert proc.returncode == 0 and proc.stdout.startswith("usage: play")
    assert not (tmp_path / "pip-ran").exists() and "installing" not in proc.stderr
