// The R bridge's conversions, allocations and error conditions, and the
// hooks through which the core reaches R (see bridge.h).
#include "bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmora {
namespace bridge {

std::ostringstream* held_errors = nullptr;

namespace {

std::ostream& host_error_stream() {
  if (held_errors != nullptr) return *held_errors;
  return Rcpp::Rcerr;
}

// Rcpp's check: R's own in a top-level context, so that no jump crosses
// these frames; an interrupt comes out as Rcpp's exception, which the entry
// frame raises again in R.
void host_check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace

void install_hooks() {
  hooks::set_error_stream(&host_error_stream);
  hooks::set_interrupt_check(&host_check_interrupt);
}

// Whether `bytes` can be had in one piece now: asked for and given back
// untouched, so that no page of it is ever filled.
bool can_allocate(double bytes) {
  if (!(bytes >= 0.0 && bytes < 9.0e18)) return false;
  void* p = std::malloc(static_cast<std::size_t>(bytes));
  if (p == nullptr) return false;
  std::free(p);
  return true;
}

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

void as_bases(SEXP x, BasisSet& out, int threads) {
  out.keep = TYPEOF(x) == VECSXP ? x : as_list(x);
  SEXP list = out.keep;
  if (TYPEOF(x) == VECSXP) {
    out.prepared = prepared_of(list, threads);
    // one list given twice (a set against itself) is lent once
    if (out.prepared != nullptr && out.prepared->bases.size() != static_cast<std::size_t>(XLENGTH(list))) {
      out.prepared = nullptr;
    }
    if (out.prepared != nullptr) {
      // lent for the call, and given back by the destructor
      out.prepared->bases.swap(out.bases);
      return;
    }
  }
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

bool marked_complex(SEXP x) {
  static SEXP complex_sym = Rf_install("complex");
  const SEXP c = Rf_getAttrib(x, complex_sym);
  return TYPEOF(c) == LGLSXP && XLENGTH(c) == 1 && LOGICAL(c)[0] == TRUE;
}

arma::cx_mat as_complex_basis(SEXP x) {
  const arma::mat S = as_basis(x);
  if (S.n_rows % 2 != 0) {
    throw std::invalid_argument("a complex basis must have an even number of stacked rows");
  }
  return velmora::complex::unstack(S);
}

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

velmora::Arithmetic as_precision(SEXP x) {
  const bool accurate = as_flag(x, "accurate");
  const bool complex = marked_complex(x);
  if (complex && !accurate) {
    throw std::invalid_argument("complex bases take double precision only");
  }
  velmora::Arithmetic a(accurate, complex);
  static SEXP unbounded_sym = Rf_install("unbounded");
  const SEXP u = Rf_getAttrib(x, unbounded_sym);
  a.bounded = !(TYPEOF(u) == LGLSXP && XLENGTH(u) == 1 && LOGICAL(u)[0] == TRUE);
  return a;
}

// One integer or double from `least` to `most` with no fraction, else NaN.
double as_whole_number(SEXP x, double most, double least) {
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  return (v >= least && v <= most && v == std::floor(v)) ? v : NA_REAL;
}

// A thread count: a whole number from 1 to max_threads.
int as_threads(SEXP x) {
  const double v = as_whole_number(x, max_threads);
  if (std::isnan(v)) {
    throw std::invalid_argument("`threads` must be a whole number from 1 to " +
                                std::to_string(max_threads));
  }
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

// `data2SEXP` null: a kind of one set.
void as_block(SEXP targetSEXP, SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
              SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP, Block& b) {
  b.threads = as_threads(threadsSEXP);
  b.accurate = as_precision(accurateSEXP);
  b.name = as_name(nameSEXP);
  if (data2SEXP != nullptr) as_bases(data2SEXP, b.data2, b.threads);
  as_bases(data1SEXP, b.data1, b.threads);
  const std::size_t n = b.data1.bases.size();
  b.first = as_row(firstSEXP, n, "first");
  b.last = as_row(lastSEXP, n, "last");
  if (b.last < b.first) throw std::invalid_argument("`last` must not be less than `first`");
  b.target = targetSEXP;
}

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
bool writable(SEXP x, int type) {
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

}  // namespace bridge
}  // namespace velmora
