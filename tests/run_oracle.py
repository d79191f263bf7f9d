"""The live run in plain Python: the reference the extension's run is compared
with, call for call, on seeded scenarios.

``ns`` is the namespace the run reads its host and standard modules from at
the moment of use (the Velmora module in the tests), so both forms see the
same stand-ins.
"""


def velmora_strategy(ns, casino, table, currency, base_unit, initial_balance, goal, max_loss,
                     number, to_addr, version, liveStats):
    # --- settings ---
    if number == 0:
        os = ns.os
        folder = os.path.join(os.getenv("APPDATA"), "Quandrel_Roulette")
        os.makedirs(folder, exist_ok=True)
        file_path = os.path.join(folder, "form_data.txt")
        data = ns.read_data_from_file(file_path)
        open(file_path, "w").close()
        if data is None:
            decode_errors = 0
            while data is None:
                try:
                    data = ns.read_data_from_file(file_path)
                except ns.json.JSONDecodeError:
                    decode_errors += 1
                    if decode_errors > 20:
                        raise
                    ns.time.sleep(0.05)
                    continue
                if data is None:
                    decode_errors = 0
            open(file_path, "w").close()
        option, factors_in, zero_in = ns.process_velmora_data(data)
        number = [option, factors_in, 0.0 if zero_in is None else zero_in]

    opt = str(number[0]).strip().lower()
    is_opt1 = opt == "option 1"
    is_opt2 = opt == "option 2"
    if not is_opt1 and not is_opt2:
        opt, is_opt1, is_opt2 = "option 1", True, False
    factors = number[1] if len(number) >= 2 and isinstance(number[1], (list, tuple)) else [1.0]
    zero_pct = float(number[2]) if len(number) >= 3 and isinstance(number[2], (int, float)) else 0.0
    if zero_pct > 1.0:
        zero_pct = zero_pct / 100
    if not zero_pct < 0.5:
        zero_pct = 0.5
    if not zero_pct > 0.0:
        zero_pct = 0.0

    # --- constants and local operations ---
    MAX_INDEX = {"straight_up": 0, "split": 1, "street": 2, "corner": 3, "double_street": 4,
                 "dozen_or_column": 5, "even_chance": 6}
    LOW_STREET_POOL = [1, 2, 3, 4, 5, 6]
    HIGH_STREET_POOL = [7, 8, 9, 10, 11, 12]
    LOW_SIX_BLOCKS = [1, 3, 5]
    HIGH_SIX_BLOCKS = [7, 9, 11]
    import random
    import math

    def normalize_result(x):
        try:
            return int(x)
        except Exception:
            return -1

    def is_high(n):
        return 19 <= n <= 36

    def is_low(n):
        return 1 <= n <= 18

    def number_to_street_idx(n):
        return (n - 1) // 3 + 1 if 1 <= n <= 36 else None

    def number_to_six_block_idx(n):
        return ((n - 1) // 6) * 2 + 1 if 1 <= n <= 36 else None

    def pick_side_from_recent_nonzero(recent_list):
        for x in reversed(recent_list):
            n = normalize_result(x)
            if is_high(n):
                return "high"
            if is_low(n):
                return "low"
        return random.choice(["high", "low"])

    def pick_recent_nonoverlap_blocks(recent_list, side, need):
        pool = LOW_SIX_BLOCKS if side == "high" else HIGH_SIX_BLOCKS
        chosen, seen = [], set()
        for x in reversed(recent_list):
            b = number_to_six_block_idx(normalize_result(x))
            if b in pool and b not in seen:
                chosen.append(b)
                seen.add(b)
                if len(chosen) >= need:
                    break
        if len(chosen) < need:
            remaining = [b for b in pool if b not in seen]
            random.shuffle(remaining)
            chosen.extend(remaining[:need - len(chosen)])
        return chosen

    def pick_recent_streets(recent_list, side, need):
        pool = set(LOW_STREET_POOL) if side == "high" else set(HIGH_STREET_POOL)
        chosen, seen = [], set()
        for x in reversed(recent_list):
            s = number_to_street_idx(normalize_result(x))
            if s in pool and s not in seen:
                chosen.append(s)
                seen.add(s)
                if len(chosen) >= need:
                    break
        if len(chosen) < need:
            remaining = list(pool - seen)
            random.shuffle(remaining)
            chosen.extend(remaining[:need - len(chosen)])
        return chosen

    def cumulative_mult(loss_idx):
        if loss_idx <= 0:
            return 1.0
        fs = factors if len(factors) else [1.0]
        m = 1.0
        for j in range(loss_idx):
            f = fs[j] if j < len(fs) else fs[-1]
            try:
                m *= float(f)
            except Exception:
                pass
        return m

    def ceil_to_unit(x, unit):
        if unit <= 0:
            return round(x, 2)
        if x <= 0:
            return 0.0
        k = math.ceil(x / unit - 1e-12)
        return round(k * unit, 2)

    def table_limit_ok(kind, stake_per_area):
        limits = ns.Rotavex.max_bets(casino, table)
        limit = limits[MAX_INDEX[kind]]
        return round(stake_per_area, 2) <= limit

    def place_amount_single_oldway(amount, click_callable):
        amt = round(amount, 2)
        if amt <= 0:
            return
        unit_counts = ns.Rotavex.find_best_combination(casino, table, currency, amt, version)
        for bu, cnt in unit_counts.items():
            ns.Rotavex.click_at_base_unit(casino, table, currency, bu, balance, initial_balance,
                                          version)
            for _ in range(cnt):
                click_callable()
                ns.time.sleep(0.05)

    # --- clock, label, money, counters ---
    start_time = ns.time.time()
    label = "Velmora (" + opt + ")"
    initial_balance = round(initial_balance, 2)
    balance = last_peak = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    spin, spins, balances, idx = 1, [], [], 0

    # --- light guard ---
    mute_called = message_told = False
    while ns.Rotavex.is_light(casino, table):
        if not mute_called:
            ns.Rotavex.mute(casino, table)
            mute_called = True
        if not message_told:
            ns.Rotavex.speak_message()
            ns.time.sleep(7)
            ns.Rotavex.speak_message()
            message_told = True

    show = bool(liveStats)
    if show:
        live_graph = ns.Live_Graph.LiveGraph("Live Stats", "Velmora", "assets/Rotavex_logo.ico",
                                             initial_balance)
        live_graph.update_graph(label, [0], [initial_balance], 0)
        live_graph.keep_alive()

    base_units_available = ns.Rotavex.get_base_units(casino, table, currency)
    min_unit = min(base_units_available) if base_units_available else 0.01

    recent = []
    if ns.Rotavex.bet_time_closed(casino, table):
        ns.time.sleep(0.1)
        if ns.Rotavex.can_I_bet(casino, table):
            for i in range(13, 0, -1):
                recent.append(normalize_result(ns.Rotavex.result_check(casino, table, i)))
    if ns.Rotavex.bet_time_closed(casino, table):
        ns.time.sleep(0.1)
        if ns.Rotavex.can_I_bet(casino, table):
            recent.append(normalize_result(ns.Rotavex.result_check(casino, table, 1)))

    # --- spin loop ---
    floor, line = round(initial_balance - max_loss, 2), round(initial_balance + goal, 2)
    floor_stop = False
    while True:
        side = pick_side_from_recent_nonzero(recent)
        ds_need = 2 if is_opt1 else 0
        st_need = 0 if is_opt1 else 4
        chosen_blocks = pick_recent_nonoverlap_blocks(recent, side, ds_need) if ds_need != 0 else []
        chosen_streets = pick_recent_streets(recent, side, st_need) if st_need != 0 else []
        mult = cumulative_mult(idx)
        unit_amt = round(base_unit * mult, 2)
        if is_opt1:
            stake_ec, stake_ds, stake_st = 3 * unit_amt, 1 * unit_amt, 0.0
        else:
            stake_ec, stake_ds, stake_st = 6 * unit_amt, 0.0, 1 * unit_amt
        total_without_zero = stake_ec + ds_need * stake_ds + st_need * stake_st
        stake_zero_raw = zero_pct * total_without_zero
        stake_zero = ceil_to_unit(stake_zero_raw, min_unit)
        total_bet = round(total_without_zero + stake_zero, 2)

        if round(balance - total_bet, 2) < floor:
            floor_stop = True
            break
        if balance >= line:
            break
        if stake_ec > 0 and not table_limit_ok("even_chance", stake_ec):
            break
        if stake_ds > 0 and not table_limit_ok("double_street", stake_ds):
            break
        if stake_st > 0 and not table_limit_ok("street", stake_st):
            break
        if stake_zero > 0 and not table_limit_ok("straight_up", stake_zero):
            break

        placed = False
        if ns.Rotavex.can_I_bet(casino, table):
            spins.append(spin - 1)
            balances.append(balance)
            if show:
                live_graph.update_graph(label, spins, balances, total_bet)
                live_graph.keep_alive()
            if side == "high":
                place_amount_single_oldway(stake_ec, lambda: ns.Rotavex.click_on_second_half(casino, table))
            else:
                place_amount_single_oldway(stake_ec, lambda: ns.Rotavex.click_on_first_half(casino, table))
            for b in chosen_blocks:
                place_amount_single_oldway(stake_ds, lambda b=b: ns.Rotavex.click_on_six(casino, table, b))
            for s in chosen_streets:
                place_amount_single_oldway(stake_st, lambda s=s: ns.Rotavex.click_on_triple(casino, table, s))
            if stake_zero > 0:
                place_amount_single_oldway(stake_zero, lambda: ns.Rotavex.click_on_number(casino, table, 0))
            balance = round(balance - total_bet, 2)
            placed = True

        if ns.Rotavex.bet_time_closed(casino, table):
            ns.time.sleep(0.2)
            if ns.Rotavex.can_I_bet(casino, table):
                spin += 1
                r = normalize_result(ns.Rotavex.result_check(casino, table, 1))
                recent.append(r)
                if len(recent) > 13:
                    recent = recent[-13:]
                if placed:
                    payout_ec = payout_ds = payout_st = payout_zero = 0.0
                    win = False
                    if (side == "high" and is_high(r)) or (side == "low" and is_low(r)):
                        payout_ec, win = 2 * stake_ec, True
                    if ds_need != 0 and 1 <= r <= 36:
                        if number_to_six_block_idx(r) in chosen_blocks:
                            payout_ds, win = 6 * stake_ds, True
                    if st_need != 0 and 1 <= r <= 36:
                        if number_to_street_idx(r) in chosen_streets:
                            payout_st, win = 12 * stake_st, True
                    if stake_zero > 0 and r == 0:
                        payout_zero, win = 36 * stake_zero, True
                    if win:
                        balance = round(balance + round(payout_ec + payout_ds + payout_st + payout_zero, 2), 2)
                        if balance > last_peak:
                            last_peak, idx = balance, 0
                    else:
                        idx += 1

        if balance < floor:
            break
        if balance >= line:
            break

    # --- end ---
    spins.append(spin - 1)
    balances.append(balance)
    if show:
        live_graph.update_graph(label, spins, balances, 0)
        live_graph.keep_alive()
    if balance >= line:
        outcome = "Won"
    elif balance < floor:
        outcome = "Lost"
    elif floor_stop and balance < initial_balance:
        outcome = "Lost"
    elif balance == initial_balance:
        outcome = "Tied"
    else:
        outcome = "Table Limit"
    end_time = ns.time.time()
    total_time = ns.Rotavex.format_time(int(end_time - start_time))
    formatted_date = ns.datetime.now().strftime("%d/%m/%Y")
    ns.Rotavex.save_balance(spins)
    ns.Rotavex.save_balance(balances)
    ns.Rotavex.save_data([formatted_date, casino, "Velmora", base_unit, initial_balance, goal,
                          balance, outcome, total_time])
    from_addr = ns.os.getenv("VELMORA_FROM_ADDR", "support@rotavex.example")
    ns.Rotavex.send_email(casino, table, to_addr, outcome, currency, base_unit, initial_balance,
                          balance, goal, total_time, "Velmora", from_addr=from_addr)
    if show:
        live_graph.run()
    return None

