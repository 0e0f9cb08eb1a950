// The metric table: one row per metric, with everything the library and
// its documentation know of it (the kernels of both precisions, the form
// the double-precision shortcuts take, the triangle inequality, the
// formula). The R code takes the names from here, and the metrics help is
// generated from it (tools/make-metrics-docs.R).
#ifndef VELMORA_METRICS_H
#define VELMORA_METRICS_H

#include "config.h"
#include "accurate.h"
#include "bounds.h"
#include "crmath.h"
#include "errors.h"
#include "shortcuts.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

// A kernel turns the first k of n principal angles into a distance.
typedef double (*Kernel)(const double* angles, arma::uword n, int k);

struct Metric {
  const char* name;
  Kernel single;        // the single-precision arithmetic of the original routines
  Kernel accurate;      // double precision
  shortcut::Form form;  // what the double-precision shortcuts know of it
  bool triangle;        // a metric on subspaces of one dimension: obeys the triangle inequality
  const char* formula;       // of the angles theta_1 <= ... <= theta_k, in LaTeX
  const char* formula_text;  // the same in plain text
  bool original;        // one of the eight names of the original routines
  bounds::Share share;  // its least mean squared sine at a distance: the searches' bound
  bounds::Least least;  // its least value at given squared sines: their second bound
};

namespace detail {

// Bounds-checked reads that fail as std::logic_error whatever Armadillo's
// own checks throw in this build.
inline double elem(const double* v, arma::uword n, arma::uword i) {
  if (i >= n) fail_logic(index_out_of_bounds);
  return v[i];
}

// Single-precision steps: round to single, apply, widen exactly.
inline float to_single(double x) { return static_cast<float>(x); }
inline double C(double x) { return crmath::cosf(to_single(x)); }
inline double S(double x) { return crmath::sinf(to_single(x)); }
inline double A(double x) { return crmath::acosf(to_single(x)); }
inline double R(double x) { return crmath::sqrtf(to_single(x)); }

// A product rounded to double before anything is added to or subtracted
// from it: the volatile store keeps the compiler from fusing the two.
inline double product(double a, double b) {
  volatile double p = a * b;
  return p;
}


// ---- kernels on a plain array of n angles, using the first k ----------

// The index k - 1, formed in 32 bits and compared unsigned, so that every
// k <= 0 is out of range.
inline double last_used(const double* a, arma::uword n, int k) {
  return elem(a, n, static_cast<arma::uword>(k) - 1u);
}

inline double k_asimov(const double* a, arma::uword n, int k) {
  return last_used(a, n, k);
}

inline double k_binetcauchy(const double* a, arma::uword n, int k) {
  if (k <= 0) return 0.0;
  double P = 1.0;
  for (int i = 0; i < k; ++i) {
    const double u = C(elem(a, n, static_cast<arma::uword>(i)));
    P = product(P, product(u, u));
  }
  return R(1.0 - P);
}

inline double k_chordal(const double* a, arma::uword n, int k) {
  if (k <= 0) return 0.0;
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double s = S(elem(a, n, static_cast<arma::uword>(i)));
    T = T + product(s, s);
  }
  return R(T);
}

inline double k_fubinistudy(const double* a, arma::uword n, int k) {
  if (k <= 0) return crmath::acosf(1.0f);
  double P = 1.0;
  for (int i = 0; i < k; ++i) {
    P = P * C(elem(a, n, static_cast<arma::uword>(i)));
  }
  return A(P);
}

inline double k_martin(const double* a, arma::uword n, int k) {
  if (k <= 0) return 0.0;
  const double minus_inf = -std::numeric_limits<double>::infinity();
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const float c = crmath::cosf(to_single(elem(a, n, static_cast<arma::uword>(i))));
    // Orthogonal directions make the distance infinite; the logarithm of a
    // cosine that rounds to zero or below would give NaN or miss that.
    const double l = (c <= 0.0f) ? minus_inf : static_cast<double>(crmath::logf(c));
    T = T - (l + l);
  }
  return R(T);
}

inline double k_procrustes(const double* a, arma::uword n, int k) {
  if (k <= 0) return 0.0;
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double h = S(0.5 * elem(a, n, static_cast<arma::uword>(i)));
    T = T + product(h, h);
  }
  const double r = R(T);
  return r + r;
}

inline double k_projection(const double* a, arma::uword n, int k) {
  return S(last_used(a, n, k));
}

inline double k_spectral(const double* a, arma::uword n, int k) {
  const double r = S(0.5 * last_used(a, n, k));
  return r + r;
}

// The arc length: squares summed in index order, one rounding at the end.
inline double k_geodesic(const double* a, arma::uword n, int k) {
  if (k <= 0) return 0.0;
  double T = 0.0;
  for (int i = 0; i < k; ++i) {
    const double t = elem(a, n, static_cast<arma::uword>(i));
    T = T + product(t, t);
  }
  return R(T);
}

// The same metrics in double. The first k angles must exist (k <= n); the
// metrics of the largest angle need one.
inline int checked_count(arma::uword n, int k, bool needs_last) {
  if (k > 0 && static_cast<arma::uword>(k) > n) fail_logic(index_out_of_bounds);
  if (k <= 0 && needs_last) fail_logic(index_out_of_bounds);
  return k < 0 ? 0 : k;
}

#define VELMORA_ACCURATE(metric, needs_last)                             \
  inline double d_##metric(const double* a, arma::uword n, int k) {             \
    return accurate::metric(a, checked_count(n, k, needs_last));          \
  }
VELMORA_ACCURATE(asimov, true)
VELMORA_ACCURATE(binetcauchy, false)
VELMORA_ACCURATE(chordal, false)
VELMORA_ACCURATE(fubinistudy, false)
VELMORA_ACCURATE(geodesic, false)
VELMORA_ACCURATE(martin, false)
VELMORA_ACCURATE(procrustes, false)
VELMORA_ACCURATE(projection, true)
VELMORA_ACCURATE(spectral, true)
#undef VELMORA_ACCURATE

}  // namespace detail

// The nine metrics, in the order users see them; the original routines
// know the eight marked, under the same names. Martin's distance is
// infinite at a right angle, so lines at 0, pi/4 and pi/2 break the
// triangle inequality.
inline const Metric metric_table[] = {
    {"asimov", detail::k_asimov, detail::d_asimov, shortcut::Form::angles, true,
     "\\theta_k", "theta_k", true, bounds::share::asimov,
     bounds::least::asimov},
    {"binetcauchy", detail::k_binetcauchy, detail::d_binetcauchy, shortcut::Form::binetcauchy,
     true, "\\sqrt{1 - \\prod_i \\cos^2\\theta_i}", "sqrt(1 - prod cos^2 theta_i)", true,
     bounds::share::binetcauchy,
     bounds::least::binetcauchy},
    {"chordal", detail::k_chordal, detail::d_chordal, shortcut::Form::chordal, true,
     "\\sqrt{\\sum_i \\sin^2\\theta_i}", "sqrt(sum sin^2 theta_i)", true, bounds::share::chordal,
     bounds::least::chordal},
    {"fubinistudy", detail::k_fubinistudy, detail::d_fubinistudy, shortcut::Form::fubinistudy,
     true, "\\arccos \\prod_i \\cos\\theta_i", "arccos(prod cos theta_i)", true,
     bounds::share::fubinistudy,
     bounds::least::fubinistudy},
    {"geodesic", detail::k_geodesic, detail::d_geodesic, shortcut::Form::angles, true,
     "\\sqrt{\\sum_i \\theta_i^2}", "sqrt(sum theta_i^2)", false, bounds::share::geodesic,
     bounds::least::geodesic},
    {"martin", detail::k_martin, detail::d_martin, shortcut::Form::martin, false,
     "\\sqrt{-2 \\sum_i \\log\\cos\\theta_i}", "sqrt(-2 sum log cos theta_i)", true,
     bounds::share::martin,
     bounds::least::martin},
    {"procrustes", detail::k_procrustes, detail::d_procrustes, shortcut::Form::angles, true,
     "2 \\sqrt{\\sum_i \\sin^2(\\theta_i/2)}", "2 sqrt(sum sin^2(theta_i / 2))", true,
     bounds::share::procrustes,
     bounds::least::procrustes},
    {"projection", detail::k_projection, detail::d_projection, shortcut::Form::angles, true,
     "\\sin\\theta_k", "sin theta_k", true, bounds::share::projection,
     bounds::least::projection},
    {"spectral", detail::k_spectral, detail::d_spectral, shortcut::Form::angles, true,
     "2 \\sin(\\theta_k/2)", "2 sin(theta_k / 2)", true, bounds::share::spectral,
     bounds::least::spectral},
};

// The row of `name` (whole string, byte for byte) among all nine metrics, or
// among the eight original ones; null when none matches.
inline const Metric* find_metric(const std::string& name, bool original) {
  for (const Metric& m : metric_table) {
    if (name == m.name) return (m.original || !original) ? &m : nullptr;
  }
  return nullptr;
}

// std::invalid_argument naming the metrics of that set.
[[noreturn]] inline void fail_unknown_metric(const std::string& name, bool original) {
  std::string message = "unknown metric \"" + name + "\"; expected one of ";
  bool first = true;
  for (const Metric& m : metric_table) {
    if (original && !m.original) continue;
    if (!first) message += ", ";
    message += "\"";
    message += m.name;
    message += "\"";
    first = false;
  }
  throw std::invalid_argument(message);
}

// The row of one of the nine names, before any pair is computed.
inline const Metric& checked_metric(const std::string& name) {
  const Metric* metric = find_metric(name, false);
  if (metric == nullptr) fail_unknown_metric(name, false);
  return *metric;
}

inline std::vector<std::string> metric_names() {
  std::vector<std::string> out;
  for (const Metric& m : metric_table) out.push_back(m.name);
  return out;
}

}  // namespace velmora

#endif
