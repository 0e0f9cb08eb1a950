// Lower bounds on every metric from f = ||X'Y||_F^2 alone, so that a search
// computes the angles only of pairs that can still matter.
//
// With k angles, sum sin^2 theta_i = k - f, so u = 1 - f / k is the mean
// squared sine. Each metric is an increasing function of the squared sines
// whose least value at a given mean is taken with all of them equal (the
// sums are of convex functions of sin^2: theta^2, 2 - 2 cos theta,
// -log cos^2 theta; the product of cos^2 is largest at equal terms; the
// largest angle is at least the mean one). So a pair whose mean squared
// sine exceeds share(t) is farther than t.
//
// The search works the other way round: for a distance t it asks for the
// least f a pair must have to be within t, and drops every pair below it
// without its angles. That f is taken low: share(t) is raised by a relative
// 2^-20 (far beyond the few units in the last place that the kernels and
// these inverses are off by), and f is lowered by the rounding of the
// product, of its sum of squares and of the residual that the sines come
// from, and by how far the bases are from orthonormal. Bases further than
// 2^-20 from orthonormal, and single precision (whose angles from cosines
// rounded to single are off by far more), get no bound at all.
//
// Plain C++ on plain arrays: nothing here knows R or Armadillo.
#ifndef VELMORA_BOUNDS_H
#define VELMORA_BOUNDS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace velmora {
namespace bounds {

// The mean squared sine at which the metric's least value reaches t: a
// pair with a larger mean is farther than t. 1 where no mean is enough.
typedef double (*Share)(double t, double k);

// The share of each metric, named as the metric; its row of the metric
// table (metrics.h) points to it.
namespace share {

const double half_pi = 1.5707963267948966;

inline double clamp01(double u) { return std::min(1.0, std::max(0.0, u)); }

// sqrt(sum sin^2) = sqrt(k u)
inline double chordal(double t, double k) { return t * t / k; }
// sqrt(k) asin(sqrt u)
inline double geodesic(double t, double k) {
  const double a = t / std::sqrt(k);
  if (!(a < half_pi)) return 1.0;
  const double s = std::sin(a);
  return s * s;
}
// sqrt(2 k (1 - sqrt(1 - u)))
inline double procrustes(double t, double k) {
  const double c = 1.0 - t * t / (2.0 * k);
  if (!(c > 0.0)) return 1.0;
  return 1.0 - c * c;
}
// sqrt(-k log(1 - u))
inline double martin(double t, double k) { return -std::expm1(-t * t / k); }
// sqrt(1 - (1 - u)^k)
inline double binetcauchy(double t, double k) {
  if (!(t < 1.0)) return 1.0;
  return -std::expm1(std::log1p(-t * t) / k);
}
// arccos((1 - u)^(k / 2))
inline double fubinistudy(double t, double k) {
  if (!(t < half_pi)) return 1.0;
  return -std::expm1(2.0 * std::log(std::cos(t)) / k);
}
// the largest angle, at least asin(sqrt u)
inline double asimov(double t, double) {
  if (!(t < half_pi)) return 1.0;
  const double s = std::sin(t);
  return s * s;
}
// its sine
inline double projection(double t, double) { return t < 1.0 ? t * t : 1.0; }
// 2 sin(theta / 2)
inline double spectral(double t, double) {
  if (!(t < std::sqrt(2.0))) return 1.0;
  const double s = std::sin(2.0 * std::asin(0.5 * t));
  return s * s;
}

}  // namespace share

// Whether a metric is a function of the largest angle alone. Its share
// then bounds every squared cosine of the pair, and so, where M = X'Y has
// no more columns than rows, the squared length of each column of M
// (cos^2 of the largest angle is the least eigenvalue of M'M, at most any
// of its diagonal entries): a pair is within t only if its shortest
// column is, which drops far more pairs than their mean.
inline bool largest_only(Share s) {
  return s == &share::asimov || s == &share::projection || s == &share::spectral;
}

// The least distance of a pair whose k squared sines are at least s[0..k)
// (each in [0, 1]): every metric is increasing in each of them. Named as
// the metric; its row of the metric table points to it.
typedef double (*Least)(const double* s, std::size_t k);

namespace least {

// 1 - sqrt(1 - s) without its cancellation
inline double one_less_cos(double s) { return s / (1.0 + std::sqrt(1.0 - s)); }
inline double largest(const double* s, std::size_t k) {
  double m = 0.0;
  for (std::size_t i = 0; i < k; ++i) m = std::max(m, s[i]);
  return m;
}

inline double chordal(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) a += s[i];
  return std::sqrt(a);
}
inline double geodesic(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double t = std::asin(std::sqrt(s[i]));
    a += t * t;
  }
  return std::sqrt(a);
}
inline double procrustes(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) a += 2.0 * one_less_cos(s[i]);
  return std::sqrt(a);
}
inline double martin(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) a -= std::log1p(-s[i]);
  return std::sqrt(a);
}
inline double binetcauchy(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) a += std::log1p(-s[i]);
  return std::sqrt(-std::expm1(a));
}
inline double fubinistudy(const double* s, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 0; i < k; ++i) a += std::log1p(-s[i]);
  return std::acos(std::exp(0.5 * a));
}
inline double asimov(const double* s, std::size_t k) { return std::asin(std::sqrt(largest(s, k))); }
inline double projection(const double* s, std::size_t k) { return std::sqrt(largest(s, k)); }
inline double spectral(const double* s, std::size_t k) {
  return std::sqrt(2.0 * one_less_cos(largest(s, k)));
}

}  // namespace least

// How far a basis (n x p, column-major) is from orthonormal: ||X'X - I||_F,
// with its own rounding added.
inline double orthonormality(const double* x, std::size_t n, std::size_t p) {
  double e = 0.0;
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = a; b < p; ++b) {
      double s = 0.0;
      for (std::size_t r = 0; r < n; ++r) s += x[r + a * n] * x[r + b * n];
      const double d = s - (a == b ? 1.0 : 0.0);
      e += (a == b ? 1.0 : 2.0) * d * d;
    }
  }
  return std::sqrt(e) + 4.0 * static_cast<double>(n + p) * std::ldexp(1.0, -52);
}

// Bases further than this from orthonormal get no bound.
const double loosest = std::ldexp(1.0, -20);

// The test of one search: a pair of k angles is dropped where f < k * w,
// w = level(t) for the distance t it must be within. Made once per call,
// from the metric's share, the rows of the bases, the fewest and the most columns
// of any and how far the furthest is from orthonormal. Every share falls
// as k grows, so that of the fewest angles holds for every pair.
class Level {
 public:
  Level() = default;
  Level(Share share, bool accurate, std::size_t n, std::size_t fewest, std::size_t p,
        double apart, Least least = nullptr)
      : share_(accurate && fewest > 0 ? share : nullptr),
        least_(least),
        k_(static_cast<double>(fewest)) {
    if (!(apart <= loosest)) share_ = nullptr;
    const double eps = std::ldexp(1.0, -52), nd = static_cast<double>(n),
                 pd = static_cast<double>(p);
    // per angle: the rounding of each of the p^2 entries of X'Y (n terms)
    // and of its sum, of the residual, and the orthonormality of both bases
    slack_ = 16.0 * (nd + pd * pd + 8.0) * pd * eps + 8.0 * apart;
  }

  bool active() const { return share_ != nullptr; }

  // -inf (drop nothing) for a t that is not a number or where no bound is.
  double operator()(double t) const {
    if (share_ == nullptr || !(t >= 0.0) || !(t < std::numeric_limits<double>::infinity())) {
      return -std::numeric_limits<double>::infinity();
    }
    const double u = share_(t, k_);
    if (!(u >= 0.0)) return -std::numeric_limits<double>::infinity();
    const double raised = u * (1.0 + std::ldexp(1.0, -20)) + std::ldexp(1.0, -60);
    if (!(raised < 1.0)) return -std::numeric_limits<double>::infinity();
    return 1.0 - raised - slack_;
  }

  // Whether a pair of at most four angles lies beyond distance t (farther,
  // not equal), from its product M = X'Y (p1 x p2, column-major). The
  // squared cosines are the eigenvalues of G = M'M (or MM', the smaller):
  // for two, in closed form; for three or four, the diagonal after two
  // sweeps of Jacobi rotations, which by Weyl's inequality are within the
  // norm of what is left off it. They are raised by that, their rounding
  // and how far the bases are from orthonormal, and the metric of the
  // sines they leave is taken a little low (every metric is symmetric in
  // its angles, so the ranks need no sorting). False wherever it cannot
  // tell (wider pairs, a t or an M that is not finite).
  bool beyond(const double* m, std::size_t p1, std::size_t p2, double t) const {
    if (share_ == nullptr || least_ == nullptr || !(t >= 0.0) ||
        !(t < std::numeric_limits<double>::infinity())) {
      return false;
    }
    if (p1 == 0 || p2 == 0 || p1 > 4 || p2 > 4) return false;
    const std::size_t k = std::min(p1, p2);
    const double eps = std::ldexp(1.0, -52);
    double c[4];
    double raise = slack_ + 64.0 * eps;
    if (k == 1) {
      c[0] = 0.0;
      for (std::size_t e = 0; e < p1 * p2; ++e) c[0] += m[e] * m[e];
    } else {
      // G (k x k) from the columns of M, or from its rows where it is wide
      double g[4][4];
      for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = a; b < k; ++b) {
          double v = 0.0;
          if (p1 >= p2) {
            for (std::size_t r = 0; r < p1; ++r) v += m[r + a * p1] * m[r + b * p1];
          } else {
            for (std::size_t r = 0; r < p2; ++r) v += m[a + r * p1] * m[b + r * p1];
          }
          g[a][b] = v;
          g[b][a] = v;
        }
      }
      if (k == 2) {
        const double h = 0.5 * (g[0][0] + g[1][1]), e = 0.5 * (g[0][0] - g[1][1]),
                     r = std::sqrt(e * e + g[0][1] * g[0][1]);
        c[0] = h + r;
        c[1] = h - r;
      } else {
        for (int sweep = 0; sweep < 2; ++sweep) {
          for (std::size_t a = 0; a + 1 < k; ++a) {
            for (std::size_t b = a + 1; b < k; ++b) {
              const double apq = g[a][b];
              if (apq == 0.0) continue;
              const double theta = (g[b][b] - g[a][a]) / (2.0 * apq);
              const double tt = (theta >= 0.0 ? 1.0 : -1.0) /
                                (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
              const double cs = 1.0 / std::sqrt(tt * tt + 1.0), sn = tt * cs;
              g[a][a] -= tt * apq;
              g[b][b] += tt * apq;
              g[a][b] = g[b][a] = 0.0;
              for (std::size_t r = 0; r < k; ++r) {
                if (r == a || r == b) continue;
                const double ra = g[r][a], rb = g[r][b];
                g[r][a] = g[a][r] = cs * ra - sn * rb;
                g[r][b] = g[b][r] = sn * ra + cs * rb;
              }
            }
          }
        }
        double off = 0.0;
        for (std::size_t a = 0; a < k; ++a) {
          for (std::size_t b = 0; b < k; ++b) {
            if (a != b) off += g[a][b] * g[a][b];
          }
        }
        for (std::size_t a = 0; a < k; ++a) c[a] = g[a][a];
        // the rotations' own rounding, generously
        raise += std::sqrt(off) * (1.0 + 8.0 * eps) + 512.0 * eps;
      }
    }
    double s[4];
    for (std::size_t i = 0; i < k; ++i) {
      if (!(std::fabs(c[i]) <= 2.0)) return false;
      s[i] = std::min(1.0, std::max(0.0, 1.0 - c[i] - raise));
    }
    const double d = least_(s, k);
    return d * (1.0 - std::ldexp(1.0, -30)) - std::ldexp(1.0, -60) > t;
  }

 private:
  Share share_ = nullptr;
  Least least_ = nullptr;
  double k_ = 1.0, slack_ = 0.0;
};

// The sum of squares of each of the `cols` columns (of `rows` entries) of
// m into out: a pair's f is the sum over its columns, in any order, as
// its rounding is in the slack.
inline void column_squares(const double* m, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t c = 0; c < cols; ++c) {
    double s = 0.0;
    for (std::size_t r = 0; r < rows; ++r) s += m[r + c * rows] * m[r + c * rows];
    out[c] = s;
  }
}

}  // namespace bounds
}  // namespace velmora

#endif
