// Prepared sets (R/bases.R, R/index.R): a list of checked, orthonormal
// bases with its bases viewed and packed once, held by an external pointer
// in the list's attribute "velmora_prepared". Every block entry that is
// given such a list borrows them (as_bases()) instead of converting and
// packing the list again. The pointer holds no R object in its own slots,
// so that saving or sending the list carries its bases once; a pointer
// found null (read back, or sent to a worker) is built again, once per
// process.
#include "bridge.h"
#include "entries.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

using namespace velmora::bridge;

namespace {

// The prepared set and the elements its bases view, kept from R's
// collector (preserved) until the pointer is finalised.
struct Holder {
  velmora::Prepared set;
  SEXP elements;
  // their addresses, which every call compares with the list's: one read
  // of R's a basis instead of two
  std::vector<SEXP> seen;

  Holder(velmora::Bases bases, SEXP kept, int threads)
      : set(std::move(bases), threads), elements(kept) {
    const R_xlen_t n = XLENGTH(elements);
    seen.resize(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) seen[static_cast<std::size_t>(i)] = VECTOR_ELT(elements, i);
    // last: nothing after it can throw, so the destructor always releases
    R_PreserveObject(elements);
  }
  ~Holder() { R_ReleaseObject(elements); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
};

SEXP tag_symbol() {
  static SEXP tag = Rf_install("velmora_prepared");
  return tag;
}

void finalise(SEXP ptr) {
  Holder* h = static_cast<Holder*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
  delete h;
}

bool ours(SEXP ptr) { return TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == tag_symbol(); }

// The list's elements as views, or false where one is not a double matrix
// of at least one row and column (those go through the ordinary path).
bool viewable(SEXP list, velmora::Bases& bases) {
  const R_xlen_t n = XLENGTH(list);
  bases.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP e = VECTOR_ELT(list, i);
    if (TYPEOF(e) != REALSXP || ALTREP(e)) return false;
    int rows = 0, cols = 0;
    try {
      basis_dims(e, rows, cols);
    } catch (const std::exception&) {
      return false;
    }
    if (rows == 0 || cols == 0) return false;
    bases.emplace_back(REAL(e), static_cast<arma::uword>(rows), static_cast<arma::uword>(cols),
                       false, true);
  }
  return true;
}

// A holder for the list, set into `ptr`; false where the list cannot be
// prepared.
bool build(SEXP ptr, SEXP list, int threads) {
  velmora::Bases bases;
  if (!viewable(list, bases)) return false;
  const R_xlen_t n = XLENGTH(list);
  Rcpp::Shield<SEXP> kept(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP e = VECTOR_ELT(list, i);
    // viewed from now on: a change must copy it
    MARK_NOT_MUTABLE(e);
    SET_VECTOR_ELT(kept, i, e);
  }
  Holder* h = new Holder(std::move(bases), kept, threads);
  R_SetExternalPtrAddr(ptr, h);
  R_RegisterCFinalizerEx(ptr, finalise, TRUE);
  return true;
}

// Whether the holder is of exactly this list's elements.
bool matches(const Holder* h, SEXP list) {
  const R_xlen_t n = XLENGTH(list);
  if (static_cast<R_xlen_t>(h->seen.size()) != n) return false;
  const SEXP* seen = h->seen.data();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (VECTOR_ELT(list, i) != seen[i]) return false;
  }
  return true;
}

}  // namespace

namespace velmora {
namespace bridge {

velmora::Prepared* prepared_of(SEXP list, int threads) {
  SEXP ptr = Rf_getAttrib(list, tag_symbol());
  if (!ours(ptr)) return nullptr;
  if (R_ExternalPtrAddr(ptr) == nullptr && !build(ptr, list, threads)) return nullptr;
  Holder* h = static_cast<Holder*>(R_ExternalPtrAddr(ptr));
  return matches(h, list) ? &h->set : nullptr;
}

}  // namespace bridge
}  // namespace velmora

extern "C" {

// The pointer for a list of double matrices: `old` (its attribute) where
// it is the list's and live, built again where it is null, else a new one
// (NULL where the list's elements are not all double matrices).
SEXP _Velmora_cpp_prepare(SEXP listSEXP, SEXP oldSEXP, SEXP threadsSEXP) {
  return entry([&]() -> SEXP {
    const int threads = as_threads(threadsSEXP);
    if (TYPEOF(listSEXP) != VECSXP) throw std::invalid_argument("`list` must be a list");
    if (ours(oldSEXP)) {
      if (R_ExternalPtrAddr(oldSEXP) == nullptr) {
        if (!build(oldSEXP, listSEXP, threads)) return R_NilValue;
      }
      if (matches(static_cast<Holder*>(R_ExternalPtrAddr(oldSEXP)), listSEXP)) return oldSEXP;
    }
    Rcpp::Shield<SEXP> ptr(R_MakeExternalPtr(nullptr, tag_symbol(), R_NilValue));
    if (!build(ptr, listSEXP, threads)) return R_NilValue;
    return ptr;
  });
}

// The pointer's prepared set freed now, not when the collector finds it:
// a call's own is dropped as the call ends (its list then reads as
// unprepared).
SEXP _Velmora_cpp_prepared_release(SEXP ptrSEXP) {
  return entry([&]() -> SEXP {
    if (ours(ptrSEXP) && R_ExternalPtrAddr(ptrSEXP) != nullptr) finalise(ptrSEXP);
    return R_NilValue;
  });
}

// Whether the list's prepared set is live in this process (FALSE where it
// has none, or it was lost on saving).
SEXP _Velmora_cpp_prepared_live(SEXP listSEXP) {
  return entry([&]() -> SEXP {
    SEXP ptr = TYPEOF(listSEXP) == VECSXP ? Rf_getAttrib(listSEXP, tag_symbol()) : R_NilValue;
    const bool live = ours(ptr) && R_ExternalPtrAddr(ptr) != nullptr &&
                      matches(static_cast<Holder*>(R_ExternalPtrAddr(ptr)), listSEXP);
    return Rcpp::wrap(live);
  });
}

}  // extern "C"
