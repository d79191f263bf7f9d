// The live run: settings, set-up, the spin loop and the end of the run with
// its graph series, record and report mail. Every host call goes through the
// Rotavex (and Live_Graph, time, os, datetime) bound in the module namespace
// at the moment of the call, so a stand-in host sees exactly what a real one
// would.
#include "module/module.hpp"
#include "primitives/run.hpp"

namespace velmora {

using pyx::Ref;

namespace {

constexpr long kRecentKept = 13;
// A host still writing the form shows as a decode error; this many in a row
// means the file is really broken.
constexpr int kDecodeRetries = 20;
constexpr const char* kFromAddrVar = "VELMORA_FROM_ADDR";
constexpr const char* kFromAddrDefault = "support@rotavex.example";

Ref small(long v) { return pyx::integer(v); }
Ref new_list() { return Ref::steal(PyList_New(0)); }

bool is_none(const Ref& r) { return r.get() == Py_None; }

// open(path, "w").close(): cuts the file to 0 bytes.
void empty_file(PyObject* path) {
  Ref mode = pyx::str("w");
  Ref f = pyx::call(py::builtin("open").get(), path, mode.get());
  pyx::call_method(f.get(), "close");
}

bool text_is(PyObject* s, const char* ascii) {
  Ref t = pyx::str(ascii);
  return py::eq(s, t.get());
}

}  // namespace

Run::Run(PyObject* module, PyObject* const a[11])
    : module_(module),
      casino_(Ref::borrow(a[0])),
      table_(Ref::borrow(a[1])),
      currency_(Ref::borrow(a[2])),
      base_unit_(Ref::borrow(a[3])),
      initial_balance_(Ref::borrow(a[4])),
      goal_(Ref::borrow(a[5])),
      max_loss_(Ref::borrow(a[6])),
      number_(Ref::borrow(a[7])),
      to_addr_(Ref::borrow(a[8])),
      version_(Ref::borrow(a[9])),
      live_stats_(Ref::borrow(a[10])) {}

Ref Run::play() {
  Ref zero = small(0);
  if (py::eq(number_.get(), zero.get())) fetch_settings();
  read_settings();
  build_constants();
  start();
  light_guard();
  open_graph();
  learn_min_unit();
  read_recent();
  spin_loop();
  finish();
  return pyx::none();
}

// The saved-form cycle: make the folder, read once, empty the file, wait for
// the host's next form, and consume that one too before parsing it.
void Run::fetch_settings() {
  Ref os = ns_("os");
  Ref os_path = pyx::getattr(os.get(), "path");
  Ref appdata = pyx::call_method(os.get(), "getenv", pyx::str("APPDATA").get());
  Ref folder = pyx::call_method(os_path.get(), "join", appdata.get(),
                                pyx::str("Quandrel_Roulette").get());
  {
    Ref args = pyx::tuple({folder.get()});
    Ref kwargs = Ref::steal(PyDict_New());
    pyx::check(PyDict_SetItemString(kwargs.get(), "exist_ok", Py_True));
    py::call_kw(pyx::getattr(os.get(), "makedirs").get(), args.get(), kwargs.get());
  }
  Ref file_path = pyx::call_method(os_path.get(), "join", folder.get(),
                                   pyx::str("form_data.txt").get());

  Ref data = pyx::call(ns_("read_data_from_file").get(), file_path.get());
  empty_file(file_path.get());
  if (is_none(data)) {
    int decode_errors = 0;
    while (is_none(data)) {
      Ref reader = ns_("read_data_from_file");
      PyObject* got = PyObject_CallOneArg(reader.get(), file_path.get());
      if (!got) {
        // except json.JSONDecodeError: the host is mid-write; try again.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref json = ns_("json");
        Ref decode_error = pyx::getattr(json.get(), "JSONDecodeError");
        if (!PyErr_GivenExceptionMatches(exc.get(), decode_error.get()) ||
            ++decode_errors > kDecodeRetries) {
          PyErr_SetRaisedException(exc.release());
          throw pyx::Error{};
        }
        pause(0.05);
        continue;
      }
      data = Ref::steal(got);
      if (is_none(data)) decode_errors = 0;
    }
    // This form is ours: leave none behind for the next run.
    empty_file(file_path.get());
  }

  Ref parsed = pyx::call(ns_("process_velmora_data").get(), data.get());
  std::vector<Ref> triple = py::unpack(parsed.get(), 3);
  Ref zero_share = is_none(triple[2]) ? pyx::real(0.0) : triple[2];
  number_ = pyx::list({triple[0].get(), triple[1].get(), zero_share.get()});
}

// Option, factors and zero share from `number`.
void Run::read_settings() {
  Ref first = py::item(number_.get(), 0);
  Ref text = Ref::steal(PyObject_Str(first.get()));
  Ref stripped = pyx::call_method(text.get(), "strip");
  opt_ = pyx::call_method(stripped.get(), "lower");
  is_opt1_ = text_is(opt_.get(), "option 1");
  is_opt2_ = text_is(opt_.get(), "option 2");
  if (!is_opt1_ && !is_opt2_) {
    opt_ = pyx::str("option 1");
    is_opt1_ = true;
    is_opt2_ = false;
  }

  factors_ = Ref();
  if (py::len(number_.get()) >= 2) {
    Ref second = py::item(number_.get(), 1);
    if (PyList_Check(second.get()) || PyTuple_Check(second.get())) factors_ = second;
  }
  if (!factors_) {
    Ref one = pyx::real(1.0);
    factors_ = pyx::list({one.get()});
  }

  double z = 0.0;
  if (py::len(number_.get()) >= 3) {
    Ref third = py::item(number_.get(), 2);
    if (PyLong_Check(third.get()) || PyFloat_Check(third.get())) {
      Ref real = Ref::steal(PyNumber_Float(third.get()));
      z = PyFloat_AsDouble(real.get());
      if (z == -1.0 && PyErr_Occurred()) throw pyx::Error{};
    }
  }
  if (z > 1.0) z = z / 100;  // given as a percentage
  if (!(z < 0.5)) z = 0.5;   // NaN lands here too
  if (!(z > 0.0)) z = 0.0;
  zero_pct_ = pyx::real(z);
}

void Run::build_constants() {
  max_index_ = Ref::steal(PyDict_New());
  const char* kinds[] = {"straight_up",    "split",           "street",     "corner",
                         "double_street", "dozen_or_column", "even_chance"};
  for (long i = 0; i < 7; ++i) {
    Ref pos = small(i);
    pyx::check(PyDict_SetItemString(max_index_.get(), kinds[i], pos.get()));
  }
  auto pool = [](long first, long step, int count) {
    Ref l = new_list();
    for (int i = 0; i < count; ++i) py::append(l.get(), small(first + i * step).get());
    return l;
  };
  low_street_pool_ = pool(1, 1, 6);
  high_street_pool_ = pool(7, 1, 6);
  low_six_blocks_ = pool(1, 2, 3);
  high_six_blocks_ = pool(7, 2, 3);
  // The run's own random and math, from the loaded modules: seeding the
  // process-wide generator governs the pickers whatever the namespace holds.
  random_ = Ref::steal(PyImport_ImportModule("random"));
  math_ = Ref::steal(PyImport_ImportModule("math"));
}

// Clock, label, money and counters.
void Run::start() {
  Ref time = ns_("time");
  start_time_ = pyx::call_method(time.get(), "time");
  label_ = py::add(py::add(pyx::str("Velmora (").get(), opt_.get()).get(), pyx::str(")").get());
  initial_balance_ = pyx::round2(initial_balance_.get());
  balance_ = initial_balance_;
  last_peak_ = initial_balance_;
  max_loss_ = pyx::round2(max_loss_.get());
  goal_ = pyx::round2(goal_.get());
  spin_ = 1;
  spins_ = new_list();
  balances_ = new_list();
  idx_ = 0;
}

// Wait while the table is light: mute once, speak twice 7 s apart, once.
void Run::light_guard() {
  while (pyx::truthy(host("is_light", casino_.get(), table_.get()).get())) {
    if (!mute_called_) {
      host("mute", casino_.get(), table_.get());
      mute_called_ = true;
    }
    if (!message_told_) {
      host("speak_message");
      pause(7L);
      host("speak_message");
      message_told_ = true;
    }
  }
}

void Run::open_graph() {
  show_graph_ = live();
  if (!show_graph_) return;
  Ref live_graph_module = ns_("Live_Graph");
  live_graph_ = pyx::call_method(live_graph_module.get(), "LiveGraph",
                                 pyx::str("Live Stats").get(), pyx::str("Velmora").get(),
                                 pyx::str("assets/Rotavex_logo.ico").get(),
                                 initial_balance_.get());
  Ref zero = small(0);
  Ref xs = pyx::list({zero.get()});
  Ref ys = pyx::list({initial_balance_.get()});
  pyx::call_method(live_graph_.get(), "update_graph", label_.get(), xs.get(), ys.get(),
                   zero.get());
  pyx::call_method(live_graph_.get(), "keep_alive");
}

void Run::learn_min_unit() {
  base_units_available_ = host("get_base_units", casino_.get(), table_.get(), currency_.get());
  if (pyx::truthy(base_units_available_.get())) {
    min_unit_ = pyx::call(py::builtin("min").get(), base_units_available_.get());
  } else {
    min_unit_ = pyx::real(0.01);
  }
}

// Up to 13 + 1 recent results, oldest first.
void Run::read_recent() {
  recent_ = new_list();
  probe(true);
  probe(false);
}

void Run::probe(bool all_thirteen) {
  if (!pyx::truthy(host("bet_time_closed", casino_.get(), table_.get()).get())) return;
  pause(0.1);
  if (!pyx::truthy(host("can_I_bet", casino_.get(), table_.get()).get())) return;
  for (long i = all_thirteen ? kRecentKept : 1; i >= 1; --i) {
    Ref which = small(i);
    Ref raw = host("result_check", casino_.get(), table_.get(), which.get());
    py::append(recent_.get(), normalize_result(raw.get()).get());
  }
}

void Run::spin_loop() {
  Ref zero = small(0);
  Ref loss_floor = py::sub(initial_balance_.get(), max_loss_.get());
  Ref goal_line = py::add(initial_balance_.get(), goal_.get());
  Ref high = pyx::str("high"), low = pyx::str("low");
  for (;;) {
    // Side and cover.
    Ref side = pick_side_from_recent_nonzero(recent_.get());
    const long ds_need = is_opt1_ ? 2 : 0;
    const long st_need = is_opt1_ ? 0 : 4;
    Ref chosen_blocks = ds_need != 0
                            ? pick_recent_nonoverlap_blocks(recent_.get(), side.get(), ds_need)
                            : new_list();
    Ref chosen_streets =
        st_need != 0 ? pick_recent_streets(recent_.get(), side.get(), st_need) : new_list();

    // Unit and stakes.
    Ref mult = cumulative_mult(idx_);
    Ref unit_amt = pyx::round2(py::mul(base_unit_.get(), mult.get()).get());
    Ref stake_ec, stake_ds, stake_st;
    if (is_opt1_) {
      stake_ec = py::mul(small(3).get(), unit_amt.get());
      stake_ds = py::mul(small(1).get(), unit_amt.get());
      stake_st = pyx::real(0.0);
    } else {
      stake_ec = py::mul(small(6).get(), unit_amt.get());
      stake_ds = pyx::real(0.0);
      stake_st = py::mul(small(1).get(), unit_amt.get());
    }
    // stake_ec + ds_need * stake_ds + st_need * stake_st
    Ref ds_part = py::mul(small(ds_need).get(), stake_ds.get());
    Ref st_part = py::mul(small(st_need).get(), stake_st.get());
    Ref total_without_zero = py::add(py::add(stake_ec.get(), ds_part.get()).get(), st_part.get());
    Ref stake_zero_raw = py::mul(zero_pct_.get(), total_without_zero.get());
    Ref stake_zero = ceil_to_unit(stake_zero_raw.get(), min_unit_.get());
    Ref total_bet = pyx::round2(py::add(total_without_zero.get(), stake_zero.get()).get());

    // Stop tests before placing.
    if (py::lt(py::sub(balance_.get(), total_bet.get()).get(), loss_floor.get())) {
      floor_stop_ = true;
      return;
    }
    if (py::ge(balance_.get(), goal_line.get())) return;
    if (py::gt(stake_ec.get(), zero.get()) && !table_limit_ok("even_chance", stake_ec.get()))
      return;
    if (py::gt(stake_ds.get(), zero.get()) && !table_limit_ok("double_street", stake_ds.get()))
      return;
    if (py::gt(stake_st.get(), zero.get()) && !table_limit_ok("street", stake_st.get())) return;
    if (py::gt(stake_zero.get(), zero.get()) &&
        !table_limit_ok("straight_up", stake_zero.get()))
      return;

    // Placing.
    bool placed = false;
    if (pyx::truthy(host("can_I_bet", casino_.get(), table_.get()).get())) {
      py::append(spins_.get(), small(static_cast<long>(spin_ - 1)).get());
      py::append(balances_.get(), balance_.get());
      if (show_graph_) {
        pyx::call_method(live_graph_.get(), "update_graph", label_.get(), spins_.get(),
                         balances_.get(), total_bet.get());
        pyx::call_method(live_graph_.get(), "keep_alive");
      }
      place_amount_single_oldway(stake_ec.get(),
                                 py::eq(side.get(), high.get()) ? high_half_click()
                                                                : low_half_click());
      for (Py_ssize_t i = 0; i < py::len(chosen_blocks.get()); ++i) {
        Ref b = py::item(chosen_blocks.get(), i);
        place_amount_single_oldway(stake_ds.get(), double_street_click(b.get()));
      }
      for (Py_ssize_t i = 0; i < py::len(chosen_streets.get()); ++i) {
        Ref s = py::item(chosen_streets.get(), i);
        place_amount_single_oldway(stake_st.get(), street_click(s.get()));
      }
      if (py::gt(stake_zero.get(), zero.get()))
        place_amount_single_oldway(stake_zero.get(), zero_click());
      balance_ = pyx::round2(py::sub(balance_.get(), total_bet.get()).get());
      placed = true;
    }

    // Result.
    if (pyx::truthy(host("bet_time_closed", casino_.get(), table_.get()).get())) {
      pause(0.2);
      if (pyx::truthy(host("can_I_bet", casino_.get(), table_.get()).get())) {
        ++spin_;
        Ref one = small(1);
        Ref raw = host("result_check", casino_.get(), table_.get(), one.get());
        Ref r = normalize_result(raw.get());
        py::append(recent_.get(), r.get());
        Py_ssize_t n = py::len(recent_.get());
        if (n > kRecentKept) recent_ = Ref::steal(PyList_GetSlice(recent_.get(), n - kRecentKept, n));

        // Chips that never reached the table win nothing and lose nothing.
        if (placed) {
          Ref payout_ec = pyx::real(0.0), payout_ds = pyx::real(0.0),
              payout_st = pyx::real(0.0), payout_zero = pyx::real(0.0);
          bool win = false;
          if ((py::eq(side.get(), high.get()) && is_high(r.get())) ||
              (py::eq(side.get(), low.get()) && is_low(r.get()))) {
            payout_ec = py::mul(small(2).get(), stake_ec.get());
            win = true;
          }
          Ref r_lo = small(1), r_hi = small(36);
          bool on_layout = py::le(r_lo.get(), r.get()) && py::le(r.get(), r_hi.get());
          if (ds_need != 0 && on_layout) {
            Ref b_res = number_to_six_block_idx(r.get());
            if (py::contains(chosen_blocks.get(), b_res.get())) {
              payout_ds = py::mul(small(6).get(), stake_ds.get());
              win = true;
            }
          }
          if (st_need != 0 && on_layout) {
            Ref s_res = number_to_street_idx(r.get());
            if (py::contains(chosen_streets.get(), s_res.get())) {
              payout_st = py::mul(small(12).get(), stake_st.get());
              win = true;
            }
          }
          if (py::gt(stake_zero.get(), zero.get()) && py::eq(r.get(), zero.get())) {
            payout_zero = py::mul(small(36).get(), stake_zero.get());
            win = true;
          }
          if (win) {
            Ref sum = py::add(
                py::add(py::add(payout_ec.get(), payout_ds.get()).get(), payout_st.get()).get(),
                payout_zero.get());
            Ref credit = pyx::round2(sum.get());
            balance_ = pyx::round2(py::add(balance_.get(), credit.get()).get());
            if (py::gt(balance_.get(), last_peak_.get())) {
              last_peak_ = balance_;
              idx_ = 0;
            }
          } else {
            ++idx_;
          }
        }
      }
    }

    // Stop tests after the spin.
    if (py::lt(balance_.get(), loss_floor.get())) return;
    if (py::ge(balance_.get(), goal_line.get())) return;
  }
}

Ref Run::outcome() {
  Ref goal_line = py::add(initial_balance_.get(), goal_.get());
  Ref loss_floor = py::sub(initial_balance_.get(), max_loss_.get());
  if (py::ge(balance_.get(), goal_line.get())) return pyx::str("Won");
  if (py::lt(balance_.get(), loss_floor.get())) return pyx::str("Lost");
  // Stopped because the next stakes would break the floor, and down on the run.
  if (floor_stop_ && py::lt(balance_.get(), initial_balance_.get())) return pyx::str("Lost");
  if (py::eq(balance_.get(), initial_balance_.get())) return pyx::str("Tied");
  return pyx::str("Table Limit");
}

// Last graph point, outcome, duration, date, then the host's records, the
// mail, and the window last.
void Run::finish() {
  py::append(spins_.get(), small(static_cast<long>(spin_ - 1)).get());
  py::append(balances_.get(), balance_.get());
  Ref zero = small(0);
  if (show_graph_) {
    pyx::call_method(live_graph_.get(), "update_graph", label_.get(), spins_.get(),
                     balances_.get(), zero.get());
    pyx::call_method(live_graph_.get(), "keep_alive");
  }
  Ref result = outcome();

  Ref time = ns_("time");
  Ref end_time = pyx::call_method(time.get(), "time");
  Ref elapsed = py::sub(end_time.get(), start_time_.get());
  Ref seconds = Ref::steal(PyNumber_Long(elapsed.get()));
  Ref total_time = host("format_time", seconds.get());

  Ref datetime = ns_("datetime");
  Ref now = pyx::call_method(datetime.get(), "now");
  Ref formatted_date = pyx::call_method(now.get(), "strftime", pyx::str("%d/%m/%Y").get());

  host("save_balance", spins_.get());
  host("save_balance", balances_.get());
  Ref name = pyx::str("Velmora");
  Ref record = pyx::list({formatted_date.get(), casino_.get(), name.get(), base_unit_.get(),
                          initial_balance_.get(), goal_.get(), balance_.get(), result.get(),
                          total_time.get()});
  host("save_data", record.get());

  Ref os = ns_("os");
  Ref from_addr = pyx::call_method(os.get(), "getenv", pyx::str(kFromAddrVar).get(),
                                   pyx::str(kFromAddrDefault).get());
  Ref mail = pyx::tuple({casino_.get(), table_.get(), to_addr_.get(), result.get(),
                         currency_.get(), base_unit_.get(), initial_balance_.get(),
                         balance_.get(), goal_.get(), total_time.get(), name.get()});
  Ref kwargs = Ref::steal(PyDict_New());
  pyx::check(PyDict_SetItemString(kwargs.get(), "from_addr", from_addr.get()));
  Ref rotavex = ns_("Rotavex");
  py::call_kw(pyx::getattr(rotavex.get(), "send_email").get(), mail.get(), kwargs.get());

  if (show_graph_) pyx::call_method(live_graph_.get(), "run");
}

pyx::Ref velmora_strategy(PyObject* module, PyObject* const args[11]) {
  Run run(module, args);
  return run.play();
}

}  // namespace velmora
