"""The chain solve beside the sampled run, in one process:

1. the default settings: velmora_lab.solve() (median of many calls, one
   thread; the figures it works out when first asked, the distribution's and
   the spins' percentiles, timed on their own) against simulate() of 1,000,000 sessions on every core, with the
   figures side by side (the solve is one thread's work);
2. balance 1000, goal 1000, maximum loss 1000 at base unit 1 (about 9 x 10^5
   states), the same way;
3. the memory of that solve against its count of peaks: each goal solved in a
   fresh process, its peak resident memory beside a process that only imports.

    .venv/bin/python bench/solve.py          # after ./scripts/test
"""
import math
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The installed velmora_lab (with its engine), not the checkout's sources.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]

import velmora_lab  # noqa: E402

# (name, settings, target seconds, target ratio to simulate() or None, repeats)
CASES = [
    ("default settings (option 1, progression 2, base 0.5, 100/+10/-50)", {}, 50e-6, 1000, 2000),
    ("balance 1000, goal 1000, maximum loss 1000, base unit 1",
     dict(balance=1000, goal=1000, max_loss=1000, base_unit=1), 0.5, None, 5),
]
SESSIONS = 1_000_000


def timed(f, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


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


def memory():
    print("3. Memory against the count of peaks (balance 1000, maximum loss 1000, base unit 1)")
    run = [sys.executable, "-P", "-c", CHILD]
    base = int(subprocess.run(run + ["none"], capture_output=True, text=True,
                              check=True).stdout)
    print("   goal   peaks      states   peak memory beyond the import")
    for goal in (125, 250, 500, 1000):
        states, rss = map(int, subprocess.run(run + [str(goal)], capture_output=True, text=True,
                                              check=True).stdout.split())
        print(f"   {goal:>4}   {goal:>5}   {states:>9,}   {(rss - base) / 1024:6.1f} MB")


def main():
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
    memory()


if __name__ == "__main__":
    main()
