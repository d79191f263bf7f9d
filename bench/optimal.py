"""Optimal play's solve beside bold play's, in one process pinned to one core:

1. the default table (balance 100, goal 10, maximum loss 50, the 0.5 chip:
   121 balances from the floor to the goal line, 120 of them below it,
   where a bet is placed), target 10 ms;
2. balance 1000, goal 1000, maximum loss 1000 on the 0.5 chip (4,000
   balances), target 1 s.

Each is timed as velmora_lab.optimal() solves it (its memo of solved tables
cleared before each call; the median of several), beside bold play's chain
solve on the same table, with the figures side by side: the optimum lies
between bold play and the fair bound.

    .venv/bin/python bench/optimal.py          # after ./scripts/test
"""
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The installed velmora_lab (with its engine), not the checkout's sources.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]

import velmora_lab  # noqa: E402
from velmora_lab import references  # noqa: E402

# The module (velmora_lab.optimal is the function).
optimal_module = sys.modules["velmora_lab.optimal"]

# (name, table, target seconds, repeats)
CASES = [
    ("the default table (100/+10/-50, 0.5 chip)", {}, 10e-3, 50),
    ("balance 1000, goal 1000, maximum loss 1000, 0.5 chip",
     dict(balance=1000, goal=1000, max_loss=1000), 1.0, 5),
]


def timed(f, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def fresh_optimal(table):
    optimal_module._solved.cache_clear()
    return velmora_lab.optimal(**table)


def main():
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print("pinned to one core")
    for n, (name, table, target, repeats) in enumerate(CASES, 1):
        print(f"{n}. {name}")
        opt_s, opt = timed(lambda: fresh_optimal(table), repeats)
        bold_s, bold = timed(lambda: references.bold_play(**table), repeats)
        print(f"   optimal()     {opt_s * 1e3:10.2f} ms   {opt.states:,} balances, "
              f"{opt.sweeps} sweeps (target {target * 1e3:,.0f} ms: {opt_s / target:.2f}x "
              "the target)")
        print(f"   bold play     {bold_s * 1e3:10.2f} ms   {bold.states:,} balances reached")
        print("   figure          optimal play      bold play")
        print(f"   success rate    {opt.success_rate:<17.10f} {bold.success_rate:.10f}")
        print(f"   mean profit     {opt.mean_profit:<17.6f} {bold.mean_profit:.6f}")
        print(f"   fair bound      {opt.fair_bound:.10f} (no strategy reaches it)")
        kinds = [(k, sum(b.kind == k for b in opt.policy)) for k in velmora_lab.LIMIT_KINDS]
        print("   policy's kinds  " + ", ".join(f"{k} {v}" for k, v in kinds if v))
        print()


if __name__ == "__main__":
    main()
