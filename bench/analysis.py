"""Side-by-side benchmark of the analysis entries against their plain Python
form (the oracle in tests/strategy/test_analysis.py), in one process, on the same
inputs and seeds. Prints milliseconds, the ratio and nanoseconds per spin,
and checks that results and the generator state afterwards are equal.

It prints the instruction-set level the module runs its hot loop on
(VELMORA_ISA=baseline|avx2|avx512 forces one) and puts each estimate beside
the limit: the same loop built for this very processor (-O3 -march=native)
with the C++ compiler at hand (CXX, else c++), run on the same state.

    .venv/bin/python bench/analysis.py          # after ./scripts/test

Exit status 1 when any result or generator state differs.
"""
import contextlib
import ctypes
import io
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests"), str(ROOT / "tests" / "strategy")]

import Velmora  # noqa: E402
import test_analysis as plain  # noqa: E402

SEED = 20240601
ESTIMATES = [
    (1, 1000, 100, 500),
    (0.5, 200, 50, 200),
    (1, 5000, 1000, 5000),
    (0.1, 100, 20, 100),
    (0.25, 300, 30, 150),
    (0.07, 33.33, 12.5, 20.01),
]
CHIPS = [0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10]
SEARCH = ("casino", "table", "EUR", 500, 100, 300)
SINGLES = [  # (arguments, calls, what the runs are like)
    ((1, 100, 0, 50), 50000, "0 spins"),
    ((1, 100, 10, 8), 50000, "1 spin"),
    ((1, 100, 10, 16), 50000, "1-2 spins"),
    ((1, 100, 10, 24), 50000, "1-3 spins"),
    ((0.5, 200, 50, 200), 2000, "long runs"),
]
failures = 0

# The module's own per-level source, built once more as the native level.
LIMIT = r"""
#define VELMORA_ISA_NAMESPACE native
#define VELMORA_ISA_RUNS runs_native
#include "analysis/runs_impl.hpp"
extern "C" long limit_runs(const double* amounts, unsigned* words, int* index, int runs) {
  velmora::kernels::MtState s;
  for (int i = 0; i < velmora::kernels::kStateWords; ++i) s.words[i] = words[i];
  s.index = *index;
  const long yes = velmora::analysis::isa::runs_native(amounts, s, runs);
  for (int i = 0; i < velmora::kernels::kStateWords; ++i) words[i] = s.words[i];
  *index = s.index;
  return yes;
}
"""


def build_limit(folder):
    """The native limit through ctypes, or None without a compiler."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        return None
    src, lib = pathlib.Path(folder, "limit.cpp"), pathlib.Path(folder, "limit.so")
    src.write_text(LIMIT)
    subprocess.run([cxx, "-std=c++20", "-O3", "-march=native", "-ffp-contract=off",
                    "-fno-fast-math", "-shared", "-fPIC", f"-I{ROOT / 'common'}",
                    f"-I{ROOT / 'strategy'}", str(src), "-o", str(lib)], check=True)
    f = ctypes.CDLL(str(lib)).limit_runs
    f.restype = ctypes.c_long
    f.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_uint),
                  ctypes.POINTER(ctypes.c_int), ctypes.c_int]
    return f


def limit_estimates(limit, estimates, repeat=5):
    """(percentages, state afterwards, best seconds) of the estimates in a row
    on the native limit, from the seeded generator."""
    best = None
    for _ in range(repeat):
        random.seed(SEED)
        version, state, gauss = random.getstate()
        words = (ctypes.c_uint * 624)(*state[:-1])
        index = ctypes.c_int(state[-1])
        t = time.perf_counter()
        counts = [limit((ctypes.c_double * 4)(*args), words, ctypes.byref(index), 10000)
                  for args in estimates]
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    random.setstate((version, (*words, index.value), gauss))
    return [c * 100 / 10000 for c in counts], random.getstate(), best


def timed(call, repeat=1):
    """(result, state afterwards, best seconds) from the seeded generator."""
    best = None
    for _ in range(repeat):
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            result = call()
            t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return result, random.getstate(), best


def spins_of(call):
    """Spins drawn by `call`, counted by the module with a counting random."""
    count = 0

    def randint(a, b):
        nonlocal count
        count += 1
        return random.randint(a, b)

    Velmora.random = types.SimpleNamespace(randint=randint)
    try:
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            call()
    finally:
        Velmora.random = random
    return count


def row(label, py, mod, spins, equal, scale=1e3):
    """Times in seconds, shown in ms (scale 1e3) or in us (scale 1e6)."""
    global failures
    failures += not equal
    per_spin = f"{mod * 1e9 / spins:8.2f}" if spins else "       -"
    count = f"{spins:10d}" if isinstance(spins, int) else f"{spins:10.2f}"
    print(f"{label:<34} {py * scale:10.2f} {mod * scale:9.3f} {py / mod:8.1f}x {per_spin} "
          f"{count}  {'equal' if equal else 'DIFFERENT'}")


def header(title, unit="ms", spins="spins"):
    print(f"\n{title}\n{'':<34} {'python ' + unit:>10} {'module ' + unit:>9} {'ratio':>9} "
          f"{'ns/spin':>8} {spins:>10}  result+state")


def alternated(call, limit, estimates, repeat):
    """The module's and the limit's best times, measured in turns so that a
    busy machine slows both alike."""
    mod = lim = None
    for _ in range(repeat):
        r_mod, s_mod, t_mod = timed(call)
        r_lim, s_lim, t_lim = limit_estimates(limit, estimates, repeat=1)
        mod = (r_mod, s_mod, t_mod if mod is None else min(mod[2], t_mod))
        lim = (r_lim, s_lim, t_lim if lim is None else min(lim[2], t_lim))
    return mod, lim


def limit_row(label, mod, lim, spins, equal):
    global failures
    failures += not equal
    print(f"{label:<34} {mod * 1e3:9.3f} {lim * 1e3:9.3f} {mod / lim:8.2f}x "
          f"{mod * 1e9 / spins:8.2f} {lim * 1e9 / spins:8.2f}  {'equal' if equal else 'DIFFERENT'}")


def main():
    print(f"Velmora's hot loop runs at instruction-set level {Velmora.__isa__}")
    with tempfile.TemporaryDirectory() as folder:
        limit = build_limit(folder)
        return compare(limit)


def compare(limit):
    header("Velmora_Percentage (10000 runs)")
    measured = []
    for args in ESTIMATES:
        r_py, s_py, t_py = timed(lambda: plain.Velmora_Percentage(*args))
        r_mod, s_mod, t_mod = timed(lambda: Velmora.Velmora_Percentage(*args), repeat=5)
        spins = spins_of(lambda: Velmora.Velmora_Percentage(*args))
        row(repr(args), t_py, t_mod, spins, r_py == r_mod and s_py == s_mod)
        measured.append((args, spins))

    header(f"Velmora_Optimal_Base_Unit over {len(CHIPS)} chips {SEARCH[3:]}")
    host = types.SimpleNamespace(get_base_units=lambda *a: list(CHIPS))
    plain.Rotavex = host
    Velmora.Rotavex = host
    r_py, s_py, t_py = timed(lambda: plain.Velmora_Optimal_Base_Unit(*SEARCH))
    r_mod, s_mod, t_mod = timed(lambda: Velmora.Velmora_Optimal_Base_Unit(*SEARCH), repeat=3)
    spins = spins_of(lambda: Velmora.Velmora_Optimal_Base_Unit(*SEARCH))
    row(f"-> {r_mod}", t_py, t_mod, spins, r_py == r_mod and s_py == s_mod)
    search_spins = spins

    if limit is None:
        print(f"\nno C++ compiler: no native limit beside level {Velmora.__isa__}")
    else:
        print(f"\nLevel {Velmora.__isa__} against the native limit (-march=native)\n"
              f"{'':<34} {'module ms':>9} {'limit ms':>9} {'ratio':>9} {'ns/spin':>8} "
              f"{'limit':>8}  result+state")
        for args, spins in measured:
            (r_mod, s_mod, t_mod), (r_lim, s_lim, t_lim) = alternated(
                lambda: Velmora.Velmora_Percentage(*args), limit, [args], 9)
            limit_row(repr(args), t_mod, t_lim, spins, [r_mod] == r_lim and s_mod == s_lim)
        # The search's estimates: the chips no limit excludes, in order.
        runs = [(c, *SEARCH[3:]) for c in CHIPS if c <= min(SEARCH[3:])]
        (r_mod, s_mod, t_mod), (r_lim, s_lim, t_lim) = alternated(
            lambda: Velmora.Velmora_Optimal_Base_Unit(*SEARCH), limit, runs, 5)
        limit_row(f"search -> {r_mod}", t_mod, t_lim, search_spins,
                  r_mod[1] == max(r_lim) and s_mod == s_lim)

    header("Velmora_Simulator, single calls (per call)", unit="us", spins="spins/call")
    for args, calls, what in SINGLES:
        f_py, f_mod = plain.Velmora_Simulator, Velmora.Velmora_Simulator
        r_py, s_py, t_py = timed(lambda: [f_py(*args) for _ in range(calls)], repeat=3)
        r_mod, s_mod, t_mod = timed(lambda: [f_mod(*args) for _ in range(calls)], repeat=3)
        spins = spins_of(lambda: [f_mod(*args) for _ in range(calls)])
        row(f"{args} {what}", t_py / calls, t_mod / calls, spins / calls,
            r_py == r_mod and s_py == s_mod, scale=1e6)

    print("\nall results and generator states equal" if not failures
          else f"\n{failures} rows DIFFERENT")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
