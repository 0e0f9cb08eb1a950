// The entries of principal angles and their vectors (R/angles.R).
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

// Arguments are converted last to first, so when several are bad the error raised is the flag's,
// then Y's, then X's.
SEXP _Velmora_cpp_angles(SEXP XSEXP, SEXP YSEXP, SEXP accurateSEXP) {
  return entry([&]() -> SEXP {
    const bool accurate = as_flag(accurateSEXP, "accurate");
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::angles(X, Y, accurate));
  });
}

// X marked complex: both bases are complex ones held as [Re; Im], and so
// are the vectors returned.
SEXP _Velmora_cpp_vectors(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    // The mark is read from the R object because the Armadillo copy carries no R attributes; Y's
    // own mark is not consulted.
    if (marked_complex(XSEXP)) {
      // Re and Im are halves of equal height: 6 stacked rows stand for 3 complex ones, while 5
      // cannot be split. Equal counts make Y's even too.
      if (X.n_rows % 2 != 0 || X.n_rows != Y.n_rows) {
        throw std::invalid_argument("complex bases must have the same, even number of stacked rows");
      }
      const velmora::ComplexVectors v = velmora::complex_vectors(X, Y);
      Rcpp::Shield<SEXP> angles(to_r(v.angles));
      Rcpp::Shield<SEXP> vx(to_r(velmora::complex::stack(v.X)));
      Rcpp::Shield<SEXP> vy(to_r(velmora::complex::stack(v.Y)));
      Rcpp::List out = Rcpp::List::create(Rcpp::Named("angles") = angles,
                                          Rcpp::Named("X") = vx, Rcpp::Named("Y") = vy);
      return out;
    }
    const velmora::Vectors v = velmora::vectors(X, Y);
    // Each to_r() allocates in R and may trigger a garbage collection, so every finished piece
    // stays shielded until the list holds it.
    Rcpp::Shield<SEXP> angles(to_r(v.angles));
    Rcpp::Shield<SEXP> vx(to_r(v.X));
    Rcpp::Shield<SEXP> vy(to_r(v.Y));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("angles") = angles,
                                        Rcpp::Named("X") = vx, Rcpp::Named("Y") = vy);
    return out;
  });
}

}  // extern "C"
