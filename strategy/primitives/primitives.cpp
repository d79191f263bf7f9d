// The run's table model, recent-number pickers and stake arithmetic. Each
// reads the run's values (factors, balance, pools, its own random) when it is
// called, and works on Python values with Python's operators.
#include "run/run.hpp"

#include "module/module.hpp"

namespace velmora {

namespace {

// lo <= n <= hi, by Python comparison.
bool between(Handle n, long lo, long hi) { return lo <= n && n <= hi; }

}  // namespace

// int(x), or -1 whenever int() refuses x.
Ref Run::normalize_result(Handle x) {
  try {
    return pyx::to_int(x);
  } catch (const pyx::Error&) {
    if (!pyx::clear_ordinary_error()) throw;
    return pyx::integer(-1);
  }
}

bool Run::is_high(Handle n) { return between(n, 19, 36); }
bool Run::is_low(Handle n) { return between(n, 1, 18); }

// (n - 1) // 3 + 1 for 1 <= n <= 36, else None.
Ref Run::number_to_street_idx(Handle n) {
  if (!between(n, 1, 36)) return pyx::none();
  return pyx::floordiv(n - 1, 3) + 1;
}

// ((n - 1) // 6) * 2 + 1 for 1 <= n <= 36, else None.
Ref Run::number_to_six_block_idx(Handle n) {
  if (!between(n, 1, 36)) return pyx::none();
  return pyx::floordiv(n - 1, 6) * 2 + 1;
}

// The side of the newest result that was high or low; a random side when
// none was.
Ref Run::pick_side_from_recent_nonzero(Handle recent_list) {
  for (Py_ssize_t i = pyx::len(recent_list) - 1; i >= 0; --i) {
    Ref n = normalize_result(recent_list[i]);
    if (is_high(n)) return pyx::str(table::kAreaNames[table::kHigh]);
    if (is_low(n)) return pyx::str(table::kAreaNames[table::kLow]);
  }
  return random_.attr("choice")(pyx::list({pyx::str("high"), pyx::str("low")}));
}

// Shared walk of the two cover pickers:
//   for x in reversed(recent_list):
//       i = index_of(normalize_result(x))
//       if i in pool and i not in seen:
//           chosen.append(i); seen.add(i)
//           if len(chosen) >= need: break
//   if len(chosen) < need:
//       remaining = <pool members not in seen>; random.shuffle(remaining)
//       chosen.extend(remaining[:need - len(chosen)])
// The blocks keep pool order for `remaining`; the streets take
// list(set(pool) - seen), as a set difference orders it.
Ref Run::pick_recent(Handle recent_list, Handle pool, long need, Ref (*index_of)(Handle),
                     bool pool_order) {
  Ref chosen = pyx::list({});
  Ref seen = Ref::steal(PySet_New(nullptr));
  for (Py_ssize_t i = pyx::len(recent_list) - 1; i >= 0; --i) {
    Ref idx = index_of(normalize_result(recent_list[i]));
    if (pyx::contains(pool, idx) && !pyx::contains(seen, idx)) {
      pyx::append(chosen, idx);
      seen.attr("add")(idx);
      if (pyx::len(chosen) >= need) break;
    }
  }
  Py_ssize_t have = pyx::len(chosen);
  if (have < need) {
    Ref remaining;
    if (pool_order) {
      remaining = pyx::list({});
      for (const Ref& b : pyx::iterate(pool)) {
        if (!pyx::contains(seen, b)) pyx::append(remaining, b);
      }
    } else {
      remaining = Ref::steal(PySequence_List((pool - seen).get()));
    }
    random_.attr("shuffle")(remaining);
    Ref fill = pyx::slice(remaining, 0, need - have);
    chosen.attr("extend")(fill);
  }
  return chosen;
}

Ref Run::pick_recent_nonoverlap_blocks(Handle recent_list, Handle side, long need) {
  Handle pool = side == "high" ? low_six_blocks_ : high_six_blocks_;
  return pick_recent(recent_list, pool, need, number_to_six_block_idx, true);
}

Ref Run::pick_recent_streets(Handle recent_list, Handle side, long need) {
  Handle members = side == "high" ? low_street_pool_ : high_street_pool_;
  Ref pool = Ref::steal(PySet_New(members));
  return pick_recent(recent_list, pool, need, number_to_street_idx, false);
}

// The multiplier after loss_idx losses in a row; beyond the factors the
// last one repeats, and no factors at all means flat stakes.
//   m = 1.0
//   for j in range(loss_idx):
//       f = factors[j] if j < len(factors) else factors[-1]
//       try: m *= float(f)
//       except Exception: pass
Ref Run::cumulative_mult(long long loss_idx) {
  double m = 1.0;
  for (long long j = 0; j < loss_idx; ++j) {
    Py_ssize_t n = pyx::len(factors_);
    if (n == 0) continue;  // empty factors act as [1.0]
    Ref f = factors_[j < n ? j : -1];
    try {
      m *= pyx::as_double(pyx::to_float(f));
    } catch (const pyx::Error&) {
      if (!pyx::clear_ordinary_error()) throw;
    }
  }
  return pyx::real(m);
}

//   if unit <= 0: return round(x, 2)
//   if x <= 0: return 0.0
//   return round(math.ceil(x / unit - 1e-12) * unit, 2)
Ref Run::ceil_to_unit(Handle x, Handle unit) {
  if (unit <= 0) return pyx::round2(x);
  if (x <= 0) return pyx::real(0.0);
  Ref k = math_.attr("ceil")(x / unit - 1e-12);
  return pyx::round2(k * unit);
}

// round(stake, 2) <= Rotavex.max_bets(casino, table)[MAX_INDEX[kind]]
bool Run::table_limit_ok(int slot, Handle stake_per_area) {
  Ref limits = host("max_bets", casino_, table_);
  Ref limit = limits[slot];
  return pyx::round2(stake_per_area) <= limit;
}

//   amt = round(amount, 2)
//   if amt <= 0: return
//   for bu, cnt in Rotavex.find_best_combination(casino, table, currency, amt, version).items():
//       Rotavex.click_at_base_unit(casino, table, currency, bu, balance, initial_balance, version)
//       for _ in range(cnt): click(); time.sleep(0.05)
void Run::place_amount(Handle amount, const Click& click) {
  Ref amt = pyx::round2(amount);
  if (amt <= 0) return;
  Ref unit_counts = host("find_best_combination", casino_, table_, currency_, amt, version_);
  for (const Ref& pair : pyx::iterate(unit_counts.attr("items")())) {
    std::vector<Ref> bu_cnt = pyx::unpack(pair, 2);
    host("click_at_base_unit", casino_, table_, currency_, bu_cnt[0], balance_,
         rounded_.initial_balance, version_);
    for ([[maybe_unused]] const Ref& tick : pyx::iterate(pyx::builtin("range")(bu_cnt[1]))) {
      click();
      pause(table::seconds(table::kChipPauseUs));
    }
  }
}

Run::Click Run::high_half_click() {
  return [this] { host("click_on_second_half", casino_, table_); };
}
Run::Click Run::low_half_click() {
  return [this] { host("click_on_first_half", casino_, table_); };
}
Run::Click Run::double_street_click(Handle b) {
  return [this, bound = Ref::borrow(b)] { host("click_on_six", casino_, table_, bound); };
}
Run::Click Run::street_click(Handle s) {
  return [this, bound = Ref::borrow(s)] { host("click_on_triple", casino_, table_, bound); };
}
Run::Click Run::zero_click() {
  return [this] { host("click_on_number", casino_, table_, 0); };
}

Ref Run::ns_(const char* name) const { return ns(module_, name); }

void Run::pause(double seconds) { ns_("time").attr("sleep")(seconds); }

void Run::pause(long seconds) { ns_("time").attr("sleep")(seconds); }

}  // namespace velmora
