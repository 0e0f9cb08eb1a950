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

SEXP _Velmora_cpp_angles(SEXP XSEXP, SEXP YSEXP, SEXP accurateSEXP) {
  return entry([&]() -> SEXP {
    const bool accurate = as_flag(accurateSEXP, "accurate");
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::angles(X, Y, accurate));
  });
}

SEXP _Velmora_cpp_vectors(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    const velmora::Vectors v = velmora::vectors(X, Y);
    Rcpp::Shield<SEXP> angles(to_r(v.angles));
    Rcpp::Shield<SEXP> vx(to_r(v.X));
    Rcpp::Shield<SEXP> vy(to_r(v.Y));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("angles") = angles,
                                        Rcpp::Named("X") = vx, Rcpp::Named("Y") = vy);
    return out;
  });
}

}  // extern "C"
