"""Test set-up: the stand-in host modules are importable before Velmora is."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST = ROOT / "host"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))
