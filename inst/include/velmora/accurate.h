// Principal angles and metrics in double precision, accurate for every
// angle from 0 to pi/2.
//
// The cosines (singular values of X'Y) fix the large angles well but lose
// everything below about 1e-8: cos is flat there. The sines (singular values
// of the part of the smaller basis orthogonal to the larger one) fix the
// small angles. Each angle takes the branch its own size favours, never the
// branch its position in the list would suggest.
//
// The metrics are evaluated at those angles in forms that keep every digit
// when the angles are small: log cos through log1p of the sine, 1 - prod
// cos^2 through expm1, arccos of a product near 1 as an atan2.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_ACCURATE_H
#define VELMORA_ACCURATE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace velmora {
namespace accurate {

// The double nearest pi/2, which is what acos(0) gives. An angle this large
// is taken as exactly pi/2: its cosine is 0, not the 6.1e-17 of cos() at
// the rounded argument, so that orthogonal directions give Martin's Inf.
const double half_pi = 1.5707963267948966;

// True when some angle lies below pi/4, i.e. the largest cosine exceeds
// 1/sqrt(2): only then are the sines worth their cost.
inline bool needs_sines(const double* cosines_desc, std::size_t k) {
  return k > 0 && cosines_desc[0] * cosines_desc[0] > 0.5;
}

// Angles, ascending, from k cosines in descending order and (when sines is
// not null) the m sines in descending order, m <= k; missing sines are 0 (a
// basis with fewer rows than angles).
inline void combine(const double* cosines_desc, std::size_t k, const double* sines_desc,
                    std::size_t m, double* angles) {
  for (std::size_t i = 0; i < k; ++i) {
    const double c = std::min(std::max(cosines_desc[i], 0.0), 1.0);
    if (sines_desc != nullptr) {
      // ascending angles pair the largest cosine with the smallest sine
      const std::size_t j = k - 1 - i;
      const double s = (j < m) ? std::min(std::max(sines_desc[j], 0.0), 1.0) : 0.0;
      if (s < c) {
        angles[i] = std::asin(s);
        continue;
      }
    }
    angles[i] = std::acos(c);
  }
  // The two branches meet near pi/4 with errors of an ulp or so; keep the
  // order the angles promise.
  std::sort(angles, angles + k);
}

// Angles, ascending, when every angle is at most pi/4: from the m sines in
// descending order alone (k angles; missing sines are 0, as above).
inline void from_sines(const double* sines_desc, std::size_t m, std::size_t k, double* angles) {
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = k - 1 - i;
    angles[i] = (j < m) ? std::asin(std::min(std::max(sines_desc[j], 0.0), 1.0)) : 0.0;
  }
  std::sort(angles, angles + k);
}

struct Trig {
  double s, c, log_c;
};

inline Trig trig(double t) {
  if (t >= half_pi) return {1.0, 0.0, -std::numeric_limits<double>::infinity()};
  const double s = std::sin(t), c = std::cos(t);
  // log cos t: near 0 through the sine, elsewhere directly
  const double log_c = (c > s) ? 0.5 * std::log1p(-s * s) : std::log(c);
  return {s, c, log_c};
}

inline double sum_log_cos(const double* a, int k) {
  double L = 0.0;
  for (int i = 0; i < k; ++i) L += trig(a[i]).log_c;
  return L;
}

// Below 2^-500 (3.1e-151) an angle is its own sine and twice its half-angle
// sine to the last bit, so when every angle is that small the six metrics
// built on sums are all the two-norm of the angles (within a relative
// 2^-1000). Their plain sums of squares would underflow from 1.5e-154 down.
const double tiny_angle = 3.0549363634996047e-151;

// When every one of the first k angles lies below tiny_angle, sets `norm` to
// their two-norm and returns true. The squares are scaled first by a power
// of two that brings the largest near 1, as a careful two-norm does: exact,
// and it keeps them clear of underflow down to the subnormal angles.
inline bool tiny_norm(const double* a, int k, double& norm) {
  double big = 0.0;
  for (int i = 0; i < k; ++i) {
    if (!(a[i] < tiny_angle)) return false;  // NaN too: the plain path keeps it
    big = std::max(big, a[i]);
  }
  if (big == 0.0) {
    norm = 0.0;  // +0, where the plain forms give -0 through -expm1(0)
    return true;
  }
  // 2^-1022 at the least, so that its reciprocal is a double
  const int e = std::max(std::ilogb(big), -1022);
  const double up = std::ldexp(1.0, -e);
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double x = a[i] * up;
    T += x * x;
  }
  norm = std::sqrt(T) * std::ldexp(1.0, e);
  return true;
}

// The kernels use the first k of the angles; callers have checked k >= 1
// where a kernel needs the largest angle, and k >= 0 everywhere.
inline double asimov(const double* a, int k) { return a[k - 1]; }

inline double binetcauchy(const double* a, int k) {
  if (k <= 0) return 0.0;
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  return std::sqrt(-std::expm1(2.0 * sum_log_cos(a, k)));
}

inline double chordal(const double* a, int k) {
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double s = trig(a[i]).s;
    T += s * s;
  }
  return std::sqrt(T);
}

inline double fubinistudy(const double* a, int k) {
  if (k <= 0) return 0.0;
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  const double L = sum_log_cos(a, k);
  return std::atan2(std::sqrt(-std::expm1(2.0 * L)), std::exp(L));
}

inline double geodesic(const double* a, int k) {
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  double T = 0.0;
  for (int i = 0; i < k; ++i) T += a[i] * a[i];
  return std::sqrt(T);
}

inline double martin(const double* a, int k) {
  if (k <= 0) return 0.0;
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  return std::sqrt(-2.0 * sum_log_cos(a, k));
}

inline double procrustes(const double* a, int k) {
  double norm;
  if (tiny_norm(a, k, norm)) return norm;
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double h = std::sin(0.5 * std::min(a[i], half_pi));
    T += h * h;
  }
  return 2.0 * std::sqrt(T);
}

inline double projection(const double* a, int k) { return trig(a[k - 1]).s; }

inline double spectral(const double* a, int k) {
  return 2.0 * std::sin(0.5 * std::min(a[k - 1], half_pi));
}

}  // namespace accurate
}  // namespace velmora

#endif
