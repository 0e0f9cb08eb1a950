// Every block size of the kernels and of the blocks that feed them, in one
// table. None of them changes a result's bits: sums keep their order
// whatever the blocks, so these trade only speed and memory.
#ifndef VELMORA_SIZES_H
#define VELMORA_SIZES_H

#include <cstddef>

namespace velmora {
namespace sizes {

// Columns of a packed panel: one row of a panel is 8 doubles, one cache
// line, and every vector width (1, 2, 4, 8) divides it.
constexpr std::size_t panel_width = 8;

// Rows summed per pass over the packed columns before the sums are put
// aside: the panels a tile reads in a pass stay in the second-level cache
// while every tile of X meets them, and the passes are long enough for the
// hardware's prefetching (shorter passes that fit the first-level cache
// ran slower).
constexpr std::size_t row_block = 1024;

// The most bases multiply_block() takes side by side in one call.
constexpr std::size_t max_block = 16;

// Sums put aside between passes take at most about this many doubles
// (they stay in the second-level cache).
constexpr std::size_t sums_limit = 16384;

// A block of rows of a distance matrix gathers bases of X until it has
// this many columns: the kernel then reuses each packed panel that often.
constexpr std::size_t block_columns = 48;

// X'Y is formed for a chunk of bases at a time, of at most this many
// entries, so that the chunk stays in cache while its pairs are finished.
constexpr std::size_t product_chunk_entries = std::size_t(1) << 16;

// ... and a search's first chunk of at most this many, the next ones
// twice as many each, so that its thresholds are read again soon.
constexpr std::size_t open_chunk_entries = 256;

// The bounds' tiles take the packed columns about this many doubles of
// panels at a time (16 KB), so that each stretch is read from memory once
// and then from the first-level cache by every tile of the block.
constexpr std::size_t squares_stretch = 2048;

// Columns of B the residual forms in one pass over L: each pass then feeds
// eight independent sums rather than two chained ones.
constexpr std::size_t residual_width = 4;

// The residual's rows at a time: about this many doubles of L, so that its
// rows stay in the first-level cache while every column of S meets them;
// a multiple of residual_row_step, at least residual_min_rows.
constexpr std::size_t residual_chunk_doubles = 4096;
// Rows of the widest path's step (two vectors of 8), so that every path's
// lanes get their rows in the same order.
constexpr std::size_t residual_row_step = 16;
constexpr std::size_t residual_min_rows = 64;

// A QR step applies its reflections to this many rows at a time, so that
// the rows of V stay in the first-level cache.
constexpr std::size_t qr_rows = 512;

// The tile shapes of the product: up to mr_max columns of X by nv[mr]
// vectors of packed columns, the sums held in registers.
struct Shape {
  int mr_max;
  int nv[9];  // nv[mr], 1 <= mr <= mr_max
  constexpr int nv_max(int mr) const { return nv[mr]; }
};

// What each path takes at once, as its registers allow (16 on SSE2 and
// AVX2, 32 on NEON and AVX-512).
struct PathSizes {
  Shape shape;             // 8 to 12 sums held (AVX-512: up to 24)
  int dots_columns;        // Householder dot products in one pass over y
  int panel_columns;       // columns of Y a QR panel product takes at once
  std::size_t axpys_rows;  // rows of y -= sum_a u_a V_a at once: each row a
                           // chain of terms, so that many chains run side by side
};
inline constexpr PathSizes scalar = {{3, {0, 8, 4, 4}}, 1, 1, 1};
inline constexpr PathSizes sse2 = {{3, {0, 6, 4, 3}}, 1, 1, 4};
inline constexpr PathSizes neon = {{6, {0, 8, 6, 4, 4, 3, 3}}, 1, 1, 4};
// 8 to 12 vector sums, with the panel vectors and a broadcast
inline constexpr PathSizes avx2 = {{6, {0, 8, 4, 3, 2, 2, 2}}, 2, 2, 32};
inline constexpr PathSizes avx512 = {{8, {0, 8, 6, 4, 4, 4, 4, 3, 3}}, 4, 2, 32};

}  // namespace sizes
}  // namespace velmora

#endif
