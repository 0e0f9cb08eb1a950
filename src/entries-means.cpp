// The entries of the Grassmann manifold: log and exp maps, geodesics,
// means and what a mean needs of memory (R/means.R).
#include "bridge.h"
#include "entries.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velmora::bridge;

namespace {

// The memory of a mean of N bases of n x p, found before any is copied:
// the most held at once, roughly, and the largest matrix, of rows x cols
// (the bases side by side, or a block of them); `fits` if that matrix can
// be indexed and the bytes had now.
struct MeanMemory {
  double bytes, rows, cols;
  bool indexable, fits;
};

MeanMemory mean_memory(double n, double p, double N, bool karcher, int threads) {
  const velmora::manifold::ChordalPlan plan = velmora::manifold::chordal_plan(n, p, N);
  MeanMemory m;
  m.rows = n;
  m.cols = plan.columns;
  m.bytes = plan.bytes + (karcher ? velmora::manifold::karcher_bytes(n, p, N, threads) : 0.0);
  m.indexable = n * plan.columns <= 4294967295.0;
  m.fits = m.indexable && can_allocate(m.bytes);
  return m;
}

SEXP memory_to_r(const MeanMemory& m) {
  Rcpp::List memory = Rcpp::List::create(
      Rcpp::Named("bytes") = m.bytes, Rcpp::Named("rows") = m.rows,
      Rcpp::Named("cols") = m.cols, Rcpp::Named("indexable") = m.indexable,
      Rcpp::Named("fits") = m.fits);
  return Rcpp::List::create(Rcpp::Named("memory") = memory);
}

// The bases as the manifold steps take them: real, or complex from [Re; Im].
template <typename eT>
struct Kind;

template <>
struct Kind<double> {
  static arma::mat basis(SEXP x) { return as_basis(x); }
  static SEXP out(const arma::mat& m) { return to_r(m); }
};

template <>
struct Kind<std::complex<double>> {
  static arma::cx_mat basis(SEXP x) { return as_complex_basis(x); }
  static SEXP out(const arma::cx_mat& m) { return to_r(velmora::complex::stack(m)); }
};

template <typename eT>
SEXP log_map(SEXP XSEXP, SEXP YSEXP) {
  const arma::Mat<eT> Y = Kind<eT>::basis(YSEXP);
  const arma::Mat<eT> X = Kind<eT>::basis(XSEXP);
  velmora::manifold::BasicMaps<eT> maps;
  velmora::manifold::BasicPair<eT> pair;
  arma::Mat<eT> V;
  maps.log(X, Y, pair, V);
  Rcpp::Shield<SEXP> value(Kind<eT>::out(V));
  Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("value") = value,
                                      Rcpp::Named("orthogonal") = orthogonal);
  return out;
}

template <typename eT>
SEXP exp_map(SEXP XSEXP, SEXP VSEXP) {
  const arma::Mat<eT> V = Kind<eT>::basis(VSEXP);
  const arma::Mat<eT> X = Kind<eT>::basis(XSEXP);
  velmora::manifold::BasicMaps<eT> maps;
  arma::Mat<eT> out;
  maps.exp(X, V, out);
  return Kind<eT>::out(out);
}

template <typename eT>
SEXP geodesic(SEXP XSEXP, SEXP YSEXP, SEXP tSEXP) {
  const std::vector<double> t = as_numbers(tSEXP, "t");
  const arma::Mat<eT> Y = Kind<eT>::basis(YSEXP);
  const arma::Mat<eT> X = Kind<eT>::basis(XSEXP);
  velmora::manifold::BasicMaps<eT> maps;
  velmora::manifold::BasicPair<eT> pair;
  maps.decompose(X, Y, pair);
  Rcpp::List points(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    points[i] = Kind<eT>::out(velmora::manifold::geodesic_point(X, pair, t[i]));
  }
  Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("points") = points,
                                      Rcpp::Named("orthogonal") = orthogonal);
  return out;
}

// The mean of `bases` (checked by the caller for their memory), or
// list(memory = ...) where an allocation failed.
template <typename eT>
SEXP mean_of(const std::vector<arma::Mat<eT>>& bases, const std::vector<double>& weights,
             bool karcher, double tol, double maxit, int threads, const MeanMemory& memory) {
  velmora::manifold::BasicMean<eT> mean;
  {
    HeldErrors held;
    try {
      if (karcher) {
        mean = velmora::manifold::karcher_mean(bases, weights, tol, static_cast<int>(maxit),
                                               threads);
      } else {
        mean.basis = velmora::manifold::chordal_mean(bases, weights);
      }
    } catch (std::bad_alloc&) {
      held.drop();
      MeanMemory failed = memory;
      failed.fits = false;
      return memory_to_r(failed);
    }
  }
  Rcpp::Shield<SEXP> basis(Kind<eT>::out(mean.basis));
  Rcpp::Shield<SEXP> orthogonal(count_to_r(mean.orthogonal));
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("basis") = basis, Rcpp::Named("iterations") = mean.iterations,
      Rcpp::Named("gradient") = mean.gradient, Rcpp::Named("converged") = mean.converged,
      Rcpp::Named("stalled") = mean.stalled, Rcpp::Named("rounding") = mean.rounding,
      Rcpp::Named("orthogonal") = orthogonal);
  return out;
}

}  // namespace

extern "C" {

// The manifold entries take complex bases held as [Re; Im] where the
// first basis (or the set) is marked complex = TRUE, and return them so.
SEXP _Velmora_cpp_log(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    if (marked_complex(XSEXP)) return log_map<std::complex<double>>(XSEXP, YSEXP);
    return log_map<double>(XSEXP, YSEXP);
  });
}

SEXP _Velmora_cpp_exp(SEXP XSEXP, SEXP VSEXP) {
  return entry([&]() -> SEXP {
    if (marked_complex(XSEXP)) return exp_map<std::complex<double>>(XSEXP, VSEXP);
    return exp_map<double>(XSEXP, VSEXP);
  });
}

SEXP _Velmora_cpp_geodesic(SEXP XSEXP, SEXP YSEXP, SEXP tSEXP) {
  return entry([&]() -> SEXP {
    if (marked_complex(XSEXP)) return geodesic<std::complex<double>>(XSEXP, YSEXP, tSEXP);
    return geodesic<double>(XSEXP, YSEXP, tSEXP);
  });
}

// The chordal mean (karcher = FALSE) or the Karcher mean of a set. A mean
// whose memory cannot be had (see mean_memory) comes back as list(memory =
// what mean_memory gives), for the R code to report, with nothing written
// to the console.
SEXP _Velmora_cpp_mean(SEXP dataSEXP, SEXP weightsSEXP, SEXP karcherSEXP, SEXP tolSEXP,
                       SEXP maxitSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    const double maxit = as_number(maxitSEXP, "maxit");
    if (!(maxit >= 0.0 && maxit <= 2147483647.0 && maxit == std::floor(maxit))) {
      throw std::invalid_argument("`maxit` must be a whole number of at least 0");
    }
    const double tol = as_number(tolSEXP, "tol");
    const bool karcher = as_flag(karcherSEXP, "karcher");
    const std::vector<double> weights = as_numbers(weightsSEXP, "weights");
    const bool complex = marked_complex(dataSEXP);
    BasisSet data;
    as_bases(dataSEXP, data);
    const velmora::Bases& bases = data.bases;
    const double n = bases.empty() ? 0.0 : bases[0].n_rows;
    const double p = bases.empty() ? 0.0 : bases[0].n_cols;
    MeanMemory memory = {0.0, n, p, true, true};
    if (!bases.empty()) memory = mean_memory(n, p, static_cast<double>(bases.size()), karcher,
                                             threads);
    if (!memory.fits) return memory_to_r(memory);
    if (!complex) return mean_of(bases, weights, karcher, tol, maxit, threads, memory);
    std::vector<arma::cx_mat> cbases;
    cbases.reserve(bases.size());
    for (const arma::mat& S : bases) {
      if (S.n_rows % 2 != 0) {
        throw std::invalid_argument("a complex basis must have an even number of stacked rows");
      }
      cbases.push_back(velmora::complex::unstack(S));
    }
    return mean_of(cbases, weights, karcher, tol, maxit, threads, memory);
  });
}

// What a mean of N bases of n x p needs (see mean_memory), asked before
// the bases are copied or orthonormalised: list(memory = ...).
SEXP _Velmora_cpp_mean_memory(SEXP nSEXP, SEXP pSEXP, SEXP NSEXP, SEXP karcherSEXP,
                              SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    const bool karcher = as_flag(karcherSEXP, "karcher");
    const double N = as_number(NSEXP, "N"), p = as_number(pSEXP, "p"), n = as_number(nSEXP, "n");
    if (!(n >= 1.0 && p >= 1.0 && N >= 1.0 && p <= n)) {
      throw std::invalid_argument("`n`, `p` and `N` must be at least 1, with p <= n");
    }
    return memory_to_r(mean_memory(n, p, N, karcher, threads));
  });
}

}  // extern "C"
