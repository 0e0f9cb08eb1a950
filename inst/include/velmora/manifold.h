// The Grassmann manifold's own operations on orthonormal bases: the log map
// (the tangent at X that points to span Y, as long as the geodesic between
// them), the exp map, points of the shortest geodesic, and the chordal and
// Karcher (Riemannian) means of a set.
//
// Every one of them rests on one decomposition of a pair: with Θ the
// principal angles there is a rotation B of Y's basis with
//   Y B = X A cos Θ + Q sin Θ,
// A orthogonal and Q's columns orthonormal and orthogonal to X. The log
// map is Q Θ A', the geodesic's point at t is (X A cos tΘ + Q sin tΘ) A'.
// As for the angles themselves, the vectors of angles below pi/4 come from
// the part of Y orthogonal to X (its singular vectors are sharp where the
// cosines of X'Y all round to 1), the others from X'Y.
//
// Complex bases (arma::cx_mat) take the same steps, transposes conjugated:
// every step is a template over the element type, so that real bases keep
// their code as it was.
//
// Nothing here knows R: Armadillo objects in, exceptions out. The includer
// brings Armadillo in as the build configures it.
#ifndef VELMORA_MANIFOLD_H
#define VELMORA_MANIFOLD_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "config.h"
#include "accurate.h"
#include "threads.h"

namespace velmora {
namespace manifold {

const char* const decomposition_failed = "svd(): decomposition failed";

// The pair's decomposition (see the top of the file); theta in no order.
template <typename eT>
struct BasicPair {
  arma::Mat<eT> A, Q;
  arma::vec theta;
  // angles of pi/2 (to the double): their direction of Y is orthogonal to
  // all of X, and the geodesic towards it is not unique
  std::size_t orthogonal = 0;
};
typedef BasicPair<double> Pair;
typedef BasicPair<std::complex<double>> ComplexPair;

// One Newton step towards the nearest orthonormal basis of the same span,
// B (3I - B'B) / 2: it squares the deviation from orthonormality, so that a
// basis within the input tolerance (1.5e-8) comes out orthonormal to the
// rounding, and the Karcher steps do not add up their rounding.
template <typename eT>
inline void polish(arma::Mat<eT>& B) {
  arma::Mat<eT> C = B.t() * B;
  C *= -0.5;
  C.diag() += 1.5;
  B = B * C;
}

// Column j of B times d[j]. (Plain products and loops throughout this file:
// each distinct Armadillo expression is a template of its own, and they
// would add up to most of the library's size.)
template <typename eT>
inline void scale_columns(arma::Mat<eT>& B, const arma::vec& d) {
  for (arma::uword j = 0; j < B.n_cols; ++j) B.col(j) *= d(j);
}

// (X A cos tΘ + Q sin tΘ) A', polished: the exp map of Q tΘ A' at X (for Q's
// columns orthonormal and orthogonal to X, A orthogonal).
template <typename eT>
inline void point(const arma::Mat<eT>& X, const arma::Mat<eT>& A, const arma::Mat<eT>& Q,
                  const arma::vec& theta, double t, arma::Mat<eT>& out) {
  arma::vec c(theta.n_elem), s(theta.n_elem);
  for (arma::uword i = 0; i < theta.n_elem; ++i) {
    c(i) = std::cos(t * theta(i));
    s(i) = std::sin(t * theta(i));
  }
  arma::Mat<eT> XA = X * A, Qs = Q;
  scale_columns(XA, c);
  scale_columns(Qs, s);
  XA += Qs;
  out = XA * A.t();
  polish(out);
}

// Working memory reused from pair to pair (one per thread).
template <typename eT>
class BasicMaps {
  typedef arma::Mat<eT> Matrix;

 public:
  // X, Y: n x p, orthonormal columns, the same n and p.
  void decompose(const Matrix& X, const Matrix& Y, BasicPair<eT>& out) {
    if (X.n_rows != Y.n_rows || X.n_cols != Y.n_cols) {
      throw std::invalid_argument("the two bases must have the same size");
    }
    const arma::uword n = X.n_rows, p = X.n_cols;
    M_ = X.t() * Y;
    if (!arma::svd_econ(U_, s_, W_, M_)) throw std::runtime_error(decomposition_failed);
    // cosines descending: those above 1/sqrt(2) belong to angles below pi/4
    arma::uword k = 0;
    while (k < p && s_(k) * s_(k) > 0.5) ++k;
    // the part of Y orthogonal to X, in the directions of M's vectors
    Z_ = Y;
    Z_ -= X * M_;
    ZW_ = Z_ * W_;
    out.A.set_size(p, p);
    out.Q.set_size(n, p);
    out.theta.set_size(p);
    out.orthogonal = 0;
    for (arma::uword i = k; i < p; ++i) {
      const double sine = arma::norm(ZW_.col(i));
      const double cosine = std::max(s_(i), 0.0);
      out.A.col(i) = U_.col(i);
      out.theta(i) = std::atan2(sine, cosine);
      out.Q.col(i) = ZW_.col(i);
      if (sine > 0.0) out.Q.col(i) /= sine;
      if (out.theta(i) >= accurate::half_pi) ++out.orthogonal;
    }
    if (k == 0) return;
    // the small angles: the orthogonal part of Y's directions that make
    // them, Z W_k = Q_k S G', gives sines and Q; X'Y W_k G = U_k C_k G gives A
    Zk_ = ZW_.cols(0, k - 1);
    if (!arma::svd_econ(Qk_, sk_, G_, Zk_)) throw std::runtime_error(decomposition_failed);
    Uk_ = U_.cols(0, k - 1);
    scale_columns(Uk_, s_);
    K_ = Uk_ * G_;
    for (arma::uword j = 0; j < k; ++j) {
      const double cosine = arma::norm(K_.col(j));
      out.A.col(j) = K_.col(j);
      out.A.col(j) /= cosine;
      out.theta(j) = std::atan2(sk_(j), cosine);
      out.Q.col(j) = Qk_.col(j);
    }
  }

  // The log map at X of span Y, in X's basis: Q Θ A'.
  void log(const Matrix& X, const Matrix& Y, BasicPair<eT>& pair, Matrix& out) {
    decompose(X, Y, pair);
    scaled_ = pair.Q;
    scale_columns(scaled_, pair.theta);
    out = scaled_ * pair.A.t();
  }

  // The exp map at X of the tangent V (n x p, X'V = 0): with V = U S W',
  // (X W cos S + U sin S) W', whose columns are orthonormal.
  void exp(const Matrix& X, const Matrix& V, Matrix& out) {
    if (X.n_rows != V.n_rows || X.n_cols != V.n_cols) {
      throw std::invalid_argument("the basis and the tangent must have the same size");
    }
    if (!arma::svd_econ(U_, s_, W_, V)) throw std::runtime_error(decomposition_failed);
    point(X, W_, U_, s_, 1.0, out);
  }

 private:
  Matrix M_, U_, W_, Z_, ZW_, Zk_, Qk_, G_, Uk_, K_, scaled_;
  arma::vec s_, sk_;
};
typedef BasicMaps<double> Maps;
typedef BasicMaps<std::complex<double>> ComplexMaps;

// The point at fraction t of the geodesic that `pair` describes from X.
template <typename eT>
inline arma::Mat<eT> geodesic_point(const arma::Mat<eT>& X, const BasicPair<eT>& pair, double t) {
  arma::Mat<eT> out;
  point(X, pair.A, pair.Q, pair.theta, t, out);
  return out;
}

// Weights scaled to sum to 1; the caller has checked them (finite,
// non-negative, not all 0, one per basis). They are first brought to the
// largest's binade by a power of 2, which is exact, so that no sum of
// finite weights overflows and ordinary weights keep their bits.
inline std::vector<double> normalised(const std::vector<double>& w) {
  double largest = 0.0;
  for (double x : w) largest = std::max(largest, x);
  const int shift = largest > 0.0 ? std::ilogb(largest) : 0;
  std::vector<double> out(w.size());
  double total = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    out[i] = std::ldexp(w[i], -shift);
    total += out[i];
  }
  for (double& x : out) x /= total;
  return out;
}

// The bases of a set: at least one, all n x p.
template <typename eT>
inline void check_set(const std::vector<arma::Mat<eT>>& data, const std::vector<double>& w) {
  if (data.empty()) throw std::invalid_argument("the set must hold at least one basis");
  if (w.size() != data.size()) throw std::invalid_argument("one weight per basis is needed");
  for (const arma::Mat<eT>& X : data) {
    if (X.n_rows != data[0].n_rows || X.n_cols != data[0].n_cols) {
      throw std::invalid_argument("the bases must all have the same size");
    }
  }
}

// The bases side by side go in blocks of `bases` each: about a tenth of a
// second of decomposition, so that an interrupt is taken between them, and
// at least 2n columns, so that the n carried from block to block are at
// most a third of each. A set that fits one block is one decomposition.
struct ChordalPlan {
  std::size_t bases = 0;      // per block
  double columns = 0.0;       // of the largest block's matrix
  double bytes = 0.0;         // the most memory held at once, roughly
};

inline ChordalPlan chordal_plan(double n, double p, double N) {
  ChordalPlan plan;
  const double wanted = std::max(2.0 * n, std::min(2.7e8 / (n * n), 1.6e7 / n));
  plan.bases = static_cast<std::size_t>(std::max(1.0, std::min(N, std::floor(wanted / p))));
  const double block = static_cast<double>(plan.bases) * p;
  // the carried part: the left singular vectors times the values so far
  plan.columns = block + (N * p > block ? std::min(n, N * p - block) : 0.0);
  const double m = plan.columns, k = std::min(n, m);
  // the block's matrix, the copy that the decomposition works on, U and
  // the carried part, and the decomposition's workspace
  plan.bytes = 8.0 * (2.0 * n * m + 2.0 * n * k + 128.0 * (n + m));
  return plan;
}

// The extrinsic mean: the span of the top p eigenvectors of sum w_i X_i X_i',
// the top p left singular vectors of A = [sqrt(w_1) X_1, ..., sqrt(w_N) X_N],
// with no n x n matrix formed. A large set goes in blocks: for A = [A1, A2]
// with A1 = U1 S1 V1', A A' = [U1 S1, A2] [U1 S1, A2]', so the left singular
// vectors and values of the blocks so far are carried as U1 S1.
template <typename eT>
inline arma::Mat<eT> chordal_mean(const std::vector<arma::Mat<eT>>& data,
                                  const std::vector<double>& w) {
  check_set(data, w);
  const std::vector<double> v = normalised(w);
  const arma::uword n = data[0].n_rows, p = data[0].n_cols;
  const ChordalPlan plan = chordal_plan(n, p, static_cast<double>(data.size()));
  if (static_cast<double>(n) * plan.columns > 4294967295.0) {
    throw std::length_error("Mat::init(): requested size is too large");
  }
  arma::Mat<eT> U, V, side, carried;
  arma::vec s;
  for (std::size_t first = 0; first < data.size(); first += plan.bases) {
    threads::poll_interrupt();
    const std::size_t last = std::min(data.size(), first + plan.bases);
    const arma::uword c = carried.n_cols;
    side.set_size(n, c + p * static_cast<arma::uword>(last - first));
    if (c > 0) side.head_cols(c) = carried;
    for (std::size_t i = first; i < last; ++i) {
      const arma::uword at = c + static_cast<arma::uword>(i - first) * p;
      side.cols(at, at + p - 1) = data[i];
      side.cols(at, at + p - 1) *= std::sqrt(v[i]);
    }
    if (!arma::svd_econ(U, s, V, side, 'l')) throw std::runtime_error(decomposition_failed);
    if (last == data.size()) break;
    carried = U;
    scale_columns(carried, s);
  }
  return U.head_cols(p);
}

template <typename eT>
struct BasicMean {
  arma::Mat<eT> basis;
  int iterations = 0;
  double gradient = 0.0;  // the norm of the mean log map at `basis`
  bool converged = false;
  // the norm stopped falling at its rounding level, above `tol` or with
  // `tol` below that level
  bool stalled = false;
  double rounding = 0.0;  // that level, at `basis`
  // bases with some direction orthogonal to the whole of the mean, whose
  // log map there is not unique
  std::size_t orthogonal = 0;
};
typedef BasicMean<double> Mean;

// The weighted mean of the log maps at a point, the tangent part, and what
// the rounding level of its norm takes.
template <typename eT>
struct MeanLog {
  arma::Mat<eT> G;
  double spread = 0.0;  // the weighted mean of the squared distances
  std::size_t orthogonal = 0;
};

// The weighted mean of the log maps at `at` (weights summing to 1), on
// `threads` threads. The bases go in fixed chunks whose sums are added in
// chunk order, so the bits do not depend on the thread count.
template <typename eT>
inline void mean_log(const arma::Mat<eT>& at, const std::vector<arma::Mat<eT>>& data,
                     const std::vector<double>& v, int threads, MeanLog<eT>& out) {
  const std::size_t chunk = 16, tasks = (data.size() + chunk - 1) / chunk;
  std::vector<arma::Mat<eT>> sums(tasks);
  std::vector<double> squares(tasks, 0.0);
  std::vector<std::size_t> counts(tasks, 0);
  threads::run(tasks, threads, [&]() {
    return [&, maps = BasicMaps<eT>(), pair = BasicPair<eT>(),
            V = arma::Mat<eT>()](std::size_t task) mutable {
      arma::Mat<eT>& sum = sums[task];
      sum.zeros(at.n_rows, at.n_cols);
      const std::size_t stop = std::min(data.size(), (task + 1) * chunk);
      for (std::size_t i = task * chunk; i < stop; ++i) {
        if (v[i] == 0.0) continue;
        maps.log(at, data[i], pair, V);
        sum += v[i] * V;
        squares[task] += v[i] * arma::dot(pair.theta, pair.theta);
        if (pair.orthogonal > 0) ++counts[task];
      }
    };
  });
  arma::Mat<eT>& G = out.G;
  G.zeros(at.n_rows, at.n_cols);
  out.orthogonal = 0;
  out.spread = 0.0;
  for (std::size_t task = 0; task < tasks; ++task) {
    G += sums[task];
    out.orthogonal += counts[task];
    out.spread += squares[task];
  }
  // Each log's rounding leaves it a little outside the tangent space at
  // `at`, alike for all of them; only the tangent part is the gradient.
  const arma::Mat<eT> normal = at.t() * G;
  G -= at * normal;
}

// The norm of the mean log map that rounding alone leaves: a few units of
// eps per column of the logs, more for distant bases. Measured at the
// converged means of sets near and far, the norm settles at a third to
// two thirds of this.
inline double rounding_level(arma::uword p, double spread) {
  return 2.220446049250313e-16 * std::sqrt(static_cast<double>(p)) * (1.0 + std::sqrt(spread));
}

// Steps without a new smallest norm after which the iteration is taken to
// be at its rounding level (when the smallest is within `near_rounding`
// times that level): away from it, each step cuts the norm by a factor.
const int stall_steps = 3;
const double near_rounding = 8.0;

// The memory of the Karcher iteration besides the chordal start: the chunk
// sums, and each thread's log maps.
inline double karcher_bytes(double n, double p, double N, int threads) {
  return 8.0 * (n * p * std::ceil(N / 16.0) + threads * (10.0 * n * p + 8.0 * p * p) + 4.0 * n * p);
}

// The Riemannian centre of mass under the geodesic metric: from the chordal
// mean, steps along the mean log map until its norm is below tol, or maxit
// steps were taken, or the norm no longer falls: `stall_steps` steps with
// no new smallest, the smallest near its rounding level. Below `tol` does
// not count where `tol` is itself below that level: the norm there is
// rounding, and one under `tol` is chance. The first step is always taken
// (maxit permitting): the chordal mean of nearly identical bases is only
// as sharp as an SVD of them all, a few units of rounding, which may be
// much of their spread; one step brings it to the rounding of the log maps.
template <typename eT>
inline BasicMean<eT> karcher_mean(const std::vector<arma::Mat<eT>>& data,
                                  const std::vector<double>& w, double tol, int maxit,
                                  int threads) {
  BasicMean<eT> out;
  out.basis = chordal_mean(data, w);
  const std::vector<double> v = normalised(w);
  BasicMaps<eT> maps;
  MeanLog<eT> m;
  arma::Mat<eT> next;
  double smallest = std::numeric_limits<double>::infinity();
  int since = 0;
  for (int k = 0;; ++k) {
    threads::poll_interrupt();
    mean_log(out.basis, data, v, threads, m);
    out.iterations = k;
    out.orthogonal = m.orthogonal;
    out.gradient = arma::norm(m.G, "fro");
    out.rounding = rounding_level(out.basis.n_cols, m.spread);
    out.converged = out.gradient == 0.0 || (out.gradient < tol && tol >= out.rounding);
    if (out.gradient < smallest) {
      smallest = out.gradient;
      since = 0;
    } else {
      ++since;
    }
    out.stalled = !out.converged && since >= stall_steps &&
                  smallest <= near_rounding * out.rounding;
    if ((out.converged && k > 0) || out.stalled || k >= maxit) return out;
    maps.exp(out.basis, m.G, next);
    out.basis = next;
  }
}

}  // namespace manifold
}  // namespace velmora

#endif
