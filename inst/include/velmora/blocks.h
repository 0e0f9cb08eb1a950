// The blocks of pairs of every kind (within one set, between two, paired,
// nearest neighbours), each row's products formed a chunk of bases at a
// time and shared out to the pool's threads.
#ifndef VELMORA_BLOCKS_H
#define VELMORA_BLOCKS_H

#include "bounds.h"
#include "config.h"
#include "engine.h"
#include "errors.h"
#include "knn.h"
#include "metrics.h"
#include "product.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

// A set of bases is a vector of matrices, which may view memory owned by
// the caller. Rows are 0-based, first <= last; `threads` threads compute
// the pairs (1: this thread alone), and the results do not depend on it.
// An unknown metric name fails before any pair is computed.
typedef std::vector<arma::mat> Bases;

// Where row i of the within-set matrix of N bases starts in "dist" order
// (row i paired with i+1, ..., N-1): the number of pairs of rows 0..i-1.
// Exact for every N whose matrix R can hold.
inline std::uint64_t dist_offset(std::uint64_t N, std::uint64_t i) {
  return i * N - i * (i + 1) / 2;
}

namespace detail {

inline const arma::mat& element(const Bases& set, std::size_t i) {
  if (i >= set.size()) fail_logic(field_index_out_of_bounds);
  return set[i];
}



using sizes::product_chunk_entries;
// Pairs of a paired block per thread task: enough that taking a task costs
// little beside them.
constexpr std::size_t pairs_per_task = 64;

// What the bound of a search needs of a set: its rows (none where they
// differ, or some basis has no columns), its fewest and most columns and
// how far its furthest basis is from orthonormal (the search stops at the
// first beyond the loosest, which then gets no bound).
struct SetShape {
  bool usable = false;
  std::size_t n = 0, fewest = 0, most = 0;
  double apart = 0.0;
};

inline SetShape set_shape(const Bases& set) {
  SetShape s;
  bool first = true;
  for (const arma::mat& X : set) {
    if (first) {
      s.n = X.n_rows;
      s.fewest = X.n_cols;
      first = false;
    }
    if (X.n_rows != s.n) return SetShape();
    s.fewest = std::min<std::size_t>(s.fewest, X.n_cols);
    s.most = std::max<std::size_t>(s.most, X.n_cols);
    s.apart = std::max(s.apart, bounds::orthonormality(X.memptr(), X.n_rows, X.n_cols));
    if (!(s.apart <= bounds::loosest)) return SetShape();
  }
  s.usable = !first;
  return s;
}

// A run of bases packed for the product kernel, when they all have the
// same number of rows (otherwise every pair goes its own way, and the
// first mismatch gives its usual error); the threads of the call share the
// packing. A block packs the bases it reads unless the caller hands it a
// run packed before (a prepared set's, prepared.h), which must be of the
// same set: the bits are the same either way.
// Complex bases ([Re; Im]) pack the halves Re Y and Im Y of each as well,
// whose products give Im X^H Y a block at a time (complex::imaginary()) as
// the first give Re X^H Y; a prepared run, which has no halves, is not used
// for them.
struct PackedRun {
  product::Packed packed, re, im;
  std::vector<double> halves_store;
  std::size_t base = 0;
  bool usable = false, complex = false;
  // the set's shape for the bound (shape_of()), found on first use
  mutable std::once_flag shape_once;
  mutable SetShape shape;
  // the packed columns in single precision for the bound's first screen,
  // made on first use (floats())
  mutable std::once_flag floats_once;
  mutable product::PackedF floats_;

  // Null where this path has no float tiles or the run none.
  const product::PackedF* floats() const {
    if (!usable || !product::has_float_squares()) return nullptr;
    std::call_once(floats_once, [this]() { floats_.convert(packed); });
    return &floats_;
  }

  PackedRun(const Bases& set, std::size_t from, int threads, bool complex_ = false)
      : base(from) {
    if (from >= set.size()) return;
    std::vector<product::Basis> bases;
    bases.reserve(set.size() - from);
    const arma::uword n = set[from].n_rows;
    for (std::size_t j = from; j < set.size(); ++j) {
      if (set[j].n_rows != n) return;
      bases.push_back({set[j].memptr(), set[j].n_cols});
    }
    packed.shape(n, bases.data(), bases.size());
    // panels of about 256 KB a task
    const std::size_t chunk =
        std::max<std::size_t>(1, 32768 / std::max<std::size_t>(packed.panel_stride(), 1));
    const std::size_t panels = packed.panels(), tasks = (panels + chunk - 1) / chunk;
    threads::run(tasks, threads, [&]() {
      return [&](std::size_t task) {
        packed.fill(bases.data(), task * chunk, std::min(panels, (task + 1) * chunk));
      };
    });
    usable = true;
    if (!complex_ || n % 2 != 0) return;
    complex = true;
    const std::size_t h = n / 2;
    std::size_t entries = 0;
    for (const product::Basis& b : bases) entries += n * b.cols;
    halves_store.resize(entries);
    std::vector<product::Basis> res(bases.size()), ims(bases.size());
    double* at = halves_store.data();
    for (std::size_t j = 0; j < bases.size(); ++j) {
      const std::size_t c = bases[j].cols;
      for (std::size_t b = 0; b < c; ++b) {
        std::copy(bases[j].data + b * n, bases[j].data + b * n + h, at + b * h);
        std::copy(bases[j].data + b * n + h, bases[j].data + (b + 1) * n, at + h * c + b * h);
      }
      res[j] = {at, c};
      ims[j] = {at + h * c, c};
      at += n * c;
    }
    re.shape(h, res.data(), res.size());
    im.shape(h, ims.data(), ims.size());
    const std::size_t half_chunk =
        std::max<std::size_t>(1, 32768 / std::max<std::size_t>(re.panel_stride(), 1));
    const std::size_t half_panels = re.panels();
    const std::size_t half_tasks = (half_panels + half_chunk - 1) / half_chunk;
    threads::run(half_tasks, threads, [&]() {
      return [&](std::size_t task) {
        const std::size_t q0 = task * half_chunk;
        const std::size_t q1 = std::min(half_panels, (task + 1) * half_chunk);
        re.fill(res.data(), q0, q1);
        im.fill(ims.data(), q0, q1);
      };
    });
  }
};

// Distances of each basis i0..i1-1 of `xs` (at most product::max_block of
// them) to the bases j0..j1-1 of `set`, handed to put(i, j, d), each row's
// in order. Products are formed a chunk of bases at a time, every row of
// the block in one pass over the chunk's packed columns, so that they
// stream from memory once per block rather than once per row.
// A search's screen drops pairs by their f = ||X'Y||_F^2 alone: a pair of
// bases i and j (p1 and p2 columns) is computed unless
// f < min(p1, p2) * min(row(i), col(j)) (bounds.h gives the weights, which
// only rise as the lists fill, so that a stale one drops fewer pairs).
// AllPairs computes every pair, as does a screen that is not active; pairs
// that take no packed product are always computed.
// A screen with a level also drops a pair of at most four angles whose
// product puts it beyond the distances its ends take (reach_row(i),
// reach_col(j); bounds::Level::beyond()) before its angles.
struct AllPairs {
  static constexpr bool screens = false;
  bool active = false;
  const bounds::Level* level = nullptr;
  double row(std::size_t) const { return -std::numeric_limits<double>::infinity(); }
  double col(std::size_t) const { return -std::numeric_limits<double>::infinity(); }
  double reach_row(std::size_t) const { return std::numeric_limits<double>::quiet_NaN(); }
  double reach_col(std::size_t) const { return std::numeric_limits<double>::quiet_NaN(); }
};

template <typename Row, typename Col, typename ReachRow, typename ReachCol>
struct Screen {
  static constexpr bool screens = true;
  bool active;
  Row row;
  Col col;
  const bounds::Level* level;
  ReachRow reach_row;
  ReachCol reach_col;
};

template <typename Row, typename Col, typename ReachRow, typename ReachCol>
Screen<Row, Col, ReachRow, ReachCol> screen(bool active, Row row, Col col,
                                            const bounds::Level* level, ReachRow reach_row,
                                            ReachCol reach_col) {
  return {active, row, col, level, reach_row, reach_col};
}

// The weight of a side that does not screen, and its reach.
inline double no_weight(std::size_t) { return std::numeric_limits<double>::infinity(); }
inline double no_reach(std::size_t) { return -std::numeric_limits<double>::infinity(); }

// Whether a pair (p1 x p2 product m) is beyond what either end takes.
template <typename Keep>
bool out_of_reach(const Keep& keep, const double* m, std::size_t p1, std::size_t p2,
                  std::size_t i, std::size_t j) {
  if (keep.level == nullptr) return false;
  const double a = keep.reach_row(i), b = keep.reach_col(j);
  // NaN: that end takes anything
  if (a != a || b != b) return false;
  return keep.level->beyond(m, p1, p2, std::max(a, b));
}

// The f a pair's bound tests, from the squared lengths of the p2 columns
// of its product (p1 x p2): their sum, or for a metric of the largest
// angle (`least`) where p2 <= p1, p2 times the shortest.
inline double bound_f(const double* sq, std::size_t p1, std::size_t p2, bool least) {
  double f = 0.0;
  for (std::size_t c = 0; c < p2; ++c) f += sq[c];
  if (least && p2 > 0 && p2 <= p1 && f == f) {
    double shortest = sq[0];
    for (std::size_t c = 1; c < p2; ++c) shortest = sq[c] < shortest ? sq[c] : shortest;
    return static_cast<double>(p2) * shortest;
  }
  return f;
}

// Whether a pair of f = ||X'Y||_F^2 (p1 x p2) may lie within the distance
// that allows w: f >= k w (NaN: computed, its error then given as ever).
inline bool within_level(double f, std::size_t p1, std::size_t p2, double w) {
  return !(f < static_cast<double>(std::min(p1, p2)) * w);
}

template <typename Put, typename Keep = AllPairs>
inline void block_distances(Engine& engine, const Bases& xs, std::size_t i0, std::size_t i1,
                     const Bases& set, std::size_t j0, std::size_t j1, const PackedRun& run,
                     std::vector<double>& buf, const Metric& metric, Put put,
                     Keep keep = Keep()) {
  product::Basis x[product::max_block];
  bool packed = run.usable && j0 >= run.base && i1 - i0 <= product::max_block;
  std::size_t p_all = 0, p_max = 0;
  for (std::size_t i = i0; i < i1 && packed; ++i) {
    const arma::mat& X = element(xs, i);
    packed = X.n_elem > 0 && X.n_rows == run.packed.rows();
    x[i - i0] = {X.memptr(), X.n_cols};
    p_all += X.n_cols;
    p_max = std::max<std::size_t>(p_max, X.n_cols);
  }
  if (!packed) {
    for (std::size_t i = i0; i < i1; ++i) {
      engine.set_row(element(xs, i));
      for (std::size_t j = j0; j < j1; ++j) put(i, j, engine.distance(element(set, j), metric));
    }
    return;
  }
  // the halves of complex rows, Re X and Im X, for the products of Im X^H Y
  const bool complex = run.complex && engine.is_complex();
  product::Basis xr[product::max_block], xi[product::max_block];
  std::vector<double> row_halves;
  if (complex) {
    const std::size_t n = run.packed.rows(), h = n / 2;
    row_halves.resize(n * p_all);
    double* at = row_halves.data();
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t c = x[i - i0].cols;
      const double* d = x[i - i0].data;
      for (std::size_t b = 0; b < c; ++b) {
        std::copy(d + b * n, d + b * n + h, at + b * h);
        std::copy(d + b * n + h, d + (b + 1) * n, at + h * c + b * h);
      }
      xr[i - i0] = {at, c};
      xi[i - i0] = {at + h * c, c};
      at += n * c;
    }
  }
  const std::size_t limit = std::max<std::size_t>(1, product_chunk_entries / p_all);
  const bool bounded = Keep::screens && keep.active;
  // A search on real bases of a few rows tests f from sums of squares
  // alone (complex ones and longer ones take the whole product first).
  const bool by_squares = bounded && !complex && run.packed.rows() <= sizes::row_block;
  const bool chordal = metric.form == shortcut::Form::chordal;
  // pairs of at most four angles have a second bound from their product
  const bool narrow = bounded && !complex && !chordal && p_max <= 4;
  // a metric of the largest angle tests a pair's shortest column, where
  // its product is square or tall (the bound's f is then k times it)
  const bool by_least = bounded && bounds::largest_only(metric.share);
  // the float sums' error (floats() above), where the block's and the
  // set's columns leave it small beside their sums; else the double sums
  const product::PackedF* floats = by_squares ? run.floats() : nullptr;
  double slack_f = 0.0;
  if (floats != nullptr) {
    const double nx = product::max_column_norm(x, i1 - i0, run.packed.rows()), ny = floats->max_norm();
    slack_f = product::squares_f_error(run.packed.rows(), p_max, nx, ny);
    const double scale = static_cast<double>(p_max) * nx * nx * ny * ny;
    // (columns of at most 2^20 keep every float sum finite)
    if (!(nx <= 0x1p20 && ny <= 0x1p20 && slack_f <= 1e-3 * scale)) floats = nullptr;
  }
  const std::size_t first_chunk = std::max<std::size_t>(1, sizes::open_chunk_entries / p_all);
  std::size_t grown = bounded ? std::min(limit, first_chunk) : limit;
  std::size_t j = j0;
  while (j < j1) {
    const arma::mat& Y = element(set, j);
    if (too_many_elements(static_cast<double>(p_max), static_cast<double>(Y.n_cols))) {
      for (std::size_t i = i0; i < i1; ++i) {
        engine.set_row(element(xs, i));
        put(i, j, engine.distance(Y, metric));
      }
      ++j;
      continue;
    }
    const std::size_t c0 = run.packed.offset(j - run.base);
    // A row's threshold is read once a chunk, so a search's chunks start
    // short and double: a chunk screened against a stale threshold (or none,
    // while a list is not yet full) would get the angles of the many pairs
    // that a few bases more would have turned away. They stay short while
    // some row still takes any pair.
    std::size_t cap = std::min(limit, grown);
    if (bounded) {
      bool open = false;
      for (std::size_t i = i0; i < i1 && !open; ++i) {
        open = !(keep.row(i) > -std::numeric_limits<double>::infinity());
      }
      if (!open) grown = std::min(limit, 2 * grown);
    }
    // the last end whose columns fit the cap (at least one basis), by
    // bisection of the run's offsets
    const std::size_t* const offsets = run.packed.offsets();
    std::size_t end = j + 1;
    if (j + 2 <= j1) {
      const std::size_t* const last =
          std::upper_bound(offsets + (j + 2 - run.base), offsets + (j1 - run.base) + 1, c0 + cap);
      end = std::max(end, static_cast<std::size_t>(last - offsets) - 1 + run.base);
    }
    const std::size_t c1 = run.packed.offset(end - run.base);
    // the chunk's columns of each pair, read once for all its rows, and
    // its widest basis (the offsets are contiguous, the bases are not)
    thread_local std::vector<std::size_t> at;
    at.resize(end - j + 1);
    std::size_t p2_most = 0;
    for (std::size_t t = 0; t <= end - j; ++t) {
      at[t] = offsets[j + t - run.base] - c0;
      if (t > 0) p2_most = std::max(p2_most, at[t] - at[t - 1]);
    }
    if (by_squares) {
      // f of every pair first, from the columns' sums of squares alone;
      // the exact product only of the pairs the bound keeps
      thread_local std::vector<double> pm_store;
      pm_store.resize(p_max * p2_most);
      double* const pm = pm_store.data();
      const std::size_t* const offs = at.data();
      const std::size_t m = end - j;
      // Y's bases all of one width (the usual case): f of a pair is the
      // sum of a fixed number of squares at a fixed stride
      const std::size_t p2_all = offs[m] % m == 0 && offs[m] / m <= 4 ? offs[m] / m : 0;
      bool uniform = p2_all > 0;
      for (std::size_t t = 0; t <= m && uniform; ++t) uniform = offs[t] == t * p2_all;
      // There the sums come first in single precision, twice as many to a
      // vector: a column whose float sum falls short of its threshold by
      // more than their error cannot reach it in double either, and the
      // pairs the float screen keeps get their double sums from their
      // exact products, with the bits of the double tiles. The pairs kept
      // are those the double sums alone keep.
      const bool by_floats = uniform && floats != nullptr;
      const std::size_t s0 = by_floats ? product::squares_start_f(c0) : product::squares_start(c0);
      const std::size_t ld =
          by_floats ? product::squares_width_f(c0, c1) : product::squares_width(c0, c1);
      thread_local std::vector<float> fbuf;
      if (by_floats) {
        fbuf.resize((i1 - i0) * ld);
        product::squares_block_f(x, i1 - i0, *floats, c0, c1, fbuf.data(), ld);
      } else {
        buf.resize((i1 - i0) * ld);
        product::squares_block(x, i1 - i0, run.packed, c0, c1, buf.data(), ld);
      }
      thread_local std::vector<double> wj_store;
      wj_store.resize(m);
      double* const wj = wj_store.data();
      for (std::size_t t = 0; t < m; ++t) wj[t] = keep.col(j + t);
      thread_local std::vector<double> tj_store;
      tj_store.resize(m);
      double* const tj = tj_store.data();
      double tj_of = -1.0;
      bool thresholds_f = false;  // tf_store made for tj_of
      thread_local std::vector<double> tc_store;
      thread_local std::vector<float> tf_store;
      thread_local std::vector<std::size_t> hits, passed;
      const std::size_t yb_bytes = std::min<std::size_t>(run.packed.rows() * p2_most, 32) * sizeof(double);
      const std::size_t vw = by_floats ? product::screen_width_f() : product::screen_width();
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t p1 = x[i - i0].cols;
        const double* sq = by_floats ? nullptr : buf.data() + (i - i0) * ld + (c0 - s0);
        const float* sqf = by_floats ? fbuf.data() + (i - i0) * ld + (c0 - s0) : nullptr;
        engine.set_row(element(xs, i));
        // the distance of a pair the bound keeps, from its product in pm
        const auto finish = [&](std::size_t jj, std::size_t p2) {
          double d = 0.0;
          if (chordal && engine.quick_chordal(pm, p1, p2, d)) {
            put(i, jj, d);
            return;
          }
          if (narrow && out_of_reach(keep, pm, p1, p2, i, jj)) return;
          put(i, jj, engine.distance(element(set, jj), metric, pm));
        };
        // the exact product of a pair the bound keeps, and its distance
        const auto exact = [&](std::size_t jj, std::size_t o, std::size_t p2) {
          if (p1 >= 1 && p1 <= 4 && p2 >= 1 && p2 <= 4) {
            product::multiply_narrow(x[i - i0].data, p1, element(set, jj).memptr(), p2,
                                     run.packed.rows(), pm);
          } else {
            product::multiply(x[i - i0].data, p1, run.packed, c0 + o, c0 + o + p2, pm);
          }
          finish(jj, p2);
        };
        const double wi = keep.row(i);
        const auto fixed = [&](auto width) {
          constexpr std::size_t P = decltype(width)::value;
          const double kk = static_cast<double>(std::min(p1, P));
          // The vector screen tests each column against the pair's
          // threshold over P, taken a little lower: a pair's f (its
          // columns' sum, rounded) can reach a threshold only where some
          // column reaches that share of it, so every pair it passes over
          // is one the test below drops. Its hits get that test.
          constexpr double share = (1.0 / static_cast<double>(P)) * (1.0 - 0x1p-40);
          // the chunk's thresholds, f below both of which drops a pair
          if (kk != tj_of) {
            for (std::size_t t = 0; t < m; ++t) tj[t] = kk * wj[t];
            if (!by_floats) {
              tc_store.resize(m * P);
              for (std::size_t t = 0; t < m; ++t) {
                for (std::size_t c = 0; c < P; ++c) tc_store[t * P + c] = tj[t] * share;
              }
            }
            tj_of = kk;
            thresholds_f = false;
          }
          const double ti = kk * wi;
          const bool shortest = by_least && P <= p1;
          // The float screen takes whole pairs where a vector holds them
          // (a pair's f against its threshold, lowered by the float sums'
          // error and their sum's rounding), else columns (against the
          // share above, lowered by that error).
          const auto by_pairs = by_floats ? product::screen_pairs(P, shortest) : nullptr;
          // (the float sum of a pair's columns is within 2^-21 of theirs)
          const double over = by_pairs == nullptr ? share : shortest ? 1.0 / static_cast<double>(P) : 1.0;
          const double less = by_pairs == nullptr || shortest ? slack_f : static_cast<double>(P) * slack_f;
          const double rel = by_pairs == nullptr || shortest ? 0x1p-22 : 0x1p-20;
          const auto lowered = [over, less, rel](double t) {
            return product::float_below(t * over - less, rel);
          };
          if (by_floats && !thresholds_f) {
            tf_store.resize(m * P);
            for (std::size_t t = 0; t < m; ++t) {
              const float low = lowered(tj[t]);
              for (std::size_t c = 0; c < P; ++c) tf_store[t * P + c] = low;
            }
            thresholds_f = true;
          }
          const auto f_of = [shortest](const double* q) {
            double f = q[0];
            if (shortest) {
              double least = f;
              for (std::size_t c = 1; c < P; ++c) {
                f += q[c];
                least = q[c] < least ? q[c] : least;
              }
              // NaN stays NaN, and is computed
              return f == f ? static_cast<double>(P) * least : f;
            }
            for (std::size_t c = 1; c < P; ++c) f += q[c];
            return f;
          };
          const auto test = [&](std::size_t t) {
            if (by_floats) {
              // the float sums' f, raised by their error, below both
              // thresholds: the double f is too
              const float* qf = sqf + t * P;
              double fs = qf[0], least = qf[0];
              for (std::size_t c = 1; c < P; ++c) {
                fs += qf[c];
                least = qf[c] < least ? qf[c] : least;
              }
              const double up = (shortest ? static_cast<double>(P) * (least + slack_f)
                                           : fs + static_cast<double>(P) * slack_f) *
                                (1.0 + 0x1p-50);
              if (up < ti && up < tj[t]) return;
              // else the pair's double sums, from its exact product, once
              // the row's screen is through and its bases are on their way
              // to the cache
              passed.push_back(t);
              const char* const y = reinterpret_cast<const char*>(element(set, j + t).memptr());
              for (std::size_t b = 0; b < yb_bytes; b += 64) __builtin_prefetch(y + b);
              return;
            }
            const double f = f_of(sq + t * P);
            if (!(f < ti) || !(f < tj[t])) exact(j + t, t * P, P);
          };
          const auto confirm = [&](std::size_t t) {
            if (p1 >= 1 && p1 <= 4) {
              product::multiply_narrow(x[i - i0].data, p1, element(set, j + t).memptr(), P,
                                       run.packed.rows(), pm);
            } else {
              product::multiply(x[i - i0].data, p1, run.packed, c0 + t * P, c0 + t * P + P, pm);
            }
            double q[P];
            product::product_squares(pm, p1, P, q);
            const double f = f_of(q);
            if (!(f < ti) || !(f < tj[t])) finish(j + t, P);
          };
          passed.clear();
          const std::size_t cols = m * P;
          hits.resize(cols / vw + 1);
          const std::size_t h =
              by_pairs != nullptr ? by_pairs(sqf, tf_store.data(), lowered(ti), cols, hits.data())
              : by_floats ? product::screen_f(sqf, tf_store.data(), lowered(ti), cols, hits.data())
                          : product::screen(sq, tc_store.data(), ti * share, cols, hits.data());
          std::size_t next = 0;  // the first pair not yet tested
          for (std::size_t q = 0; q < h; ++q) {
            // the pairs with a column in the vector
            const std::size_t s = hits[q], t1 = std::min(m, (s + vw - 1) / P + 1);
            for (std::size_t t = std::max(next, s / P); t < t1; ++t) test(t);
            next = std::max(next, t1);
          }
          // and those with a column past the whole vectors
          for (std::size_t t = std::max(next, cols / vw * vw / P); t < m; ++t) test(t);
          for (std::size_t t : passed) confirm(t);
        };
        switch (uniform ? p2_all : 0) {
          case 1: fixed(std::integral_constant<std::size_t, 1>()); break;
          case 2: fixed(std::integral_constant<std::size_t, 2>()); break;
          case 3: fixed(std::integral_constant<std::size_t, 3>()); break;
          case 4: fixed(std::integral_constant<std::size_t, 4>()); break;
          default:
            for (std::size_t t = 0; t < m; ++t) {
              const std::size_t o = offs[t], p2 = offs[t + 1] - o;
              const double f = bound_f(sq + o, p1, p2, by_least);
              if (within_level(f, p1, p2, std::min(wi, wj[t]))) exact(j + t, o, p2);
            }
        }
      }
      j = end;
      continue;
    }
    const std::size_t size = p_all * (c1 - c0);
    buf.resize(complex ? 3 * size : size);
    product::multiply_block(x, i1 - i0, run.packed, c0, c1, buf.data());
    if (complex) {
      // Im X^H Y = Re X' Im Y - Im X' Re Y, as the pair's own step forms it
      product::multiply_block(xr, i1 - i0, run.im, c0, c1, buf.data() + size);
      product::multiply_block(xi, i1 - i0, run.re, c0, c1, buf.data() + 2 * size);
      complex::imaginary(buf.data() + size, buf.data() + 2 * size, size);
    }
    // a bounded search: each column's sum of squares, in one pass over the
    // row's products, so that a pair's f is the sum of its columns'
    thread_local std::vector<double> squares;
    if (bounded) squares.resize(c1 - c0);
    const double* m = buf.data();
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t p1 = x[i - i0].cols;
      engine.set_row(element(xs, i));
      if (bounded) bounds::column_squares(m, p1, c1 - c0, squares.data());
      for (std::size_t jj = j; jj < end; ++jj) {
        const std::size_t o = at[jj - j], p2 = at[jj - j + 1] - o;
        const double* mj = m + p1 * o;
        if (bounded) {
          const double f = bound_f(squares.data() + o, p1, p2, by_least);
          if (!within_level(f, p1, p2, std::min(keep.row(i), keep.col(jj)))) continue;
        }
        double d = 0.0;
        if (complex) {
          if (chordal && engine.quick_complex_chordal(mj, mj + size, p1, p2, d)) {
            put(i, jj, d);
            continue;
          }
          put(i, jj, engine.distance(element(set, jj), metric, mj, mj + size));
          continue;
        }
        if (chordal && engine.quick_chordal(mj, p1, p2, d)) {
          put(i, jj, d);
          continue;
        }
        if (narrow && out_of_reach(keep, mj, p1, p2, i, jj)) continue;
        put(i, jj, engine.distance(element(set, jj), metric, mj));
      }
      m += p1 * (c1 - c0);
    }
    j = end;
  }
}

// Distances of basis i of `xs` to the bases j0..j1-1 of `set`, handed to
// put(j, d) in order.
template <typename Put>
inline void row_distances(Engine& engine, const Bases& xs, std::size_t i, const Bases& set,
                   std::size_t j0, std::size_t j1, const PackedRun& run,
                   std::vector<double>& buf, const Metric& metric, Put put) {
  block_distances(engine, xs, i, i + 1, set, j0, j1, run, buf, metric,
                  [&put](std::size_t, std::size_t j, double d) { put(j, d); });
}

inline std::size_t widest(const Bases& set) {
  std::size_t cols = 0;
  for (const arma::mat& X : set) cols = std::max<std::size_t>(cols, X.n_cols);
  return cols;
}

// Rows first..end-1 of `set` cut into blocks for block_distances(): about
// 48 columns of X a block (the kernel then reuses each packed panel that
// often), at most product::max_block rows, and blocks small enough that
// every thread still has several. Where some product could be too large
// to hold, one row a block, so that the first failing pair is the first
// in row order. Returns the first row of every block and, last, end.
inline std::vector<std::size_t> row_blocks(const Bases& set, std::size_t first, std::size_t end,
                                    std::size_t other_cols, int threads) {
  const std::size_t spread = (end - first) / (4 * static_cast<std::size_t>(std::max(threads, 1)));
  std::size_t most = std::max<std::size_t>(1, std::min(product::max_block, spread));
  if (too_many_elements(static_cast<double>(widest(set)), static_cast<double>(other_cols))) {
    most = 1;
  }
  std::vector<std::size_t> starts;
  for (std::size_t i = first; i < end;) {
    starts.push_back(i);
    std::size_t cols = 0, count = 0;
    while (i < end && count < most && cols < sizes::block_columns) {
      cols += element(set, i).n_cols;
      ++count;
      ++i;
    }
  }
  starts.push_back(end);
  return starts;
}

// The within-set pairs of rows first..end-1, a block of rows a task: the
// pairs within the block row by row, then the block against every later
// basis; put(i, j, d) for each pair i < j.
template <typename Put, typename Keep = AllPairs>
inline void within_blocks(const Bases& data, std::size_t first, std::size_t end, Arithmetic accurate,
                   int threads, const Metric& metric, Put put, const PackedRun* packed = nullptr,
                   Keep keep = Keep()) {
  const std::size_t N = data.size();
  const bool reuse = packed != nullptr && !accurate.complex;
  const PackedRun own(data, reuse ? N : first + 1, threads, accurate && accurate.complex);
  const PackedRun& run = reuse ? *packed : own;
  const std::vector<std::size_t> blocks = row_blocks(data, first, end, widest(data), threads);
  threads::run(blocks.size() - 1, threads, [&]() {
    return [&, engine = Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      const std::size_t i0 = blocks[task], i1 = blocks[task + 1];
      for (std::size_t i = i0; i + 1 < i1; ++i) {
        block_distances(engine, data, i, i + 1, data, i + 1, i1, run, buf, metric, put, keep);
      }
      block_distances(engine, data, i0, i1, data, i1, N, run, buf, metric, put, keep);
    };
  });
}

}  // namespace detail


// Within one set: rows first..last, each with the later bases, in "dist"
// order from out[0].
inline void within(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
            Arithmetic accurate, int threads, double* out,
            const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N < 2 || first > last) return;
  const std::size_t end = std::min(last, N - 2) + 1;  // rows with pairs: first..end-1
  if (first >= end) return;
  const std::uint64_t start = dist_offset(N, first);
  detail::within_blocks(data, first, end, accurate, threads, metric,
                [out, start, N](std::size_t i, std::size_t j, double d) {
                  out[dist_offset(N, i) - start + (j - i - 1)] = d;
                }, packed);
}

// Between two sets: rows first..last of data1 with all of data2; entry
// (i, j) goes to out[(i - first) + j * ld].
inline void between(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
             const std::string& name, Arithmetic accurate, int threads, double* out,
             std::size_t ld, const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data2.size();
  if (N == 0 || first > last) return;
  const bool reuse = packed != nullptr && !accurate.complex;
  const detail::PackedRun own(data2, reuse ? N : 0, threads, accurate && accurate.complex);
  const detail::PackedRun& run = reuse ? *packed : own;
  // blocks of rows a task, which also keeps threads from sharing the cache
  // lines they write
  const std::vector<std::size_t> blocks = detail::row_blocks(data1, first, last + 1, detail::widest(data2), threads);
  threads::run(blocks.size() - 1, threads, [&]() {
    return [&, engine = detail::Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      detail::block_distances(engine, data1, blocks[task], blocks[task + 1], data2, 0, N, run, buf, metric,
                      [out, first, ld](std::size_t i, std::size_t j, double d) {
                        out[(i - first) + j * ld] = d;
                      });
    };
  });
}

// Paired: element i of data1 with element i of data2 for i = first..last,
// to out[i - first].
inline void paired(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
            const std::string& name, Arithmetic accurate, int threads, double* out) {
  const Metric& metric = checked_metric(name);
  if (first > last) return;
  const std::size_t tasks = (last - first + 1 + detail::pairs_per_task - 1) / detail::pairs_per_task;
  threads::run(tasks, threads, [&]() {
    return [&, engine = detail::Engine(accurate)](std::size_t task) mutable {
      const std::size_t from = first + task * detail::pairs_per_task;
      const std::size_t stop = std::min(from + detail::pairs_per_task, last + 1);
      for (std::size_t i = from; i < stop; ++i) {
        engine.set_row(detail::element(data1, i));
        out[i - first] = engine.distance(detail::element(data2, i), metric);
      }
    };
  });
}

namespace detail {

// The shape of the whole set a prepared run packs, found once: every block
// of every call on it would otherwise read all its bases again.
inline const SetShape& shape_of(const PackedRun& run, const Bases& set) {
  std::call_once(run.shape_once, [&]() { run.shape = set_shape(set); });
  return run.shape;
}

// The widest basis of a searched set: from the shape of the prepared run
// of all of it where it has one (found once; a single query would
// otherwise read every basis for it), else from the set.
inline std::size_t widest_of(const Bases& set, const PackedRun* packed) {
  if (packed != nullptr && packed->usable && packed->base == 0 &&
      packed->packed.count() == set.size()) {
    const SetShape& s = shape_of(*packed, set);
    if (s.usable) return s.most;
  }
  return widest(set);
}

// The bound of a search over the sets given (null ones skipped): none where
// their bases differ in rows, or some has no columns, nor for complex bases
// (the stacked halves' product is not X^H Y). `packed`, a prepared run of
// all of `b` (or, without b, of a), lends its shape.
inline bounds::Level search_level(const Metric& metric, Arithmetic accurate, const Bases* a,
                                  const Bases* b = nullptr, const PackedRun* packed = nullptr) {
  if (accurate.complex || !accurate || !accurate.bounded) return bounds::Level();
  const Bases* whole = b != nullptr ? b : a;
  const bool lent = packed != nullptr && packed->usable && packed->base == 0 &&
                    packed->packed.count() == whole->size();
  SetShape s;
  bool any = false;
  for (const Bases* set : {a, b}) {
    if (set == nullptr) continue;
    const SetShape t = lent && set == whole ? shape_of(*packed, *set) : set_shape(*set);
    if (!t.usable) {
      if (!set->empty()) return bounds::Level();
      continue;
    }
    if (any && t.n != s.n) return bounds::Level();
    s.fewest = any ? std::min(s.fewest, t.fewest) : t.fewest;
    s.most = std::max(s.most, t.most);
    s.apart = std::max(s.apart, t.apart);
    s.n = t.n;
    any = true;
  }
  if (!any) return bounds::Level();
  return bounds::Level(metric.share, accurate, s.n, s.fewest, s.most, s.apart, metric.least);
}

// Rows first..last of a within-set search, checked as knn_rows() and
// radius_rows() take them: the rows with pairs end at `end`.
inline bool within_rows(std::size_t N, std::size_t first, std::size_t last, std::size_t& end) {
  if (N < 2 || first > last) return false;
  end = std::min(last, N - 2) + 1;
  return first < end;
}

// A few queries against many bases: each row is cut into pieces so that
// every thread has work.
inline std::size_t query_pieces(std::size_t rows, std::size_t N, int threads) {
  const std::size_t want = 4 * static_cast<std::size_t>(std::max(threads, 1));
  if (threads > 1 && rows < want) {
    return std::max<std::size_t>(1, std::min((want + rows - 1) / rows, N / 256));
  }
  return 1;
}

}  // namespace detail

// Candidates from rows first..last of the within-set matrix: each pair is
// computed once and offered to both of its ends. Element e goes to list
// e - from (from <= first, and the lists reach the last element); an
// element's index is origin + 1 + its position. In double precision a pair
// whose bound (bounds.h) puts it beyond the current k-th distance of both
// its ends is dropped before its angles: the lists are the same.
inline void knn_rows(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
              Arithmetic accurate, int threads, knn::Lists& lists, std::size_t from, double origin,
              const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N < 2 || first > last) return;
  // the lists reach from the block's first row to the last element
  if (from > first || from + lists.count() < N) fail_logic(field_index_out_of_bounds);
  std::size_t end = 0;
  if (!detail::within_rows(N, first, last, end)) return;
  const bounds::Level level = detail::search_level(metric, accurate, &data, nullptr, packed);
  // one pair, both of its ends
  const auto put = [&lists, from, origin](std::size_t i, std::size_t j, double d) {
    lists.offer(i - from, d, origin + static_cast<double>(j + 1));
    lists.offer(j - from, d, origin + static_cast<double>(i + 1));
  };
  if (!level.active()) {
    detail::within_blocks(data, first, end, accurate, threads, metric, put, packed);
    return;
  }
  lists.watch(level);
  const auto weight = [&lists, from](std::size_t e) { return lists.weight(e - from); };
  const auto reach = [&lists, from](std::size_t e) { return lists.reach(e - from); };
  detail::within_blocks(data, first, end, accurate, threads, metric, put, packed,
                        detail::screen(true, weight, weight, &level, reach, reach));
}

// Queries first..last against every basis of `data`: query q goes to list
// q - first, the basis at position j with index origin + 1 + j; pairs
// dropped by their bound as above.
inline void knn_query_rows(const Bases& query, const Bases& data, std::size_t first, std::size_t last,
                    const std::string& name, Arithmetic accurate, int threads, knn::Lists& lists,
                    double origin, const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N == 0 || first > last) return;
  const std::size_t rows = last - first + 1;
  if (lists.count() < rows) fail_logic(field_index_out_of_bounds);
  // Packing costs about what one row's products cost: worth it only for
  // several rows (the bits are the same either way).
  const bool reuse = packed != nullptr && !accurate.complex;
  const detail::PackedRun own(data, rows >= 4 && !reuse ? 0 : N, threads,
                              accurate && accurate.complex);
  const detail::PackedRun& run = reuse ? *packed : own;
  const bounds::Level level = detail::search_level(metric, accurate, &query, &data, packed);
  if (level.active()) lists.watch(level);
  const bool bounded = level.active();
  // Queries in groups of rows, as the within-set blocks (the bound's tile
  // takes several bases of X at once); a few groups against many bases
  // are cut into pieces so that every thread has work. The lists take the
  // pieces in any order.
  const std::vector<std::size_t> groups =
      detail::row_blocks(query, first, last + 1, detail::widest_of(data, packed), 1);
  const std::size_t count = groups.size() - 1;
  const std::size_t pieces = detail::query_pieces(count, N, threads);
  threads::run(count * pieces, threads, [&]() {
    return [&, engine = detail::Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      const std::size_t g = task / pieces, piece = task % pieces;
      const std::size_t j0 = N * piece / pieces, j1 = N * (piece + 1) / pieces;
      detail::block_distances(
          engine, query, groups[g], groups[g + 1], data, j0, j1, run, buf, metric,
          [&lists, first, origin](std::size_t i, std::size_t j, double d) {
            lists.offer(i - first, d, origin + static_cast<double>(j + 1));
          },
          detail::screen(bounded, [&lists, first](std::size_t i) { return lists.weight(i - first); },
                         detail::no_weight, &level,
                         [&lists, first](std::size_t i) { return lists.reach(i - first); },
                         detail::no_reach));
    };
  });
}

// Every pair within distance r (d <= r) among rows first..last of the
// within-set matrix, as triples (i, j, d) with i < j the indices origin + 1
// + position, appended to `hits` (each pair once; it serves both ends).
// The same bound drops pairs before their angles; the order of the triples
// is that of the pairs. `packed`, a run of the whole set packed before,
// is read instead of packing the later bases again.
inline void radius_rows(const Bases& data, std::size_t first, std::size_t last,
                        const std::string& name, Arithmetic accurate, int threads, double r,
                        double origin, std::vector<double>& hits,
                        const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  std::size_t end = 0;
  if (!detail::within_rows(data.size(), first, last, end)) return;
  const bounds::Level level = detail::search_level(metric, accurate, &data, nullptr, packed);
  const double w = level(r);
  const std::size_t N = data.size();
  const bool reuse = packed != nullptr && !accurate.complex;
  const detail::PackedRun own(data, reuse ? N : first + 1, threads, accurate && accurate.complex);
  const detail::PackedRun& run = reuse ? *packed : own;
  const std::vector<std::size_t> blocks =
      detail::row_blocks(data, first, end, detail::widest(data), threads);
  std::vector<std::vector<double>> found(blocks.size() - 1);
  threads::run(blocks.size() - 1, threads, [&]() {
    return [&, engine = detail::Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      std::vector<double>& out = found[task];
      const auto put = [&out, r, origin](std::size_t i, std::size_t j, double d) {
        if (!(d <= r)) return;
        out.push_back(origin + static_cast<double>(i + 1));
        out.push_back(origin + static_cast<double>(j + 1));
        out.push_back(d);
      };
      const auto keep = detail::screen(level.active(), [w](std::size_t) { return w; },
                                       detail::no_weight, &level,
                                       [r](std::size_t) { return r; }, detail::no_reach);
      const std::size_t i0 = blocks[task], i1 = blocks[task + 1];
      for (std::size_t i = i0; i + 1 < i1; ++i) {
        detail::block_distances(engine, data, i, i + 1, data, i + 1, i1, run, buf, metric, put,
                                keep);
      }
      detail::block_distances(engine, data, i0, i1, data, i1, N, run, buf, metric, put, keep);
    };
  });
  for (const std::vector<double>& f : found) hits.insert(hits.end(), f.begin(), f.end());
}

// Queries first..last against every basis of `data` within distance r:
// triples (q, j, d), q the query's place in the block (from 1) and j
// origin + 1 + the basis's position, in the order of the pairs; `packed`
// as for knn_query_rows().
inline void radius_query_rows(const Bases& query, const Bases& data, std::size_t first,
                              std::size_t last, const std::string& name, Arithmetic accurate,
                              int threads, double r, double origin, std::vector<double>& hits,
                              const detail::PackedRun* packed = nullptr) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N == 0 || first > last) return;
  const std::size_t rows = last - first + 1;
  const bounds::Level level = detail::search_level(metric, accurate, &query, &data, packed);
  const double w = level(r);
  // packed here only for several rows, as for knn_query_rows()
  const bool reuse = packed != nullptr && !accurate.complex;
  const detail::PackedRun own(data, rows >= 4 && !reuse ? 0 : N, threads,
                              accurate && accurate.complex);
  const detail::PackedRun& run = reuse ? *packed : own;
  // in groups of rows and pieces, as for knn_query_rows()
  const std::vector<std::size_t> groups =
      detail::row_blocks(query, first, last + 1, detail::widest_of(data, packed), 1);
  const std::size_t count = groups.size() - 1;
  const std::size_t pieces = detail::query_pieces(count, N, threads);
  std::vector<std::vector<double>> found(count * pieces);
  threads::run(count * pieces, threads, [&]() {
    return [&, engine = detail::Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      const std::size_t g = task / pieces, piece = task % pieces;
      const std::size_t j0 = N * piece / pieces, j1 = N * (piece + 1) / pieces;
      std::vector<double>& out = found[task];
      detail::block_distances(
          engine, query, groups[g], groups[g + 1], data, j0, j1, run, buf, metric,
          [&out, r, origin, first](std::size_t i, std::size_t j, double d) {
            if (!(d <= r)) return;
            out.push_back(static_cast<double>(i - first + 1));
            out.push_back(origin + static_cast<double>(j + 1));
            out.push_back(d);
          },
          detail::screen(level.active(), [w](std::size_t) { return w; }, detail::no_weight,
                         &level, [r](std::size_t) { return r; }, detail::no_reach));
    };
  });
  for (const std::vector<double>& f : found) hits.insert(hits.end(), f.begin(), f.end());
}

// Lists of hits (i, j, d) gathered into each element's neighbours, sorted
// by (distance, index): `count` elements, element e at index base + 1 + e;
// within a set (both) each triple also serves j. Returns, per element, the
// start of its run in id and dist (count + 1 offsets).
inline std::vector<std::size_t> radius_lists(const std::vector<const double*>& runs,
                                             const std::vector<std::size_t>& lengths,
                                             std::size_t count, bool both,
                                             std::vector<double>& id, std::vector<double>& dist) {
  std::vector<std::size_t> start(count + 1, 0);
  const auto each = [&](auto f) {
    for (std::size_t c = 0; c < runs.size(); ++c) {
      const double* h = runs[c];
      for (std::size_t t = 0; t + 2 < lengths[c]; t += 3) {
        const double i = h[t], j = h[t + 1], d = h[t + 2];
        if (!(i >= 1.0 && i <= static_cast<double>(count)) ||
            (both && !(j >= 1.0 && j <= static_cast<double>(count)))) {
          fail_logic(field_index_out_of_bounds);
        }
        f(static_cast<std::size_t>(i) - 1, j, d);
        if (both) f(static_cast<std::size_t>(j) - 1, i, d);
      }
    }
  };
  each([&](std::size_t e, double, double) { ++start[e + 1]; });
  for (std::size_t e = 0; e < count; ++e) start[e + 1] += start[e];
  id.resize(start[count]);
  dist.resize(start[count]);
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  each([&](std::size_t e, double j, double d) {
    id[at[e]] = j;
    dist[at[e]] = d;
    ++at[e];
  });
  std::vector<std::pair<double, double>> run;
  for (std::size_t e = 0; e < count; ++e) {
    run.clear();
    for (std::size_t s = start[e]; s < start[e + 1]; ++s) run.emplace_back(dist[s], id[s]);
    std::sort(run.begin(), run.end());
    for (std::size_t s = start[e]; s < start[e + 1]; ++s) {
      dist[s] = run[s - start[e]].first;
      id[s] = run[s - start[e]].second;
    }
  }
  return start;
}

// The code that forms the products here: "scalar", "avx2" or "avx512".
inline const char* product_path() { return product::name(product::resolve(product::Path::automatic)); }
}  // namespace velmora

#endif
