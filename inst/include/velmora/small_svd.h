// Singular values of a small square matrix through the two LAPACK steps
// that values-only dgesdd takes for it, without dgesdd's per-call set-up
// (workspace queries, ilaenv, machine constants). Plain C++: pointers in,
// the caller's LAPACK underneath.
#ifndef VELMORA_SMALL_SVD_H
#define VELMORA_SMALL_SVD_H

#include <array>
#include <cmath>
#include <cstddef>

// LAPACK's Fortran entry points, declared as R's own headers declare them
// (so that a unit seeing both compiles); gfortran passes each CHARACTER
// argument's length as a trailing size_t.
extern "C" {
void dgebd2_(const int* m, const int* n, double* a, const int* lda, double* d, double* e,
             double* tauq, double* taup, double* work, int* info);
void dbdsdc_(const char* uplo, const char* compq, int* n, double* d, double* e, double* u,
             int* ldu, double* vt, int* ldvt, double* q, int* iq, double* work, int* iwork,
             int* info, std::size_t uplo_len, std::size_t compq_len);
double dlamch_(const char* cmach, std::size_t cmach_len);
}

namespace velmora {
namespace small_svd {

// Largest p taken here. It is faster than dgesdd at every p, since it does
// a part of dgesdd's work, though by little beyond a few dozen; and up to
// dgebrd's block size (32) dgebrd, the step dgesdd calls, runs its
// unblocked dgebd2 whatever its crossover, so that dgebd2 alone is what
// dgesdd computes.
constexpr int max_order = 32;

// dgesdd's thresholds: it scales A when its largest |entry| is positive and
// below sqrt(safe minimum) / precision, or above the inverse of that.
struct Thresholds {
  double small, big;
  Thresholds() {
    small = std::sqrt(dlamch_("S", 1)) / dlamch_("P", 1);
    big = 1.0 / small;
  }
};

inline const Thresholds& thresholds() {
  static const Thresholds t;
  return t;
}

// Its workspace is a fixed array: no allocation, so it is cheap to make
// one per call, and each thread has its own.
class Solver {
 public:
  // Singular values, descending, of the p x p column-major matrix A (which
  // it overwrites) into s[0..p-1], the bits of values-only dgesdd. False,
  // with A and s untouched, when this path does not apply and the caller
  // must call dgesdd: p outside 1..max_order, non-finite entries, or a
  // largest |entry| that dgesdd would scale. When true, info() is what
  // dgesdd would report (nonzero: the bidiagonal step did not converge).
  bool values(double* A, int p, double* s) {
    info_ = 0;
    if (p < 1 || p > max_order) return false;
    const Thresholds& t = thresholds();
    const std::size_t count = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    double anrm = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const double v = std::fabs(A[i]);
      if (!(v <= t.big)) return false;  // also NaN and infinities
      if (v > anrm) anrm = v;
    }
    if (anrm > 0.0 && anrm < t.small) return false;
    if (p == 1) {
      // dgesdd's QR path: dgeqrf and dgebrd leave a 1 x 1 matrix as it is,
      // and dbdsdc returns the absolute value.
      s[0] = std::fabs(A[0]);
      return true;
    }
    // dgesdd's path for m = n >= 2: dgebrd (unblocked at these sizes, so
    // dgebd2), then dbdsdc('U', 'N').
    double* e = work_.data();
    double* tauq = e + p;
    double* taup = tauq + p;
    double* scratch = taup + p;  // dgebd2 needs p, dbdsdc 4p
    int n = p, lda = p, one = 1, info = 0;
    dgebd2_(&n, &n, A, &lda, s, e, tauq, taup, scratch, &info);
    double dummy[1] = {0.0};
    int idummy[1] = {0};
    dbdsdc_("U", "N", &n, s, e, dummy, &one, dummy, &one, dummy, idummy, scratch,
            iwork_.data(), &info, 1, 1);
    info_ = info;
    return true;
  }

  int info() const { return info_; }

 private:
  std::array<double, 7 * max_order> work_;
  std::array<int, 8 * max_order> iwork_;
  int info_ = 0;
};

}  // namespace small_svd
}  // namespace velmora

#endif
