// The entries the jobs and their workers use: the cores, the product path,
// results allocated unset, blocks placed into them, SIGINT held (R/jobs.R,
// R/workers.R, R/cluster.R).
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

SEXP _Velmora_cpp_cores() {
  return entry([&]() -> SEXP {
    Rcpp::IntegerVector out(1);
    out[0] = velmora::threads::available_cores();
    return out;
  });
}

// The bridge's limits that the R code's checks and sizes use, read once at
// load: list(max_threads, knn_slot_doubles), as doubles.
SEXP _Velmora_cpp_limits() {
  return entry([&]() -> SEXP {
    return Rcpp::List::create(
        Rcpp::Named("max_threads") = static_cast<double>(max_threads),
        Rcpp::Named("knn_slot_doubles") = static_cast<double>(knn_slot_doubles));
  });
}

SEXP _Velmora_cpp_product_path() {
  return entry([&]() -> SEXP { return Rcpp::wrap(std::string(velmora::product_path())); });
}

// it at its first change.
SEXP _Velmora_cpp_allocate(SEXP lengthSEXP) {
  const double length = (TYPEOF(lengthSEXP) == REALSXP && XLENGTH(lengthSEXP) == 1)
                            ? REAL(lengthSEXP)[0]
                            : -1.0;
  if (!(length >= 0 && length <= static_cast<double>(R_XLEN_T_MAX)) ||
      length != std::floor(length)) {
    Rf_error("`length` must be a whole number of values that an R vector can hold");
  }
  return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length));
}


// Whether `bytes` can be had now in one piece (see can_allocate).
SEXP _Velmora_cpp_can_allocate(SEXP bytesSEXP) {
  return entry([&]() -> SEXP { return Rcpp::wrap(can_allocate(as_number(bytesSEXP, "bytes"))); });
}

// A block's values from a worker copied into the whole result, in place:
// `value` as columns of `rows` values each, column j from position
// at + j * ld (0-based) of `target`. Nothing is written unless every column
// fits.
SEXP _Velmora_cpp_place(SEXP targetSEXP, SEXP valueSEXP, SEXP atSEXP, SEXP rowsSEXP,
                        SEXP ldSEXP) {
  return entry([&]() -> SEXP {
    if (!writable(targetSEXP) || TYPEOF(valueSEXP) != REALSXP) {
      throw std::invalid_argument("`target` must be an unshared double vector and `value` a "
                                  "double vector");
    }
    const double length = static_cast<double>(XLENGTH(targetSEXP));
    const double size = static_cast<double>(XLENGTH(valueSEXP));
    const double at = as_whole_number(atSEXP, length, 0.0);
    const double rows = as_whole_number(rowsSEXP, length, 0.0);
    const double ld = as_whole_number(ldSEXP, length, 0.0);
    const double cols = rows > 0 ? size / rows : 0.0;
    const bool fits = !std::isnan(at) && !std::isnan(rows) && !std::isnan(ld) &&
                      cols == std::floor(cols) && (rows > 0 || size == 0) &&
                      (cols <= 1 || ld >= rows) &&
                      (cols == 0 || at + (cols - 1) * ld + rows <= length);
    if (!fits) throw std::invalid_argument("`value` does not fit in `target` where asked");
    const std::size_t r = static_cast<std::size_t>(rows), n = static_cast<std::size_t>(cols);
    const std::size_t step = static_cast<std::size_t>(ld);
    double* out = REAL(targetSEXP) + static_cast<std::size_t>(at);
    const double* in = REAL(valueSEXP);
    for (std::size_t j = 0; j < n; ++j) std::copy(in + j * r, in + (j + 1) * r, out + j * step);
    return R_NilValue;
  });
}

// SIGINT held back from R's main thread (hold TRUE) or let through again
// (FALSE; one that came meanwhile is then taken by R's handler). R waits
// for a socket with its interrupt handler live, even inside
// suspendInterrupts(), so a reply from a worker is read with the signal
// held, lest an interrupt cut it in half. No-op where there are no POSIX
// signals.
SEXP _Velmora_cpp_hold_sigint(SEXP holdSEXP) {
  return entry([&]() -> SEXP {
    const bool hold = as_flag(holdSEXP, "hold");
#if defined(VELMORA_THREADS_POSIX)
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
#else
    (void)hold;
#endif
    return R_NilValue;
  });
}

}  // extern "C"
