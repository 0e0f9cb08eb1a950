// The entries of the radius search (R/radius.R).
#include "bridge.h"
#include "entries.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

using namespace velmora::bridge;

namespace {

// A new R vector of `type`; R's allocation failure is taken as an
// exception.
SEXP new_vector(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([type, n]() { return Rf_allocVector(type, n); });
}

}  // namespace

extern "C" {

// The pairs within distance r of rows first..last: within one set (data2
// NULL) triples (i, j, d) with i < j, indices from origin + 1; or the
// queries first..last of data1 against all of data2, triples (q, j, d) with
// q the query's place in the block (from 1). One double vector of the
// triples.
SEXP _Velmora_cpp_radius(SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
                         SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP, SEXP rSEXP,
                         SEXP originSEXP) {
  return entry([&]() -> SEXP {
    const double origin = as_whole_number(originSEXP, 2147483647.0, 0.0);
    if (std::isnan(origin)) {
      throw std::invalid_argument("`origin` must be a whole number from 0 to 2147483647");
    }
    if (TYPEOF(rSEXP) != REALSXP || XLENGTH(rSEXP) != 1 || !(REAL(rSEXP)[0] >= 0.0)) {
      throw std::invalid_argument("`r` must be one number, 0 or more");
    }
    const double r = REAL(rSEXP)[0];
    const bool within = Rf_isNull(data2SEXP);
    Block b;
    as_block(R_NilValue, data1SEXP, within ? nullptr : data2SEXP, firstSEXP, lastSEXP, nameSEXP,
             accurateSEXP, threadsSEXP, b);
    std::vector<double> hits;
    if (within) {
      velmora::radius_rows(b.data1.bases, b.first, b.last, b.name, b.accurate, b.threads, r,
                           origin, hits, b.data1.packed());
    } else {
      velmora::radius_query_rows(b.data1.bases, b.data2.bases, b.first, b.last, b.name,
                                 b.accurate, b.threads, r, origin, hits, b.data2.packed());
    }
    SEXP out = new_vector(REALSXP, static_cast<R_xlen_t>(hits.size()));
    std::copy(hits.begin(), hits.end(), REAL(out));
    return out;
  });
}

// The blocks' triples (a list of double vectors) gathered into the
// neighbours of `count` elements, sorted by (distance, index): list(id,
// dist), each a list of one vector per element; within a set (both TRUE)
// each triple serves both of its ends.
SEXP _Velmora_cpp_radius_result(SEXP chunksSEXP, SEXP countSEXP, SEXP bothSEXP) {
  return entry([&]() -> SEXP {
    if (TYPEOF(chunksSEXP) != VECSXP) throw std::invalid_argument("`chunks` must be a list");
    const double count = as_whole_number(countSEXP, 2147483647.0, 0.0);
    if (std::isnan(count)) throw std::invalid_argument("`count` must be a whole number");
    const bool both = as_flag(bothSEXP, "both");
    std::vector<const double*> runs;
    std::vector<std::size_t> lengths;
    for (R_xlen_t c = 0; c < XLENGTH(chunksSEXP); ++c) {
      SEXP v = VECTOR_ELT(chunksSEXP, c);
      if (TYPEOF(v) != REALSXP || XLENGTH(v) % 3 != 0) {
        throw std::invalid_argument("`chunks` must hold triples of doubles");
      }
      runs.push_back(REAL(v));
      lengths.push_back(static_cast<std::size_t>(XLENGTH(v)));
    }
    return radius_neighbours(runs, lengths, static_cast<std::size_t>(count), both);
  });
}

}  // extern "C"

namespace velmora {
namespace bridge {

SEXP radius_neighbours(const std::vector<const double*>& runs,
                       const std::vector<std::size_t>& lengths, std::size_t E, bool both) {
  std::vector<double> id, dist;
  const std::vector<std::size_t> start = velmora::radius_lists(runs, lengths, E, both, id, dist);
  Rcpp::RObject ids(new_vector(VECSXP, static_cast<R_xlen_t>(E)));
  Rcpp::RObject dists(new_vector(VECSXP, static_cast<R_xlen_t>(E)));
  for (std::size_t e = 0; e < E; ++e) {
    const R_xlen_t n = static_cast<R_xlen_t>(start[e + 1] - start[e]);
    SEXP iv = new_vector(INTSXP, n);
    SET_VECTOR_ELT(ids, static_cast<R_xlen_t>(e), iv);
    SEXP dv = new_vector(REALSXP, n);
    SET_VECTOR_ELT(dists, static_cast<R_xlen_t>(e), dv);
    for (R_xlen_t s = 0; s < n; ++s) {
      INTEGER(iv)[s] = static_cast<int>(id[start[e] + s]);
      REAL(dv)[s] = dist[start[e] + s];
    }
  }
  Rcpp::RObject out(new_vector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, ids);
  SET_VECTOR_ELT(out, 1, dists);
  return out;
}

}  // namespace bridge
}  // namespace velmora
