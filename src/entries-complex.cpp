// The entry of complex bases' own (R/complex.R): the principal angles of
// one pair, each basis held as the real [Re X; Im X]. Distances of complex
// bases go through the block entries with the precision flag marked.
#include "bridge.h"
#include "entries.h"

#include <cstddef>
#include <stdexcept>

using namespace velmora::bridge;

extern "C" {

SEXP _Velmora_cpp_complex_angles(SEXP XSEXP, SEXP YSEXP) {
  return pair_entry(XSEXP, YSEXP, [](const arma::mat& X, const arma::mat& Y) {
    return velmora::angles(X, Y, velmora::Arithmetic(true, true));
  });
}

// Checked bases (complex, or real with zero imaginary part) as the stacked
// [Re X; Im X] the engine takes and, when `check`, how far each is from
// orthonormal (its largest |X^H X - I|), so that R tests its tolerance.
SEXP _Velmora_cpp_stack_complex(SEXP basesSEXP, SEXP checkSEXP) {
  return entry([&]() -> SEXP {
    if (TYPEOF(basesSEXP) != VECSXP) {
      throw std::invalid_argument("`bases` must be a list of matrices");
    }
    const bool check = as_flag(checkSEXP, "check");
    const R_xlen_t count = XLENGTH(basesSEXP);
    Rcpp::List out(count);
    Rcpp::NumericVector deviation(check ? count : 0);
    for (R_xlen_t i = 0; i < count; ++i) {
      SEXP x = VECTOR_ELT(basesSEXP, i);
      SEXP dim = Rf_getAttrib(x, R_DimSymbol);
      if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
        throw std::invalid_argument("every element of `bases` must be a matrix");
      }
      const std::size_t n = static_cast<std::size_t>(INTEGER(dim)[0]);
      const std::size_t p = static_cast<std::size_t>(INTEGER(dim)[1]);
      Rcpp::NumericMatrix stacked(static_cast<int>(2 * n), static_cast<int>(p));
      double* o = stacked.begin();
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t r = 0; r < n; ++r) {
          const std::size_t at = j * n + r;
          double re = 0.0, im = 0.0;
          switch (TYPEOF(x)) {
            case CPLXSXP:
              re = COMPLEX(x)[at].r;
              im = COMPLEX(x)[at].i;
              break;
            case REALSXP:
              re = REAL(x)[at];
              break;
            case INTSXP:
              re = INTEGER(x)[at];
              break;
            case LGLSXP:
              re = LOGICAL(x)[at];
              break;
            default:
              throw std::invalid_argument("every element of `bases` must be a numeric matrix");
          }
          o[j * 2 * n + r] = re;
          o[j * 2 * n + n + r] = im;
        }
      }
      out[i] = stacked;
      if (check) deviation[i] = velmora::complex::deviation(o, n, p);
    }
    return Rcpp::List::create(Rcpp::Named("bases") = out, Rcpp::Named("deviation") = deviation);
  });
}

}  // extern "C"
