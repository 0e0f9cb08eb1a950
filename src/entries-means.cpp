// The entries of the Grassmann manifold: log and exp maps, geodesics,
// means and what a mean needs of memory (R/means.R).
#include "bridge.h"
#include "entries.h"

#include <algorithm>
#include <cmath>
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

}  // namespace

extern "C" {

SEXP _Velmora_cpp_log(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    velmora::manifold::Pair pair;
    arma::mat V;
    maps.log(X, Y, pair, V);
    Rcpp::Shield<SEXP> value(to_r(V));
    Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("value") = value,
                                        Rcpp::Named("orthogonal") = orthogonal);
    return out;
  });
}

SEXP _Velmora_cpp_exp(SEXP XSEXP, SEXP VSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat V = as_basis(VSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    arma::mat out;
    maps.exp(X, V, out);
    return to_r(out);
  });
}

SEXP _Velmora_cpp_geodesic(SEXP XSEXP, SEXP YSEXP, SEXP tSEXP) {
  return entry([&]() -> SEXP {
    const std::vector<double> t = as_numbers(tSEXP, "t");
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    velmora::manifold::Pair pair;
    maps.decompose(X, Y, pair);
    Rcpp::List points(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      points[i] = to_r(velmora::manifold::geodesic_point(X, pair, t[i]));
    }
    Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("points") = points,
                                        Rcpp::Named("orthogonal") = orthogonal);
    return out;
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
    BasisSet data;
    as_bases(dataSEXP, data);
    const velmora::Bases& bases = data.bases;
    const double n = bases.empty() ? 0.0 : bases[0].n_rows;
    const double p = bases.empty() ? 0.0 : bases[0].n_cols;
    MeanMemory memory = {0.0, n, p, true, true};
    if (!bases.empty()) memory = mean_memory(n, p, static_cast<double>(bases.size()), karcher,
                                             threads);
    if (!memory.fits) return memory_to_r(memory);
    velmora::manifold::Mean mean;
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
    Rcpp::Shield<SEXP> basis(to_r(mean.basis));
    Rcpp::Shield<SEXP> orthogonal(count_to_r(mean.orthogonal));
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("basis") = basis, Rcpp::Named("iterations") = mean.iterations,
        Rcpp::Named("gradient") = mean.gradient, Rcpp::Named("converged") = mean.converged,
        Rcpp::Named("stalled") = mean.stalled, Rcpp::Named("rounding") = mean.rounding,
        Rcpp::Named("orthogonal") = orthogonal);
    return out;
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
