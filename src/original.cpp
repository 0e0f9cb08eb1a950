// The four original routines as a thin layer over the engine: the eight
// names of the metric table in single precision, and their own failure
// behaviour (a name is looked at only once a pair's angles are computed).
#include "original.h"

#include <string>

namespace velmora {
namespace {

inline const arma::mat& elem(const arma::field<arma::mat>& f, arma::uword i) {
  if (i >= f.n_elem) fail_logic(field_index_out_of_bounds);
  return f(i);
}

// The row's basis against Y; null `metric`: `name` is none of the eight.
double distance(PairAngles& engine, const arma::mat& Y, const Metric* metric,
                const std::string& name) {
  engine.compute(Y);
  if (metric == nullptr) fail_unknown_metric(name, true);
  const arma::uword k = engine.n_angles();
  return metric->single(engine.angles(), k, static_cast<int>(k));
}

}  // namespace

namespace original {

arma::vec prangles(const arma::mat& X, const arma::mat& Y) { return angles(X, Y, false); }

double pairdist(const arma::mat& X, const arma::mat& Y, const std::string& name) {
  PairAngles engine(false);
  engine.set_row(X);
  return distance(engine, Y, find_metric(name, true), name);
}

arma::mat pdist(const arma::field<arma::mat>& data, const std::string& name) {
  const arma::uword N = data.n_elem;
  if (too_many_elements(static_cast<double>(N), static_cast<double>(N))) {
    fail_logic(size_too_large);
  }
  arma::mat D(N, N, arma::fill::zeros);
  const Metric* metric = find_metric(name, true);
  PairAngles engine(false);
  for (arma::uword i = 0; i + 1 < N; ++i) {
    engine.set_row(elem(data, i));
    for (arma::uword j = i + 1; j < N; ++j) {
      D(j, i) = distance(engine, elem(data, j), metric, name);
    }
  }
  // The pairs are written down the columns only, the cache-friendly way;
  // the upper triangle is copied from them in place.
  D = arma::symmatl(D);
  return D;
}

arma::mat pdist2(const arma::field<arma::mat>& data1, const arma::field<arma::mat>& data2,
                 const std::string& name) {
  const arma::uword M = data1.n_elem, N = data2.n_elem;
  if (too_many_elements(static_cast<double>(M), static_cast<double>(N))) {
    fail_logic(size_too_large);
  }
  arma::mat D(M, N, arma::fill::zeros);
  const Metric* metric = find_metric(name, true);
  PairAngles engine(false);
  for (arma::uword i = 0; i < M && N > 0; ++i) {
    engine.set_row(elem(data1, i));
    for (arma::uword j = 0; j < N; ++j) {
      D(i, j) = distance(engine, elem(data2, j), metric, name);
    }
  }
  return D;
}

}  // namespace original
}  // namespace velmora

// ---- the external interface: by value, as it has always been -------------

arma::vec cpp_prangles(arma::mat X, arma::mat Y) { return velmora::original::prangles(X, Y); }

// Each kernel is the single-precision one of its row of the metric table.
#define VELMORA_KERNEL(metric)                                                     \
  double cpp_pair_##metric(arma::vec angles, int k) {                              \
    static const velmora::Kernel kernel = velmora::find_metric(#metric, true)->single; \
    return kernel(angles.memptr(), angles.n_elem, k);                              \
  }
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

arma::mat cpp_pdist(arma::field<arma::mat> data, std::string name) {
  return velmora::original::pdist(data, name);
}

arma::mat cpp_pdist2(arma::field<arma::mat> data1, arma::field<arma::mat> data2,
                     std::string name) {
  return velmora::original::pdist2(data1, data2, name);
}
