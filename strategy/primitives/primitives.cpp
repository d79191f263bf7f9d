// The run's table model, recent-number pickers and stake arithmetic. Each
// reads the run's values (factors, balance, pools, its own random) when it is
// called, and works on Python values with Python's operators.
#include "run/run.hpp"

#include "module/module.hpp"

namespace velmora {

using pyx::Ref;

namespace {

// lo <= n <= hi, by Python comparison.
bool between(PyObject* n, long lo, long hi) {
  Ref a = pyx::integer(lo), b = pyx::integer(hi);
  return py::le(a.get(), n) && py::le(n, b.get());
}

}  // namespace

// int(x), or -1 whenever int() refuses x.
Ref Run::normalize_result(PyObject* x) {
  PyObject* v = PyNumber_Long(x);
  if (v) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyx::Error{};
  PyErr_Clear();
  return pyx::integer(-1);
}

bool Run::is_high(PyObject* n) { return between(n, 19, 36); }
bool Run::is_low(PyObject* n) { return between(n, 1, 18); }

// (n - 1) // 3 + 1 for 1 <= n <= 36, else None.
Ref Run::number_to_street_idx(PyObject* n) {
  if (!between(n, 1, 36)) return pyx::none();
  Ref one = pyx::integer(1), three = pyx::integer(3);
  Ref d = py::sub(n, one.get());
  Ref q = Ref::steal(PyNumber_FloorDivide(d.get(), three.get()));
  return py::add(q.get(), one.get());
}

// ((n - 1) // 6) * 2 + 1 for 1 <= n <= 36, else None.
Ref Run::number_to_six_block_idx(PyObject* n) {
  if (!between(n, 1, 36)) return pyx::none();
  Ref one = pyx::integer(1), two = pyx::integer(2), six = pyx::integer(6);
  Ref d = py::sub(n, one.get());
  Ref q = Ref::steal(PyNumber_FloorDivide(d.get(), six.get()));
  Ref m = py::mul(q.get(), two.get());
  return py::add(m.get(), one.get());
}

// The side of the newest result that was high or low; a random side when
// none was.
Ref Run::pick_side_from_recent_nonzero(PyObject* recent_list) {
  for (Py_ssize_t i = py::len(recent_list) - 1; i >= 0; --i) {
    Ref x = py::item(recent_list, i);
    Ref n = normalize_result(x.get());
    if (is_high(n.get())) return pyx::str("high");
    if (is_low(n.get())) return pyx::str("low");
  }
  Ref high = pyx::str("high"), low = pyx::str("low");
  Ref sides = pyx::list({high.get(), low.get()});
  return pyx::call_method(random_.get(), "choice", sides.get());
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
Ref Run::pick_recent(PyObject* recent_list, PyObject* pool, long need,
                     Ref (*index_of)(PyObject*), bool pool_order) {
  Ref chosen = Ref::steal(PyList_New(0));
  Ref seen = Ref::steal(PySet_New(nullptr));
  for (Py_ssize_t i = py::len(recent_list) - 1; i >= 0; --i) {
    Ref x = py::item(recent_list, i);
    Ref n = normalize_result(x.get());
    Ref idx = index_of(n.get());
    if (py::contains(pool, idx.get()) && !py::contains(seen.get(), idx.get())) {
      py::append(chosen.get(), idx.get());
      pyx::check(PySet_Add(seen.get(), idx.get()));
      if (PyList_GET_SIZE(chosen.get()) >= need) break;
    }
  }
  Py_ssize_t have = PyList_GET_SIZE(chosen.get());
  if (have < need) {
    Ref remaining;
    if (pool_order) {
      remaining = Ref::steal(PyList_New(0));
      for (const Ref& b : pyx::iterate(pool)) {
        if (!py::contains(seen.get(), b.get())) py::append(remaining.get(), b.get());
      }
    } else {
      Ref rest = py::sub(pool, seen.get());
      remaining = Ref::steal(PySequence_List(rest.get()));
    }
    pyx::call_method(random_.get(), "shuffle", remaining.get());
    Ref fill = Ref::steal(PyList_GetSlice(remaining.get(), 0, need - have));
    Ref joined = Ref::steal(PySequence_InPlaceConcat(chosen.get(), fill.get()));
  }
  return chosen;
}

Ref Run::pick_recent_nonoverlap_blocks(PyObject* recent_list, PyObject* side, long need) {
  Ref high = pyx::str("high");
  PyObject* pool = py::eq(side, high.get()) ? low_six_blocks_.get() : high_six_blocks_.get();
  return pick_recent(recent_list, pool, need, number_to_six_block_idx, true);
}

Ref Run::pick_recent_streets(PyObject* recent_list, PyObject* side, long need) {
  Ref high = pyx::str("high");
  PyObject* members = py::eq(side, high.get()) ? low_street_pool_.get() : high_street_pool_.get();
  Ref pool = Ref::steal(PySet_New(members));
  return pick_recent(recent_list, pool.get(), need, number_to_street_idx, false);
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
    Py_ssize_t n = py::len(factors_.get());
    if (n == 0) continue;  // empty factors act as [1.0]
    Ref f = py::item(factors_.get(), j < n ? j : -1);
    PyObject* v = PyNumber_Float(f.get());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyx::Error{};
      PyErr_Clear();
      continue;
    }
    Ref real = Ref::steal(v);
    m *= PyFloat_AS_DOUBLE(real.get());
  }
  return pyx::real(m);
}

//   if unit <= 0: return round(x, 2)
//   if x <= 0: return 0.0
//   return round(math.ceil(x / unit - 1e-12) * unit, 2)
Ref Run::ceil_to_unit(PyObject* x, PyObject* unit) {
  Ref zero = pyx::integer(0);
  if (py::le(unit, zero.get())) return pyx::round2(x);
  if (py::le(x, zero.get())) return pyx::real(0.0);
  Ref q = py::div(x, unit);
  Ref tol = pyx::real(1e-12);
  Ref shifted = py::sub(q.get(), tol.get());
  Ref k = pyx::call_method(math_.get(), "ceil", shifted.get());
  Ref amount = py::mul(k.get(), unit);
  return pyx::round2(amount.get());
}

// round(stake, 2) <= Rotavex.max_bets(casino, table)[MAX_INDEX[kind]]
bool Run::table_limit_ok(const char* kind, PyObject* stake_per_area) {
  Ref limits = host("max_bets", casino_.get(), table_.get());
  Ref key = pyx::str(kind);
  Ref pos = py::item_at(max_index_.get(), key.get());
  Ref limit = py::item_at(limits.get(), pos.get());
  Ref stake = pyx::round2(stake_per_area);
  return py::le(stake.get(), limit.get());
}

//   amt = round(amount, 2)
//   if amt <= 0: return
//   for bu, cnt in Rotavex.find_best_combination(casino, table, currency, amt, version).items():
//       Rotavex.click_at_base_unit(casino, table, currency, bu, balance, initial_balance, version)
//       for _ in range(cnt): click(); time.sleep(0.05)
void Run::place_amount(PyObject* amount, const Click& click) {
  Ref amt = pyx::round2(amount);
  Ref zero = pyx::integer(0);
  if (py::le(amt.get(), zero.get())) return;
  Ref unit_counts = host("find_best_combination", casino_.get(), table_.get(), currency_.get(),
                         amt.get(), version_.get());
  Ref pairs = pyx::call_method(unit_counts.get(), "items");
  for (const Ref& pair : pyx::iterate(pairs.get())) {
    std::vector<Ref> bu_cnt = py::unpack(pair.get(), 2);
    host("click_at_base_unit", casino_.get(), table_.get(), currency_.get(), bu_cnt[0].get(),
         balance_.get(), rounded_.initial_balance.get(), version_.get());
    Ref range = pyx::call(py::builtin("range").get(), bu_cnt[1].get());
    for ([[maybe_unused]] const Ref& tick : pyx::iterate(range.get())) {
      click();
      pause(0.05);
    }
  }
}

Run::Click Run::high_half_click() {
  return [this] { host("click_on_second_half", casino_.get(), table_.get()); };
}
Run::Click Run::low_half_click() {
  return [this] { host("click_on_first_half", casino_.get(), table_.get()); };
}
Run::Click Run::double_street_click(PyObject* b) {
  Ref bound = Ref::borrow(b);
  return [this, bound] { host("click_on_six", casino_.get(), table_.get(), bound.get()); };
}
Run::Click Run::street_click(PyObject* s) {
  Ref bound = Ref::borrow(s);
  return [this, bound] { host("click_on_triple", casino_.get(), table_.get(), bound.get()); };
}
Run::Click Run::zero_click() {
  return [this] {
    Ref zero = pyx::integer(0);
    host("click_on_number", casino_.get(), table_.get(), zero.get());
  };
}

Ref Run::ns_(const char* name) const { return ns(module_, name); }

void Run::pause(double seconds) {
  Ref time = ns_("time");
  Ref s = pyx::real(seconds);
  pyx::call_method(time.get(), "sleep", s.get());
}

void Run::pause(long seconds) {
  Ref time = ns_("time");
  Ref s = pyx::integer(seconds);
  pyx::call_method(time.get(), "sleep", s.get());
}

}  // namespace velmora
