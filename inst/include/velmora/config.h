// Armadillo as the library needs it, for every unit that includes the core.
// Plain C++17 and Armadillo's own headers: no R, Rcpp or RcppArmadillo
// header, so that the core builds and runs without R (LAPACK and BLAS are
// reached through their Fortran symbols, as R's own libraries export them).
#ifndef VELMORA_CONFIG_H
#define VELMORA_CONFIG_H

#if defined(RcppArmadillo__RcppArmadillo__h) || defined(RcppArmadillo__RcppArmadilloForward__h)
#error "include the velmora headers before RcppArmadillo.h, or instead of it"
#endif

// Element counts are 32-bit (at most 4294967295 elements): the bridge and
// the tests count on it.
#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
// Armadillo writes its error line before it throws.
#ifndef ARMA_PRINT_EXCEPTIONS
#define ARMA_PRINT_EXCEPTIONS
#endif
// LAPACK and BLAS through their Fortran symbols, not Armadillo's wrapper
// library.
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_USE_LAPACK
#define ARMA_USE_LAPACK
#endif
#ifndef ARMA_USE_BLAS
#define ARMA_USE_BLAS
#endif

// Armadillo's error lines go through the library's own stream (threads.h):
// the host's on its calling thread, a buffer on the library's other threads.
#include <ostream>
namespace velmora {
inline std::ostream& error_stream();
}
#ifndef ARMA_CERR_STREAM
#define ARMA_CERR_STREAM velmora::error_stream()
#endif

// Run-time checks stay on whatever the build defines.
#undef ARMA_NO_DEBUG
#undef ARMA_DONT_CHECK_CONFORMANCE
#undef ARMA_64BIT_WORD

#include <armadillo>

#if defined(ARMA_NO_DEBUG) || defined(ARMA_DONT_CHECK_CONFORMANCE)
#error "Armadillo's run-time checks must stay on"
#endif
#if !defined(ARMA_PRINT_EXCEPTIONS)
#error "Armadillo must print its error line"
#endif
static_assert(sizeof(arma::uword) == 4, "Armadillo must count elements in 32 bits");

#include "hooks.h"
#include "threads.h"

#endif
