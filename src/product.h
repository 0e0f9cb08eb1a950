// Products X'Y of bases whose every entry is the sum over the rows, in row
// order, of separately rounded products, starting from +0: the bits the
// reference BLAS gives (dgemm and dgemv with 'T'), whatever BLAS is loaded.
// Vectorised across output entries only; never a fused multiply-add.
// Plain C++: knows nothing of R or Armadillo. No mutable global state but
// a CPU-feature flag initialised once (thread-safe), so it is re-entrant.
#ifndef VELMORA_PRODUCT_H
#define VELMORA_PRODUCT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_PRODUCT_X86 1
#include <immintrin.h>
#endif

namespace velmora {
namespace product {

// Which code forms the products. automatic takes the widest the CPU has;
// arm64 stays on the scalar path (its vector path could not be tested).
enum class Path { automatic, scalar, avx2 };

// Rows summed per pass over a tile before its sums go back to the output
// (storing and reloading a double sum does not change its bits): long
// enough that a tile's set-up is negligible, short enough that the block
// of panels in use stays in cache while every tile of X meets it.
const std::size_t row_block = 1024;

// One basis: n rows (the packing's), cols columns, column-major.
struct Basis {
  const double* data;
  std::size_t cols;
};

// Columns of several bases side by side, packed once so that every later
// product reads them as contiguous streams: panels of 4 columns, each
// panel row by row (row l of a panel: its 4 values together), the last
// panel padded with zeros.
class Packed {
 public:
  static const std::size_t width = 4;

  // Packs count bases of n rows each; basis j gets columns
  // [offset(j), offset(j + 1)).
  void pack(std::size_t n, const Basis* bases, std::size_t count) {
    n_ = n;
    offsets_.assign(1, 0);
    for (std::size_t j = 0; j < count; ++j) offsets_.push_back(offsets_.back() + bases[j].cols);
    const std::size_t panels = (offsets_.back() + width - 1) / width;
    ps_ = n_ * width;
    data_.assign(panels * ps_ + width, 0.0);
    // Start on a 32-byte boundary, so that no vector spans two cache lines.
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(data_.data());
    start_ = (addr % sizeof(double) != 0) ? 0 : (width - (addr / sizeof(double)) % width) % width;
    double* const out = data_.data() + start_;
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t c = 0; c < bases[j].cols; ++c) {
        const std::size_t col = offsets_[j] + c;
        const double* src = bases[j].data + c * n_;
        double* dst = out + (col / width) * ps_ + col % width;
        for (std::size_t l = 0; l < n_; ++l) dst[l * width] = src[l];
      }
    }
  }

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return offsets_.back(); }
  std::size_t count() const { return offsets_.size() - 1; }
  std::size_t offset(std::size_t j) const { return offsets_.at(j); }
  // Panel q (columns 4q to 4q + 3), from row 0; panels lie panel_stride() apart.
  const double* panel(std::size_t q) const { return data_.data() + start_ + q * ps_; }
  std::size_t panel_stride() const { return ps_; }

 private:
  std::size_t n_ = 0, ps_ = 0, start_ = 0;
  std::vector<double> data_;
  std::vector<std::size_t> offsets_ = std::vector<std::size_t>(1, 0);
};

namespace detail {

// The product leaves through an empty asm statement, so the compiler can
// no longer see it as a product and cannot fuse it with the add.
inline double separate(double p) {
#if defined(__x86_64__) && defined(__SSE2_MATH__)
  __asm__("" : "+x"(p));
  return p;
#elif defined(__aarch64__)
  __asm__("" : "+w"(p));
  return p;
#else
  volatile double v = p;
  return v;
#endif
}

// A tile: sums for MR columns of x (column-major, leading dimension ldx)
// against NV panels of y (consecutive panels ps apart), over rows
// [0, rows); tile column j is panel j / 4, lane j % 4. Columns lo to hi - 1
// of the tile are wanted and go to out (column-major, leading dimension
// ldo, its column 0 being tile column lo); resume continues the sums in out.
typedef void (*Tile)(const double* x, std::size_t ldx, const double* y, std::size_t ps,
                     std::size_t rows, double* out, std::size_t ldo, std::size_t lo,
                     std::size_t hi, bool resume);

template <int MR, int NV>
void scalar_tile(const double* x, std::size_t ldx, const double* y, std::size_t ps,
                 std::size_t rows, double* out, std::size_t ldo, std::size_t lo,
                 std::size_t hi, bool resume) {
  double acc[MR][4 * NV];
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 32
    for (int j = 0; j < 4 * NV; ++j) {
      const std::size_t u = static_cast<std::size_t>(j);
      acc[a][j] = (resume && u >= lo && u < hi) ? out[a + (u - lo) * ldo] : 0.0;
    }
  }
  for (std::size_t l = 0; l < rows; ++l) {
#pragma GCC unroll 8
    for (int a = 0; a < MR; ++a) {
      const double xa = x[a * ldx + l];
#pragma GCC unroll 32
      for (int j = 0; j < 4 * NV; ++j) {
        acc[a][j] = acc[a][j] + separate(xa * y[(j / 4) * ps + 4 * l + j % 4]);
      }
    }
  }
  for (int a = 0; a < MR; ++a) {
    for (std::size_t u = lo; u < hi; ++u) out[a + (u - lo) * ldo] = acc[a][u];
  }
}

// Scalar tiles: up to 3 columns of x by 8 columns, 8 to 12 sums held.
struct Scalar {
  static const int mr_max = 3;
  static int nv_max(int mr) { return mr == 1 ? 2 : 1; }
  static Tile tile(int mr, int nv) {
    switch (mr * 8 + nv) {
      case 9: return &scalar_tile<1, 1>;
      case 10: return &scalar_tile<1, 2>;
      case 17: return &scalar_tile<2, 1>;
      case 25: return &scalar_tile<3, 1>;
    }
    return nullptr;
  }
};

#ifdef VELMORA_PRODUCT_X86

__attribute__((target("avx2"))) inline __m256d separate4(__m256d p) {
  __asm__("" : "+x"(p));
  return p;
}

template <int MR, int NV>
__attribute__((target("avx2"))) void avx2_tile(const double* x, std::size_t ldx,
                                                const double* y, std::size_t ps,
                                                std::size_t rows, double* out,
                                                std::size_t ldo, std::size_t lo,
                                                std::size_t hi, bool resume) {
  __m256d acc[MR][NV];
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      double t[4] = {0.0, 0.0, 0.0, 0.0};
      if (resume) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t u = 4 * static_cast<std::size_t>(v) + k;
          if (u >= lo && u < hi) t[k] = out[a + (u - lo) * ldo];
        }
      }
      acc[a][v] = _mm256_loadu_pd(t);
    }
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < rows; ++l) {
    __m256d yv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) yv[v] = _mm256_loadu_pd(y + v * ps + 4 * l);
#pragma GCC unroll 8
    for (int a = 0; a < MR; ++a) {
      const __m256d xa = _mm256_broadcast_sd(x + a * ldx + l);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        acc[a][v] = _mm256_add_pd(acc[a][v], separate4(_mm256_mul_pd(xa, yv[v])));
      }
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      double t[4];
      _mm256_storeu_pd(t, acc[a][v]);
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t u = 4 * static_cast<std::size_t>(v) + k;
        if (u >= lo && u < hi) out[a + (u - lo) * ldo] = t[k];
      }
    }
  }
}

// AVX2 tiles: up to 6 columns of x by 8 to 32 columns, 8 to 12 vector
// sums held, with the panel vectors and a broadcast in 16 registers.
struct Avx2 {
  static const int mr_max = 6;
  static int nv_max(int mr) { return mr == 1 ? 8 : mr == 2 ? 4 : mr == 3 ? 3 : 2; }
  static Tile tile(int mr, int nv) {
#define VELMORA_T(M, N) \
  case M * 16 + N:      \
    return &avx2_tile<M, N>;
    switch (mr * 16 + nv) {
      VELMORA_T(1, 1) VELMORA_T(1, 2) VELMORA_T(1, 3) VELMORA_T(1, 4)
      VELMORA_T(1, 5) VELMORA_T(1, 6) VELMORA_T(1, 7) VELMORA_T(1, 8)
      VELMORA_T(2, 1) VELMORA_T(2, 2) VELMORA_T(2, 3) VELMORA_T(2, 4)
      VELMORA_T(3, 1) VELMORA_T(3, 2) VELMORA_T(3, 3)
      VELMORA_T(4, 1) VELMORA_T(4, 2)
      VELMORA_T(5, 1) VELMORA_T(5, 2)
      VELMORA_T(6, 1) VELMORA_T(6, 2)
    }
#undef VELMORA_T
    return nullptr;
  }
};

#endif  // VELMORA_PRODUCT_X86

// out (p1 x (c1 - c0)) = X' times columns [c0, c1) of Y, in tiles of K.
// Tiles start on panel boundaries; a first panel that begins before c0 is
// computed whole and only its wanted columns are stored.
template <class K>
void run(const double* X, std::size_t p1, const Packed& Y, std::size_t c0, std::size_t c1,
         double* out) {
  const std::size_t n = Y.rows(), ncols = c1 - c0, ps = Y.panel_stride(), w = Packed::width;
  if (p1 == 0 || ncols == 0) return;
  if (n == 0) {
    for (std::size_t i = 0; i < p1 * ncols; ++i) out[i] = 0.0;
    return;
  }
  // Columns of x split into near-equal tiles; every tile takes the same
  // panels, so each block of panels is reused by all of them from cache.
  const std::size_t tiles = (p1 + K::mr_max - 1) / K::mr_max;
  const int small = static_cast<int>(p1 / tiles);
  const std::size_t big_tiles = p1 % tiles;
  const int big = small + (big_tiles ? 1 : 0);
  const std::size_t vecs = static_cast<std::size_t>(K::nv_max(big));
  const std::size_t step = vecs * w;
  const std::size_t q0 = c0 / w, lo0 = c0 % w, span = c1 - q0 * w;
  const std::size_t edge = span % step;
  const int edge_vecs = static_cast<int>((edge + w - 1) / w);
  const Tile full_big = K::tile(big, static_cast<int>(vecs));
  const Tile full_small = K::tile(small, static_cast<int>(vecs));
  const Tile edge_big = edge ? K::tile(big, edge_vecs) : nullptr;
  const Tile edge_small = edge ? K::tile(small, edge_vecs) : nullptr;
  for (std::size_t k0 = 0; k0 < n; k0 += row_block) {
    const std::size_t rows = (n - k0 < row_block) ? n - k0 : row_block;
    const bool resume = k0 > 0;
    for (std::size_t b = 0; b < span; b += step) {
      const std::size_t hi = (span - b < step) ? span - b : step;
      const std::size_t lo = b == 0 ? lo0 : 0;
      const bool whole = hi == step;
      const double* y = Y.panel(q0 + b / w) + w * k0;
      double* o = out + (b + lo - lo0) * p1;
      std::size_t a0 = 0;
      for (std::size_t t = 0; t < tiles; ++t) {
        const bool is_big = t < big_tiles;
        const Tile f = whole ? (is_big ? full_big : full_small) : (is_big ? edge_big : edge_small);
        f(X + a0 * n + k0, n, y, ps, rows, o + a0, p1, lo, hi, resume);
        a0 += static_cast<std::size_t>(is_big ? big : small);
      }
    }
  }
}

inline bool cpu_has_avx2() {
#ifdef VELMORA_PRODUCT_X86
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace detail

// Whether a path can run on this CPU (automatic and scalar always can).
inline bool available(Path path) {
  return path != Path::avx2 || detail::cpu_has_avx2();
}

// The path automatic stands for here.
inline Path resolve(Path path) {
  if (path == Path::automatic) return detail::cpu_has_avx2() ? Path::avx2 : Path::scalar;
  if (!available(path)) throw std::invalid_argument("product path not available on this CPU");
  return path;
}

// out (p1 x (c1 - c0), column-major) = X' Y[, c0:c1), where X is
// Y.rows() x p1, column-major. Entry (a, b): +0, then X(l, a) * Y(l, c0 + b)
// added for l = 0, 1, ..., each product rounded on its own.
inline void multiply(const double* X, std::size_t p1, const Packed& Y, std::size_t c0,
                     std::size_t c1, double* out, Path path = Path::automatic) {
  if (c0 > c1 || c1 > Y.cols()) throw std::invalid_argument("product columns out of range");
  switch (resolve(path)) {
#ifdef VELMORA_PRODUCT_X86
    case Path::avx2:
      detail::run<detail::Avx2>(X, p1, Y, c0, c1, out);
      break;
#endif
    default:
      detail::run<detail::Scalar>(X, p1, Y, c0, c1, out);
  }
}

// out (p1 x p2) = X' Y for one pair, both n rows, column-major; work holds
// Y packed afterwards.
inline void multiply_pair(const double* X, std::size_t n, std::size_t p1, const double* Y,
                          std::size_t p2, double* out, Packed& work,
                          Path path = Path::automatic) {
  const Basis y = {Y, p2};
  work.pack(n, &y, 1);
  multiply(X, p1, work, 0, p2, out, path);
}

}  // namespace product
}  // namespace velmora

#endif  // VELMORA_PRODUCT_H
