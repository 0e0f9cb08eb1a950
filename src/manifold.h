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
// Nothing here knows R: Armadillo objects in, exceptions out. The includer
// brings Armadillo in as the build configures it.
#ifndef VELMORA_MANIFOLD_H
#define VELMORA_MANIFOLD_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "accurate.h"
#include "threads.h"

namespace velmora {
namespace manifold {

const char* const decomposition_failed = "svd(): decomposition failed";

// The pair's decomposition (see the top of the file); theta in no order.
struct Pair {
  arma::mat A, Q;
  arma::vec theta;
  // angles of pi/2 (to the double): their direction of Y is orthogonal to
  // all of X, and the geodesic towards it is not unique
  std::size_t orthogonal = 0;
};

// One Newton step towards the nearest orthonormal basis of the same span,
// B (3I - B'B) / 2: it squares the deviation from orthonormality, so that a
// basis within the input tolerance (1.5e-8) comes out orthonormal to the
// rounding, and the Karcher steps do not add up their rounding.
inline void polish(arma::mat& B) {
  arma::mat C = B.t() * B;
  C *= -0.5;
  C.diag() += 1.5;
  B = B * C;
}

// Column j of B times d[j]. (Plain products and loops throughout this file:
// each distinct Armadillo expression is a template of its own, and they
// would add up to most of the library's size.)
inline void scale_columns(arma::mat& B, const arma::vec& d) {
  for (arma::uword j = 0; j < B.n_cols; ++j) B.col(j) *= d(j);
}

// (X A cos tΘ + Q sin tΘ) A', polished: the exp map of Q tΘ A' at X (for Q's
// columns orthonormal and orthogonal to X, A orthogonal).
inline void point(const arma::mat& X, const arma::mat& A, const arma::mat& Q,
                  const arma::vec& theta, double t, arma::mat& out) {
  arma::vec c(theta.n_elem), s(theta.n_elem);
  for (arma::uword i = 0; i < theta.n_elem; ++i) {
    c(i) = std::cos(t * theta(i));
    s(i) = std::sin(t * theta(i));
  }
  arma::mat XA = X * A, Qs = Q;
  scale_columns(XA, c);
  scale_columns(Qs, s);
  XA += Qs;
  out = XA * A.t();
  polish(out);
}

// Working memory reused from pair to pair (one per thread).
class Maps {
 public:
  // X, Y: n x p, orthonormal columns, the same n and p.
  void decompose(const arma::mat& X, const arma::mat& Y, Pair& out) {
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
  void log(const arma::mat& X, const arma::mat& Y, Pair& pair, arma::mat& out) {
    decompose(X, Y, pair);
    scaled_ = pair.Q;
    scale_columns(scaled_, pair.theta);
    out = scaled_ * pair.A.t();
  }

  // The exp map at X of the tangent V (n x p, X'V = 0): with V = U S W',
  // (X W cos S + U sin S) W', whose columns are orthonormal.
  void exp(const arma::mat& X, const arma::mat& V, arma::mat& out) {
    if (X.n_rows != V.n_rows || X.n_cols != V.n_cols) {
      throw std::invalid_argument("the basis and the tangent must have the same size");
    }
    if (!arma::svd_econ(U_, s_, W_, V)) throw std::runtime_error(decomposition_failed);
    point(X, W_, U_, s_, 1.0, out);
  }

 private:
  arma::mat M_, U_, W_, Z_, ZW_, Zk_, Qk_, G_, Uk_, K_, scaled_;
  arma::vec s_, sk_;
};

// The point at fraction t of the geodesic that `pair` describes from X.
inline arma::mat geodesic_point(const arma::mat& X, const Pair& pair, double t) {
  arma::mat out;
  point(X, pair.A, pair.Q, pair.theta, t, out);
  return out;
}

// Weights scaled to sum to 1; the caller has checked them (finite,
// non-negative, not all 0, one per basis).
inline std::vector<double> normalised(const std::vector<double>& w) {
  double total = 0.0;
  for (double x : w) total += x;
  std::vector<double> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) out[i] = w[i] / total;
  return out;
}

// The bases of a set: at least one, all n x p.
inline void check_set(const std::vector<arma::mat>& data, const std::vector<double>& w) {
  if (data.empty()) throw std::invalid_argument("the set must hold at least one basis");
  if (w.size() != data.size()) throw std::invalid_argument("one weight per basis is needed");
  for (const arma::mat& X : data) {
    if (X.n_rows != data[0].n_rows || X.n_cols != data[0].n_cols) {
      throw std::invalid_argument("the bases must all have the same size");
    }
  }
}

// The extrinsic mean: the span of the top p eigenvectors of sum w_i X_i X_i',
// the top p left singular vectors of [sqrt(w_1) X_1, ..., sqrt(w_N) X_N],
// with no n x n matrix formed.
inline arma::mat chordal_mean(const std::vector<arma::mat>& data, const std::vector<double>& w) {
  check_set(data, w);
  const std::vector<double> v = normalised(w);
  const arma::uword n = data[0].n_rows, p = data[0].n_cols;
  if (static_cast<double>(n) * p * data.size() > 4294967295.0) {
    throw std::length_error("Mat::init(): requested size is too large");
  }
  arma::mat side(n, p * static_cast<arma::uword>(data.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    side.cols(i * p, i * p + p - 1) = data[i];
    side.cols(i * p, i * p + p - 1) *= std::sqrt(v[i]);
  }
  arma::mat U, V;
  arma::vec s;
  if (!arma::svd_econ(U, s, V, side, 'l')) throw std::runtime_error(decomposition_failed);
  return U.head_cols(p);
}

struct Mean {
  arma::mat basis;
  int iterations = 0;
  double gradient = 0.0;  // the norm of the mean log map at `basis`
  bool converged = false;
  // bases with some direction orthogonal to the whole of the mean, whose
  // log map there is not unique
  std::size_t orthogonal = 0;
};

// The weighted mean of the log maps at `at` (weights summing to 1), on
// `threads` threads. The bases go in fixed chunks whose sums are added in
// chunk order, so the bits do not depend on the thread count.
inline arma::mat mean_log(const arma::mat& at, const std::vector<arma::mat>& data,
                          const std::vector<double>& v, int threads, std::size_t& orthogonal) {
  const std::size_t chunk = 16, tasks = (data.size() + chunk - 1) / chunk;
  std::vector<arma::mat> sums(tasks);
  std::vector<std::size_t> counts(tasks, 0);
  threads::run(tasks, threads, [&]() {
    return [&, maps = Maps(), pair = Pair(), V = arma::mat()](std::size_t task) mutable {
      arma::mat& sum = sums[task];
      sum.zeros(at.n_rows, at.n_cols);
      const std::size_t stop = std::min(data.size(), (task + 1) * chunk);
      for (std::size_t i = task * chunk; i < stop; ++i) {
        if (v[i] == 0.0) continue;
        maps.log(at, data[i], pair, V);
        sum += v[i] * V;
        if (pair.orthogonal > 0) ++counts[task];
      }
    };
  });
  arma::mat G(at.n_rows, at.n_cols, arma::fill::zeros);
  orthogonal = 0;
  for (std::size_t task = 0; task < tasks; ++task) {
    G += sums[task];
    orthogonal += counts[task];
  }
  // Each log's rounding leaves it a little outside the tangent space at
  // `at`, alike for all of them; only the tangent part is the gradient.
  const arma::mat normal = at.t() * G;
  G -= at * normal;
  return G;
}

// The Riemannian centre of mass under the geodesic metric: from the chordal
// mean, steps along the mean log map until its norm is below tol, or maxit
// steps were taken. The first step is always taken (maxit permitting): the
// chordal mean of nearly identical bases is only as sharp as an SVD of
// them all, a few units of rounding, which may be much of their spread;
// one step brings it to the rounding of the log maps.
inline Mean karcher_mean(const std::vector<arma::mat>& data, const std::vector<double>& w,
                         double tol, int maxit, int threads) {
  Mean out;
  out.basis = chordal_mean(data, w);
  const std::vector<double> v = normalised(w);
  Maps maps;
  arma::mat next;
  for (int k = 0;; ++k) {
    const arma::mat G = mean_log(out.basis, data, v, threads, out.orthogonal);
    out.iterations = k;
    out.gradient = arma::norm(G, "fro");
    out.converged = out.gradient < tol;
    if ((out.converged && k > 0) || k >= maxit) return out;
    maps.exp(out.basis, G, next);
    out.basis = next;
  }
}

}  // namespace manifold
}  // namespace velmora

#endif
