// The entries of distances: one pair, and the blocks of the within, between
// and paired kinds (R/distances.R, R/jobs.R); the metric table.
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

extern "C" {

SEXP _Velmora_cpp_metrics() {
  return entry([&]() -> SEXP { return to_r(velmora::metric_names()); });
}

SEXP _Velmora_cpp_distance(SEXP XSEXP, SEXP YSEXP, SEXP nameSEXP, SEXP accurateSEXP) {
  return entry([&]() -> SEXP {
    const bool accurate = as_flag(accurateSEXP, "accurate");
    const std::string name = as_name(nameSEXP);
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::distance(X, Y, name, accurate));
  });
}

// One entry per kind of block. Each computes rows first..last, into the
// target when one is given (and then returns NULL), else into a new vector
// that it returns: the block's values in the order they take in the result.

// Within one set: the target is the whole "dist" vector of N(N-1)/2.
SEXP _Velmora_cpp_within(SEXP targetSEXP, SEXP dataSEXP, SEXP firstSEXP, SEXP lastSEXP,
                         SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return block_entry(targetSEXP, dataSEXP, nullptr, firstSEXP, lastSEXP, nameSEXP, accurateSEXP,
                     threadsSEXP, [](Block& b, Rcpp::RObject& result) {
    const std::uint64_t N = b.data1.bases.size();
    const std::uint64_t at = velmora::dist_offset(N, b.first);
    double* out = block_out(b, velmora::dist_offset(N, N), at,
                            velmora::dist_offset(N, b.last + 1) - at, result);
    velmora::within(b.data1.bases, b.first, b.last, b.name, b.accurate, b.threads, out,
                    b.data1.packed());
  });
}

// Between two sets: the target is the M x N matrix (rows first..last of it
// are written); a new block is its rows x N part, column-major.
SEXP _Velmora_cpp_between(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP,
                          SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return block_entry(targetSEXP, data1SEXP, data2SEXP, firstSEXP, lastSEXP, nameSEXP,
                     accurateSEXP, threadsSEXP, [](Block& b, Rcpp::RObject& result) {
    const std::uint64_t M = b.data1.bases.size(), N = b.data2.bases.size();
    const std::uint64_t rows = b.last - b.first + 1;
    double* out = block_out(b, M * N, b.first, rows * N, result);
    velmora::between(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                     b.threads, out, Rf_isNull(b.target) ? rows : M, b.data2.packed());
  });
}

// Paired: element i of one set with element i of the other; the target is
// the vector of all N.
SEXP _Velmora_cpp_paired(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP,
                         SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return block_entry(targetSEXP, data1SEXP, data2SEXP, firstSEXP, lastSEXP, nameSEXP,
                     accurateSEXP, threadsSEXP, [](Block& b, Rcpp::RObject& result) {
    const std::size_t N = b.data1.bases.size();
    if (b.data2.bases.size() != N) {
      throw std::invalid_argument("`data1` and `data2` must hold as many bases");
    }
    double* out = block_out(b, N, b.first, b.last - b.first + 1, result);
    velmora::paired(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                    b.threads, out);
  });
}

// Where rows i (1-based, up to N + 1) of the within-set matrix of N bases
// start in "dist" order, 0-based, by the core's own dist_offset(): R places
// the blocks with the offsets the core writes them at. At i = N and N + 1
// the offset is the length of the whole "dist".
SEXP _Velmora_cpp_dist_offset(SEXP NSEXP, SEXP iSEXP) {
  return entry([&]() -> SEXP {
    const std::vector<double> rows = as_numbers(iSEXP, "i");
    const double N = as_whole_number(NSEXP, 4294967296.0, 0.0);
    if (std::isnan(N)) throw std::invalid_argument("`N` must be a whole number of bases");
    Rcpp::NumericVector out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double i = rows[k];
      if (!(i >= 1 && i <= N + 1 && i == std::floor(i))) {
        throw std::invalid_argument("`i` must hold row numbers from 1 to N + 1");
      }
      out[k] = static_cast<double>(velmora::dist_offset(static_cast<std::uint64_t>(N),
                                                        static_cast<std::uint64_t>(i) - 1));
    }
    return out;
  });
}

// The metric table, one element per column: list(name, triangle, formula,
// formula_text, original), asked for once when the package loads.
SEXP _Velmora_cpp_metric_table() {
  return entry([&]() -> SEXP {
    const std::size_t n = sizeof velmora::metric_table / sizeof velmora::metric_table[0];
    Rcpp::CharacterVector name(n), formula(n), formula_text(n);
    Rcpp::LogicalVector triangle(n), original(n);
    for (std::size_t i = 0; i < n; ++i) {
      const velmora::Metric& m = velmora::metric_table[i];
      name[i] = m.name;
      formula[i] = m.formula;
      formula_text[i] = m.formula_text;
      triangle[i] = m.triangle;
      original[i] = m.original;
    }
    return Rcpp::List::create(Rcpp::Named("name") = name, Rcpp::Named("triangle") = triangle,
                              Rcpp::Named("formula") = formula,
                              Rcpp::Named("formula_text") = formula_text,
                              Rcpp::Named("original") = original);
  });
}

}  // extern "C"
