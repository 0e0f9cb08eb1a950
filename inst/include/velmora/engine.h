// The one engine: principal angles in either precision and the distance
// of one pair, the working memory kept from pair to pair. Inputs arrive as
// Armadillo objects, failures leave as exceptions.
#ifndef VELMORA_ENGINE_H
#define VELMORA_ENGINE_H

#include "config.h"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "accurate.h"
#include "complex.h"
#include "crmath.h"
#include "errors.h"
#include "householder.h"
#include "metrics.h"
#include "product.h"
#include "residual.h"
#include "shortcuts.h"
#include "singular_values.h"
#include "small_svd.h"

namespace velmora {
namespace detail {

// ---- principal angles ----------------------------------------------------

// Whether b's bits are below a's at the first of the n entries where they
// differ (false where none does): the order that makes a pair's sums the
// same whichever way round it comes.
inline bool bits_below(const double* b, const double* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t u, v;
    std::memcpy(&u, a + i, sizeof u);
    std::memcpy(&v, b + i, sizeof v);
    if (u != v) return v < u;
  }
  return false;
}

// The one path every angle and distance takes. It holds the first basis of
// the current row and the working memory of the products and the
// decompositions, reused from pair to pair.
class Engine {
  typedef arma::blas_int blas_int;
  typedef shortcut::Form Form;

 public:
  // Complex bases (held as [Re; Im]) take double precision's path alone.
  explicit Engine(Arithmetic arithmetic = Arithmetic())
      : accurate_(arithmetic.accurate), complex_(arithmetic.accurate && arithmetic.complex) {}

  // The caller keeps X alive while the row's pairs are computed.
  void set_row(const arma::mat& X) {
    X_ = &X;
    turned_of_ = nullptr;
  }

  // Angles between the row's basis and Y, into angles(). `product`, when
  // given, is X'Y already formed (p1 x p2, column-major).
  void compute(const arma::mat& Y, const double* product = nullptr) {
    run(Y, product, Form::angles);
  }

  // The distance between the row's basis and Y under `metric`; in double
  // precision through a form of the metric that needs less than every
  // angle, where that is as accurate.
  // For complex bases `im`, when given with `product`, is Im X^H Y as
  // complex::imaginary() forms it (p1 x p2, column-major).
  double distance(const arma::mat& Y, const Metric& metric, const double* product = nullptr,
                  const double* im = nullptr) {
    im_ = im;
    if (run(Y, product, accurate_ ? metric.form : Form::angles)) return direct_;
    const Kernel kernel = accurate_ ? metric.accurate : metric.single;
    const arma::uword k = n_angles();
    return kernel(angles(), k, static_cast<int>(k));
  }

  // Chordal in double straight from X'Y (p1 x p2), where f = ||X'Y||^2
  // allows it: the bits the full path gives, without its set-up.
  bool quick_chordal(const double* product, std::size_t p1, std::size_t p2, double& d) const {
    if (!accurate_ || complex_) return false;
    // the sum of the full path, which takes the basis of more columns
    // first: with Y the wider it reads X'Y transposed, so that pair goes
    // the full way
    if (p1 < p2) return false;
    const double f = sum_squares(product, p1, p2);
    return shortcut::chordal(f, p2, d);
  }

  bool is_complex() const { return complex_; }

  // Chordal of complex bases from the blocks' Re and Im X^H Y (see
  // distance()), where ||M||_F^2 allows it: the bits of the full path.
  bool quick_complex_chordal(const double* re, const double* im, std::size_t p1,
                             std::size_t p2, double& d) const {
    if (!complex_ || p1 < p2 || p2 == 0) return false;
    const double f = sum_squares(re, p1, p2) + sum_squares(im, p1, p2);
    return f <= std::numeric_limits<double>::max() && shortcut::chordal(f, p2, d);
  }

  const double* angles() const { return angles_.data(); }
  arma::uword n_angles() const { return static_cast<arma::uword>(angles_.size()); }

 private:
  // X'Y, then the angles, or (true) the distance in direct_.
  bool run(const arma::mat& Y, const double* product, Form form) {
    if (complex_) return complex_pair(Y, product, form);
    const arma::mat& X = *X_;
    const arma::uword p1 = X.n_cols, p2 = Y.n_cols;
    // Armadillo checks the inner dimensions itself; its size message
    // differs between builds, so the element limit is tested here first.
    if (X.n_rows == Y.n_rows &&
        too_many_elements(static_cast<double>(p1), static_cast<double>(p2))) {
      fail_logic(size_too_large);
    }
    if (X.n_rows != Y.n_rows) {
      // Armadillo's own size error, as it has always been given (an empty
      // stand-in for X' keeps clear of transposing an empty basis)
      const arma::mat Xt(p1, X.n_rows, arma::fill::none);
      M_ = Xt * Y;
    }
    if (accurate_) {
      // Both orders of a pair give the same bits: it is taken as (A, B), A
      // (first_) the basis of more columns, and X'Y read transposed when A is Y (each
      // entry of a product is the same sum either way round). On a tie the
      // first by its bytes comes first, decided only once a step needs it
      // (see orient()): the steps before are the same either way round.
      const bool swap = p1 < p2;
      first_ = swap ? &Y : &X;
      second_ = swap ? &X : &Y;
      tie_ = p1 == p2;
      M_.set_size(first_->n_cols, second_->n_cols);
      if (X.n_elem == 0 || Y.n_elem == 0) {
        M_.zeros();  // an empty sum is 0
      } else if (product != nullptr) {
        // entry (a, b) of A'B at a * sa + b * sb of X'Y
        const arma::uword sa = swap ? p1 : 1, sb = swap ? 1 : p1;
        const arma::uword ra = M_.n_rows, cb = M_.n_cols;
        double* m = M_.memptr();
        for (arma::uword b = 0; b < cb; ++b)
          for (arma::uword a = 0; a < ra; ++a) m[a + b * ra] = product[a * sa + b * sb];
      } else {
        product::multiply_pair(first_->memptr(), first_->n_rows, first_->n_cols,
                               second_->memptr(), second_->n_cols, M_.memptr(), packed_);
      }
      return accurate_pair(form);
    }
    M_.set_size(p1, p2);
    if (X.n_elem == 0 || Y.n_elem == 0) {
      M_.zeros();
    } else if (product != nullptr) {
      std::copy(product, product + M_.n_elem, M_.memptr());
    } else {
      product::multiply_pair(X.memptr(), X.n_rows, p1, Y.memptr(), p2, M_.memptr(), packed_);
    }
    singular_values(M_, s_);
    const arma::uword k = s_.size();
    angles_.resize(k);
    for (arma::uword i = 0; i < k; ++i) {
      const double s = elem(s_.data(), k, i);
      const double angle = (s > 1.0) ? 0.0 : A(s);
      if (i >= angles_.size()) fail_logic(index_out_of_bounds);
      angles_[i] = angle;
    }
    return false;
  }

  // The pair's own order on a tie of columns, once a step depends on it:
  // B first when its bits are below A's at the first entry where they
  // differ (nearly always the first), M then transposed in place.
  void orient() {
    if (!tie_) return;
    tie_ = false;
    const bool swap = bits_below(second_->memptr(), first_->memptr(), first_->n_elem);
    // selects rather than a branch: the order is as often one as the
    // other, so a branch on it would be mispredicted as often
    const arma::mat* x = first_;
    const arma::mat* y = second_;
    first_ = swap ? y : x;
    second_ = swap ? x : y;
    const arma::uword p = M_.n_rows;
    if (p > 1 && swap) {
      double* m = M_.memptr();
      for (arma::uword j = 1; j < p; ++j)
        for (arma::uword i = 0; i < j; ++i) std::swap(m[i + j * p], m[j + i * p]);
    }
  }

  // ||M||_F^2, summed in an order that transposing a square M keeps: the
  // diagonal, then each pair of mirrored entries (their sum is the same
  // either way round).
  double frobenius2() const { return sum_squares(M_.memptr(), M_.n_rows, M_.n_cols); }

  static double sum_squares(const double* m, std::size_t r, std::size_t c) {
    if (r != c) return householder::dot(m, m, r * c);
    double f = 0.0;
    for (std::size_t i = 0; i < r; ++i) f += m[i + i * r] * m[i + i * r];
    for (std::size_t j = 1; j < r; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const double u = m[i + j * r], v = m[j + i * r];
        f += u * u + v * v;
      }
    }
    return f;
  }

  // Double precision on the pair (X, Y) = (A, B), X with at least Y's
  // columns. Cosines (singular values of M = X'Y) fix the angles from pi/4
  // up, sines (singular values of the part B of Y orthogonal to X) those
  // below. f = ||M||_F^2 bounds the largest
  // cosine: sigma_max^2 lies in [f / k, f], so often one of the two sets is
  // known to be unneeded before any decomposition.
  bool accurate_pair(Form form) {
    const std::size_t p1 = first_->n_cols, p2 = second_->n_cols, k = std::min(p1, p2);
    const double f = frobenius2();
    angles_.resize(k);
    bool have_cosines = false, sines = false;
    if (!(f <= std::numeric_limits<double>::max())) {
      // not finite: the decomposition decides (and fails on NaN and Inf)
      cosines();
      have_cosines = true;
      sines = accurate::needs_sines(s_.data(), k);
    } else if (form == Form::chordal && shortcut::chordal(f, k, direct_)) {
      return true;
    } else if (shortcut::uses_determinant(form) && k > 0 && f <= 1.0 && determinant_form(form)) {
      return true;
    } else if (f <= 0.5) {
      sines = false;
    } else if (2.0 * f > static_cast<double>(k)) {
      sines = true;
    } else {
      cosines();
      have_cosines = true;
      sines = accurate::needs_sines(s_.data(), k);
    }
    if (!sines) {
      if (!have_cosines) cosines();
      accurate::combine(s_.data(), k, nullptr, 0, angles_.data());
      return false;
    }
    orient();
    const arma::mat& X = *first_;
    const arma::mat& Y = *second_;
    const std::size_t n = X.n_rows, pl = X.n_cols;
    // B, as formed, carries the rounding of L'S and the orthogonality error
    // of L in a part L D within the span of L. That part is orthogonal to
    // the true B, so it moves a sine s only by about ||D||^2 / s, and the
    // sum of squares by ||D||^2: it matters only for sines near ||D||, where
    // a second projection (B - L (L'B)) removes it.
    const double d2 = error_bound(n, pl, k);
    if (form == Form::chordal) {
      // its singular values are the sines: chordal = ||B||_F, where that
      // part is far below it (relatively 2^-47) and the plain sum of
      // squares has kept its range
      const double t = orthogonal_part(X, Y, false);
      if (t >= 1e-280 && t >= d2 * 0x1p46) {
        direct_ = std::sqrt(t);
        return true;
      }
      // otherwise from the angles, as they are computed below
    }
    double t = orthogonal_part(X, Y);
    const std::size_t rows = std::min(n, k);
    sb_.resize(rows);
    sines_of_part(t, n, k);
    // the sine of ||D||^2 / s below an eighth of a unit
    if (rows > 0 && sb_[rows - 1] < d2 * 0x1p55) {
      orthogonal_part(X, Y);
      C2_.resize(pl * k);
      product::multiply_pair(X.memptr(), n, pl, B_.data(), k, C2_.data(), packed_);
      B2_.resize(n * k);
      t = residual::form(B_.data(), X.memptr(), n, pl, k, C2_.data(), 1, pl, B2_.data());
      B_.swap(B2_);
      sines_of_part(t, n, k);
    }
    if (t <= 0.5) {
      // every sine at most 1/sqrt(2): every angle at most pi/4
      accurate::from_sines(sb_.data(), rows, k, angles_.data());
      return false;
    }
    if (!have_cosines) cosines();
    accurate::combine(s_.data(), k, sb_.data(), rows, angles_.data());
    return false;
  }

  // A bound on ||D||_F^2 (see above) for bases within the rounding of
  // orthonormal: every entry of D is within about n units of L'S.
  static double error_bound(std::size_t n, std::size_t pl, std::size_t k) {
    const double nd = static_cast<double>(n);
    return nd * nd * static_cast<double>(pl) * static_cast<double>(k) * 0x1p-106;
  }

  // The sines, descending, from B_ (n x k, sum of squares t; overwritten)
  // into sb_: the singular values of R of B, which are B's. Sines far below
  // 1 are scaled up by a power of two first (exactly), so that neither the
  // QR nor the SVD drops them as negligible: angles keep their digits down
  // to the smallest normal numbers.
  void sines_of_part(double t, std::size_t n, std::size_t k) {
    const std::size_t rows = std::min(n, k);
    int e = 0;
    if (!(t >= tiny_sines * tiny_sines)) {
      const double amax = householder::max_abs(B_.data(), n * k);
      if (amax > 0.0 && amax < tiny_sines) {
        std::frexp(amax, &e);
        for (double& b : B_) b = std::ldexp(b, -e);
      }
    }
    householder::qr(B_.data(), n, k, n, T_);
    small_values(B_.data(), rows, k, n, sb_.data());
    if (e != 0) {
      for (double& v : sb_) v = std::ldexp(v, e);
    }
  }

  // 2^-200: sines below it square to where the QR and the SVD (which works
  // on squares) would lose them to underflow.
  static constexpr double tiny_sines = 6.2230152778611417e-61;

  // The cosines, descending, into s_ (svd_failed for a non-finite M).
  void cosines() {
    if (M_.n_rows > 1) orient();
    s_.resize(std::min(M_.n_rows, M_.n_cols));
    small_values(M_.memptr(), M_.n_rows, M_.n_cols, M_.n_rows, s_.data());
  }

  // Singular values of a small matrix: the library's own decomposition at
  // every order, so that the bits do not depend on the BLAS and LAPACK
  // loaded; dgesdd only where the own one declines (it then fails on NaN
  // and Inf as the own one cannot).
  void small_values(const double* A, std::size_t m, std::size_t n, std::size_t lda, double* s) {
    const std::size_t k = std::min(m, n);
    if (k == 0) return;
    if (svd_.values(A, m, n, lda, s)) return;
    W_.set_size(m, n);
    for (std::size_t j = 0; j < n; ++j) std::copy(A + j * lda, A + j * lda + m, W_.colptr(j));
    singular_values(W_, sw_);
    std::copy(sw_.begin(), sw_.end(), s);
  }

  // B = Y - X (X'Y) = Y - X M, the part of Y (which has at most X's
  // columns) orthogonal to X, into B_ (n x k, column-major); its sum of
  // squares returned. keep = false: the sum alone is wanted (B_ may then be
  // left unset).
  double orthogonal_part(const arma::mat& X, const arma::mat& Y, bool keep = true) {
    const std::size_t n = X.n_rows, k = Y.n_cols, pl = X.n_cols;
    if (keep) B_.resize(n * k);
    return residual::form(Y.memptr(), X.memptr(), n, pl, k, M_.memptr(), 1, pl,
                          keep ? B_.data() : nullptr);
  }

  // Binet-Cauchy, Fubini-Study or Martin from the product of the cosines,
  // |det| of the triangular factor of M (taken tall), into direct_.
  bool determinant_form(Form form) {
    if (M_.n_rows > 1) orient();
    const std::size_t p1 = M_.n_rows, p2 = M_.n_cols;
    const bool wide = p1 < p2;
    const std::size_t r = wide ? p2 : p1, k = wide ? p1 : p2;
    T_.resize(r * k);
    if (wide) {
      for (std::size_t j = 0; j < p2; ++j)
        for (std::size_t i = 0; i < p1; ++i) T_[j + i * r] = M_(i, j);
    } else {
      std::copy(M_.memptr(), M_.memptr() + r * k, T_.data());
    }
    householder::qr(T_.data(), r, k, r, LtS_);
    int exponent = 0;
    const double mantissa = shortcut::diagonal_product(T_.data(), k, r, exponent);
    return shortcut::from_determinant(form, mantissa, exponent, k, direct_);
  }

  // Values-only dgesdd on A (which it overwrites) into s, with workspace
  // kept across calls and sized as Armadillo's svd() sizes it; small square
  // matrices take dgesdd's own steps without its set-up, the same bits.
  void singular_values(arma::mat& A, std::vector<double>& s) {
    if (A.n_elem == 0) {
      s.clear();
      return;
    }
    if (!A.is_finite()) fail_runtime(svd_failed);
    if (A.n_rows == A.n_cols && A.n_rows <= static_cast<arma::uword>(small_svd::max_order)) {
      s.resize(A.n_rows);
      small_svd::Solver solver;
      if (solver.values(A.memptr(), static_cast<int>(A.n_rows), s.data())) {
        if (solver.info() != 0) fail_runtime(svd_failed);
        return;
      }
    }
    const double imax = static_cast<double>(std::numeric_limits<blas_int>::max());
    const double rows = A.n_rows, cols = A.n_cols;
    const double mn = std::min(rows, cols), mx = std::max(rows, cols);
    if (mx > imax || 3.0 * mn + std::max(mx, 7.0 * mn) > imax || 8.0 * mn > imax) {
      fail_logic("integer overflow: matrix dimensions are too large for integer "
                 "type used by BLAS and LAPACK");
    }
    char jobz = 'N';
    blas_int m = static_cast<blas_int>(A.n_rows), n = static_cast<blas_int>(A.n_cols);
    const blas_int min_mn = std::min(m, n), max_mn = std::max(m, n);
    blas_int lda = m, ldu = 1, ldvt = 1, info = 0;
    const blas_int lwork_min = 3 * min_mn + std::max(max_mn, 7 * min_mn);
    s.resize(static_cast<std::size_t>(min_mn));
    iwork_.resize(static_cast<std::size_t>(8) * min_mn);
    blas_int lwork = lwork_min;
    if (A.n_elem >= 1024) {
      if (m != query_m_ || n != query_n_) {
        double query = 0.0;
        blas_int lquery = -1;
        arma::lapack::gesdd<double>(&jobz, &m, &n, A.memptr(), &lda, s.data(), dummy_,
                                    &ldu, dummy_, &ldvt, &query, &lquery, iwork_.data(),
                                    &info);
        if (info != 0) fail_runtime(svd_failed);
        query_m_ = m;
        query_n_ = n;
        query_lwork_ = static_cast<blas_int>(query);
      }
      lwork = std::max(query_lwork_, lwork_min);
    }
    if (work_.size() < static_cast<std::size_t>(lwork)) work_.resize(lwork);
    arma::lapack::gesdd<double>(&jobz, &m, &n, A.memptr(), &lda, s.data(), dummy_, &ldu,
                                dummy_, &ldvt, work_.data(), &lwork, iwork_.data(), &info);
    if (info != 0) fail_runtime(svd_failed);
  }

  // Complex bases X and Y, each [Re; Im] of 2n x p: the cosines are the
  // singular values of M = X^H Y, the sines (where some angle lies below
  // pi/4) those of the part of Y outside span(X); each angle from the one
  // its size favours, as for real bases. The pair is taken in one order
  // whichever way round it comes: the basis of more columns first, on a tie
  // the one first by its bits, so that every kind gives a pair the same
  // bits. Re M is the product kernel's X'Y of the stacked bases (the bits
  // of the blocks' packed products), Im M a sum of its own.
  // Whether the complex pair (X, Y) is taken as (Y, X): Y has more
  // columns, or as many and comes first by its bits.
  static bool complex_swap(const arma::mat& X, const arma::mat& Y) {
    const arma::uword p1 = X.n_cols, p2 = Y.n_cols;
    if (p1 != p2) return p1 < p2;
    return bits_below(Y.memptr(), X.memptr(), std::min(X.n_elem, Y.n_elem));
  }

  bool complex_pair(const arma::mat& Y, const double* product, Form form) {
    const arma::mat& X = *X_;
    const arma::uword p1 = X.n_cols;
    if (X.n_rows != Y.n_rows || X.n_rows % 2 != 0) {
      fail_logic("complex bases must have the same, even number of stacked rows");
    }
    const bool swap = complex_swap(X, Y);
    const double* im_given = product == nullptr ? nullptr : im_;
    im_ = nullptr;
    const arma::mat& A = swap ? Y : X;
    const arma::mat& B = swap ? X : Y;
    const std::size_t n = A.n_rows / 2, pa = A.n_cols, k = B.n_cols;
    angles_.resize(k);
    if (k == 0) return false;
    cre_.resize(pa * k);
    cim_.resize(pa * k);
    if (n == 0) {
      std::fill(cre_.begin(), cre_.end(), 0.0);
      std::fill(cim_.begin(), cim_.end(), 0.0);
    } else if (product != nullptr) {
      const std::size_t sa = swap ? p1 : 1, sb = swap ? 1 : p1;
      for (std::size_t b = 0; b < k; ++b)
        for (std::size_t a = 0; a < pa; ++a) cre_[a + b * pa] = product[a * sa + b * sb];
    } else {
      product::multiply_pair(A.memptr(), 2 * n, pa, B.memptr(), k, cre_.data(), packed_);
    }
    if (n > 0 && im_given != nullptr) {
      // the blocks' own Im X^H Y; Im Y^H X is its transpose negated, exactly
      if (swap) {
        for (std::size_t b = 0; b < k; ++b)
          for (std::size_t a = 0; a < pa; ++a) cim_[a + b * pa] = -im_given[a * p1 + b];
      } else {
        std::copy(im_given, im_given + pa * k, cim_.begin());
      }
    } else if (n > 0) {
      complex::halves(A.memptr(), n, pa, ar_, ai_);
      complex::halves(B.memptr(), n, k, br_, bi_);
      cim2_.resize(pa * k);
      product::multiply_pair(ar_.data(), n, pa, bi_.data(), k, cim_.data(), packed_);
      product::multiply_pair(ai_.data(), n, pa, br_.data(), k, cim2_.data(), packed_);
      complex::imaginary(cim_.data(), cim2_.data(), pa * k);
    }
    // chordal from ||M||_F^2 where that is as accurate, as for real bases;
    // otherwise, where some sine is needed, straight from the part of B
    // outside span(A), whose sum of squares it is
    bool have_part = false;
    double t = 0.0;
    const double d2 = error_bound(2 * n, 2 * pa, k);
    if (form == Form::chordal) {
      // in an order that the pair's transpose keeps, as the blocks' quick
      // path sums it
      const double f = sum_squares(cre_.data(), pa, k) + sum_squares(cim_.data(), pa, k);
      if (f <= std::numeric_limits<double>::max() && shortcut::chordal(f, k, direct_)) return true;
      if (f <= std::numeric_limits<double>::max() && 2.0 * f > static_cast<double>(k)) {
        t = complex_part(A, B, n, pa, k);
        have_part = true;
        if (t >= 1e-280 && t >= d2 * 0x1p46) {
          direct_ = std::sqrt(t);
          return true;
        }
      }
    }
    // the cosines
    s_.resize(k);
    complex_values(cre_.data(), cim_.data(), pa, k, pa, s_.data());
    if (!accurate::needs_sines(s_.data(), k)) {
      accurate::combine(s_.data(), k, nullptr, 0, angles_.data());
      return false;
    }
    if (!have_part) t = complex_part(A, B, n, pa, k);
    cs_.resize(k);
    complex_sines(t, n, k);
    // the smallest sines near the rounding that the part carries within
    // span(A) (see accurate_pair): projected a second time
    if (cs_[k - 1] < d2 * 0x1p55) {
      complex_part(A, B, n, pa, k);
      cre2_.resize(pa * k);
      cim2_.resize(pa * k);
      product::multiply_pair(A.memptr(), 2 * n, pa, R_.data(), k, cre2_.data(), packed_);
      product::multiply_pair(turnedA_.data(), 2 * n, pa, R_.data(), k, cim2_.data(), packed_);
      residual::form(R_.data(), A.memptr(), 2 * n, pa, k, cre2_.data(), 1, pa, R_.data());
      t = residual::form(R_.data(), turnedA_.data(), 2 * n, pa, k, cim2_.data(), 1, pa,
                         R_.data());
      complex_sines(t, n, k);
    }
    accurate::combine(s_.data(), k, cs_.data(), k, angles_.data());
    return false;
  }

  // The part of B outside span(A), B_s - A_s Re M + [Im A; -Re A] Im M in
  // stacked form, into R_ (2n x k) through the real residual kernel; its
  // sum of squares returned. turnedA_ keeps [Im A; -Re A].
  double complex_part(const arma::mat& A, const arma::mat& B, std::size_t n, std::size_t pa,
                      std::size_t k) {
    // the row's basis is A for many pairs in turn: turned once for them
    if (turned_of_ != A.memptr() || turnedA_.size() != 2 * n * pa) {
      turnedA_.resize(2 * n * pa);
      complex::turn(A.memptr(), n, pa, turnedA_.data());
      turned_of_ = &A == X_ ? A.memptr() : nullptr;
    }
    ncim_.resize(pa * k);
    for (std::size_t i = 0; i < ncim_.size(); ++i) ncim_[i] = -cim_[i];
    R_.resize(2 * n * k);
    residual::form(B.memptr(), A.memptr(), 2 * n, pa, k, cre_.data(), 1, pa, R_.data());
    return residual::form(R_.data(), turnedA_.data(), 2 * n, pa, k, ncim_.data(), 1, pa,
                          R_.data());
  }

  // The sines, descending, into cs_: the singular values of the complex
  // part in R_ (sum of squares t; overwritten), from its QR's triangle.
  // Sines far below 1 are scaled up by a power of two first (exactly), as
  // for real bases, so that their squares keep clear of underflow.
  void complex_sines(double t, std::size_t n, std::size_t k) {
    int e = 0;
    if (!(t >= tiny_sines * tiny_sines)) {
      const double amax = householder::max_abs(R_.data(), R_.size());
      if (amax > 0.0 && amax < tiny_sines) {
        std::frexp(amax, &e);
        for (double& b : R_) b = std::ldexp(b, -e);
      }
    }
    ctri_.resize(2 * k * k);
    complex::qr_triangle(R_.data(), n, k, cqr_, ctri_.data());
    complex_values(ctri_.data(), ctri_.data() + k, k, k, 2 * k, cs_.data());
    if (e != 0) {
      for (double& v : cs_) v = std::ldexp(v, e);
    }
  }

  // Singular values, descending, of the complex m x c matrix (m >= c) of
  // stacked halves re, im (leading dimension ld): its real bidiagonal, then
  // the library's own values of it; where those decline, LAPACK on the
  // realification, whose values come in equal pairs.
  void complex_values(const double* re, const double* im, std::size_t m, std::size_t c,
                      std::size_t ld, double* s) {
    complex::gather(re, im, m, c, ld, ca_);
    for (const complex::cx& z : ca_) {
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) fail_runtime(svd_failed);
    }
    cd_.resize(c);
    ce_.resize(c);
    complex::bidiagonalize(ca_.data(), m, c, cd_.data(), ce_.data());
    if (c == 1) {
      s[0] = std::fabs(cd_[0]);
      return;
    }
    if (svd_.bidiagonal(cd_.data(), ce_.data(), c, s)) return;
    CW_.set_size(2 * m, 2 * c);
    complex::realify(re, im, m, c, ld, CW_.memptr());
    singular_values(CW_, sw_);
    for (std::size_t i = 0; i < c; ++i) s[i] = sw_[2 * i];
  }

  const bool accurate_;
  const bool complex_;
  std::vector<complex::cx> ca_;
  std::vector<double> cd_, ce_;
  std::vector<double> cre_, cim_, cre2_, cim2_, cs_, R_, turnedA_, ncim_, ctri_, cqr_;
  arma::mat CW_;
  const arma::mat* X_ = nullptr;
  // the blocks' Im X^H Y for the next complex pair (see distance())
  const double* im_ = nullptr;
  std::vector<double> ar_, ai_, br_, bi_;
  // the row's basis whose turned copy turnedA_ holds, or null
  const double* turned_of_ = nullptr;
  // the pair in its own order (double precision), and whether that order
  // is still to be decided
  const arma::mat* first_ = nullptr;
  const arma::mat* second_ = nullptr;
  bool tie_ = false;
  product::Packed packed_;
  arma::mat M_, W_;
  std::vector<double> s_, sb_, sw_, work_, angles_, B_, B2_, C2_, LtS_, T_;
  std::vector<blas_int> iwork_;
  singular::Solver svd_;
  double direct_ = 0.0;
  double dummy_[1] = {0.0};
  blas_int query_m_ = -1, query_n_ = -1, query_lwork_ = 0;
};


}  // namespace detail

// The engine's principal angles, pair after pair: a row's first basis is set
// once for its pairs, and the working memory is kept from pair to pair.
class PairAngles {
 public:
  explicit PairAngles(Arithmetic arithmetic) : engine_(arithmetic) {}
  PairAngles(const PairAngles&) = delete;
  PairAngles& operator=(const PairAngles&) = delete;
  // X must stay alive while the row's pairs are computed.
  void set_row(const arma::mat& X) { engine_.set_row(X); }
  void compute(const arma::mat& Y) { engine_.compute(Y); }
  const double* angles() const { return engine_.angles(); }
  arma::uword n_angles() const { return engine_.n_angles(); }

 private:
  detail::Engine engine_;
};

template <typename eT>
struct BasicVectors {
  arma::vec angles;
  arma::Mat<eT> X, Y;
};
typedef BasicVectors<double> Vectors;
typedef BasicVectors<std::complex<double>> ComplexVectors;

inline arma::vec angles(const arma::mat& X, const arma::mat& Y, Arithmetic accurate) {
  detail::Engine engine(accurate);
  engine.set_row(X);
  engine.compute(Y);
  return arma::vec(engine.angles(), engine.n_angles());
}

namespace detail {

// Each column of P scaled to norm 1.
inline void unit_columns(arma::mat& P) {
  P.each_row() /= arma::sqrt(arma::sum(arma::square(P), 0));
}

inline void unit_columns(arma::cx_mat& P) {
  for (arma::uword j = 0; j < P.n_cols; ++j) P.col(j) /= arma::norm(P.col(j));
}

// The vectors of the SVD of X'Y are only as good as the cosines that tell
// them apart, and cosines of angles below about 1e-8 all round to 1. So the
// vectors of the angles below pi/4 are turned, within the span they share,
// to the singular vectors of the part of the smaller basis orthogonal to the
// larger one: the sines tell those apart as they tell the angles. Turning
// within that span keeps every vector orthogonal to the others. The same
// steps for complex bases, with conjugate transposes.
template <typename eT>
void turned_vectors(const arma::Mat<eT>& X, const arma::Mat<eT>& Y, BasicVectors<eT>& out) {
  const arma::uword k = out.angles.n_elem;
  if (k == 0) {
    out.X.zeros(X.n_rows, 0);
    out.Y.zeros(Y.n_rows, 0);
    return;
  }
  typedef arma::Mat<eT> Matrix;
  // S is the smaller basis, as in the angles' own sine step
  const bool x_smaller = X.n_cols < Y.n_cols;
  const Matrix& S = x_smaller ? X : Y;
  const Matrix& G = x_smaller ? Y : X;
  const Matrix N = G.t() * S;
  Matrix U, V;
  arma::vec c;
  if (!arma::svd_econ(U, c, V, N)) fail_runtime(svd_failed);
  // Largest cosine first: column i pairs with the i-th smallest angle; the
  // first m angles lie below pi/4.
  arma::uword m = 0;
  while (m < k && c(m) * c(m) > 0.5) ++m;
  if (m > 0) {
    const Matrix B = (S - G * N) * V.cols(0, m - 1);
    Matrix Ub, W;
    arma::vec sines;
    // W must be square; fewer rows than columns only in a degenerate basis
    const bool ok = (B.n_rows >= B.n_cols) ? arma::svd_econ(Ub, sines, W, B)
                                           : arma::svd(Ub, sines, W, B);
    if (!ok) fail_runtime(svd_failed);
    // largest sine first: reversed, smallest angle first
    V.cols(0, m - 1) = V.cols(0, m - 1) * arma::fliplr(W);
    // the matching vectors of G: the projections onto it, of norm cos > 0.7
    Matrix P = N * V.cols(0, m - 1);
    unit_columns(P);
    U.cols(0, m - 1) = P;
  }
  const Matrix from_S = S * V, from_G = G * U;
  out.X = x_smaller ? from_S : from_G;
  out.Y = x_smaller ? from_G : from_S;
}

}  // namespace detail

inline Vectors vectors(const arma::mat& X, const arma::mat& Y) {
  Vectors out;
  out.angles = angles(X, Y, true);
  detail::turned_vectors(X, Y, out);
  return out;
}

// Complex X and Y held as [Re; Im]: the angles of the complex pair, the
// vectors as complex matrices.
inline ComplexVectors complex_vectors(const arma::mat& X, const arma::mat& Y) {
  ComplexVectors out;
  out.angles = angles(X, Y, Arithmetic(true, true));
  detail::turned_vectors(complex::unstack(X), complex::unstack(Y), out);
  return out;
}

inline double distance(const arma::mat& X, const arma::mat& Y, const std::string& name,
                Arithmetic accurate) {
  const Metric& metric = checked_metric(name);
  detail::Engine engine(accurate);
  engine.set_row(X);
  return engine.distance(Y, metric);
}

}  // namespace velmora

#endif
