// The four original routines' computations, in single precision: the
// principal angles, the distance of one pair under one of the eight names
// and the two distance matrices, with their own failure behaviour (a name
// is looked at only once a pair's angles are computed; a matrix whose
// pairs are never computed takes any name).
#ifndef VELMORA_ORIGINAL_H
#define VELMORA_ORIGINAL_H

#include "config.h"
#include "engine.h"
#include "errors.h"
#include "metrics.h"

#include <string>

namespace velmora {
namespace detail {

inline const arma::mat& field_element(const arma::field<arma::mat>& f, arma::uword i) {
  if (i >= f.n_elem) fail_logic(field_index_out_of_bounds);
  return f(i);
}

// The row's basis against Y; null `metric`: `name` is none of the eight.
inline double original_distance(PairAngles& engine, const arma::mat& Y, const Metric* metric,
                const std::string& name) {
  engine.compute(Y);
  if (metric == nullptr) fail_unknown_metric(name, true);
  const arma::uword k = engine.n_angles();
  return metric->single(engine.angles(), k, static_cast<int>(k));
}

}  // namespace detail

namespace original {

inline arma::vec prangles(const arma::mat& X, const arma::mat& Y) { return angles(X, Y, false); }

inline double pairdist(const arma::mat& X, const arma::mat& Y, const std::string& name) {
  PairAngles engine(false);
  engine.set_row(X);
  return detail::original_distance(engine, Y, find_metric(name, true), name);
}

inline arma::mat pdist(const arma::field<arma::mat>& data, const std::string& name) {
  const arma::uword N = data.n_elem;
  if (too_many_elements(static_cast<double>(N), static_cast<double>(N))) {
    fail_logic(size_too_large);
  }
  arma::mat D(N, N, arma::fill::zeros);
  const Metric* metric = find_metric(name, true);
  PairAngles engine(false);
  for (arma::uword i = 0; i + 1 < N; ++i) {
    engine.set_row(detail::field_element(data, i));
    for (arma::uword j = i + 1; j < N; ++j) {
      D(j, i) = detail::original_distance(engine, detail::field_element(data, j), metric, name);
    }
  }
  // The pairs are written down the columns only, the cache-friendly way;
  // the upper triangle is copied from them in place.
  D = arma::symmatl(D);
  return D;
}

inline arma::mat pdist2(const arma::field<arma::mat>& data1, const arma::field<arma::mat>& data2,
                 const std::string& name) {
  const arma::uword M = data1.n_elem, N = data2.n_elem;
  if (too_many_elements(static_cast<double>(M), static_cast<double>(N))) {
    fail_logic(size_too_large);
  }
  arma::mat D(M, N, arma::fill::zeros);
  const Metric* metric = find_metric(name, true);
  PairAngles engine(false);
  for (arma::uword i = 0; i < M && N > 0; ++i) {
    engine.set_row(detail::field_element(data1, i));
    for (arma::uword j = 0; j < N; ++j) {
      D(i, j) = detail::original_distance(engine, detail::field_element(data2, j), metric, name);
    }
  }
  return D;
}

}  // namespace original
}  // namespace velmora

#endif
