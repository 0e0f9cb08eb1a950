// The two unavoidable steps of one pair, timed alone over the pairs of a
// set: the product X'Y as Armadillo forms a transposed product, and the
// values-only SVD of a p x p result with its workspace allocated once, by
// dgesdd and by the library's small-SVD path.
#define ARMA_32BIT_WORD 1
#include <RcppArmadillo.h>

#include <chrono>
#include <vector>

#include "small_svd.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<arma::mat> bases_of(SEXP list) {
  std::vector<arma::mat> out;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) out.push_back(Rcpp::as<arma::mat>(VECTOR_ELT(list, i)));
  return out;
}

}  // namespace

// Seconds per pair of forming X.t() * Y over all pairs i < j.
extern "C" SEXP bench_product(SEXP list) {
  const std::vector<arma::mat> b = bases_of(list);
  arma::mat M;
  double sink = 0.0, pairs = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    for (std::size_t j = i + 1; j < b.size(); ++j) {
      M = b[i].t() * b[j];
      sink += M[0];
      pairs += 1.0;
    }
  }
  const double t = seconds_since(t0);
  return Rf_ScalarReal(sink == 12345.6789 ? 0.0 : t / pairs);
}

// Seconds per values-only SVD (dgesdd, jobz = 'N') of p x p products,
// cycling through the products of the first basis with each other one so
// that the decompositions see varied values, as in a distance matrix.
extern "C" SEXP bench_svd(SEXP list, SEXP repsS) {
  const std::vector<arma::mat> b = bases_of(list);
  const int reps = Rf_asInteger(repsS);
  std::vector<arma::mat> pool;
  for (std::size_t j = 1; j < b.size() && pool.size() < 512; ++j) pool.push_back(b[0].t() * b[j]);
  const arma::mat& M0 = pool[0];
  arma::mat M = M0;
  arma::blas_int m = M.n_rows, n = M.n_cols, mn = std::min(m, n), mx = std::max(m, n);
  arma::blas_int lda = m, one = 1, info = 0, lwork = -1;
  std::vector<double> s(mn), work(1);
  std::vector<arma::blas_int> iwork(8 * mn);
  double dummy = 0.0, query = 0.0;
  char jobz = 'N';
  arma::lapack::gesdd<double>(&jobz, &m, &n, M.memptr(), &lda, s.data(), &dummy, &one, &dummy,
                              &one, &query, &lwork, iwork.data(), &info);
  lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), 3 * mn + std::max(mx, 7 * mn));
  work.resize(lwork);
  double sink = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    const arma::mat& P = pool[static_cast<std::size_t>(r) % pool.size()];
    std::copy(P.memptr(), P.memptr() + P.n_elem, M.memptr());
    arma::lapack::gesdd<double>(&jobz, &m, &n, M.memptr(), &lda, s.data(), &dummy, &one, &dummy,
                                &one, work.data(), &lwork, iwork.data(), &info);
    sink += s[0];
  }
  const double t = seconds_since(t0);
  return Rf_ScalarReal(sink == 12345.6789 ? 0.0 : t / reps);
}

// ---- the product kernel of the core's own, and this core's limit ----------

#include "product.h"

namespace {

namespace vp = velmora::product;

std::vector<vp::Basis> views_of(const std::vector<arma::mat>& b) {
  std::vector<vp::Basis> out;
  for (const arma::mat& m : b) out.push_back(vp::Basis{m.memptr(), m.n_cols});
  return out;
}

// Floating-point operations per second of 12 independent chains of a
// multiply and a separate add, each product kept from fusing with its add.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) double peak_avx2(long iters, double* sink) {
  __m256d acc[12], x = _mm256_set1_pd(1.0);
  const __m256d y0 = _mm256_set1_pd(1e-9), y1 = _mm256_set1_pd(2e-9);
  for (int k = 0; k < 12; ++k) acc[k] = _mm256_setzero_pd();
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) {
      // x passes a barrier before every product, so none can be shared
      __asm__ volatile("" : "+x"(x));
      __m256d t = _mm256_mul_pd(x, (k & 1) ? y1 : y0);
      __asm__("" : "+x"(t));
      acc[k] = _mm256_add_pd(acc[k], t);
    }
  }
  const double t = seconds_since(t0);
  double s[4];
  for (int k = 1; k < 12; ++k) acc[0] = _mm256_add_pd(acc[0], acc[k]);
  _mm256_storeu_pd(s, acc[0]);
  *sink += s[0];
  return 2.0 * 4.0 * 12.0 * static_cast<double>(iters) / t;
}
#endif

double peak_scalar(long iters, double* sink) {
  double acc[12] = {0};
  volatile double vx = 1.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
    const double x = vx;  // read anew, so that no product is hoisted
    for (int k = 0; k < 12; ++k) {
      acc[k] = acc[k] + vp::detail::separate(x * ((k & 1) ? 2e-9 : 1e-9));
    }
  }
  const double t = seconds_since(t0);
  for (int k = 0; k < 12; ++k) *sink += acc[k];
  return 2.0 * 12.0 * static_cast<double>(iters) / t;
}

}  // namespace

// This core's peak in flop/s for separate multiply and add: AVX2 where the
// CPU has it, otherwise scalar; the best of five runs. Returns c(flops, avx2).
extern "C" SEXP bench_peak() {
  const bool avx2 = vp::available(vp::Path::avx2);
  double best = 0.0, sink = 0.0;
  for (int r = 0; r < 5; ++r) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const double f = avx2 ? peak_avx2(20000000L, &sink) : peak_scalar(20000000L, &sink);
#else
    const double f = peak_scalar(20000000L, &sink);
#endif
    best = std::max(best, f);
  }
  Rcpp::NumericVector out = Rcpp::NumericVector::create(sink == 12345.6789 ? 0.0 : best, avx2 ? 1 : 0);
  return out;
}

// Seconds per pair of the kernel over all pairs i < j: every basis packed
// once (timed), then each basis against all later ones in one call.
extern "C" SEXP bench_kernel(SEXP list) {
  const std::vector<arma::mat> b = bases_of(list);
  const std::vector<vp::Basis> v = views_of(b);
  vp::Packed packed;
  std::vector<double> out;
  double sink = 0.0, pairs = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  packed.pack(b[0].n_rows, v.data(), v.size());
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    const std::size_t c0 = packed.offset(i + 1), c1 = packed.cols();
    out.resize(b[i].n_cols * (c1 - c0));
    vp::multiply(b[i].memptr(), b[i].n_cols, packed, c0, c1, out.data());
    sink += out[0];
    pairs += static_cast<double>(b.size() - i - 1);
  }
  const double t = seconds_since(t0);
  return Rf_ScalarReal(sink == 12345.6789 ? 0.0 : t / pairs);
}

// The first basis against all others, reps times: seconds per pair of the
// kernel on the others packed once (packing not timed), and of X.t() * Y.
extern "C" SEXP bench_kernel_row(SEXP list, SEXP repsS) {
  const std::vector<arma::mat> b = bases_of(list);
  const std::vector<vp::Basis> v = views_of(b);
  const int reps = Rf_asInteger(repsS);
  vp::Packed packed;
  packed.pack(b[0].n_rows, v.data() + 1, v.size() - 1);
  std::vector<double> out(b[0].n_cols * packed.cols());
  const double pairs = static_cast<double>(reps) * static_cast<double>(b.size() - 1);
  double sink = 0.0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    vp::multiply(b[0].memptr(), b[0].n_cols, packed, 0, packed.cols(), out.data());
    sink += out[0];
  }
  const double t_kernel = seconds_since(t0);
  arma::mat M;
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    for (std::size_t j = 1; j < b.size(); ++j) {
      M = b[0].t() * b[j];
      sink += M[0];
    }
  }
  const double t_arma = seconds_since(t0);
  return Rcpp::NumericVector::create(t_kernel / pairs, t_arma / pairs, sink == 12345.6789 ? 1.0 : 0.0);
}

// The same products through the library's small-SVD path (dgesdd where it
// declines, as in the library): seconds per call.
extern "C" SEXP bench_svd_fast(SEXP list, SEXP repsS) {
  const std::vector<arma::mat> b = bases_of(list);
  const int reps = Rf_asInteger(repsS);
  std::vector<arma::mat> pool;
  for (std::size_t j = 1; j < b.size() && pool.size() < 512; ++j) pool.push_back(b[0].t() * b[j]);
  arma::mat M = pool[0];
  const int p = static_cast<int>(M.n_rows);
  arma::blas_int n = p, one = 1, info = 0, lwork = 3 * p + std::max(p, 7 * p);
  std::vector<double> s(p), work(lwork);
  std::vector<arma::blas_int> iwork(8 * p);
  double dummy = 0.0;
  char jobz = 'N';
  double sink = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
    const arma::mat& P = pool[static_cast<std::size_t>(r) % pool.size()];
    std::copy(P.memptr(), P.memptr() + P.n_elem, M.memptr());
    velmora::small_svd::Solver solver;
    if (M.n_rows != M.n_cols || !solver.values(M.memptr(), p, s.data())) {
      arma::lapack::gesdd<double>(&jobz, &n, &n, M.memptr(), &n, s.data(), &dummy, &one, &dummy,
                                  &one, work.data(), &lwork, iwork.data(), &info);
    }
    sink += s[0];
  }
  const double t = seconds_since(t0);
  return Rf_ScalarReal(sink == 12345.6789 ? 0.0 : t / reps);
}
