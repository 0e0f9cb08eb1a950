// Householder reflections on small dense column-major matrices: a QR
// factorisation of a tall matrix (its R is what the sine step needs) and the
// reduction of a matrix to upper bidiagonal form (the first step of the
// small SVD). Both are backward stable: the R and the bidiagonal are those
// of a matrix within a few ulps of the input, relative to its norm.
//
// Sums run in a fixed order of lanes (below), so the bits do not depend on
// the vector path nor on how the compiler vectorises them. Plain C++ on
// plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_HOUSEHOLDER_H
#define VELMORA_HOUSEHOLDER_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "simd.h"

namespace velmora {
namespace householder {

// Every dot product runs in 16 lanes: element i is added to lane i % 16,
// in order, each product rounded on its own; then the upper half of the
// lanes is added to the lower half, lane by lane, four times (8, 4, 2, 1).
// Every path's kernel (simd.h) keeps that order, so all give the same
// bits, and the lanes are independent chains however wide the vectors are.
namespace detail {

using simd::detail::dot_lanes;
using simd::detail::fold;
using packet::separate;

inline void axpy_plain(double f, const double* x, double* y, std::size_t i, std::size_t n) {
  for (; i < n; ++i) y[i] = y[i] - separate(f * x[i]);
}

inline void axpys_plain(const double* V, std::size_t nb, std::size_t ldv, const double* u,
                        double* y, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    double t = y[i];
    for (std::size_t a = 0; a < nb; ++a) t = t - separate(u[a] * V[a * ldv + i]);
    y[i] = t;
  }
}

// The kernels of every function here: the product kernel's path, so that
// one choice (VELMORA_PRODUCT_PATH) runs the whole library on one path.
inline const simd::Kernels& kernels() { return simd::kernels(); }

}  // namespace detail

// a . b in the 16 lanes above: the same bits on every path.
inline double dot(const double* a, const double* b, std::size_t n) {
  if (n < detail::dot_lanes) {
    // one product a lane: no vector code needed
    double s[detail::dot_lanes];
    for (std::size_t u = 0; u < n; ++u) s[u] = 0.0 + detail::separate(a[u] * b[u]);
    return n == 0 ? 0.0 : detail::fold(s, n);
  }
  double w;
  detail::kernels().dots(a, 1, 0, b, n, &w);
  return w;
}

// y <- y - f x (x and y do not overlap), every product rounded on its own.
inline void axpy(double f, const double* x, double* y, std::size_t n) {
  detail::axpy_plain(f, x, y, detail::kernels().axpy(f, x, y, n), n);
}

// w_a = V_a . y for the nb <= 4 columns V_a of V (each of length n, lying
// n apart), in one pass over y: each the bits of dot(V_a, y, n).
inline void dots(const double* V, std::size_t nb, const double* y, std::size_t n, double* w) {
  detail::kernels().dots(V, nb, n, y, n, w);
}

// As dots(), for columns ldv apart.
inline void dots_strided(const double* V, std::size_t nb, std::size_t ldv, const double* y,
                         std::size_t n, double* w) {
  detail::kernels().dots(V, nb, ldv, y, n, w);
}

// The panel products W = V'Y of a QR step (V: nb <= 4 columns ldv apart,
// Y: nc columns ldy apart), over rows i0..i1-1 with i0 a multiple of 4:
// entry (a, c) in four lanes, row i in lane i % 4, in row order, carried
// in acc[(c * 4 + a) * 4 + u] from one run of rows to the next. Many
// independent sums, so four lanes suffice; every path keeps this order.
inline void panel_products(const double* V, std::size_t nb, std::size_t ldv, const double* Y,
                           std::size_t ldy, std::size_t nc, std::size_t i0, std::size_t i1,
                           double* acc) {
  detail::kernels().panel(V, nb, ldv, Y, ldy, nc, i0, i1, acc);
}

// y <- y - sum_a u_a V_a, the terms taken in order, in one pass over y.
inline void axpys_strided(const double* V, std::size_t nb, std::size_t ldv, const double* u,
                          double* y, std::size_t n) {
  detail::axpys_plain(V, nb, ldv, u, y, detail::kernels().axpys(V, nb, ldv, u, y, n), n);
}

inline void axpys(const double* V, std::size_t nb, const double* u, double* y, std::size_t n) {
  axpys_strided(V, nb, n, u, y, n);
}

// The largest |a_i| (0 for n = 0), or NaN when some a_i is NaN.
inline double max_abs(const double* a, std::size_t n) {
  double m = 0.0;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = std::fabs(a[i]);
    nan = nan || v != v;
    m = v > m ? v : m;
  }
  return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// The two-norm without overflow or harmful underflow: the plain sum of
// squares when it lies well inside the range of doubles (then no square
// that underflowed can matter), otherwise the sum of the squares scaled by
// a power of two near the largest entry.
inline double norm2(const double* a, std::size_t n) {
  static const double lo = std::ldexp(1.0, -900), hi = std::ldexp(1.0, 1000);
  const double s = dot(a, a, n);
  if (s >= lo && s <= hi) return std::sqrt(s);
  const double amax = max_abs(a, n);
  if (amax == 0.0 || !(amax <= std::numeric_limits<double>::max())) return s == 0.0 ? 0.0 : amax;
  int e = 0;
  std::frexp(amax, &e);
  const double f = std::ldexp(1.0, -e);
  double t0 = 0.0, t1 = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const double u = a[i] * f, v = a[i + 1] * f;
    t0 = t0 + detail::separate(u * u);
    t1 = t1 + detail::separate(v * v);
  }
  if (i < n) {
    const double u = a[i] * f;
    t0 = t0 + detail::separate(u * u);
  }
  return std::ldexp(std::sqrt(t0 + t1), e);
}

// x <- f x
inline void scale(double f, double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = f * x[i];
}

// The reflection H = I - tau v v' (v_0 = 1) with H x = beta e_1, for x of
// length n; v_1.. overwrite x_1.., and beta is returned. tau = 0 (H = I)
// when x_1.. are all zero, or x is below 2^-900 in norm: the callers' matrices
// are of order 1 or scaled to it, so dropping such a tail is an absolute
// change far below their rounding (and 1 / (alpha - beta) stays finite).
inline double reflector(double* x, std::size_t n, double& tau) {
  static const double negligible = std::ldexp(1.0, -900);
  tau = 0.0;
  if (n <= 1) return n == 1 ? x[0] : 0.0;
  const double tail = norm2(x + 1, n - 1);
  const double alpha = x[0];
  if (tail == 0.0 || (tail < negligible && std::fabs(alpha) < negligible)) return alpha;
  const double ss = detail::separate(alpha * alpha) + detail::separate(tail * tail);
  static const double lo = std::ldexp(1.0, -900), hi = std::ldexp(1.0, 1000);
  const double nrm = (ss >= lo && ss <= hi) ? std::sqrt(ss) : std::hypot(alpha, tail);
  const double beta = alpha >= 0.0 ? -nrm : nrm;
  tau = (beta - alpha) / beta;
  const double f = 1.0 / (alpha - beta);
  scale(f, x + 1, n - 1);
  return beta;
}

// y <- H y for the reflection stored in v (v_0 = 1 implied), length n.
inline void reflect(const double* v, double tau, double* y, std::size_t n) {
  if (tau == 0.0) return;
  const double w = tau * (y[0] + dot(v + 1, y + 1, n - 1));
  y[0] -= w;
  axpy(w, v + 1, y + 1, n - 1);
}

// QR of the m x n column-major A (leading dimension lda), in place: on
// return the upper triangle of its first min(m, n) rows is R and the rest
// of those rows zero, the rows below them undefined; only R is wanted, so
// the reflections are dropped. Columns go four at a time: the
// four reflections are formed on their panel, then applied to each later
// column together (as I - V T' V'): two passes over it instead of eight.
// work: resized to hold V (m x 4) and the panel products.
using sizes::qr_rows;
inline void qr(double* A, std::size_t m, std::size_t n, std::size_t lda, std::vector<double>& work) {
  const std::size_t k = m < n ? m : n, r = 4;
  work.resize(m * r + 16 * n);
  for (std::size_t j0 = 0; j0 < k; j0 += r) {
    const std::size_t nb = (k - j0 < r) ? k - j0 : r, rows = m - j0;
    double tau[4] = {0.0, 0.0, 0.0, 0.0};
    double* V = work.data();  // column a: the reflection of column j0 + a, from row j0
    for (std::size_t a = 0; a < nb; ++a) {
      const std::size_t j = j0 + a;
      double* x = A + j + j * lda;
      const double beta = reflector(x, m - j, tau[a]);
      // the panel's later columns, their dot products in one pass
      const std::size_t later = j0 + nb - (j + 1);
      if (later > 0 && tau[a] != 0.0) {
        double w[4];
        dots_strided(A + (j + 1) + (j + 1) * lda, later, lda, x + 1, m - j - 1, w);
        for (std::size_t c = 0; c < later; ++c) {
          double* y = A + j + (j + 1 + c) * lda;
          const double f = tau[a] * (y[0] + w[c]);
          y[0] -= f;
          axpy(f, x + 1, y + 1, m - j - 1);
        }
      }
      double* v = V + a * rows;
      for (std::size_t i = 0; i < a; ++i) v[i] = 0.0;
      v[a] = 1.0;
      std::copy(x + 1, x + (m - j), v + a + 1);
      x[0] = beta;
      for (std::size_t i = j + 1; i < k; ++i) x[i - j] = 0.0;
    }
    if (j0 + nb >= n) continue;
    // T (upper triangular) with H_0 H_1 ... = I - V T V'
    double T[4][4] = {{0.0}};
    for (std::size_t b = 0; b < nb; ++b) {
      T[b][b] = tau[b];
      double z[4] = {0.0, 0.0, 0.0, 0.0};
      if (b > 0) dots(V, b, V + b * rows, rows, z);
      for (std::size_t a = 0; a < b; ++a) {
        double t = 0.0;
        for (std::size_t c = a; c < b; ++c) t = t + detail::separate(T[a][c] * z[c]);
        T[a][b] = -tau[b] * t;
      }
    }
    // The later columns Y: W = V'Y, U = T'W, then Y -= V U, each a run
    // of rows at a time so that V's rows stay in the first-level cache.
    const std::size_t first = j0 + nb, nc = n - first;
    double* const Y = A + j0 + first * lda;
    double* const acc = V + r * rows;
    std::fill(acc, acc + 16 * nc, 0.0);
    for (std::size_t r0 = 0; r0 < rows; r0 += qr_rows) {
      panel_products(V, nb, rows, Y, lda, nc, r0, std::min(rows, r0 + qr_rows), acc);
    }
    for (std::size_t c = 0; c < nc; ++c) {
      double* const uc = acc + c * 16;
      double w[4];
      for (std::size_t a = 0; a < nb; ++a) {
        const double* t = uc + a * 4;
        w[a] = (t[0] + t[1]) + (t[2] + t[3]);
      }
      for (std::size_t b = 0; b < nb; ++b) {
        double t = 0.0;
        for (std::size_t a = 0; a <= b; ++a) t = t + detail::separate(T[a][b] * w[a]);
        uc[b] = t;
      }
    }
    for (std::size_t r0 = 0; r0 < rows; r0 += qr_rows) {
      const std::size_t len = std::min(rows - r0, qr_rows);
      for (std::size_t c = 0; c < nc; ++c) {
        axpys_strided(V + r0, nb, rows, acc + c * 16, Y + c * lda + r0, len);
      }
    }
  }
}

// Upper bidiagonal form of the m x n column-major A (m >= n, leading
// dimension m), in place: diagonal d[0..n-1], superdiagonal e[0..n-2].
// work holds m + n doubles.
inline void bidiagonalize(double* A, std::size_t m, std::size_t n, double* d, double* e,
                          double* work) {
  for (std::size_t j = 0; j < n; ++j) {
    // from the left: zero column j below the diagonal
    double* x = A + j + j * m;
    double tau = 0.0;
    d[j] = reflector(x, m - j, tau);
    for (std::size_t c = j + 1; c < n; ++c) reflect(x, tau, A + j + c * m, m - j);
    if (j + 1 >= n) break;
    // from the right: zero row j beyond the superdiagonal, the row copied
    // out so that the reflection is built on contiguous memory
    const std::size_t len = n - j - 1, rows = m - j - 1;
    double* r = work;
    for (std::size_t c = 0; c < len; ++c) r[c] = A[j + (j + 1 + c) * m];
    double sigma = 0.0;
    e[j] = reflector(r, len, sigma);
    if (sigma == 0.0 || rows == 0) continue;
    // rows below j: A <- A (I - sigma v v'), as w = A v, A -= sigma w v'
    double* w = work + len;
    double* col = A + (j + 1) + (j + 1) * m;
    for (std::size_t i = 0; i < rows; ++i) w[i] = col[i];
    // w += r_c a_c, as w - (-r_c) a_c: the same bits, never fused
    for (std::size_t c = 1; c < len; ++c) axpy(-r[c], col + c * m, w, rows);
    axpy(sigma, w, col, rows);
    for (std::size_t c = 1; c < len; ++c) axpy(sigma * r[c], w, col + c * m, rows);
  }
}

}  // namespace householder
}  // namespace velmora

#endif
