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
