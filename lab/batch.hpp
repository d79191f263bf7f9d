// The lab's batch: many sessions in blocks of kBlock, on worker threads with
// the GIL released, each thread with its own totals (merged at the end) and
// the sample paths it kept; between blocks the calling thread reports
// progress and looks at Ctrl-C with the GIL held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "draws.hpp"
#include "pyref.hpp"
#include "session.hpp"
#include "stats.hpp"

namespace velmora::lab {

using pyx::Ref;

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

struct Job {
  const Levels* levels;
  bool cents;
  bool exact;
  std::uint64_t seed;        // fast mode
  long long first_seed;      // exact mode: table seed of session 0
  MtStream* shared;          // exact mode
  std::int64_t sessions;
  std::int64_t paths;
  Arrays arrays;
  bool want_arrays = false;

  std::atomic<std::int64_t> next_block{0};
  std::atomic<std::int64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr failure;
  std::map<std::int64_t, std::vector<double>> path_of;
};

inline void run_block(Job& job, Levels& L, std::int64_t b, Acc& acc,
               std::map<std::int64_t, std::vector<double>>& paths) {
  const std::int64_t first = b * kBlock;
  const std::int64_t last = std::min(job.sessions, first + kBlock);
  FastDraw fast(job.seed, static_cast<std::uint64_t>(b));
  NoDetail rec;
  std::vector<double> path;
  for (std::int64_t i = first; i < last; ++i) {
    std::vector<double>* p = nullptr;
    if (i < job.paths) {
      path.clear();
      p = &path;
    }
    SessionOut o;
    if (job.exact) {
      const long long seed = job.first_seed + i;
      ExactDraw draw = ExactDraw::for_table(seed, job.shared);
      o = play_route(job.cents, L, draw, rec, table::kPastSpins, p);
    } else {
      o = play_route(job.cents, L, fast, rec, kFastPastSpins, p);
    }
    acc.add(o, L.init_c());
    if (p) paths.emplace(i, path);
    if (job.want_arrays) {
      const Arrays& a = job.arrays;
      a.profit[i] = static_cast<double>(o.final_c - L.init_c()) / 100.0;
      a.spins[i] = o.spins;
      a.drawdown[i] = static_cast<double>(o.drawdown_c) / 100.0;
      a.staked[i] = static_cast<double>(o.staked_c) / 100.0;
      a.paid[i] = static_cast<double>(o.paid_c) / 100.0;
      a.outcome[i] = static_cast<std::int8_t>(o.code);
    }
  }
}

inline void worker(Job& job, Acc& out) {
  try {
    // Everything a thread writes per session lives on its own stack and heap.
    Acc acc;
    Levels L = *job.levels;
    std::map<std::int64_t, std::vector<double>> paths;
    const std::int64_t blocks = (job.sessions + kBlock - 1) / kBlock;
    while (!job.stop.load(std::memory_order_relaxed)) {
      const std::int64_t b = job.next_block.fetch_add(1);
      if (b >= blocks) break;
      run_block(job, L, b, acc, paths);
      job.done.fetch_add(std::min(job.sessions, (b + 1) * kBlock) - b * kBlock);
    }
    std::lock_guard<std::mutex> lock(job.mu);
    job.path_of.merge(paths);
    out = std::move(acc);
  } catch (...) {
    std::lock_guard<std::mutex> lock(job.mu);
    if (!job.failure) job.failure = std::current_exception();
    job.stop = true;
  }
  {
    std::lock_guard<std::mutex> lock(job.mu);
    job.running.fetch_sub(1);
  }
  job.cv.notify_all();
}

// How a batch ended: the merged totals, and whether Ctrl-C cut it short.
struct BatchEnd {
  Acc total;
  bool interrupted = false;
};

// Plays the job on up to `threads` workers (at most one per block). Between
// blocks, with the GIL held: progress(done) when it is not None, and the
// signal handlers. Ctrl-C stops the workers after their block and ends the
// batch interrupted; any other error raised there, or a worker's failure,
// is raised once every worker has stopped.
inline BatchEnd run_batch(Job& job, long long threads, PyObject* progress) {
  const std::int64_t blocks = (job.sessions + kBlock - 1) / kBlock;
  threads = std::clamp<long long>(std::min<long long>(threads, blocks), 1, kMaxThreads);
  std::vector<Acc> accs(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  PyObject* pending = nullptr;  // an error raised by progress or a signal handler
  job.running = static_cast<int>(threads);
  PyThreadState* released = PyEval_SaveThread();
  bool started = true;
  try {
    for (long long t = 0; t < threads; ++t)
      pool.emplace_back(worker, std::ref(job), std::ref(accs[static_cast<std::size_t>(t)]));
  } catch (const std::system_error&) {
    started = false;  // the workers already running stop after their block
    job.stop = true;
    std::lock_guard<std::mutex> lock(job.mu);
    job.running.fetch_sub(static_cast<int>(threads - static_cast<long long>(pool.size())));
  }
  std::int64_t reported = -1;
  for (;;) {
    bool finished;
    {
      std::unique_lock<std::mutex> lock(job.mu);
      finished = job.cv.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return job.running.load() == 0; });
    }
    if (finished) break;
    PyEval_RestoreThread(released);
    const std::int64_t done = job.done.load();
    if (progress != Py_None && done != reported && !pending) {
      reported = done;
      if (PyObject* r = PyObject_CallOneArg(progress, pyx::integer(done).get()))
        Ref::steal(r);
      else
        pending = PyErr_GetRaisedException();
    }
    if (!pending && PyErr_CheckSignals() < 0) pending = PyErr_GetRaisedException();
    if (pending) job.stop = true;
    released = PyEval_SaveThread();
  }
  for (auto& th : pool) th.join();
  PyEval_RestoreThread(released);
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, "lab engine: cannot start its threads");
    throw pyx::Error{};
  }
  BatchEnd end;
  Ref pending_ref = pending ? Ref::steal(pending) : Ref();
  if (pending_ref) {
    if (PyErr_GivenExceptionMatches(pending_ref.get(), PyExc_KeyboardInterrupt)) {
      end.interrupted = true;
    } else {
      PyErr_SetRaisedException(pending_ref.release());
      throw pyx::Error{};
    }
  }
  if (job.failure) std::rethrow_exception(job.failure);  // the boundary maps its kind
  for (const Acc& a : accs) end.total.merge(a);
  if (progress != Py_None && !end.interrupted) {
    Ref r = pyx::call(progress, pyx::integer(end.total.sessions).get());
  }
  return end;
}

}  // namespace velmora::lab
