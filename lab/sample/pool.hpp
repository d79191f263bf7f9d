// The process's pool of worker threads, which the batch's blocks run on.
// Pure C++.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace velmora::lab {

// The process's worker threads, started as runs first ask for them and kept
// waiting between runs, so that a run pays a wake-up instead of a thread
// start. They never touch Python, so interpreter shutdown leaves them
// waiting (the pool is never destroyed: a joinable thread's destructor would
// end the process). A forked child has none of its parent's threads: the
// pool notices the new process and starts afresh, leaving the parent's pool
// (whose lock a parent thread may have held) untouched.
class Pool {
 public:
  // The pool of this process with at least `want` threads where they can be
  // started; with the GIL held.
  static Pool& get(long long want) {
    static Pool* pool = nullptr;
    static long pid = 0;
    if (!pool || pid != process_id()) {
      pool = new Pool();  // left behind on purpose: see above
      pid = process_id();
    }
    pool->grow(want);
    return *pool;
  }

  long long threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  // Runs task() on `copies` pool threads (at most threads()).
  void post(std::function<void()> task, long long copies) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (long long i = 0; i < copies; ++i) queue_.push_back(task);
    }
    if (copies == 1) cv_.notify_one(); else cv_.notify_all();
  }

 private:
  static long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
  }

  void grow(long long want) {
    std::lock_guard<std::mutex> lock(mu_);
    while (started_ < want) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;  // the threads already there do the work
      }
      ++started_;
    }
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // play_blocks catches everything
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  long long started_ = 0;
};

}  // namespace velmora::lab
