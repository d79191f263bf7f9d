"""The default --best field solved: every candidate of best() with the
default table (both options, 400 progressions, zero shares 0 to 50 %, every
base unit the table can place) grouped by its steps and each group solved,
on every core. Target: at most 10 s.

    .venv/bin/python bench/best.py
"""
import os
import time

import velmora_lab

TARGET_SECONDS = 10.0


def main():
    threads = os.cpu_count() or 1
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        found = velmora_lab.best(threads=threads, progress=False)
        times.append(time.perf_counter() - t0)
    t = min(times)
    left = sum(found.left_out.values())
    print(f"best() of the default field on {threads} threads (best of 3)")
    print(f"  {found.built:,} candidates, {left:,} left out, {len(found.candidates):,} kept "
          f"as {found.distinct:,} rows solved ({found.raced:,} candidates above the cap raced)")
    print(f"  {t:8.3f} s in all, {found.solve_seconds:.3f} s in the engine's solves "
          f"(target {TARGET_SECONDS:g} s: {t / TARGET_SECONDS:.2f}x the target)")
    top = found[0]
    print(f"  best: option {top.settings['option']}, progression {top.settings['progression']}, "
          f"base unit {top.settings['base_unit']}: {top.success_rate * 100:.2f} % "
          f"({len(found.level)} tied)")


if __name__ == "__main__":
    main()
