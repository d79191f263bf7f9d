// Where the engine's C++ meets the running interpreter: the GIL let go
// around work that runs long, Ctrl-C looked at while it runs, progress
// reported, the shared generator held or called. The batch's threads never
// touch Python; only the calling thread runs what is here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "sample/batch.hpp"
#include "sample/draws.hpp"
#include "kernels/mt19937.hpp"
#include "pyref.hpp"
#include "sample/session.hpp"

namespace velmora::lab::py {

using pyx::Ref;

// Runs body(gil) with the GIL released, so that other Python threads run
// meanwhile; whatever it throws is thrown again with the GIL held.
class WithoutGil {
 public:
  template <class F>
  static void run(F&& body) {
    WithoutGil gil;
    std::exception_ptr failed;
    gil.released_ = PyEval_SaveThread();
    try {
      body(gil);
    } catch (...) {
      failed = std::current_exception();
    }
    PyEval_RestoreThread(gil.released_);
    if (failed) std::rethrow_exception(failed);
  }

  // With the GIL for a moment: the error a signal handler raised (Ctrl-C's
  // KeyboardInterrupt), taken to be raised again once the work has stopped;
  // null if none. The caller keeps it past run(), where the GIL is held.
  Ref signal_raised() {
    PyEval_RestoreThread(released_);
    Ref raised;
    if (PyErr_CheckSignals() < 0) raised = Ref::steal(PyErr_GetRaisedException());
    released_ = PyEval_SaveThread();
    return raised;
  }

 private:
  WithoutGil() = default;
  PyThreadState* released_ = nullptr;
};

// Ctrl-C in a session that runs long with the GIL held: the KeyboardInterrupt
// ends it where it is.
struct SignalTicker final : Ticker {
  bool tick() override {
    if (PyErr_CheckSignals() < 0) throw pyx::Error{};
    return false;
  }
};

// The picks of a session through the shared generator's own getrandbits,
// called as random.Random's _randbelow and shuffle call it: the generator
// advances itself, exactly as in the live run, and its 624 words are never
// copied in or out. An error it raises ends the session as it ends the run.
class CalledPicks : public kernels::MtDraws<CalledPicks> {
 public:
  explicit CalledPicks(pyx::Handle getrandbits) : getrandbits_(getrandbits) {}

  // What randbelow and shuffle draw on: the generator's own getrandbits(k).
  std::uint32_t getrandbits(int k) {
    Ref r = pyx::call(getrandbits_, k);
    const unsigned long v = PyLong_Check(r.get()) ? PyLong_AsUnsignedLong(r.get()) : 0;
    // Widened before the shift: where long has 32 bits (Windows), v >> 32
    // would be undefined.
    if (!PyLong_Check(r.get()) || (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) ||
        (std::uint64_t{v} >> k) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "the generator's getrandbits(%d) gave %R, not a whole number from 0 to "
                   "2**%d - 1",
                   k, r.get(), k);
      throw pyx::Error{};
    }
    return static_cast<std::uint32_t>(v);
  }

 private:
  pyx::Handle getrandbits_;  // the caller's argument, alive for the call
};


// Exact mode's hold on the shared generator: the run plays with the GIL held,
// so that no other thread draws from the generator while the run's copy of
// it is ahead. At each poll the copy goes back into the generator (put),
// progress and the signal handlers run, the GIL is let go for a moment
// (other threads draw) and the generator is read again (get). get() and
// put(words) are the generator's own C methods, so that no other thread can
// run between a read and the play that follows it.
struct Hold {
  PyObject* get = nullptr;  // borrowed from the caller's arguments
  PyObject* put = nullptr;
  MtStream* shared = nullptr;
  Ref (*words)(const kernels::MtState&) = nullptr;  // the state as put takes it
  kernels::MtState (*state)(PyObject*) = nullptr;   // and as get gives it
};

// Plays the job on the calling thread and up to `threads` - 1 pool threads
// (at most one per chunk), with the GIL released (held, with `hold`). About
// every 100 ms, with the GIL held: progress(done) when it is not None, and
// the signal handlers. Ctrl-C stops the threads taking chunks, and cuts the
// sessions in play kGrace later, so that a run of long sessions ends within
// a second; it ends the batch interrupted. A spent budget cuts them at once.
// Any other error raised there, or a thread's failure, is raised once every
// thread has stopped.
inline BatchEnd run_batch(Job& job, long long threads, PyObject* progress, Hold hold = {}) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(100);
  constexpr auto kGrace = std::chrono::milliseconds(300);
  threads = std::clamp<long long>(std::min<long long>(threads, job.blocks()), 1, kMaxThreads);
  job.size_chunks(threads);
  threads = std::min<long long>(threads, job.cell_chunks() * static_cast<long long>(job.cells.size()));
  // However this frame is left (a thread the interpreter's shutdown ends
  // unwinds it), the pool's threads are done with the job first.
  struct Drain {
    Job& job;
    ~Drain() {
      job.stop = true;
      job.cut = true;
      std::unique_lock<std::mutex> lock(job.mu);
      job.cv.wait(lock, [&] { return job.running.load() == 0; });
    }
  } drain{job};
  if (threads > 1) {
    Pool& pool = Pool::get(threads - 1);
    const long long helpers = std::min(threads - 1, pool.threads());
    job.running = static_cast<int>(helpers);
    if (helpers)
      pool.post([&job] {
        play_blocks(job, [] {});
        // Notified under the lock: once it is released the job may be gone.
        std::lock_guard<std::mutex> lock(job.mu);
        job.running.fetch_sub(1);
        job.cv.notify_all();
      }, helpers);
  }
  PyObject* pending = nullptr;  // an error raised by progress, a signal handler or the hold
  std::int64_t reported = -1;
  std::optional<Clock::time_point> stopped_at;
  auto fail = [&] {
    pending = PyErr_GetRaisedException();
    job.stop = true;
  };
  // With the GIL held: the run's copy back into the generator.
  auto put_back = [&] {
    if (PyObject* r = PyObject_CallOneArg(hold.put, hold.words(hold.shared->state()).get()))
      Py_DECREF(r);
    else
      fail();
  };
  // With the GIL held: the generator back, progress, signals.
  auto python_side = [&] {
    if (hold.put && !pending) put_back();
    const std::int64_t done = job.done.load();
    if (progress != Py_None && done != reported && !pending) {
      reported = done;
      if (PyObject* r = PyObject_CallOneArg(progress, pyx::integer(done).get()))
        Ref::steal(r);
      else
        fail();
    }
    if (!pending && PyErr_CheckSignals() < 0) fail();
  };
  PyThreadState* released = hold.put ? nullptr : PyEval_SaveThread();
  auto poll = [&] {
    if (hold.put) {
      python_side();
      // A moment without the GIL: a thread waiting for it takes it now.
      PyThreadState* t = PyEval_SaveThread();
      PyEval_RestoreThread(t);
      // Read again even after an error: the run plays on to its next cut,
      // and the draws made meanwhile are the generator's.
      PyObject* earlier = pending;
      pending = nullptr;
      if (PyObject* r = PyObject_CallNoArgs(hold.get)) {
        Ref words = Ref::steal(r);
        try {
          *hold.shared = MtStream(hold.state(words.get()));
        } catch (const pyx::Error&) {
          fail();
        }
      } else {
        fail();
      }
      if (earlier) {
        if (pending) Py_DECREF(pending);
        pending = earlier;
      }
    } else {
      PyEval_RestoreThread(released);
      python_side();
      released = PyEval_SaveThread();
    }
    if (job.stop && !stopped_at) stopped_at = Clock::now();
    // The generator is no longer the run's to play on after a failed hold:
    // every error cuts at once, Ctrl-C after the grace.
    if (pending && (hold.put || !PyErr_GivenExceptionMatches(pending, PyExc_KeyboardInterrupt)))
      job.cut = true;
    if (stopped_at && Clock::now() >= *stopped_at + kGrace) job.cut = true;
  };
  // The calling thread plays too, and polls as it plays.
  auto next_poll = Clock::now() + kPoll;
  auto poll_when_due = [&] {
    if (Clock::now() < next_poll) return;
    poll();
    next_poll = Clock::now() + kPoll;
  };
  play_blocks(job, poll_when_due);
  for (;;) {
    bool finished;
    {
      std::unique_lock<std::mutex> lock(job.mu);
      finished = job.cv.wait_until(lock, next_poll, [&] { return job.running.load() == 0; });
    }
    if (finished) break;
    poll();
    next_poll = Clock::now() + kPoll;
  }
  if (!hold.put) PyEval_RestoreThread(released);
  // The generator has the draws of all that was played, before any Python
  // code runs again (progress below, the caller).
  if (hold.put) {
    PyObject* earlier = pending;
    pending = nullptr;
    put_back();
    if (earlier) {
      if (pending) Py_DECREF(pending);
      pending = earlier;
    }
  }
  BatchEnd end;
  end.capped = job.capped;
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
  if (progress != Py_None && !end.interrupted) {
    Ref r = pyx::call(progress, pyx::integer(job.done.load()).get());
  }
  return end;
}

}  // namespace velmora::lab::py
