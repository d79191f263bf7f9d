"""The references on a plain install: flat betting and bold play are solved
by the engine, so neither they nor a lab run need numpy."""
import subprocess
import sys

import pytest

NO_NUMPY = "import sys; sys.modules['numpy'] = None\n"


@pytest.mark.parametrize("code, expected", [
    ("from velmora_lab import references\n"
     "print(round(references.bold_play().success_rate, 4),"
     " round(references.flat_solved({})[0], 4))\n", "0.8195 0.35"),
    ("import runpy, sys\n"
     "sys.argv = ['lab', '--sessions', '2000', '--seed', '1', '--quiet']\n"
     "runpy.run_module('velmora_lab', run_name='__main__')\n", "(computed exactly)"),
])
def test_the_references_and_a_lab_run_need_no_numpy(code, expected):
    out = subprocess.run([sys.executable, "-c", NO_NUMPY + code], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0 and expected in out.stdout, out.stdout + out.stderr
