// Correctly rounded single-precision cosine, sine, natural logarithm, arc
// cosine and square root (round to nearest, ties to even).
//
// Each function evaluates in double with the platform's library and rounds
// the result to single. That is already correctly rounded unless the exact
// value lies very close to the midpoint of two single-precision numbers;
// the inputs for which it does (within 16 double units in the last place,
// far more than any usable library errs) are listed in crmath_table.inc with
// their correct results, found with MPFR by tools/crmath-check. So the
// result does not depend on the platform's library being exactly right.
//
// Plain C++, no R: the maintainer's tool compiles this file too.
#ifndef VELMORA_CRMATH_H
#define VELMORA_CRMATH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace crmath {

struct Fix {
  std::uint32_t in;   // bits of the single-precision argument
  std::uint32_t out;  // bits of the correctly rounded result
};

#include "crmath_table.inc"

inline std::uint32_t bits_of(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline float float_of(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The table ends with a NaN key that no lookup reaches (NaN returns early).
inline float corrected(const Fix* table, std::size_t n, float x, float r) {
  const std::uint32_t key = bits_of(x);
  const Fix* end = table + n;
  const Fix* hit = std::lower_bound(
      table, end, key, [](const Fix& f, std::uint32_t k) { return f.in < k; });
  return (hit != end && hit->in == key) ? float_of(hit->out) : r;
}

inline double cos_d(double x) { return std::cos(x); }
inline double sin_d(double x) { return std::sin(x); }
inline double log_d(double x) { return std::log(x); }
inline double acos_d(double x) { return std::acos(x); }
inline double sqrt_d(double x) { return std::sqrt(x); }

// True when d lies in the range of normal singles and more than 32 double
// units in the last place from every midpoint of two singles. A listed
// input's exact result is within 16 units of a midpoint and the library errs
// by far less than 16, so no listed input passes: such a d rounds correctly
// and the lookup can be skipped.
inline bool clear_of_midpoint(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  const unsigned exponent = static_cast<unsigned>(b >> 52) & 0x7FFu;
  if (exponent < 1023u - 126u || exponent > 1023u + 127u) return false;
  const std::int64_t low = static_cast<std::int64_t>(b & ((std::uint64_t(1) << 29) - 1u));
  const std::int64_t off = low - (std::int64_t(1) << 28);
  return off > 32 || off < -32;
}

template <double (*F)(double)>
inline float via_double(float x, const Fix* table, std::size_t n) {
  if (x != x) return x;
  const double d = F(static_cast<double>(x));
  const float r = static_cast<float>(d);
  if (clear_of_midpoint(d)) return r;
  return corrected(table, n, x, r);
}

#define VELMORA_TABLE_SIZE(t) (sizeof(t) / sizeof((t)[0]))

inline float cosf(float x) {
  return via_double<cos_d>(x, cos_fixes, VELMORA_TABLE_SIZE(cos_fixes));
}
inline float sinf(float x) {
  return via_double<sin_d>(x, sin_fixes, VELMORA_TABLE_SIZE(sin_fixes));
}
inline float logf(float x) {
  return via_double<log_d>(x, log_fixes, VELMORA_TABLE_SIZE(log_fixes));
}
inline float acosf(float x) {
  return via_double<acos_d>(x, acos_fixes, VELMORA_TABLE_SIZE(acos_fixes));
}
inline float sqrtf(float x) {
  return via_double<sqrt_d>(x, sqrt_fixes, VELMORA_TABLE_SIZE(sqrt_fixes));
}

#undef VELMORA_TABLE_SIZE

}  // namespace crmath
}  // namespace velmora

#endif
