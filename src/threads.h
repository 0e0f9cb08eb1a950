// A small pool of std::threads for the blocks of pairs, and the number of
// cores this process may use. Tasks are taken from an atomic counter as
// threads come free (pairs differ in cost), each thread works on its own
// memory, and the first failure in task order is carried back and raised on
// the calling thread, whatever the thread count.
//
// Nothing here knows R. What a failing task wrote to the error stream on
// its thread is kept with its exception and written out by the calling
// thread, so the console sees what a serial run would have written.
#ifndef VELMORA_THREADS_H
#define VELMORA_THREADS_H

#include <algorithm>
#include <atomic>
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

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace velmora {

// Where the library's error lines go: R's console on R's thread, a
// per-thread buffer on the pool's threads (defined by the host interface).
std::ostream& error_stream();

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

// The cores this process may use: its CPU affinity, within its cgroup's
// quota.
inline int available_cores() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  // cgroup v2 quota: "max 100000" or "<quota> <period>"
  std::ifstream max_file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0.0;
  if (max_file >> quota >> period && quota != "max" && period > 0.0) {
    const double q = std::atof(quota.c_str()) / period;
    if (q > 0.0) cores = std::min(cores, std::max(1, static_cast<int>(std::ceil(q))));
  }
#endif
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

// Runs make_runner() once per thread, then runner(i) for every task i in
// [0, n). With count <= 1 (or a single task) everything runs here, in
// order, and failures leave as they are. Otherwise the task of lowest index
// that failed decides the exception; tasks after it are skipped, tasks
// before it still run (one of them may fail first).
template <typename MakeRunner>
void run(std::size_t n, int count, MakeRunner make_runner) {
  if (n == 0) return;
  if (count <= 1 || n == 1) {
    auto runner = make_runner();
    for (std::size_t i = 0; i < n; ++i) runner(i);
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

  auto body = [&]() {
    pool_thread_flag() = true;
    std::ostringstream& log = pool_thread_log();
    try {
      auto runner = make_runner();
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n || i > failed_at.load()) break;
        log.str(std::string());
        try {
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
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(body);
  } catch (...) {
    // could not start every thread: those that did start finish the work
  }
  // this thread works too, but writes its errors as a pool thread would
  body();
  for (std::thread& t : pool) t.join();
  if (error) {
    if (!error_log.empty()) error_stream() << error_log << std::flush;
    std::rethrow_exception(error);
  }
}

}  // namespace threads
}  // namespace velmora

#endif
