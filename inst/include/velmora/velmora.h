// Shared by the library's units: Armadillo and Rcpp settings, and the
// core's interface (the engine, the metric table, the blocks of pairs).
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

#include "knn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(ARMA_NO_DEBUG) || defined(ARMA_DONT_CHECK_CONFORMANCE)
#error "Armadillo's run-time checks must stay on"
#endif
#if !defined(ARMA_PRINT_EXCEPTIONS)
#error "Armadillo must print its error line"
#endif
static_assert(sizeof(arma::uword) == 4, "Armadillo must count elements in 32 bits");

namespace velmora {

// Print Armadillo's error line, then throw std::logic_error: used where the
// library states a limit itself, so the text does not depend on the build.
[[noreturn]] void fail_logic(const std::string& message);

// Largest element count of a matrix (32-bit counts).
inline bool too_many_elements(double rows, double cols) {
  return rows * cols > 4294967295.0;
}

extern const char* const size_too_large;
extern const char* const field_index_out_of_bounds;

// ---- the metric table ----------------------------------------------------

// A kernel turns the first k of n principal angles into a distance.
typedef double (*Kernel)(const double* angles, arma::uword n, int k);

struct Metric {
  const char* name;
  Kernel single;    // the single-precision arithmetic of the original routines
  Kernel accurate;  // double precision
  bool original;    // one of the eight names of the original routines
};

// The row of `name` (whole string, byte for byte) among all nine metrics, or
// among the eight original ones; null when none matches.
const Metric* find_metric(const std::string& name, bool original);
// std::invalid_argument naming the metrics of that set.
[[noreturn]] void fail_unknown_metric(const std::string& name, bool original);
std::vector<std::string> metric_names();

// ---- pairs ---------------------------------------------------------------

// The engine's principal angles, pair after pair: a row's first basis is set
// once for its pairs, and the working memory is kept from pair to pair.
class PairAngles {
 public:
  explicit PairAngles(bool accurate);
  ~PairAngles();
  PairAngles(const PairAngles&) = delete;
  PairAngles& operator=(const PairAngles&) = delete;
  // X must stay alive while the row's pairs are computed.
  void set_row(const arma::mat& X);
  void compute(const arma::mat& Y);
  const double* angles() const;
  arma::uword n_angles() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Vectors {
  arma::vec angles;
  arma::mat X, Y;
};

arma::vec angles(const arma::mat& X, const arma::mat& Y, bool accurate);
Vectors vectors(const arma::mat& X, const arma::mat& Y);
double distance(const arma::mat& X, const arma::mat& Y, const std::string& name,
                bool accurate);

// ---- blocks of the distance kinds ------------------------------------------

// A set of bases is a vector of matrices, which may view memory owned by
// the caller. Rows are 0-based, first <= last; `threads` threads compute
// the pairs (1: this thread alone), and the results do not depend on it.
// An unknown metric name fails before any pair is computed.
typedef std::vector<arma::mat> Bases;

// Where row i of the within-set matrix of N bases starts in "dist" order
// (row i paired with i+1, ..., N-1): the number of pairs of rows 0..i-1.
// Exact for every N whose matrix R can hold.
inline std::uint64_t dist_offset(std::uint64_t N, std::uint64_t i) {
  return i * N - i * (i + 1) / 2;
}

// Within one set: rows first..last, each with the later bases, in "dist"
// order from out[0].
void within(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
            bool accurate, int threads, double* out);
// Between two sets: rows first..last of data1 with all of data2; entry
// (i, j) goes to out[(i - first) + j * ld].
void between(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
             const std::string& name, bool accurate, int threads, double* out,
             std::size_t ld);
// Paired: element i of data1 with element i of data2 for i = first..last,
// to out[i - first].
void paired(const Bases& data1, const Bases& data2, std::size_t first, std::size_t last,
            const std::string& name, bool accurate, int threads, double* out);

// ---- nearest neighbours --------------------------------------------------

// Candidates from rows first..last of the within-set matrix: each pair is
// computed once and offered to both of its ends. Element e goes to list
// e - from (from <= first, and the lists reach the last element); an
// element's index is origin + 1 + its position.
void knn_rows(const Bases& data, std::size_t first, std::size_t last, const std::string& name,
              bool accurate, int threads, knn::Lists& lists, std::size_t from, double origin);
// Queries first..last against every basis of `data`: query q goes to list
// q - first, the basis at position j with index origin + 1 + j.
void knn_query_rows(const Bases& query, const Bases& data, std::size_t first, std::size_t last,
                    const std::string& name, bool accurate, int threads, knn::Lists& lists,
                    double origin);

// The code that forms the products here: "scalar", "avx2" or "avx512".
const char* product_path();

}  // namespace velmora

#endif
