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

#include "product.h"

#if defined(VELMORA_PRODUCT_X86) && defined(__SSE2__)
#define VELMORA_HOUSEHOLDER_SSE2 1
#include <emmintrin.h>
#endif

namespace velmora {
namespace householder {

// Every dot product runs in 16 lanes: element i is added to lane i % 16,
// in order, each product rounded on its own; then the upper half of the
// lanes is added to the lower half, lane by lane, four times (8, 4, 2, 1).
// Every path (the product kernel's choice: scalar and SSE2, AVX2, AVX-512)
// keeps that order, so all give the same bits, and the lanes are
// independent chains however wide the vectors are.
namespace detail {

const std::size_t lanes = 16;

using product::detail::separate;

// The lanes of a dot product folded into one sum. Lanes at or past n
// hold +0 (a lane can never be -0: it starts at +0 and only adds), and
// adding +0 changes no other value, so those additions are skipped.
inline double fold(double* s, std::size_t n) {
  std::size_t m = n < lanes ? n : lanes;
  for (std::size_t h = lanes / 2; h >= 1; h /= 2) {
    for (std::size_t u = 0; u < h && u + h < m; ++u) s[u] = s[u] + s[u + h];
    if (m > h) m = h;
  }
  return s[0];
}

// Elements from i on, fewer than 16 of them, into lanes 0, 1, ...
inline void dot_tail(const double* a, const double* b, std::size_t i, std::size_t n, double* s) {
  for (std::size_t u = 0; i < n; ++i, ++u) s[u] = s[u] + separate(a[i] * b[i]);
}

inline void dot_plain(const double* a, const double* b, std::size_t n, double* s) {
  for (std::size_t u = 0; u < lanes; ++u) s[u] = 0.0;
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t u = 0; u < lanes; ++u) s[u] = s[u] + separate(a[i + u] * b[i + u]);
  }
  dot_tail(a, b, i, n, s);
}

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

#if defined(VELMORA_HOUSEHOLDER_SSE2)
inline __m128d separate2(__m128d p) {
  __asm__("" : "+x"(p));
  return p;
}

inline void dot_sse2(const double* a, const double* b, std::size_t n, double* s) {
  __m128d acc[8];
  for (int q = 0; q < 8; ++q) acc[q] = _mm_setzero_pd();
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
      acc[q] = _mm_add_pd(acc[q], separate2(_mm_mul_pd(_mm_loadu_pd(a + i + 2 * q),
                                                       _mm_loadu_pd(b + i + 2 * q))));
    }
  }
  for (int q = 0; q < 8; ++q) _mm_storeu_pd(s + 2 * q, acc[q]);
  dot_tail(a, b, i, n, s);
}

inline std::size_t axpy_sse2(double f, const double* x, double* y, std::size_t n) {
  const __m128d fv = _mm_set1_pd(f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_pd(y + i, _mm_sub_pd(_mm_loadu_pd(y + i), separate2(_mm_mul_pd(fv, _mm_loadu_pd(x + i)))));
    _mm_storeu_pd(y + i + 2, _mm_sub_pd(_mm_loadu_pd(y + i + 2),
                                        separate2(_mm_mul_pd(fv, _mm_loadu_pd(x + i + 2)))));
  }
  return i;
}

inline std::size_t axpys_sse2(const double* V, std::size_t nb, std::size_t ldv, const double* u,
                              double* y, std::size_t n) {
  __m128d f[4];
  for (std::size_t a = 0; a < nb; ++a) f[a] = _mm_set1_pd(u[a]);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128d y01 = _mm_loadu_pd(y + i), y23 = _mm_loadu_pd(y + i + 2);
    for (std::size_t a = 0; a < nb; ++a) {
      const double* v = V + a * ldv + i;
      y01 = _mm_sub_pd(y01, separate2(_mm_mul_pd(f[a], _mm_loadu_pd(v))));
      y23 = _mm_sub_pd(y23, separate2(_mm_mul_pd(f[a], _mm_loadu_pd(v + 2))));
    }
    _mm_storeu_pd(y + i, y01);
    _mm_storeu_pd(y + i + 2, y23);
  }
  return i;
}
#endif

#if defined(VELMORA_PRODUCT_X86)
using product::detail::separate4;
using product::detail::separate8;

// Mask of the first r (< 4) lanes, for the last rows.
__attribute__((target("avx2"))) inline __m256i first_lanes(std::size_t r) {
  return _mm256_set_epi64x(r > 3 ? -1 : 0, r > 2 ? -1 : 0, r > 1 ? -1 : 0, r > 0 ? -1 : 0);
}

// Folds lanes 0-3, 4-7, 8-11, 12-15 as fold() does: the halves 8 apart,
// then 4, 2 and 1.
__attribute__((target("avx2"))) inline double fold4(const __m256d* acc) {
  const __m256d h = _mm256_add_pd(_mm256_add_pd(acc[0], acc[2]), _mm256_add_pd(acc[1], acc[3]));
  const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
  return _mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q)));
}

// The dot products V_c . y of NC <= 2 columns (ldv apart) at once, y read
// once for both; the last rows under masks (their lanes add +0).
template <int NC>
__attribute__((target("avx2"))) void dots_avx2(const double* V, std::size_t ldv, const double* y,
                                               std::size_t n, double* w) {
  __m256d acc[NC][4];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c)
    for (int q = 0; q < 4; ++q) acc[c][q] = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const __m256d yv = _mm256_loadu_pd(y + i + 4 * q);
#pragma GCC unroll 2
      for (int c = 0; c < NC; ++c) {
        acc[c][q] = _mm256_add_pd(acc[c][q],
                                  separate4(_mm256_mul_pd(_mm256_loadu_pd(V + c * ldv + i + 4 * q), yv)));
      }
    }
  }
  for (int q = 0; i < n; ++q, i += 4) {
    const __m256i m = n - i >= 4 ? _mm256_set1_epi64x(-1) : first_lanes(n - i);
    const __m256d yv = _mm256_maskload_pd(y + i, m);
#pragma GCC unroll 2
    for (int c = 0; c < NC; ++c) {
      acc[c][q] = _mm256_add_pd(acc[c][q],
                                separate4(_mm256_mul_pd(_mm256_maskload_pd(V + c * ldv + i, m), yv)));
    }
  }
  for (int c = 0; c < NC; ++c) w[c] = fold4(acc[c]);
}

__attribute__((target("avx2"))) inline std::size_t axpy_avx2(double f, const double* x, double* y,
                                                              std::size_t n) {
  const __m256d fv = _mm256_set1_pd(f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d p0 = separate4(_mm256_mul_pd(fv, _mm256_loadu_pd(x + i)));
    const __m256d p1 = separate4(_mm256_mul_pd(fv, _mm256_loadu_pd(x + i + 4)));
    _mm256_storeu_pd(y + i, _mm256_sub_pd(_mm256_loadu_pd(y + i), p0));
    _mm256_storeu_pd(y + i + 4, _mm256_sub_pd(_mm256_loadu_pd(y + i + 4), p1));
  }
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(y + i, _mm256_sub_pd(_mm256_loadu_pd(y + i),
                                          separate4(_mm256_mul_pd(fv, _mm256_loadu_pd(x + i)))));
  }
  return i;
}

// Rows 32 at a time: each row's terms form a chain, so eight of them run
// side by side.
__attribute__((target("avx2"))) inline std::size_t axpys_avx2(const double* V, std::size_t nb,
                                                               std::size_t ldv, const double* u,
                                                               double* y, std::size_t n) {
  __m256d f[4];
  for (std::size_t a = 0; a < nb; ++a) f[a] = _mm256_set1_pd(u[a]);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256d t[8];
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) t[q] = _mm256_loadu_pd(y + i + 4 * q);
    for (std::size_t a = 0; a < nb; ++a) {
      const double* v = V + a * ldv + i;
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) t[q] = _mm256_sub_pd(t[q], separate4(_mm256_mul_pd(f[a], _mm256_loadu_pd(v + 4 * q))));
    }
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) _mm256_storeu_pd(y + i + 4 * q, t[q]);
  }
  for (; i + 4 <= n; i += 4) {
    __m256d y0 = _mm256_loadu_pd(y + i);
    for (std::size_t a = 0; a < nb; ++a) {
      y0 = _mm256_sub_pd(y0, separate4(_mm256_mul_pd(f[a], _mm256_loadu_pd(V + a * ldv + i))));
    }
    _mm256_storeu_pd(y + i, y0);
  }
  return i;
}

// As dots_avx2, with up to four columns at once (32 registers).
template <int NC>
__attribute__((target("avx512f"))) void dots_avx512(const double* V, std::size_t ldv,
                                                    const double* y, std::size_t n, double* w) {
  __m512d acc[NC][2];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) acc[c][0] = acc[c][1] = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const __m512d y0 = _mm512_loadu_pd(y + i), y1 = _mm512_loadu_pd(y + i + 8);
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const double* v = V + c * ldv + i;
      acc[c][0] = _mm512_add_pd(acc[c][0], separate8(_mm512_mul_pd(_mm512_loadu_pd(v), y0)));
      acc[c][1] = _mm512_add_pd(acc[c][1], separate8(_mm512_mul_pd(_mm512_loadu_pd(v + 8), y1)));
    }
  }
  for (int h = 0; i < n; ++h, i += 8) {
    const __mmask8 m = n - i >= 8 ? static_cast<__mmask8>(0xff)
                                  : static_cast<__mmask8>((1u << (n - i)) - 1u);
    const __m512d yv = _mm512_maskz_loadu_pd(m, y + i);
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      acc[c][h] = _mm512_add_pd(acc[c][h],
                                separate8(_mm512_mul_pd(_mm512_maskz_loadu_pd(m, V + c * ldv + i), yv)));
    }
  }
  for (int c = 0; c < NC; ++c) {
    // the halves 8 apart, then 4, 2 and 1, as fold()
    const __m512d e = _mm512_add_pd(acc[c][0], acc[c][1]);
    const __m256d h = _mm256_add_pd(_mm512_maskz_extractf64x4_pd(0xff, e, 0),
                                    _mm512_maskz_extractf64x4_pd(0xff, e, 1));
    const __m128d q = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
    w[c] = _mm_cvtsd_f64(_mm_add_sd(q, _mm_unpackhi_pd(q, q)));
  }
}

__attribute__((target("avx512f"))) inline std::size_t axpy_avx512(double f, const double* x,
                                                                  double* y, std::size_t n) {
  const __m512d fv = _mm512_set1_pd(f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm512_storeu_pd(y + i, _mm512_sub_pd(_mm512_loadu_pd(y + i),
                                          separate8(_mm512_mul_pd(fv, _mm512_loadu_pd(x + i)))));
  }
  return i;
}

__attribute__((target("avx512f"))) inline std::size_t axpys_avx512(const double* V, std::size_t nb,
                                                                   std::size_t ldv, const double* u,
                                                                   double* y, std::size_t n) {
  __m512d f[4];
  for (std::size_t a = 0; a < nb; ++a) f[a] = _mm512_set1_pd(u[a]);
  std::size_t i = 0;
  // four chains of rows side by side, as on the AVX2 path
  for (; i + 32 <= n; i += 32) {
    __m512d t[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) t[q] = _mm512_loadu_pd(y + i + 8 * q);
    for (std::size_t a = 0; a < nb; ++a) {
      const double* v = V + a * ldv + i;
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) t[q] = _mm512_sub_pd(t[q], separate8(_mm512_mul_pd(f[a], _mm512_loadu_pd(v + 8 * q))));
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) _mm512_storeu_pd(y + i + 8 * q, t[q]);
  }
  for (; i + 8 <= n; i += 8) {
    __m512d y0 = _mm512_loadu_pd(y + i);
    for (std::size_t a = 0; a < nb; ++a) {
      y0 = _mm512_sub_pd(y0, separate8(_mm512_mul_pd(f[a], _mm512_loadu_pd(V + a * ldv + i))));
    }
    _mm512_storeu_pd(y + i, y0);
  }
  return i;
}
#endif

// The panel products W = V'Y of a QR step (V: nb <= 4 columns ldv apart,
// Y: nc columns ldy apart), over rows i0..i1-1 with i0 a multiple of 4:
// entry (a, c) in four lanes, row i in lane i % 4, in row order, carried
// in acc[(c * 4 + a) * 4 + u] from one run of rows to the next. Many
// independent sums, so four lanes suffice; every path keeps this order
// (AVX-512 takes the AVX2 code).
inline void panel_plain(const double* V, std::size_t nb, std::size_t ldv, const double* Y,
                        std::size_t ldy, std::size_t nc, std::size_t i0, std::size_t i1,
                        double* acc) {
  for (std::size_t c = 0; c < nc; ++c) {
    for (std::size_t a = 0; a < nb; ++a) {
      double* t = acc + (c * 4 + a) * 4;
      for (std::size_t i = i0, u = 0; i < i1; ++i, u = (u + 1) & 3) {
        t[u] = t[u] + separate(V[a * ldv + i] * Y[c * ldy + i]);
      }
    }
  }
}

#if defined(VELMORA_HOUSEHOLDER_SSE2)
inline void panel_sse2(const double* V, std::size_t nb, std::size_t ldv, const double* Y,
                       std::size_t ldy, std::size_t nc, std::size_t i0, std::size_t i1,
                       double* acc) {
  const std::size_t end = i0 + (i1 - i0) / 4 * 4;
  for (std::size_t c = 0; c < nc; ++c) {
    const double* y = Y + c * ldy;
    __m128d lo[4], hi[4];
    for (std::size_t a = 0; a < nb; ++a) {
      lo[a] = _mm_loadu_pd(acc + (c * 4 + a) * 4);
      hi[a] = _mm_loadu_pd(acc + (c * 4 + a) * 4 + 2);
    }
    for (std::size_t i = i0; i < end; i += 4) {
      const __m128d y0 = _mm_loadu_pd(y + i), y1 = _mm_loadu_pd(y + i + 2);
      for (std::size_t a = 0; a < nb; ++a) {
        const double* v = V + a * ldv + i;
        lo[a] = _mm_add_pd(lo[a], separate2(_mm_mul_pd(_mm_loadu_pd(v), y0)));
        hi[a] = _mm_add_pd(hi[a], separate2(_mm_mul_pd(_mm_loadu_pd(v + 2), y1)));
      }
    }
    for (std::size_t a = 0; a < nb; ++a) {
      _mm_storeu_pd(acc + (c * 4 + a) * 4, lo[a]);
      _mm_storeu_pd(acc + (c * 4 + a) * 4 + 2, hi[a]);
    }
  }
  if (end < i1) panel_plain(V, nb, ldv, Y, ldy, nc, end, i1, acc);
}
#endif

#if defined(VELMORA_PRODUCT_X86)
template <int NB, int NC>
__attribute__((target("avx2"))) void panel_avx2(const double* V, std::size_t ldv, const double* Y,
                                                std::size_t ldy, std::size_t i0, std::size_t i1,
                                                double* acc) {
  __m256d s[NC][NB];
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int a = 0; a < NB; ++a) s[c][a] = _mm256_loadu_pd(acc + (c * 4 + a) * 4);
  std::size_t i = i0;
  for (; i + 4 <= i1; i += 4) {
    __m256d v[NB];
#pragma GCC unroll 4
    for (int a = 0; a < NB; ++a) v[a] = _mm256_loadu_pd(V + a * ldv + i);
#pragma GCC unroll 2
    for (int c = 0; c < NC; ++c) {
      const __m256d y = _mm256_loadu_pd(Y + c * ldy + i);
#pragma GCC unroll 4
      for (int a = 0; a < NB; ++a) s[c][a] = _mm256_add_pd(s[c][a], separate4(_mm256_mul_pd(v[a], y)));
    }
  }
  if (i < i1) {
    const __m256i m = first_lanes(i1 - i);
#pragma GCC unroll 2
    for (int c = 0; c < NC; ++c) {
      const __m256d y = _mm256_maskload_pd(Y + c * ldy + i, m);
#pragma GCC unroll 4
      for (int a = 0; a < NB; ++a) {
        s[c][a] = _mm256_add_pd(s[c][a],
                                separate4(_mm256_mul_pd(_mm256_maskload_pd(V + a * ldv + i, m), y)));
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < NC; ++c)
#pragma GCC unroll 4
    for (int a = 0; a < NB; ++a) _mm256_storeu_pd(acc + (c * 4 + a) * 4, s[c][a]);
}

template <int NB>
void panel_avx2_all(const double* V, std::size_t ldv, const double* Y, std::size_t ldy,
                    std::size_t nc, std::size_t i0, std::size_t i1, double* acc) {
  std::size_t c = 0;
  for (; c + 2 <= nc; c += 2) panel_avx2<NB, 2>(V, ldv, Y + c * ldy, ldy, i0, i1, acc + c * 16);
  if (c < nc) panel_avx2<NB, 1>(V, ldv, Y + c * ldy, ldy, i0, i1, acc + c * 16);
}
#endif

// The path of every kernel here: the product kernel's, so that one choice
// (VELMORA_PRODUCT_PATH) runs the whole library on one path.
inline product::Path path() { return product::resolve(product::Path::automatic); }

// The nb <= 4 dot products V_a . y (columns ldv apart) into w.
inline void dots_any(const double* V, std::size_t nb, std::size_t ldv, const double* y,
                     std::size_t n, double* w) {
  std::size_t a = 0;
#if defined(VELMORA_PRODUCT_X86)
  switch (path()) {
    case product::Path::avx512:
      switch (nb) {
        case 4: dots_avx512<4>(V, ldv, y, n, w); return;
        case 3: dots_avx512<3>(V, ldv, y, n, w); return;
        case 2: dots_avx512<2>(V, ldv, y, n, w); return;
        default: dots_avx512<1>(V, ldv, y, n, w); return;
      }
    case product::Path::avx2:
      for (; a + 2 <= nb; a += 2) dots_avx2<2>(V + a * ldv, ldv, y, n, w + a);
      if (a < nb) dots_avx2<1>(V + a * ldv, ldv, y, n, w + a);
      return;
    default:
      break;
  }
#endif
  double s[lanes];
  for (; a < nb; ++a) {
#if defined(VELMORA_HOUSEHOLDER_SSE2)
    dot_sse2(V + a * ldv, y, n, s);
#else
    dot_plain(V + a * ldv, y, n, s);
#endif
    w[a] = fold(s, n);
  }
}

}  // namespace detail

// a . b in the 16 lanes above: the same bits on every path.
inline double dot(const double* a, const double* b, std::size_t n) {
  if (n < detail::lanes) {
    // one product a lane: no vector code needed
    double s[detail::lanes];
    for (std::size_t u = 0; u < n; ++u) s[u] = 0.0 + detail::separate(a[u] * b[u]);
    return n == 0 ? 0.0 : detail::fold(s, n);
  }
  double w;
  detail::dots_any(a, 1, 0, b, n, &w);
  return w;
}

// y <- y - f x (x and y do not overlap), every product rounded on its own.
inline void axpy(double f, const double* x, double* y, std::size_t n) {
  std::size_t i = 0;
#if defined(VELMORA_PRODUCT_X86)
  switch (detail::path()) {
    case product::Path::avx512: i = detail::axpy_avx512(f, x, y, n); break;
    case product::Path::avx2: i = detail::axpy_avx2(f, x, y, n); break;
    default: i = detail::axpy_sse2(f, x, y, n);
  }
#endif
  detail::axpy_plain(f, x, y, i, n);
}

// w_a = V_a . y for the nb <= 4 columns V_a of V (each of length n, lying
// n apart), in one pass over y: each the bits of dot(V_a, y, n).
inline void dots(const double* V, std::size_t nb, const double* y, std::size_t n, double* w) {
  detail::dots_any(V, nb, n, y, n, w);
}

// As dots(), for columns ldv apart.
inline void dots_strided(const double* V, std::size_t nb, std::size_t ldv, const double* y,
                         std::size_t n, double* w) {
  detail::dots_any(V, nb, ldv, y, n, w);
}

// The panel products of a QR step: see detail::panel_plain.
inline void panel_products(const double* V, std::size_t nb, std::size_t ldv, const double* Y,
                           std::size_t ldy, std::size_t nc, std::size_t i0, std::size_t i1,
                           double* acc) {
#if defined(VELMORA_PRODUCT_X86)
  if (detail::path() != product::Path::scalar) {
    switch (nb) {
      case 4: detail::panel_avx2_all<4>(V, ldv, Y, ldy, nc, i0, i1, acc); return;
      case 3: detail::panel_avx2_all<3>(V, ldv, Y, ldy, nc, i0, i1, acc); return;
      case 2: detail::panel_avx2_all<2>(V, ldv, Y, ldy, nc, i0, i1, acc); return;
      default: detail::panel_avx2_all<1>(V, ldv, Y, ldy, nc, i0, i1, acc); return;
    }
  }
#endif
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  detail::panel_sse2(V, nb, ldv, Y, ldy, nc, i0, i1, acc);
#else
  detail::panel_plain(V, nb, ldv, Y, ldy, nc, i0, i1, acc);
#endif
}

// y <- y - sum_a u_a V_a, the terms taken in order, in one pass over y.
inline void axpys_strided(const double* V, std::size_t nb, std::size_t ldv, const double* u,
                          double* y, std::size_t n) {
  std::size_t i = 0;
#if defined(VELMORA_PRODUCT_X86)
  switch (detail::path()) {
    case product::Path::avx512: i = detail::axpys_avx512(V, nb, ldv, u, y, n); break;
    case product::Path::avx2: i = detail::axpys_avx2(V, nb, ldv, u, y, n); break;
    default: i = detail::axpys_sse2(V, nb, ldv, u, y, n);
  }
#endif
  detail::axpys_plain(V, nb, ldv, u, y, i, n);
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
  std::size_t i = 0;
#if defined(VELMORA_HOUSEHOLDER_SSE2)
  const __m128d fv = _mm_set1_pd(f);
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_pd(x + i, _mm_mul_pd(fv, _mm_loadu_pd(x + i)));
    _mm_storeu_pd(x + i + 2, _mm_mul_pd(fv, _mm_loadu_pd(x + i + 2)));
  }
#endif
  for (; i < n; ++i) x[i] = f * x[i];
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
const std::size_t qr_rows = 512;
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
