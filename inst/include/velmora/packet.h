// Packets of doubles: the one interface every vector kernel is written
// over (kernels.inc), with a type for each instruction set. Each packet
// gives lane-wise load, store, broadcast, add, sub, mul and min, a test of
// its lanes against thresholds (any_not_below), loads and
// stores of its first r lanes (the lanes beyond read as +0), and sep(),
// the product's exit through an empty asm statement: the compiler can no
// longer see it as a product and cannot fuse it with the add (whatever
// -ffp-contract or -march say). No fused multiply-add anywhere.
//
// Quad is the packet for work in four lanes (the residual's squares, the
// QR panel products): the packet itself, but AVX2's for AVX-512, whose
// squares add their lower half, then their upper half (add_halves), to
// keep the order of four lanes. The types are named as their paths.
//
// The x86 members carry target attributes, so that no flag in Makevars is
// needed: a kernel over them must carry the same attribute,
// VELMORA_TARGET_<path> (kernels.inc).
#ifndef VELMORA_PACKET_H
#define VELMORA_PACKET_H

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_PRODUCT_X86 1
#include <immintrin.h>
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_PACKET_NEON 1
#include <arm_neon.h>
#endif

namespace velmora {
namespace packet {

// The product of a scalar, out through an empty asm statement.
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

// One double: the reference every other packet must match.
struct scalar {
  typedef double V;
  typedef scalar Quad;
  static const std::size_t size = 1;
  static V zero() { return 0.0; }
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V set1(double d) { return d; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V sep(V p) { return separate(p); }
  // the lesser (thresholds only: no NaN)
  static V min(V a, V b) { return b < a ? b : a; }
  // whether some lane of v is not below t (NaN is not)
  static bool any_not_below(V v, V t) { return !(v < t); }
  // never called: a packet of one has no partial loads
  static V load_first(const double* p, std::size_t) { return *p; }
  static void store_first(double* p, V v, std::size_t) { *p = v; }
};
#define VELMORA_TARGET_scalar

#ifdef VELMORA_PRODUCT_X86

// The members all x86 packets share, for intrinsics named PRE_op_pd; REG
// the asm constraint of a register of theirs.
#define VELMORA_X86_PACKET(TARGET, VEC, PRE, SIZE, REG, QUAD)                                \
  typedef VEC V;                                                                            \
  typedef QUAD Quad;                                                                        \
  static const std::size_t size = SIZE;                                                     \
  __attribute__((target(TARGET), always_inline)) static V zero() { return PRE##_setzero_pd(); } \
  __attribute__((target(TARGET), always_inline)) static V load(const double* p) {           \
    return PRE##_loadu_pd(p);                                                               \
  }                                                                                         \
  __attribute__((target(TARGET), always_inline)) static void store(double* p, V v) {        \
    PRE##_storeu_pd(p, v);                                                                  \
  }                                                                                         \
  __attribute__((target(TARGET), always_inline)) static V set1(double d) { return PRE##_set1_pd(d); } \
  __attribute__((target(TARGET), always_inline)) static V add(V a, V b) { return PRE##_add_pd(a, b); } \
  __attribute__((target(TARGET), always_inline)) static V sub(V a, V b) { return PRE##_sub_pd(a, b); } \
  __attribute__((target(TARGET), always_inline)) static V mul(V a, V b) { return PRE##_mul_pd(a, b); } \
  __attribute__((target(TARGET), always_inline)) static V sep(V p) {                       \
    __asm__("" : "+" REG(p));                                                               \
    return p;                                                                               \
  }

struct sse2 {
  VELMORA_X86_PACKET("sse2", __m128d, _mm, 2, "x", sse2)
  __attribute__((target("sse2"), always_inline)) static V min(V a, V b) { return _mm_min_pd(a, b); }
  __attribute__((target("sse2"), always_inline)) static bool any_not_below(V v, V t) {
    return _mm_movemask_pd(_mm_cmpnlt_pd(v, t)) != 0;
  }
  // r == 1: the lower lane
  __attribute__((target("sse2"), always_inline)) static V load_first(const double* p, std::size_t) {
    return _mm_load_sd(p);
  }
  __attribute__((target("sse2"), always_inline)) static void store_first(double* p, V v, std::size_t) {
    _mm_store_sd(p, v);
  }
};
#define VELMORA_TARGET_sse2 __attribute__((target("sse2")))

struct avx2 {
  VELMORA_X86_PACKET("avx2", __m256d, _mm256, 4, "x", avx2)
  __attribute__((target("avx2"), always_inline)) static V min(V a, V b) { return _mm256_min_pd(a, b); }
  __attribute__((target("avx2"), always_inline)) static bool any_not_below(V v, V t) {
    return _mm256_movemask_pd(_mm256_cmp_pd(v, t, _CMP_NLT_UQ)) != 0;
  }
  // under a mask of the first r (< 4) lanes
  __attribute__((target("avx2"), always_inline)) static __m256i first(std::size_t r) {
    return _mm256_set_epi64x(r > 3 ? -1 : 0, r > 2 ? -1 : 0, r > 1 ? -1 : 0, r > 0 ? -1 : 0);
  }
  __attribute__((target("avx2"), always_inline)) static V load_first(const double* p, std::size_t r) {
    return _mm256_maskload_pd(p, first(r));
  }
  __attribute__((target("avx2"), always_inline)) static void store_first(double* p, V v, std::size_t r) {
    _mm256_maskstore_pd(p, first(r), v);
  }
};
#define VELMORA_TARGET_avx2 __attribute__((target("avx2")))

// Eight floats, for the bound's first screen only (its sums of squares in
// single precision, their error bounded and added back; no result's bits
// come from them).
struct avx2f {
  typedef __m256 V;
  static const std::size_t size = 8;
  __attribute__((target("avx2"), always_inline)) static V zero() { return _mm256_setzero_ps(); }
  __attribute__((target("avx2"), always_inline)) static V load(const float* p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx2"), always_inline)) static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  __attribute__((target("avx2"), always_inline)) static V set1(float d) { return _mm256_set1_ps(d); }
  __attribute__((target("avx2"), always_inline)) static V add(V a, V b) { return _mm256_add_ps(a, b); }
  __attribute__((target("avx2"), always_inline)) static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  __attribute__((target("avx2"), always_inline)) static V sep(V p) {
    __asm__("" : "+x"(p));
    return p;
  }
  // as avx2::min: b where either is NaN
  __attribute__((target("avx2"), always_inline)) static V min(V a, V b) { return _mm256_min_ps(a, b); }
  __attribute__((target("avx2"), always_inline)) static bool any_not_below(V v, V t) {
    return _mm256_movemask_ps(_mm256_cmp_ps(v, t, _CMP_NLT_UQ)) != 0;
  }
  // each lane's neighbour (lanes 2k and 2k + 1 swapped), and the lane two
  // away (pairs of lanes swapped), within each half
  __attribute__((target("avx2"), always_inline)) static V swap1(V v) { return _mm256_permute_ps(v, 0xB1); }
  __attribute__((target("avx2"), always_inline)) static V swap2(V v) { return _mm256_permute_ps(v, 0x4E); }
};

struct avx512 {
  // "v": any of the 32 vector registers
  VELMORA_X86_PACKET("avx512f", __m512d, _mm512, 8, "v", avx2)
  // zero-masked, as the extracts below
  __attribute__((target("avx512f"), always_inline)) static V min(V a, V b) {
    return _mm512_maskz_min_pd(0xff, a, b);
  }
  __attribute__((target("avx512f"), always_inline)) static bool any_not_below(V v, V t) {
    return _mm512_cmp_pd_mask(v, t, _CMP_NLT_UQ) != 0;
  }
  __attribute__((target("avx512f"), always_inline)) static V load_first(const double* p, std::size_t r) {
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << r) - 1u), p);
  }
  __attribute__((target("avx512f"), always_inline)) static void store_first(double* p, V v, std::size_t r) {
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << r) - 1u), v);
  }
  // The zero-masked extracts: the plain ones leave GCC warning of an
  // undefined pass-through operand.
  __attribute__((target("avx512f"), always_inline)) static void add_halves(__m256d& q, V v) {
    q = _mm256_add_pd(q, _mm512_maskz_extractf64x4_pd(0xff, v, 0));
    q = _mm256_add_pd(q, _mm512_maskz_extractf64x4_pd(0xff, v, 1));
  }
};
#define VELMORA_TARGET_avx512 __attribute__((target("avx512f")))

#undef VELMORA_X86_PACKET

#endif  // VELMORA_PRODUCT_X86

#ifdef VELMORA_PACKET_NEON

// Two doubles in a NEON register (every aarch64 CPU has them).
struct neon {
  typedef float64x2_t V;
  typedef neon Quad;
  static const std::size_t size = 2;
  static V zero() { return vdupq_n_f64(0.0); }
  static V load(const double* p) { return vld1q_f64(p); }
  static void store(double* p, V v) { vst1q_f64(p, v); }
  static V set1(double d) { return vdupq_n_f64(d); }
  static V add(V a, V b) { return vaddq_f64(a, b); }
  static V sub(V a, V b) { return vsubq_f64(a, b); }
  static V mul(V a, V b) { return vmulq_f64(a, b); }
  static V sep(V p) {
    __asm__("" : "+w"(p));
    return p;
  }
  static V min(V a, V b) { return vminq_f64(a, b); }
  // a lane below t is all ones: some lane is not where the least is 0
  static bool any_not_below(V v, V t) {
    return vminvq_u32(vreinterpretq_u32_u64(vcltq_f64(v, t))) == 0;
  }
  // r == 1: the lower lane
  static V load_first(const double* p, std::size_t) { return vsetq_lane_f64(*p, zero(), 0); }
  static void store_first(double* p, V v, std::size_t) { vst1q_lane_f64(p, v, 0); }
};
#define VELMORA_TARGET_neon

#endif  // VELMORA_PACKET_NEON

// The float packet of a path's bound screen: none (void) but on AVX2.
template <class P>
struct floats_of {
  typedef void type;
};
#ifdef VELMORA_PRODUCT_X86
template <>
struct floats_of<avx2> {
  typedef avx2f type;
};
#endif

}  // namespace packet
}  // namespace velmora

#endif
