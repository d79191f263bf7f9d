// The pure kernels on fixed inputs, one line per result, with no Python in
// the program: the two-decimal rounding, the MT19937 mirror, whole cents,
// the table's chip split and stake ladder, lab sessions in fast and exact
// mode with their totals, the analysis's hot loop at the level in use
// (chosen as the module chooses it: the best this processor has, or the one
// VELMORA_ISA names), and an exception thrown through the kernels' frames.
// scripts/windows-check builds it for Linux and for Windows and compares
// what the two print byte for byte (the Windows build under wine): a result
// that hangs on the platform (the width of long, the C runtime's
// arithmetic, the compiler's code for another target, the C++ runtime)
// shows as a difference. Numbers are written with std::to_chars and never
// printf, whose float formatting differs between C runtimes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "analysis/isa.hpp"
#include "kernels/cents.hpp"
#include "kernels/mt19937.hpp"
#include "kernels/rounding.hpp"
#include "kernels/table.hpp"
#include "model/steps.hpp"
#include "sample/draws.hpp"
#include "sample/session.hpp"
#include "sample/stats.hpp"

namespace {

using namespace velmora;
using kernels::MtState;
using kernels::MtStream;

std::string out;  // written at the end, in one piece

// -- formatting ---------------------------------------------------------------

struct Line {
  std::string s;
  explicit Line(const char* name) : s(name) {}
  Line& text(const char* t) {
    s += ' ';
    s += t;
    return *this;
  }
  template <class Int>
  Line& integer(Int v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    s += ' ';
    s.append(buf, r.ptr);
    return *this;
  }
  // The shortest decimal that reads back as the same double, with its bits
  // (which also tell the sign of a zero and a NaN).
  Line& real(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s += ' ';
    s.append(buf, r.ptr);
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    r = std::to_chars(buf, buf + sizeof buf, bits, 16);
    s += "/0x";
    s.append(buf, r.ptr);
    return *this;
  }
  ~Line() {
    out += s;
    out += '\n';
  }
};

// FNV-1a over 64-bit words: long sequences in one number.
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  void add_real(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    add(bits);
  }
};

// -- two-decimal rounding -------------------------------------------------------

void rounding() {
  // Ties in decimal that are not ties in binary, exact binary ties (to even),
  // both sides of 2^44 (where round2 takes its large-value path) and of
  // 2^52 (integral from there), subnormals, zeros, infinities and NaN.
  const double cases[] = {
      0.125, 0.375, -0.125, 2.675, -2.675, 1.005, 0.285, 1.115, 8.345, 0.015, 0.025, 0.045,
      0.005, 0.0049999999999999999, 0.1 + 0.2, 1.4999999999999998e-2, 2.5, -1.5, 1e-10,
      5e-324, 2.2250738585072014e-308, 0.0, -0.0, 99.995, 100.005, 1234567.895, 21474836.475,
      42949672.965, 123456789012.345, 17592186044415.995, 17592186044415.99,
      0x1p44, 0x1p44 + 0.125, 0x1p44 + 0.375, -(0x1p44 + 0.625), 0x1p45 + 0.25, 0x1p51 + 0.5,
      0x1p52 - 0.5, 0x1p52, 0x1p53 + 2, 1e300, std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN()};
  for (double x : cases) Line("round2").real(x).real(kernels::round2(x));
  for (double p : {0.5, 1.5, 2.5, -0.5, -2.5, 3.4999999999999996, 0x1p52 - 0.5, -(0x1p51 + 0.5)})
    Line("rint_small").real(p).real(kernels::rint_small(p));
}

// -- the MT19937 mirror ------------------------------------------------------------

// A state of no generator in particular, the same on every platform.
MtState made_state(std::uint64_t seed, int index) {
  MtState s;
  std::uint64_t x = seed;
  for (auto& w : s.words) w = static_cast<std::uint32_t>(lab::splitmix64(x) >> 16);
  s.index = index;
  return s;
}

std::uint64_t state_hash(const MtState& s) {
  Hash h;
  for (std::uint32_t w : s.words) h.add(w);
  h.add(static_cast<std::uint64_t>(s.index));
  return h.h;
}

void mirror() {
  // random.Random(n) as init_by_array seeds it from abs(n): keys of one and
  // two 32-bit words, and the edges between them.
  constexpr int K = 12;
  const std::uint64_t seeds[K] = {0,           1,           42,          7,
                                  0xffffffffu, 0x100000000u, 0x100000001u, 1099511640121ull,
                                  1ull << 63,  0xffffffffffffffffull, 20261222, 999999999999ull};
  static kernels::MtLanes<K> lanes;
  kernels::mt_seed_lanes(lanes, seeds);
  for (int l = 0; l < K; ++l) {
    kernels::MtLaneStream st(lanes, l);
    Line line("mt_seed");
    line.integer(seeds[l]);
    for (int i = 0; i < 4; ++i) line.integer(st.next32());
    for (int i = 0; i < 6; ++i) line.integer(st.randbelow(37));
    // On past the refill of the whole state (624 words).
    Hash h;
    for (int i = 0; i < 2000; ++i) h.add(st.next32());
    line.text("hash").integer(h.h);
  }
  // Word at a time on a state given whole, from a fresh refill and from the
  // middle of one.
  for (int index : {624, 0, 397, 300}) {
    MtStream st(made_state(2026, index));
    Line line("mt_stream");
    line.integer(index);
    for (int k = 1; k <= 32; k += 7) line.integer(st.getrandbits(k));
    for (std::uint32_t n : {2u, 3u, 37u, 1000u, 0x80000001u}) line.integer(st.randbelow(n));
    int items[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    st.shuffle(items, 10);
    for (int v : items) line.integer(v);
    std::uint32_t run[20];
    st.randbelow_run(37, run, 20);
    Hash h;
    for (std::uint32_t v : run) h.add(v);
    for (int i = 0; i < 1500; ++i) h.add(st.next32());
    line.text("hash").integer(h.h).text("state").integer(state_hash(st.state()));
  }
}

// -- whole cents --------------------------------------------------------------------

void cents() {
  // Around 2^31 and 2^32 cents (where a 32-bit long would end) and up to
  // the lab's largest amounts.
  for (double x : {0.01, 0.07, 0.1 + 0.2, 19.99, -0.5, 1234567.89, 21474836.47, 21474836.48,
                   42949672.95, 42949672.96, 1e9, -1e9, 87960930222.07})
    Line("to_cents").real(x).integer(kernels::to_cents(x));
  for (std::int64_t c : {std::int64_t{1}, std::int64_t{-3}, std::int64_t{2147483647},
                         std::int64_t{2147483648}, std::int64_t{4294967296},
                         std::int64_t{100000000000}, std::int64_t{8796093022207}})
    Line("from_cents").integer(c).real(kernels::from_cents(c));
  // The cent at which a test on the doubles changes its answer.
  struct Case {
    double floor, bet;
  } cases[] = {{50.0, 2.5}, {49.99, 0.07}, {-20.01, 12.345}, {21474836.47, 0.01}, {1e9, 0.3}};
  for (const Case& t : cases) {
    std::int64_t at = 0;
    const bool found = kernels::cents_threshold(
        (t.floor + t.bet) * 100.0,
        [&](std::int64_t c) { return kernels::from_cents(c) - t.bet >= t.floor; }, at);
    Line("cents_threshold").real(t.floor).real(t.bet).integer(found ? 1 : 0).integer(at);
  }
}

// -- the table ---------------------------------------------------------------------

std::vector<std::int64_t> chips_desc(std::span<const std::int64_t> chips) {
  std::vector<std::int64_t> v(chips.begin(), chips.end());
  std::sort(v.rbegin(), v.rend());
  return v;
}

void table_kernels() {
  const std::vector<std::int64_t> chips = chips_desc(table::kDefaultChipCents);
  const std::vector<std::int64_t> odd = {700, 300, 7};
  for (std::int64_t amount : {std::int64_t{0}, std::int64_t{50}, std::int64_t{150},
                              std::int64_t{175}, std::int64_t{35050}, std::int64_t{12345650},
                              std::int64_t{100000000000}, std::int64_t{-50}}) {
    for (const auto* c : {&chips, &odd}) {
      const table::Chips g = table::greedy(*c, amount);
      Line line("greedy");
      line.integer(amount).integer(g.ok ? 1 : 0);
      for (int i = 0; i < g.n; ++i) line.integer(g.chip[i]).integer(g.count[i]);
    }
  }
  for (int option : {1, 2}) {
    for (double zero : {0.0, 0.1, 0.5}) {
      for (double base : {0.5, 0.07, 1.0 / 3.0}) {
        Hash h;
        double mult = 1;
        for (int step = 0; step < 40; ++step, mult *= 2) {
          const table::Stakes s = table::stakes_at(option, base, mult, zero, 0.5);
          for (double v : {s.unit, s.side, s.six, s.street, s.zero, s.total}) h.add_real(v);
          double limits[table::kSlots];
          for (int i = 0; i < table::kSlots; ++i)
            limits[i] = static_cast<double>(table::kDefaultLimitCents[i]) / 100.0;
          h.add(static_cast<std::uint64_t>(table::limit_stop(s, limits) + 1));
        }
        const table::Stakes s3 = table::stakes_at(option, base, 8, zero, 0.5);
        Line("stakes")
            .integer(option)
            .real(zero)
            .real(base)
            .real(s3.unit)
            .real(s3.side)
            .real(s3.six)
            .real(s3.street)
            .real(s3.zero)
            .real(s3.total)
            .text("ladder")
            .integer(h.h);
      }
    }
  }
  const std::vector<std::vector<double>> ladders = {{2}, {1}, {0.5}, {}, {1.5, 2, 1}, {1e-200, 1e-200}};
  for (const auto& f : ladders) {
    Line line("ladder_ends");
    for (double v : f) line.real(v);
    line.text("->").integer(table::ladder_ends(f, 0.5) ? 1 : 0);
    line.integer(table::ladder_ends(f, 0.001) ? 1 : 0);
    line.real(table::factor_at(f, 0)).real(table::factor_at(f, 7));
  }
}

// -- lab sessions ----------------------------------------------------------------

struct Spec {
  const char* name;
  int option;
  std::vector<double> factors;
  double zero, base, balance, goal, max_loss;
  std::vector<std::int64_t> chip_cents;
};

// The settings as the lab's API hands them to the engine.
lab::Settings settings_of(const Spec& p) {
  lab::Settings s;
  s.option = p.option;
  s.factors = p.factors;
  s.zero = p.zero;
  s.base_unit = p.base;
  s.initial = kernels::round2(p.balance);
  s.floor = kernels::round2(s.initial - kernels::round2(p.max_loss));
  s.line = kernels::round2(s.initial + kernels::round2(p.goal));
  s.chips_desc = chips_desc(p.chip_cents);
  s.min_unit = static_cast<double>(s.chips_desc.back()) / 100.0;
  for (int i = 0; i < table::kSlots; ++i) {
    s.limit_cents[i] = table::kDefaultLimitCents[i];
    s.limits[i] = static_cast<double>(s.limit_cents[i]) / 100.0;
  }
  s.start_cents = kernels::to_cents(s.initial);
  return s;
}

void totals(const char* what, const char* name, const lab::Acc& a) {
  Line line(what);
  line.text(name).integer(a.sessions);
  for (std::int64_t c : a.counts) line.integer(c);
  line.integer(a.spins).integer(a.staked).integer(a.paid).integer(a.profit);
  line.integer(a.drawdown).integer(a.longest_no_win);
  for (const lab::Wide* w : {&a.profit_sq, &a.staked_sq, &a.profit_staked})
    line.integer(w->hi).integer(w->lo);
  Hash h;
  for (const lab::Hist* hist : {&a.profit_hist, &a.spins_hist, &a.drawdown_hist})
    for (const auto& [v, k] : hist->sorted()) h.add(static_cast<std::uint64_t>(v)), h.add(k);
  line.text("hists").integer(h.h);
}

void sessions() {
  const std::vector<std::int64_t> chips(std::begin(table::kDefaultChipCents),
                                        std::end(table::kDefaultChipCents));
  const Spec specs[] = {
      {"default", 1, {2}, 0, 0.5, 100, 10, 50, chips},
      {"option2", 2, {2, 3}, 0.1, 1, 250, 40, 120, chips},
      {"odd", 1, {1.5, 2}, 0.25, 0.07, 33.33, 12.5, 20.01, {1, 5, 25, 100}},
      {"deep", 2, {2}, 0, 0.5, 5000, 25, 4900, chips},
      {"rich", 1, {2}, 0, 100, 25e6, 1000, 5000, chips},  // balances above 2^31 cents
  };
  constexpr std::int64_t kFastSessions = 3 * 256 + 17, kBlock = 256;
  constexpr std::int64_t kExactSessions = 2 * lab::TableRun::kWide + 4;
  for (const Spec& p : specs) {
    lab::Steps steps(settings_of(p));
    const bool cents = steps.prepare(lab::kPrepared);
    Line("steps").text(p.name).integer(cents ? 1 : 0).integer(steps.init_c())
        .integer(steps.floor0()).integer(steps.line_c());
    for (int i = 0; i < 8; ++i) {
      const lab::Step& l = steps.at(i);
      Line("step").text(p.name).integer(i).real(l.unit).real(l.total).integer(l.total_c)
          .integer(l.placed_c).integer(l.floor_at).integer(l.limit_stop).integer(l.table_error)
          .integer(l.cents_hold ? 1 : 0);
    }
    // Both money routes where whole cents hold, else the doubles'.
    const std::vector<bool> routes = cents ? std::vector<bool>{true, false} : std::vector<bool>{false};
    // Fast mode: a stream per block of sessions.
    for (const bool route : routes) {
      lab::Steps L = steps;
      lab::Acc acc;
      lab::NoDetail rec;
      for (std::int64_t first = 0; first < kFastSessions; first += kBlock) {
        lab::FastDraw fast(7, static_cast<std::uint64_t>(first / kBlock));
        for (std::int64_t i = first; i < std::min(kFastSessions, first + kBlock); ++i)
          acc.add(lab::play_route(route, L, fast, rec, table::kPastSpins, nullptr), L.init_c());
      }
      totals(route ? "fast_cents" : "fast_doubles", p.name, acc);
    }
    // Exact mode: each session's table on its own Random(seed), the picks on
    // one shared generator.
    for (const bool route : routes) {
      lab::Steps L = steps;
      lab::Acc acc;
      lab::NoDetail rec;
      MtStream shared(made_state(99, 624));
      auto tables = std::make_unique<lab::TableRun>();
      std::vector<double> path;
      Hash paths;
      for (std::int64_t i = 0; i < kExactSessions; ++i) {
        const int lane = static_cast<int>(i % lab::TableRun::kWide);
        if (lane == 0)
          tables->seed(1000 + i, static_cast<int>(std::min<std::int64_t>(lab::TableRun::kWide,
                                                                         kExactSessions - i)));
        lab::ExactDraw draw = tables->draw(lane, &shared);
        path.clear();
        acc.add(lab::play_route(route, L, draw, rec, table::kPastSpins, i < 3 ? &path : nullptr),
                L.init_c());
        for (double b : path) paths.add_real(b);
      }
      totals(route ? "exact_cents" : "doubles_route", p.name, acc);
      Line("exact_state").text(p.name).integer(state_hash(shared.state())).text("paths")
          .integer(paths.h);
    }
    // One session with every detail, as the lab's session() records it.
    {
      lab::Steps L = steps;
      lab::TableSeeds<1> own;
      own.seed(-31337, 1);
      MtStream shared(made_state(5, 100));
      std::vector<int> results;
      lab::RecordingDraw draw{lab::ExactDraw::on(own, 0, &shared), &results};
      lab::DetailRec rec(L.settings().start_cents);
      const lab::SessionOut o = lab::play_route(cents, L, draw, rec, table::kPastSpins, nullptr);
      Hash h;
      for (const auto& r : rec.rounds) {
        h.add(static_cast<std::uint64_t>(r.result));
        for (const auto& [kind, index, c] : r.bets)
          h.add(static_cast<std::uint64_t>(kind * 100 + index)), h.add(static_cast<std::uint64_t>(c));
        h.add(static_cast<std::uint64_t>(r.staked)), h.add(static_cast<std::uint64_t>(r.paid));
        h.add(static_cast<std::uint64_t>(r.balance));
      }
      for (double b : rec.series) h.add_real(b);
      Line("session").text(p.name).integer(o.code).integer(o.stop).integer(o.stop_step)
          .integer(o.spins).integer(o.passes).integer(o.staked_c).integer(o.paid_c)
          .real(o.final_value).integer(results.size()).integer(rec.rounds.size()).text("rounds")
          .integer(h.h);
    }
  }
}

// -- the C++ runtime's exceptions -------------------------------------------------

// The modules' error paths are C++ exceptions caught at each module's edge,
// unwound by the C++ runtime linked into the build (libstdc++ or libc++ with
// libunwind): one of the kernels' own throws, through frames whose
// destructors must run.
int unwound = 0;
struct Unwound {
  ~Unwound() { ++unwound; }
};

// No threshold is found where none lies within the search's reach.
[[gnu::noinline]] std::int64_t search(std::int64_t beyond) {
  Unwound guard;
  return lab::threshold(0.5, [beyond](std::int64_t c) { return c >= beyond; });
}

[[gnu::noinline]] std::int64_t nested(int depth, std::int64_t beyond) {
  Unwound guard;
  return depth > 0 ? nested(depth - 1, beyond) + 1 : search(beyond);
}

void exceptions() {
  try {
    const std::int64_t found = nested(3, std::numeric_limits<std::int64_t>::max());
    Line("exception none").integer(found);
  } catch (const std::logic_error& e) {
    Line("exception logic_error").text(e.what()).text("unwound").integer(unwound);
  }
}

// -- the analysis's hot loop ------------------------------------------------------

void analysis_runs() {
  // The straight-up plan's amounts: short and long runs, amounts off whole
  // cents, payouts near half a cent, amounts too large for whole cents (the
  // exact double route) and large ones that are not.
  const double cases[][4] = {{1, 1000, 100, 500},  {0.5, 200, 50, 200},   {1, 5000, 1000, 5000},
                             {0.1, 100, 20, 100},  {0.25, 300, 30, 150},  {0.07, 33.33, 12.5, 20.01},
                             {0.013, 10, 2, 10},   {0.005, 5, 1, 5},      {3e9, 1e12, 1e11, 5e11},
                             {1, 100, 0, 50},      {1, 100, 10, 8},       {0.3333, 77.77, 9.99, 33.33},
                             {1e5, 3e7, 5e6, 2e7}};  // whole cents above 2^31
  for (const auto& amounts : cases) {
    for (int start : {624, 0, 401}) {
      MtState s = made_state(11, start);
      const long yes = analysis::isa::runs(amounts, s, 1000);
      Line line("runs");
      for (double a : amounts) line.real(a);
      line.integer(start).integer(yes).integer(s.index).integer(state_hash(s));
    }
  }
}

}  // namespace

int main() {
  using analysis::isa::Level;
  const char* forced = std::getenv("VELMORA_ISA");
  Level level;
  if (!analysis::isa::level_for(forced, level)) {
    std::fprintf(stderr, "VELMORA_ISA must be baseline, avx2 or avx512, not '%s'\n", forced);
    return 2;
  }
  analysis::isa::use_level(level);
  Line("isa").text(analysis::isa::kLevelNames[static_cast<int>(level)]).text("best")
      .text(analysis::isa::kLevelNames[static_cast<int>(analysis::isa::best_level())]);
  rounding();
  mirror();
  cents();
  table_kernels();
  sessions();
  analysis_runs();
  exceptions();
#ifdef _WIN32
  // The same bytes as on Linux: no "\n" made "\r\n" on the way out.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
