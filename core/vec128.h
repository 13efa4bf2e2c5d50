// SPDX-License-Identifier: Apache-2.0
// 128-bit vectors for the portable kernels: the compiler's generic vectors, which become
// SSE2 on x86-64, NEON on ARM64 and plain lanes elsewhere, and the operations that the
// generic vectors cannot spell (widening multiply-adds, square roots, interleaved stores,
// lane tests) or that compilers lower poorly (16-bit minimum and maximum, widening and
// narrowing, float clamps, conversions that must saturate): SSE2 or NEON spellings where
// they pay, and a plain-lane one for every other target. Each operation gives the same bits on
// every target: the kernels built on it are compared with their AVX2 twins and with reference
// outputs of x86-64, and the big-endian s390x build runs the plain lanes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "core/float_to_int.h"

namespace vexa::v128 {

using i16x8 = int16_t __attribute__((vector_size(16)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u32x4 = uint32_t __attribute__((vector_size(16)));
using f32x4 = float __attribute__((vector_size(16)));
using f64x2 = double __attribute__((vector_size(16)));

// Unaligned loads and stores of a whole vector.
template <typename V, typename T>
inline V load(const T *p) noexcept {
    static_assert(sizeof(V) % sizeof(T) == 0);
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V, typename T>
inline void store(T *p, V v) noexcept {
    static_assert(sizeof(V) % sizeof(T) == 0);
    std::memcpy(p, &v, sizeof v);
}

// mask ? a : b lane by lane, for masks whose lanes are all ones or zero (comparison results).
template <typename V, typename M>
inline V select(M mask, V a, V b) noexcept {
    static_assert(sizeof(V) == sizeof(M));
    const auto ab = reinterpret_cast<M>(a);
    const auto bb = reinterpret_cast<M>(b);
    return reinterpret_cast<V>((mask & ab) | (~mask & bb));
}

inline i16x8 min16(i16x8 a, i16x8 b) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<i16x8>(
        _mm_min_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
    return select(a < b, a, b);
#endif
}

inline i16x8 max16(i16x8 a, i16x8 b) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<i16x8>(
        _mm_max_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
    return select(a > b, a, b);
#endif
}

// a < b ? a : b and a > b ? a : b lane by lane, as SSE2's minps and maxps define them (the
// second operand where either is NaN, and for two zeros). NEON's fmin and fmax treat NaN and
// zeros otherwise, so NEON selects.
inline f32x4 min_lt(f32x4 a, f32x4 b) noexcept {
#if defined(__SSE2__)
    return _mm_min_ps(a, b);
#else
    return select(a < b, a, b);
#endif
}

inline f32x4 max_gt(f32x4 a, f32x4 b) noexcept {
#if defined(__SSE2__)
    return _mm_max_ps(a, b);
#else
    return select(a > b, a, b);
#endif
}

// Lanes 0-3 and 4-7 of v, sign-extended to 32 bits.
inline i32x4 widen_lo(i16x8 v) noexcept {
#if defined(__SSE2__)
    const auto m = reinterpret_cast<__m128i>(v);
    return reinterpret_cast<i32x4>(_mm_srai_epi32(_mm_unpacklo_epi16(m, m), 16));
#else
    return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), i32x4);
#endif
}

inline i32x4 widen_hi(i16x8 v) noexcept {
#if defined(__SSE2__)
    const auto m = reinterpret_cast<__m128i>(v);
    return reinterpret_cast<i32x4>(_mm_srai_epi32(_mm_unpackhi_epi16(m, m), 16));
#else
    return __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), i32x4);
#endif
}

// Lanes 0-3 and 4-7 of v, zero-extended to 32 bits (for lanes that are not negative, the
// same as widen_lo and widen_hi, in fewer instructions on SSE2).
inline i32x4 widen_lo_u(i16x8 v) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<i32x4>(
        _mm_unpacklo_epi16(reinterpret_cast<__m128i>(v), _mm_setzero_si128()));
#else
    const auto u = reinterpret_cast<u16x8>(v);
    return __builtin_convertvector(__builtin_shufflevector(u, u, 0, 1, 2, 3), i32x4);
#endif
}

inline i32x4 widen_hi_u(i16x8 v) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<i32x4>(
        _mm_unpackhi_epi16(reinterpret_cast<__m128i>(v), _mm_setzero_si128()));
#else
    const auto u = reinterpret_cast<u16x8>(v);
    return __builtin_convertvector(__builtin_shufflevector(u, u, 4, 5, 6, 7), i32x4);
#endif
}

// Four unsigned 16-bit values, zero-extended.
inline i32x4 load_u16x4(const uint16_t *p) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    return reinterpret_cast<i32x4>(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
#else
    uint16_t w[4];
    std::memcpy(w, p, sizeof w);
    return i32x4{w[0], w[1], w[2], w[3]};
#endif
}

// The low 16 bits of the lanes of lo (lanes 0-3) and hi (lanes 4-7); for lanes in
// 0 .. 65535.
inline u16x8 narrow_u16(i32x4 lo, i32x4 hi) noexcept {
#if defined(__SSE2__)
    // SSE2 narrows with signed saturation only: shifted by half the range, the values pack
    // exactly, and the top bit is flipped back.
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(reinterpret_cast<__m128i>(lo), bias),
                                           _mm_sub_epi32(reinterpret_cast<__m128i>(hi), bias));
    return reinterpret_cast<u16x8>(_mm_xor_si128(packed, _mm_set1_epi16(-32768)));
#elif defined(__ARM_NEON)
    return vcombine_u16(vmovn_u32(reinterpret_cast<uint32x4_t>(lo)),
                        vmovn_u32(reinterpret_cast<uint32x4_t>(hi)));
#else
    const auto l = __builtin_convertvector(lo, uint16_t __attribute__((vector_size(8))));
    const auto h = __builtin_convertvector(hi, uint16_t __attribute__((vector_size(8))));
    return __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

// Lanes of lo (0-3) and hi (4-7) narrowed to 16 bits, for values inside the int16 range
// (comparison masks among them).
inline i16x8 narrow_i16(i32x4 lo, i32x4 hi) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<i16x8>(
        _mm_packs_epi32(reinterpret_cast<__m128i>(lo), reinterpret_cast<__m128i>(hi)));
#elif defined(__ARM_NEON)
    return vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
#else
    const auto l = __builtin_convertvector(lo, int16_t __attribute__((vector_size(8))));
    const auto h = __builtin_convertvector(hi, int16_t __attribute__((vector_size(8))));
    return __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
#endif
}

// Eight bytes, zero-extended to 16-bit lanes, and back (for lanes in 0 .. 255).
inline i16x8 load_u8x8(const uint8_t *p) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    return reinterpret_cast<i16x8>(_mm_unpacklo_epi8(v, _mm_setzero_si128()));
#else
    uint8_t __attribute__((vector_size(8))) b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, i16x8);
#endif
}

inline void store_u8x8(uint8_t *p, i16x8 v) noexcept {
#if defined(__SSE2__)
    const auto m = reinterpret_cast<__m128i>(v);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(m, m));
#else
    const auto b = __builtin_convertvector(v, uint8_t __attribute__((vector_size(8))));
    std::memcpy(p, &b, sizeof b);
#endif
}

// x * x + y * y of lanes 0-3 (lo) and 4-7 (hi) in 32 bits, for |x|, |y| < 2^15.
inline void norm_sq(i16x8 x, i16x8 y, i32x4 &lo, i32x4 &hi) noexcept {
#if defined(__SSE2__)
    const auto xm = reinterpret_cast<__m128i>(x);
    const auto ym = reinterpret_cast<__m128i>(y);
    const __m128i pl = _mm_unpacklo_epi16(xm, ym);
    const __m128i ph = _mm_unpackhi_epi16(xm, ym);
    lo = reinterpret_cast<i32x4>(_mm_madd_epi16(pl, pl));
    hi = reinterpret_cast<i32x4>(_mm_madd_epi16(ph, ph));
#elif defined(__ARM_NEON)
    const int16x4_t xl = vget_low_s16(x);
    const int16x4_t yl = vget_low_s16(y);
    lo = vmlal_s16(vmull_s16(xl, xl), yl, yl);
    hi = vmlal_high_s16(vmull_high_s16(x, x), y, y);
#else
    const i32x4 xl = widen_lo(x);
    const i32x4 yl = widen_lo(y);
    const i32x4 xh = widen_hi(x);
    const i32x4 yh = widen_hi(y);
    lo = xl * xl + yl * yl;
    hi = xh * xh + yh * yh;
#endif
}

// The square root of each lane, rounded as sqrtf rounds.
inline f32x4 sqrt4(f32x4 v) noexcept {
#if defined(__SSE2__)
    return _mm_sqrt_ps(v);
#elif defined(__ARM_NEON)
    return vsqrtq_f32(v);
#else
    return f32x4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// Whether every lane of a mask (lanes all ones or all zeros) is set: one vector read, where
// four lane reads of a mask just stored would each wait for the store.
inline bool all_set(i32x4 m) noexcept {
#if defined(__SSE2__)
    return _mm_movemask_ps(reinterpret_cast<__m128>(m)) == 0xF;
#elif defined(__ARM_NEON)
    return vminvq_u32(reinterpret_cast<uint32x4_t>(m)) != 0;
#else
    return (m[0] & m[1] & m[2] & m[3]) != 0;
#endif
}

// Lanes 0-1 and 2-3 widened to double, and two halves narrowed back (rounding to float):
// by hand, since the compiler's own conversions between four floats and four doubles go
// through memory on SSE2.
inline f64x2 widen_lo_f64(f32x4 v) noexcept {
#if defined(__SSE2__)
    return _mm_cvtps_pd(v);
#elif defined(__ARM_NEON)
    return vcvt_f64_f32(vget_low_f32(v));
#else
    return f64x2{v[0], v[1]};
#endif
}

inline f64x2 widen_hi_f64(f32x4 v) noexcept {
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_movehl_ps(v, v));
#elif defined(__ARM_NEON)
    return vcvt_high_f64_f32(v);
#else
    return f64x2{v[2], v[3]};
#endif
}

// Two floats at p widened to double: one conversion that reads memory on SSE2, where
// widen_hi_f64 of a vector in a register costs a shuffle first.
inline f64x2 widen_f64(const float *p) noexcept {
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
#elif defined(__ARM_NEON)
    return vcvt_f64_f32(vld1_f32(p));
#else
    return f64x2{p[0], p[1]};
#endif
}

inline f32x4 narrow_f32(f64x2 lo, f64x2 hi) noexcept {
#if defined(__SSE2__)
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
#elif defined(__ARM_NEON)
    return vcvt_high_f32_f64(vcvt_f32_f64(lo), hi);
#else
    return f32x4{static_cast<float>(lo[0]), static_cast<float>(lo[1]), static_cast<float>(hi[0]),
                 static_cast<float>(hi[1])};
#endif
}

// Four points of three floats (x y z x y z ...) from lanes x, y, z into out[0 .. 11], and of
// four floats from x, y, z, w into out[0 .. 15]: by hand, since compilers do not vectorise
// stores in groups of three.
inline void store_interleaved3(float *out, f32x4 x, f32x4 y, f32x4 z) noexcept {
#if defined(__ARM_NEON)
    vst3q_f32(out, float32x4x3_t{{x, y, z}});
#elif defined(__SSE2__)
    // Three rounds of two shuffles, as the AVX2 cloud walk does within each 128-bit half.
    const __m128 xy = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));          // x0 x2 y0 y2
    const __m128 yz = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 1, 3, 1));          // y1 y3 z1 z3
    const __m128 zx = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 1, 2, 0));          // z0 z2 x1 x3
    _mm_storeu_ps(out, _mm_shuffle_ps(xy, zx, _MM_SHUFFLE(2, 0, 2, 0)));      // x0 y0 z0 x1
    _mm_storeu_ps(out + 4, _mm_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)));  // y1 z1 x2 y2
    _mm_storeu_ps(out + 8, _mm_shuffle_ps(zx, yz, _MM_SHUFFLE(3, 1, 3, 1)));  // z2 x3 y3 z3
#else
    for (int k = 0; k < 4; ++k) {
        out[3 * k] = x[k];
        out[3 * k + 1] = y[k];
        out[3 * k + 2] = z[k];
    }
#endif
}

inline void store_interleaved4(float *out, f32x4 x, f32x4 y, f32x4 z, f32x4 w) noexcept {
#if defined(__ARM_NEON)
    vst4q_f32(out, float32x4x4_t{{x, y, z, w}});
#elif defined(__SSE2__)
    const __m128 t0 = _mm_unpacklo_ps(x, y);                                  // x0 y0 x1 y1
    const __m128 t1 = _mm_unpackhi_ps(x, y);                                  // x2 y2 x3 y3
    const __m128 t2 = _mm_unpacklo_ps(z, w);                                  // z0 w0 z1 w1
    const __m128 t3 = _mm_unpackhi_ps(z, w);                                  // z2 w2 z3 w3
    _mm_storeu_ps(out, _mm_movelh_ps(t0, t2));
    _mm_storeu_ps(out + 4, _mm_movehl_ps(t2, t0));
    _mm_storeu_ps(out + 8, _mm_movelh_ps(t1, t3));
    _mm_storeu_ps(out + 12, _mm_movehl_ps(t3, t1));
#else
    for (int k = 0; k < 4; ++k) {
        out[4 * k] = x[k];
        out[4 * k + 1] = y[k];
        out[4 * k + 2] = z[k];
        out[4 * k + 3] = w[k];
    }
#endif
}

// Float lanes truncated towards zero (as a C cast), for values inside the int32 range.
inline i32x4 trunc_i32(f32x4 v) noexcept {
    return __builtin_convertvector(v, i32x4);
}

// vexa::trunc_i32_or_min of four floats: NaN and values outside [-2^31, 2^31) give
// INT32_MIN.
inline i32x4 trunc_i32_or_min(f32x4 f) noexcept {
#if defined(__SSE2__)
    // cvttps2dq gives INT32_MIN for exactly those inputs.
    return reinterpret_cast<i32x4>(_mm_cvttps_epi32(reinterpret_cast<__m128>(f)));
#elif defined(__ARM_NEON)
    // fcvtzs saturates: below -2^31 it gives INT32_MIN already; at 2^31 and above, and for
    // NaN (0), the lane is replaced.
    const i32x4 t = reinterpret_cast<i32x4>(vcvtq_s32_f32(reinterpret_cast<float32x4_t>(f)));
    const i32x4 in = f < 2147483648.0f;
    return (t & in) | (~in & std::numeric_limits<int32_t>::min());
#else
    return i32x4{vexa::trunc_i32_or_min(f[0]), vexa::trunc_i32_or_min(f[1]),
                 vexa::trunc_i32_or_min(f[2]), vexa::trunc_i32_or_min(f[3])};
#endif
}

inline f32x4 to_f32(i32x4 v) noexcept {
    return __builtin_convertvector(v, f32x4);
}

}  // namespace vexa::v128
