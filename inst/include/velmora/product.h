// Products X'Y of bases whose every entry is the sum over the rows, in row
// order, of separately rounded products, starting from +0: the bits the
// reference BLAS gives (dgemm and dgemv with 'T'), whatever BLAS is loaded,
// and the same bits on every path below. Vectorised across output entries
// only, never along a sum, and never a fused multiply-add: each product
// passes an empty asm statement before its add, so that no compiler flag
// (-ffp-contract=fast, -march=native) can fuse the two.
// Plain C++: knows nothing of R or Armadillo. No mutable global state but
// the path chosen once (thread-safe static), so it is re-entrant.
#ifndef VELMORA_PRODUCT_H
#define VELMORA_PRODUCT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_PRODUCT_X86 1
#include <immintrin.h>
#endif

namespace velmora {
namespace product {

// Which code forms the products. automatic takes the widest the CPU has,
// or a narrower one named by the environment variable VELMORA_PRODUCT_PATH
// ("scalar", "avx2", "avx512"), read once; arm64 stays on the scalar path
// (its vector path could not be tested).
enum class Path { automatic, scalar, avx2, avx512 };

// Rows summed per pass over the packed columns before the sums are put
// aside (storing and reloading a double sum does not change its bits): the
// panels one tile reads in a pass then stay in the second-level cache
// while every tile of X meets them, and the passes are long enough for the
// hardware's prefetching (measured: shorter passes that fit the first-level
// cache ran slower).
const std::size_t row_block = 1024;

// The most bases multiply_block() takes side by side in one call.
const std::size_t max_block = 16;

// One basis: n rows (the packing's), cols columns, column-major.
struct Basis {
  const double* data;
  std::size_t cols;
};

// A vector's storage that new elements leave unwritten: a packing writes
// every element itself, so that its pages are first touched there (on
// whichever threads fill it) and not zeroed once beforehand.
template <typename T>
struct Unwritten : std::allocator<T> {
  template <typename U>
  struct rebind {
    typedef Unwritten<U> other;
  };
  Unwritten() = default;
  template <typename U>
  Unwritten(const Unwritten<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Columns of several bases side by side, packed once so that every later
// product reads them as contiguous streams: panels of 8 columns, each
// panel row by row (row l of a panel: its 8 values together, one cache
// line), the last panel padded with zeros.
class Packed {
 public:
  static const std::size_t width = 8;

  // Packs count bases of n rows each; basis j gets columns
  // [offset(j), offset(j + 1)).
  void pack(std::size_t n, const Basis* bases, std::size_t count) {
    shape(n, bases, count);
    fill(bases, 0, panels());
  }

  // pack() in two steps, so that threads can share the second: the layout
  // (nothing written yet), then panels [q0, q1) from the same bases.
  void shape(std::size_t n, const Basis* bases, std::size_t count) {
    n_ = n;
    offsets_.assign(1, 0);
    for (std::size_t j = 0; j < count; ++j) offsets_.push_back(offsets_.back() + bases[j].cols);
    ps_ = n_ * width;
    // kept for the next packing (of a pair, say)
    if (data_.size() < panels() * ps_ + width) data_.resize(panels() * ps_ + width);
    // Start on a 64-byte boundary, so that each row of a panel is one line.
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(data_.data());
    start_ = (addr % sizeof(double) != 0) ? 0 : (width - (addr / sizeof(double)) % width) % width;
  }

  void fill(const Basis* bases, std::size_t q0, std::size_t q1) {
    const std::size_t total = cols();
    if (q0 >= q1) return;
    // the basis of column 8 q0, and that column within it
    std::size_t j = static_cast<std::size_t>(
        std::upper_bound(offsets_.begin(), offsets_.end(), q0 * width) - offsets_.begin() - 1);
    std::size_t c = q0 * width - offsets_[j];
    double* const out = data_.data() + start_;
    const double* src[width];
    for (std::size_t q = q0; q < q1; ++q) {
      std::size_t k = 0;
      for (; k < width && q * width + k < total; ++k) {
        while (c == bases[j].cols) {
          ++j;
          c = 0;
        }
        src[k] = bases[j].data + c * n_;
        ++c;
      }
      // each panel row written whole, one cache line
      double* dst = out + q * ps_;
      if (k == width) {
        for (std::size_t l = 0; l < n_; ++l) {
          for (std::size_t i = 0; i < width; ++i) dst[l * width + i] = src[i][l];
        }
      } else {
        for (std::size_t l = 0; l < n_; ++l) {
          for (std::size_t i = 0; i < width; ++i) dst[l * width + i] = i < k ? src[i][l] : 0.0;
        }
      }
    }
  }

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return offsets_.back(); }
  std::size_t count() const { return offsets_.size() - 1; }
  std::size_t offset(std::size_t j) const { return offsets_.at(j); }
  std::size_t panels() const { return (cols() + width - 1) / width; }
  // Panel q (columns 8q to 8q + 7), from row 0; panels lie panel_stride() apart.
  const double* panel(std::size_t q) const { return data_.data() + start_ + q * ps_; }
  std::size_t panel_stride() const { return ps_; }

 private:
  std::size_t n_ = 0, ps_ = 0, start_ = 0;
  std::vector<double, Unwritten<double>> data_;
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

// One tile's work: the sums of MR columns of X against NV vectors of
// packed columns, over `rows` rows.
struct Job {
  const double* x;    // tile column a of X at x + a * ldx, from the pass's first row
  std::size_t ldx;
  const double* y;    // panel 0 of the packed columns, from the pass's first row
  std::size_t ps;     // panel stride
  std::size_t s;      // packed column of tile column 0, a multiple of the vector width
  std::size_t rows;
  double* sums;       // sums put aside: tile entry (a, j) at sums[a * ls + j]
  std::size_t ls;
  bool resume;        // start from the sums put aside (else from +0)
  bool keep;          // put the sums aside again (else store them to out)
  double* out;        // tile entry (a, j), lo <= j < hi, at out[a + (j - lo) * ldo]
  std::size_t ldo, lo, hi;
};

typedef void (*Tile)(const Job&);

// Where vector v (of width vw) of a tile's columns starts in panel row 0.
inline const double* vector_start(const Job& job, std::size_t v, std::size_t vw) {
  const std::size_t col = job.s + v * vw;
  return job.y + (col / Packed::width) * job.ps + col % Packed::width;
}

// Stores lanes of tile row a, vector v (width vw, values t) that are wanted.
inline void store_lanes(const Job& job, std::size_t a, std::size_t v, std::size_t vw,
                        const double* t) {
  for (std::size_t k = 0; k < vw; ++k) {
    const std::size_t j = v * vw + k;
    if (j >= job.lo && j < job.hi) job.out[a + (j - job.lo) * job.ldo] = t[k];
  }
}

template <int MR, int NV>
void scalar_tile(const Job& job) {
  const double* y[NV];
  for (int v = 0; v < NV; ++v) y[v] = vector_start(job, static_cast<std::size_t>(v), 4);
  double acc[MR][4 * NV];
  for (int a = 0; a < MR; ++a) {
    for (int j = 0; j < 4 * NV; ++j) acc[a][j] = job.resume ? job.sums[a * job.ls + j] : 0.0;
  }
  for (std::size_t l = 0; l < job.rows; ++l) {
#pragma GCC unroll 8
    for (int a = 0; a < MR; ++a) {
      const double xa = job.x[a * job.ldx + l];
#pragma GCC unroll 32
      for (int j = 0; j < 4 * NV; ++j) {
        acc[a][j] = acc[a][j] + separate(xa * y[j / 4][Packed::width * l + j % 4]);
      }
    }
  }
  for (int a = 0; a < MR; ++a) {
    if (job.keep) {
      for (int j = 0; j < 4 * NV; ++j) job.sums[a * job.ls + j] = acc[a][j];
    } else {
      for (int v = 0; v < NV; ++v) store_lanes(job, a, v, 4, acc[a] + 4 * v);
    }
  }
}

// Scalar tiles: up to 3 columns of X by 4 or 8 columns, 8 to 12 sums held.
struct Scalar {
  static const int mr_max = 3;
  static const std::size_t vw = 4;
  static int nv_max(int mr) { return mr == 1 ? 2 : 1; }
  static Tile tile(int mr, int nv) {
    switch (mr * 16 + nv) {
      case 17: return &scalar_tile<1, 1>;
      case 18: return &scalar_tile<1, 2>;
      case 33: return &scalar_tile<2, 1>;
      case 49: return &scalar_tile<3, 1>;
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
__attribute__((target("avx2"))) void avx2_tile(const Job& job) {
  const double* y[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) y[v] = vector_start(job, static_cast<std::size_t>(v), 4);
  const double* const x = job.x;
  const std::size_t ldx = job.ldx, rows = job.rows;
  __m256d acc[MR][NV];
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      acc[a][v] = job.resume ? _mm256_loadu_pd(job.sums + a * job.ls + 4 * v) : _mm256_setzero_pd();
    }
  }
#pragma GCC unroll 2
  for (std::size_t l = 0; l < rows; ++l) {
    __m256d yv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) yv[v] = _mm256_loadu_pd(y[v] + Packed::width * l);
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
      if (job.keep) {
        _mm256_storeu_pd(job.sums + a * job.ls + 4 * v, acc[a][v]);
      } else {
        double t[4];
        _mm256_storeu_pd(t, acc[a][v]);
        store_lanes(job, static_cast<std::size_t>(a), static_cast<std::size_t>(v), 4, t);
      }
    }
  }
}

// AVX2 tiles: up to 6 columns of X by 4 to 32 columns, 8 to 12 vector
// sums held, with the panel vectors and a broadcast in 16 registers.
struct Avx2 {
  static const int mr_max = 6;
  static const std::size_t vw = 4;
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

__attribute__((target("avx512f"))) inline __m512d separate8(__m512d p) {
  // "v": any of the 32 vector registers
  __asm__("" : "+v"(p));
  return p;
}

template <int MR, int NV>
__attribute__((target("avx512f"))) void avx512_tile(const Job& job) {
  const double* y[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) y[v] = vector_start(job, static_cast<std::size_t>(v), 8);
  const double* const x = job.x;
  const std::size_t ldx = job.ldx, rows = job.rows;
  __m512d acc[MR][NV];
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      acc[a][v] = job.resume ? _mm512_loadu_pd(job.sums + a * job.ls + 8 * v) : _mm512_setzero_pd();
    }
  }
#pragma GCC unroll 2
  for (std::size_t l = 0; l < rows; ++l) {
    __m512d yv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) yv[v] = _mm512_loadu_pd(y[v] + Packed::width * l);
#pragma GCC unroll 8
    for (int a = 0; a < MR; ++a) {
      const __m512d xa = _mm512_set1_pd(x[a * ldx + l]);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        acc[a][v] = _mm512_add_pd(acc[a][v], separate8(_mm512_mul_pd(xa, yv[v])));
      }
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < MR; ++a) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      if (job.keep) {
        _mm512_storeu_pd(job.sums + a * job.ls + 8 * v, acc[a][v]);
      } else {
        double t[8];
        _mm512_storeu_pd(t, acc[a][v]);
        store_lanes(job, static_cast<std::size_t>(a), static_cast<std::size_t>(v), 8, t);
      }
    }
  }
}

// AVX-512 tiles: up to 8 columns of X by 8 to 64 columns, 8 to 24 vector
// sums held, with the panel vectors and a broadcast in 32 registers.
struct Avx512 {
  static const int mr_max = 8;
  static const std::size_t vw = 8;
  static int nv_max(int mr) { return mr == 1 ? 8 : mr == 2 ? 6 : mr <= 6 ? 4 : 3; }
  static Tile tile(int mr, int nv) {
#define VELMORA_T(M, N) \
  case M * 16 + N:      \
    return &avx512_tile<M, N>;
    switch (mr * 16 + nv) {
      VELMORA_T(1, 1) VELMORA_T(1, 2) VELMORA_T(1, 3) VELMORA_T(1, 4)
      VELMORA_T(1, 5) VELMORA_T(1, 6) VELMORA_T(1, 7) VELMORA_T(1, 8)
      VELMORA_T(2, 1) VELMORA_T(2, 2) VELMORA_T(2, 3) VELMORA_T(2, 4)
      VELMORA_T(2, 5) VELMORA_T(2, 6)
      VELMORA_T(3, 1) VELMORA_T(3, 2) VELMORA_T(3, 3) VELMORA_T(3, 4)
      VELMORA_T(4, 1) VELMORA_T(4, 2) VELMORA_T(4, 3) VELMORA_T(4, 4)
      VELMORA_T(5, 1) VELMORA_T(5, 2) VELMORA_T(5, 3) VELMORA_T(5, 4)
      VELMORA_T(6, 1) VELMORA_T(6, 2) VELMORA_T(6, 3) VELMORA_T(6, 4)
      VELMORA_T(7, 1) VELMORA_T(7, 2) VELMORA_T(7, 3)
      VELMORA_T(8, 1) VELMORA_T(8, 2) VELMORA_T(8, 3)
    }
#undef VELMORA_T
    return nullptr;
  }
};

#endif  // VELMORA_PRODUCT_X86

// Sums put aside between passes take at most about this many doubles
// (they stay in the second-level cache): the columns of one call are
// taken a group of tiles at a time.
const std::size_t sums_limit = 16384;

// How one basis of X is cut into tiles: its columns split into near-equal
// tiles of at most K::mr_max, so that all tiles take the same panels and
// each block of panels is reused by all of them from cache.
struct Plan {
  const double* x;
  std::size_t cols, first;  // first: its first column among all of X's
  double* out;
  std::size_t tiles, big_tiles;
  int small, big;
};

// For each basis r of X: out_r (cols_r x (c1 - c0)) = X_r' Y[, c0:c1), the
// out_r one after another in out. Tiles start on vector boundaries; a first
// vector that begins before c0 is computed whole and only its wanted
// columns are stored.
template <class K>
void run(const Basis* xs, std::size_t count, const Packed& Y, std::size_t c0, std::size_t c1,
         double* out) {
  const std::size_t n = Y.rows(), ncols = c1 - c0, vw = K::vw;
  Plan plans[max_block];
  std::size_t used = 0, all_cols = 0;
  int widest = 1;
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t cols = xs[r].cols;
    if (cols == 0) continue;
    Plan& pl = plans[used++];
    pl.x = xs[r].data;
    pl.cols = cols;
    pl.first = all_cols;
    pl.out = out + all_cols * ncols;
    pl.tiles = (cols + K::mr_max - 1) / K::mr_max;
    pl.small = static_cast<int>(cols / pl.tiles);
    pl.big_tiles = cols % pl.tiles;
    pl.big = pl.small + (pl.big_tiles ? 1 : 0);
    if (pl.big > widest) widest = pl.big;
    all_cols += cols;
  }
  if (all_cols == 0 || ncols == 0) return;
  if (n == 0) {
    for (std::size_t i = 0; i < all_cols * ncols; ++i) out[i] = 0.0;
    return;
  }
  // One vector count for every tile of the call, so that all of them go
  // over the same panels together.
  const int vecs = K::nv_max(widest);
  const std::size_t step = static_cast<std::size_t>(vecs) * vw;
  const std::size_t lo0 = c0 % vw, start = c0 - lo0, span = c1 - start;
  const std::size_t edge = span % step;
  const int edge_vecs = static_cast<int>((edge + vw - 1) / vw);
  // Only sums over more than one pass are put aside.
  const bool passes = n > row_block;
  const std::size_t per_step = all_cols * step;
  const std::size_t steps = (span + step - 1) / step;
  std::size_t group = passes ? sums_limit / per_step : steps;
  if (group == 0) group = 1;
  if (group > steps) group = steps;
  std::vector<double> sums(passes ? group * per_step : 0);
  const double* const y0 = Y.panel(0);
  for (std::size_t g0 = 0; g0 < span; g0 += group * step) {
    const std::size_t g1 = (span - g0 < group * step) ? span : g0 + group * step;
    for (std::size_t k0 = 0; k0 < n; k0 += row_block) {
      const std::size_t rows = (n - k0 < row_block) ? n - k0 : row_block;
      for (std::size_t b = g0; b < g1; b += step) {
        const std::size_t hi = (span - b < step) ? span - b : step;
        const bool whole = hi == step;
        Job job;
        job.y = y0 + Packed::width * k0;
        job.ps = Y.panel_stride();
        job.s = start + b;
        job.rows = rows;
        job.ls = step;
        job.resume = k0 > 0;
        job.keep = k0 + rows < n;
        job.ldx = n;
        job.lo = b == 0 ? lo0 : 0;
        job.hi = hi;
        double* const sums_b = passes ? sums.data() + ((b - g0) / step) * per_step : nullptr;
        for (std::size_t r = 0; r < used; ++r) {
          const Plan& pl = plans[r];
          job.ldo = pl.cols;
          const int nv = whole ? vecs : edge_vecs;
          const Tile f_big = K::tile(pl.big, nv), f_small = K::tile(pl.small, nv);
          std::size_t a0 = 0;
          for (std::size_t t = 0; t < pl.tiles; ++t) {
            job.x = pl.x + a0 * n + k0;
            job.sums = passes ? sums_b + (pl.first + a0) * step : nullptr;
            job.out = pl.out + (b + job.lo - lo0) * pl.cols + a0;
            const bool is_big = t < pl.big_tiles;
            (is_big ? f_big : f_small)(job);
            a0 += static_cast<std::size_t>(is_big ? pl.big : pl.small);
          }
        }
      }
    }
  }
}

inline bool cpu_has(int isa) {
#ifdef VELMORA_PRODUCT_X86
  static const int has = [] {
    __builtin_cpu_init();
    return (__builtin_cpu_supports("avx2") ? 1 : 0) |
           (__builtin_cpu_supports("avx512f") ? 2 : 0);
  }();
  return (has & isa) != 0;
#else
  (void)isa;
  return false;
#endif
}

inline Path named(const char* name) {
  if (name == nullptr) return Path::automatic;
  if (std::strcmp(name, "scalar") == 0) return Path::scalar;
  if (std::strcmp(name, "avx2") == 0) return Path::avx2;
  if (std::strcmp(name, "avx512") == 0) return Path::avx512;
  return Path::automatic;
}

}  // namespace detail

// Whether a path can run on this CPU (automatic and scalar always can).
inline bool available(Path path) {
  switch (path) {
    case Path::avx2: return detail::cpu_has(1);
    case Path::avx512: return detail::cpu_has(2);
    default: return true;
  }
}

// The widest path this CPU has.
inline Path widest() {
  return available(Path::avx512) ? Path::avx512
         : available(Path::avx2) ? Path::avx2 : Path::scalar;
}

// The path automatic stands for here: the widest, unless the environment
// names another one this CPU has (so that the whole library can be run on
// each path, as its tests do).
inline Path resolve(Path path) {
  if (path == Path::automatic) {
    static const Path chosen = [] {
      const Path want = detail::named(std::getenv("VELMORA_PRODUCT_PATH"));
      return want != Path::automatic && available(want) ? want : widest();
    }();
    return chosen;
  }
  if (!available(path)) throw std::invalid_argument("product path not available on this CPU");
  return path;
}

inline const char* name(Path path) {
  switch (path) {
    case Path::scalar: return "scalar";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
    default: return "automatic";
  }
}

// For each of the count (at most max_block) bases X_r of Y.rows() rows,
// out_r = X_r' Y[, c0:c1) (column-major, X_r.cols x (c1 - c0)), the out_r
// one after another in out, all in one pass over those columns. Entry
// (a, b) of out_r: +0, then X_r(l, a) * Y(l, c0 + b) added for
// l = 0, 1, ..., each product rounded on its own.
inline void multiply_block(const Basis* xs, std::size_t count, const Packed& Y, std::size_t c0,
                           std::size_t c1, double* out, Path path = Path::automatic) {
  if (c0 > c1 || c1 > Y.cols()) throw std::invalid_argument("product columns out of range");
  if (count > max_block) throw std::invalid_argument("too many bases for one product");
  switch (resolve(path)) {
#ifdef VELMORA_PRODUCT_X86
    case Path::avx512:
      detail::run<detail::Avx512>(xs, count, Y, c0, c1, out);
      break;
    case Path::avx2:
      detail::run<detail::Avx2>(xs, count, Y, c0, c1, out);
      break;
#endif
    default:
      detail::run<detail::Scalar>(xs, count, Y, c0, c1, out);
  }
}

// out (p1 x (c1 - c0), column-major) = X' Y[, c0:c1), where X is
// Y.rows() x p1, column-major.
inline void multiply(const double* X, std::size_t p1, const Packed& Y, std::size_t c0,
                     std::size_t c1, double* out, Path path = Path::automatic) {
  const Basis x = {X, p1};
  multiply_block(&x, 1, Y, c0, c1, out, path);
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
