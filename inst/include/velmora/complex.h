// Complex bases as the engine takes them: an n x p complex basis X is held
// as the real 2n x p matrix [Re X; Im X] (column-major), so that sets,
// blocks, threads and workers move it as they move a real basis. The
// steps here are the complex products and parts that the engine's
// complex pair needs beside the real kernels.
#ifndef VELMORA_COMPLEX_H
#define VELMORA_COMPLEX_H

#include "config.h"

#include <cstddef>

namespace velmora {

// The arithmetic of a call: double (accurate) or single precision, and
// whether the bases are complex ones held as [Re; Im]. Taken from a bool
// where the bases are real, so that real callers need not know of it.
struct Arithmetic {
  bool accurate;
  bool complex;
  Arithmetic(bool accurate_ = false, bool complex_ = false)  // NOLINT: implicit from bool
      : accurate(accurate_), complex(complex_) {}
  operator bool() const { return accurate; }
};

namespace complex {

// Im(A^H B) for stacked A (2n x pa) and B (2n x pb): entry (a, b) is
// sum_k Re A(k,a) Im B(k,b) - Im A(k,a) Re B(k,b), into im (pa x pb).
// With A and B swapped it gives the negated transpose bit for bit (each
// term is the same two products), so either order of a pair agrees.
inline void imag_product(const double* A, std::size_t n, std::size_t pa, const double* B,
                         std::size_t pb, double* im) {
  const std::size_t ld = 2 * n;
  for (std::size_t b = 0; b < pb; ++b) {
    const double* br = B + b * ld;
    const double* bi = br + n;
    for (std::size_t a = 0; a < pa; ++a) {
      const double* ar = A + a * ld;
      const double* ai = ar + n;
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const volatile double u = ar[k] * bi[k];
        const volatile double v = ai[k] * br[k];
        s += u - v;
      }
      im[a + b * pa] = s;
    }
  }
}

// Re(A^H B), plainly summed (the residual's steps, not the product kernel).
inline void real_product(const double* A, std::size_t n, std::size_t pa, const double* B,
                         std::size_t pb, double* re) {
  const std::size_t ld = 2 * n;
  for (std::size_t b = 0; b < pb; ++b) {
    const double* bb = B + b * ld;
    for (std::size_t a = 0; a < pa; ++a) {
      const double* aa = A + a * ld;
      double s = 0.0;
      for (std::size_t k = 0; k < ld; ++k) s += aa[k] * bb[k];
      re[a + b * pa] = s;
    }
  }
}

// R -= A C for stacked R (2n x pb), A (2n x pa) and C = re + i im (pa x pb).
inline void subtract_product(double* R, const double* A, std::size_t n, std::size_t pa,
                             std::size_t pb, const double* re, const double* im) {
  const std::size_t ld = 2 * n;
  for (std::size_t b = 0; b < pb; ++b) {
    double* rr = R + b * ld;
    double* ri = rr + n;
    for (std::size_t a = 0; a < pa; ++a) {
      const double cr = re[a + b * pa], ci = im[a + b * pa];
      const double* ar = A + a * ld;
      const double* ai = ar + n;
      for (std::size_t k = 0; k < n; ++k) {
        rr[k] -= ar[k] * cr - ai[k] * ci;
        ri[k] -= ar[k] * ci + ai[k] * cr;
      }
    }
  }
}

// The real 2m x 2c matrix [Re -Im; Im Re] of the complex m x c matrix
// re + i im (column-major, leading dimension ld): its singular values are
// the complex matrix's, each twice.
inline void realify(const double* re, const double* im, std::size_t m, std::size_t c,
                    std::size_t ld, double* out) {
  const std::size_t lo = 2 * m;
  for (std::size_t j = 0; j < c; ++j) {
    double* left = out + j * lo;
    double* right = out + (j + c) * lo;
    for (std::size_t i = 0; i < m; ++i) {
      const double r = re[i + j * ld], s = im[i + j * ld];
      left[i] = r;
      left[i + m] = s;
      right[i] = -s;
      right[i + m] = r;
    }
  }
}

}  // namespace complex
}  // namespace velmora

#endif
