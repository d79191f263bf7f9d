"""A minimal plain-Python Velmora session loop: the live run's rules on floats
(side and cover pickers with their random fills, stakes with round(x, 2) and
the zero share, progression, loss floor, goal, table limits, settlement),
drawn from one random.Random, with no host calls and no table ledger. The
baseline bench/lab.py compares the lab's engine with."""
import math

LOW_BLOCKS, HIGH_BLOCKS = (1, 3, 5), (7, 9, 11)
LOW_STREETS, HIGH_STREETS = (1, 2, 3, 4, 5, 6), (7, 8, 9, 10, 11, 12)


def session(rng, option=1, factors=(2.0,), zero=0.0, base_unit=0.5, balance=100, goal=10,
            max_loss=50, min_unit=0.5, limits=(100, 200, 300, 400, 600, 1500, 3000)):
    """One session; returns (outcome, spins)."""
    wheel = rng.randrange
    recent = [wheel(37) for _ in range(14)]
    initial = balance = peak = round(balance, 2)
    floor, line = round(initial - max_loss, 2), round(initial + goal, 2)  # in cents
    fs = list(factors) or [1.0]
    idx = spins = 0
    floor_stop = False
    while True:
        side = None
        for x in reversed(recent):
            if x >= 19:
                side = "high"
                break
            if x >= 1:
                side = "low"
                break
        if side is None:
            side = rng.choice(("high", "low"))
        if option == 1:
            pool, need = (LOW_BLOCKS if side == "high" else HIGH_BLOCKS), 2
        else:
            pool, need = (LOW_STREETS if side == "high" else HIGH_STREETS), 4
        chosen = []
        for x in reversed(recent):
            if x:
                b = ((x - 1) // 6) * 2 + 1 if option == 1 else (x - 1) // 3 + 1
                if b in pool and b not in chosen:
                    chosen.append(b)
                    if len(chosen) >= need:
                        break
        if len(chosen) < need:
            rest = [b for b in pool if b not in chosen]
            rng.shuffle(rest)
            chosen.extend(rest[:need - len(chosen)])
        m = 1.0
        for j in range(idx):
            m *= fs[j] if j < len(fs) else fs[-1]
        unit = round(base_unit * m, 2)
        if option == 1:
            ec, cover = 3 * unit, unit
            twz = ec + 2 * cover
        else:
            ec, cover = 6 * unit, unit
            twz = ec + 4 * cover
        zraw = zero * twz
        zs = 0.0 if zraw <= 0 else round(math.ceil(zraw / min_unit - 1e-12) * min_unit, 2)
        total = round(twz + zs, 2)
        if round(balance - total, 2) < floor:
            floor_stop = True
            break
        if balance >= line:
            break
        if round(ec, 2) > limits[6] or round(cover, 2) > limits[4 if option == 1 else 2] \
                or (zs > 0 and zs > limits[0]):
            break
        balance = round(balance - total, 2)
        r = wheel(37)
        spins += 1
        recent.append(r)
        if len(recent) > 13:
            del recent[:-13]
        pay = None
        if r == 0:
            if zs > 0:
                pay = 36 * zs
        elif (r >= 19) == (side == "high"):
            pay = 2 * ec
        elif option == 1 and ((r - 1) // 6) * 2 + 1 in chosen:
            pay = 6 * cover
        elif option == 2 and (r - 1) // 3 + 1 in chosen:
            pay = 12 * cover
        if pay is not None:
            balance = round(balance + round(pay, 2), 2)
            if balance > peak:
                peak, idx = balance, 0
        else:
            idx += 1
        if balance < floor or balance >= line:
            break
    if balance >= line:
        return "Won", spins
    if balance < floor or (floor_stop and balance < initial):
        return "Lost", spins
    return ("Tied" if balance == initial else "Table Limit"), spins
