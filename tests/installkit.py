"""The installer as a host ships it: its installed module file, a private copy
of it, a host folder with the sample front end, and a fresh interpreter run there."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import HOST

SAMPLE = HOST / "frontend"


def installed_module_file():
    spec = importlib.util.find_spec("Add_strategy_Velmora")
    assert spec is not None and spec.origin, "Add_strategy_Velmora is not installed"
    return spec.origin


@pytest.fixture(scope="module")
def mod(tmp_path_factory):
    # A private copy in an empty folder: its installation run finds no front
    # end there and only reports that, so nothing outside the folder changes.
    folder = tmp_path_factory.mktemp("module")
    origin = installed_module_file()
    copy = folder / os.path.basename(origin)
    shutil.copy2(origin, copy)
    spec = importlib.util.spec_from_file_location("Add_strategy_Velmora", copy)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def make_site(folder, html=None, js=None):
    """A host folder: the sample front end (or the given texts) and the module file."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("index.html", "scripts.js", "styles.css"):
        shutil.copy2(SAMPLE / name, folder / name)
    for name, text in (("index.html", html), ("scripts.js", js)):
        if text is not None:
            (folder / name).write_bytes(text.encode())
    shutil.copy2(installed_module_file(), folder / os.path.basename(installed_module_file()))
    return folder


def run(folder, body="import Add_strategy_Velmora\n", path_entry=None, cwd=None):
    """Runs body in a fresh interpreter that finds the module in folder; returns its output."""
    entry = str(folder) if path_entry is None else path_entry
    script = f"import sys\nsys.path.insert(0, {entry!r})\n" + body
    done = subprocess.run([sys.executable, "-I", "-c", script], cwd=cwd or folder,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout
