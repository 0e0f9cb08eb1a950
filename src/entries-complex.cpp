// The entry of complex bases' own (R/complex.R): the principal angles of
// one pair, each basis held as the real [Re X; Im X]. Distances of complex
// bases go through the block entries with the precision flag marked.
#include "bridge.h"
#include "entries.h"

using namespace velmora::bridge;

extern "C" {

SEXP _Velmora_cpp_complex_angles(SEXP XSEXP, SEXP YSEXP) {
  return pair_entry(XSEXP, YSEXP, [](const arma::mat& X, const arma::mat& Y) {
    return velmora::angles(X, Y, velmora::Arithmetic(true, true));
  });
}

}  // extern "C"
