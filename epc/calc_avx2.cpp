// SPDX-License-Identifier: Apache-2.0
// The distance and amplitude passes with AVX2. Compiles to nothing off x86-64.
#include "epc/calc_kernel.h"

#ifdef VEXA_AVX2_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "epc/epc_core.h"

namespace vexa::epc::calc {

namespace {

// AVX2 versions of the passes, eight pixels per vector (sixteen in 16-bit lanes where the
// values fit). Every lane computes exactly what the portable stages of calc.cpp compute for its
// pixel: the same integer masks, the same float operations in the same order (no FMA: the
// target adds only AVX2, and a fused multiply-add would round differently), and
// min_ps/max_ps, which are defined as a < b ? a : b and a > b ? a : b, for the clamps. A
// distance row is cut into segments of whole vectors, each run through short stage loops
// over buffers: one loop doing everything per vector is a chain of two divisions and two
// gathers that keeps only two vectors in flight. The last cols % 8 pixels of a row go
// through the portable stages (distance_part).

// Pixels per segment; its buffers stay in the first-level cache with the frame's streams.
constexpr int32_t kSeg = 256;

VEXA_AVX2 inline __m256i _load8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

VEXA_AVX2 inline __m256i _ld(const int32_t *p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}

VEXA_AVX2 inline void _st(int32_t *p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}

VEXA_AVX2 inline __m256i _splat(int32_t v) {
    return _mm256_set1_epi32(v);
}

// Low 16 bits of eight 32-bit lanes, in order.
VEXA_AVX2 inline __m128i _pack16(__m256i v) {
    const __m256i low = _mm256_and_si256(v, _splat(0xFFFF));
    return _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
}

// The four samples of eight pixels, masked to 12 bits, and the all-ones lanes of pixels
// with a sample of 0 or 4095.
struct dcs8 {
    __m256i d0, d1, d2, d3, bad;
};

VEXA_AVX2 inline dcs8 _dcs8(const pass_args &a, int32_t i) {
    const __m256i m12 = _splat(0x0FFF);
    dcs8 d;
    d.d0 = _mm256_and_si256(_load8(a.dcs[0] + i), m12);
    d.d1 = _mm256_and_si256(_load8(a.dcs[1] + i), m12);
    d.d2 = _mm256_and_si256(_load8(a.dcs[2] + i), m12);
    d.d3 = _mm256_and_si256(_load8(a.dcs[3] + i), m12);
    const __m256i lo = _mm256_min_epi32(_mm256_min_epi32(d.d0, d.d1), _mm256_min_epi32(d.d2, d.d3));
    const __m256i hi = _mm256_max_epi32(_mm256_max_epi32(d.d0, d.d1), _mm256_max_epi32(d.d2, d.d3));
    d.bad = _mm256_or_si256(_mm256_cmpeq_epi32(lo, _mm256_setzero_si256()),
                            _mm256_cmpeq_epi32(hi, m12));
    return d;
}

// x^2 + y^2 with one multiply-add: both differences fit 16 bits, and the sum of the two
// squares (below 2^25) fits the 32-bit lane.
VEXA_AVX2 inline __m256i _norm_sq(__m256i x, __m256i y) {
    const __m256i xy =
        _mm256_or_si256(_mm256_and_si256(x, _splat(0xFFFF)), _mm256_slli_epi32(y, 16));
    return _mm256_madd_epi16(xy, xy);
}

// Sixteen samples, masked.
VEXA_AVX2 inline __m256i _load16(const uint16_t *p, __m256i mask) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), mask);
}

// The truncated float quotient is the integer one in the folds below, without the
// correction of _atan2_fold: the quotient 4096 oy / ox lies below 4096, where half a float
// step is 2^-13, while a quotient that is not an integer is at least 1 / ox >= 1 / 8190
// below the next one (ox <= rx + ry <= 8190). Rounding can thus never reach it.

VEXA_AVX2 inline __m256i _index8(__m256i oy, __m256i ox) {
    const __m256 num = _mm256_cvtepi32_ps(_mm256_slli_epi32(oy, 12));
    return _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(ox)));
}

// Distance stage 1 over a segment: squared amplitudes (-1 for a saturated pixel, which no
// threshold reaches) and _atan2_fold's base angle and table index. Sixteen pixels at a
// time in 16-bit lanes, which hold every intermediate of the folding (|x|, |y| < 4096, the
// sum below 8192, the base below 26250), and the rest eight at a time in 32-bit lanes.
VEXA_AVX2 void _fold_seg(const pass_args &a, int32_t i0, int32_t len, int32_t *a2s,
                         int32_t *base_out, int32_t *idx_out) {
    const __m256i zero_v = _mm256_setzero_si256();
    const __m256i one = _splat(1);
    const __m256i one16 = _mm256_set1_epi16(1);
    const __m256i m12 = _mm256_set1_epi16(0x0FFF);
    int32_t k = 0;
    for (; k + 16 <= len; k += 16) {
        const int32_t i = i0 + k;
        const __m256i d0 = _load16(a.dcs[0] + i, m12);
        const __m256i d1 = _load16(a.dcs[1] + i, m12);
        const __m256i d2 = _load16(a.dcs[2] + i, m12);
        const __m256i d3 = _load16(a.dcs[3] + i, m12);
        const __m256i lo = _mm256_min_epu16(_mm256_min_epu16(d0, d1), _mm256_min_epu16(d2, d3));
        const __m256i hi = _mm256_max_epu16(_mm256_max_epu16(d0, d1), _mm256_max_epu16(d2, d3));
        const __m256i bad =
            _mm256_or_si256(_mm256_cmpeq_epi16(lo, zero_v), _mm256_cmpeq_epi16(hi, m12));
        __m256i y = _mm256_sub_epi16(d3, d1);
        __m256i x = _mm256_sub_epi16(d2, d0);
        // (x, y) pairs of pixels 0-3 and 8-11, and of 4-7 and 12-15: x^2 + y^2 each.
        const __m256i pl = _mm256_unpacklo_epi16(x, y);
        const __m256i ph = _mm256_unpackhi_epi16(x, y);
        const __m256i sl = _mm256_madd_epi16(pl, pl);
        const __m256i sh = _mm256_madd_epi16(ph, ph);
        const __m256i bad_a = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(bad));
        const __m256i bad_b = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(bad, 1));
        _st(a2s + k,
            _mm256_or_si256(_mm256_srai_epi32(_mm256_permute2x128_si256(sl, sh, 0x20), 2), bad_a));
        _st(a2s + k + 8,
            _mm256_or_si256(_mm256_srai_epi32(_mm256_permute2x128_si256(sl, sh, 0x31), 2), bad_b));
        const __m256i zero = _mm256_cmpeq_epi16(_mm256_or_si256(y, x), zero_v);
        const __m256i lower = _mm256_or_si256(
            _mm256_cmpgt_epi16(zero_v, y),
            _mm256_and_si256(_mm256_cmpeq_epi16(y, zero_v), _mm256_cmpgt_epi16(zero_v, x)));
        y = _mm256_sub_epi16(_mm256_xor_si256(y, lower), lower);
        x = _mm256_sub_epi16(_mm256_xor_si256(x, lower), lower);
        __m256i base = _mm256_and_si256(lower, _mm256_set1_epi16(kHalfPeriod));
        const __m256i second = _mm256_cmpgt_epi16(one16, x);  // x <= 0
        const __m256i ry = _mm256_blendv_epi8(y, _mm256_sub_epi16(zero_v, x), second);
        const __m256i rx = _mm256_blendv_epi8(x, y, second);
        base = _mm256_add_epi16(base, _mm256_and_si256(second, _mm256_set1_epi16(7500)));
        const __m256i upper = _mm256_cmpgt_epi16(_mm256_add_epi16(ry, one16), rx);  // ry >= rx
        const __m256i oy = _mm256_sub_epi16(ry, _mm256_and_si256(upper, rx));
        const __m256i ox = _mm256_or_si256(_mm256_add_epi16(rx, _mm256_and_si256(upper, ry)),
                                           _mm256_and_si256(zero, one16));
        base = _mm256_add_epi16(base, _mm256_and_si256(upper, _mm256_set1_epi16(3750)));
        base = _mm256_andnot_si256(zero, base);
        _st(base_out + k, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(base)));
        _st(base_out + k + 8, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(base, 1)));
        _st(idx_out + k, _index8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(oy)),
                                 _mm256_cvtepu16_epi32(_mm256_castsi256_si128(ox))));
        _st(idx_out + k + 8, _index8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(oy, 1)),
                                     _mm256_cvtepu16_epi32(_mm256_extracti128_si256(ox, 1))));
    }
    for (; k < len; k += 8) {
        const dcs8 d = _dcs8(a, i0 + k);
        __m256i y = _mm256_sub_epi32(d.d3, d.d1);
        __m256i x = _mm256_sub_epi32(d.d2, d.d0);
        const __m256i a2 = _mm256_srai_epi32(_norm_sq(x, y), 2);
        _st(a2s + k, _mm256_or_si256(a2, d.bad));
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_or_si256(y, x), zero_v);
        const __m256i lower = _mm256_or_si256(
            _mm256_cmpgt_epi32(zero_v, y),
            _mm256_and_si256(_mm256_cmpeq_epi32(y, zero_v), _mm256_cmpgt_epi32(zero_v, x)));
        y = _mm256_sub_epi32(_mm256_xor_si256(y, lower), lower);
        x = _mm256_sub_epi32(_mm256_xor_si256(x, lower), lower);
        __m256i base = _mm256_and_si256(lower, _splat(kHalfPeriod));
        const __m256i second = _mm256_cmpgt_epi32(one, x);  // x <= 0
        const __m256i ry = _mm256_blendv_epi8(y, _mm256_sub_epi32(zero_v, x), second);
        const __m256i rx = _mm256_blendv_epi8(x, y, second);
        base = _mm256_add_epi32(base, _mm256_and_si256(second, _splat(7500)));
        const __m256i upper = _mm256_cmpgt_epi32(_mm256_add_epi32(ry, one), rx);  // ry >= rx
        const __m256i oy = _mm256_sub_epi32(ry, _mm256_and_si256(upper, rx));
        const __m256i ox = _mm256_or_si256(_mm256_add_epi32(rx, _mm256_and_si256(upper, ry)),
                                           _mm256_and_si256(zero, one));
        base = _mm256_add_epi32(base, _mm256_and_si256(upper, _splat(3750)));
        _st(base_out + k, _mm256_andnot_si256(zero, base));
        _st(idx_out + k, _index8(oy, ox));
    }
}

// Distance stage 2: the table lookup, the hysteresis (saturated pixels keep their state)
// and the phase shifted by half a period, or kPixLow / kPixHigh.
VEXA_AVX2 void _phase_seg(int32_t len, const int32_t *a2s, const int32_t *base_in,
                          const int32_t *idx_in, uint8_t *state, int32_t upper, int32_t lower,
                          int32_t *ph_out) {
    const __m256i zero_v = _mm256_setzero_si256();
    const __m256i one = _splat(1);
    const __m256i upper_m1 = _splat(upper - 1);
    const __m256i lower_v = _splat(lower);
    const __m256i max_at = _splat(EPC_ATAN2_LUT_SIZE - 2);
    // The first byte of each 32-bit lane of a 128-bit half: states back to bytes.
    const __m256i byte0 =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const int *lut = reinterpret_cast<const int *>(g_atan2_lut.data());
    for (int32_t k = 0; k < len; k += 8) {
        const __m256i q = _ld(idx_in + k);
        // 16-bit entries read 32 bits at a time: index 4095 is read as the upper half of the
        // pair at 4094, so that no lane reads past the table.
        const __m256i at = _mm256_min_epi32(q, max_at);
        const __m256i pair = _mm256_i32gather_epi32(lut, at, 2);
        const __m256i shift = _mm256_slli_epi32(_mm256_sub_epi32(q, at), 4);
        const __m256i entry = _mm256_and_si256(_mm256_srlv_epi32(pair, shift), _splat(0xFFFF));
        const __m256i ang = _mm256_add_epi32(_ld(base_in + k), entry);
        const __m256i a2 = _ld(a2s + k);
        const __m256i bad = _mm256_cmpgt_epi32(zero_v, a2);
        const __m256i old =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(state + k)));
        const __m256i valid_now = _mm256_cmpgt_epi32(a2, upper_m1);
        const __m256i invalid_now = _mm256_cmpgt_epi32(lower_v, a2);
        const __m256i now =
            _mm256_or_si256(_mm256_and_si256(valid_now, one),
                            _mm256_andnot_si256(_mm256_or_si256(valid_now, invalid_now), old));
        const __m256i packed = _mm256_shuffle_epi8(_mm256_blendv_epi8(now, old, bad), byte0);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(state + k),
                         _mm_unpacklo_epi32(_mm256_castsi256_si128(packed),
                                            _mm256_extracti128_si256(packed, 1)));
        const __m256i wrap = _mm256_cmpgt_epi32(ang, _splat(kHalfPeriod - 1));
        const __m256i p0 = _mm256_sub_epi32(_mm256_add_epi32(ang, _splat(kHalfPeriod)),
                                            _mm256_and_si256(wrap, _splat(EPC_PHASE_PERIOD)));
        const __m256i ok = _mm256_sub_epi32(zero_v, now);
        const __m256i v =
            _mm256_or_si256(_mm256_and_si256(ok, p0), _mm256_andnot_si256(ok, _splat(kPixLow)));
        _st(ph_out + k, _mm256_blendv_epi8(v, _splat(kPixHigh), bad));
    }
}

// DRNU stage 1 (_drnu_chunk's first loop): the drifted phase, the calibration step j as the
// index of entry j in the segment's part of the table, and the status so far.
VEXA_AVX2 void _drnu_index_seg(const pass_args &a, int32_t o0, int32_t len, const int32_t *ph,
                               float *p_out, int32_t *t_out, int32_t *code_out) {
    const int32_t n = a.num_dist;
    const __m256 corr = _mm256_set1_ps(a.corr);
    const __m256 nf = _mm256_set1_ps(static_cast<float>(n));
    const __m256 last = _mm256_set1_ps(static_cast<float>(n - 1));
    const __m256i n_minus_1 = _splat(n - 1);
    const __m256i step_down = _splat(n >= 2 ? -1 : 0);
    const __m256i kn = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _splat(n));
    const __m256i n8 = _splat(8 * n);
    __m256i row = kn;  // entry 0 of each lane's pixel, counted from the segment's first
    // The pixels' table entries (a cache line per pixel, and a second level hit at best)
    // are requested here, a stage ahead of the gather that reads them: the gather alone
    // waits for each line in turn.
    const uint16_t *ahead = a.table + static_cast<size_t>(o0) * static_cast<size_t>(n);
    for (int32_t k = 0; k < len; k += 8, row = _mm256_add_epi32(row, n8)) {
        const __m256i v = _ld(ph + k);
        const __m256 p = _mm256_sub_ps(_mm256_cvtepi32_ps(v), corr);
        const __m256i l = _load8(a.lo + o0 + k);
        const __m256i h = _load8(a.hi + o0 + k);
        const __m256 fl = _mm256_cvtepi32_ps(l);
        const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(p, fl, _CMP_LE_OQ));
        const __m256i above =
            _mm256_castps_si256(_mm256_cmp_ps(p, _mm256_cvtepi32_ps(h), _CMP_GE_OQ));
        const __m256i st = _mm256_blendv_epi8(_mm256_and_si256(above, _splat(kDrnuAbove)),
                                              _splat(kDrnuBelow), below);
        const __m256i den = _mm256_max_epi32(_mm256_sub_epi32(h, l), _splat(1));
        const __m256 jf =
            _mm256_div_ps(_mm256_mul_ps(nf, _mm256_sub_ps(p, fl)), _mm256_cvtepi32_ps(den));
        const __m256 jc = _mm256_max_ps(_mm256_min_ps(jf, last), _mm256_setzero_ps());
        __m256i j = _mm256_cvttps_epi32(jc);
        j = _mm256_add_epi32(j, _mm256_and_si256(_mm256_cmpeq_epi32(j, n_minus_1), step_down));
        _mm256_store_ps(p_out + k, p);
        for (int32_t b = 0; b < 8 * n; b += 32)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + b), _MM_HINT_T0);
        ahead += 8 * n;
        _st(t_out + k, _mm256_add_epi32(row, j));
        _st(code_out + k, _mm256_blendv_epi8(st, v, _mm256_srai_epi32(v, 31)));
    }
}

// DRNU stage 2: entries j and j + 1 of each pixel, which are adjacent: one 32-bit read
// fetches both. With N = 1 the upper half is the next pixel's entry (for the window's last
// pixel an unused entry of the table, which has room for 30 per pixel) and is not used.
VEXA_AVX2 void _drnu_gather_seg(const uint16_t *t0, int32_t len, const int32_t *t_in,
                                int32_t *pair_out) {
    const int *t = reinterpret_cast<const int *>(t0);
    for (int32_t k = 0; k < len; k += 8)
        _st(pair_out + k, _mm256_i32gather_epi32(t, _ld(t_in + k), 2));
}

// DRNU stage 3 (_drnu_chunk's last loop): the interpolated phase plus the offset, or the
// status.
VEXA_AVX2 inline __m256i _drnu_interp8(__m256 step, __m256i two_or_more, __m256i off, __m256i pair,
                                       __m256 p, __m256i t, __m256i code, __m256i row) {
    const __m256i m0 = _mm256_and_si256(pair, _splat(0xFFFF));
    const __m256i m1 = _mm256_blendv_epi8(m0, _mm256_srli_epi32(pair, 16), two_or_more);
    const __m256i diff = _mm256_sub_epi32(m1, m0);
    const __m256i is_zero = _mm256_cmpeq_epi32(diff, _mm256_setzero_si256());
    const __m256i den = _mm256_or_si256(diff, _mm256_and_si256(is_zero, _splat(1)));
    const __m256i j = _mm256_sub_epi32(t, row);
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(j), step);
    const __m256 tt = _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(m0)), step),
                                    _mm256_cvtepi32_ps(den));
    const __m256 nz = _mm256_andnot_ps(_mm256_castsi256_ps(is_zero), _mm256_set1_ps(1.0f));
    __m256 xs = _mm256_add_ps(_mm256_add_ps(x, _mm256_mul_ps(tt, nz)), _mm256_set1_ps(0.5f));
    xs = _mm256_and_ps(xs, _mm256_cmp_ps(xs, xs, _CMP_ORD_Q));
    xs = _mm256_max_ps(_mm256_min_ps(xs, _mm256_set1_ps(2.0e9f)), _mm256_set1_ps(-2.0e9f));
    const __m256i v =
        _mm256_and_si256(_mm256_add_epi32(_mm256_cvttps_epi32(xs), off), _splat(0xFFFF));
    return _mm256_blendv_epi8(code, v, _mm256_cmpeq_epi32(code, _mm256_setzero_si256()));
}

// Results of eight pixels (phases, or kPixLow / kPixHigh) into the mode's output elements.
template <int Mode>
VEXA_AVX2 inline void _store8(void *out, __m256 m_per_unit, int32_t o, __m256i ph) {
    const __m256i is_low = _mm256_cmpeq_epi32(ph, _splat(kPixLow));
    const __m256i is_high = _mm256_cmpeq_epi32(ph, _splat(kPixHigh));
    if constexpr (Mode == EPC_CALC_DIST_M) {
        const __m256 m = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ph), m_per_unit),
                                       _mm256_set1_ps(30000.0f));
        __m256 res = _mm256_blendv_ps(m, _mm256_set1_ps(kLowM), _mm256_castsi256_ps(is_low));
        res = _mm256_blendv_ps(res, _mm256_set1_ps(kHighM), _mm256_castsi256_ps(is_high));
        _mm256_storeu_ps(static_cast<float *>(out) + o, res);
    } else {
        __m256i res = _mm256_blendv_epi8(ph, _splat(kLow), is_low);
        res = _mm256_blendv_epi8(res, _splat(kHigh), is_high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(static_cast<uint16_t *>(out) + o),
                         _pack16(res));
    }
}

template <int Mode, bool Drnu>
VEXA_AVX2 void _pass_distance_avx2(const pass_args &a, int32_t upper, int32_t lower) {
    alignas(32) int32_t a2s[kSeg];
    alignas(32) int32_t base[kSeg];
    alignas(32) int32_t idx[kSeg];
    alignas(32) int32_t ph[kSeg];
    alignas(32) float p[kSeg];
    alignas(32) int32_t t[kSeg];
    alignas(32) int32_t code[kSeg];
    alignas(32) int32_t pair[kSeg];
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    uint8_t *states = g_hyst.valid.data();
    const int32_t n = a.num_dist;
    const __m256i kn = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _splat(n));
    const __m256i n8 = _splat(8 * n);
    const __m256 step = _mm256_set1_ps(a.step);
    const __m256i two_or_more = _splat(n >= 2 ? -1 : 0);
    const __m256i off = _splat(a.off);
    const __m256 m_per_unit = _mm256_set1_ps(a.m_per_unit);
    void *const out = a.out;

    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t i_row = r * a.cols;
        const int32_t o_row = out_row(r, half) * a.cols;
        for (int32_t c = 0; c < vec_cols; c += kSeg) {
            const int32_t len = vec_cols - c < kSeg ? vec_cols - c : kSeg;
            const int32_t i0 = i_row + c;
            const int32_t o0 = o_row + c;
            _fold_seg(a, i0, len, a2s, base, idx);
            _phase_seg(len, a2s, base, idx, states + i0, upper, lower, ph);
            if constexpr (Drnu) {
                _drnu_index_seg(a, o0, len, ph, p, t, code);
                _drnu_gather_seg(a.table + static_cast<size_t>(o0) * static_cast<size_t>(n), len, t,
                                 pair);
                __m256i row = kn;
                for (int32_t k = 0; k < len; k += 8, row = _mm256_add_epi32(row, n8)) {
                    const __m256i v =
                        _drnu_interp8(step, two_or_more, off, _ld(pair + k), _mm256_load_ps(p + k),
                                      _ld(t + k), _ld(code + k), row);
                    _store8<Mode>(out, m_per_unit, o0 + k, v);
                }
            } else {
                for (int32_t k = 0; k < len; k += 8)
                    _store8<Mode>(out, m_per_unit, o0 + k, _ld(ph + k));
            }
        }
        if (vec_cols < a.cols)
            distance_part(a, Mode, Drnu, i_row + vec_cols, o_row + vec_cols, a.cols - vec_cols,
                          upper, lower);
    }
}

template <int Mode>
VEXA_AVX2 void _pass_amplitude_avx2(const pass_args &a) {
    using out_t = std::conditional_t<Mode == EPC_CALC_AMP_F32, float, uint16_t>;
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    const __m256 half_f = _mm256_set1_ps(0.5f);
    out_t *out = static_cast<out_t *>(a.out);
    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t i_row = r * a.cols;
        out_t *dst = out + out_row(r, half) * a.cols;
        int32_t c = 0;
        for (; c < vec_cols; c += 8) {
            const dcs8 d = _dcs8(a, i_row + c);
            const __m256i s = _norm_sq(_mm256_sub_epi32(d.d2, d.d0), _mm256_sub_epi32(d.d3, d.d1));
            const __m256i amp = _mm256_and_si256(
                _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sqrt_ps(_mm256_cvtepi32_ps(s)), half_f)),
                _splat(0xFFFF));
            if constexpr (Mode == EPC_CALC_AMP_F32) {
                const __m256 res = _mm256_blendv_ps(_mm256_cvtepi32_ps(amp), _mm256_set1_ps(kHighM),
                                                    _mm256_castsi256_ps(d.bad));
                _mm256_storeu_ps(dst + c, res);
            } else {
                const __m256i res = _mm256_blendv_epi8(amp, _splat(kHigh), d.bad);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + c), _pack16(res));
            }
        }
        for (; c < a.cols; ++c)
            dst[c] = amplitude_pixel<out_t>(a, i_row + c);
    }
}

}  // namespace

VEXA_AVX2 void pass_distance_avx2(const pass_args &a, int mode, bool drnu, int32_t upper,
                                  int32_t lower) {
    if (mode == EPC_CALC_DIST_M) {
        if (drnu)
            _pass_distance_avx2<EPC_CALC_DIST_M, true>(a, upper, lower);
        else
            _pass_distance_avx2<EPC_CALC_DIST_M, false>(a, upper, lower);
    } else {
        if (drnu)
            _pass_distance_avx2<EPC_CALC_PHASE_U16, true>(a, upper, lower);
        else
            _pass_distance_avx2<EPC_CALC_PHASE_U16, false>(a, upper, lower);
    }
}

VEXA_AVX2 void pass_amplitude_avx2(const pass_args &a, int mode) {
    if (mode == EPC_CALC_AMP_F32)
        _pass_amplitude_avx2<EPC_CALC_AMP_F32>(a);
    else
        _pass_amplitude_avx2<EPC_CALC_AMP_U16>(a);
}

}  // namespace vexa::epc::calc

#endif  // VEXA_AVX2_KERNELS
