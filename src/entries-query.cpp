// A few queries against an index in one call (R/knn.R, R/radius.R): the
// checks the R code would make, the query's orthonormalisation and the
// search, with the bits of the general path, whose fixed cost in R would
// be most of a single query's time. Anything that path would treat
// otherwise (an error to word, workers, forced blocks, a verbose plan, a
// large job) returns NULL, and the R code takes the general path.
#include "bridge.h"
#include "entries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using namespace velmora::bridge;

namespace {

// list[[name]] by its exact name, or NULL.
SEXP field(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// One string, not NA, or null.
const char* one_string(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) return nullptr;
  return CHAR(STRING_ELT(x, 0));
}

// pmatch(x, table): the exact entry, else the one entry it begins; or -1.
int partial_match(const char* x, const std::vector<std::string>& table) {
  if (x == nullptr || *x == '\0') return -1;
  int found = -1;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == x) return static_cast<int>(i);
  }
  const std::size_t len = std::strlen(x);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].compare(0, len, x) == 0) {
      if (found >= 0) return -1;
      found = static_cast<int>(i);
    }
  }
  return found;
}

// TRUE or FALSE; -1 for anything else.
int flag_of(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) return -1;
  return LOGICAL(x)[0] != 0;
}

// A number as is.numeric() takes it, whole, from least to most; else NaN.
double whole(SEXP x, double least, double most) {
  if (OBJECT(x)) return NA_REAL;
  return as_whole_number(x, most, least);
}

struct Result {
  int count, k;
  SEXP labels;
};

// list(idx = <integer count x k>, dist = <double count x k>), rows named by
// the labels where there are any.
SEXP allocate_lists(void* data) {
  const Result* r = static_cast<const Result*>(data);
  const char* names[] = {"idx", "dist", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocMatrix(INTSXP, r->count, r->k));
  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, r->count, r->k));
  if (r->labels != R_NilValue) {
    for (int m = 0; m < 2; ++m) {
      SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dn, 0, r->labels);
      Rf_setAttrib(VECTOR_ELT(out, m), R_DimNamesSymbol, dn);
      UNPROTECT(1);
    }
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// The call's arguments as the general path would take them, and its
// query checked and orthonormalised; false where that path must decide.
struct Query {
  SEXP set = R_NilValue, labels = R_NilValue;
  std::string metric;
  velmora::Arithmetic accurate;
  int threads = 1, rows = 0;
  double widest = 0.0;
  std::vector<double> store;
  velmora::Bases query;
};

bool take_query(SEXP indexSEXP, SEXP querySEXP, SEXP metricSEXP, SEXP precisionSEXP,
                SEXP givenSEXP, SEXP orthonormalizeSEXP, SEXP progressSEXP, SEXP threadsSEXP,
                Query& out) {
  // the options that send a call the general way
  if (Rf_GetOption1(Rf_install("velmora.block_pairs")) != R_NilValue) return false;
  SEXP verbose = Rf_GetOption1(Rf_install("velmora.verbose"));
  if (flag_of(verbose) == 1) return false;
  SEXP bounds_opt = Rf_GetOption1(Rf_install("velmora.bounds"));
  const int bounds = bounds_opt == R_NilValue ? 1 : flag_of(bounds_opt);
  const int orthonormalize = flag_of(orthonormalizeSEXP);
  if (bounds < 0 || orthonormalize < 0 || flag_of(progressSEXP) < 0) return false;
  const double threads_v = whole(threadsSEXP, 1.0, max_threads);
  if (std::isnan(threads_v)) return false;
  const int threads = static_cast<int>(threads_v);
  out.threads = threads;

  // an index as subspace_index() made it
  SEXP set = field(indexSEXP, "bases");
  SEXP rows_s = field(indexSEXP, "rows");
  const char* index_metric = one_string(field(indexSEXP, "metric"));
  const char* index_precision = one_string(field(indexSEXP, "precision"));
  if (TYPEOF(set) != VECSXP || XLENGTH(set) == 0 ||
      Rf_getAttrib(set, Rf_install("velmora_prepared")) == R_NilValue ||
      index_metric == nullptr || index_precision == nullptr) {
    return false;
  }
  const double rows_v = whole(rows_s, 1.0, 2147483647.0);
  SEXP first = VECTOR_ELT(set, 0);
  SEXP dim = Rf_getAttrib(first, R_DimSymbol);
  if (std::isnan(rows_v) || TYPEOF(first) != REALSXP || TYPEOF(dim) != INTSXP ||
      XLENGTH(dim) < 1 || INTEGER(dim)[0] != static_cast<int>(rows_v)) {
    return false;
  }
  const int rows = static_cast<int>(rows_v);
  const std::vector<std::string> metrics = velmora::metric_names();
  const std::vector<std::string> precisions = {"double", "single"};
  int metric = partial_match(index_metric, metrics);
  int precision = partial_match(index_precision, precisions);
  if (metric < 0 || metrics[metric] != index_metric || precision < 0 ||
      precisions[precision] != index_precision) {
    return false;
  }
  if (TYPEOF(givenSEXP) != LGLSXP || XLENGTH(givenSEXP) != 2) return false;
  if (LOGICAL(givenSEXP)[0]) metric = partial_match(one_string(metricSEXP), metrics);
  if (LOGICAL(givenSEXP)[1]) {
    const bool both = TYPEOF(precisionSEXP) == STRSXP && XLENGTH(precisionSEXP) == 2 &&
                      ATTRIB(precisionSEXP) == R_NilValue &&
                      STRING_ELT(precisionSEXP, 0) != NA_STRING &&
                      STRING_ELT(precisionSEXP, 1) != NA_STRING &&
                      std::strcmp(CHAR(STRING_ELT(precisionSEXP, 0)), "double") == 0 &&
                      std::strcmp(CHAR(STRING_ELT(precisionSEXP, 1)), "single") == 0;
    precision = both ? 0 : partial_match(one_string(precisionSEXP), precisions);
  }
  if (metric < 0 || precision < 0) return false;

  // one plain matrix, or a plain list of a few
  const bool one = TYPEOF(querySEXP) == REALSXP;
  if (!one && (TYPEOF(querySEXP) != VECSXP || OBJECT(querySEXP))) return false;
  const R_xlen_t M = one ? 1 : XLENGTH(querySEXP);
  if (M < 1 || M > 1000) return false;
  if (one) {
    SEXP d = Rf_getAttrib(querySEXP, R_DimSymbol);
    if (TYPEOF(d) != INTSXP || XLENGTH(d) != 2) return false;
  }
  std::vector<const double*> data(static_cast<std::size_t>(M));
  std::vector<int> cols(static_cast<std::size_t>(M));
  double entries = 0.0, work = 0.0, widest = 0.0;
  for (R_xlen_t i = 0; i < M; ++i) {
    SEXP e = one ? querySEXP : VECTOR_ELT(querySEXP, i);
    if (!plain_basis(e, rows, data[i], cols[i])) return false;
    const double p = cols[i];
    entries += rows * p;
    work += rows * p * p;
    widest = std::max(widest, p);
  }
  // the query's orthonormalisation a small part of one block's work
  if (entries >= std::ldexp(1.0, 23) || work > std::ldexp(1.0, 28) * threads) return false;
  out.widest = widest;
  out.rows = rows;

  // the query as orthonormal_sets() leaves it, or taken as it is where
  // it is orthonormal already
  const velmora::orthonormal::Set qset = {static_cast<std::size_t>(rows),
                                          static_cast<std::size_t>(M), data.data(),
                                          cols.data()};
  std::vector<double>& q_store = out.store;
  q_store.resize(static_cast<std::size_t>(entries));
  std::vector<double*> qs(static_cast<std::size_t>(M));
  std::vector<int> ranks(static_cast<std::size_t>(M), 0);
  std::vector<double> deviation(static_cast<std::size_t>(M), 0.0);
  {
    std::size_t at = 0;
    for (R_xlen_t i = 0; i < M; ++i) {
      qs[i] = q_store.data() + at;
      at += static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols[i]);
    }
  }
  const velmora::orthonormal::Results results =
      orthonormalize ? velmora::orthonormal::Results{qs.data(), ranks.data(), nullptr}
                     : velmora::orthonormal::Results{nullptr, nullptr, deviation.data()};
  if (!velmora::orthonormal::orthonormalize_set(qset, threads, results).empty()) {
    return false;
  }
  velmora::Bases& query = out.query;
  query.reserve(static_cast<std::size_t>(M));
  for (R_xlen_t i = 0; i < M; ++i) {
    const bool ok = orthonormalize ? ranks[i] >= cols[i]
                                   : deviation[i] <= std::sqrt(DBL_EPSILON);
    if (!ok) return false;
    double* d = orthonormalize ? qs[i] : const_cast<double*>(data[i]);
    query.emplace_back(d, static_cast<arma::uword>(rows), static_cast<arma::uword>(cols[i]),
                       false, true);
  }

  out.set = set;
  out.labels = one ? R_NilValue : Rf_getAttrib(querySEXP, R_NamesSymbol);
  out.metric = metrics[metric];
  out.accurate = velmora::Arithmetic(precision == 0, false);
  out.accurate.bounded = bounds == 1;
  return true;
}

// Whether the products of the queries and the set are the work of one
// block (a tenth of a second of the threads or so, every pair's whole
// product at the widest bases), as far as their widest bases tell.
bool one_block(const Query& q, const BasisSet& set) {
  const double p2 = static_cast<double>(velmora::detail::widest_of(set.bases, set.packed()));
  return static_cast<double>(q.query.size()) * static_cast<double>(set.bases.size()) * q.rows *
             q.widest * p2 <= std::ldexp(1.0, 30) * q.threads;
}

extern "C" {

// The lists of subspace_knn(index, k, metric, query, orthonormalize,
// precision, progress, threads), `given` saying whether the call named the
// metric and the precision (else the index's), threads resolved:
// list(idx, dist), or NULL.
SEXP _Velmora_cpp_index_knn(SEXP indexSEXP, SEXP querySEXP, SEXP kSEXP, SEXP metricSEXP,
                            SEXP precisionSEXP, SEXP givenSEXP, SEXP orthonormalizeSEXP,
                            SEXP progressSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    Query q;
    if (!take_query(indexSEXP, querySEXP, metricSEXP, precisionSEXP, givenSEXP,
                    orthonormalizeSEXP, progressSEXP, threadsSEXP, q)) {
      return R_NilValue;
    }
    const double k_v = whole(kSEXP, 1.0, static_cast<double>(XLENGTH(q.set)));
    if (std::isnan(k_v)) return R_NilValue;
    const std::size_t k = static_cast<std::size_t>(k_v);
    BasisSet bases;
    as_bases(q.set, bases, q.threads);
    if (!one_block(q, bases)) return R_NilValue;
    const std::size_t count = q.query.size();
    std::vector<double> store(knn_slot_doubles * k * count);
    velmora::knn::clear(store.data(), k, count);
    velmora::knn::Lists lists(store.data(), k, count, 0, count, q.threads);
    velmora::knn_query_rows(q.query, bases.bases, 0, count - 1, q.metric, q.accurate, q.threads,
                            lists, 0.0, bases.packed());

    Result r = {static_cast<int>(count), static_cast<int>(k), q.labels};
    SEXP out = Rcpp::unwindProtect(&allocate_lists, &r);
    const double* dist = store.data();
    const double* index = dist + count * k;
    int* pi = INTEGER(VECTOR_ELT(out, 0));
    double* pd = REAL(VECTOR_ELT(out, 1));
    for (std::size_t e = 0; e < count; ++e) {
      for (std::size_t s = 0; s < k; ++s) {
        const double j = index[e * k + s];
        const bool empty = !(j <= 2147483647.0);
        pi[s * count + e] = empty ? NA_INTEGER : static_cast<int>(j);
        pd[s * count + e] = empty ? NA_REAL : dist[e * k + s];
      }
    }
    return out;
  });
}

// subspace_radius(index, r, ...) of these queries, as the general path
// gives it (dbscan's frNN shape), with the arguments of
// _Velmora_cpp_index_knn and r checked as the R code checks it; or NULL.
SEXP _Velmora_cpp_index_radius(SEXP indexSEXP, SEXP querySEXP, SEXP rSEXP, SEXP metricSEXP,
                               SEXP precisionSEXP, SEXP givenSEXP, SEXP orthonormalizeSEXP,
                               SEXP progressSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    if (OBJECT(rSEXP) || XLENGTH(rSEXP) != 1) return R_NilValue;
    double r = NA_REAL;
    if (TYPEOF(rSEXP) == REALSXP) r = REAL(rSEXP)[0];
    if (TYPEOF(rSEXP) == INTSXP && INTEGER(rSEXP)[0] != NA_INTEGER) r = INTEGER(rSEXP)[0];
    if (!(r >= 0.0)) return R_NilValue;
    Query q;
    if (!take_query(indexSEXP, querySEXP, metricSEXP, precisionSEXP, givenSEXP,
                    orthonormalizeSEXP, progressSEXP, threadsSEXP, q)) {
      return R_NilValue;
    }
    BasisSet bases;
    as_bases(q.set, bases, q.threads);
    if (!one_block(q, bases)) return R_NilValue;
    std::vector<double> hits;
    velmora::radius_query_rows(q.query, bases.bases, 0, q.query.size() - 1, q.metric,
                               q.accurate, q.threads, r, 0.0, hits, bases.packed());
    Rcpp::RObject found(radius_neighbours({hits.data()}, {hits.size()}, q.query.size(), false));
    // list(dist, id, eps, metric, sort) of class c("frNN", "NN"), the
    // neighbours named by the queries where they are named
    const SEXP labels = q.labels;
    const char* metric = q.metric.c_str();
    const SEXP from = found;
    return Rcpp::unwindProtect([from, labels, metric, r]() {
      const char* names[] = {"dist", "id", "eps", "metric", "sort", ""};
      SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
      SEXP id = VECTOR_ELT(from, 0), dist = VECTOR_ELT(from, 1);
      if (labels != R_NilValue) {
        MARK_NOT_MUTABLE(labels);
        Rf_setAttrib(id, R_NamesSymbol, labels);
        Rf_setAttrib(dist, R_NamesSymbol, labels);
      }
      SET_VECTOR_ELT(out, 0, dist);
      SET_VECTOR_ELT(out, 1, id);
      SET_VECTOR_ELT(out, 2, Rf_ScalarReal(r));
      SET_VECTOR_ELT(out, 3, Rf_mkString(metric));
      SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(1));
      SEXP cls = PROTECT(Rf_allocVector(STRSXP, 2));
      SET_STRING_ELT(cls, 0, Rf_mkChar("frNN"));
      SET_STRING_ELT(cls, 1, Rf_mkChar("NN"));
      Rf_classgets(out, cls);
      UNPROTECT(2);
      return out;
    });
  });
}

}  // extern "C"
