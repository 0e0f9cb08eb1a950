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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

// SSE2 is part of x86-64, so its path needs no run-time check. Only
// separate multiplies and adds are written (never a fused one), so the
// plain path gives the same bits where no fusing compiler intervenes.
#if defined(__x86_64__) && defined(__SSE2__)
#define VELMORA_HOUSEHOLDER_SSE2 1
#include <emmintrin.h>
#if (defined(__GNUC__) || defined(__clang__)) && !defined(VELMORA_HOUSEHOLDER_NO_AVX2)
// Long vectors take AVX2 where the CPU has it (chosen at run time): the
// same lanes and the same order of every sum, so the same bits.
#define VELMORA_HOUSEHOLDER_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace velmora {
namespace householder {

namespace detail {

#if defined(VELMORA_HOUSEHOLDER_AVX2)
inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Worth the switch from about this length on.
const std::size_t avx2_length = 16;

inline bool use_avx2(std::size_t n) { return n >= avx2_length && cpu_has_avx2(); }

// Lanes 0..3 of an AVX2 sum over rows i, i + 1, ...: lane u holds rows u mod 4.
__attribute__((target("avx2"))) inline void store4(double* lane, __m256d v) {
  _mm256_storeu_pd(lane, v);
}

__attribute__((target("avx2"))) inline std::size_t dot_avx2(const double* a, const double* b,
                                                             std::size_t n, double* lane) {
  __m256d s = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
  store4(lane, s);
  return i;
}

__attribute__((target("avx2"))) inline std::size_t axpy_avx2(double f, const double* x, double* y,
                                                              std::size_t n) {
  const __m256d fv = _mm256_set1_pd(f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(y + i, _mm256_sub_pd(_mm256_loadu_pd(y + i), _mm256_mul_pd(fv, _mm256_loadu_pd(x + i))));
  }
  return i;
}

__attribute__((target("avx2"))) inline std::size_t dots_avx2(const double* V, std::size_t nb,
                                                              const double* y, std::size_t n,
                                                              double (*lane)[4]) {
  __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d yv = _mm256_loadu_pd(y + i);
    for (std::size_t a = 0; a < nb; ++a) s[a] = _mm256_add_pd(s[a], _mm256_mul_pd(_mm256_loadu_pd(V + a * n + i), yv));
  }
  for (std::size_t a = 0; a < nb; ++a) store4(lane[a], s[a]);
  return i;
}

__attribute__((target("avx2"))) inline std::size_t axpys_avx2(const double* V, std::size_t nb,
                                                               const double* u, double* y,
                                                               std::size_t n) {
  __m256d f[4];
  for (std::size_t a = 0; a < nb; ++a) f[a] = _mm256_set1_pd(u[a]);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d yv = _mm256_loadu_pd(y + i);
    for (std::size_t a = 0; a < nb; ++a) yv = _mm256_sub_pd(yv, _mm256_mul_pd(f[a], _mm256_loadu_pd(V + a * n + i)));
    _mm256_storeu_pd(y + i, yv);
  }
  return i;
}

#else
inline bool use_avx2(std::size_t) { return false; }
#endif

}  // namespace detail

// a . b, element i summed in lane i % 4, the lanes combined as (0 + 1) + (2 + 3),
// every product rounded on its own: the same bits from the SSE2 path (x86-64)
// and the plain one.
inline double dot(const double* a, const double* b, std::size_t n) {
  std::size_t i = 0;
#if defined(VELMORA_HOUSEHOLDER_AVX2)
  if (detail::use_avx2(n)) {
    double lane[4];
    i = detail::dot_avx2(a, b, n, lane);
    double s0 = lane[0], s1 = lane[1], s2 = lane[2], s3 = lane[3];
    if (i < n) s0 += a[i] * b[i];
    if (i + 1 < n) s1 += a[i + 1] * b[i + 1];
    if (i + 2 < n) s2 += a[i + 2] * b[i + 2];
    return (s0 + s1) + (s2 + s3);
  }
#endif
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    s01 = _mm_add_pd(s01, _mm_mul_pd(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
    s23 = _mm_add_pd(s23, _mm_mul_pd(_mm_loadu_pd(a + i + 2), _mm_loadu_pd(b + i + 2)));
  }
  double lane[4];
  _mm_storeu_pd(lane, s01);
  _mm_storeu_pd(lane + 2, s23);
  double s0 = lane[0], s1 = lane[1], s2 = lane[2], s3 = lane[3];
#else
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
#endif
  if (i < n) s0 += a[i] * b[i];
  if (i + 1 < n) s1 += a[i + 1] * b[i + 1];
  if (i + 2 < n) s2 += a[i + 2] * b[i + 2];
  return (s0 + s1) + (s2 + s3);
}

// y <- y - f x (x and y do not overlap)
inline void axpy(double f, const double* x, double* y, std::size_t n) {
  std::size_t i = 0;
#if defined(VELMORA_HOUSEHOLDER_AVX2)
  if (detail::use_avx2(n)) i = detail::axpy_avx2(f, x, y, n);
#endif
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  const __m128d fv = _mm_set1_pd(f);
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_pd(y + i, _mm_sub_pd(_mm_loadu_pd(y + i), _mm_mul_pd(fv, _mm_loadu_pd(x + i))));
    _mm_storeu_pd(y + i + 2,
                  _mm_sub_pd(_mm_loadu_pd(y + i + 2), _mm_mul_pd(fv, _mm_loadu_pd(x + i + 2))));
  }
#endif
  for (; i < n; ++i) y[i] -= f * x[i];
}

// w_a = V_a . y for the nb <= 4 columns V_a of V (each of length n, lying
// n apart), in one pass over y: lanes as in dot.
inline void dots_sse2(const double* V, std::size_t nb, const double* y, std::size_t n,
                      double (*lane)[4], std::size_t& i);

inline void dots(const double* V, std::size_t nb, const double* y, std::size_t n, double* w) {
  std::size_t i = 0;
  double lane[4][4] = {{0.0}};
#if defined(VELMORA_HOUSEHOLDER_AVX2)
  if (detail::use_avx2(n)) {
    i = detail::dots_avx2(V, nb, y, n, lane);
  } else
#endif
  {
    dots_sse2(V, nb, y, n, lane, i);
  }
  for (std::size_t u = 0; i < n; ++i, ++u)
    for (std::size_t a = 0; a < nb; ++a) lane[a][u] += V[a * n + i] * y[i];
  for (std::size_t a = 0; a < nb; ++a) w[a] = (lane[a][0] + lane[a][1]) + (lane[a][2] + lane[a][3]);
}

inline void dots_sse2(const double* V, std::size_t nb, const double* y, std::size_t n,
                      double (*lane)[4], std::size_t& i) {
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  __m128d s01[4], s23[4];
  for (std::size_t a = 0; a < 4; ++a) s01[a] = s23[a] = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    const __m128d y01 = _mm_loadu_pd(y + i), y23 = _mm_loadu_pd(y + i + 2);
    for (std::size_t a = 0; a < nb; ++a) {
      const double* v = V + a * n + i;
      s01[a] = _mm_add_pd(s01[a], _mm_mul_pd(_mm_loadu_pd(v), y01));
      s23[a] = _mm_add_pd(s23[a], _mm_mul_pd(_mm_loadu_pd(v + 2), y23));
    }
  }
  for (std::size_t a = 0; a < nb; ++a) {
    _mm_storeu_pd(lane[a], s01[a]);
    _mm_storeu_pd(lane[a] + 2, s23[a]);
  }
#else
  for (; i + 4 <= n; i += 4)
    for (std::size_t a = 0; a < nb; ++a)
      for (std::size_t u = 0; u < 4; ++u) lane[a][u] += V[a * n + i + u] * y[i + u];
#endif
}

// y <- y - sum_a u_a V_a, the terms taken in order, in one pass over y.
inline void axpys(const double* V, std::size_t nb, const double* u, double* y, std::size_t n) {
  std::size_t i = 0;
#if defined(VELMORA_HOUSEHOLDER_AVX2)
  if (detail::use_avx2(n)) i = detail::axpys_avx2(V, nb, u, y, n);
#endif
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  __m128d f[4];
  for (std::size_t a = 0; a < nb; ++a) f[a] = _mm_set1_pd(u[a]);
  for (; i + 4 <= n; i += 4) {
    __m128d y01 = _mm_loadu_pd(y + i), y23 = _mm_loadu_pd(y + i + 2);
    for (std::size_t a = 0; a < nb; ++a) {
      const double* v = V + a * n + i;
      y01 = _mm_sub_pd(y01, _mm_mul_pd(f[a], _mm_loadu_pd(v)));
      y23 = _mm_sub_pd(y23, _mm_mul_pd(f[a], _mm_loadu_pd(v + 2)));
    }
    _mm_storeu_pd(y + i, y01);
    _mm_storeu_pd(y + i + 2, y23);
  }
#endif
  for (; i < n; ++i) {
    double t = y[i];
    for (std::size_t a = 0; a < nb; ++a) t -= u[a] * V[a * n + i];
    y[i] = t;
  }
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
// return the upper triangle of its first min(m, n) rows is R; only R is
// wanted, so the reflections are dropped. Columns go four at a time: the
// four reflections are formed on their panel, then applied to each later
// column together (as I - V T' V'): two passes over it instead of eight.
// work: resized to hold V (m x 4).
inline void qr(double* A, std::size_t m, std::size_t n, std::size_t lda, std::vector<double>& work) {
  const std::size_t k = m < n ? m : n, r = 4;
  work.resize(m * r);
  for (std::size_t j0 = 0; j0 < k; j0 += r) {
    const std::size_t nb = (k - j0 < r) ? k - j0 : r, rows = m - j0;
    double tau[4] = {0.0, 0.0, 0.0, 0.0};
    double* V = work.data();  // column a: the reflection of column j0 + a, from row j0
    for (std::size_t a = 0; a < nb; ++a) {
      const std::size_t j = j0 + a;
      double* x = A + j + j * lda;
      const double beta = reflector(x, m - j, tau[a]);
      for (std::size_t c = j + 1; c < j0 + nb; ++c) reflect(x, tau[a], A + j + c * lda, m - j);
      double* v = V + a * rows;
      for (std::size_t i = 0; i < a; ++i) v[i] = 0.0;
      v[a] = 1.0;
      std::copy(x + 1, x + (m - j), v + a + 1);
      x[0] = beta;
      for (std::size_t i = 1; i < m - j; ++i) x[i] = 0.0;
    }
    if (j0 + nb >= n) continue;
    // T (upper triangular) with H_0 H_1 ... = I - V T V'
    double T[4][4] = {{0.0}};
    for (std::size_t b = 0; b < nb; ++b) {
      T[b][b] = tau[b];
      double z[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t a = 0; a < b; ++a) z[a] = dot(V + a * rows, V + b * rows, rows);
      for (std::size_t a = 0; a < b; ++a) {
        double t = 0.0;
        for (std::size_t c = a; c < b; ++c) t += T[a][c] * z[c];
        T[a][b] = -tau[b] * t;
      }
    }
    for (std::size_t c = j0 + nb; c < n; ++c) {
      double* y = A + j0 + c * lda;
      double w[4], u[4];
      dots(V, nb, y, rows, w);
      // u = T' w, then y -= V u
      for (std::size_t b = 0; b < nb; ++b) {
        double t = 0.0;
        for (std::size_t a = 0; a <= b; ++a) t += T[a][b] * w[a];
        u[b] = t;
      }
      axpys(V, nb, u, y, rows);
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
