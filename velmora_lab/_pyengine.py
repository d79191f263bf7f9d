"""Plain-Python session loop with the engine's raw interface (a stand-in while
the C++ engine is built, and a readable statement of what it computes)."""
import math
import random

LOW_BLOCKS, HIGH_BLOCKS = [1, 3, 5], [7, 9, 11]
LOW_STREETS, HIGH_STREETS = [1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12]
RETURNS = {"low": 2, "high": 2, "six": 6, "street": 12, "number": 36}
KIND_LIMIT = {"low": 6, "high": 6, "six": 4, "street": 2, "number": 0}
US = {"bet": 15_000_000, "spin": 20_000_000, "probe": 100_000, "result": 200_000, "chip": 50_000}


def _area(kind, index):
    if kind == "low":
        return range(1, 19)
    if kind == "high":
        return range(19, 37)
    if kind == "six":
        return range(3 * index - 2, 3 * index + 4)
    if kind == "street":
        return range(3 * index - 2, 3 * index + 1)
    return (index,)


def play(args, wheel, pick, detail):
    """One session. ``wheel()`` gives a pocket, ``pick(n)`` a draw below n."""
    (option, factors, zero, base_unit, initial, floor, line, min_unit, chip_cents, limits,
     limit_cents, start_cents) = args
    chips_desc = sorted(chip_cents, reverse=True)
    results = [wheel() for _ in range(20)]
    out = {"rounds": [], "elapsed_us": 0}
    table_c = start_cents

    def spin(layout):
        nonlocal table_c
        out["elapsed_us"] += US["spin"]
        r = wheel()
        results.append(r)
        staked = sum(c for _, _, c in layout)
        paid = sum(c * RETURNS[k] for k, i, c in layout if r in _area(k, i))
        table_c += paid
        if detail:
            out["rounds"].append((r, list(layout), staked, paid, table_c))
        return r, staked, paid

    recent = []
    for n in (13, 1):
        out["elapsed_us"] += US["bet"] + US["probe"]
        spin([])
        recent.extend(results[-i] for i in range(n, 0, -1))

    def mult(idx):
        fs = factors or [1.0]
        m = 1.0
        for j in range(idx):
            m *= fs[j] if j < len(fs) else fs[-1]
        return m

    balance = peak = initial
    placed_any = False
    idx = spins = 0
    staked_sum = paid_sum = drawdown = no_win = longest = 0
    path, series = [initial], [] if detail else None
    stop = None
    code = None
    floor_stop = False
    while True:
        side = None
        for x in reversed(recent):
            if 19 <= x <= 36:
                side = "high"
                break
            if 1 <= x <= 18:
                side = "low"
                break
        if side is None:
            side = ["high", "low"][pick(2)]
        if option == 1:
            pool, of, need = (LOW_BLOCKS if side == "high" else HIGH_BLOCKS), \
                (lambda n: ((n - 1) // 6) * 2 + 1), 2
        else:
            pool, of, need = (LOW_STREETS if side == "high" else HIGH_STREETS), \
                (lambda n: (n - 1) // 3 + 1), 4
        chosen = []
        for x in reversed(recent):
            if 1 <= x <= 36 and of(x) in pool and of(x) not in chosen:
                chosen.append(of(x))
                if len(chosen) >= need:
                    break
        if len(chosen) < need:
            remaining = [b for b in pool if b not in chosen]
            if option == 2 and len(remaining) <= 4:
                remaining.sort(key=lambda s: s & 7)  # a small set's own order
            for i in reversed(range(1, len(remaining))):
                j = pick(i + 1)
                remaining[i], remaining[j] = remaining[j], remaining[i]
            chosen.extend(remaining[:need - len(chosen)])

        unit = round(base_unit * mult(idx), 2)
        if option == 1:
            ec, ds, st = 3 * unit, 1 * unit, 0.0
            twz = ec + 2 * ds + 0 * st
        else:
            ec, ds, st = 6 * unit, 0.0, 1 * unit
            twz = ec + 0 * ds + 4 * st
        zraw = zero * twz
        zs = 0.0 if zraw <= 0 else round(math.ceil(zraw / min_unit - 1e-12) * min_unit, 2)
        total = round(twz + zs, 2)

        if balance - total < floor:
            floor_stop = True
            stop = ("floor", total, spins)
            break
        if balance >= line:
            stop = ("goal",)
            break
        lim = None
        for kind, s, li in (("even chance", ec, 6), ("double street", ds, 4),
                            ("street", st, 2), ("straight up", zs, 0)):
            if s > 0 and not round(s, 2) <= limits[li]:
                lim = (kind, round(s, 2), limits[li])
                break
        if lim:
            stop = ("limit",) + lim
            break

        if detail:
            series.append(balance)
        layout = []
        areas = [(side, 0, ec)] + [("six" if option == 1 else "street", b, ds if option == 1 else st)
                                  for b in chosen] + [("number", 0, zs)]
        error = None
        for kind, index, amount in areas:
            amt = round(amount, 2)
            if amt <= 0:
                continue
            rest = round(amt * 100)
            counts = []
            for c in chips_desc:
                n, rest = divmod(rest, c)
                if n:
                    counts.append((c, n))
            if rest:
                error = ("chips", kind, amt)
                break
            for c, n in counts:
                for _ in range(n):
                    if c > table_c:
                        error = ("balance", table_c, c)
                        break
                    on = sum(x for k, i, x in layout if (k, i) == (kind, index))
                    if limit_cents[KIND_LIMIT[kind]] < on + c:
                        error = ("area", kind, index, on + c, KIND_LIMIT[kind])
                        break
                    table_c -= c
                    layout.append((kind, index, c))
                    out["elapsed_us"] += US["chip"]
                if error:
                    break
            if error:
                break
        if error:
            code, stop = 4, ("error",) + error
            break
        balance = round(balance - total, 2)
        placed_any = True
        out["elapsed_us"] += US["bet"] + US["result"]
        r, staked, paid = spin(layout)
        spins += 1
        staked_sum += staked
        paid_sum += paid
        recent.append(r)
        if len(recent) > 13:
            recent = recent[-13:]
        pay = 0.0
        win = False
        if (side == "high" and 19 <= r <= 36) or (side == "low" and 1 <= r <= 18):
            pay, win = 2 * ec, True
        if 1 <= r <= 36 and option == 1 and ((r - 1) // 6) * 2 + 1 in chosen:
            pay, win = 6 * ds, True
        if 1 <= r <= 36 and option == 2 and (r - 1) // 3 + 1 in chosen:
            pay, win = 12 * st, True
        if zs > 0 and r == 0:
            pay, win = 36 * zs, True
        if win:
            balance = round(balance + round(pay, 2), 2)
            no_win = 0
            if balance > peak:
                peak, idx = balance, 0
        else:
            idx += 1
            no_win += 1
            longest = max(longest, no_win)
        drawdown = max(drawdown, round((peak - balance) * 100))
        path.append(balance)
        if balance < floor:
            stop = ("below",)
            break
        if balance >= line:
            stop = ("goal",)
            break

    if code is None:
        if balance >= line:
            code = 0
        elif balance < floor or (floor_stop and balance < initial):
            code = 1
        elif balance == initial:
            code = 2
        else:
            code = 3
    if detail:
        series.append(balance)
    out.update(code=code, stop=stop, balance=balance, placed_any=placed_any, spins=spins,
               staked=staked_sum, paid=paid_sum, drawdown=drawdown, longest_no_win=longest,
               path=path, series=series, table_cents=table_c, results=results)
    return out


def mt_wheel(rng):
    below = rng._randbelow
    return lambda: below(37)


def play_exact(args, table_seed, detail=True):
    """One session on Table(seed=table_seed); picks from the shared generator."""
    return play(args, mt_wheel(random.Random(table_seed)), random._inst._randbelow, detail)


def run(args, sessions, seed, exact, paths, want_arrays, progress, stop_check):
    """Many sessions: raw totals, histograms as dicts, optional per-session lists."""
    acc = dict(counts=[0] * 5, sessions=0, spins_total=0, staked=0, paid=0, profit_sum=0,
               drawdown_sum=0, longest_no_win=0, profit_hist={}, spins_hist={},
               drawdown_hist={}, paths=[], interrupted=False)
    arrays = {k: [] for k in ("profit", "spins", "drawdown", "staked", "paid", "outcome")}
    initial_c = round(args[4] * 100)
    for i in range(sessions):
        if i % 256 == 0 and i:
            if progress is not None:
                progress(i)
            if stop_check():
                acc["interrupted"] = True
                break
        if exact:
            s = play_exact(args, seed + i, detail=False)
        else:
            rng = random.Random(f"velmora-lab-{seed}-{i}")
            s = play(args, mt_wheel(rng), rng._randbelow, False)
        profit = round(s["balance"] * 100) - initial_c
        acc["counts"][s["code"]] += 1
        acc["sessions"] += 1
        acc["spins_total"] += s["spins"]
        acc["staked"] += s["staked"]
        acc["paid"] += s["paid"]
        acc["profit_sum"] += profit
        acc["drawdown_sum"] += s["drawdown"]
        acc["longest_no_win"] = max(acc["longest_no_win"], s["longest_no_win"])
        for h, v in (("profit_hist", profit), ("spins_hist", s["spins"]),
                     ("drawdown_hist", s["drawdown"])):
            acc[h][v] = acc[h].get(v, 0) + 1
        if i < paths:
            acc["paths"].append(s["path"])
        if want_arrays:
            for k, v in (("profit", profit), ("spins", s["spins"]), ("drawdown", s["drawdown"]),
                         ("staked", s["staked"]), ("paid", s["paid"]), ("outcome", s["code"])):
                arrays[k].append(v)
    if progress is not None:
        progress(acc["sessions"])
    acc["arrays"] = arrays if want_arrays else None
    return acc
