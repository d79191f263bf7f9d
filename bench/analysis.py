"""Side-by-side benchmark of the analysis entries against their plain Python
form (the oracle in tests/test_analysis.py), in one process, on the same
inputs and seeds. Prints milliseconds, the ratio and nanoseconds per spin,
and checks that results and the generator state afterwards are equal.

    .venv/bin/python bench/analysis.py          # after ./scripts/test

Exit status 1 when any result or generator state differs.
"""
import contextlib
import io
import pathlib
import random
import sys
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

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


def main():
    header("Velmora_Percentage (10000 runs)")
    for args in ESTIMATES:
        r_py, s_py, t_py = timed(lambda: plain.Velmora_Percentage(*args))
        r_mod, s_mod, t_mod = timed(lambda: Velmora.Velmora_Percentage(*args), repeat=5)
        spins = spins_of(lambda: Velmora.Velmora_Percentage(*args))
        row(repr(args), t_py, t_mod, spins, r_py == r_mod and s_py == s_mod)

    header(f"Velmora_Optimal_Base_Unit over {len(CHIPS)} chips {SEARCH[3:]}")
    host = types.SimpleNamespace(get_base_units=lambda *a: list(CHIPS))
    plain.Rotavex = host
    Velmora.Rotavex = host
    r_py, s_py, t_py = timed(lambda: plain.Velmora_Optimal_Base_Unit(*SEARCH))
    r_mod, s_mod, t_mod = timed(lambda: Velmora.Velmora_Optimal_Base_Unit(*SEARCH), repeat=3)
    spins = spins_of(lambda: Velmora.Velmora_Optimal_Base_Unit(*SEARCH))
    row(f"-> {r_mod}", t_py, t_mod, spins, r_py == r_mod and s_py == s_mod)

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
