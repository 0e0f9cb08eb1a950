// Products X'Y of bases whose every entry is the sum over the rows, in row
// order, of separately rounded products, starting from +0: the bits the
// reference BLAS gives (dgemm and dgemv with 'T'), whatever BLAS is loaded,
// and the same bits on every path below. Vectorised across output entries
// only, never along a sum, and never a fused multiply-add: each product
// passes an empty asm statement before its add, so that no compiler flag
// (-ffp-contract=fast, -march=native) can fuse the two. The tiles are the
// path's (simd.h); this file packs the columns and cuts the work into them.
// Plain C++: knows nothing of R or Armadillo. No mutable global state but
// the path chosen once (thread-safe static), so it is re-entrant.
#ifndef VELMORA_PRODUCT_H
#define VELMORA_PRODUCT_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "simd.h"

namespace velmora {
namespace product {

// The path of the products (and of every other kernel): see simd.h.
using simd::Path;
using simd::available;
using simd::widest;
using simd::resolve;
using simd::name;

using sizes::row_block;
using sizes::max_block;

// One basis: n rows (the packing's), cols columns, column-major.
struct Basis {
  const double* data;
  std::size_t cols;
};

// A vector's storage that new elements leave unwritten: a packing writes
// every element itself, so that its pages are first touched there (on
// whichever threads fill it) and not zeroed once beforehand.
template <typename T>
struct Unwritten : std::allocator<T> {
  template <typename U>
  struct rebind {
    typedef Unwritten<U> other;
  };
  Unwritten() = default;
  template <typename U>
  Unwritten(const Unwritten<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Columns of several bases side by side, packed once so that every later
// product reads them as contiguous streams: panels of 8 columns, each
// panel row by row (row l of a panel: its 8 values together, one cache
// line), the last panel padded with zeros.
class Packed {
 public:
  static const std::size_t width = sizes::panel_width;

  // Packs count bases of n rows each; basis j gets columns
  // [offset(j), offset(j + 1)).
  void pack(std::size_t n, const Basis* bases, std::size_t count) {
    shape(n, bases, count);
    fill(bases, 0, panels());
  }

  // pack() in two steps, so that threads can share the second: the layout
  // (nothing written yet), then panels [q0, q1) from the same bases.
  void shape(std::size_t n, const Basis* bases, std::size_t count) {
    n_ = n;
    offsets_.assign(1, 0);
    for (std::size_t j = 0; j < count; ++j) offsets_.push_back(offsets_.back() + bases[j].cols);
    ps_ = n_ * width;
    // kept for the next packing (of a pair, say)
    if (data_.size() < panels() * ps_ + width) data_.resize(panels() * ps_ + width);
    // Start on a 64-byte boundary, so that each row of a panel is one line.
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(data_.data());
    start_ = (addr % sizeof(double) != 0) ? 0 : (width - (addr / sizeof(double)) % width) % width;
  }

  void fill(const Basis* bases, std::size_t q0, std::size_t q1) {
    const std::size_t total = cols();
    if (q0 >= q1) return;
    // the basis of column 8 q0, and that column within it
    std::size_t j = static_cast<std::size_t>(
        std::upper_bound(offsets_.begin(), offsets_.end(), q0 * width) - offsets_.begin() - 1);
    std::size_t c = q0 * width - offsets_[j];
    double* const out = data_.data() + start_;
    const double* src[width];
    for (std::size_t q = q0; q < q1; ++q) {
      std::size_t k = 0;
      for (; k < width && q * width + k < total; ++k) {
        while (c == bases[j].cols) {
          ++j;
          c = 0;
        }
        src[k] = bases[j].data + c * n_;
        ++c;
      }
      // each panel row written whole, one cache line
      double* dst = out + q * ps_;
      if (k == width) {
        for (std::size_t l = 0; l < n_; ++l) {
          for (std::size_t i = 0; i < width; ++i) dst[l * width + i] = src[i][l];
        }
      } else {
        for (std::size_t l = 0; l < n_; ++l) {
          for (std::size_t i = 0; i < width; ++i) dst[l * width + i] = i < k ? src[i][l] : 0.0;
        }
      }
    }
  }

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return offsets_.back(); }
  std::size_t count() const { return offsets_.size() - 1; }
  std::size_t offset(std::size_t j) const { return offsets_.at(j); }
  // offset(0) to offset(count()), contiguous
  const std::size_t* offsets() const { return offsets_.data(); }
  std::size_t panels() const { return (cols() + width - 1) / width; }
  // Panel q (columns 8q to 8q + 7), from row 0; panels lie panel_stride() apart.
  const double* panel(std::size_t q) const { return data_.data() + start_ + q * ps_; }
  std::size_t panel_stride() const { return ps_; }

 private:
  std::size_t n_ = 0, ps_ = 0, start_ = 0;
  std::vector<double, Unwritten<double>> data_;
  std::vector<std::size_t> offsets_ = std::vector<std::size_t>(1, 0);
};

// The columns of a Packed in single precision, for the bound's first
// screen only: panels of 16 columns (one 64-byte line a row), the last one
// padded with zeros, and the largest two-norm of a column (rounded up; NaN
// where a column has one).
class PackedF {
 public:
  static const std::size_t width = 16;

  void convert(const Packed& d) {
    n_ = d.rows();
    cols_ = d.cols();
    ps_ = n_ * width;
    const std::size_t count = panels();
    data_.resize(count * ps_ + width);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(data_.data());
    start_ = (addr % sizeof(float) != 0) ? 0 : (width - (addr / sizeof(float)) % width) % width;
    std::vector<double> norm2(count * width, 0.0);
    float* const out = data_.data() + start_;
    for (std::size_t q = 0; q < count; ++q) {
      for (std::size_t l = 0; l < n_; ++l) {
        for (std::size_t i = 0; i < width; ++i) {
          const std::size_t col = q * width + i;
          const double v = col < cols_ ? d.panel(col / Packed::width)[l * Packed::width + col % Packed::width] : 0.0;
          out[q * ps_ + l * width + i] = static_cast<float>(v);
          norm2[col] += v * v;
        }
      }
    }
    double most = 0.0;
    for (double v : norm2) most = v > most || v != v ? v : most;
    // each square and sum rounded: n of them, each within 2^-53
    max_norm_ = std::sqrt(most) * (1.0 + 0x1p-40);
  }

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return cols_; }
  std::size_t panels() const { return (cols_ + width - 1) / width; }
  const float* panel(std::size_t q) const { return data_.data() + start_ + q * ps_; }
  std::size_t panel_stride() const { return ps_; }
  double max_norm() const { return max_norm_; }

 private:
  std::size_t n_ = 0, cols_ = 0, ps_ = 0, start_ = 0;
  double max_norm_ = 0.0;
  std::vector<float, Unwritten<float>> data_;
};

// The largest two-norm of a column of the count bases of n rows, rounded
// up (NaN where a column has one).
inline double max_column_norm(const Basis* xs, std::size_t count, std::size_t n) {
  double most = 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t a = 0; a < xs[r].cols; ++a) {
      double s = 0.0;
      for (std::size_t l = 0; l < n; ++l) s += xs[r].data[a * n + l] * xs[r].data[a * n + l];
      most = s > most || s != s ? s : most;
    }
  }
  return std::sqrt(most) * (1.0 + 0x1p-40);
}

namespace detail {

using packet::separate;
using simd::Job;
using simd::SquaresJob;
using simd::Tile;

// How X's columns are cut into tiles: a run of columns, one basis or
// several consecutive bases of the same width narrower than a tile (so
// that a tile takes columns of several of them), split into near-equal
// tiles of at most the path's mr_max, so that all tiles take the same
// panels and each block of panels is reused by all of them from cache.
struct Plan {
  std::size_t cols, first, width;  // first: its first column among all of X's;
                                   // width: the columns of each of its bases
  std::size_t tiles, big_tiles;
  int small, big;
};

// For each basis r of X: out_r (cols_r x (c1 - c0)) = X_r' Y[, c0:c1), the
// out_r one after another in out. Tiles start on vector boundaries; a first
// vector that begins before c0 is computed whole and only its wanted
// columns are stored.
inline void run(const simd::Kernels& K, const Basis* xs, std::size_t count, const Packed& Y,
                std::size_t c0, std::size_t c1, double* out) {
  const std::size_t n = Y.rows(), ncols = c1 - c0, vw = K.vw;
  const int mr_max = K.shape->mr_max;
  Plan plans[max_block];
  std::size_t used = 0, all_cols = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t cols = xs[r].cols;
    if (cols == 0) continue;
    if (used > 0 && cols < static_cast<std::size_t>(mr_max) && plans[used - 1].width == cols) {
      plans[used - 1].cols += cols;
    } else {
      Plan& pl = plans[used++];
      pl.cols = cols;
      pl.first = all_cols;
      pl.width = cols;
    }
    all_cols += cols;
  }
  if (all_cols == 0 || ncols == 0) return;
  if (n == 0) {
    for (std::size_t i = 0; i < all_cols * ncols; ++i) out[i] = 0.0;
    return;
  }
  // each column of X, and where its entry (a, 0) goes: out_r + a
  thread_local std::vector<const double*> col_x;
  thread_local std::vector<double*> col_out;
  col_x.resize(all_cols);
  col_out.resize(all_cols);
  for (std::size_t r = 0, g = 0; r < count; ++r) {
    for (std::size_t a = 0; a < xs[r].cols; ++a, ++g) {
      col_x[g] = xs[r].data + a * n;
      col_out[g] = out + (g - a) * ncols + a;
    }
  }
  int widest = 1;
  for (std::size_t u = 0; u < used; ++u) {
    Plan& pl = plans[u];
    pl.tiles = (pl.cols + mr_max - 1) / mr_max;
    pl.small = static_cast<int>(pl.cols / pl.tiles);
    pl.big_tiles = pl.cols % pl.tiles;
    pl.big = pl.small + (pl.big_tiles ? 1 : 0);
    if (pl.big > widest) widest = pl.big;
  }
  // One vector count for every tile of the call, so that all of them go
  // over the same panels together.
  const int vecs = K.shape->nv_max(widest);
  const std::size_t step = static_cast<std::size_t>(vecs) * vw;
  const std::size_t lo0 = c0 % vw, start = c0 - lo0, span = c1 - start;
  const std::size_t edge = span % step;
  const int edge_vecs = static_cast<int>((edge + vw - 1) / vw);
  // Only sums over more than one pass are put aside.
  const bool passes = n > row_block;
  const std::size_t per_step = all_cols * step;
  const std::size_t steps = (span + step - 1) / step;
  std::size_t group = passes ? sizes::sums_limit / per_step : steps;
  if (group == 0) group = 1;
  if (group > steps) group = steps;
  std::vector<double> sums(passes ? group * per_step : 0);
  const double* const y0 = Y.panel(0);
  for (std::size_t g0 = 0; g0 < span; g0 += group * step) {
    const std::size_t g1 = (span - g0 < group * step) ? span : g0 + group * step;
    for (std::size_t k0 = 0; k0 < n; k0 += row_block) {
      const std::size_t rows = (n - k0 < row_block) ? n - k0 : row_block;
      for (std::size_t b = g0; b < g1; b += step) {
        const std::size_t hi = (span - b < step) ? span - b : step;
        const bool whole = hi == step;
        Job job;
        job.y = y0 + Packed::width * k0;
        job.ps = Y.panel_stride();
        job.s = start + b;
        job.rows = rows;
        job.ls = step;
        job.resume = k0 > 0;
        job.keep = k0 + rows < n;
        job.lo = b == 0 ? lo0 : 0;
        job.hi = hi;
        job.row = k0;
        double* const sums_b = passes ? sums.data() + ((b - g0) / step) * per_step : nullptr;
        for (std::size_t r = 0; r < used; ++r) {
          const Plan& pl = plans[r];
          job.ldo = pl.width;
          job.at = (b + job.lo - lo0) * pl.width;
          const int nv = whole ? vecs : edge_vecs;
          const Tile f_big = K.tile(pl.big, nv), f_small = K.tile(pl.small, nv);
          std::size_t a0 = 0;
          for (std::size_t t = 0; t < pl.tiles; ++t) {
            job.xs = col_x.data() + pl.first + a0;
            job.sums = passes ? sums_b + (pl.first + a0) * step : nullptr;
            job.outs = col_out.data() + pl.first + a0;
            const bool is_big = t < pl.big_tiles;
            (is_big ? f_big : f_small)(job);
            a0 += static_cast<std::size_t>(is_big ? pl.big : pl.small);
          }
        }
      }
    }
  }
}

// The bounds' tiles of a block: bases of one width side by side (as many
// as the path's widest tile holds), a basis wider than that cut into parts
// whose squares are added.
struct SquaresPlan {
  std::size_t col, row;  // first column in the copy of X; first basis
  int mr, group;
  bool add;
};

// T: double (Packed, the path's tiles) or float (PackedF, its float tiles).
template <class T, class PackedT, class Tiles>
inline void squares_run(const simd::Kernels& K, Tiles tiles, std::size_t vw, const Basis* xs,
                        std::size_t count, const PackedT& Y, std::size_t c0, std::size_t c1,
                        T* out, std::size_t ld) {
  const std::size_t n = Y.rows();
  const int mr_max = K.shape->mr_max;
  // X's columns side by side, so that a tile can span several bases
  thread_local std::vector<T> xcopy;
  std::size_t all_cols = 0;
  for (std::size_t r = 0; r < count; ++r) all_cols += xs[r].cols;
  xcopy.resize(all_cols * n);
  thread_local std::vector<SquaresPlan> plans;
  plans.clear();
  std::size_t col = 0;
  for (std::size_t r = 0; r < count;) {
    const std::size_t p = xs[r].cols;
    if (p == 0) {
      std::fill(out + r * ld, out + (r + 1) * ld, T(0));
      ++r;
      continue;
    }
    if (p > static_cast<std::size_t>(mr_max)) {
      const std::size_t parts = (p + mr_max - 1) / mr_max;
      std::size_t a = 0;
      for (std::size_t t = 0; t < parts; ++t) {
        const int width = static_cast<int>(p / parts + (t < p % parts ? 1 : 0));
        plans.push_back({col + a, r, width, width, t > 0});
        a += static_cast<std::size_t>(width);
      }
      std::copy(xs[r].data, xs[r].data + p * n, xcopy.data() + col * n);
      col += p;
      ++r;
      continue;
    }
    // the run of bases of this width that one tile takes
    std::size_t take = 0;
    while (r + take < count && xs[r + take].cols == p &&
           (take + 1) * p <= static_cast<std::size_t>(mr_max)) {
      std::copy(xs[r + take].data, xs[r + take].data + p * n, xcopy.data() + (col + take * p) * n);
      ++take;
    }
    plans.push_back({col, r, static_cast<int>(take * p), static_cast<int>(p), false});
    col += take * p;
    r += take;
  }
  const std::size_t start = c0 - c0 % vw, span = c1 - start;
  simd::SquaresJobOf<T> job;
  job.ldx = n;
  job.y = Y.panel(0);
  job.ps = Y.panel_stride();
  job.rows = n;
  job.ldo = ld;
  // the columns a stretch at a time, of about 16 KB of panels, which every
  // tile reads from the first-level cache; a multiple of every tile's step
  // (8, 12, 16 or 32 columns on AVX2), so that only the last is cut short
  const std::size_t unit = 24 * vw;
  const std::size_t stretch =
      std::max<std::size_t>(unit, sizes::squares_stretch * sizeof(double) / sizeof(T) / std::max<std::size_t>(n, 1) / unit * unit);
  for (std::size_t b0 = 0; b0 < span; b0 += stretch) {
    const std::size_t b1 = std::min(span, b0 + stretch);
    for (const SquaresPlan& pl : plans) {
      const int vecs = K.shape->nv_max(pl.mr);
      const std::size_t step = static_cast<std::size_t>(vecs) * vw;
      const auto whole = tiles(pl.mr, vecs);
      job.x = xcopy.data() + pl.col * n;
      job.group = pl.group;
      job.add = pl.add;
      const std::size_t whole_steps = (b1 - b0) / step, b = b0 + whole_steps * step;
      job.s = start + b0;
      job.out = out + pl.row * ld + b0;
      job.steps = whole_steps;
      if (whole_steps > 0) whole(job);
      if (b < b1) {
        job.s = start + b;
        job.out = out + pl.row * ld + b;
        job.steps = 1;
        tiles(pl.mr, static_cast<int>((b1 - b + vw - 1) / vw))(job);
      }
    }
  }
}

}  // namespace detail

// For each of the count (at most max_block) bases X_r of Y.rows() rows,
// out_r = X_r' Y[, c0:c1) (column-major, X_r.cols x (c1 - c0)), the out_r
// one after another in out, all in one pass over those columns. Entry
// (a, b) of out_r: +0, then X_r(l, a) * Y(l, c0 + b) added for
// l = 0, 1, ..., each product rounded on its own.
inline void multiply_block(const Basis* xs, std::size_t count, const Packed& Y, std::size_t c0,
                           std::size_t c1, double* out, Path path = Path::automatic) {
  if (c0 > c1 || c1 > Y.cols()) throw std::invalid_argument("product columns out of range");
  if (count > max_block) throw std::invalid_argument("too many bases for one product");
  detail::run(simd::kernels(path), xs, count, Y, c0, c1, out);
}

// For the bounds of a search, for each of the count (at most max_block)
// bases X_r of Y.rows() rows: the sum over X_r's columns a of
// (X_r[, a] . Y[, j])^2 for every column j of [c0, c1), at
// out[r * ld + j - squares_start(c0)]. ld is at least
// squares_width(c0, c1), whose entries beyond c1 are written too. The
// order of these sums is not the exact product's: only a bound reads them.
inline std::size_t squares_start(std::size_t c0, Path path = Path::automatic) {
  return c0 - c0 % simd::kernels(path).vw;
}
inline std::size_t squares_width(std::size_t c0, std::size_t c1, Path path = Path::automatic) {
  const std::size_t vw = simd::kernels(path).vw, span = c1 - squares_start(c0, path);
  return (span + vw - 1) / vw * vw;
}
inline void squares_block(const Basis* xs, std::size_t count, const Packed& Y, std::size_t c0,
                          std::size_t c1, double* out, std::size_t ld,
                          Path path = Path::automatic) {
  if (c0 > c1 || c1 > Y.cols()) throw std::invalid_argument("product columns out of range");
  if (count > max_block) throw std::invalid_argument("too many bases for one product");
  if (ld < squares_width(c0, c1, path)) throw std::invalid_argument("squares row too short");
  if (c0 == c1) return;
  const simd::Kernels& K = simd::kernels(path);
  detail::squares_run(K, K.squares, K.vw, xs, count, Y, c0, c1, out, ld);
}

// The same sums from single-precision tiles (X rounded to float, Y a
// PackedF of the Packed), where the path has them (has_float_squares()),
// at out[r * ld + j - squares_start_f(c0)]: a first screen, whose every
// value lies within squares_f_error() of the double sum above.
inline bool has_float_squares(Path path = Path::automatic) {
  return simd::kernels(path).squares_f != nullptr;
}
inline std::size_t squares_start_f(std::size_t c0, Path path = Path::automatic) {
  return c0 - c0 % simd::kernels(path).fw;
}
inline std::size_t squares_width_f(std::size_t c0, std::size_t c1, Path path = Path::automatic) {
  const std::size_t fw = simd::kernels(path).fw, span = c1 - squares_start_f(c0, path);
  return (span + fw - 1) / fw * fw;
}
inline void squares_block_f(const Basis* xs, std::size_t count, const PackedF& Y, std::size_t c0,
                            std::size_t c1, float* out, std::size_t ld,
                            Path path = Path::automatic) {
  const simd::Kernels& K = simd::kernels(path);
  if (K.squares_f == nullptr) throw std::invalid_argument("no float squares on this path");
  if (c0 > c1 || c1 > Y.cols()) throw std::invalid_argument("product columns out of range");
  if (count > max_block) throw std::invalid_argument("too many bases for one product");
  if (ld < squares_width_f(c0, c1, path)) throw std::invalid_argument("squares row too short");
  if (c0 == c1) return;
  detail::squares_run(K, K.squares_f, K.fw, xs, count, Y, c0, c1, out, ld);
}

namespace detail {
// |s - computed s| for the sums of squares over p1 columns of X of
// (X_a . y)^2, each dot product a sum of n products, computed with unit
// roundoff u and underflow's absolute error at most eta, where no column of X is
// longer than nx nor y longer than ny.
inline double squares_error(double u, double eta, double n, double p1, double nx, double ny) {
  const double gn = n * u / (1.0 - n * u), gp = p1 * u / (1.0 - p1 * u);
  // each dot product: the rounding of X and y, of the products and sums
  const double eps = gn * (1.0 + u) * (1.0 + u) + 2.0 * u + u * u;
  const double zeta = 2.01 * eta * (2.0 * std::sqrt(n) * (nx + ny) + n + 1.0);
  const double e1 = eps * nx * ny + zeta;
  // (|m| + e)^2 - m^2 over the columns, then the squares' and sums' rounding
  return p1 * e1 * (2.0 * nx * ny + 3.0 * e1) +
         gp / (1.0 - gp) * p1 * (nx * ny + e1) * (nx * ny + e1) * (1.0 + gp) +
         1.01 * p1 * eta / (1.0 - gp);
}
}  // namespace detail

// A bound of |float sum - double sum| for squares_block_f() against
// squares_block() (each within its own error of the exact sum), for bases
// of n rows, X's columns at most nx long and Y's at most ny (infinite or
// NaN where either is).
inline double squares_f_error(std::size_t n, std::size_t p1, double nx, double ny) {
  const double dn = static_cast<double>(n), dp = static_cast<double>(p1);
  return 1.01 * (detail::squares_error(0x1p-24, 0x1p-149, dn, dp, nx, ny) +
                 detail::squares_error(0x1p-53, 0x1p-1074, dn, dp, nx, ny));
}

// A float below d by at least a share rel (2^-22 or more) of it, and
// below +inf the largest float; NaN stays NaN. No branch, so that a
// chunk's thresholds convert a vector at a time.
inline float float_below(double d, double rel = 0x1p-22) {
  const double m = std::min(d, std::numeric_limits<double>::max());
  // rounding to the nearest float moves it by at most 2^-24 of it, or 2^-150
  const double e = m - std::fabs(m) * rel - 0x1p-149;
  return static_cast<float>(std::min(e, static_cast<double>(std::numeric_limits<float>::max())));
}

inline std::size_t screen_f(const float* v, const float* t, float u, std::size_t cols,
                            std::size_t* hits, Path path = Path::automatic) {
  return simd::kernels(path).screen_f(v, t, u, cols, hits);
}
inline std::size_t screen_width_f(Path path = Path::automatic) { return simd::kernels(path).fw; }

// The float screen by pairs of p adjacent columns, each pair's f (sum, or
// least: least column) at each of its lanes tested against the lesser of
// its threshold there and u; null where there is none for p.
inline simd::ScreenRunF screen_pairs(std::size_t p, bool least, Path path = Path::automatic) {
  return p <= 4 ? simd::kernels(path).screen_pairs(static_cast<int>(p), least) : nullptr;
}

// The double sums of squares of one pair's product m (p1 x p2, from
// multiply()), column by column, with the bits squares_block() gives them.
inline void product_squares(const double* m, std::size_t p1, std::size_t p2, double* sq,
                            Path path = Path::automatic) {
  const std::size_t mr = static_cast<std::size_t>(simd::kernels(path).shape->mr_max);
  // a basis wider than a tile: in parts, as squares_run() cuts it
  const std::size_t parts = p1 > mr ? (p1 + mr - 1) / mr : 1;
  for (std::size_t c = 0; c < p2; ++c) {
    const double* col = m + c * p1;
    double total = 0.0;
    std::size_t a = 0;
    for (std::size_t t = 0; t < parts; ++t) {
      const std::size_t w = parts == 1 ? p1 : p1 / parts + (t < p1 % parts ? 1 : 0);
      double s = 0.0;
      for (std::size_t k = 0; k < w; ++k, ++a) {
        const double q = packet::separate(col[a] * col[a]);
        s = k == 0 ? q : s + q;
      }
      total = t == 0 ? s : total + s;
    }
    sq[c] = p1 == 0 ? 0.0 : total;
  }
}

// A search's screen of sums of squares (simd.h's ScreenRun) on this path,
// a vector of screen_width() values at a time.
inline std::size_t screen(const double* v, const double* t, double u, std::size_t cols,
                          std::size_t* hits, Path path = Path::automatic) {
  return simd::kernels(path).screen(v, t, u, cols, hits);
}
inline std::size_t screen_width(Path path = Path::automatic) { return simd::kernels(path).vw; }

// out (p1 x (c1 - c0), column-major) = X' Y[, c0:c1), where X is
// Y.rows() x p1, column-major.
inline void multiply(const double* X, std::size_t p1, const Packed& Y, std::size_t c0,
                     std::size_t c1, double* out, Path path = Path::automatic) {
  const Basis x = {X, p1};
  multiply_block(&x, 1, Y, c0, c1, out, path);
}

// multiply() for a narrow pair (p1 and p2 at most 4) of bases of n rows,
// both column-major, the same bits: each entry its own chain of separately
// rounded products from +0 in row order, the row loop outside so that the
// chains run side by side, without the tiles' set-up or the packing (a
// search's kept pairs, one at a time, whose few lines of Y are all it reads).
namespace detail {
// of P1 x P2, so that the sums stay in registers
template <std::size_t P1, std::size_t P2>
void multiply_fixed(const double* X, const double* Y, std::size_t n, double* out) {
  double acc[P1 * P2] = {};
  for (std::size_t l = 0; l < n; ++l) {
#pragma GCC unroll 4
    for (std::size_t b = 0; b < P2; ++b) {
      const double yb = Y[b * n + l];
#pragma GCC unroll 4
      for (std::size_t a = 0; a < P1; ++a) {
        acc[a + b * P1] = acc[a + b * P1] + packet::separate(X[a * n + l] * yb);
      }
    }
  }
  for (std::size_t e = 0; e < P1 * P2; ++e) out[e] = acc[e];
}

template <std::size_t... I>
void multiply_narrow_in(std::size_t p1, std::size_t p2, const double* X, const double* Y,
                        std::size_t n, double* out, std::index_sequence<I...>) {
  typedef void (*Fixed)(const double*, const double*, std::size_t, double*);
  static const Fixed table[] = {&multiply_fixed<I / 4 + 1, I % 4 + 1>...};
  table[(p1 - 1) * 4 + (p2 - 1)](X, Y, n, out);
}
}  // namespace detail

inline void multiply_narrow(const double* X, std::size_t p1, const double* Y, std::size_t p2,
                            std::size_t n, double* out) {
  if (p1 < 1 || p1 > 4 || p2 < 1 || p2 > 4) throw std::invalid_argument("not a narrow product");
  detail::multiply_narrow_in(p1, p2, X, Y, n, out, std::make_index_sequence<16>());
}

// out (p1 x p2) = X' Y for one pair, both n rows, column-major; work holds
// Y packed afterwards.
inline void multiply_pair(const double* X, std::size_t n, std::size_t p1, const double* Y,
                          std::size_t p2, double* out, Packed& work,
                          Path path = Path::automatic) {
  const Basis y = {Y, p2};
  work.pack(n, &y, 1);
  multiply(X, p1, work, 0, p2, out, path);
}

}  // namespace product
}  // namespace velmora

#endif  // VELMORA_PRODUCT_H
