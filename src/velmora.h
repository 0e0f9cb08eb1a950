// Shared by the two units: Armadillo and Rcpp settings, and the core's
// external interface.
#ifndef VELMORA_H
#define VELMORA_H

// The Makevars asks for these; repeat them so that no build can drop them.
#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
#ifndef ARMA_PRINT_EXCEPTIONS
#define ARMA_PRINT_EXCEPTIONS
#endif
// Armadillo's error lines go through the library's own stream, which is R's
// console on R's thread and a buffer on the library's other threads.
#include <ostream>
namespace velmora {
std::ostream& error_stream();
}
#ifndef ARMA_CERR_STREAM
#define ARMA_CERR_STREAM velmora::error_stream()
#endif

#undef ARMA_NO_DEBUG
#undef ARMA_DONT_CHECK_CONFORMANCE
#undef ARMA_64BIT_WORD

#include <RcppArmadillo.h>

#include <cstddef>
#include <string>
#include <vector>

#if defined(ARMA_NO_DEBUG) || defined(ARMA_DONT_CHECK_CONFORMANCE)
#error "Armadillo's run-time checks must stay on"
#endif
#if !defined(ARMA_PRINT_EXCEPTIONS)
#error "Armadillo must print its error line"
#endif
static_assert(sizeof(arma::uword) == 4, "Armadillo must count elements in 32 bits");

// The core. These are external functions of the library: their signatures
// are part of its interface and take everything by value.
arma::vec cpp_prangles(arma::mat X, arma::mat Y);

double cpp_pair_asimov(arma::vec angles, int k);
double cpp_pair_binetcauchy(arma::vec angles, int k);
double cpp_pair_chordal(arma::vec angles, int k);
double cpp_pair_fubinistudy(arma::vec angles, int k);
double cpp_pair_martin(arma::vec angles, int k);
double cpp_pair_procrustes(arma::vec angles, int k);
double cpp_pair_projection(arma::vec angles, int k);
double cpp_pair_spectral(arma::vec angles, int k);

double cpp_pairdist(arma::mat X, arma::mat Y, std::string name);
arma::mat cpp_pdist(arma::field<arma::mat> data, std::string name);
arma::mat cpp_pdist2(arma::field<arma::mat> data1, arma::field<arma::mat> data2,
                     std::string name);

namespace velmora {

// Print Armadillo's error line, then throw std::logic_error: used where the
// library states a limit itself, so the text does not depend on the build.
[[noreturn]] void fail_logic(const std::string& message);

// Largest element count of a matrix (32-bit counts).
inline bool too_many_elements(double rows, double cols) {
  return rows * cols > 4294967295.0;
}

extern const char* const size_too_large;

// The same computations on references, for the entry points.
arma::vec prangles(const arma::mat& X, const arma::mat& Y);
double pairdist(const arma::mat& X, const arma::mat& Y, const std::string& name);
arma::mat pdist(const arma::field<arma::mat>& data, const std::string& name);
arma::mat pdist2(const arma::field<arma::mat>& data1,
                 const arma::field<arma::mat>& data2, const std::string& name);

// The nine-metric computations in either precision (accurate = double).
// A set of bases is a vector of matrices, which may view memory owned by
// the caller.
typedef std::vector<arma::mat> Bases;

struct Vectors {
  arma::vec angles;
  arma::mat X, Y;
};

std::vector<std::string> metric_names();
arma::vec angles(const arma::mat& X, const arma::mat& Y, bool accurate);
Vectors vectors(const arma::mat& X, const arma::mat& Y);
double distance(const arma::mat& X, const arma::mat& Y, const std::string& name,
                bool accurate);
// Entries of rows first..last (0-based) of the within-set matrix, each row's
// pairs with the later bases, in "dist" order; rows_size() counts them.
double rows_size(std::size_t N, std::size_t first, std::size_t last);
// `threads` threads compute the pairs (1: this thread alone); the results
// do not depend on it.
void pdist_rows(const Bases& data, std::size_t first, std::size_t last,
                const std::string& name, bool accurate, int threads, double* out);
// Rows first..last of the between-sets matrix, column-major.
void pdist2_rows(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
                 const std::string& name, bool accurate, int threads, double* out);
// Pairs first..last (0-based) of two sets of equal length: element i with
// element i.
void paired(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
            const std::string& name, bool accurate, int threads, double* out);
// The cores this process may use: its CPU affinity, within its cgroup's quota.
int available_cores();
// The code that forms the products here: "scalar", "avx2" or "avx512".
const char* product_path();

}  // namespace velmora

#endif
