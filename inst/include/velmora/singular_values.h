// Singular values of small dense matrices without LAPACK: Householder
// reduction to bidiagonal form, then the differential qd algorithm with
// shifts (dqds) on the squares of the bidiagonal. The reduction is backward
// stable and dqds keeps high relative accuracy on the bidiagonal, so every
// singular value comes within a few ulps of the largest: what values-only
// dgesdd gives, without its per-call set-up.
//
// The shifts are Laguerre steps on the characteristic polynomial of the
// current qd array, taken from the left of its smallest eigenvalue: for a
// polynomial with real roots such a step never passes that root, so a
// shift can only fail through rounding (and is then halved), and it is
// exact for a cluster of equal values. The sums it needs come out of each
// transform at no extra division.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_SINGULAR_VALUES_H
#define VELMORA_SINGULAR_VALUES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "householder.h"

namespace velmora {
namespace singular {

namespace detail {

// Laguerre's step from 0 for a polynomial of degree m with real roots,
// given s1 = sum 1/lambda_i and s2 = sum 1/lambda_i^2 (all positive).
inline double laguerre_step(double s1, double s2, std::size_t m) {
  const double md = static_cast<double>(m);
  double disc = (md - 1.0) * (md * s2 - s1 * s1);
  if (!(disc > 0.0)) disc = 0.0;
  const double t = md / (s1 + std::sqrt(disc));
  return (t >= 0.0) ? t : 0.0;  // NaN and overflowed sums give 0
}

// One step of the sums over the inverse of the bidiagonal with squares
// q, e: c is the squared norm of column j of the inverse, h the part of
// row j of (inverse' inverse) left of the diagonal, squared.
struct Sums {
  double c = 0.0, h = 0.0, s1 = 0.0, s2 = 0.0;
  void add(double inv_q, double e_before) {
    h = (h + c * c) * e_before * inv_q;
    c = (1.0 + c * e_before) * inv_q;
    s1 += c;
    s2 += c * c + 2.0 * h;
  }
};

inline double laguerre_shift(const double* q, const double* e, std::size_t m) {
  Sums s;
  for (std::size_t j = 0; j < m; ++j) s.add(1.0 / q[j], j > 0 ? e[j - 1] : 0.0);
  return laguerre_step(s.s1, s.s2, m);
}

// The dqds transform with shift tau of (q, e) into (qo, eo): the array of
// B B' - tau I. False (outputs partly written) when tau is not below the
// smallest eigenvalue. next[0..2]: the Laguerre shifts of the result and of
// its leading blocks of order m - 1 and m - 2 (what remains after a
// deflation at the bottom).
inline bool transform(const double* q, const double* e, std::size_t m, double tau, double* qo,
                      double* eo, double* next) {
  double d = q[0] - tau;
  if (!(d >= 0.0)) return false;
  Sums s;
  double before = 0.0;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double qh = d + e[i];
    if (!(qh > 0.0)) return false;
    const double inv = 1.0 / qh;
    const double t = q[i + 1] * inv;
    qo[i] = qh;
    eo[i] = e[i] * t;
    s.add(inv, before);
    before = eo[i];
    if (i + 3 == m) next[2] = laguerre_step(s.s1, s.s2, m - 2);
    d = d * t - tau;
    if (!(d >= 0.0)) return false;
  }
  qo[m - 1] = d;
  next[1] = laguerre_step(s.s1, s.s2, m - 1);
  if (d > 0.0) {
    s.add(1.0 / d, before);
    next[0] = laguerre_step(s.s1, s.s2, m);
  } else {
    next[0] = 0.0;
  }
  return true;
}

// Both eigenvalues of the 2 x 2 array (q0, e0, q1), the smaller from the
// product so that it keeps its relative accuracy.
inline void two(double q0, double e0, double q1, double& hi, double& lo) {
  const double disc = (q0 - q1) * (q0 - q1) + e0 * (2.0 * (q0 + q1) + e0);
  hi = 0.5 * ((q0 + e0 + q1) + std::sqrt(disc));
  lo = hi > 0.0 ? (q0 * q1) / hi : 0.0;
}

}  // namespace detail

// Workspace kept between calls; one per thread.
class Solver {
 public:
  // Singular values, descending, of the m x n column-major A (leading
  // dimension lda) into s[0 .. min(m, n) - 1]; A is not changed. False when
  // an entry is not finite or the iteration did not converge (the caller
  // then has LAPACK do it).
  bool values(const double* A, std::size_t m, std::size_t n, std::size_t lda, double* s) {
    const std::size_t k = std::min(m, n);
    if (k == 0) return true;
    if (m == 2 && n == 2 && two_by_two(A, lda, s)) return true;
    return general(A, m, n, lda, s);
  }

  // values() without its shortcut at order 2, whose bits it has.
  bool general(const double* A, std::size_t m, std::size_t n, std::size_t lda, double* s) {
    const std::size_t k = std::min(m, n);
    if (k == 0) return true;
    // the tall orientation: k columns of r rows
    const bool wide = m < n;
    const std::size_t r = wide ? n : m;
    a_.resize(r * k);
    if (wide) {
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i) a_[j + i * r] = A[i + j * lda];
    } else {
      for (std::size_t j = 0; j < n; ++j) std::copy(A + j * lda, A + j * lda + m, &a_[j * r]);
    }
    const double amax = householder::max_abs(a_.data(), a_.size());
    if (!(amax <= std::numeric_limits<double>::max())) return false;
    if (amax == 0.0) {
      std::fill(s, s + k, 0.0);
      return true;
    }
    // Far from 1, a power of two (exact) keeps the reflections' norms in range.
    int scale = 0;
    {
      int e = 0;
      std::frexp(amax, &e);
      if (e > 500 || e < -500) {
        scale = e;
        const double f = std::ldexp(1.0, -e);
        for (double& v : a_) v *= f;
      }
    }
    if (k == 1) {
      s[0] = std::ldexp(householder::norm2(a_.data(), r), scale);
      return true;
    }
    d_.resize(k);
    e_.resize(k);
    work_.resize(r + k);
    householder::bidiagonalize(a_.data(), r, k, d_.data(), e_.data(), work_.data());
    e_[k - 1] = 0.0;
    if (!bidiagonal_values(k, s)) return false;
    if (scale != 0) {
      for (std::size_t i = 0; i < k; ++i) s[i] = std::ldexp(s[i], scale);
    }
    return true;
  }

  // Singular values, descending, of the upper bidiagonal of order k with
  // diagonal d and superdiagonal e (k - 1 entries), into s; false as above.
  bool bidiagonal(const double* d, const double* e, std::size_t k, double* s) {
    if (k == 0) return true;
    d_.assign(d, d + k);
    e_.assign(k, 0.0);
    std::copy(e, e + (k - 1), e_.begin());
    return bidiagonal_values(k, s);
  }

 private:
  // The steps of the general path below for a 2 x 2 matrix, written out
  // (the same operations in the same order, so the same bits), where no
  // scaling, zero or range check of theirs comes into play; false, with
  // nothing written, where one would (the general path then runs).
  static bool two_by_two(const double* A, std::size_t lda, double* s) {
    using householder::detail::separate;
    double a0 = A[0], a1 = A[1], y0 = A[lda], y1 = A[lda + 1];
    if (a0 != a0 || a1 != a1 || y0 != y0 || y1 != y1) return false;
    const double amax = std::max(std::max(std::fabs(a0), std::fabs(a1)),
                                 std::max(std::fabs(y0), std::fabs(y1)));
    // finite, nonzero, its exponent within 500 of 0 (no scaling)
    if (!(amax >= 0x1p-499 && amax < 0x1p500)) return false;
    // the left reflection of column 0 (reflector(), its tail one entry;
    // none where that is zero, as in a triangular matrix)
    const double ss_tail = 0.0 + separate(a1 * a1);
    double d0 = a0;
    if (ss_tail != 0.0) {
      if (!(ss_tail >= 0x1p-900 && ss_tail <= 0x1p1000)) return false;
      const double tail = std::sqrt(ss_tail), alpha = a0;
      const double ss = separate(alpha * alpha) + separate(tail * tail);
      if (!(ss >= 0x1p-900 && ss <= 0x1p1000)) return false;
      const double nrm = std::sqrt(ss);
      const double beta = alpha >= 0.0 ? -nrm : nrm;
      const double tau = (beta - alpha) / beta;
      const double f = 1.0 / (alpha - beta);
      a1 = f * a1;
      // applied to column 1 (reflect())
      const double w = separate(tau * (y0 + (0.0 + separate(a1 * y1))));
      y0 -= w;
      y1 = y1 - separate(w * a1);
      d0 = beta;
    }
    // the bidiagonal (d0, y0; 0, y1); the right reflection of a single
    // entry is none
    double e0 = y0, d1 = y1;
    // bidiagonal_values(): scaled to a largest entry near 1
    const double bmax = std::max(std::max(std::fabs(d0), std::fabs(d1)), std::fabs(e0));
    if (!(bmax > 0.0)) return false;
    // frexp()'s exponent and ldexp()'s powers of two, from the bits: bmax
    // is normal (at least half the largest entry), and a product with a
    // power of two rounds as ldexp() does
    const int be = exponent(bmax);
    const double g = power_of_two(-be), tiny = 0x1p-490;
    d0 = std::fabs(d0 * g) < tiny ? 0.0 : d0 * g;
    d1 = std::fabs(d1 * g) < tiny ? 0.0 : d1 * g;
    e0 = std::fabs(e0 * g) < tiny ? 0.0 : e0 * g;
    // a zero on the diagonal takes the rotations of chase_zeros()
    if (d0 == 0.0 || d1 == 0.0) return false;
    const double q0 = d0 * d0, q1 = d1 * d1, qe = e0 * e0;
    double big = 0.0, small = 0.0;
    detail::two(q0, qe, q1, big, small);
    const double up = power_of_two(be);
    const double u = std::sqrt(big + 0.0) * up, v = std::sqrt(small + 0.0) * up;
    s[0] = u < v ? v : u;
    s[1] = u < v ? u : v;
    return true;
  }

  // e with x = m 2^e, 0.5 <= m < 1, for a normal x > 0
  static int exponent(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return static_cast<int>((b >> 52) & 0x7ff) - 1022;
  }
  // 2^e for -1022 <= e <= 1023
  static double power_of_two(int e) {
    const std::uint64_t b = static_cast<std::uint64_t>(e + 1023) << 52;
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
  }

  // Singular values (descending) of the bidiagonal d_, e_ of order k.
  bool bidiagonal_values(std::size_t k, double* s) {
    // scaled so that its largest entry is near 1; entries below 2^-490 of
    // that are set to zero (an absolute change far below the rounding of
    // the reduction), so no square below underflows
    double bmax = std::max(householder::max_abs(d_.data(), k), householder::max_abs(e_.data(), k));
    if (bmax == 0.0) {
      std::fill(s, s + k, 0.0);
      return true;
    }
    int be = 0;
    std::frexp(bmax, &be);
    const double f = std::ldexp(1.0, -be), tiny = std::ldexp(1.0, -490);
    for (std::size_t i = 0; i < k; ++i) {
      d_[i] = std::fabs(d_[i] * f) < tiny ? 0.0 : d_[i] * f;
      e_[i] = std::fabs(e_[i] * f) < tiny ? 0.0 : e_[i] * f;
    }
    chase_zeros(k);
    q_.resize(k);
    qe_.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      q_[i] = d_[i] * d_[i];
      qe_[i] = e_[i] * e_[i];
    }
    out_.resize(k);
    if (!dqds(k)) return false;
    for (std::size_t i = 0; i < k; ++i) s[i] = std::ldexp(std::sqrt(out_[i]), be);
    std::sort(s, s + k, std::greater<double>());
    return true;
  }

  // A zero on the diagonal is a zero singular value: rotations move the
  // rest of its row (from the left) and column (from the right) away, so
  // that it stands alone and the bidiagonal splits there. (Entries are
  // within 2^-490..2 here, so the plain sums of squares are safe.)
  void chase_zeros(std::size_t k) {
    for (std::size_t z = 0; z < k; ++z) {
      if (d_[z] != 0.0) continue;
      if (z + 1 < k && e_[z] != 0.0) {
        double f = e_[z];
        e_[z] = 0.0;
        for (std::size_t j = z + 1; j < k && f != 0.0; ++j) {
          const double rr = std::sqrt(d_[j] * d_[j] + f * f), c = d_[j] / rr, sn = f / rr;
          d_[j] = rr;
          if (j + 1 < k) {
            f = -sn * e_[j];
            e_[j] = c * e_[j];
          }
        }
      }
      if (z > 0 && e_[z - 1] != 0.0) {
        double g = e_[z - 1];
        e_[z - 1] = 0.0;
        for (std::size_t j = z; j-- > 0 && g != 0.0;) {
          const double rr = std::sqrt(d_[j] * d_[j] + g * g), c = d_[j] / rr, sn = g / rr;
          d_[j] = rr;
          if (j > 0) {
            g = -sn * e_[j - 1];
            e_[j - 1] = c * e_[j - 1];
          }
        }
      }
    }
  }

  // Eigenvalues of the qd array q_, qe_ (order k) into out_, unsorted.
  // Blocks are taken from a stack; each deflates from its bottom, splits
  // where a coupling becomes negligible, and carries the sum of its shifts.
  bool dqds(std::size_t k) {
    const double tol = 16.0 * std::numeric_limits<double>::epsilon(), tol2 = tol * tol;
    double* q = q_.data();
    double* e = qe_.data();
    wq_.resize(k);
    we_.resize(k);
    stack_.clear();
    stack_.push_back({0, k - 1, 0.0});
    std::size_t count = 0, budget = 40 * k;
    while (!stack_.empty()) {
      const Pending b = stack_.back();
      stack_.pop_back();
      std::size_t lo = b.lo, hi = b.hi;
      double sigma = b.sigma, tau = -1.0;  // tau < 0: no shift known yet
      double next[3] = {-1.0, -1.0, -1.0};
      bool fresh = true;
      for (;;) {
        const std::size_t m = hi - lo + 1;
        if (m == 1) {
          out_[count++] = q[lo] + sigma;
          break;
        }
        double big = 0.0, small = 0.0;
        if (m == 2) {
          detail::two(q[lo], e[lo], q[hi], big, small);
          out_[count++] = big + sigma;
          out_[count++] = small + sigma;
          break;
        }
        // The bottom value is final when the coupling of the last column
        // of the bidiagonal, sqrt(e), is below tol times its singular value,
        // or tol times the diagonal above (then dropping it moves the
        // singular values in the second order only); likewise a bottom 2 x 2.
        const bool dropped = e[hi - 1] <= tol2 * (sigma + q[hi]) || e[hi - 1] <= tol2 * q[hi - 1];
        // Or, in B B' (where the last row holds q alone), when its coupling
        // sqrt(e q) is below tol times the value and folding e into the q
        // above changes one off-diagonal of the rest by at most tol sigma
        // (so every remaining value, at least sigma, moves by at most that).
        const bool folded =
            !dropped && e[hi - 1] * q[hi] <= tol2 * (sigma + q[hi]) * (sigma + q[hi]) &&
            e[hi - 1] * e[hi - 1] * e[hi - 2] <= 4.0 * tol2 * sigma * sigma * q[hi - 1];
        if (dropped || folded) {
          out_[count++] = sigma + q[hi];
          if (folded) q[hi - 1] += e[hi - 1];
          --hi;
          tau = next[1];
          next[1] = next[2];
          next[2] = -1.0;
          continue;
        }
        // (the smaller value of the 2 x 2 is at most twice its smaller q: a
        // cheap test first)
        if ((e[hi - 2] <= tol2 * (sigma + 2.0 * std::min(q[hi - 1], q[hi])) ||
             e[hi - 2] <= tol2 * q[hi - 2]) &&
            (detail::two(q[hi - 1], e[hi - 1], q[hi], big, small),
             e[hi - 2] <= tol2 * (sigma + small) || e[hi - 2] <= tol2 * q[hi - 2])) {
          out_[count++] = sigma + big;
          out_[count++] = sigma + small;
          hi -= 2;
          tau = next[2];
          next[1] = next[2] = -1.0;
          continue;
        }
        // a negligible coupling inside: the part above waits on the stack
        std::size_t split = hi;
        for (std::size_t i = hi - 1; i-- > lo;) {
          if (e[i] <= tol2 * std::min(q[i], q[i + 1])) {
            split = i;
            break;
          }
        }
        if (split != hi) {
          stack_.push_back({lo, split, sigma});
          lo = split + 1;
          fresh = true;
          tau = next[1] = next[2] = -1.0;
          continue;
        }
        if (fresh) {
          // small values converge at the bottom: turn the block over when
          // they seem to lie at its top (the reversed array has the same values)
          if (1.5 * q[lo] < q[hi]) {
            std::reverse(q + lo, q + hi + 1);
            std::reverse(e + lo, e + hi);
          }
          fresh = false;
          tau = next[1] = next[2] = -1.0;
        }
        if (tau < 0.0) tau = detail::laguerre_shift(q + lo, e + lo, m);
        int failures = 0;
        while (!detail::transform(q + lo, e + lo, m, tau, wq_.data(), we_.data(), next)) {
          if (tau == 0.0 || budget == 0) return false;
          --budget;
          tau = (++failures >= 2) ? 0.0 : 0.5 * tau;
        }
        if (budget-- == 0) return false;
        std::copy(wq_.data(), wq_.data() + m, q + lo);
        std::copy(we_.data(), we_.data() + m - 1, e + lo);
        sigma += tau;
        tau = next[0];
      }
    }
    return true;
  }

  std::vector<double> a_, d_, e_, work_, q_, qe_, wq_, we_, out_;
  struct Pending {
    std::size_t lo, hi;
    double sigma;
  };
  std::vector<Pending> stack_;
};

}  // namespace singular
}  // namespace velmora

#endif
