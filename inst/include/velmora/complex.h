// Complex bases as the engine takes them: an n x p complex basis X is held
// as the real 2n x p matrix [Re X; Im X] (column-major), so that sets,
// blocks, threads and workers move it as they move a real basis. The
// steps here are the complex products and parts that the engine's
// complex pair needs beside the real kernels.
#ifndef VELMORA_COMPLEX_H
#define VELMORA_COMPLEX_H

#include "config.h"
#include "householder.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace velmora {

// The arithmetic of a call: double (accurate) or single precision, and
// whether the bases are complex ones held as [Re; Im]. Taken from a bool
// where the bases are real, so that real callers need not know of it.
struct Arithmetic {
  bool accurate;
  bool complex;
  // whether a search may drop pairs by their bound (the lists are the same
  // without it, only slower: the way to check that they are)
  bool bounded = true;
  Arithmetic(bool accurate_ = false, bool complex_ = false)  // NOLINT: implicit from bool
      : accurate(accurate_), complex(complex_) {}
  operator bool() const { return accurate; }
};

namespace complex {

// The largest |(X^H X - I)_ab| of a stacked basis [Re X; Im X] (2n x p,
// column-major): how far X is from orthonormal.
inline double deviation(const double* s, std::size_t n, std::size_t p) {
  double worst = 0.0;
  for (std::size_t a = 0; a < p; ++a) {
    const double* xa = s + a * 2 * n;
    for (std::size_t b = 0; b < p; ++b) {
      const double* xb = s + b * 2 * n;
      double re = a == b ? -1.0 : 0.0, im = 0.0;
      for (std::size_t r = 0; r < n; ++r) {
        re += xa[r] * xb[r] + xa[n + r] * xb[n + r];
        im += xa[r] * xb[n + r] - xa[n + r] * xb[r];
      }
      const double m = std::hypot(re, im);
      if (std::isnan(m)) return m;
      worst = std::max(worst, m);
    }
  }
  return worst;
}

// [Im B; -Re B] of stacked B (2n x c), into out: A_s' of it is Im(A^H B).
inline void turn(const double* B, std::size_t n, std::size_t c, double* out) {
  for (std::size_t j = 0; j < c; ++j) {
    const double* re = B + j * 2 * n;
    const double* im = re + n;
    double* o = out + j * 2 * n;
    for (std::size_t i = 0; i < n; ++i) {
      o[i] = im[i];
      o[i + n] = -re[i];
    }
  }
}

// The halves Re and Im of stacked B (2n x c), each n x c.
inline void halves(const double* B, std::size_t n, std::size_t c, std::vector<double>& re,
                   std::vector<double>& im) {
  re.resize(n * c);
  im.resize(n * c);
  for (std::size_t j = 0; j < c; ++j) {
    std::copy(B + j * 2 * n, B + j * 2 * n + n, re.data() + j * n);
    std::copy(B + j * 2 * n + n, B + (j + 1) * 2 * n, im.data() + j * n);
  }
}

// Im A^H B = Re A' Im B - Im A' Re B, from P = Re A' Im B (into which it
// goes) and Q = Im A' Re B, each the product kernel's: as P and Q of the
// pair taken the other way round are Q' and P', Im B^H A comes out as
// exactly -(Im A^H B)', whichever way round a pair is met.
inline void imaginary(double* P, const double* Q, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) P[i] = P[i] - Q[i];
}

// The real 2m x 2c matrix [Re -Im; Im Re] of the complex m x c matrix
// re + i im (column-major, leading dimension ld): its singular values are
// the complex matrix's, each twice.
inline void realify(const double* re, const double* im, std::size_t m, std::size_t c,
                    std::size_t ld, double* out) {
  const std::size_t lo = 2 * m;
  for (std::size_t j = 0; j < c; ++j) {
    double* left = out + j * lo;
    double* right = out + (j + c) * lo;
    for (std::size_t i = 0; i < m; ++i) {
      const double r = re[i + j * ld], s = im[i + j * ld];
      left[i] = r;
      left[i + m] = s;
      right[i] = -s;
      right[i + m] = r;
    }
  }
}

typedef std::complex<double> cx;

// The complex n x p matrix of stacked S (2n x p), and back: the manifold
// steps and the principal vectors work on complex matrices themselves.
inline arma::cx_mat unstack(const arma::mat& S) {
  const arma::uword n = S.n_rows / 2, p = S.n_cols;
  arma::cx_mat out(n, p);
  for (arma::uword j = 0; j < p; ++j)
    for (arma::uword i = 0; i < n; ++i) out(i, j) = cx(S(i, j), S(i + n, j));
  return out;
}

inline arma::mat stack(const arma::cx_mat& X) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  arma::mat out(2 * n, p);
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword i = 0; i < n; ++i) {
      out(i, j) = X(i, j).real();
      out(i + n, j) = X(i, j).imag();
    }
  }
  return out;
}

// The complex matrix of stacked halves (re rows 0..m-1, im rows m..2m-1 of
// leading dimension ld), c columns, as std::complex in out (m x c).
inline void gather(const double* re, const double* im, std::size_t m, std::size_t c,
                   std::size_t ld, std::vector<cx>& out) {
  out.resize(m * c);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t i = 0; i < m; ++i) out[i + j * m] = cx(re[i + j * ld], im[i + j * ld]);
}

// A Householder reflector H = I - tau v v^H with H^H x = beta e_1, beta
// real (LAPACK's zlarfg): x (length m, stride s) becomes v with v_0 = 1.
inline double reflector(cx* x, std::size_t m, std::size_t s, cx& tau) {
  const cx alpha = x[0];
  double xnorm = 0.0, scale = 0.0;
  for (std::size_t i = 1; i < m; ++i) {
    scale = std::max(scale, std::max(std::fabs(x[i * s].real()), std::fabs(x[i * s].imag())));
  }
  if (scale > 0.0) {
    // scaled by the largest part, the sum of squares keeps its range
    const double inv = 1.0 / scale;
    double sum = 0.0;
    for (std::size_t i = 1; i < m; ++i) {
      const double u = x[i * s].real() * inv, v = x[i * s].imag() * inv;
      sum += u * u + v * v;
    }
    xnorm = scale * std::sqrt(sum);
  }
  if (xnorm == 0.0 && alpha.imag() == 0.0) {
    tau = 0.0;
    x[0] = 1.0;
    return alpha.real();
  }
  const double r = std::hypot(std::hypot(alpha.real(), alpha.imag()), xnorm);
  const double beta = alpha.real() >= 0.0 ? -r : r;
  tau = cx((beta - alpha.real()) / beta, -alpha.imag() / beta);
  const cx f = 1.0 / (alpha - beta);
  for (std::size_t i = 1; i < m; ++i) {
    const double u = x[i * s].real(), v = x[i * s].imag();
    x[i * s] = cx(u * f.real() - v * f.imag(), u * f.imag() + v * f.real());
  }
  x[0] = 1.0;
  return beta;
}

// The real bidiagonal (d, e; e of k - 1 entries) of the complex r x k
// matrix a (r >= k, column-major, overwritten) by reflections from both
// sides, each leaving its diagonal or superdiagonal entry real: its
// singular values are a's.
inline void bidiagonalize(cx* a, std::size_t r, std::size_t k, double* d, double* e) {
  for (std::size_t j = 0; j < k; ++j) {
    cx tau;
    cx* col = a + j + j * r;
    d[j] = reflector(col, r - j, 1, tau);
    if (tau != 0.0) {
      // spelled out in real arithmetic: std::complex's product checks for
      // infinities at every step
      const double tr = tau.real(), ti = -tau.imag();
      for (std::size_t c = j + 1; c < k; ++c) {
        cx* y = a + j + c * r;
        double wr = 0.0, wi = 0.0;
        for (std::size_t i = 0; i < r - j; ++i) {
          const double vr = col[i].real(), vi = col[i].imag();
          const double yr = y[i].real(), yi = y[i].imag();
          wr += vr * yr + vi * yi;
          wi += vr * yi - vi * yr;
        }
        const double ur = tr * wr - ti * wi, ui = tr * wi + ti * wr;
        for (std::size_t i = 0; i < r - j; ++i) {
          const double vr = col[i].real(), vi = col[i].imag();
          y[i] -= cx(vr * ur - vi * ui, vr * ui + vi * ur);
        }
      }
    }
    if (j + 1 >= k) break;
    // the row to the right of the diagonal, conjugated: the reflector of
    // that column applied from the right leaves the row (gamma, 0, ...)
    cx* row = a + j + (j + 1) * r;
    const std::size_t m = k - j - 1;
    for (std::size_t c = 0; c < m; ++c) row[c * r] = std::conj(row[c * r]);
    e[j] = reflector(row, m, r, tau);
    if (tau != 0.0) {
      const double tr = tau.real(), ti = tau.imag();
      for (std::size_t i = j + 1; i < r; ++i) {
        cx* y = a + i + (j + 1) * r;
        double wr = 0.0, wi = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
          const double yr = y[c * r].real(), yi = y[c * r].imag();
          const double vr = row[c * r].real(), vi = row[c * r].imag();
          wr += yr * vr - yi * vi;
          wi += yr * vi + yi * vr;
        }
        const double ur = tr * wr - ti * wi, ui = tr * wi + ti * wr;
        for (std::size_t c = 0; c < m; ++c) {
          const double vr = row[c * r].real(), vi = -row[c * r].imag();
          y[c * r] -= cx(ur * vr - ui * vi, ur * vi + ui * vr);
        }
      }
    }
  }
}

// sqrt(a^2 + b^2 + c^2), by hypot only where the squares could leave
// the range of doubles.
inline double norm3(double a, double b, double c) {
  const double m = std::max(std::fabs(a), std::max(std::fabs(b), std::fabs(c)));
  if (m > 0x1p-400 && m < 0x1p400) return std::sqrt(a * a + b * b + c * c);
  return std::hypot(std::hypot(a, b), c);
}

// The upper triangle of the Householder QR of the complex n x k matrix R
// held stacked (2n x k, k <= n; overwritten), into T (stacked, 2k x k):
// its singular values are R's. Each reflector v is kept at full length
// (zero above its row) beside J v = [-Im v; Re v], so that v^H y is two
// real dots of the stacked columns and y - u v two real updates: the
// vector kernels of householder.h.
inline void qr_triangle(double* R, std::size_t n, std::size_t k, std::vector<double>& V,
                        double* T) {
  const std::size_t ld = 2 * n;
  V.assign(2 * ld, 0.0);
  double* v = V.data();
  double* jv = v + ld;
  std::fill(T, T + 2 * k * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    double* y = R + j * ld;
    if (j >= n) {
      // more columns than rows (no basis has them): nothing below to reflect
      for (std::size_t i = 0; i < n; ++i) {
        T[i + j * 2 * k] = y[i];
        T[k + i + j * 2 * k] = y[n + i];
      }
      continue;
    }
    const double ar = y[j], ai = y[n + j];
    const std::size_t below = n - j - 1;
    const double xnorm = norm3(householder::norm2(y + j + 1, below),
                               householder::norm2(y + n + j + 1, below), 0.0);
    double beta = ar;
    if (xnorm != 0.0 || ai != 0.0) {
      const double r = norm3(ar, ai, xnorm);
      beta = ar >= 0.0 ? -r : r;
      // conj(tau), the factor of H^H = I - conj(tau) v v^H
      const double tr = (beta - ar) / beta, ti = ai / beta;
      // 1 / (alpha - beta), with |Re| = |ar - beta| >= |Im|: no overflow
      const double dr = ar - beta, q = ai / dr, den = dr * (1.0 + q * q);
      const cx f(1.0 / den, -q / den);
      v[j] = 1.0;
      v[n + j] = 0.0;
      for (std::size_t i = j + 1; i < n; ++i) {
        const double u = y[i], w = y[n + i];
        v[i] = u * f.real() - w * f.imag();
        v[n + i] = u * f.imag() + w * f.real();
      }
      for (std::size_t i = j; i < n; ++i) {
        jv[i] = -v[n + i];
        jv[n + i] = v[i];
      }
      for (std::size_t c = j + 1; c < k; ++c) {
        double* z = R + c * ld;
        double w[2];
        householder::dots(v, 2, z, ld, w);
        const double u[2] = {tr * w[0] - ti * w[1], tr * w[1] + ti * w[0]};
        householder::axpys(v, 2, u, z, ld);
      }
      // row j becomes one above the next reflector, which writes the rows
      // below it
      v[j] = 0.0;
      jv[n + j] = 0.0;
    } else {
      // no reflector here: the last one's rows cleared for the next
      for (std::size_t i = j; i < n; ++i) v[i] = v[n + i] = jv[i] = jv[n + i] = 0.0;
    }
    for (std::size_t i = 0; i < j; ++i) {
      T[i + j * 2 * k] = y[i];
      T[k + i + j * 2 * k] = y[n + i];
    }
    T[j + j * 2 * k] = beta;
  }
}

}  // namespace complex
}  // namespace velmora

#endif
