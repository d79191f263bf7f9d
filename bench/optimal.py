"""Optimal play's solve beside bold play's, in one process pinned to one core:

1. the default table (balance 100, goal 10, maximum loss 50, the 0.5 chip:
   121 balances from the floor to the goal line, 120 of them below it,
   where a bet is placed), target 10 ms;
2. balance 1000, goal 1000, maximum loss 1000 on the 0.5 chip (4,000
   balances), target 1 s;
3. two bets a spin against one on small grids of whole chips (balance =
   maximum loss, the floor at nothing, limits that never bind): the best of
   every pair of bets on the layout's own positions (how many pockets two
   bets share is what the layout allows), by the same value iteration in
   numpy, beside optimal().

Each is timed as velmora_lab.optimal() solves it (its memo of solved tables
cleared before each call; the median of several), beside bold play's chain
solve on the same table, with the figures side by side: the optimum lies
between bold play and the fair bound.

    .venv/bin/python bench/optimal.py          # after ./scripts/test
"""
import itertools
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The installed velmora_lab (with its engine), not the checkout's sources.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]

import velmora_lab  # noqa: E402
from velmora_lab import references  # noqa: E402
from timing import timed  # noqa: E402

# The module (velmora_lab.optimal is the function).
optimal_module = sys.modules["velmora_lab.optimal"]

# (name, table, target seconds, repeats)
CASES = [
    ("the default table (100/+10/-50, 0.5 chip)", {}, 10e-3, 50),
    ("balance 1000, goal 1000, maximum loss 1000, 0.5 chip",
     dict(balance=1000, goal=1000, max_loss=1000), 1.0, 5),
]



def fresh_optimal(table):
    optimal_module._solved.cache_clear()
    return velmora_lab.optimal(**table)


# Each kind's net odds (LIMIT_KINDS order); it covers 36 / (odds + 1) pockets.
ODDS = (35, 17, 11, 8, 5, 2, 1)
RED = {1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36}
# (balance, goal, maximum loss) of the two-bet comparison, in whole chips.
TWO_BET_TABLES = [(2, 2, 2), (3, 3, 3), (4, 3, 4), (5, 3, 5), (3, 5, 3), (6, 2, 6), (4, 4, 4), (6, 5, 6),
                  (8, 4, 8), (6, 10, 6), (10, 6, 10), (12, 12, 12)]


def positions():
    """Every bet position on the layout, per kind: the pockets it covers."""
    rows = range(12)
    return [
        [{n} for n in range(37)],
        [{n, n + 1} for n in range(1, 36) if n % 3] + [{n, n + 3} for n in range(1, 34)]
        + [{0, k} for k in (1, 2, 3)],
        [{3 * r + 1, 3 * r + 2, 3 * r + 3} for r in rows] + [{0, 1, 2}, {0, 2, 3}],
        [{n, n + 1, n + 3, n + 4} for n in range(1, 33) if n % 3] + [{0, 1, 2, 3}],
        [set(range(3 * r + 1, 3 * r + 7)) for r in range(11)],
        [set(range(12 * d + 1, 12 * d + 13)) for d in range(3)]
        + [{n for n in range(1, 37) if n % 3 == c} for c in range(3)],
        [set(range(1, 19)), set(range(19, 37)), RED, set(range(1, 37)) - RED,
         set(range(2, 37, 2)), set(range(1, 37, 2))]]


def pair_shapes():
    """(kind a, kind b, pockets both cover) of every two distinct positions."""
    kinds = positions()
    return sorted({(ka, kb, len(a & b))
                   for ka, kb in itertools.combinations_with_replacement(range(7), 2)
                   for a in kinds[ka] for b in kinds[kb] if a != b})


def two_bets(balance, goal, max_loss, shapes):
    """The best chance of reaching balance + goal from balance with one or two
    bets a spin (whole chips, the floor at balance - max_loss = 0)."""
    np = __import__("numpy")
    n = goal + max_loss
    moves = []
    for i in range(n):   # i chips; the room to the floor is i
        rows = [((36 // (o + 1), i + a * o), (37 - 36 // (o + 1), i - a))
                for o in ODDS for a in range(1, i + 1)]
        for ka, kb, both in shapes:
            oa, ob = ODDS[ka], ODDS[kb]
            ca, cb = 36 // (oa + 1), 36 // (ob + 1)
            rows += [((both, i + a * oa + b * ob), (ca - both, i + a * oa - b),
                      (cb - both, i - a + b * ob), (37 - ca - cb + both, i - a - b))
                     for a in range(1, i) for b in range(1, i - a + 1)]
        p = np.zeros((len(rows), 4))
        to = np.zeros((len(rows), 4), dtype=np.int64)
        for r, row in enumerate(rows):
            for j, (pockets, at) in enumerate(row):
                p[r, j], to[r, j] = pockets / 37, min(at, n)
        moves.append((p, to))
    v = np.zeros(n + 1)
    v[n] = 1.0
    while True:
        moved = 0.0
        for i in range(n - 1, 0, -1):
            p, to = moves[i]
            x = float((p * v[to]).sum(axis=1).max())
            moved, v[i] = max(moved, abs(x - v[i])), x
        if moved < 1e-15:
            return float(v[balance])


def compare_two_bets():
    print("3. Two bets a spin against one (whole chips, the floor at nothing)")
    shapes = pair_shapes()
    print("   balance  goal  balances   one bet          two bets         two - one")
    for balance, goal, max_loss in TWO_BET_TABLES:
        one = velmora_lab.optimal(balance=balance, goal=goal, max_loss=max_loss, chips=[1],
                                  limits=[1000] * 7).success_rate
        two = two_bets(balance, goal, max_loss, shapes)
        print(f"   {balance:>7}  {goal:>4}  {goal + max_loss:>8}   {one:.12f}   {two:.12f}   "
              f"{two - one:+.2e}")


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
    compare_two_bets()


if __name__ == "__main__":
    main()
