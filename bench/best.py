"""The default --best field solved: every candidate of best() with the
default table (both options, 400 progressions, zero shares 0 to 50 %, every
base unit the table can place) grouped by its steps and each group solved,
on every core, side by side with the engine's own solve_field() of the same
field. Targets: best() within 0.15 s, and within 3x the engine's time.

    .venv/bin/python bench/best.py
"""
import os

import velmora_lab
from velmora_lab import ranking
from timing import timed

TARGET_SECONDS = 0.15
TARGET_RATIO = 3.0
ROUNDS = 7



def _unraced(**kwargs):
    """best() without the race of the rows above the solve's cap."""
    race = ranking._race_best
    ranking._race_best = lambda *a, **k: (_ for _ in ()).throw(ValueError("not raced"))
    try:
        return velmora_lab.best(**kwargs)
    finally:
        ranking._race_best = race


def main():
    threads = os.cpu_count() or 1
    # The engine alone on the same field, as best() calls it.
    table = ranking._best_table(100, 10, 50, velmora_lab.DEFAULT_CHIPS, velmora_lab.DEFAULT_LIMITS)
    field = ranking._build_field(table, ())
    # The three side by side, one after another in each round (a shared
    # machine's load then weighs on all three alike); the best of each.
    runs = {"engine": lambda: ranking._solve_field(field, threads),
            "alone": lambda: _unraced(threads=threads, progress=False),
            "all": lambda: velmora_lab.best(threads=threads, progress=False)}
    best, found = {}, None
    for _ in range(ROUNDS):
        for name, run in runs.items():
            t, out = timed(run, 1, min)
            best[name] = min(best.get(name, t), t)
            found = out if name == "all" else found
    engine, alone, t = best["engine"], best["alone"], best["all"]
    left = sum(found.left_out.values())
    print(f"best() of the default field on {threads} threads (best of {ROUNDS}, side by side)")
    print(f"  {found.built:,} candidates, {left:,} left out, {len(found.candidates):,} kept "
          f"as {found.distinct:,} rows ({found.raced:,} candidates above the cap raced)")
    print(f"  engine's solve_field  {engine:8.3f} s")
    print(f"  best(), no race       {alone:8.3f} s  {alone / engine:5.2f}x the engine "
          f"(target {TARGET_RATIO:g}x); {alone / TARGET_SECONDS:5.2f}x the "
          f"{TARGET_SECONDS:g} s target")
    print(f"  best(), in all        {t:8.3f} s  {t / engine:5.2f}x the engine; "
          f"{t / TARGET_SECONDS:5.2f}x the {TARGET_SECONDS:g} s target "
          f"(the race: {found.spins:,} spins)")
    top = found[0]
    print(f"  best: option {top.settings['option']}, progression {top.settings['progression']}, "
          f"base unit {top.settings['base_unit']}: {top.success_rate * 100:.2f} % "
          f"({len(found.level)} tied)")


if __name__ == "__main__":
    main()
