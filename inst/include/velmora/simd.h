// The one choice of vector path for every kernel of the core (the
// product, the residual, the Householder dots and updates), made once at
// run time: the kernels are written once over a packet (kernels.inc over
// packet.h) and compiled here for each path.
//
// Every path gives the same bits, because each sum has one fixed order:
// - a product entry: +0, then the products added in row order;
// - a residual entry: S minus the terms in order; its squares in four
//   lanes by row % 4 (combined in form());
// - a Householder dot product: 16 lanes by index % 16, each in order, then
//   folded as fold() does;
// - a QR panel product: four lanes by row % 4.
// Vectors run across those lanes or entries, never along one sum, and no
// multiply-add is ever fused.
// Plain C++: knows nothing of R or Armadillo. No mutable global state but
// the path chosen once (thread-safe static).
#ifndef VELMORA_SIMD_H
#define VELMORA_SIMD_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "packet.h"
#include "sizes.h"

namespace velmora {
namespace simd {

// Which code runs the kernels. automatic takes the widest the CPU has, or
// a narrower one named by the environment variable VELMORA_PRODUCT_PATH
// ("scalar", "sse2", "avx2", "avx512", "neon"), read once. scalar is one
// double at a time, on every machine: the reference the others match.
enum class Path { automatic, scalar, avx2, avx512, sse2, neon };

// One tile's work: the sums of MR columns of X against NV vectors of
// packed columns, over `rows` rows.
struct Job {
  const double* const* xs;  // tile column a of X at xs[a], read from its row `row`
  std::size_t row;
  const double* y;    // panel 0 of the packed columns, from the pass's first row
  std::size_t ps;     // panel stride
  std::size_t s;      // packed column of tile column 0, a multiple of the vector width
  std::size_t rows;
  double* sums;       // sums put aside: tile entry (a, j) at sums[a * ls + j]
  std::size_t ls;
  bool resume;        // start from the sums put aside (else from +0)
  bool keep;          // put the sums aside again (else store them to out)
  double* const* outs;  // tile entry (a, j), lo <= j < hi, at outs[a][at + (j - lo) * ldo]
  std::size_t at, ldo, lo, hi;
};

typedef void (*Tile)(const Job&);

// The tiles of the sums of squares that bound a search: MR columns of X, in
// groups of `group` (one basis each, or a part of one), against NV vectors
// of packed columns over all `rows` rows, `steps` times over the next
// NV vectors; for each group g, lane j of the columns from s gets the sum
// over the group's columns a of (X_a . Y_j)^2, stored (or added, `add`) at
// out[g * ldo + j]. Only a search's test reads
// them, so their order of sums is free (its slack covers any order).
// SquaresJobF is the same in single precision, on panels of 16 floats
// (Packed and PackedF, product.h).
template <class T>
struct SquaresJobOf {
  static constexpr std::size_t panel = 64 / sizeof(T);  // columns of a packed panel
  const T* x;  // column a at x + a * ldx
  std::size_t ldx;
  const T* y;       // panel 0 of the packed columns, from row 0
  std::size_t ps;   // panel stride
  std::size_t s;    // packed column of lane 0, a multiple of the vector width
  std::size_t rows, steps;
  int group;
  bool add;
  T* out;
  std::size_t ldo;
};
typedef SquaresJobOf<double> SquaresJob;
typedef SquaresJobOf<float> SquaresJobF;

typedef void (*SquaresTile)(const SquaresJob&);
typedef void (*SquaresTileF)(const SquaresJobF&);

// The screen of a search's sums of squares: for each whole vector of the
// first `cols` values at v, whether some lane is not below the lesser of
// its threshold at t and u; the first column of each such vector is
// written to hits, and their count returned.
typedef std::size_t (*ScreenRun)(const double* v, const double* t, double u, std::size_t cols,
                                 std::size_t* hits);
typedef std::size_t (*ScreenRunF)(const float* v, const float* t, float u, std::size_t cols,
                                  std::size_t* hits);
typedef void (*Residual)(const double*, const double*, std::size_t, std::size_t, std::size_t,
                         const double*, std::size_t, std::size_t, double*, double (*)[4]);
typedef void (*Dots)(const double*, std::size_t, std::size_t, const double*, std::size_t,
                     double*);
typedef std::size_t (*Axpy)(double, const double*, double*, std::size_t);
typedef std::size_t (*Axpys)(const double*, std::size_t, std::size_t, const double*, double*,
                             std::size_t);
typedef void (*Panel)(const double*, std::size_t, std::size_t, const double*, std::size_t,
                      std::size_t, std::size_t, std::size_t, double*);

// A path's kernels.
struct Kernels {
  Path path;
  std::size_t vw;                // doubles a vector
  const sizes::Shape* shape;     // the product's tiles
  Tile (*tile)(int mr, int nv);  // null where the shape has none
  Residual residual[sizes::residual_width + 1];  // by columns, 1 to 4
  Dots dots;    // w_a = V_a . y, nb <= 4 columns ldv apart
  Axpy axpy;    // y -= f x over whole vectors: returns the rows done
  Axpys axpys;  // y -= sum_a u_a V_a over whole vectors: returns the rows done
  Panel panel;  // the panel products of a QR step
  SquaresTile (*squares)(int mr, int nv);  // the bounds' tiles, of the product's shapes
  ScreenRun screen;  // the test of their sums against a search's thresholds
  // The same in single precision, a first screen before the one above
  // (fw floats a vector; 0 and null where the path has none).
  std::size_t fw;
  SquaresTileF (*squares_f)(int mr, int nv);
  ScreenRunF screen_f;
  // the float screen by whole pairs of p columns (least: of their least
  // column), null where p is not 1, 2 or 4 or the path has none
  ScreenRunF (*screen_pairs)(int p, bool least);
};

namespace detail {

using packet::separate;

// Where vector v (of width vw) of a tile's columns starts in panel row 0.
inline const double* vector_start(const Job& job, std::size_t v, std::size_t vw) {
  const std::size_t col = job.s + v * vw;
  return job.y + (col / sizes::panel_width) * job.ps + col % sizes::panel_width;
}

// Stores lanes of tile row a, vector v (width vw, values t) that are wanted.
inline void store_lanes(const Job& job, std::size_t a, std::size_t v, std::size_t vw,
                        const double* t) {
  for (std::size_t k = 0; k < vw; ++k) {
    const std::size_t j = v * vw + k;
    if (j >= job.lo && j < job.hi) job.outs[a][job.at + (j - job.lo) * job.ldo] = t[k];
  }
}

// The lanes of a Householder dot product.
const std::size_t dot_lanes = 16;

// The lanes folded into one sum: the upper half added to the lower half,
// lane by lane, four times (8, 4, 2, 1). Lanes at or past n hold +0 (a
// lane can never be -0: it starts at +0 and only adds), and adding +0
// changes no other value, so those additions are skipped.
inline double fold(double* s, std::size_t n) {
  std::size_t m = n < dot_lanes ? n : dot_lanes;
  for (std::size_t h = dot_lanes / 2; h >= 1; h /= 2) {
    for (std::size_t u = 0; u < h && u + h < m; ++u) s[u] = s[u] + s[u + h];
    if (m > h) m = h;
  }
  return s[0];
}

}  // namespace detail

// Each path's kernels, in namespace <path>_path.
#define VELMORA_PATH scalar
#include "kernels.inc"
#ifdef VELMORA_PACKET_NEON
#define VELMORA_PATH neon
#include "kernels.inc"
#endif
#ifdef VELMORA_PRODUCT_X86
#define VELMORA_PATH sse2
#include "kernels.inc"
#define VELMORA_PATH avx2
#include "kernels.inc"
#define VELMORA_PATH avx512
#include "kernels.inc"
#endif

namespace detail {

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
  const Path all[] = {Path::scalar, Path::sse2, Path::avx2, Path::avx512, Path::neon};
  const char* names[] = {"scalar", "sse2", "avx2", "avx512", "neon"};
  for (int k = 0; k < 5; ++k) {
    if (std::strcmp(name, names[k]) == 0) return all[k];
  }
  return Path::automatic;
}

}  // namespace detail

// Whether a path can run on this CPU (automatic and scalar always can).
inline bool available(Path path) {
  switch (path) {
    case Path::automatic:
    case Path::scalar: return true;
#ifdef VELMORA_PRODUCT_X86
    case Path::sse2: return true;
    case Path::avx2: return detail::cpu_has(1);
    case Path::avx512: return detail::cpu_has(2);
#endif
#ifdef VELMORA_PACKET_NEON
    case Path::neon: return true;
#endif
    default: return false;
  }
}

// The widest path this CPU has.
inline Path widest() {
  const Path order[] = {Path::avx512, Path::avx2, Path::sse2, Path::neon};
  for (Path p : order) {
    if (available(p)) return p;
  }
  return Path::scalar;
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
    case Path::sse2: return "sse2";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
    case Path::neon: return "neon";
    default: return "automatic";
  }
}

// The one dispatch point: the kernels of a path (automatic: resolve()'s).
inline const Kernels& kernels(Path path = Path::automatic) {
  switch (resolve(path)) {
#ifdef VELMORA_PRODUCT_X86
    case Path::avx512: return avx512_path::kernels;
    case Path::avx2: return avx2_path::kernels;
    case Path::sse2: return sse2_path::kernels;
#endif
#ifdef VELMORA_PACKET_NEON
    case Path::neon: return neon_path::kernels;
#endif
    default: return scalar_path::kernels;
  }
}

}  // namespace simd
}  // namespace velmora

#endif
