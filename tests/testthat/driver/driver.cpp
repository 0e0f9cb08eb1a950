// A C++ caller outside the package: it includes the library's header of the
// original routines and calls their external functions. Loaded into R so
// that the library's console output has somewhere to go.
#include <velmora/velmora.h>
#include "original.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>
#include <cxxabi.h>
#include <cstdlib>

namespace {

// R's double vectors and matrices as Armadillo objects, copied: the core
// knows no R, so the conversions are the caller's.
arma::mat as_mat(SEXP x) {
  Rcpp::NumericMatrix m(x);
  return arma::mat(m.begin(), m.nrow(), m.ncol());
}

arma::vec as_vec(SEXP x) {
  Rcpp::NumericVector v(x);
  return arma::vec(v.begin(), v.size());
}

arma::field<arma::mat> as_field(SEXP x) {
  Rcpp::List l(x);
  arma::field<arma::mat> out(l.size());
  for (R_xlen_t i = 0; i < l.size(); ++i) out(i) = as_mat(l[i]);
  return out;
}

// A column vector comes back as a one-column matrix, as RcppArmadillo
// gives it.
Rcpp::NumericMatrix to_r(const arma::mat& m) {
  Rcpp::NumericMatrix out(m.n_rows, m.n_cols);
  std::copy(m.begin(), m.end(), out.begin());
  return out;
}

typedef double (*Kernel)(arma::vec, int);

const Kernel kernels[] = {cpp_pair_asimov,      cpp_pair_binetcauchy, cpp_pair_chordal,
                          cpp_pair_fubinistudy, cpp_pair_martin,      cpp_pair_procrustes,
                          cpp_pair_projection,  cpp_pair_spectral};

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 ? name : typeid(e).name();
  std::free(name);
  return out;
}

// A value, or the failure: list(value, class, message).
template <typename F>
SEXP outcome(F f) {
  try {
    const double v = f();
    return Rcpp::List::create(Rcpp::Named("value") = v, Rcpp::Named("class") = "",
                              Rcpp::Named("message") = "");
  } catch (const std::exception& e) {
    return Rcpp::List::create(Rcpp::Named("value") = NA_REAL,
                              Rcpp::Named("class") = type_name(e),
                              Rcpp::Named("message") = std::string(e.what()));
  }
}

}  // namespace

#ifdef VELMORA_WITH_CRMATH
#include "crmath.h"

// The library's single-precision functions on single-precision inputs given
// as bits: fn 0..4 is cos, sin, log, acos, sqrt. Returns the result's bits.
extern "C" SEXP driver_crmath(SEXP fnS, SEXP bitsS) {
  namespace cr = velmora::crmath;
  float (*const fns[])(float) = {cr::cosf, cr::sinf, cr::logf, cr::acosf, cr::sqrtf};
  const int fn = Rf_asInteger(fnS);
  Rcpp::NumericVector bits(bitsS);
  Rcpp::NumericVector out(bits.size());
  for (R_xlen_t i = 0; i < bits.size(); ++i) {
    const float x = cr::float_of(static_cast<std::uint32_t>(bits[i]));
    out[i] = static_cast<double>(cr::bits_of(fns[fn](x)));
  }
  return out;
}
#endif

#ifdef VELMORA_WITH_SMALL_SVD
#include "small_svd.h"

// Each square matrix of a list through the library's small-SVD path and
// through values-only dgesdd called as Armadillo's svd() calls it, each on
// its own copy: list(applied, fast, lapack, info), fast NULL where the path
// declined; the path's size limit as attribute "max_order".
extern "C" SEXP driver_small_svd(SEXP listS) {
  const R_xlen_t count = XLENGTH(listS);
  Rcpp::LogicalVector applied(count);
  Rcpp::List fast(count), lapack(count);
  Rcpp::IntegerVector info(count);
  velmora::small_svd::Solver solver;
  for (R_xlen_t i = 0; i < count; ++i) {
    const arma::mat M = as_mat(VECTOR_ELT(listS, i));
    const int p = static_cast<int>(M.n_rows);
    arma::mat A = M;
    std::vector<double> s(p);
    applied[i] = solver.values(A.memptr(), p, s.data());
    if (applied[i]) fast[i] = Rcpp::NumericVector(s.begin(), s.end());
    A = M;
    char jobz = 'N';
    arma::blas_int n = p, lda = p, one = 1, lwork = 3 * p + std::max(p, 7 * p), status = 0;
    std::vector<double> work(lwork), sl(p);
    std::vector<arma::blas_int> iwork(8 * p);
    double dummy = 0.0;
    arma::lapack::gesdd<double>(&jobz, &n, &n, A.memptr(), &lda, sl.data(), &dummy, &one, &dummy,
                                &one, work.data(), &lwork, iwork.data(), &status);
    lapack[i] = Rcpp::NumericVector(sl.begin(), sl.end());
    info[i] = status;
  }
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("applied") = applied, Rcpp::Named("fast") = fast,
                                      Rcpp::Named("lapack") = lapack, Rcpp::Named("info") = info);
  out.attr("max_order") = velmora::small_svd::max_order;
  return out;
}
#endif

// The eight kernels on one angle vector and k, in table order.
extern "C" SEXP driver_kernels(SEXP anglesS, SEXP kS) {
  const arma::vec angles = as_vec(anglesS);
  const int k = Rcpp::as<int>(kS);
  Rcpp::List out(8);
  for (int i = 0; i < 8; ++i) {
    out[i] = outcome([&]() { return kernels[i](angles, k); });
  }
  return out;
}

// The pair distance under a name given as raw bytes (so it may hold a NUL).
extern "C" SEXP driver_pairdist(SEXP XS, SEXP YS, SEXP nameS) {
  const arma::mat X = as_mat(XS), Y = as_mat(YS);
  const std::string name(reinterpret_cast<const char*>(RAW(nameS)), XLENGTH(nameS));
  return outcome([&]() { return cpp_pairdist(X, Y, name); });
}

// Where rows i of within-set matrices of N bases start, by the core's own
// offset: N and i (0-based) as doubles, whole numbers below 2^53.
extern "C" SEXP driver_dist_offset(SEXP NS, SEXP iS) {
  const Rcpp::NumericVector N(NS), i(iS);
  Rcpp::NumericVector out(N.size());
  for (R_xlen_t k = 0; k < N.size(); ++k) {
    out[k] = static_cast<double>(velmora::dist_offset(static_cast<std::uint64_t>(N[k]),
                                                      static_cast<std::uint64_t>(i[k])));
  }
  return out;
}

// The matrix builders and the angles, through the by-value interface.
extern "C" SEXP driver_matrices(SEXP dataS, SEXP nameS) {
  const arma::field<arma::mat> data = as_field(dataS);
  const std::string name = Rcpp::as<std::string>(nameS);
  return Rcpp::List::create(to_r(cpp_pdist(data, name)), to_r(cpp_pdist2(data, data, name)),
                            to_r(cpp_prangles(data(0), data(1))));
}

#ifdef VELMORA_WITH_PRODUCT
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "product.h"

namespace {

namespace vp = velmora::product;

// 0 automatic, 1 scalar, 2 AVX2, 3 AVX-512, 4 SSE2.
vp::Path path_of(SEXP s) {
  switch (Rf_asInteger(s)) {
    case 1: return vp::Path::scalar;
    case 2: return vp::Path::avx2;
    case 3: return vp::Path::avx512;
    case 4: return vp::Path::sse2;
  }
  return vp::Path::automatic;
}

// The kernel's output in a buffer of NaN with guard entries on both sides:
// the matrix, and whether every guard is still the NaN it was.
const std::size_t guard = 64;

template <typename F>
SEXP guarded(std::size_t rows, std::size_t cols, F f) {
  std::vector<double> buf(rows * cols + 2 * guard, std::numeric_limits<double>::quiet_NaN());
  f(buf.data() + guard);
  Rcpp::NumericMatrix out(static_cast<int>(rows), static_cast<int>(cols));
  std::copy(buf.begin() + guard, buf.begin() + guard + rows * cols, out.begin());
  bool intact = true;
  for (std::size_t i = 0; i < guard; ++i) {
    intact = intact && std::isnan(buf[i]) && std::isnan(buf[guard + rows * cols + i]);
  }
  return Rcpp::List::create(Rcpp::Named("value") = out, Rcpp::Named("guards") = intact);
}

}  // namespace

// What the kernel offers here: whether each vector path can run, the rows
// of one pass, the most bases of one block product, and the path that
// automatic stands for.
extern "C" SEXP driver_product_info() {
  return Rcpp::List::create(Rcpp::Named("sse2") = vp::available(vp::Path::sse2),
                            Rcpp::Named("avx2") = vp::available(vp::Path::avx2),
                            Rcpp::Named("avx512") = vp::available(vp::Path::avx512),
                            Rcpp::Named("row_block") = static_cast<double>(vp::row_block),
                            Rcpp::Named("max_block") = static_cast<double>(vp::max_block),
                            Rcpp::Named("automatic") = vp::name(vp::resolve(vp::Path::automatic)));
}

// X' times columns [c0, c1) (0-based) of the bases, packed in list order.
extern "C" SEXP driver_product(SEXP XS, SEXP basesS, SEXP c0S, SEXP c1S, SEXP pathS) {
  BEGIN_RCPP
  const Rcpp::NumericMatrix X(XS);
  const Rcpp::List list(basesS);
  std::vector<Rcpp::NumericMatrix> keep;
  std::vector<vp::Basis> bases;
  for (R_xlen_t j = 0; j < list.size(); ++j) {
    keep.push_back(Rcpp::NumericMatrix(VECTOR_ELT(basesS, j)));
    if (keep.back().nrow() != X.nrow()) Rcpp::stop("row counts differ");
    bases.push_back(vp::Basis{keep.back().begin(), static_cast<std::size_t>(keep.back().ncol())});
  }
  vp::Packed packed;
  packed.pack(static_cast<std::size_t>(X.nrow()), bases.data(), bases.size());
  const std::size_t c0 = static_cast<std::size_t>(Rf_asReal(c0S));
  const std::size_t c1 = static_cast<std::size_t>(Rf_asReal(c1S));
  const vp::Path path = path_of(pathS);
  const std::size_t p1 = static_cast<std::size_t>(X.ncol());
  return guarded(p1, c1 >= c0 ? c1 - c0 : 0, [&](double* out) {
    vp::multiply(X.begin(), p1, packed, c0, c1, out, path);
  });
  END_RCPP
}

// Each basis of xs times columns [c0, c1) of the bases in one block
// product: the products one after another, as a vector.
extern "C" SEXP driver_product_block(SEXP xsS, SEXP basesS, SEXP c0S, SEXP c1S, SEXP pathS) {
  BEGIN_RCPP
  std::vector<Rcpp::NumericMatrix> keep;
  std::vector<vp::Basis> xs, bases;
  std::size_t n = 0, rows = 0;
  for (R_xlen_t j = 0; j < XLENGTH(basesS); ++j) {
    keep.push_back(Rcpp::NumericMatrix(VECTOR_ELT(basesS, j)));
    n = static_cast<std::size_t>(keep.back().nrow());
    bases.push_back(vp::Basis{keep.back().begin(), static_cast<std::size_t>(keep.back().ncol())});
  }
  for (R_xlen_t r = 0; r < XLENGTH(xsS); ++r) {
    keep.push_back(Rcpp::NumericMatrix(VECTOR_ELT(xsS, r)));
    if (static_cast<std::size_t>(keep.back().nrow()) != n) Rcpp::stop("row counts differ");
    xs.push_back(vp::Basis{keep.back().begin(), static_cast<std::size_t>(keep.back().ncol())});
    rows += xs.back().cols;
  }
  vp::Packed packed;
  packed.pack(n, bases.data(), bases.size());
  const std::size_t c0 = static_cast<std::size_t>(Rf_asReal(c0S));
  const std::size_t c1 = static_cast<std::size_t>(Rf_asReal(c1S));
  const vp::Path path = path_of(pathS);
  return guarded(rows, c1 >= c0 ? c1 - c0 : 0, [&](double* out) {
    vp::multiply_block(xs.data(), xs.size(), packed, c0, c1, out, path);
  });
  END_RCPP
}

// X' Y of one pair through the pair function.
extern "C" SEXP driver_product_pair(SEXP XS, SEXP YS, SEXP pathS) {
  BEGIN_RCPP
  const Rcpp::NumericMatrix X(XS), Y(YS);
  if (X.nrow() != Y.nrow()) Rcpp::stop("row counts differ");
  vp::Packed work;
  const vp::Path path = path_of(pathS);
  const std::size_t p1 = static_cast<std::size_t>(X.ncol()), p2 = static_cast<std::size_t>(Y.ncol());
  return guarded(p1, p2, [&](double* out) {
    vp::multiply_pair(X.begin(), static_cast<std::size_t>(X.nrow()), p1, Y.begin(), p2, out, work, path);
  });
  END_RCPP
}
#endif

#ifdef VELMORA_WITH_SINGULAR_VALUES
#include "singular_values.h"

// Singular values of each matrix of a list through the library's own
// decomposition (descending), NULL where it declined.
extern "C" SEXP driver_singular_values(SEXP listS) {
  const R_xlen_t count = XLENGTH(listS);
  Rcpp::List out(count);
  velmora::singular::Solver solver;
  for (R_xlen_t i = 0; i < count; ++i) {
    const Rcpp::NumericMatrix A(VECTOR_ELT(listS, i));
    const std::size_t m = A.nrow(), n = A.ncol();
    std::vector<double> s(std::min(m, n));
    if (solver.values(A.begin(), m, n, m, s.data())) out[i] = Rcpp::NumericVector(s.begin(), s.end());
  }
  return out;
}
#endif
