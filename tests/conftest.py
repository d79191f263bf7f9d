"""Test set-up: the stand-in host modules are importable before Velmora is."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))
# The suite runs against the installed packages: the checkout's velmora_lab/
# (without its built engine) must not shadow the installed one.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]
