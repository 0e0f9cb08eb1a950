// Metrics in double precision from less than every principal angle, each
// taken only where a cheap test guarantees that it is as accurate as the
// angles would be. With M = X'Y for orthonormal X and Y, f = ||M||_F^2 and
// k = min(p1, p2), the cosines c_i are the singular values of M:
//
// - chordal^2 = sum sin^2 = k - f. Where f <= min(1, k / 2) every cosine is
//   at most 1 (so no cosine would have been clamped) and k - f >= f, so the
//   difference loses at most about a bit.
// - prod c_i = |det| of M's k x k triangular factor. Where it is at most
//   1/sqrt(2) (and f <= 1), 1 - prod c_i^2 >= 1/2 keeps its relative
//   accuracy: Binet-Cauchy sqrt(1 - d^2), Fubini-Study arccos d and Martin
//   sqrt(-2 log d). Martin, whose relative change is that of d over m^2
//   (m the distance), must also agree with its value at the angles, whose
//   cosines differ from the factor's by a unit or so each (up to k / d
//   units of d): it is taken only where d m^2 >= k 2^-7, which keeps the
//   two within 1e-13, and never where an angle may round to pi/2.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_SHORTCUTS_H
#define VELMORA_SHORTCUTS_H

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velmora {
namespace shortcut {

// What the shortcuts know of a metric.
enum class Form { angles, chordal, binetcauchy, fubinistudy, martin };

inline bool uses_determinant(Form form) {
  return form == Form::binetcauchy || form == Form::fubinistudy || form == Form::martin;
}

// The chordal distance from f = ||X'Y||_F^2, where that is accurate.
inline bool chordal(double f, std::size_t k, double& out) {
  const double kd = static_cast<double>(k);
  if (!(f <= std::min(1.0, 0.5 * kd))) return false;
  out = std::sqrt(kd - f);
  return true;
}

// The product of |r_ii| for i < k (r with leading dimension ldr) as
// mantissa * 2^exponent, so that no product of small values underflows.
inline double diagonal_product(const double* r, std::size_t k, std::size_t ldr, int& exponent) {
  static const double low = std::ldexp(1.0, -500), lift = std::ldexp(1.0, 500);
  double d = 1.0;
  exponent = 0;
  for (std::size_t i = 0; i < k; ++i) {
    d *= std::fabs(r[i + i * ldr]);
    if (d < low && d > 0.0) {
      d *= lift;
      exponent -= 500;
    }
  }
  return d;
}

// Binet-Cauchy, Fubini-Study or Martin from d = mantissa * 2^exponent =
// prod c_i of k cosines, given f <= 1, where that is accurate.
inline bool from_determinant(Form form, double mantissa, int exponent, std::size_t k,
                             double& out) {
  static const double half = 0.5, martin_margin = std::ldexp(1.0, -7);
  const double d = std::ldexp(mantissa, exponent);
  if (!(d * d <= half)) return false;
  const double sine2 = (1.0 - d) * (1.0 + d);  // 1 - d^2, at least 1/2
  switch (form) {
    case Form::binetcauchy:
      out = std::sqrt(sine2);
      return true;
    case Form::fubinistudy:
      out = std::atan2(std::sqrt(sine2), d);
      return true;
    case Form::martin: {
      const double m2 = -2.0 * (std::log(mantissa) + exponent * 0.69314718055994530942);
      if (!(d * m2 >= static_cast<double>(k) * martin_margin)) return false;
      out = std::sqrt(m2);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace shortcut
}  // namespace velmora

#endif
