// The host interface: library initialisation, the routine table and the
// four .Call entry points. Each entry point converts its arguments from the
// last to the first, calls one core function and wraps the result; the entry
// frame turns every exception into an R error condition.
#include "velmora.h"
#include "threads.h"

#include <Rcpp/unwindProtect.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>
#include <string>
#include <typeinfo>

std::ostream& velmora::error_stream() {
  if (velmora::threads::in_worker()) return velmora::threads::worker_log();
  return Rcpp::Rcerr;
}

namespace {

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
  if (static_cast<double>(n) > 4294967295.0) {
    velmora::fail_logic("field::init(): requested size is too large");
  }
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

// A thread count: a whole number from 1 to 1024.
int as_threads(SEXP x) {
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (!(v >= 1.0 && v <= 1024.0 && v == std::floor(v))) {
    throw std::invalid_argument("`threads` must be a whole number from 1 to 1024");
  }
  return static_cast<int>(v);
}

// A 1-based row number of a set of n bases, as a 0-based index.
std::size_t as_row(SEXP x, std::size_t n, const char* what) {
  double v = NA_REAL;
  if (XLENGTH(x) == 1 && TYPEOF(x) == INTSXP && INTEGER(x)[0] != NA_INTEGER) v = INTEGER(x)[0];
  if (XLENGTH(x) == 1 && TYPEOF(x) == REALSXP) v = REAL(x)[0];
  if (!(v >= 1.0 && v <= static_cast<double>(n) && v == std::floor(v))) {
    throw std::invalid_argument(std::string("`") + what + "` must be a row number from 1 to " +
                                std::to_string(n));
  }
  return static_cast<std::size_t>(v) - 1u;
}

// What every block routine takes besides its sets, converted from the last
// argument to the first.
struct BlockOptions {
  int threads;
  bool accurate;
  std::string name;
};

BlockOptions as_block_options(SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  BlockOptions o;
  o.threads = as_threads(threadsSEXP);
  o.accurate = as_flag(accurateSEXP, "accurate");
  o.name = as_name(nameSEXP);
  return o;
}

// Rows first..last (1-based, first <= last) of a set of n, 0-based.
void as_rows(SEXP firstSEXP, SEXP lastSEXP, std::size_t n, std::size_t& first,
             std::size_t& last) {
  first = as_row(firstSEXP, n, "first");
  last = as_row(lastSEXP, n, "last");
  if (last < first) throw std::invalid_argument("`last` must not be less than `first`");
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

// The target of a block written in place: a plain double vector that no
// other R object shares.
void check_target(SEXP out) {
  if (TYPEOF(out) != REALSXP || ALTREP(out) || MAYBE_SHARED(out)) {
    throw std::invalid_argument("`out` must be an unshared double vector");
  }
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
    return to_r(velmora::prangles(X, Y));
  });
}

SEXP _Velmora_cpp_pairdist(SEXP XSEXP, SEXP YSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::mat Y = as_basis(YSEXP);
    const arma::mat X = as_basis(XSEXP);
    return to_r(velmora::pairdist(X, Y, name));
  });
}

SEXP _Velmora_cpp_pdist(SEXP dataSEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::field<arma::mat> data = as_basis_set(dataSEXP);
    return to_r(velmora::pdist(data, name));
  });
}

SEXP _Velmora_cpp_pdist2(SEXP data1SEXP, SEXP data2SEXP, SEXP nameSEXP) {
  return entry([&]() -> SEXP {
    const std::string name = as_name(nameSEXP);
    const arma::field<arma::mat> data2 = as_basis_set(data2SEXP);
    const arma::field<arma::mat> data1 = as_basis_set(data1SEXP);
    return to_r(velmora::pdist2(data1, data2, name));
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

SEXP _Velmora_cpp_pdist_rows(SEXP dataSEXP, SEXP firstSEXP, SEXP lastSEXP, SEXP nameSEXP,
                             SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const BlockOptions o = as_block_options(nameSEXP, accurateSEXP, threadsSEXP);
    BasisSet data;
    as_bases(dataSEXP, data);
    const std::size_t N = data.bases.size();
    std::size_t first = 0, last = 0;
    as_rows(firstSEXP, lastSEXP, N, first, last);
    R_xlen_t size = static_cast<R_xlen_t>(velmora::rows_size(N, first, last));
    Rcpp::Shield<SEXP> out(Rcpp::unwindProtect(&allocate_vector, &size));
    velmora::pdist_rows(data.bases, first, last, o.name, o.accurate, o.threads, REAL(out));
    return out;
  });
}

SEXP _Velmora_cpp_pdist2_rows(SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
                              SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const BlockOptions o = as_block_options(nameSEXP, accurateSEXP, threadsSEXP);
    BasisSet data2, data1;
    as_bases(data2SEXP, data2);
    as_bases(data1SEXP, data1);
    const std::size_t M = data1.bases.size(), N = data2.bases.size();
    std::size_t first = 0, last = 0;
    as_rows(firstSEXP, lastSEXP, M, first, last);
    const std::size_t rows = last - first + 1;
    if (velmora::too_many_elements(static_cast<double>(rows), static_cast<double>(N))) {
      velmora::fail_logic(velmora::size_too_large);
    }
    Allocation a = {static_cast<int>(rows), static_cast<int>(N), false};
    Rcpp::Shield<SEXP> out(Rcpp::unwindProtect(&allocate, &a));
    velmora::pdist2_rows(data1.bases, data2.bases, first, last, o.name, o.accurate, o.threads,
                         REAL(out));
    return out;
  });
}

SEXP _Velmora_cpp_paired(SEXP data1SEXP, SEXP data2SEXP, SEXP firstSEXP, SEXP lastSEXP,
                         SEXP nameSEXP, SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const BlockOptions o = as_block_options(nameSEXP, accurateSEXP, threadsSEXP);
    BasisSet data2, data1;
    as_bases(data2SEXP, data2);
    as_bases(data1SEXP, data1);
    const std::size_t N = data1.bases.size();
    if (data2.bases.size() != N) {
      throw std::invalid_argument("`data1` and `data2` must hold as many bases");
    }
    std::size_t first = 0, last = 0;
    as_rows(firstSEXP, lastSEXP, N, first, last);
    R_xlen_t size = static_cast<R_xlen_t>(last - first + 1);
    Rcpp::Shield<SEXP> out(Rcpp::unwindProtect(&allocate_vector, &size));
    velmora::paired(data1.bases, data2.bases, first, last, o.name, o.accurate, o.threads, REAL(out));
    return out;
  });
}

SEXP _Velmora_cpp_cores() {
  return entry([&]() -> SEXP {
    Rcpp::IntegerVector out(1);
    out[0] = velmora::available_cores();
    return out;
  });
}

SEXP _Velmora_cpp_product_path() {
  return entry([&]() -> SEXP { return Rcpp::wrap(std::string(velmora::product_path())); });
}

// Blocks written straight into the one result vector that the R code
// allocated and alone holds, so that no block leaves a vector for R's
// collector: the rows of a within-set block at 0-based position `at` of
// the "dist" vector; the rows of a between-sets block into their rows of
// the M x N matrix. Nothing is written unless the target fits exactly.


SEXP _Velmora_cpp_pdist_rows_into(SEXP outSEXP, SEXP atSEXP, SEXP dataSEXP, SEXP firstSEXP,
                                  SEXP lastSEXP, SEXP nameSEXP, SEXP accurateSEXP,
                                  SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const BlockOptions o = as_block_options(nameSEXP, accurateSEXP, threadsSEXP);
    BasisSet data;
    as_bases(dataSEXP, data);
    const std::size_t N = data.bases.size();
    std::size_t first = 0, last = 0;
    as_rows(firstSEXP, lastSEXP, N, first, last);
    check_target(outSEXP);
    double at = NA_REAL;
    if (XLENGTH(atSEXP) == 1 && TYPEOF(atSEXP) == REALSXP) at = REAL(atSEXP)[0];
    const double size = velmora::rows_size(N, first, last);
    if (!(at >= 0.0 && at == std::floor(at) &&
          at + size <= static_cast<double>(XLENGTH(outSEXP)))) {
      throw std::invalid_argument("`at` must be a whole number that leaves room for the block");
    }
    velmora::pdist_rows(data.bases, first, last, o.name, o.accurate, o.threads,
                        REAL(outSEXP) + static_cast<R_xlen_t>(at));
    return R_NilValue;
  });
}

SEXP _Velmora_cpp_pdist2_rows_into(SEXP outSEXP, SEXP data1SEXP, SEXP data2SEXP,
                                   SEXP firstSEXP, SEXP lastSEXP, SEXP nameSEXP,
                                   SEXP accurateSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const BlockOptions o = as_block_options(nameSEXP, accurateSEXP, threadsSEXP);
    BasisSet data2, data1;
    as_bases(data2SEXP, data2);
    as_bases(data1SEXP, data1);
    const std::size_t M = data1.bases.size(), N = data2.bases.size();
    std::size_t first = 0, last = 0;
    as_rows(firstSEXP, lastSEXP, M, first, last);
    check_target(outSEXP);
    SEXP dim = Rf_getAttrib(outSEXP, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
        static_cast<double>(INTEGER(dim)[0]) != static_cast<double>(M) ||
        static_cast<double>(INTEGER(dim)[1]) != static_cast<double>(N) ||
        static_cast<double>(XLENGTH(outSEXP)) != static_cast<double>(M) * N) {
      throw std::invalid_argument("`out` must be a length(data1) x length(data2) matrix");
    }
    const std::size_t rows = last - first + 1;
    // C++'s own buffer, freed on return
    std::vector<double> block(rows * N);
    velmora::pdist2_rows(data1.bases, data2.bases, first, last, o.name, o.accurate, o.threads,
                         block.data());
    double* target = REAL(outSEXP);
    for (std::size_t j = 0; j < N; ++j) {
      std::copy(block.begin() + j * rows, block.begin() + (j + 1) * rows, target + j * M + first);
    }
    return R_NilValue;
  });
}
}  // extern "C"

namespace {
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
    {"_Velmora_cpp_pdist_rows", routine(&_Velmora_cpp_pdist_rows), 6},
    {"_Velmora_cpp_pdist2_rows", routine(&_Velmora_cpp_pdist2_rows), 7},
    {"_Velmora_cpp_cores", routine(&_Velmora_cpp_cores), 0},
    {"_Velmora_cpp_paired", routine(&_Velmora_cpp_paired), 7},
    {"_Velmora_cpp_pdist_rows_into", routine(&_Velmora_cpp_pdist_rows_into), 8},
    {"_Velmora_cpp_pdist2_rows_into", routine(&_Velmora_cpp_pdist2_rows_into), 8},
    {"_Velmora_cpp_product_path", routine(&_Velmora_cpp_product_path), 0},
    {NULL, NULL, 0}};

void R_init_Velmora(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
