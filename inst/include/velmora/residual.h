// B = S - L C and the sum of the squares of B's entries: with C = L'S, the
// part of the columns of S orthogonal to the span of L, whose singular
// values are the sines of the small angles (nearly identical bases take
// this path for every pair).
//
// Entry (i, b) of B is S(i, b) - C(0, b) L(i, 0) - C(1, b) L(i, 1) - ..., in
// that order, every product rounded on its own; the squares of column b go
// to lane i % 4, the lanes are combined as (0 + 1) + (2 + 3) and the columns
// added in order. Every path's kernel (simd.h) keeps that order, so all
// give the same bits.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_RESIDUAL_H
#define VELMORA_RESIDUAL_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "simd.h"

namespace velmora {
namespace residual {

namespace detail {

// Rows taken at a time (sizes.h): a multiple of the widest path's step, so
// that the lanes get their rows in the same order on every path.
inline std::size_t chunk_rows(std::size_t pl) {
  const std::size_t r = (sizes::residual_chunk_doubles / (pl + 1)) / sizes::residual_row_step *
                        sizes::residual_row_step;
  return r < sizes::residual_min_rows ? sizes::residual_min_rows : r;
}

}  // namespace detail

// B = S - L C and its sum of squares, for S and B n x k, L n x pl (leading
// dimension n) and C pl x k read as c[a * c_row + b * c_col] (so that C may
// be a matrix or the transpose of one). B may be null: the sum alone.
// Rows go a run at a time, every column's lanes carried from one run to
// the next.
inline double form(const double* S, const double* L, std::size_t n, std::size_t pl,
                   std::size_t k, const double* c, std::size_t c_row, std::size_t c_col,
                   double* B, simd::Path path = simd::Path::automatic) {
  const std::size_t step = detail::chunk_rows(pl);
  const simd::Kernels& kernels = simd::kernels(path);
  // four lanes for every column
  double kept[4 * 32];
  std::vector<double> more;
  double* lanes = kept;
  if (k > 32) {
    more.assign(4 * k, 0.0);
    lanes = more.data();
  } else {
    std::fill(lanes, lanes + 4 * k, 0.0);
  }
  double(*lane)[4] = reinterpret_cast<double(*)[4]>(lanes);
  for (std::size_t r0 = 0; r0 < n; r0 += step) {
    const std::size_t rows = std::min(step, n - r0);
    for (std::size_t b0 = 0; b0 < k; b0 += sizes::residual_width) {
      const std::size_t w = std::min<std::size_t>(sizes::residual_width, k - b0);
      double* out = B != nullptr ? B + b0 * n + r0 : nullptr;
      kernels.residual[w](S + b0 * n + r0, L + r0, rows, n, pl, c + b0 * c_col, c_row, c_col,
                          out, lane + b0);
    }
  }
  double total = 0.0;
  for (std::size_t b = 0; b < k; ++b) total += (lane[b][0] + lane[b][1]) + (lane[b][2] + lane[b][3]);
  return total;
}

}  // namespace residual
}  // namespace velmora

#endif  // VELMORA_RESIDUAL_H
