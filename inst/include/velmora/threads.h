// A small pool of std::threads for the blocks of pairs, and the number of
// cores this process may use. Tasks are taken from an atomic counter as
// threads come free (pairs differ in cost), each thread works on its own
// memory, and the first failure in task order is carried back and raised on
// the calling thread, whatever the thread count. The threads are started
// once and wait between runs (starting seven costs about 0.2 ms, a run of
// eight threads often a few ms); they block every signal, so that R's
// handlers run on R's thread alone.
//
// Nothing here knows R: the host's error stream and interrupt check come
// through hooks.h. What a failing task wrote to the error stream on its
// thread is kept with its exception and written out by the calling thread,
// so the console sees what a serial run would have written.
#ifndef VELMORA_THREADS_H
#define VELMORA_THREADS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hooks.h"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define VELMORA_THREADS_POSIX 1
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace velmora {

// The host's interrupt check: throws if the user has asked to interrupt
// (Ctrl-C). Called on the calling thread alone.
inline void check_interrupt() { hooks::current().check_interrupt(); }

namespace threads {

inline bool& pool_thread_flag() {
  static thread_local bool on_pool = false;
  return on_pool;
}

// True on the pool's own threads (the calling thread too, while it takes
// tasks with them).
inline bool on_pool_thread() { return pool_thread_flag(); }

// The error text written on this pool thread since the current task began.
inline std::ostringstream& pool_thread_log() {
  static thread_local std::ostringstream log;
  return log;
}

}  // namespace threads

// Where the library's error lines go: the host's stream on the calling
// thread, a per-thread buffer on the pool's threads.
inline std::ostream& error_stream() {
  if (threads::on_pool_thread()) return threads::pool_thread_log();
  return hooks::current().error_stream();
}

namespace threads {

// True once `interval` has passed since this was last true: R's thread
// asks the host for an interrupt no more often, cheap in any loop.
inline bool interrupt_due() {
  typedef std::chrono::steady_clock clock;
  static clock::time_point last;
  const clock::time_point now = clock::now();
  if (now - last < std::chrono::milliseconds(50)) return false;
  last = now;
  return true;
}

// A loop on R's thread takes an interrupt here; on the pool's threads, which
// must not ask the host, it does nothing (their run takes it instead).
inline void poll_interrupt() {
  if (!on_pool_thread() && interrupt_due()) check_interrupt();
}

// The cores this process may use: its CPU affinity, within its cgroup's
// quota.
// The cgroup v2 quota in cores ("max 100000" or "<quota> <period>"), 0 for
// none: read once, as a file read costs more than a small call's pairs.
inline int cgroup_cores() {
#if defined(__linux__)
  static const int cores = [] {
    std::ifstream max_file("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0.0;
    if (max_file >> quota >> period && quota != "max" && period > 0.0) {
      const double q = std::atof(quota.c_str()) / period;
      if (q > 0.0) return std::max(1, static_cast<int>(std::ceil(q)));
    }
    return 0;
  }();
  return cores;
#else
  return 0;
#endif
}

inline int available_cores() {
  int cores = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
#endif
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  const int quota = cgroup_cores();
  if (quota > 0) cores = std::min(cores, quota);
  return std::max(1, cores);
}

// While our threads run, a BLAS with threads of its own (OpenBLAS) is held
// to one thread, so that the two do not oversubscribe the cores.
class BlasThreadLimit {
  typedef void (*set_fn)(int);
  typedef int (*get_fn)(void);

 public:
  BlasThreadLimit() {
#if defined(__unix__) || defined(__APPLE__)
    set_ = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    get_fn get = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    if (set_ != nullptr && get != nullptr) {
      saved_ = get();
      if (saved_ > 1) set_(1);
    }
#endif
  }
  ~BlasThreadLimit() {
    if (set_ != nullptr && saved_ > 1) set_(saved_);
  }
  BlasThreadLimit(const BlasThreadLimit&) = delete;
  BlasThreadLimit& operator=(const BlasThreadLimit&) = delete;

 private:
  set_fn set_ = nullptr;
  int saved_ = 0;
};

namespace detail {

// Threads that wait for a job, run it once each and wait again. Only R's
// thread hands out jobs, one at a time.
class Pool {
 public:
  // job() on the calling thread and on `helpers` pool threads (fewer if no
  // more can be started); returns when every one has returned.
  void run(std::size_t helpers, const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    grow(helpers);
    job_ = &job;
    wanted_ = std::min(helpers, threads_.size());
    finished_ = 0;
    ++generation_;
    wake_.notify_all();
    lock.unlock();
    job();
    lock.lock();
    done_.wait(lock, [&] { return finished_ == wanted_; });
    job_ = nullptr;
  }

  // Stops and joins the threads (at the library's unloading).
  void stop() {
    {
      // notified under the lock, as every other notification here
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void grow(std::size_t helpers) {
#if defined(VELMORA_THREADS_POSIX)
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    try {
      while (threads_.size() < helpers) {
        // the thread takes the job about to be handed out, however late
        // it first gets the lock
        const std::size_t index = threads_.size(), seen = generation_;
        threads_.emplace_back([this, index, seen] { loop(index, seen); });
      }
    } catch (...) {
      // could not start another thread: those there are do the work
    }
#if defined(VELMORA_THREADS_POSIX)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
  }

  void loop(std::size_t index, std::size_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= wanted_) continue;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      if (++finished_ == wanted_) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;
  std::size_t generation_ = 0, wanted_ = 0, finished_ = 0;
  bool stop_ = false;
};

// The pool of this process. A forked child (R's fork clusters) inherits
// the parent's object but none of its threads: it starts a pool of its own
// and leaves the parent's untouched. Never destroyed, so that no thread
// object of another process is ever joined; the threads end with the
// process, or at stop_pool().
struct PoolSlot {
  Pool* pool = nullptr;
  long owner = 0;
};

inline PoolSlot& pool_slot() {
  static PoolSlot slot;
  return slot;
}

inline long process_id() {
#if defined(VELMORA_THREADS_POSIX)
  return static_cast<long>(getpid());
#else
  return 0;
#endif
}

inline Pool& pool() {
  PoolSlot& slot = pool_slot();
  if (slot.pool == nullptr || slot.owner != process_id()) {
    slot.pool = new Pool();
    slot.owner = process_id();
  }
  return *slot.pool;
}

}  // namespace detail

// Joins the pool's threads, if this process started any (before the
// library is unloaded: no thread may then wait in its code).
inline void stop_pool() {
  detail::PoolSlot& slot = detail::pool_slot();
  if (slot.pool != nullptr && slot.owner == detail::process_id()) {
    slot.pool->stop();
    delete slot.pool;
    slot.pool = nullptr;
  }
}

// Runs make_runner() once per thread, then runner(i) for every task i in
// [0, n). With count <= 1 (or a single task) everything runs here, in
// order, and failures leave as they are. Otherwise the task of lowest index
// that failed decides the exception; tasks after it are skipped, tasks
// before it still run (one of them may fail first).
// A run started from a task runs there, serially. The calling thread, R's,
// takes an interrupt between its tasks; the others see it as a failure at
// the task it was taken before, and stop taking tasks.
template <typename MakeRunner>
void run(std::size_t n, int count, MakeRunner make_runner) {
  if (n == 0) return;
  if (count <= 1 || n == 1 || on_pool_thread()) {
    auto runner = make_runner();
    for (std::size_t i = 0; i < n; ++i) {
      poll_interrupt();
      runner(i);
    }
    return;
  }
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(count), n);
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> next(0), failed_at(none);
  std::mutex mutex;
  std::exception_ptr error;
  std::string error_log;

  auto record = [&](std::size_t i, std::exception_ptr e, const std::string& log) {
    std::lock_guard<std::mutex> lock(mutex);
    if (i < failed_at.load()) {
      failed_at.store(i);
      error = e;
      error_log = log;
    }
  };

  const std::thread::id caller = std::this_thread::get_id();
  auto body = [&]() {
    const bool polls = std::this_thread::get_id() == caller;
    pool_thread_flag() = true;
    std::ostringstream& log = pool_thread_log();
    try {
      auto runner = make_runner();
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n || i > failed_at.load()) break;
        log.str(std::string());
        try {
          if (polls && interrupt_due()) check_interrupt();
          runner(i);
        } catch (...) {
          record(i, std::current_exception(), log.str());
        }
      }
    } catch (...) {
      // the runner's own set-up failed: charge it to the first task
      record(0, std::current_exception(), log.str());
    }
    pool_thread_flag() = false;
  };

  BlasThreadLimit blas_limit;
  // this thread works too, but writes its errors as a pool thread would
  const std::function<void()> job(body);
  detail::pool().run(threads - 1, job);
  if (error) {
    if (!error_log.empty()) error_stream() << error_log << std::flush;
    std::rethrow_exception(error);
  }
}

}  // namespace threads
}  // namespace velmora

#endif
