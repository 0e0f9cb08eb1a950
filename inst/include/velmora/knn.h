// Nearest-neighbour lists: for each element of a run, the k best candidates
// offered so far, kept sorted by (distance, index). That order is total
// (NaN after every number, then the smaller index first), so a list ends up
// holding the k least of all candidates it was offered, whatever order
// they came in: results do not depend on blocks, threads or workers.
//
// The lists live in memory their caller owns, as one run of doubles:
// first every element's k distances, then every element's k indices
// (whole numbers held as doubles, so that a block's lists travel as one
// double vector). Nothing here knows R.
#ifndef VELMORA_KNN_H
#define VELMORA_KNN_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "threads.h"

namespace velmora {
namespace knn {

// An empty slot sorts after every candidate.
const double empty_distance = std::numeric_limits<double>::quiet_NaN();
const double empty_index = std::numeric_limits<double>::infinity();

// Whether candidate (d1, i1) comes before (d2, i2).
inline bool before(double d1, double i1, double d2, double i2) {
  if (d1 < d2) return true;
  if (d2 < d1) return false;
  const bool nan1 = std::isnan(d1), nan2 = std::isnan(d2);
  if (nan1 != nan2) return nan2;
  return i1 < i2;
}

// Fills the lists of `count` elements at `data` with empty slots.
inline void clear(double* data, std::size_t k, std::size_t count) {
  const std::size_t n = k * count;
  for (std::size_t s = 0; s < n; ++s) data[s] = empty_distance;
  for (std::size_t s = 0; s < n; ++s) data[n + s] = empty_index;
}

class Lists {
 public:
  // Elements from..from + count - 1 of lists kept for `total` elements at
  // `data` (whose indices start k * total doubles after its distances).
  // Every block of a search makes them for all the elements its rows
  // reach, so on `threads` threads where they are many.
  Lists(double* data, std::size_t k, std::size_t total, std::size_t from, std::size_t count,
        int threads = 1)
      : dist_(data + from * k),
        index_(data + total * k + from * k),
        k_(k),
        count_(count),
        threads_(threads),
        bound_(new std::atomic<double>[count]),
        busy_(new std::atomic<bool>[count]) {
    each([this](std::size_t e) {
      bound_[e].store(dist_[e * k_ + k_ - 1], std::memory_order_relaxed);
      busy_[e].store(false, std::memory_order_relaxed);
    });
  }

  std::size_t k() const { return k_; }

  // A search that drops pairs by a bound keeps with each element's bound
  // (its k-th distance) what the bound allows, level(bound); a stale read
  // of it allows less, as the bound only falls.
  void watch(std::function<double(double)> level) {
    level_ = std::move(level);
    weight_.reset(new std::atomic<double>[count_]);
    each([this](std::size_t e) {
      const double b = bound_[e].load(std::memory_order_relaxed);
      // an empty list (NaN) allows every pair
      weight_[e].store(b == b ? level_(b) : -std::numeric_limits<double>::infinity(),
                       std::memory_order_relaxed);
    });
  }
  double weight(std::size_t e) const { return weight_[e].load(std::memory_order_relaxed); }
  // The distance element e takes a candidate at (NaN: any).
  double reach(std::size_t e) const { return bound_[e].load(std::memory_order_relaxed); }
  std::size_t count() const { return count_; }

  // Offers candidate (d, j) to element e; threads may offer at once.
  void offer(std::size_t e, double d, double j) {
    // The bound only falls, so a stale read never turns away a candidate
    // that belongs; most are turned away here, without the lock.
    if (d > bound_[e].load(std::memory_order_relaxed)) return;
    lock(e);
    insert(e, d, j);
    unlock(e);
  }

  // Merges lists of the same k over the same elements (one thread only):
  // each element keeps the k least of both.
  void merge(const double* other, std::size_t other_total) {
    std::vector<double> d(k_), i(k_);
    const double* od = other;
    const double* oi = other + other_total * k_;
    for (std::size_t e = 0; e < count_; ++e) {
      double* ad = dist_ + e * k_;
      double* ai = index_ + e * k_;
      const double* bd = od + e * k_;
      const double* bi = oi + e * k_;
      std::size_t a = 0, b = 0;
      for (std::size_t s = 0; s < k_; ++s) {
        if (before(bd[b], bi[b], ad[a], ai[a])) {
          d[s] = bd[b];
          i[s] = bi[b];
          ++b;
        } else {
          d[s] = ad[a];
          i[s] = ai[a];
          ++a;
        }
      }
      std::copy(d.begin(), d.end(), ad);
      std::copy(i.begin(), i.end(), ai);
      bound_[e].store(ad[k_ - 1], std::memory_order_relaxed);
      if (level_) weight_[e].store(level_(ad[k_ - 1]), std::memory_order_relaxed);
    }
  }

 private:
  // f(e) for every element, in runs of them across the threads
  template <typename F>
  void each(F f) {
    const std::size_t run = 1u << 16, runs = (count_ + run - 1) / run;
    if (runs <= 1 || threads_ <= 1) {
      for (std::size_t e = 0; e < count_; ++e) f(e);
      return;
    }
    threads::run(runs, threads_, [&]() {
      return [&](std::size_t r) {
        for (std::size_t e = r * run; e < std::min(count_, (r + 1) * run); ++e) f(e);
      };
    });
  }

  void lock(std::size_t e) {
    while (busy_[e].exchange(true, std::memory_order_acquire)) {
      while (busy_[e].load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock(std::size_t e) { busy_[e].store(false, std::memory_order_release); }

  void insert(std::size_t e, double d, double j) {
    double* ld = dist_ + e * k_;
    double* li = index_ + e * k_;
    std::size_t s = k_ - 1;
    if (!before(d, j, ld[s], li[s])) return;
    for (; s > 0 && before(d, j, ld[s - 1], li[s - 1]); --s) {
      ld[s] = ld[s - 1];
      li[s] = li[s - 1];
    }
    ld[s] = d;
    li[s] = j;
    bound_[e].store(ld[k_ - 1], std::memory_order_relaxed);
    if (level_) weight_[e].store(level_(ld[k_ - 1]), std::memory_order_relaxed);
  }

  double* dist_;
  double* index_;
  std::size_t k_, count_;
  int threads_;
  std::unique_ptr<std::atomic<double>[]> bound_;
  std::unique_ptr<std::atomic<bool>[]> busy_;
  std::function<double(double)> level_;
  std::unique_ptr<std::atomic<double>[]> weight_;
};

}  // namespace knn
}  // namespace velmora

#endif
