// The live run: settings, set-up, the spin loop and the end of the run with
// its graph series, record and report mail. Every host call goes through the
// Rotavex (and Live_Graph, time, os, datetime) bound in the module namespace
// at the moment of the call, so a stand-in host sees exactly what a real one
// would.
#include "run/run.hpp"

#include "kernels/rules.hpp"
#include "module/module.hpp"

namespace velmora {

namespace {

constexpr long kRecentKept = 13;
// A host still writing the form shows as a decode error; this many in a row
// means the file is really broken.
constexpr int kDecodeRetries = 20;
constexpr const char* kFromAddrVar = "VELMORA_FROM_ADDR";
constexpr const char* kFromAddrDefault = "support@rotavex.example";

Ref new_list() { return pyx::list({}); }

// open(path, "w").close(): cuts the file to 0 bytes.
void empty_file(Handle path) {
  Ref f = pyx::builtin("open")(path, "w");
  f.attr("close")();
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
  if (number_ == 0) fetch_settings();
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
  Ref os_path = os.attr("path");
  Ref appdata = os.attr("getenv")("APPDATA");
  Ref folder = os_path.attr("join")(appdata, "Quandrel_Roulette");
  pyx::call_kw(os.attr("makedirs"), pyx::tuple({folder}), pyx::dict({{"exist_ok", Py_True}}));
  Ref file_path = os_path.attr("join")(folder, "form_data.txt");

  Ref data = ns_("read_data_from_file")(file_path);
  empty_file(file_path);
  if (data.is_none()) {
    int decode_errors = 0;
    while (data.is_none()) {
      Ref reader = ns_("read_data_from_file");
      try {
        data = reader(file_path);
      } catch (const pyx::Error&) {
        // except json.JSONDecodeError: the host is mid-write; try again.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref decode_error = ns_("json").attr("JSONDecodeError");
        if (!PyErr_GivenExceptionMatches(exc.get(), decode_error.get()) ||
            ++decode_errors > kDecodeRetries) {
          PyErr_SetRaisedException(exc.release());
          throw;
        }
        pause(0.05);
        continue;
      }
      if (data.is_none()) decode_errors = 0;
    }
    // This form is ours: leave none behind for the next run.
    empty_file(file_path);
  }

  Ref parsed = ns_("process_velmora_data")(data);
  std::vector<Ref> triple = pyx::unpack(parsed, 3);
  Ref zero_share = triple[2].is_none() ? pyx::real(0.0) : triple[2];
  number_ = pyx::list({triple[0], triple[1], zero_share});
}

// Option, factors and zero share from `number`.
void Run::read_settings() {
  Ref text = pyx::to_str(number_[0]);
  opt_ = text.attr("strip")().attr("lower")();
  const bool option_1 = opt_ == "option 1";
  const bool option_2 = opt_ == "option 2";
  if (!option_1 && !option_2) opt_ = pyx::str("option 1");
  double_streets_ = option_1 || !option_2;

  factors_ = Ref();
  if (pyx::len(number_) >= 2) {
    Ref second = number_[1];
    if (pyx::is_list_or_tuple(second)) factors_ = second;
  }
  if (!factors_) factors_ = pyx::list({pyx::real(1.0)});

  double z = 0.0;
  if (pyx::len(number_) >= 3) {
    Ref third = number_[2];
    if (PyLong_Check(third.get()) || PyFloat_Check(third.get())) {
      z = pyx::as_double(pyx::to_float(third));
    }
  }
  if (z > 1.0) z = z / 100;  // given as a percentage
  if (!(z < 0.5)) z = 0.5;   // NaN lands here too
  if (!(z > 0.0)) z = 0.0;
  zero_pct_ = pyx::real(z);
}

void Run::build_constants() {
  auto pool = [](long first, long step, int count) {
    Ref l = new_list();
    for (int i = 0; i < count; ++i) pyx::append(l, pyx::integer(first + i * step));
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

// Clock, label, money and the graph's series.
void Run::start() {
  start_time_ = ns_("time").attr("time")();
  label_ = pyx::str("Velmora (") + opt_ + ")";
  rounded_.initial_balance = pyx::round2(initial_balance_);
  balance_ = rounded_.initial_balance;
  last_peak_ = rounded_.initial_balance;
  rounded_.max_loss = pyx::round2(max_loss_);
  rounded_.goal = pyx::round2(goal_);
  spins_ = new_list();
  balances_ = new_list();
}

// Wait while the table is light: mute it and speak twice, 7 s apart, once.
void Run::light_guard() {
  bool answered = false;
  while (pyx::truthy(host("is_light", casino_, table_))) {
    if (answered) continue;
    host("mute", casino_, table_);
    host("speak_message");
    pause(7L);
    host("speak_message");
    answered = true;
  }
}

void Run::open_graph() {
  show_graph_ = live();
  if (!show_graph_) return;
  live_graph_ = ns_("Live_Graph").attr("LiveGraph")("Live Stats", "Velmora",
                                                     "assets/Rotavex_logo.ico",
                                                     rounded_.initial_balance);
  Ref zero = pyx::integer(0);
  draw(pyx::list({zero}), pyx::list({rounded_.initial_balance}), zero);
}

// live_graph.update_graph(label, xs, ys, staked); live_graph.keep_alive()
void Run::draw(Handle xs, Handle ys, Handle staked) {
  live_graph_.attr("update_graph")(label_, xs, ys, staked);
  live_graph_.attr("keep_alive")();
}

void Run::learn_min_unit() {
  base_units_available_ = host("get_base_units", casino_, table_, currency_);
  if (pyx::truthy(base_units_available_)) {
    min_unit_ = pyx::builtin("min")(base_units_available_);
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
  if (!pyx::truthy(host("bet_time_closed", casino_, table_))) return;
  pause(table::seconds(table::kProbePauseUs));
  if (!pyx::truthy(host("can_I_bet", casino_, table_))) return;
  for (long i = all_thirteen ? kRecentKept : 1; i >= 1; --i) {
    Ref raw = host("result_check", casino_, table_, i);
    pyx::append(recent_, normalize_result(raw));
  }
}

// The rules' view of one pass: its total, and the table's limits, asked of
// the host (once per stake) only when the floor and goal tests have passed.
// The live table refuses nothing in advance: its chips go down or it raises.
struct Run::PassStep {
  Run& run;
  const Bets& bets;
  static constexpr bool unusual = true;
  bool stops_at_limit() const { return !run.within_table_limits(bets); }
  static bool refused() { return false; }
};

// The balance as the rules' money: Python's own comparisons, money in cents.
struct Run::Balance {
  const Ref& b;
  bool floor_stop(const PassStep& s, const Lines& L) const {
    return rules::floor_breaks(b, s.bets.total_bet, L.floor);
  }
  bool at_goal(const Lines& L) const { return b >= L.line; }
  bool below_floor(const Lines& L) const { return b < L.floor; }
  bool outside(const Lines& L) const { return below_floor(L) || at_goal(L); }
  bool below_initial(const Lines& L) const { return b < L.initial; }
  bool is_initial(const Lines& L) const { return b == L.initial; }
  void check(const PassStep&) const {}
};

Run::Balance Run::money() const { return Balance{balance_}; }

// The stakes' arithmetic on the run's Python numbers.
struct Run::Arith {
  Run& run;
  static Ref round2(Handle x) { return pyx::round2(x); }
  static Ref nothing() { return pyx::real(0.0); }
  Ref ceil_to_unit(Handle x, Handle unit) const { return run.ceil_to_unit(x, unit); }
};

void Run::spin_loop() {
  // Once per run, when the loop starts (the end of the run tests them too).
  // Money is compared in whole cents, so the lines are rounded like every
  // amount: 36 - 11 is 25.00 however the binary difference falls.
  lines_ = {pyx::round2(rounded_.initial_balance - rounded_.max_loss),
            pyx::round2(rounded_.initial_balance + rounded_.goal), rounded_.initial_balance};
  for (;;) {
    Bets bets = choose_bets();
    if (stop_before_betting(bets)) return;
    place_chips(bets);
    follow_progression(settle_spin(bets));
    if (stop_after_spin()) return;
  }
}

// The side of the newest high or low result, the other half covered by the
// recent double streets (option 1) or streets (option 2) there, and the
// stakes: the base unit times the progression's multiplier, with a share of
// it all on zero, rounded up to the table's smallest chip.
Run::Bets Run::choose_bets() {
  Bets b;
  b.side = pick_side_from_recent_nonzero(recent_);
  const int option = double_streets_ ? 1 : 2;
  const table::OptionLayout& plan = table::option_layout(option);
  const long ds_need = plan.cover == table::kSix ? plan.covers : 0;
  const long st_need = plan.cover == table::kStreet ? plan.covers : 0;
  b.blocks = ds_need != 0 ? pick_recent_nonoverlap_blocks(recent_, b.side, ds_need) : new_list();
  b.streets = st_need != 0 ? pick_recent_streets(recent_, b.side, st_need) : new_list();

  Ref mult = cumulative_mult(idx_);
  table::StakesOf<Ref> s =
      table::stakes_at(option, base_unit_, mult, zero_pct_, min_unit_, Arith{*this});
  b.stake_ec = s.side;
  b.stake_ds = s.six;
  b.stake_st = s.street;
  b.stake_zero = s.zero;
  b.total_bet = s.total;
  return b;
}

// Before the chips go down: stop when these stakes would take the balance
// below the loss floor, when the goal is reached, or when the table would
// refuse a stake.
bool Run::stop_before_betting(const Bets& b) {
  switch (rules::before_bet(money(), PassStep{*this, b}, lines_)) {
    case rules::kBet:
      return false;
    case rules::kFloor:
      floor_stop_ = true;
      return true;
    default:
      return true;
  }
}

bool Run::within_table_limits(const Bets& b) {
  if (b.stake_ec > 0 && !table_limit_ok(table::kEvenChance, b.stake_ec)) return false;
  if (b.stake_ds > 0 && !table_limit_ok(table::kDoubleStreet, b.stake_ds)) return false;
  if (b.stake_st > 0 && !table_limit_ok(table::kStreetSlot, b.stake_st)) return false;
  if (b.stake_zero > 0 && !table_limit_ok(table::kStraightUp, b.stake_zero)) return false;
  return true;
}

// While the table takes bets: the graph gets the balance before the bet,
// then the chips go on the side, the cover and zero, and leave the balance.
void Run::place_chips(Bets& b) {
  if (!pyx::truthy(host("can_I_bet", casino_, table_))) return;
  pyx::append(spins_, pyx::integer(spin_));
  pyx::append(balances_, balance_);
  if (show_graph_) draw(spins_, balances_, b.total_bet);
  place_amount(b.stake_ec, b.side == "high" ? high_half_click() : low_half_click());
  for (const Ref& block : pyx::iterate(b.blocks)) {
    place_amount(b.stake_ds, double_street_click(block));
  }
  for (const Ref& street : pyx::iterate(b.streets)) {
    place_amount(b.stake_st, street_click(street));
  }
  if (b.stake_zero > 0) place_amount(b.stake_zero, zero_click());
  balance_ = pyx::round2(balance_ - b.total_bet);
  b.placed = true;
}

// Once betting has closed and reopened, the wheel's number is in: read it
// and collect what our chips won. Chips that never reached the table win
// nothing and lose nothing.
Run::Settled Run::settle_spin(const Bets& b) {
  if (!pyx::truthy(host("bet_time_closed", casino_, table_))) return Settled::nothing;
  pause(table::seconds(table::kSettlePauseUs));
  if (!pyx::truthy(host("can_I_bet", casino_, table_))) return Settled::nothing;
  ++spin_;
  Ref r = read_result();
  if (!b.placed) return Settled::nothing;
  return collect_winnings(b, r) ? Settled::won : Settled::lost;
}

// The newest result, kept with the 12 before it.
Ref Run::read_result() {
  Ref r = normalize_result(host("result_check", casino_, table_, 1));
  pyx::append(recent_, r);
  Py_ssize_t n = pyx::len(recent_);
  if (n > kRecentKept) recent_ = pyx::slice(recent_, n - kRecentKept, n);
  return r;
}

// What the number r pays back on each area (2x the side, 6x a double
// street, 12x a street, 36x zero); any win is credited to the balance.
bool Run::collect_winnings(const Bets& b, Handle r) {
  Ref payout_ec = pyx::real(0.0), payout_ds = pyx::real(0.0), payout_st = pyx::real(0.0),
      payout_zero = pyx::real(0.0);
  bool win = false;
  if ((b.side == "high" && is_high(r)) || (b.side == "low" && is_low(r))) {
    payout_ec = table::kReturns[table::kHigh] * b.stake_ec;
    win = true;
  }
  const bool on_layout = 1 <= r && r <= 36;
  if (double_streets_ && on_layout && pyx::contains(b.blocks, number_to_six_block_idx(r))) {
    payout_ds = table::kReturns[table::kSix] * b.stake_ds;
    win = true;
  }
  if (!double_streets_ && on_layout && pyx::contains(b.streets, number_to_street_idx(r))) {
    payout_st = table::kReturns[table::kStreet] * b.stake_st;
    win = true;
  }
  if (b.stake_zero > 0 && r == 0) {
    payout_zero = table::kReturns[table::kNumber] * b.stake_zero;
    win = true;
  }
  if (win) {
    Ref credit = pyx::round2(payout_ec + payout_ds + payout_st + payout_zero);
    balance_ = pyx::round2(balance_ + credit);
  }
  return win;
}

// A win that lifts the balance to a new peak goes back to the base unit; a
// spin without a win moves one step up the factors; a spin that found none
// of our chips leaves the step.
void Run::follow_progression(Settled settled) {
  if (settled == Settled::nothing) return;
  idx_ = rules::next_step(balance_, last_peak_, idx_, settled == Settled::won);
}

// After the spin: the balance has fallen below the floor or reached the goal.
bool Run::stop_after_spin() { return rules::stops_after_spin(money(), lines_); }

// A stop before stakes that would break the floor is Lost when the run is
// down on its start.
Ref Run::outcome() {
  return pyx::str(table::kOutcomeNames[rules::outcome(money(), lines_, floor_stop_)]);
}

// Last graph point, outcome, duration, date, then the host's records, the
// mail, and the window last.
void Run::finish() {
  pyx::append(spins_, pyx::integer(spin_));
  pyx::append(balances_, balance_);
  if (show_graph_) draw(spins_, balances_, pyx::integer(0));
  Ref result = outcome();

  Ref end_time = ns_("time").attr("time")();
  Ref seconds = pyx::to_int(end_time - start_time_);
  Ref total_time = host("format_time", seconds);

  Ref now = ns_("datetime").attr("now")();
  Ref formatted_date = now.attr("strftime")("%d/%m/%Y");

  host("save_balance", spins_);
  host("save_balance", balances_);
  Ref name = pyx::str("Velmora");
  host("save_data", pyx::list({formatted_date, casino_, name, base_unit_, rounded_.initial_balance,
                               rounded_.goal, balance_, result, total_time}));

  Ref from_addr = ns_("os").attr("getenv")(kFromAddrVar, kFromAddrDefault);
  Ref mail = pyx::tuple({casino_, table_, to_addr_, result, currency_, base_unit_,
                         rounded_.initial_balance, balance_, rounded_.goal, total_time, name});
  pyx::call_kw(ns_("Rotavex").attr("send_email"), mail, pyx::dict({{"from_addr", from_addr}}));

  if (show_graph_) live_graph_.attr("run")();
}

Ref velmora_strategy(PyObject* module, PyObject* const args[11]) {
  Run run(module, args);
  return run.play();
}

}  // namespace velmora
