// The lab's batch: many sessions of one or more cells (sets of settings) in
// blocks of kBlock, on the calling thread and the pool's threads with the GIL
// released, each thread with its own totals (merged into a cell's as it moves
// on) and the sample paths it kept. Pure C++: between blocks the calling
// thread's poll (py/glue.hpp's run_batch) reports progress and looks at Ctrl-C.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "sample/draws.hpp"
#include "sample/pool.hpp"
#include "sample/session.hpp"
#include "sample/stats.hpp"

namespace velmora::lab {


// More threads than this are not started (each holds its own totals); the
// results are the same for any count.
constexpr long long kMaxThreads = 512;

// Fast mode draws only the past spins the picks can see: the first bet looks
// at the 14 newest results, these and the two probes' spins.
constexpr int kFastPastSpins = 12;

constexpr std::int64_t kBlock = 256;  // sessions per block (and per fast-mode stream)

struct Arrays {
  double* profit = nullptr;
  std::int64_t* spins = nullptr;
  double* drawdown = nullptr;
  double* staked = nullptr;
  double* paid = nullptr;
  std::int8_t* outcome = nullptr;
};

// One set of settings of a batch (a sweep has many, a run one), with its
// merged totals.
struct Cell {
  const Steps* steps;
  bool cents;
  Acc total{};
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();  // for total
};

struct Job {
  std::vector<Cell> cells;
  bool exact = false;
  std::uint64_t seed = 0;    // fast mode (every cell plays the same streams)
  long long first_seed = 0;  // exact mode: table seed of session 0
  MtStream* shared = nullptr;  // exact mode
  std::int64_t sessions = 0;   // per cell
  std::int64_t paths = 0;      // of cell 0
  Arrays arrays;               // of cell 0
  bool want_arrays = false;

  std::int64_t chunk = 1;  // blocks a thread takes at once, all of one cell
  std::atomic<std::int64_t> next_chunk{0};
  std::atomic<std::int64_t> done{0};
  // stop: take no more chunks; cut: stop every session where it is (Ctrl-C
  // cuts once the chunks in play have had kGrace to end, a spent budget at once).
  std::atomic<bool> stop{false};
  std::atomic<bool> cut{false};
  bool capped = false;  // the budget was spent (set with cut, read after the batch)
  std::int64_t max_passes = 0;  // the budget: passes in all, 0 for none
  // Passes played, as the threads hand them in every kTickPasses or so
  // (apart from the flags, which every session reads).
  alignas(64) std::atomic<std::int64_t> passes{0};
  alignas(64) std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr failure;
  std::map<std::int64_t, std::vector<double>> path_of;
  // Cell 0's sessions played to their end, as [first, last) runs (arrays kept only).
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;

  std::int64_t cell_blocks() const { return (sessions + kBlock - 1) / kBlock; }
  std::int64_t cell_chunks() const { return (cell_blocks() + chunk - 1) / chunk; }
  std::int64_t blocks() const {
    return cell_blocks() * static_cast<std::int64_t>(cells.size());
  }
  // Chunks as large as keep every thread busy to the end (each thread's
  // totals go to a cell's once per stretch on it, so a sweep of small cells
  // pays that per cell, not per block), and small enough to stop soon.
  void size_chunks(long long threads) {
    constexpr std::int64_t kMaxChunk = 64, kChunksPerThread = 16;
    chunk = std::clamp<std::int64_t>(blocks() / (threads * kChunksPerThread), 1,
                                     std::min(kMaxChunk, cell_blocks()));
  }
};

// The passes one thread has played, handed to the job every kTickPasses or
// so: there `poll` (the calling thread's progress and signals, when due)
// runs. Sessions ask it every kTickPasses passes of their own (tick) and the
// block after each session (account), which also holds the budget.
enum Next { kGo, kStop, kOver };  // go on; stop after this session; it ran past the budget
template <class Poll>
class BlockTicker final : public Ticker {
 public:
  BlockTicker(Job& job, Poll& poll) : job_(job), poll_(poll) {}
  bool tick() override { return account(kTickPasses) != kGo; }
  Next account(std::int64_t passes) {
    pending_ += passes;
    if (job_.max_passes &&
        job_.passes.load(std::memory_order_relaxed) + pending_ > job_.max_passes) [[unlikely]] {
      {
        std::lock_guard<std::mutex> lock(job_.mu);
        job_.capped = true;
        job_.stop = true;
        job_.cut = true;
      }
      hand_in();
      return kOver;
    }
    if (pending_ >= kTickPasses) [[unlikely]]
      hand_in();
    return job_.cut.load(std::memory_order_relaxed) ? kStop : kGo;
  }
  void hand_in() {
    job_.passes.fetch_add(pending_);
    pending_ = 0;
    poll_();
  }

 private:
  Job& job_;
  Poll& poll_;
  std::int64_t pending_ = 0;
};

// Block b of one cell: sessions b * kBlock on, fast mode's stream b. Returns
// how many sessions were played to their end (fewer when the job was cut).
template <class Poll>
std::int64_t run_block(Job& job, const Cell& cell, Steps& L, std::int64_t b, Acc& acc,
                       std::map<std::int64_t, std::vector<double>>& paths, bool first_cell,
                       BlockTicker<Poll>& ticker) {
  const std::int64_t first = b * kBlock;
  const std::int64_t last = std::min(job.sessions, first + kBlock);
  FastDraw fast(job.seed, static_cast<std::uint64_t>(b));
  NoDetail rec;
  // Exact mode: the table generators of the sessions from first + kWide * n.
  const auto tables = job.exact ? std::make_unique<TableRun>() : nullptr;
  std::vector<double> path;
  for (std::int64_t i = first; i < last; ++i) {
    std::vector<double>* p = nullptr;
    if (first_cell && i < job.paths) {
      path.clear();
      p = &path;
    }
    SessionOut o;
    if (job.exact) {
      const int lane = static_cast<int>((i - first) % TableRun::kWide);
      if (lane == 0)
        tables->seed(job.first_seed + i,
                     static_cast<int>(std::min<std::int64_t>(TableRun::kWide, last - i)));
      ExactDraw draw = tables->draw(lane, job.shared);
      o = play_route(cell.cents, L, draw, rec, table::kPastSpins, p, &ticker);
    } else {
      o = play_route(cell.cents, L, fast, rec, kFastPastSpins, p, &ticker);
    }
    if (o.cut) return i - first;
    // The session's own ticks handed in its whole kTickPasses.
    const Next next = ticker.account(o.passes & (kTickPasses - 1));
    if (next == kOver) [[unlikely]]
      return i - first;
    acc.add(o, L.init_c());
    if (p) paths.emplace(i, path);
    if (first_cell && job.want_arrays) {
      const Arrays& a = job.arrays;
      a.profit[i] = static_cast<double>(o.final_c - L.init_c()) / 100.0;
      a.spins[i] = o.spins;
      a.drawdown[i] = static_cast<double>(o.drawdown_c) / 100.0;
      a.staked[i] = static_cast<double>(o.staked_c) / 100.0;
      a.paid[i] = static_cast<double>(o.paid_c) / 100.0;
      a.outcome[i] = static_cast<std::int8_t>(o.code);
    }
    if (next == kStop) [[unlikely]]
      return i + 1 - first;
  }
  return last - first;
}

// Takes chunks of blocks until none is left or the job stops, calling poll()
// between chunks and every kTickPasses passes or so; a thread's totals go to
// a cell's once it moves on from the cell. Any failure stops the job and is
// kept for the caller.
template <class Poll>
void play_blocks(Job& job, Poll poll) {
  try {
    // Everything a thread writes per session lives on its own stack and heap.
    Acc acc;
    std::optional<Steps> L;  // the cell's, copied: a session writes its steps
    std::int64_t at = -1;
    auto flush = [&] {
      if (at < 0) return;
      Cell& cell = job.cells[static_cast<std::size_t>(at)];
      std::lock_guard<std::mutex> lock(*cell.mu);
      // The first totals to come are taken whole (a merge would build their
      // histograms again).
      if (cell.total.sessions == 0)
        cell.total = std::move(acc);
      else
        cell.total.merge(acc);
      acc = Acc();
    };
    std::map<std::int64_t, std::vector<double>> paths;
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
    BlockTicker<Poll> ticker(job, poll);
    const std::int64_t per_cell = job.cell_blocks(), cell_chunks = job.cell_chunks();
    const std::int64_t chunks = cell_chunks * static_cast<std::int64_t>(job.cells.size());
    // A chunk taken is played to its end unless the job is cut, so that
    // what is done when Ctrl-C stops it is every block before some point
    // (whole cells, then part of one) wherever the chunks end in time.
    bool cut = false;
    while (!cut && !job.stop.load(std::memory_order_relaxed)) {
      const std::int64_t g = job.next_chunk.fetch_add(1);
      if (g >= chunks) break;
      const std::int64_t c = g / cell_chunks, from = g % cell_chunks * job.chunk;
      const Cell& cell = job.cells[static_cast<std::size_t>(c)];
      if (c != at) {
        flush();
        at = c;
        L.emplace(*cell.steps);
      }
      for (std::int64_t local = from; local < std::min(per_cell, from + job.chunk); ++local) {
        const std::int64_t n = run_block(job, cell, *L, local, acc, paths, c == 0, ticker);
        job.done.fetch_add(n);
        if (c == 0 && job.want_arrays && n) {
          if (!kept.empty() && kept.back().second == local * kBlock)
            kept.back().second += n;
          else
            kept.emplace_back(local * kBlock, local * kBlock + n);
        }
        if (n < std::min(job.sessions, (local + 1) * kBlock) - local * kBlock ||
            job.cut.load(std::memory_order_relaxed)) {
          cut = true;
          break;
        }
      }
      poll();
    }
    ticker.hand_in();
    flush();
    std::lock_guard<std::mutex> lock(job.mu);
    job.path_of.merge(paths);
    job.kept.insert(job.kept.end(), kept.begin(), kept.end());
  } catch (...) {
    std::lock_guard<std::mutex> lock(job.mu);
    if (!job.failure) job.failure = std::current_exception();
    job.stop = true;
    job.cut = true;
  }
}

// How a batch ended: whether Ctrl-C cut it short, whether it spent its
// budget (the totals are the cells').
struct BatchEnd {
  bool interrupted = false;
  bool capped = false;
};

}  // namespace velmora::lab
