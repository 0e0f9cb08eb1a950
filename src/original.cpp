// The four original routines: their .Call entries and their external
// functions, a thin layer over the core's velmora/original.h.
#include "original.h"
#include "bridge.h"
#include "entries.h"

#include <string>

// ---- the external interface: by value, as it has always been -------------

arma::vec cpp_prangles(arma::mat X, arma::mat Y) { return velmora::original::prangles(X, Y); }

// Each kernel is the single-precision one of its row of the metric table.
#define VELMORA_KERNEL(metric)                                                     \
  double cpp_pair_##metric(arma::vec angles, int k) {                              \
    static const velmora::Kernel kernel = velmora::find_metric(#metric, true)->single; \
    return kernel(angles.memptr(), angles.n_elem, k);                              \
  }
// Each use defines one function and turns its argument into the lookup key: asimov gives
// cpp_pair_asimov and find_metric("asimov", true). The result is dereferenced at once, so the
// argument must be a name the table holds. The static keeps the kernel, so the lookup runs on the
// first call only.
VELMORA_KERNEL(asimov)
VELMORA_KERNEL(binetcauchy)
VELMORA_KERNEL(chordal)
VELMORA_KERNEL(fubinistudy)
VELMORA_KERNEL(martin)
VELMORA_KERNEL(procrustes)
VELMORA_KERNEL(projection)
VELMORA_KERNEL(spectral)
#undef VELMORA_KERNEL

double cpp_pairdist(arma::mat X, arma::mat Y, std::string name) {
  return velmora::original::pairdist(X, Y, name);
}

// Makes the same core call as the .Call entry _Velmora_cpp_pdist, so a change in the core reaches
// both.
arma::mat cpp_pdist(arma::field<arma::mat> data, std::string name) {
  return velmora::original::pdist(data, name);
}

arma::mat cpp_pdist2(arma::field<arma::mat> data1, arma::field<arma::mat> data2,
                     std::string name) {
  return velmora::original::pdist2(data1, data2, name);
}

// ---- the entries -----------------------------------------------------------

using namespace velmora::bridge;

extern "C" {

SEXP _Velmora_cpp_prangles(SEXP XSEXP, SEXP YSEXP) {
  // pair_entry takes the raw arguments and hands the lambda finished matrices, so nothing is
  // converted here.
  return pair_entry(XSEXP, YSEXP, [](const arma::mat& X, const arma::mat& Y) {
    return velmora::original::prangles(X, Y);
  });
}

// The parameter count must match the 3 registered for this name in call_routines.
SEXP _Velmora_cpp_pairdist(SEXP XSEXP, SEXP YSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    // Named locals fix the order of conversion, name first, then Y, then X, which C++ leaves open
    // for call arguments; with several bad inputs it decides which one fails first.
    const std::string name = as_name(nameSEXP);
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::original::pairdist(X, Y, name));
  });
}

SEXP _Velmora_cpp_pdist(SEXP dataSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    // Converted inside the lambda, so the set is destroyed before the entry returns to R.
    const arma::field<arma::mat> data = as_basis_set(dataSEXP);
    return to_r(velmora::original::pdist(data, name));
  });
}

SEXP _Velmora_cpp_pdist2(SEXP data1SEXP, SEXP data2SEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    // The second set is converted before the first, but the call below still passes data1 first.
    const arma::field<arma::mat> data2 = as_basis_set(data2SEXP);
    const arma::field<arma::mat> data1 = as_basis_set(data1SEXP);
    return to_r(velmora::original::pdist2(data1, data2, name));
  });
}

}  // extern "C"
