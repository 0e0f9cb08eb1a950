// Householder reflections on small dense column-major matrices: a QR
// factorisation of a tall matrix (its R is what the sine step needs) and the
// reduction of a matrix to upper bidiagonal form (the first step of the
// small SVD). Both are backward stable: the R and the bidiagonal are those
// of a matrix within a few ulps of the input, relative to its norm.
//
// Sums run in four lanes in a fixed order, so the bits do not depend on how
// the compiler vectorises them. Plain C++ on plain arrays: nothing here
// knows R or Armadillo.
#ifndef VELMORA_HOUSEHOLDER_H
#define VELMORA_HOUSEHOLDER_H

#include <cmath>
#include <cstddef>
#include <limits>

namespace velmora {
namespace householder {

// a . b, element i summed in lane i % 4, the lanes combined as (0 + 1) + (2 + 3).
inline double dot(const double* a, const double* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  if (i < n) s0 += a[i] * b[i];
  if (i + 1 < n) s1 += a[i + 1] * b[i + 1];
  if (i + 2 < n) s2 += a[i + 2] * b[i + 2];
  return (s0 + s1) + (s2 + s3);
}

// y <- y - f x
inline void axpy(double f, const double* x, double* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] -= f * x[i];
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
    t0 += u * u;
    t1 += v * v;
  }
  if (i < n) {
    const double u = a[i] * f;
    t0 += u * u;
  }
  return std::ldexp(std::sqrt(t0 + t1), e);
}

// The reflection H = I - tau v v' (v_0 = 1) with H x = beta e_1, for x of
// length n; v_1.. overwrite x_1.., and beta is returned. tau = 0 (H = I)
// when x_1.. are all zero.
inline double reflector(double* x, std::size_t n, double& tau) {
  tau = 0.0;
  if (n <= 1) return n == 1 ? x[0] : 0.0;
  const double tail = norm2(x + 1, n - 1);
  const double alpha = x[0];
  if (tail == 0.0) return alpha;
  const double ss = alpha * alpha + tail * tail;
  static const double lo = std::ldexp(1.0, -900), hi = std::ldexp(1.0, 1000);
  const double nrm = (ss >= lo && ss <= hi) ? std::sqrt(ss) : std::hypot(alpha, tail);
  const double beta = alpha >= 0.0 ? -nrm : nrm;
  tau = (beta - alpha) / beta;
  const double f = 1.0 / (alpha - beta);
  for (std::size_t i = 1; i < n; ++i) x[i] *= f;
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
// return the upper triangle of its first min(m, n) rows is R. The
// reflections are applied and dropped, since only R is wanted.
inline void qr(double* A, std::size_t m, std::size_t n, std::size_t lda) {
  const std::size_t k = m < n ? m : n;
  for (std::size_t j = 0; j < k; ++j) {
    double* x = A + j + j * lda;
    double tau = 0.0;
    const double beta = reflector(x, m - j, tau);
    for (std::size_t c = j + 1; c < n; ++c) reflect(x, tau, A + j + c * lda, m - j);
    x[0] = beta;
    for (std::size_t i = 1; i < m - j; ++i) x[i] = 0.0;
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
    for (std::size_t c = 1; c < len; ++c) {
      const double vc = r[c];
      const double* a = col + c * m;
      for (std::size_t i = 0; i < rows; ++i) w[i] += vc * a[i];
    }
    axpy(sigma, w, col, rows);
    for (std::size_t c = 1; c < len; ++c) axpy(sigma * r[c], w, col + c * m, rows);
  }
}

}  // namespace householder
}  // namespace velmora

#endif
