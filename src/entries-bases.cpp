// The entry that checks and orthonormalises a set of bases (R/bases.R).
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

// A set of bases checked, then orthonormalised on `threads` threads with
// the bits of R's qr.Q(qr(X)), or checked to be orthonormal: one pass over
// the set where R code would take one call per basis.
namespace {

// A row count: a whole number from 1 to the largest int.
int as_rows_count(SEXP x) {
  const double v = as_whole_number(x, static_cast<double>(INT_MAX));
  if (std::isnan(v)) throw std::invalid_argument("`rows` must be a whole number of at least 1");
  return static_cast<int>(v);
}

// A list of `rows` x cols[i] double matrices, allocated in one go.
struct Matrices {
  R_xlen_t count;
  int rows;
  const int* cols;
};

SEXP allocate_matrices(void* data) {
  const Matrices* m = static_cast<const Matrices*>(data);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, m->count));
  for (R_xlen_t i = 0; i < m->count; ++i) {
    SET_VECTOR_ELT(out, i, Rf_allocMatrix(REALSXP, m->rows, m->cols[i]));
  }
  UNPROTECT(1);
  return out;
}

// list(odd = integer(count), bases = NULL, check = NULL)
SEXP allocate_result(void* data) {
  const char* names[] = {"odd", "bases", "check", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, *static_cast<const R_xlen_t*>(data)));
  UNPROTECT(1);
  return out;
}

SEXP allocate_integer(void* data) {
  return Rf_allocVector(INTSXP, *static_cast<const R_xlen_t*>(data));
}

}  // namespace

extern "C" {

// list(odd, bases, check). `odd`: the 1-based positions of the elements
// that are not plain checked bases; when there is one, nothing else is
// returned. Otherwise `check` holds each basis's rank as qr() finds it (NA
// where LINPACK cannot index it) and `bases` its Q, or, without
// orthonormalising, `check` holds each max |crossprod(X) - I| and `bases`
// is `data` itself.
SEXP _Velmora_cpp_bases(SEXP dataSEXP, SEXP rowsSEXP, SEXP orthonormalizeSEXP,
                        SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    const bool orthonormalize = as_flag(orthonormalizeSEXP, "orthonormalize");
    const int rows = as_rows_count(rowsSEXP);
    if (TYPEOF(dataSEXP) != VECSXP) throw std::invalid_argument("`data` must be a list");
    const R_xlen_t N = XLENGTH(dataSEXP);
    std::vector<const double*> data(static_cast<std::size_t>(N));
    std::vector<int> cols(static_cast<std::size_t>(N));
    std::vector<char> plain(static_cast<std::size_t>(N));
    bool all_plain = true;
    for (R_xlen_t i = 0; i < N; ++i) {
      plain[i] = plain_basis(VECTOR_ELT(dataSEXP, i), rows, data[i], cols[i]);
      all_plain = all_plain && plain[i];
    }
    const velmora::orthonormal::Set set = {static_cast<std::size_t>(rows),
                                           static_cast<std::size_t>(N), data.data(), cols.data()};
    // The positions R must look at, in order: so that its first message is
    // the first basis's that fails, plain bases with an Inf or NaN too.
    auto odd = [&](const std::vector<std::size_t>& nonfinite) -> SEXP {
      std::vector<int> at;
      for (std::size_t i : nonfinite) at.push_back(static_cast<int>(i + 1));
      if (!all_plain) {
        for (R_xlen_t i = 0; i < N; ++i) {
          const std::size_t len = set.n * static_cast<std::size_t>(cols[i]);
          if (!plain[i] || !velmora::orthonormal::all_finite(data[i], len)) {
            at.push_back(static_cast<int>(i + 1));
          }
        }
      }
      R_xlen_t count = static_cast<R_xlen_t>(at.size());
      SEXP out = Rcpp::unwindProtect(&allocate_result, &count);
      std::copy(at.begin(), at.end(), INTEGER(VECTOR_ELT(out, 0)));
      return out;
    };
    if (!all_plain) return odd(std::vector<std::size_t>());
    R_xlen_t none = 0;
    Rcpp::Shield<SEXP> out(Rcpp::unwindProtect(&allocate_result, &none));
    R_xlen_t size = N;
    SET_VECTOR_ELT(out, 2, Rcpp::unwindProtect(orthonormalize ? &allocate_integer
                                                              : &allocate_vector, &size));
    SEXP check = VECTOR_ELT(out, 2);
    // a basis that is not worked on (an Inf or NaN) keeps its 0
    if (orthonormalize) {
      std::fill(INTEGER(check), INTEGER(check) + N, 0);
    } else {
      std::fill(REAL(check), REAL(check) + N, 0.0);
    }
    std::vector<std::size_t> nonfinite;
    if (orthonormalize) {
      Matrices m = {N, rows, cols.data()};
      SET_VECTOR_ELT(out, 1, Rcpp::unwindProtect(&allocate_matrices, &m));
      std::vector<double*> qs(static_cast<std::size_t>(N));
      for (R_xlen_t i = 0; i < N; ++i) qs[i] = REAL(VECTOR_ELT(VECTOR_ELT(out, 1), i));
      int* ranks = INTEGER(check);
      const velmora::orthonormal::Results results = {qs.data(), ranks, nullptr};
      nonfinite = velmora::orthonormal::orthonormalize_set(set, threads, results);
      for (R_xlen_t i = 0; i < N; ++i) {
        if (ranks[i] < 0) ranks[i] = NA_INTEGER;
      }
    } else {
      SET_VECTOR_ELT(out, 1, dataSEXP);
      const velmora::orthonormal::Results results = {nullptr, nullptr, REAL(check)};
      nonfinite = velmora::orthonormal::orthonormalize_set(set, threads, results);
    }
    if (!nonfinite.empty()) return odd(nonfinite);
    return out;
  });
}

// A double vector of `length` values left unset, for a result that its
// blocks fill entirely (numeric() would first write zeros over it all).
// Plain C: no wrapper may keep a reference to the vector, or R would copy

}  // extern "C"
