// B = S - L C and the sum of the squares of B's entries: with C = L'S, the
// part of the columns of S orthogonal to the span of L, whose singular
// values are the sines of the small angles (nearly identical bases take
// this path for every pair).
//
// Entry (i, b) of B is S(i, b) - C(0, b) L(i, 0) - C(1, b) L(i, 1) - ..., in
// that order, every product rounded on its own; the squares of column b go
// to lane i % 4, the lanes are combined as (0 + 1) + (2 + 3) and the columns
// added in order. The vector paths keep that order, so every path (chosen
// as the product kernel's is) gives the same bits. They form four columns
// of B side by side, so that each pass over L feeds eight independent sums
// rather than two chained ones.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_RESIDUAL_H
#define VELMORA_RESIDUAL_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "product.h"

#if defined(VELMORA_PRODUCT_X86) && defined(__SSE2__)
#define VELMORA_RESIDUAL_SSE2 1
#include <emmintrin.h>
#endif

namespace velmora {
namespace residual {

namespace detail {

// Columns of B formed in one pass over L.
const int width = 4;

// Rows taken at a time: a multiple of every path's rows a step (16), so
// that the lanes get their rows in the same order, and few enough that
// L's rows stay in the first-level cache while every column of S meets
// them (rather than L coming from memory once per four columns).
const std::size_t chunk_doubles = 4096;
inline std::size_t chunk_rows(std::size_t pl) {
  const std::size_t r = (chunk_doubles / (pl + 1)) / 16 * 16;
  return r < 64 ? 64 : r;
}

using product::detail::separate;

#if defined(VELMORA_RESIDUAL_SSE2)
// As separate(), for two lanes.
inline __m128d separate2(__m128d p) {
  __asm__("" : "+x"(p));
  return p;
}
#endif

// Lane u of q gets rows u, u + 4 of v.
#if defined(VELMORA_PRODUCT_X86)
__attribute__((target("avx512f"))) inline __m256d add_squares(__m256d q, __m512d v) {
  const __m512d s = product::detail::separate8(_mm512_mul_pd(v, v));
  // the zero-masked forms: the plain ones leave GCC warning of an undefined
  // pass-through operand
  q = _mm256_add_pd(q, _mm512_maskz_extractf64x4_pd(0xff, s, 0));
  return _mm256_add_pd(q, _mm512_maskz_extractf64x4_pd(0xff, s, 1));
}

// Rows 0..n-1 of the W columns from S, B and L (ld apart) and c (c_col
// apart), squares added to lane[w]. The last rows are loaded under a mask:
// the rows beyond n read as zeros, their entries of B are +0 and their
// squares add nothing, so the lanes are those of the plain code.
template <int W>
__attribute__((target("avx512f"))) void avx512(const double* S, const double* L, std::size_t n,
                                               std::size_t ld, std::size_t pl, const double* c,
                                               std::size_t c_row, std::size_t c_col, double* B,
                                               double (*lane)[4]) {
  using product::detail::separate8;
  __m256d q[W];
#pragma GCC unroll 4
  for (int w = 0; w < W; ++w) q[w] = _mm256_loadu_pd(lane[w]);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512d v0[W], v1[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      v0[w] = _mm512_loadu_pd(S + w * ld + i);
      v1[w] = _mm512_loadu_pd(S + w * ld + i + 8);
    }
    const double* l = L + i;
    const double* cr = c;
    for (std::size_t a = 0; a < pl; ++a, l += ld, cr += c_row) {
      const __m512d x0 = _mm512_loadu_pd(l), x1 = _mm512_loadu_pd(l + 8);
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) {
        const __m512d f = _mm512_set1_pd(cr[w * c_col]);
        v0[w] = _mm512_sub_pd(v0[w], separate8(_mm512_mul_pd(f, x0)));
        v1[w] = _mm512_sub_pd(v1[w], separate8(_mm512_mul_pd(f, x1)));
      }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      if (B != nullptr) {
        _mm512_storeu_pd(B + w * ld + i, v0[w]);
        _mm512_storeu_pd(B + w * ld + i + 8, v1[w]);
      }
      q[w] = add_squares(add_squares(q[w], v0[w]), v1[w]);
    }
  }
  for (; i < n; i += 8) {
    const __mmask8 m = n - i >= 8 ? static_cast<__mmask8>(0xff)
                                  : static_cast<__mmask8>((1u << (n - i)) - 1u);
    __m512d v0[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) v0[w] = _mm512_maskz_loadu_pd(m, S + w * ld + i);
    const double* l = L + i;
    const double* cr = c;
    for (std::size_t a = 0; a < pl; ++a, l += ld, cr += c_row) {
      const __m512d x0 = _mm512_maskz_loadu_pd(m, l);
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) {
        v0[w] = _mm512_sub_pd(v0[w], separate8(_mm512_mul_pd(_mm512_set1_pd(cr[w * c_col]), x0)));
      }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      if (B != nullptr) _mm512_mask_storeu_pd(B + w * ld + i, m, v0[w]);
      q[w] = add_squares(q[w], v0[w]);
    }
  }
#pragma GCC unroll 4
  for (int w = 0; w < W; ++w) _mm256_storeu_pd(lane[w], q[w]);
}

// As avx512(), four rows a vector; masks of whole lanes for the last rows.
template <int W>
__attribute__((target("avx2"))) void avx2(const double* S, const double* L, std::size_t n,
                                          std::size_t ld, std::size_t pl, const double* c,
                                          std::size_t c_row, std::size_t c_col, double* B,
                                          double (*lane)[4]) {
  using product::detail::separate4;
  __m256d q[W];
#pragma GCC unroll 4
  for (int w = 0; w < W; ++w) q[w] = _mm256_loadu_pd(lane[w]);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256d v0[W], v1[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      v0[w] = _mm256_loadu_pd(S + w * ld + i);
      v1[w] = _mm256_loadu_pd(S + w * ld + i + 4);
    }
    const double* l = L + i;
    const double* cr = c;
    for (std::size_t a = 0; a < pl; ++a, l += ld, cr += c_row) {
      const __m256d x0 = _mm256_loadu_pd(l), x1 = _mm256_loadu_pd(l + 4);
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) {
        const __m256d f = _mm256_set1_pd(cr[w * c_col]);
        v0[w] = _mm256_sub_pd(v0[w], separate4(_mm256_mul_pd(f, x0)));
        v1[w] = _mm256_sub_pd(v1[w], separate4(_mm256_mul_pd(f, x1)));
      }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      if (B != nullptr) {
        _mm256_storeu_pd(B + w * ld + i, v0[w]);
        _mm256_storeu_pd(B + w * ld + i + 4, v1[w]);
      }
      q[w] = _mm256_add_pd(q[w], separate4(_mm256_mul_pd(v0[w], v0[w])));
      q[w] = _mm256_add_pd(q[w], separate4(_mm256_mul_pd(v1[w], v1[w])));
    }
  }
  for (; i < n; i += 4) {
    const std::size_t r = std::min<std::size_t>(4, n - i);
    const __m256i m = _mm256_set_epi64x(r > 3 ? -1 : 0, r > 2 ? -1 : 0, r > 1 ? -1 : 0, -1);
    __m256d v0[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) v0[w] = _mm256_maskload_pd(S + w * ld + i, m);
    const double* l = L + i;
    const double* cr = c;
    for (std::size_t a = 0; a < pl; ++a, l += ld, cr += c_row) {
      const __m256d x0 = _mm256_maskload_pd(l, m);
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) {
        v0[w] = _mm256_sub_pd(v0[w], separate4(_mm256_mul_pd(_mm256_set1_pd(cr[w * c_col]), x0)));
      }
    }
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) {
      if (B != nullptr) _mm256_maskstore_pd(B + w * ld + i, m, v0[w]);
      q[w] = _mm256_add_pd(q[w], separate4(_mm256_mul_pd(v0[w], v0[w])));
    }
  }
#pragma GCC unroll 4
  for (int w = 0; w < W; ++w) _mm256_storeu_pd(lane[w], q[w]);
}

typedef void (*Block)(const double*, const double*, std::size_t, std::size_t, std::size_t,
                      const double*, std::size_t, std::size_t, double*, double (*)[4]);

// The vector kernel of w columns on a path, or null (the plain code then
// takes them).
inline Block block(product::Path path, int w) {
  switch (path) {
    case product::Path::avx512:
      return w == 4 ? &avx512<4> : w == 3 ? &avx512<3> : w == 2 ? &avx512<2> : &avx512<1>;
    case product::Path::avx2:
      return w == 4 ? &avx2<4> : w == 3 ? &avx2<3> : w == 2 ? &avx2<2> : &avx2<1>;
    default:
      return nullptr;
  }
}
#endif

// One column, rows 0..n-1, its lanes continued in lane (L's columns ld
// apart).
inline void plain_column(const double* s, const double* L, std::size_t n, std::size_t ld,
                         std::size_t pl, const double* cb, std::size_t c_row, double* out,
                         double* lane) {
  std::size_t i = 0;
#if defined(VELMORA_RESIDUAL_SSE2)
  __m128d q01 = _mm_loadu_pd(lane), q23 = _mm_loadu_pd(lane + 2);
  for (; i + 4 <= n; i += 4) {
    __m128d v01 = _mm_loadu_pd(s + i), v23 = _mm_loadu_pd(s + i + 2);
    for (std::size_t a = 0; a < pl; ++a) {
      const __m128d f = _mm_set1_pd(cb[a * c_row]);
      const double* l = L + a * ld + i;
      v01 = _mm_sub_pd(v01, separate2(_mm_mul_pd(f, _mm_loadu_pd(l))));
      v23 = _mm_sub_pd(v23, separate2(_mm_mul_pd(f, _mm_loadu_pd(l + 2))));
    }
    if (out != nullptr) {
      _mm_storeu_pd(out + i, v01);
      _mm_storeu_pd(out + i + 2, v23);
    }
    q01 = _mm_add_pd(q01, separate2(_mm_mul_pd(v01, v01)));
    q23 = _mm_add_pd(q23, separate2(_mm_mul_pd(v23, v23)));
  }
  _mm_storeu_pd(lane, q01);
  _mm_storeu_pd(lane + 2, q23);
#else
  for (; i + 4 <= n; i += 4) {
    for (std::size_t u = 0; u < 4; ++u) {
      double v = s[i + u];
      for (std::size_t a = 0; a < pl; ++a) v = v - separate(cb[a * c_row] * L[a * ld + i + u]);
      if (out != nullptr) out[i + u] = v;
      lane[u] = lane[u] + separate(v * v);
    }
  }
#endif
  for (std::size_t u = 0; i < n; ++i, ++u) {
    double v = s[i];
    for (std::size_t a = 0; a < pl; ++a) v = v - separate(cb[a * c_row] * L[a * ld + i]);
    if (out != nullptr) out[i] = v;
    lane[u] = lane[u] + separate(v * v);
  }
}

}  // namespace detail

// B = S - L C and its sum of squares, for S and B n x k, L n x pl (leading
// dimension n) and C pl x k read as c[a * c_row + b * c_col] (so that C may
// be a matrix or the transpose of one). B may be null: the sum alone.
// Rows go a run at a time, every column's lanes carried from one run to
// the next.
inline double form(const double* S, const double* L, std::size_t n, std::size_t pl,
                   std::size_t k, const double* c, std::size_t c_row, std::size_t c_col,
                   double* B, product::Path path = product::Path::automatic) {
  const std::size_t step = detail::chunk_rows(pl);
#if defined(VELMORA_PRODUCT_X86)
  const product::Path chosen = product::resolve(path);
#else
  (void)path;
#endif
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
    for (std::size_t b0 = 0; b0 < k; b0 += detail::width) {
      const int w = static_cast<int>(std::min<std::size_t>(detail::width, k - b0));
      const double* s0 = S + b0 * n + r0;
      double* out = B != nullptr ? B + b0 * n + r0 : nullptr;
#if defined(VELMORA_PRODUCT_X86)
      if (const detail::Block f = detail::block(chosen, w)) {
        f(s0, L + r0, rows, n, pl, c + b0 * c_col, c_row, c_col, out, lane + b0);
        continue;
      }
#endif
      for (int u = 0; u < w; ++u) {
        const std::size_t b = static_cast<std::size_t>(u);
        detail::plain_column(s0 + b * n, L + r0, rows, n, pl, c + (b0 + b) * c_col, c_row,
                             out != nullptr ? out + b * n : nullptr, lane[b0 + b]);
      }
    }
  }
  double total = 0.0;
  for (std::size_t b = 0; b < k; ++b) total += (lane[b][0] + lane[b][1]) + (lane[b][2] + lane[b][3]);
  return total;
}

}  // namespace residual
}  // namespace velmora

#endif  // VELMORA_RESIDUAL_H
