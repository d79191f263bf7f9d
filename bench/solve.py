"""The chain solve beside a minimal kernel and the sampled run, in one process:

0. the engine's solve (no spins' percentiles: the figures the summary prints
   but those) beside a minimal C++ solve of the same chain
   (bench/solve_kernel.cpp, built here with the engine's portable flags), on
   one core, each the fastest of its repeats, in turns (target: at most 2x);
   with the spins' percentiles, which cost more and only when asked; and
   solve() of the defaults through the API against the engine alone
   (target: at most 2x);
1. the default settings: velmora_lab.solve() (median of many calls, one
   thread; the figures it works out when first asked, the distribution's and
   the spins' percentiles, timed on their own) against simulate() of 1,000,000 sessions on every core, with the
   figures side by side (the solve is one thread's work);
2. balance 1000, goal 1000, maximum loss 1000 at base unit 1 (about 9 x 10^5
   states), the same way;
3. flat betting's long walks on the balance alone (cent stakes over hundreds
   of units, tens of thousands of balances), solved as a band system: solve()
   (median of its calls) and the sessions' mean spins, and Wald's identity as
   the check (every bet's edge is -1/37: the profit per unit staked);
4. the memory of the second case's solve against its count of peaks: each
   goal solved in a fresh process, its peak resident memory beside a process
   that only imports.

    .venv/bin/python bench/solve.py          # after ./scripts/test
"""
import ctypes
import math
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The installed velmora_lab (with its engine), not the checkout's sources.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]

import velmora_lab  # noqa: E402
from velmora_lab import _engine  # noqa: E402
from velmora_lab.one_session import checked  # noqa: E402
from velmora_lab.settings import DEFAULTS  # noqa: E402
from timing import timed  # noqa: E402
import kernels  # noqa: E402

# The kernel's cases: option 1, progression 2, no zero share, default chips
# and limits (which these stakes never reach); (name, settings, repeats).
KERNEL_CASES = [
    ("defaults (960 states)", {}, 3000),
    ("balance 300, goal 100, maximum loss 200, base unit 0.5",
     dict(balance=300, goal=100, max_loss=200, base_unit=0.5), 200),
    ("1000/1000/1000, base unit 1", dict(balance=1000, goal=1000, max_loss=1000, base_unit=1), 15),
]

# (name, settings, target seconds, target ratio to simulate() or None, repeats)
CASES = [
    ("default settings (option 1, progression 2, base 0.5, 100/+10/-50)", {}, 50e-6, 1000, 2000),
    ("balance 1000, goal 1000, maximum loss 1000, base unit 1",
     dict(balance=1000, goal=1000, max_loss=1000, base_unit=1), 0.5, None, 5),
]
SESSIONS = 1_000_000

# Flat betting over 600 EUR in cent stakes: (name, settings, repeats).
WALKS = [
    ("option 2, base unit 0.01, 300/300/300", dict(option=2, progression=[1], base_unit=0.01,
     balance=300, goal=300, max_loss=300, chips=[0.01, 0.05, 0.25, 1, 5]), 20),
    ("option 1, base unit 0.01, chips 0.01, 300/300/300", dict(progression=[1], base_unit=0.01,
     chips=[0.01], balance=300, goal=300, max_loss=300), 20),
]



def distribution_figures(settings):
    s = velmora_lab.solve(**settings)
    return s.profit_percentiles, s.loss_at_least


def spins_figures(settings):
    s = velmora_lab.solve(**settings)
    return s.median_spins, s.p99_spins


def show(x):
    return "-" if isinstance(x, float) and math.isnan(x) else f"{x:.6g}"


CHILD = """
import resource, sys, velmora_lab
if sys.argv[1] != "none":
    s = velmora_lab.solve(balance=1000, goal=int(sys.argv[1]), max_loss=1000, base_unit=1)
    print(s.states, end=" ")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


# Near the solve's caps: a layer of 2^24 balances (one-cent stakes from
# 167,000 EUR to nothing), 9.2 x 10^7 states of 10^8, and the series of the
# first (its one solve; the total's grid is refused past its cap).
NEAR_CAPS = [
    ("a layer of 1.67 x 10^7 balances", "velmora_lab.solve(base_unit=0.01, chips=[0.01], "
     "balance=167000, max_loss=167000, goal=0.5, limits=(100, 200, 300, 400, 0.01, 1500, 3000))"),
    ("92,112,000 states", "velmora_lab.solve(base_unit=0.01, chips=[0.01], balance=1000, "
     "max_loss=1000, goal=15)"),
    ("series(100) of 24,572,400 states", "velmora_lab.series(100, base_unit=0.01, chips=[0.01], "
     "balance=160000, max_loss=160000, goal=1)"),
]
NEAR_CHILD = """
import resource, sys, velmora_lab
try:
    x = eval(sys.argv[1])
    getattr(x, "median_spins", None)
except ValueError:
    pass
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def walks():
    print("3. Flat betting's long walks on the balance alone, solved as a band system")
    for name, settings, repeats in WALKS:
        seconds, s = timed(lambda: velmora_lab.solve(**settings), repeats)
        print(f"   {name}: {s.states:,} balances, solve() {seconds * 1e3:.1f} ms, mean spins "
              f"{s.mean_spins:,.0f}, profit per unit staked x 37 = {s.profit_per_staked * 37:.12f}"
              f" (Wald: -1)")
    print()


def memory():
    print("4. Memory against the count of peaks (balance 1000, maximum loss 1000, base unit 1)")
    run = [sys.executable, "-P", "-c", CHILD]
    base = int(subprocess.run(run + ["none"], capture_output=True, text=True,
                              check=True).stdout)
    print("   goal   peaks      states   peak memory beyond the import")
    for goal in (125, 250, 500, 1000):
        states, rss = map(int, subprocess.run(run + [str(goal)], capture_output=True, text=True,
                                              check=True).stdout.split())
        print(f"   {goal:>4}   {goal:>5}   {states:>9,}   {(rss - base) / 1024:6.1f} MB")
    print("   near the caps (the spins' percentiles asked too), peak resident memory in all:")
    for name, call in NEAR_CAPS:
        t = time.perf_counter()
        done = subprocess.run([sys.executable, "-P", "-c", NEAR_CHILD, call], capture_output=True,
                              text=True, check=True)
        print(f"   {name}: {int(done.stdout) / 1024:,.0f} MB, {time.perf_counter() - t:.1f} s")


def build_kernel(where):
    """bench/solve_kernel.cpp built and loaded; None without a C++ compiler."""
    fn = kernels.load("solve_kernel.cpp", "velmora_solve_kernel", where)
    if fn is not None:
        fn.restype = None
        fn.argtypes = [ctypes.c_int64] * 4 + [ctypes.POINTER(ctypes.c_double)]
    return fn


def fastest(f, repeats):
    best = math.inf
    for _ in range(repeats):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def kernel_beside_engine():
    print("0. The engine's solve beside a minimal kernel (one core, the fastest of each's runs)")
    with tempfile.TemporaryDirectory() as where:
        fn = build_kernel(where)
        if fn is None:
            print("   (no C++ compiler: the minimal kernel is left out)")
            return
        for name, settings, repeats in KERNEL_CASES:
            full = dict(DEFAULTS, **settings)
            cfg = checked(False, **full).engine_settings()
            cents = [round(full[k] * 100) for k in ("base_unit", "balance", "goal", "max_loss")]
            out = (ctypes.c_double * 9)()
            engine = kernel = spins = math.inf
            for _ in range(3):   # in turns: a shared machine slows some runs
                kernel = min(kernel, fastest(lambda: fn(*cents, out), repeats))
                engine = min(engine, fastest(
                    lambda: _engine.solve(settings=cfg, spins=False), repeats))
                spins = min(spins, fastest(
                    lambda: _engine.solve(settings=cfg, spins=True), max(1, repeats // 10)))
            raw = _engine.solve(settings=cfg, spins=False)
            agree = max(abs(out[0] - raw["outcomes"]["Won"]),
                        abs(out[4] - (raw["mean_paid"] - raw["mean_staked"])) / 100)
            print(f"   {name}: {raw['states']:,} states")
            print(f"     engine {engine * 1e6:10.1f} us   kernel {kernel * 1e6:10.1f} us   "
                  f"engine / kernel {engine / kernel:5.2f}x (target 2x), without the spins' "
                  f"percentiles; the figures agree to {agree:.1e}")
            print(f"     with the spins' percentiles {spins * 1e6:10.1f} us "
                  f"({spins / kernel:.1f}x the kernel)")
        cfg = checked(False, **DEFAULTS).engine_settings()
        api = engine = math.inf
        for _ in range(3):
            api = min(api, fastest(lambda: velmora_lab.solve(), 3000))
            engine = min(engine, fastest(lambda: _engine.solve(settings=cfg, spins=False), 3000))
        print(f"   solve() of the defaults through the API {api * 1e6:.1f} us, the engine's "
              f"{engine * 1e6:.1f} us: {api / engine:.2f}x (target 2x)")
    print()


def main():
    kernel_beside_engine()
    for n, (name, settings, target, ratio, repeats) in enumerate(CASES, 1):
        print(f"{n}. {name}")
        solve_s, solved = timed(lambda: velmora_lab.solve(**settings), repeats)
        dist_s, _ = timed(lambda: distribution_figures(settings), repeats)
        spins_s, _ = timed(lambda: spins_figures(settings), max(1, repeats // 10))
        sim_s, sampled = timed(lambda: velmora_lab.simulate(**settings, sessions=SESSIONS,
                                                            progress=False), 1)
        print(f"   solve()                {solve_s * 1e6:12.1f} us   {solved.states:,} states "
              f"(target {target * 1e6:,.0f} us: {solve_s / target:.2f}x the target)")
        print(f"   and its percentiles and losses read {dist_s * 1e6:9.1f} us")
        print(f"   and the spins' percentiles {spins_s * 1e6:12.1f} us")
        print(f"   simulate() of {SESSIONS:,}  {sim_s * 1e6:12.1f} us   on every core"
              f"   solve() is {sim_s / solve_s:,.0f}x faster"
              + (f" (target {ratio}x)" if ratio else ""))
        print("   figure                       solved            sampled (95 % interval)")
        rows = [("success rate", solved.success_rate, sampled.success_rate,
                 sampled.success_ci95),
                ("mean profit", solved.mean_profit, sampled.mean_profit,
                 sampled.mean_profit_ci95),
                ("per unit staked", solved.profit_per_staked, sampled.profit_per_staked,
                 sampled.profit_per_staked_ci95),
                ("mean spins", solved.mean_spins, sampled.mean_spins, None),
                ("median spins", solved.median_spins, sampled.median_spins, None),
                ("99th percentile spins", solved.p99_spins, sampled.p99_spins, None)]
        for label, a, b, ci in rows:
            interval = f" ({ci[0]:.6g} to {ci[1]:.6g})" if ci else ""
            print(f"   {label:<26} {show(a):<17} {show(b)}{interval}")
        print()
    walks()
    memory()


if __name__ == "__main__":
    main()
