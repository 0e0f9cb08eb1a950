// The R bridge: conversions between R values and the core's, the entry
// frame that turns every C++ exception into an R error condition raised on
// R's thread, and the hooks through which the core reaches R's console and
// interrupts. Only R's main thread runs any of it.
#ifndef VELMORA_BRIDGE_H
#define VELMORA_BRIDGE_H

// the core first: it configures Armadillo without R
#include <velmora/velmora.h>

#include <Rcpp.h>
#include <Rcpp/unwindProtect.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace velmora {
namespace bridge {

// The core's hooks pointed at R's console and R's interrupt check, at
// the library's loading.
void install_hooks();

// While set, what the library writes to the error stream on R's thread is
// held here instead (see HeldErrors).
extern std::ostringstream* held_errors;

// Armadillo's error lines are held while it lives and written to the
// console at its end, unless drop() said that the failure they tell of is
// reported otherwise.
class HeldErrors {
 public:
  HeldErrors() : previous_(held_errors) { held_errors = &text_; }
  ~HeldErrors() {
    held_errors = previous_;
    if (!dropped_ && !text_.str().empty()) velmora::error_stream() << text_.str() << std::flush;
  }
  HeldErrors(const HeldErrors&) = delete;
  HeldErrors& operator=(const HeldErrors&) = delete;
  void drop() { dropped_ = true; }

 private:
  std::ostringstream text_;
  std::ostringstream* previous_;
  bool dropped_ = false;
};

// Whether `bytes` can be had in one piece now: asked for and given back
// untouched, so that no page of it is ever filled.
bool can_allocate(double bytes);

// Runs an R evaluation so that an R error or jump passes through the C++
// frames as an exception: destructors run, then Rcpp's frame resumes it.
struct Evaluation {
  SEXP expr;
  SEXP env;
};

SEXP evaluate(void* data);

SEXP protected_eval(SEXP expr, SEXP env);

SEXP coerce(void* data);

// R's standard coercion to double; it may warn (complex) or run out of memory.
SEXP coerce_to_double(SEXP x);

[[noreturn]] void throw_type_error(SEXP x);

// The dims of a subspace basis, checked against its data before anything
// is allocated or read.
void basis_dims(SEXP x, int& rows, int& cols);

// Subspace basis: a numeric matrix of any storage type R can coerce.
arma::mat as_basis(SEXP x);

// Metric name: exactly one string, taken byte for byte.
std::string as_name(SEXP x);

SEXP base_function(const char* name);

// tryCatch(expr, error = identity, interrupt = identity): R errors and
// interrupts come back as condition objects instead of jumping.
SEXP guarded(SEXP expr);

// as.list(x), evaluated from the global environment. The argument is quoted
// so that a symbol or a call given as data is never evaluated.
SEXP as_list(SEXP x);

// Basis set: an R list taken as it is, anything else through as.list;
// elements converted in order, the first failure ending the conversion.
arma::field<arma::mat> as_basis_set(SEXP x);

// A basis set whose double matrices are read where R keeps them (no copy);
// others are converted. `keep` holds the list alive for the call. A list
// prepared before (entries-index.cpp) lends its prepared set's bases for
// the call, and its packed run, instead of being converted again.
struct BasisSet {
  Rcpp::RObject keep;
  velmora::Bases bases;
  velmora::Prepared* prepared = nullptr;

  BasisSet() = default;
  BasisSet(const BasisSet&) = delete;
  BasisSet& operator=(const BasisSet&) = delete;
  ~BasisSet() {
    if (prepared != nullptr) prepared->bases.swap(bases);
  }
  const velmora::detail::PackedRun* packed() const {
    return prepared != nullptr ? &prepared->run : nullptr;
  }
};

// The prepared set of a list (its attribute), built again where it was
// lost (a list read back from a file or sent to a worker); null where the
// list has none, or its elements are no longer the ones prepared.
velmora::Prepared* prepared_of(SEXP list, int threads);

void as_bases(SEXP x, BasisSet& out, int threads = 1);

// The triples (i, j, d) of `runs` gathered into the neighbours of E
// elements, sorted by (distance, index): list(id, dist), each a list of
// one vector per element; with `both`, each triple serves both ends.
SEXP radius_neighbours(const std::vector<const double*>& runs,
                       const std::vector<std::size_t>& lengths, std::size_t E, bool both);

// A basis as the R code's own checks leave it, as far as its shape tells
// (its entries are not looked at): its data and columns, or false.
bool plain_basis(SEXP x, int rows, const double*& data, int& cols);

bool as_flag(SEXP x, const char* what);

// The precision flag of the block entries: TRUE or FALSE, TRUE with the
// attribute complex = TRUE for complex bases held as [Re; Im].
velmora::Arithmetic as_precision(SEXP x);

// The attribute complex = TRUE: a basis, or a set of them, of complex bases
// held as [Re; Im], for the entries that real and complex bases share.
bool marked_complex(SEXP x);

// A stacked [Re; Im] basis (an even row count) as the complex matrix.
arma::cx_mat as_complex_basis(SEXP x);

// One integer or double from `least` to `most` with no fraction, else NaN.
double as_whole_number(SEXP x, double most, double least = 1.0);

// The most threads a call may ask for; R reads it at load (the limits
// entry), so that its checks and this one agree.
constexpr int max_threads = 1024;

// The doubles of one slot of a neighbour list, its distance and its index
// (knn.h's layout); R sizes the lists by it.
constexpr std::size_t knn_slot_doubles = 2;

// A thread count: a whole number from 1 to max_threads.
int as_threads(SEXP x);

// A 1-based row number of a set of n bases, as a 0-based index.
std::size_t as_row(SEXP x, std::size_t n, const char* what);

// What the block entries share, converted from the last argument to the
// first: threads, precision, metric name, the sets (the second first), the
// rows first..last (1-based in R, 0-based here, rows of the first set), and
// the target (R's NULL, or the whole result to write the block into).
struct Block {
  int threads;
  velmora::Arithmetic accurate;
  std::string name;
  BasisSet data1, data2;
  std::size_t first, last;
  SEXP target;
};

// `data2SEXP` null: a kind of one set.
void as_block(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP, Block& b);

// The result as a new R double matrix (or, for a scalar, a plain double).
// R's allocation may fail with a jump; it is taken as an exception so that
// the core's result is freed on the way out.
struct Allocation {
  int rows, cols;
  bool scalar;
};

SEXP allocate(void* data);

SEXP to_r(const arma::mat& m);

SEXP to_r(const std::vector<std::string>& v);

SEXP allocate_vector(void* data);

// A plain vector of `type` (double unless said) that no other R object
// shares, so that writing into it changes nothing else.
bool writable(SEXP x, int type = REALSXP);

// Where a block's `size` values go. With no target, a new double vector of
// them alone, held by `result`. Otherwise the target, which must be the
// whole result (`length` values, writable), from position `at`; nothing is
// written unless it fits exactly.
double* block_out(const Block& b, std::uint64_t length, std::uint64_t at, std::uint64_t size, Rcpp::RObject& result);

SEXP to_r(double x);

// The call of the innermost R function active when the routine was
// entered: the last frame before the evaluation that asks for it. Rcpp's
// frame finds it too, but not in every Rcpp release, so it is found here.
SEXP caller_call();

SEXP error_condition(const std::exception& e, bool include_call);

// The entry frame: RNG scope around the body; every exception becomes an
// R error condition raised with R's own stop(), an interrupt is raised
// again, a jump out of R code resumes once the C++ frames are gone.
template <typename Body>
SEXP entry(Body body) {
  static SEXP stop_sym = Rf_install("stop");
  int outcome = 0;
  SEXP condition = R_NilValue;
  try {
    Rcpp::RObject result;
    Rcpp::RNGScope scope;
    result = body();
    return result;
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = 1;
  } catch (Rcpp::LongjumpException& e) {
    outcome = 3;
    condition = e.token;
  } catch (Rcpp::exception& e) {
    e.copy_stack_trace_to_r();
    condition = PROTECT(error_condition(e, e.include_call()));
    outcome = 2;
  } catch (std::exception& e) {
    condition = PROTECT(error_condition(e, true));
    outcome = 2;
  } catch (...) {
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    outcome = 2;
  }
  if (outcome == 1) Rf_onintr();
  if (outcome == 3) Rcpp::internal::resumeJump(condition);
  SEXP stop_call = PROTECT(Rf_lang2(stop_sym, condition));
  Rf_eval(stop_call, R_BaseEnv);
  UNPROTECT(2);
  return R_NilValue;
}

// The frame of a block entry: its arguments converted by as_block(), then
// `body(b, result)`, which computes the block and may set `result`, the
// entry's value (left NULL where the block went into the target).
template <typename Body>
SEXP block_entry(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
                 SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP, Body body) {
  return entry([&]() -> SEXP {
    Block b;
    as_block(targetSEXP, data1SEXP, data2SEXP, firstSEXP, lastSEXP, nameSEXP, accurateSEXP,
             threadsSEXP, b);
    Rcpp::RObject result;
    body(b, result);
    return result;
  });
}

// A count the R code tests (at most the number of bases or of angles).
SEXP count_to_r(std::size_t n);

// The entry of one pair of bases: Y converted first (so its error comes
// first, as the original routines report it), then X, then f(X, Y).
template <typename F>
SEXP pair_entry(SEXP XSEXP, SEXP YSEXP, F f) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(f(X, Y));
  });
}

double as_number(SEXP x, const char* what);

std::vector<double> as_numbers(SEXP x, const char* what);

}  // namespace bridge
}  // namespace velmora

#endif
