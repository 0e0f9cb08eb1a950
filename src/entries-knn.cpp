// The entries of nearest-neighbour lists (R/knn.R).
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

// Neighbours per element: at most R's largest integer, as the indices are.
std::size_t as_k(SEXP x) {
  const double v = as_whole_number(x, 2147483647.0);
  if (std::isnan(v)) throw std::invalid_argument("`k` must be a whole number from 1 to 2147483647");
  return static_cast<std::size_t>(v);
}

// The doubles that the lists of `count` elements take, checked to fit an R
// vector.
std::uint64_t lists_length(std::size_t k, std::uint64_t count) {
  const double n =
      static_cast<double>(knn_slot_doubles * k) * static_cast<double>(count);
  if (n > static_cast<double>(R_XLEN_T_MAX)) velmora::fail_logic(velmora::size_too_large);
  return static_cast<std::uint64_t>(n);
}

// The elements whose lists of k a double vector holds (a fraction where it
// holds no whole number of them), or -1 for another vector.
double lists_in(SEXP x, std::size_t k) {
  return TYPEOF(x) == REALSXP
             ? static_cast<double>(XLENGTH(x)) / static_cast<double>(knn_slot_doubles * k)
             : -1.0;
}

// The elements whose lists of k a writable vector holds.
std::size_t lists_count(SEXP x, std::size_t k, const char* what) {
  const double count = writable(x) ? lists_in(x, k) : -1.0;
  if (!(count >= 0.0 && count == std::floor(count))) {
    throw std::invalid_argument(std::string("`") + what +
                                "` must be an unshared double vector of lists of k");
  }
  return static_cast<std::size_t>(count);
}

}  // namespace

extern "C" {

// The nearest-neighbour candidates of rows first..last: within one set
// (data2 NULL), every pair offered to both of its ends, the block's lists
// those of the elements from `first` on, which its rows reach; or the
// queries first..last of data1 against all of data2, the block's lists
// those of its queries. The searched set's indices start at origin + 1.
// The target is the running lists of all the elements (or queries), which
// the candidates are merged into; with none, the block's own lists come
// back as a new vector.
SEXP _Velmora_cpp_knn(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP,
                      SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP,
                      SEXP kSEXP, SEXP originSEXP) {
  return entry([&]() -> SEXP {
    const double origin = as_whole_number(originSEXP, 2147483647.0, 0.0);
    if (std::isnan(origin)) {
      throw std::invalid_argument("`origin` must be a whole number from 0 to 2147483647");
    }
    const std::size_t k = as_k(kSEXP);
    const bool within = Rf_isNull(data2SEXP);
    Block b;
    as_block(targetSEXP, data1SEXP, within ? nullptr : data2SEXP, firstSEXP, lastSEXP, nameSEXP,
             accurateSEXP, threadsSEXP, b);
    const std::size_t total = b.data1.bases.size();
    const std::size_t count = within ? total - b.first : b.last - b.first + 1;
    Rcpp::RObject result;
    double* out = block_out(b, lists_length(k, total), 0, lists_length(k, count), result);
    const bool own = Rf_isNull(b.target);
    if (own) velmora::knn::clear(out, k, count);
    velmora::knn::Lists lists(out, k, own ? count : total, own ? 0 : b.first, count, b.threads);
    if (within) {
      velmora::knn_rows(b.data1.bases, b.first, b.last, b.name, b.accurate, b.threads, lists,
                        b.first, origin, b.data1.packed());
    } else {
      velmora::knn_query_rows(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                              b.threads, lists, origin, b.data2.packed());
    }
    return result;
  });
}

// The lists of k in `target` emptied, in place.
SEXP _Velmora_cpp_knn_clear(SEXP targetSEXP, SEXP kSEXP) {
  return entry([&]() -> SEXP {
    const std::size_t k = as_k(kSEXP);
    velmora::knn::clear(REAL(targetSEXP), k, lists_count(targetSEXP, k, "target"));
    return R_NilValue;
  });
}

// A block's own lists (elements from..) merged into the running lists.
SEXP _Velmora_cpp_knn_merge(SEXP targetSEXP, SEXP valueSEXP, SEXP fromSEXP, SEXP kSEXP) {
  return entry([&]() -> SEXP {
    const std::size_t k = as_k(kSEXP);
    const std::size_t total = lists_count(targetSEXP, k, "target");
    const std::size_t from = as_row(fromSEXP, total, "from");
    const double count = lists_in(valueSEXP, k);
    if (!(count >= 0.0 && count == std::floor(count) &&
          static_cast<double>(from) + count <= static_cast<double>(total))) {
      throw std::invalid_argument("`value` must hold lists of k that fit in `target` from `from`");
    }
    velmora::knn::Lists lists(REAL(targetSEXP), k, total, from, static_cast<std::size_t>(count));
    lists.merge(REAL(valueSEXP), static_cast<std::size_t>(count));
    return R_NilValue;
  });
}

// The lists written into the result's two matrices, which the R code
// allocated: idx (integer) and dist (double), one row per element and k
// columns, nearest first; a slot that no candidate filled reads NA.
SEXP _Velmora_cpp_knn_result(SEXP idxSEXP, SEXP distSEXP, SEXP listsSEXP, SEXP kSEXP) {
  return entry([&]() -> SEXP {
    const std::size_t k = as_k(kSEXP);
    const double count = lists_in(listsSEXP, k);
    if (!(count >= 0.0 && count == std::floor(count))) {
      throw std::invalid_argument("`lists` must hold lists of k");
    }
    const std::size_t E = static_cast<std::size_t>(count);
    const bool ok = writable(idxSEXP, INTSXP) && writable(distSEXP);
    for (SEXP m : {idxSEXP, distSEXP}) {
      SEXP dim = Rf_getAttrib(m, R_DimSymbol);
      if (!ok || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
          static_cast<double>(INTEGER(dim)[0]) != count ||
          static_cast<double>(INTEGER(dim)[1]) != static_cast<double>(k)) {
        throw std::invalid_argument("`idx` and `dist` must be unshared matrices of one row "
                                    "per element and k columns");
      }
    }
    const double* d = REAL(listsSEXP);
    const double* i = d + E * k;
    int* pi = INTEGER(idxSEXP);
    double* pd = REAL(distSEXP);
    for (std::size_t e = 0; e < E; ++e) {
      for (std::size_t s = 0; s < k; ++s) {
        const double j = i[e * k + s];
        const bool empty = !(j <= 2147483647.0);
        pi[s * E + e] = empty ? NA_INTEGER : static_cast<int>(j);
        pd[s * E + e] = empty ? NA_REAL : d[e * k + s];
      }
    }
    return R_NilValue;
  });
}

}  // extern "C"
