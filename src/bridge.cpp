// The host interface, the one unit that knows R: library initialisation,
// the routine table and the .Call entry points (the four original routines
// first). Each entry point converts its arguments from the last to the
// first, calls the core or the original layer once and wraps the result;
// the entry frame turns every exception into an R error condition.
#include "original.h"
#include "threads.h"
#include "velmora.h"
// after velmora.h, which brings Armadillo in as the build configures it
#include "manifold.h"
#include "orthonormal.h"

#include <Rcpp/unwindProtect.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <string>
#include <typeinfo>

namespace {
// While set, what the library writes to the error stream on R's thread is
// held here instead (see HeldErrors).
std::ostringstream* held_errors = nullptr;
}  // namespace

std::ostream& velmora::error_stream() {
  if (velmora::threads::on_pool_thread()) return velmora::threads::pool_thread_log();
  if (held_errors != nullptr) return *held_errors;
  return Rcpp::Rcerr;
}

// Rcpp's check: R's own in a top-level context, so that no jump crosses
// these frames; an interrupt comes out as Rcpp's exception, which the entry
// frame raises again in R.
void velmora::check_interrupt() { Rcpp::checkUserInterrupt(); }

namespace {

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
bool can_allocate(double bytes) {
  if (!(bytes >= 0.0 && bytes < 9.0e18)) return false;
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (p == nullptr) return false;
  std::free(p);
  return true;
}

// Runs an R evaluation so that an R error or jump passes through the C++
// frames as an exception: destructors run, then Rcpp's frame resumes it.
struct Evaluation {
  SEXP expr;
  SEXP env;
};

SEXP evaluate(void* data) {
  Evaluation* e = static_cast<Evaluation*>(data);
  return Rf_eval(e->expr, e->env);
}

SEXP protected_eval(SEXP expr, SEXP env) {
  Evaluation e = {expr, env};
  return Rcpp::unwindProtect(&evaluate, &e);
}

SEXP coerce(void* data) { return Rf_coerceVector(static_cast<SEXP>(data), REALSXP); }

// R's standard coercion to double; it may warn (complex) or run out of memory.
SEXP coerce_to_double(SEXP x) { return Rcpp::unwindProtect(&coerce, x); }

[[noreturn]] void throw_type_error(SEXP x) {
  throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                             Rf_type2char(TYPEOF(x)), "double");
}

// The dims of a subspace basis, checked against its data before anything
// is allocated or read.
void basis_dims(SEXP x, int& rows, int& cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) throw Rcpp::not_a_matrix();
  rows = INTEGER(dim)[0];
  cols = INTEGER(dim)[1];
  // A dim that R itself would refuse (negative, NA, not matching the data)
  // describes no matrix; reading by it would leave the vector's memory.
  if (rows < 0 || cols < 0) throw Rcpp::not_a_matrix();
  if (velmora::too_many_elements(rows, cols)) velmora::fail_logic(velmora::size_too_large);
  // An S4 object may carry a dim slot; R would raise its own error (a jump
  // past these frames) on asking its length.
  if (!Rf_isVector(x)) throw_type_error(x);
  // Checked before the allocation, so that a forged dim cannot make one.
  if (static_cast<double>(XLENGTH(x)) != static_cast<double>(rows) * cols) {
    throw Rcpp::not_a_matrix();
  }
}

// Subspace basis: a numeric matrix of any storage type R can coerce.
arma::mat as_basis(SEXP x) {
  int rows = 0, cols = 0;
  basis_dims(x, rows, cols);
  arma::mat out(static_cast<arma::uword>(rows), static_cast<arma::uword>(cols),
                arma::fill::none);
  switch (TYPEOF(x)) {
    case REALSXP: case LGLSXP: case INTSXP: case CPLXSXP: case RAWSXP:
      break;
    default:
      throw_type_error(x);
  }
  Rcpp::Shield<SEXP> values(TYPEOF(x) == REALSXP ? x : coerce_to_double(x));
  std::copy(REAL(values), REAL(values) + out.n_elem, out.memptr());
  return out;
}

// Metric name: exactly one string, taken byte for byte.
std::string as_name(SEXP x) {
  if (TYPEOF(x) != STRSXP || Rf_length(x) != 1) {
    throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                               Rf_type2char(TYPEOF(x)), Rf_length(x));
  }
  return std::string(CHAR(STRING_ELT(x, 0)));
}

SEXP base_function(const char* name) { return Rf_findFun(Rf_install(name), R_BaseNamespace); }

// tryCatch(expr, error = identity, interrupt = identity): R errors and
// interrupts come back as condition objects instead of jumping.
SEXP guarded(SEXP expr) {
  SEXP identity = base_function("identity");
  SEXP call = PROTECT(Rf_lang4(base_function("tryCatch"), expr, identity, identity));
  SET_TAG(CDDR(call), Rf_install("error"));
  SET_TAG(CDR(CDDR(call)), Rf_install("interrupt"));
  UNPROTECT(1);
  return call;
}

// as.list(x), evaluated from the global environment. The argument is quoted
// so that a symbol or a call given as data is never evaluated.
SEXP as_list(SEXP x) {
  Rcpp::Shield<SEXP> quoted(Rf_lang2(base_function("quote"), x));
  Rcpp::Shield<SEXP> converted(Rf_lang2(base_function("as.list"), quoted));
  Rcpp::Shield<SEXP> wrapped(Rf_lang2(base_function("list"), converted));
  Rcpp::Shield<SEXP> call(guarded(wrapped));
  Rcpp::Shield<SEXP> result(protected_eval(call, R_GlobalEnv));
  const bool ok = TYPEOF(result) == VECSXP && XLENGTH(result) == 1 &&
                  Rf_getAttrib(result, R_ClassSymbol) == R_NilValue;
  if (!ok && Rf_inherits(result, "interrupt")) throw Rcpp::internal::InterruptedException();
  // A method may return something other than a list; that is no list either.
  if (!ok || TYPEOF(VECTOR_ELT(result, 0)) != VECSXP) {
    throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
  }
  return VECTOR_ELT(result, 0);
}

// Basis set: an R list taken as it is, anything else through as.list;
// elements converted in order, the first failure ending the conversion.
arma::field<arma::mat> as_basis_set(SEXP x) {
  Rcpp::Shield<SEXP> list(TYPEOF(x) == VECSXP ? x : as_list(x));
  const R_xlen_t n = XLENGTH(list);
  if (static_cast<double>(n) > 4294967295.0) {
    velmora::fail_logic("field::init(): requested size is too large");
  }
  arma::field<arma::mat> out(static_cast<arma::uword>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    out(static_cast<arma::uword>(i)) = as_basis(VECTOR_ELT(list, i));
  }
  return out;
}

// A basis set whose double matrices are read where R keeps them (no copy);
// others are converted. `keep` holds the list alive for the call.
struct BasisSet {
  Rcpp::RObject keep;
  velmora::Bases bases;
};

void as_bases(SEXP x, BasisSet& out) {
  out.keep = TYPEOF(x) == VECSXP ? x : as_list(x);
  SEXP list = out.keep;
  const R_xlen_t n = XLENGTH(list);
  out.bases.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP e = VECTOR_ELT(list, i);
    int rows = 0, cols = 0;
    basis_dims(e, rows, cols);
    if (TYPEOF(e) == REALSXP && rows > 0 && cols > 0) {
      // reserved above, so the view is built in place and never moved
      out.bases.emplace_back(REAL(e), static_cast<arma::uword>(rows),
                             static_cast<arma::uword>(cols), false, true);
    } else {
      out.bases.emplace_back(as_basis(e));
    }
  }
}

bool as_flag(SEXP x, const char* what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    throw std::invalid_argument(std::string("`") + what + "` must be TRUE or FALSE");
  }
  return LOGICAL(x)[0] != 0;
}

// One integer or double from `least` to `most` with no fraction, else NaN.
double as_whole_number(SEXP x, double most, double least = 1.0) {
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  return (v >= least && v <= most && v == std::floor(v)) ? v : NA_REAL;
}

// A thread count: a whole number from 1 to 1024.
int as_threads(SEXP x) {
  const double v = as_whole_number(x, 1024.0);
  if (std::isnan(v)) throw std::invalid_argument("`threads` must be a whole number from 1 to 1024");
  return static_cast<int>(v);
}

// A 1-based row number of a set of n bases, as a 0-based index.
std::size_t as_row(SEXP x, std::size_t n, const char* what) {
  const double v = as_whole_number(x, static_cast<double>(n));
  if (std::isnan(v)) {
    throw std::invalid_argument(std::string("`") + what + "` must be a row number from 1 to " +
                                std::to_string(n));
  }
  return static_cast<std::size_t>(v) - 1u;
}

// What the block entries share, converted from the last argument to the
// first: threads, precision, metric name, the sets (the second first), the
// rows first..last (1-based in R, 0-based here, rows of the first set), and
// the target (R's NULL, or the whole result to write the block into).
struct Block {
  int threads;
  bool accurate;
  std::string name;
  BasisSet data1, data2;
  std::size_t first, last;
  SEXP target;
};

// `data2SEXP` null: a kind of one set.
void as_block(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
              SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP, Block& b) {
  b.threads = as_threads(threadsSEXP);
  b.accurate = as_flag(accurateSEXP, "accurate");
  b.name = as_name(nameSEXP);
  if (data2SEXP != nullptr) as_bases(data2SEXP, b.data2);
  as_bases(data1SEXP, b.data1);
  const std::size_t n = b.data1.bases.size();
  b.first = as_row(firstSEXP, n, "first");
  b.last = as_row(lastSEXP, n, "last");
  if (b.last < b.first) throw std::invalid_argument("`last` must not be less than `first`");
  b.target = targetSEXP;
}

// The result as a new R double matrix (or, for a scalar, a plain double).
// R's allocation may fail with a jump; it is taken as an exception so that
// the core's result is freed on the way out.
struct Allocation {
  int rows, cols;
  bool scalar;
};

SEXP allocate(void* data) {
  const Allocation* a = static_cast<const Allocation*>(data);
  return a->scalar ? Rf_allocVector(REALSXP, 1) : Rf_allocMatrix(REALSXP, a->rows, a->cols);
}

SEXP to_r(const arma::mat& m) {
  Allocation a = {static_cast<int>(m.n_rows), static_cast<int>(m.n_cols), false};
  SEXP out = Rcpp::unwindProtect(&allocate, &a);
  std::copy(m.memptr(), m.memptr() + m.n_elem, REAL(out));
  return out;
}

SEXP to_r(const std::vector<std::string>& v) {
  Rcpp::CharacterVector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

SEXP allocate_vector(void* data) {
  return Rf_allocVector(REALSXP, *static_cast<const R_xlen_t*>(data));
}

// A plain vector of `type` (double unless said) that no other R object
// shares, so that writing into it changes nothing else.
bool writable(SEXP x, int type = REALSXP) {
  return TYPEOF(x) == type && !ALTREP(x) && !MAYBE_SHARED(x);
}

// Where a block's `size` values go. With no target, a new double vector of
// them alone, held by `result`. Otherwise the target, which must be the
// whole result (`length` values, writable), from position `at`; nothing is
// written unless it fits exactly.
double* block_out(const Block& b, std::uint64_t length, std::uint64_t at, std::uint64_t size,
                  Rcpp::RObject& result) {
  if (Rf_isNull(b.target)) {
    if (size > static_cast<std::uint64_t>(R_XLEN_T_MAX)) {
      throw std::length_error("the block is too long for an R vector");
    }
    R_xlen_t n = static_cast<R_xlen_t>(size);
    result = Rcpp::unwindProtect(&allocate_vector, &n);
    return REAL(result);
  }
  SEXP out = b.target;
  if (!writable(out) || static_cast<std::uint64_t>(XLENGTH(out)) != length) {
    throw std::invalid_argument("`target` must be NULL or an unshared double vector of " +
                                std::to_string(length) + " values, the whole result");
  }
  return REAL(out) + at;
}

SEXP to_r(double x) {
  Allocation a = {1, 1, true};
  SEXP out = Rcpp::unwindProtect(&allocate, &a);
  REAL(out)[0] = x;
  return out;
}

// The call of the innermost R function active when the routine was
// entered: the last frame before the evaluation that asks for it. Rcpp's
// frame finds it too, but not in every Rcpp release, so it is found here.
SEXP caller_call() {
  Rcpp::Shield<SEXP> calls_expr(Rf_lang1(base_function("sys.calls")));
  Rcpp::Shield<SEXP> evalq_expr(Rf_lang3(base_function("evalq"), calls_expr, R_GlobalEnv));
  Rcpp::Shield<SEXP> expr(guarded(evalq_expr));
  Rcpp::Shield<SEXP> calls(Rf_eval(expr, R_BaseEnv));
  if (TYPEOF(calls) != LISTSXP) return R_NilValue;
  SEXP prev = R_NilValue;
  for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
    // sys.calls() gives copies of the calls; their elements are shared
    const SEXP c = CAR(cur);
    if (TYPEOF(c) == LANGSXP && CAR(c) == CAR(expr) && CADR(c) == evalq_expr) break;
    prev = cur;
  }
  return prev == R_NilValue ? R_NilValue : CAR(prev);
}

SEXP error_condition(const std::exception& e, bool include_call) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue, cppstack = R_NilValue;
  if (include_call) {
    call = shelter(caller_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(demangle(typeid(e).name())));
  SEXP condition = shelter(make_condition(e.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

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

}  // namespace

extern "C" {

SEXP _Velmora_cpp_prangles(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::original::prangles(X, Y));
  });
}

SEXP _Velmora_cpp_pairdist(SEXP XSEXP, SEXP YSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::original::pairdist(X, Y, name));
  });
}

SEXP _Velmora_cpp_pdist(SEXP dataSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::field<arma::mat> data = as_basis_set(dataSEXP);
    return to_r(velmora::original::pdist(data, name));
  });
}

SEXP _Velmora_cpp_pdist2(SEXP data1SEXP, SEXP data2SEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::field<arma::mat> data2 = as_basis_set(data2SEXP);
    const arma::field<arma::mat> data1 = as_basis_set(data1SEXP);
    return to_r(velmora::original::pdist2(data1, data2, name));
  });
}

SEXP _Velmora_cpp_metrics() {
  return entry([&]() -> SEXP { return to_r(velmora::metric_names()); });
}

SEXP _Velmora_cpp_angles(SEXP XSEXP, SEXP YSEXP, SEXP accurateSEXP) {
  return entry([&]() -> SEXP {
    const bool accurate = as_flag(accurateSEXP, "accurate");
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::angles(X, Y, accurate));
  });
}

SEXP _Velmora_cpp_vectors(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    const velmora::Vectors v = velmora::vectors(X, Y);
    Rcpp::Shield<SEXP> angles(to_r(v.angles));
    Rcpp::Shield<SEXP> vx(to_r(v.X));
    Rcpp::Shield<SEXP> vy(to_r(v.Y));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("angles") = angles,
                                        Rcpp::Named("X") = vx, Rcpp::Named("Y") = vy);
    return out;
  });
}

SEXP _Velmora_cpp_distance(SEXP XSEXP, SEXP YSEXP, SEXP nameSEXP, SEXP accurateSEXP) {
  return entry([&]() -> SEXP {
    const bool accurate = as_flag(accurateSEXP, "accurate");
    const std::string name = as_name(nameSEXP);
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::distance(X, Y, name, accurate));
  });
}

SEXP _Velmora_cpp_cores() {
  return entry([&]() -> SEXP {
    Rcpp::IntegerVector out(1);
    out[0] = velmora::threads::available_cores();
    return out;
  });
}

SEXP _Velmora_cpp_product_path() {
  return entry([&]() -> SEXP { return Rcpp::wrap(std::string(velmora::product_path())); });
}

// One entry per kind of block. Each computes rows first..last, into the
// target when one is given (and then returns NULL), else into a new vector
// that it returns: the block's values in the order they take in the result.

// Within one set: the target is the whole "dist" vector of N(N-1)/2.
SEXP _Velmora_cpp_within(SEXP targetSEXP, SEXP dataSEXP, SEXP firstSEXP, SEXP lastSEXP,
                         SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    Block b;
    as_block(targetSEXP, dataSEXP, nullptr, firstSEXP, lastSEXP, nameSEXP, accurateSEXP,
             threadsSEXP, b);
    const std::uint64_t N = b.data1.bases.size();
    const std::uint64_t at = velmora::dist_offset(N, b.first);
    Rcpp::RObject result;
    double* out = block_out(b, velmora::dist_offset(N, N), at,
                            velmora::dist_offset(N, b.last + 1) - at, result);
    velmora::within(b.data1.bases, b.first, b.last, b.name, b.accurate, b.threads, out);
    return result;
  });
}

// Between two sets: the target is the M x N matrix (rows first..last of it
// are written); a new block is its rows x N part, column-major.
SEXP _Velmora_cpp_between(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP,
                          SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    Block b;
    as_block(targetSEXP, data1SEXP, data2SEXP, firstSEXP, lastSEXP, nameSEXP, accurateSEXP,
             threadsSEXP, b);
    const std::uint64_t M = b.data1.bases.size(), N = b.data2.bases.size();
    const std::uint64_t rows = b.last - b.first + 1;
    Rcpp::RObject result;
    double* out = block_out(b, M * N, b.first, rows * N, result);
    velmora::between(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                     b.threads, out, Rf_isNull(b.target) ? rows : M);
    return result;
  });
}

// Paired: element i of one set with element i of the other; the target is
// the vector of all N.
SEXP _Velmora_cpp_paired(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP,
                         SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    Block b;
    as_block(targetSEXP, data1SEXP, data2SEXP, firstSEXP, lastSEXP, nameSEXP, accurateSEXP,
             threadsSEXP, b);
    const std::size_t N = b.data1.bases.size();
    if (b.data2.bases.size() != N) {
      throw std::invalid_argument("`data1` and `data2` must hold as many bases");
    }
    Rcpp::RObject result;
    double* out = block_out(b, N, b.first, b.last - b.first + 1, result);
    velmora::paired(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                    b.threads, out);
    return result;
  });
}

}  // extern "C"

// ---- the Grassmann manifold: log and exp maps, geodesics, means ----------

namespace {

// A count the R code tests (at most the number of bases or of angles).
SEXP count_to_r(std::size_t n) {
  Rcpp::IntegerVector out(1);
  out[0] = static_cast<int>(std::min<std::size_t>(n, 2147483647u));
  return out;
}

double as_number(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) {
    throw std::invalid_argument(std::string("`") + what + "` must be a single double");
  }
  return REAL(x)[0];
}

std::vector<double> as_numbers(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP) {
    throw std::invalid_argument(std::string("`") + what + "` must be a double vector");
  }
  return std::vector<double>(REAL(x), REAL(x) + XLENGTH(x));
}

// The memory of a mean of N bases of n x p, found before any is copied:
// the most held at once, roughly, and the largest matrix, of rows x cols
// (the bases side by side, or a block of them); `fits` if that matrix can
// be indexed and the bytes had now.
struct MeanMemory {
  double bytes, rows, cols;
  bool indexable, fits;
};

MeanMemory mean_memory(double n, double p, double N, bool karcher, int threads) {
  const velmora::manifold::ChordalPlan plan = velmora::manifold::chordal_plan(n, p, N);
  MeanMemory m;
  m.rows = n;
  m.cols = plan.columns;
  m.bytes = plan.bytes + (karcher ? velmora::manifold::karcher_bytes(n, p, N, threads) : 0.0);
  m.indexable = n * plan.columns <= 4294967295.0;
  m.fits = m.indexable && can_allocate(m.bytes);
  return m;
}

SEXP memory_to_r(const MeanMemory& m) {
  Rcpp::List memory = Rcpp::List::create(
      Rcpp::Named("bytes") = m.bytes, Rcpp::Named("rows") = m.rows,
      Rcpp::Named("cols") = m.cols, Rcpp::Named("indexable") = m.indexable,
      Rcpp::Named("fits") = m.fits);
  return Rcpp::List::create(Rcpp::Named("memory") = memory);
}

}  // namespace

extern "C" {

SEXP _Velmora_cpp_log(SEXP XSEXP, SEXP YSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    velmora::manifold::Pair pair;
    arma::mat V;
    maps.log(X, Y, pair, V);
    Rcpp::Shield<SEXP> value(to_r(V));
    Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("value") = value,
                                        Rcpp::Named("orthogonal") = orthogonal);
    return out;
  });
}

SEXP _Velmora_cpp_exp(SEXP XSEXP, SEXP VSEXP) {
  return entry([&]() -> SEXP {
    const arma::mat V = as_basis(VSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    arma::mat out;
    maps.exp(X, V, out);
    return to_r(out);
  });
}

SEXP _Velmora_cpp_geodesic(SEXP XSEXP, SEXP YSEXP, SEXP tSEXP) {
  return entry([&]() -> SEXP {
    const std::vector<double> t = as_numbers(tSEXP, "t");
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    velmora::manifold::Maps maps;
    velmora::manifold::Pair pair;
    maps.decompose(X, Y, pair);
    Rcpp::List points(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      points[i] = to_r(velmora::manifold::geodesic_point(X, pair, t[i]));
    }
    Rcpp::Shield<SEXP> orthogonal(count_to_r(pair.orthogonal));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("points") = points,
                                        Rcpp::Named("orthogonal") = orthogonal);
    return out;
  });
}

// The chordal mean (karcher = FALSE) or the Karcher mean of a set. A mean
// whose memory cannot be had (see mean_memory) comes back as list(memory =
// what mean_memory gives), for the R code to report, with nothing written
// to the console.
SEXP _Velmora_cpp_mean(SEXP dataSEXP, SEXP weightsSEXP, SEXP karcherSEXP, SEXP tolSEXP,
                       SEXP maxitSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    const double maxit = as_number(maxitSEXP, "maxit");
    if (!(maxit >= 0.0 && maxit <= 2147483647.0 && maxit == std::floor(maxit))) {
      throw std::invalid_argument("`maxit` must be a whole number of at least 0");
    }
    const double tol = as_number(tolSEXP, "tol");
    const bool karcher = as_flag(karcherSEXP, "karcher");
    const std::vector<double> weights = as_numbers(weightsSEXP, "weights");
    BasisSet data;
    as_bases(dataSEXP, data);
    const velmora::Bases& bases = data.bases;
    const double n = bases.empty() ? 0.0 : bases[0].n_rows;
    const double p = bases.empty() ? 0.0 : bases[0].n_cols;
    MeanMemory memory = {0.0, n, p, true, true};
    if (!bases.empty()) memory = mean_memory(n, p, static_cast<double>(bases.size()), karcher,
                                             threads);
    if (!memory.fits) return memory_to_r(memory);
    velmora::manifold::Mean mean;
    {
      HeldErrors held;
      try {
        if (karcher) {
          mean = velmora::manifold::karcher_mean(bases, weights, tol, static_cast<int>(maxit),
                                                 threads);
        } else {
          mean.basis = velmora::manifold::chordal_mean(bases, weights);
        }
      } catch (std::bad_alloc&) {
        held.drop();
        MeanMemory failed = memory;
        failed.fits = false;
        return memory_to_r(failed);
      }
    }
    Rcpp::Shield<SEXP> basis(to_r(mean.basis));
    Rcpp::Shield<SEXP> orthogonal(count_to_r(mean.orthogonal));
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("basis") = basis, Rcpp::Named("iterations") = mean.iterations,
        Rcpp::Named("gradient") = mean.gradient, Rcpp::Named("converged") = mean.converged,
        Rcpp::Named("stalled") = mean.stalled, Rcpp::Named("rounding") = mean.rounding,
        Rcpp::Named("orthogonal") = orthogonal);
    return out;
  });
}

}  // extern "C"

// ---- nearest neighbours --------------------------------------------------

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
  const double n = 2.0 * static_cast<double>(k) * static_cast<double>(count);
  if (n > static_cast<double>(R_XLEN_T_MAX)) velmora::fail_logic(velmora::size_too_large);
  return static_cast<std::uint64_t>(n);
}

// The elements whose lists of k a writable vector holds.
std::size_t lists_count(SEXP x, std::size_t k, const char* what) {
  const double count = writable(x) ? static_cast<double>(XLENGTH(x)) / (2.0 * k) : -1.0;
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
    velmora::knn::Lists lists(out, k, own ? count : total, own ? 0 : b.first, count);
    if (within) {
      velmora::knn_rows(b.data1.bases, b.first, b.last, b.name, b.accurate, b.threads, lists,
                        b.first, origin);
    } else {
      velmora::knn_query_rows(b.data1.bases, b.data2.bases, b.first, b.last, b.name, b.accurate,
                              b.threads, lists, origin);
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
    const double count = TYPEOF(valueSEXP) == REALSXP ? XLENGTH(valueSEXP) / (2.0 * k) : -1.0;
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
    const double count = TYPEOF(listsSEXP) == REALSXP ? XLENGTH(listsSEXP) / (2.0 * k) : -1.0;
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

// A set of bases checked, then orthonormalised on `threads` threads with
// the bits of R's qr.Q(qr(X)), or checked to be orthonormal: one pass over
// the set where R code would take one call per basis.
namespace {

// A basis as the R code's own checks leave it, as far as its shape tells:
// a double vector with no class and no attribute but dim and dimnames,
// whose dim fits its data, with 1 <= columns <= rows == `rows`. (Its entries
// must be finite too: checked on the threads.) Anything else is the R
// code's to convert or to refuse with its message.
bool plain_basis(SEXP x, int rows, const double*& data, int& cols) {
  if (TYPEOF(x) != REALSXP || OBJECT(x) || IS_S4_OBJECT(x)) return false;
  for (SEXP a = ATTRIB(x); a != R_NilValue; a = CDR(a)) {
    if (TAG(a) != R_DimSymbol && TAG(a) != R_DimNamesSymbol) return false;
  }
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) return false;
  const int n = INTEGER(dim)[0], p = INTEGER(dim)[1];
  if (n != rows || p < 1 || p > n) return false;
  if (static_cast<double>(XLENGTH(x)) != static_cast<double>(n) * p) return false;
  // on R's thread: an ALTREP vector may allocate to give its data
  data = REAL(x);
  cols = p;
  return true;
}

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

// What a mean of N bases of n x p needs (see mean_memory), asked before
// the bases are copied or orthonormalised: list(memory = ...).
SEXP _Velmora_cpp_mean_memory(SEXP nSEXP, SEXP pSEXP, SEXP NSEXP, SEXP karcherSEXP,
                              SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    const bool karcher = as_flag(karcherSEXP, "karcher");
    const double N = as_number(NSEXP, "N"), p = as_number(pSEXP, "p"), n = as_number(nSEXP, "n");
    if (!(n >= 1.0 && p >= 1.0 && N >= 1.0 && p <= n)) {
      throw std::invalid_argument("`n`, `p` and `N` must be at least 1, with p <= n");
    }
    return memory_to_r(mean_memory(n, p, N, karcher, threads));
  });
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

namespace {
// The pool's threads are joined when the process exits (or the library is
// unloaded without R's unload hook), so that none outlives the code it
// waits in; in a forked child the parent's pool is left alone.
struct StopPoolAtExit {
  ~StopPoolAtExit() { velmora::threads::stop_pool(); }
} stop_pool_at_exit;

// R stores every routine as DL_FUNC; going through void (*)(void), the
// generic function pointer type, says the cast is meant.
template <typename F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}
}  // namespace

extern "C" {

static const R_CallMethodDef call_routines[] = {
    {"_Velmora_cpp_prangles", routine(&_Velmora_cpp_prangles), 2},
    {"_Velmora_cpp_pairdist", routine(&_Velmora_cpp_pairdist), 3},
    {"_Velmora_cpp_pdist", routine(&_Velmora_cpp_pdist), 2},
    {"_Velmora_cpp_pdist2", routine(&_Velmora_cpp_pdist2), 3},
    {"_Velmora_cpp_metrics", routine(&_Velmora_cpp_metrics), 0},
    {"_Velmora_cpp_angles", routine(&_Velmora_cpp_angles), 3},
    {"_Velmora_cpp_vectors", routine(&_Velmora_cpp_vectors), 2},
    {"_Velmora_cpp_distance", routine(&_Velmora_cpp_distance), 4},
    {"_Velmora_cpp_cores", routine(&_Velmora_cpp_cores), 0},
    {"_Velmora_cpp_within", routine(&_Velmora_cpp_within), 7},
    {"_Velmora_cpp_between", routine(&_Velmora_cpp_between), 8},
    {"_Velmora_cpp_paired", routine(&_Velmora_cpp_paired), 8},
    {"_Velmora_cpp_log", routine(&_Velmora_cpp_log), 2},
    {"_Velmora_cpp_exp", routine(&_Velmora_cpp_exp), 2},
    {"_Velmora_cpp_geodesic", routine(&_Velmora_cpp_geodesic), 3},
    {"_Velmora_cpp_mean", routine(&_Velmora_cpp_mean), 6},
    {"_Velmora_cpp_knn", routine(&_Velmora_cpp_knn), 10},
    {"_Velmora_cpp_knn_clear", routine(&_Velmora_cpp_knn_clear), 2},
    {"_Velmora_cpp_knn_merge", routine(&_Velmora_cpp_knn_merge), 4},
    {"_Velmora_cpp_knn_result", routine(&_Velmora_cpp_knn_result), 4},
    {"_Velmora_cpp_bases", routine(&_Velmora_cpp_bases), 4},
    {"_Velmora_cpp_product_path", routine(&_Velmora_cpp_product_path), 0},
    {"_Velmora_cpp_allocate", routine(&_Velmora_cpp_allocate), 1},
    {"_Velmora_cpp_mean_memory", routine(&_Velmora_cpp_mean_memory), 5},
    {"_Velmora_cpp_can_allocate", routine(&_Velmora_cpp_can_allocate), 1},
    {"_Velmora_cpp_place", routine(&_Velmora_cpp_place), 5},
    {"_Velmora_cpp_hold_sigint", routine(&_Velmora_cpp_hold_sigint), 1},
    {NULL, NULL, 0}};

void R_init_Velmora(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

// No thread of the pool may be left waiting in code that is unmapped.
void R_unload_Velmora(DllInfo*) { velmora::threads::stop_pool(); }

}  // extern "C"
