// The blocks of pairs of every kind (within one set, between two, paired,
// nearest neighbours), each row's products formed a chunk of bases at a
// time and shared out to the pool's threads.
#ifndef VELMORA_BLOCKS_H
#define VELMORA_BLOCKS_H

#include "config.h"
#include "engine.h"
#include "errors.h"
#include "knn.h"
#include "metrics.h"
#include "product.h"
#include "threads.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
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

// A run of bases packed once per call for the product kernel, when they
// all have the same number of rows (otherwise every pair goes its own way,
// and the first mismatch gives its usual error); the threads of the call
// share the packing.
// Complex bases ([Re; Im]) pack the halves Re Y and Im Y of each as well,
// whose products give Im X^H Y a block at a time (complex::imaginary()) as
// the first give Re X^H Y.
struct PackedRun {
  product::Packed packed, re, im;
  std::vector<double> halves_store;
  std::size_t base = 0;
  bool usable = false, complex = false;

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
template <typename Put>
inline void block_distances(Engine& engine, const Bases& xs, std::size_t i0, std::size_t i1,
                     const Bases& set, std::size_t j0, std::size_t j1, const PackedRun& run,
                     std::vector<double>& buf, const Metric& metric, Put put) {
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
    std::size_t end = j + 1;
    while (end < j1 && run.packed.offset(end + 1 - run.base) - c0 <= limit) ++end;
    const std::size_t c1 = run.packed.offset(end - run.base);
    const std::size_t size = p_all * (c1 - c0);
    buf.resize(complex ? 3 * size : size);
    product::multiply_block(x, i1 - i0, run.packed, c0, c1, buf.data());
    if (complex) {
      // Im X^H Y = Re X' Im Y - Im X' Re Y, as the pair's own step forms it
      product::multiply_block(xr, i1 - i0, run.im, c0, c1, buf.data() + size);
      product::multiply_block(xi, i1 - i0, run.re, c0, c1, buf.data() + 2 * size);
      complex::imaginary(buf.data() + size, buf.data() + 2 * size, size);
    }
    const double* m = buf.data();
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t p1 = x[i - i0].cols;
      engine.set_row(element(xs, i));
      const bool chordal = metric.form == shortcut::Form::chordal;
      for (std::size_t jj = j; jj < end; ++jj) {
        const double* mj = m + p1 * (run.packed.offset(jj - run.base) - c0);
        const std::size_t p2 = run.packed.offset(jj + 1 - run.base) -
                               run.packed.offset(jj - run.base);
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
template <typename Put>
inline void within_blocks(const Bases& data, std::size_t first, std::size_t end, Arithmetic accurate,
                   int threads, const Metric& metric, Put put) {
  const std::size_t N = data.size();
  const PackedRun run(data, first + 1, threads, accurate && accurate.complex);
  const std::vector<std::size_t> blocks = row_blocks(data, first, end, widest(data), threads);
  threads::run(blocks.size() - 1, threads, [&]() {
    return [&, engine = Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      const std::size_t i0 = blocks[task], i1 = blocks[task + 1];
      for (std::size_t i = i0; i + 1 < i1; ++i) {
        block_distances(engine, data, i, i + 1, data, i + 1, i1, run, buf, metric, put);
      }
      block_distances(engine, data, i0, i1, data, i1, N, run, buf, metric, put);
    };
  });
}

}  // namespace detail


// Within one set: rows first..last, each with the later bases, in "dist"
// order from out[0].
inline void within(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
            Arithmetic accurate, int threads, double* out) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N < 2 || first > last) return;
  const std::size_t end = std::min(last, N - 2) + 1;  // rows with pairs: first..end-1
  if (first >= end) return;
  const std::uint64_t start = dist_offset(N, first);
  detail::within_blocks(data, first, end, accurate, threads, metric,
                [out, start, N](std::size_t i, std::size_t j, double d) {
                  out[dist_offset(N, i) - start + (j - i - 1)] = d;
                });
}

// Between two sets: rows first..last of data1 with all of data2; entry
// (i, j) goes to out[(i - first) + j * ld].
inline void between(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
             const std::string& name, Arithmetic accurate, int threads, double* out,
             std::size_t ld) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data2.size();
  if (N == 0 || first > last) return;
  const detail::PackedRun run(data2, 0, threads, accurate && accurate.complex);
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

// Candidates from rows first..last of the within-set matrix: each pair is
// computed once and offered to both of its ends. Element e goes to list
// e - from (from <= first, and the lists reach the last element); an
// element's index is origin + 1 + its position.
inline void knn_rows(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
              Arithmetic accurate, int threads, knn::Lists& lists, std::size_t from, double origin) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N < 2 || first > last) return;
  // the lists reach from the block's first row to the last element
  if (from > first || from + lists.count() < N) fail_logic(field_index_out_of_bounds);
  const std::size_t end = std::min(last, N - 2) + 1;  // rows with pairs: first..end-1
  if (first >= end) return;
  // one pair, both of its ends
  detail::within_blocks(data, first, end, accurate, threads, metric,
                [&lists, from, origin](std::size_t i, std::size_t j, double d) {
                  lists.offer(i - from, d, origin + static_cast<double>(j + 1));
                  lists.offer(j - from, d, origin + static_cast<double>(i + 1));
                });
}

// Queries first..last against every basis of `data`: query q goes to list
// q - first, the basis at position j with index origin + 1 + j.
inline void knn_query_rows(const Bases& query, const Bases& data, std::size_t first, std::size_t last,
                    const std::string& name, Arithmetic accurate, int threads, knn::Lists& lists,
                    double origin) {
  const Metric& metric = checked_metric(name);
  const std::size_t N = data.size();
  if (N == 0 || first > last) return;
  const std::size_t rows = last - first + 1;
  if (lists.count() < rows) fail_logic(field_index_out_of_bounds);
  // Packing costs about what one row's products cost: worth it only for
  // several rows (the bits are the same either way).
  const detail::PackedRun run(data, rows >= 4 ? 0 : N, threads, accurate && accurate.complex);
  // A few queries against many bases: each row is cut into pieces so that
  // every thread has work; the lists take the pieces in any order.
  std::size_t pieces = 1;
  const std::size_t want = 4 * static_cast<std::size_t>(std::max(threads, 1));
  if (threads > 1 && rows < want) {
    pieces = std::max<std::size_t>(1, std::min((want + rows - 1) / rows, N / 256));
  }
  threads::run(rows * pieces, threads, [&]() {
    return [&, engine = detail::Engine(accurate), buf = std::vector<double>()](std::size_t task) mutable {
      const std::size_t q = task / pieces, piece = task % pieces;
      const std::size_t j0 = N * piece / pieces, j1 = N * (piece + 1) / pieces;
      detail::row_distances(engine, query, first + q, data, j0, j1, run, buf, metric,
                    [&lists, q, origin](std::size_t j, double d) {
                      lists.offer(q, d, origin + static_cast<double>(j + 1));
                    });
    };
  });
}

// The code that forms the products here: "scalar", "avx2" or "avx512".
inline const char* product_path() { return product::name(product::resolve(product::Path::automatic)); }
}  // namespace velmora

#endif
