// Orthonormal bases of the spans of given ones, bit for bit those of R's
// qr.Q(qr(X)): the same LINPACK routines (dqrdc2 with tolerance 1e-7, then
// dqrqy on the identity's columns) on the same BLAS, after the same
// power-of-two scaling of columns at the ends of the exponent range. And
// the check that bases are orthonormal already: the largest deviation of
// crossprod(X) from the identity.
//
// Knows nothing of R beyond the two Fortran routines that R's own library
// exports (R_ext/Applic.h declares them for C callers). Every workspace
// belongs to one Orthonormalizer, so threads each use their own.
#ifndef VELMORA_ORTHONORMAL_H
#define VELMORA_ORTHONORMAL_H

#include "product.h"
#include "threads.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
void dqrdc2_(double* x, int* ldx, int* n, int* p, double* tol, int* rank, double* qraux,
             int* pivot, double* work);
void dqrqy_(double* x, int* n, int* k, double* qraux, double* y, int* ny, double* qy);
}

namespace velmora {
namespace orthonormal {

// True when no entry is Inf or NaN (an exponent field of all ones): integer
// maxima in four lanes, which the compiler can keep in vector registers.
inline bool all_finite(const double* x, std::size_t len) {
  const std::uint64_t ones = 0x7ff0000000000000ull;
  std::uint64_t m[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    std::uint64_t b[4];
    std::memcpy(b, x + i, sizeof b);
    for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], b[k] & ones);
  }
  for (; i < len; ++i) {
    std::uint64_t b;
    std::memcpy(&b, x + i, sizeof b);
    m[0] = std::max(m[0], b & ones);
  }
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3])) != ones;
}

// LINPACK counts entries in a Fortran integer; R's qr() refuses more.
inline bool fits_linpack(std::size_t n, std::size_t p) {
  return static_cast<double>(n) * static_cast<double>(p) <= static_cast<double>(INT_MAX);
}

// Copies X (n x p) into a, each column's largest |entry| into top, and
// tells whether every entry is finite: one pass over X. Two lanes of
// maxima; an Inf or NaN fails the comparison with the largest double.
inline bool copy_checked(const double* x, std::size_t n, std::size_t p, double* a, double* top) {
  bool finite = true;
  for (std::size_t j = 0; j < p; ++j) {
    const double* col = x + j * n;
    double* out = a + j * n;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d sign = _mm_set1_pd(-0.0), most = _mm_set1_pd(std::numeric_limits<double>::max());
    __m128d m = _mm_setzero_pd(), ok = _mm_castsi128_pd(_mm_set1_epi32(-1));
    for (; i + 2 <= n; i += 2) {
      const __m128d v = _mm_loadu_pd(col + i);
      _mm_storeu_pd(out + i, v);
      const __m128d av = _mm_andnot_pd(sign, v);
      ok = _mm_and_pd(ok, _mm_cmple_pd(av, most));
      m = _mm_max_pd(m, av);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, m);
    double t = std::max(lanes[0], lanes[1]);
    finite = finite && _mm_movemask_pd(ok) == 3;
#else
    double t = 0.0;
#endif
    for (; i < n; ++i) {
      out[i] = col[i];
      const double av = std::fabs(col[i]);
      finite = finite && av <= std::numeric_limits<double>::max();
      t = std::max(t, av);
    }
    top[j] = t;
  }
  return finite;
}

// A column whose largest entry (top[j]) lies outside [2^-256, 2^256] is
// multiplied by two powers of two (two, as 2^1074 is no double) that bring
// that entry into [1, 2): exactly, so the span is the same, and qr() then
// neither underflows nor overflows on it. The exponent is floor(log2(top)),
// as R computes it (log2 may round up to the next whole number, where the
// exponent of the double would not), so the bits are those of R's
// X[, j] * 2^(-(e %/% 2)) * 2^(-(e - e %/% 2)).
inline void scale_columns(double* x, std::size_t n, std::size_t p, const double* tops) {
  const double low = std::ldexp(1.0, -256), high = std::ldexp(1.0, 256);
  for (std::size_t j = 0; j < p; ++j) {
    double* col = x + j * n;
    const double top = tops[j];
    if (top > 0.0 && (top < low || top > high)) {
      const double e = std::floor(std::log2(top));
      const double half = std::floor(e / 2.0);
      const double a = std::ldexp(1.0, static_cast<int>(-half));
      const double b = std::ldexp(1.0, static_cast<int>(-(e - half)));
      for (std::size_t i = 0; i < n; ++i) col[i] = col[i] * a * b;
    }
  }
}

// x'y in eight chains (the compiler may pair them in vector registers),
// then summed in a fixed order.
inline double dot(const double* x, const double* y, std::size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  std::size_t l = 0;
  for (; l + 8 <= n; l += 8) {
    s0 += x[l] * y[l];
    s1 += x[l + 1] * y[l + 1];
    s2 += x[l + 2] * y[l + 2];
    s3 += x[l + 3] * y[l + 3];
    s4 += x[l + 4] * y[l + 4];
    s5 += x[l + 5] * y[l + 5];
    s6 += x[l + 6] * y[l + 6];
    s7 += x[l + 7] * y[l + 7];
  }
  double total = ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7));
  for (; l < n; ++l) total += x[l] * y[l];
  return total;
}

class Orthonormalizer {
 public:
  // Q (n x p, column-major) of qr.Q(qr(X)) for X (n x p, column-major,
  // 1 <= p <= n), and the rank that qr() finds; not_finite when an entry
  // is Inf or NaN. Q is complete only when that rank is p (the caller
  // refuses the basis otherwise).
  static const int not_finite = -2;
  int operator()(const double* X, std::size_t n, std::size_t p, double* Q) {
    if (!fits_linpack(n, p) || p == 0 || p > n) {
      throw std::invalid_argument("a basis for LINPACK's QR must have 1 <= columns <= rows");
    }
    int rows = static_cast<int>(n), cols = static_cast<int>(p), rank = 0;
    a_.resize(n * p);
    top_.resize(p);
    if (!copy_checked(X, n, p, a_.data(), top_.data())) return not_finite;
    scale_columns(a_.data(), n, p, top_.data());
    qraux_.assign(p, 0.0);
    work_.assign(2 * p, 0.0);
    pivot_.resize(p);
    for (std::size_t j = 0; j < p; ++j) pivot_[j] = static_cast<int>(j + 1);
    double tol = 1e-7;
    dqrdc2_(a_.data(), &rows, &rows, &cols, &tol, &rank, qraux_.data(), pivot_.data(),
            work_.data());
    if (rank < cols) return rank;
    // Column j of Q is Q e_j. The reflections after the (j+1)-th meet only
    // the zeros of e_j below row j and leave them +0 (a dot product with
    // zeros is +0, an axpy by a zero multiple changes nothing), so stopping
    // at k = j + 1 gives the bits of the full product at about half its cost.
    unit_.assign(n, 0.0);
    int one = 1;
    for (std::size_t j = 0; j < p; ++j) {
      int k = static_cast<int>(j + 1);
      unit_[j] = 1.0;
      dqrqy_(a_.data(), &rows, &k, qraux_.data(), unit_.data(), &one, Q + j * n);
      unit_[j] = 0.0;
    }
    return rank;
  }

  // max |crossprod(X) - I| for X (n x p, column-major). A tolerance decides
  // on it, so the sums need not be crossprod()'s (an entry may differ from
  // it by a rounding or so): the product kernel forms X'X where that pays,
  // eight chains of a dot product each entry otherwise.
  double deviation(const double* X, std::size_t n, std::size_t p) {
    const bool kernel = static_cast<double>(n) * p * p >= kernel_work;
    if (kernel) {
      gram_.resize(p * p);
      product::multiply_pair(X, n, p, X, p, gram_.data(), packed_);
    }
    double worst = 0.0;
    for (std::size_t b = 0; b < p; ++b) {
      for (std::size_t a = 0; a <= b; ++a) {
        const double g = kernel ? gram_[a + b * p] : dot(X + a * n, X + b * n, n);
        const double d = std::fabs(g - (a == b ? 1.0 : 0.0));
        // a NaN (Inf - Inf, from entries too large to square) is the answer,
        // as it is for R's max()
        if (std::isnan(d)) return d;
        worst = std::max(worst, d);
      }
    }
    return worst;
  }

 private:
  // n p^2 from which the product kernel pays for its packing: below it the
  // plain dot products are cheaper
  static constexpr double kernel_work = 4e5;
  std::vector<double> a_, top_, qraux_, work_, unit_, gram_;
  std::vector<int> pivot_;
  product::Packed packed_;
};

// A set of bases: basis i is n x cols[i], column-major at data[i].
struct Set {
  std::size_t n;
  std::size_t count;
  const double* const* data;
  const int* cols;
};

// Where the results of a set go: with `q`, each basis's Q into q[i] and
// the rank that qr() finds into rank[i] (-1 where LINPACK cannot index the
// basis, which then has no Q); without, each max |crossprod(X) - I| into
// deviation[i].
struct Results {
  double* const* q;
  int* rank;
  double* deviation;
};

// Every basis with finite entries done on `threads` threads, in chunks of
// bases (small bases are cheap, and a task each would make the threads
// queue at the counter). Returns the positions of the bases with an Inf or
// NaN, which are not worked on.
inline std::vector<std::size_t> orthonormalize_set(const Set& set, int threads,
                                                   const Results& results) {
  // n p^2 multiply-adds or so a basis: a thread that would get less than
  // about 10^5 of them costs more to start than it saves
  double cost = 0;
  for (std::size_t i = 0; i < set.count; ++i) {
    cost += static_cast<double>(set.n) * set.cols[i] * set.cols[i];
  }
  threads = static_cast<int>(std::min<double>(threads, 1.0 + cost / 1e5));
  const std::size_t chunk =
      std::max<std::size_t>(1, set.count / (16 * static_cast<std::size_t>(std::max(threads, 1))));
  const std::size_t tasks = (set.count + chunk - 1) / chunk;
  std::vector<char> finite(set.count, 1);
  threads::run(tasks, threads, [&]() {
    return [&, q = Orthonormalizer()](std::size_t task) mutable {
      const std::size_t stop = std::min(set.count, (task + 1) * chunk);
      for (std::size_t i = task * chunk; i < stop; ++i) {
        const std::size_t p = static_cast<std::size_t>(set.cols[i]);
        if (results.q == nullptr) {
          // an Inf or NaN entry makes its column's sum of squares, and so
          // the deviation, Inf or NaN: only then is every entry looked at
          const double d = q.deviation(set.data[i], set.n, p);
          finite[i] = std::isfinite(d) || all_finite(set.data[i], set.n * p);
          if (finite[i]) results.deviation[i] = d;
        } else if (!fits_linpack(set.n, p)) {
          finite[i] = all_finite(set.data[i], set.n * p);
          results.rank[i] = -1;
        } else {
          const int rank = q(set.data[i], set.n, p, results.q[i]);
          finite[i] = rank != Orthonormalizer::not_finite;
          if (finite[i]) results.rank[i] = rank;
        }
      }
    };
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < set.count; ++i) {
    if (!finite[i]) out.push_back(i);
  }
  return out;
}

}  // namespace orthonormal
}  // namespace velmora

#endif  // VELMORA_ORTHONORMAL_H
