// The compiled parts of the benchmark: this core's peak for separate
// multiplies and adds at each vector width (the limit the products are
// held to), and the library's product kernel alone over the pairs of a set,
// rows taken a block at a time as the library takes them. Built by
// bench/bench.R with R CMD SHLIB; wider code is reached through target
// attributes, so no machine flag is needed.
#include <R.h>
#include <Rinternals.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "product.h"

namespace {

namespace vp = velmora::product;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const int chains = 12;

// flop/s of `chains` independent chains of a multiply and a separate add:
// x passes a barrier before every product, so that none can be shared, and
// the product another before its add, so that the two cannot be fused.
double peak_scalar(long iters, double* sink) {
  double acc[chains] = {0};
  volatile double vx = 1.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
    // read anew each time, and a factor of its own for every chain
    const double x = vx;
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      acc[k] = acc[k] + vp::detail::separate(x * (1e-9 * (k + 1)));
    }
  }
  const double t = seconds_since(t0);
  for (int k = 0; k < chains; ++k) *sink += acc[k];
  return 2.0 * chains * static_cast<double>(iters) / t;
}

#ifdef VELMORA_PRODUCT_X86
__attribute__((target("avx2"))) double peak_avx2(long iters, double* sink) {
  __m256d acc[chains], x = _mm256_set1_pd(1.0);
  const __m256d y0 = _mm256_set1_pd(1e-9), y1 = _mm256_set1_pd(2e-9);
  for (int k = 0; k < chains; ++k) acc[k] = _mm256_setzero_pd();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      __asm__ volatile("" : "+x"(x));
      acc[k] = _mm256_add_pd(acc[k], velmora::packet::avx2::sep(_mm256_mul_pd(x, (k & 1) ? y1 : y0)));
    }
  }
  const double t = seconds_since(t0);
  double s[4];
  for (int k = 1; k < chains; ++k) acc[0] = _mm256_add_pd(acc[0], acc[k]);
  _mm256_storeu_pd(s, acc[0]);
  *sink += s[0];
  return 2.0 * 4.0 * chains * static_cast<double>(iters) / t;
}

__attribute__((target("avx512f"))) double peak_avx512(long iters, double* sink) {
  __m512d acc[chains], x = _mm512_set1_pd(1.0);
  const __m512d y0 = _mm512_set1_pd(1e-9), y1 = _mm512_set1_pd(2e-9);
  for (int k = 0; k < chains; ++k) acc[k] = _mm512_setzero_pd();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      __asm__ volatile("" : "+v"(x));
      acc[k] = _mm512_add_pd(acc[k], velmora::packet::avx512::sep(_mm512_mul_pd(x, (k & 1) ? y1 : y0)));
    }
  }
  const double t = seconds_since(t0);
  double s[8];
  for (int k = 1; k < chains; ++k) acc[0] = _mm512_add_pd(acc[0], acc[k]);
  _mm512_storeu_pd(s, acc[0]);
  *sink += s[0];
  return 2.0 * 8.0 * chains * static_cast<double>(iters) / t;
}

// The same with fused multiply-adds, for comparison only: the library
// never fuses.
__attribute__((target("avx512f,fma"))) double peak_fma512(long iters, double* sink) {
  __m512d acc[chains], x = _mm512_set1_pd(1.0);
  const __m512d y0 = _mm512_set1_pd(1e-9), y1 = _mm512_set1_pd(2e-9);
  for (int k = 0; k < chains; ++k) acc[k] = _mm512_setzero_pd();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < chains; ++k) {
      __asm__ volatile("" : "+v"(x));
      acc[k] = _mm512_fmadd_pd(x, (k & 1) ? y1 : y0, acc[k]);
    }
  }
  const double t = seconds_since(t0);
  double s[8];
  for (int k = 1; k < chains; ++k) acc[0] = _mm512_add_pd(acc[0], acc[k]);
  _mm512_storeu_pd(s, acc[0]);
  *sink += s[0];
  return 2.0 * 8.0 * chains * static_cast<double>(iters) / t;
}
#endif

std::vector<vp::Basis> views_of(SEXP list, std::size_t& n) {
  std::vector<vp::Basis> out;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    SEXP m = VECTOR_ELT(list, i);
    n = static_cast<std::size_t>(Rf_nrows(m));
    out.push_back(vp::Basis{REAL(m), static_cast<std::size_t>(Rf_ncols(m))});
  }
  return out;
}

}  // namespace

extern "C" {

// This core's peak in flop/s for separate multiplies and adds: scalar,
// AVX2 and AVX-512 (NA where the CPU lacks it), and AVX-512 with fused
// multiply-adds; each the best of five runs.
SEXP bench_peak() {
  double best[4] = {0.0, 0.0, 0.0, 0.0}, sink = 0.0;
  const long iters = 20000000L;
  for (int r = 0; r < 5; ++r) {
    best[0] = std::max(best[0], peak_scalar(iters, &sink));
#ifdef VELMORA_PRODUCT_X86
    if (vp::available(vp::Path::avx2)) best[1] = std::max(best[1], peak_avx2(iters, &sink));
    if (vp::available(vp::Path::avx512)) {
      best[2] = std::max(best[2], peak_avx512(iters, &sink));
      best[3] = std::max(best[3], peak_fma512(iters, &sink));
    }
#endif
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  for (int k = 0; k < 4; ++k) REAL(out)[k] = (best[k] > 0.0 && sink != 12345.6789) ? best[k] : NA_REAL;
  UNPROTECT(1);
  return out;
}

// Seconds per pair of the products alone over all pairs i < j of a set of
// equal bases: packed once (timed), rows a block of `rows` at a time
// against all later bases, the pairs within a block row by row.
SEXP bench_kernel(SEXP list, SEXP rowsS) {
  std::size_t n = 0;
  const std::vector<vp::Basis> v = views_of(list, n);
  const std::size_t N = v.size();
  const std::size_t rows = std::max<std::size_t>(1, std::min<std::size_t>(vp::max_block,
                                                 static_cast<std::size_t>(Rf_asInteger(rowsS))));
  vp::Packed packed;
  std::vector<double> out;
  double sink = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  packed.pack(n, v.data(), N);
  for (std::size_t i0 = 0; i0 + 1 < N; i0 += rows) {
    const std::size_t i1 = std::min(N, i0 + rows);
    for (std::size_t i = i0; i + 1 < i1; ++i) {
      const std::size_t c0 = packed.offset(i + 1), c1 = packed.offset(i1);
      out.resize(v[i].cols * (c1 - c0));
      vp::multiply(v[i].data, v[i].cols, packed, c0, c1, out.data());
      sink += out[0];
    }
    if (i1 < N) {
      std::size_t cols = 0;
      for (std::size_t i = i0; i < i1; ++i) cols += v[i].cols;
      const std::size_t c0 = packed.offset(i1), c1 = packed.cols();
      out.resize(cols * (c1 - c0));
      vp::multiply_block(v.data() + i0, i1 - i0, packed, c0, c1, out.data());
      sink += out[0];
    }
  }
  const double t = seconds_since(t0);
  const double pairs = static_cast<double>(N) * static_cast<double>(N - 1) / 2.0;
  return Rf_ScalarReal(sink == 12345.6789 ? 0.0 : t / pairs);
}

// The core type OpenBLAS chose, through openblas_get_corename() of the
// BLAS this process loaded (R's own, linked globally); NULL for any other
// BLAS.
SEXP bench_blas_core() {
  typedef char* (*Corename)();
  void* f = dlsym(RTLD_DEFAULT, "openblas_get_corename");
  if (f == nullptr) return R_NilValue;
  Corename corename;
  std::memcpy(&corename, &f, sizeof f);
  const char* name = corename();
  return name != nullptr ? Rf_mkString(name) : R_NilValue;
}

// The path the kernel takes here.
SEXP bench_path() { return Rf_mkString(vp::name(vp::resolve(vp::Path::automatic))); }

}  // extern "C"
