"""A benchmark's minimal C++ kernel (bench/*.cpp), built with the engine's
portable flags and strict IEEE arithmetic (no -march, no contraction), and
loaded."""
import ctypes
import os
import pathlib
import shutil
import subprocess

HERE = pathlib.Path(__file__).resolve().parent


def load(source, symbol, where):
    """The function ``symbol`` of bench/``source`` built into ``where``; None
    without a C++ compiler."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") \
        or shutil.which("clang++")
    if not cxx:
        return None
    out = os.path.join(where, pathlib.Path(source).stem + ".so")
    subprocess.run([cxx, "-O3", "-std=c++20", "-shared", "-fPIC", "-ffp-contract=off",
                    "-fno-fast-math", str(HERE / source), "-o", out], check=True)
    return getattr(ctypes.CDLL(out), symbol)
