// SPDX-License-Identifier: Apache-2.0
// The distance and amplitude passes on 128-bit generic vectors: what every processor without
// AVX2 runs (SSE2 on x86-64, NEON on ARM64, plain lanes elsewhere). The design is the AVX2
// passes' at half the width, with more of the work in 16-bit lanes (eight pixels a vector),
// where every intermediate fits: the samples, the arctangent folding (|x|, |y| < 4096, sums
// below 8192, base angles below 26250), the hysteresis states, the angles and phases (below
// 30000) and the statuses. Squared amplitudes, quotients and the DRNU correction take 32-bit
// lanes. A row is cut into segments run through short stage loops over buffers, so that the
// divisions and table reads of many pixels overlap.
// Every lane computes what the stages of calc.cpp compute for its pixel: the same masks and
// the same float operations in the same order (a fused multiply-add, which NEON offers, is
// not written and not contracted into: the file is built with -ffp-contract=off). The last
// cols % 8 pixels of a row go through those stages (distance_part).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <vexa/vexa_epc.h>
#include "core/vec128.h"
#include "epc/calc_kernel.h"
#include "epc/epc_core.h"

namespace vexa::epc::calc {

namespace {

using vexa::v128::f32x4;
using vexa::v128::i16x8;
using vexa::v128::i32x4;
using vexa::v128::load;
using vexa::v128::select;
using vexa::v128::store;
using vexa::v128::to_f32;
using vexa::v128::trunc_i32;

// Pixels per segment; its buffers stay in the first-level cache with the frame's streams.
constexpr int32_t kSeg = 256;

inline i16x8 _splat16(int32_t v) noexcept {
    return i16x8{} + static_cast<int16_t>(v);
}

inline i32x4 _splat(int32_t v) noexcept {
    return i32x4{} + v;
}

inline f32x4 _splatf(float v) noexcept {
    return f32x4{} + v;
}

// The samples of eight pixels at i, masked to 12 bits, and the all-ones lanes of pixels with
// a sample of 0 or 4095 (saturation, ADC overflow). The samples are below 2^15, so the
// signed 16-bit minimum and maximum order them correctly.
struct dcs8 {
    i16x8 d0, d1, d2, d3, bad;
};

// The four planes, as locals: loads through pass_args would be repeated after every store.
struct planes {
    const uint16_t *p[4];
    explicit planes(const pass_args &a) noexcept : p{a.dcs[0], a.dcs[1], a.dcs[2], a.dcs[3]} {}
};

inline dcs8 _dcs8(const planes &s, int32_t i) noexcept {
    const i16x8 m12 = _splat16(0x0FFF);
    dcs8 d;
    d.d0 = load<i16x8>(s.p[0] + i) & m12;
    d.d1 = load<i16x8>(s.p[1] + i) & m12;
    d.d2 = load<i16x8>(s.p[2] + i) & m12;
    d.d3 = load<i16x8>(s.p[3] + i) & m12;
    const i16x8 lo = v128::min16(v128::min16(d.d0, d.d1), v128::min16(d.d2, d.d3));
    const i16x8 hi = v128::max16(v128::max16(d.d0, d.d1), v128::max16(d.d2, d.d3));
    d.bad = (lo == 0) | (hi == m12);
    return d;
}

// The truncated float quotient 4096 oy / ox is the integer one, as in _atan2_fold.
inline i32x4 _index4(i32x4 oy, i32x4 ox) noexcept {
    return trunc_i32(to_f32(oy << 12) / to_f32(ox));
}

// Distance stage 1 over a segment, eight pixels a step: the hysteresis (saturated pixels
// keep their state), the pixel's status (0, kPixLow or kPixHigh) and _atan2_fold's base
// angle and table index.
void _fold_seg(const pass_args &a, int32_t i0, int32_t len, uint8_t *state, int32_t upper,
               int32_t lower, int16_t *base_out, int16_t *status_out, int32_t *idx_out) {
    const i16x8 one = _splat16(1);
    const planes src(a);
    const int32_t upper_m1 = upper - 1;  // a2 >= upper as one comparison
    for (int32_t k = 0; k < len; k += 8) {
        const dcs8 d = _dcs8(src, i0 + k);
        i16x8 y = d.d3 - d.d1;
        i16x8 x = d.d2 - d.d0;
        i32x4 s_lo;
        i32x4 s_hi;
        v128::norm_sq(x, y, s_lo, s_hi);
        const i32x4 a2_lo = s_lo >> 2;
        const i32x4 a2_hi = s_hi >> 2;
        const i16x8 valid_now = v128::narrow_i16(a2_lo > upper_m1, a2_hi > upper_m1);
        const i16x8 invalid_now = v128::narrow_i16(a2_lo < lower, a2_hi < lower);
        const i16x8 old = v128::load_u8x8(state + i0 + k);
        const i16x8 now = (valid_now & one) | (~(valid_now | invalid_now) & old);
        v128::store_u8x8(state + i0 + k, select(d.bad, old, now));
        const i16x8 low = now == 0;
        store(status_out + k,
              select(d.bad, _splat16(kPixHigh), low & static_cast<int16_t>(kPixLow)));

        const i16x8 zero = (y | x) == 0;
        const i16x8 lower_half = (y < 0) | ((y == 0) & (x < 0));
        y = (y ^ lower_half) - lower_half;
        x = (x ^ lower_half) - lower_half;
        i16x8 base = lower_half & static_cast<int16_t>(kHalfPeriod);
        const i16x8 second = x < one;  // x <= 0
        const i16x8 ry = select(second, -x, y);
        const i16x8 rx = select(second, y, x);
        base += second & static_cast<int16_t>(7500);
        const i16x8 upper_oct = ry >= rx;
        const i16x8 oy = ry - (upper_oct & rx);
        const i16x8 ox = (rx + (upper_oct & ry)) | (zero & one);
        base += upper_oct & static_cast<int16_t>(3750);
        store(base_out + k, ~zero & base);
        store(idx_out + k, _index4(v128::widen_lo_u(oy), v128::widen_lo_u(ox)));
        store(idx_out + k + 4, _index4(v128::widen_hi_u(oy), v128::widen_hi_u(ox)));
    }
}

// Distance stage 2 for eight pixels: the angle (base plus table entry), shifted by half a
// period, or the status. The angle is below EPC_PHASE_PERIOD, and so is the sum: no lane
// overflows.
inline i16x8 _phase8(const int16_t *base, const int32_t *idx, const int16_t *status) {
    const uint16_t *lut = g_atan2_lut.data();
    const auto entry = i16x8{static_cast<int16_t>(lut[idx[0]]), static_cast<int16_t>(lut[idx[1]]),
                             static_cast<int16_t>(lut[idx[2]]), static_cast<int16_t>(lut[idx[3]]),
                             static_cast<int16_t>(lut[idx[4]]), static_cast<int16_t>(lut[idx[5]]),
                             static_cast<int16_t>(lut[idx[6]]), static_cast<int16_t>(lut[idx[7]])};
    const i16x8 ang = load<i16x8>(base) + entry;
    const i16x8 wrap = ang > static_cast<int16_t>(kHalfPeriod - 1);
    const i16x8 p0 =
        ang + (static_cast<int16_t>(kHalfPeriod) - (wrap & static_cast<int16_t>(EPC_PHASE_PERIOD)));
    const i16x8 st = load<i16x8>(status);
    return select(st == 0, p0, st);
}

// DRNU stage 1 (_drnu_chunk's first loop): the drifted phase, the calibration step j as the
// index of entry j in the segment's part of the table, and the status so far.
void _drnu_index_seg(const pass_args &a, int32_t o0, int32_t len, const int32_t *ph, float *p_out,
                     int32_t *t_out, int32_t *code_out) {
    const int32_t n = a.num_dist;
    const f32x4 corr = _splatf(a.corr);
    const f32x4 nf = _splatf(static_cast<float>(n));
    const f32x4 last = _splatf(static_cast<float>(n - 1));
    const f32x4 zero_f = _splatf(0.0f);
    const i32x4 step_down = _splat(n >= 2 ? -1 : 0);
    i32x4 row = i32x4{0, 1, 2, 3} * n;  // entry 0 of each lane's pixel, from the segment's first
    const i32x4 n4 = _splat(4 * n);
    const uint16_t *const lo = a.lo + o0;  // locals: the stores below could alias a
    const uint16_t *const hi = a.hi + o0;
    // The pixels' table entries (a cache line per pixel, and a second level hit at best) are
    // requested a stage ahead of the reads.
    const uint16_t *ahead = a.table + static_cast<size_t>(o0) * static_cast<size_t>(n);
    for (int32_t k = 0; k < len; k += 4, row += n4) {
        const i32x4 v = load<i32x4>(ph + k);
        const f32x4 p = to_f32(v) - corr;
        const i32x4 l = v128::load_u16x4(lo + k);
        const i32x4 h = v128::load_u16x4(hi + k);
        const f32x4 fl = to_f32(l);
        const i32x4 below = p <= fl;
        const i32x4 above = p >= to_f32(h);
        const i32x4 st = select(below, _splat(kDrnuBelow), above & kDrnuAbove);
        const i32x4 span = h - l;
        const i32x4 den = select(span > 0, span, _splat(1));
        const f32x4 jf = nf * (p - fl) / to_f32(den);
        const f32x4 jc = v128::max_gt(v128::min_lt(jf, last), zero_f);
        i32x4 j = trunc_i32(jc);
        j += (j == n - 1) & step_down;
        store(p_out + k, p);
        for (int32_t b = 0; b < 4 * n; b += 32)
            __builtin_prefetch(ahead + b);
        ahead += 4 * n;
        store(t_out + k, row + j);
        store(code_out + k, select(v >> 31, v, st));
    }
}

// DRNU stage 2: entries j and j + 1 of each pixel, which are adjacent: one 32-bit read
// fetches both, entry j in the low half. With N = 1 the high half is the next pixel's entry
// (for the window's last pixel an unused entry of the table, which has room for 30 per
// pixel) and is not used.
void _drnu_read_seg(const uint16_t *t0, int32_t len, const int32_t *t_in, uint32_t *pair_out) {
    for (int32_t k = 0; k < len; ++k) {
        uint16_t e[2];
        std::memcpy(e, t0 + t_in[k], sizeof e);
        pair_out[k] = e[0] | (uint32_t{e[1]} << 16);
    }
}

// DRNU stage 3 (_drnu_chunk's last loop): the interpolated phase plus the offset, or the
// status.
inline i32x4 _drnu_interp4(f32x4 step, i32x4 two_or_more, i32x4 off, i32x4 pair, f32x4 p, i32x4 t,
                           i32x4 code, i32x4 row) {
    const i32x4 m0 = pair & 0xFFFF;
    const i32x4 m1 =
        select(two_or_more, reinterpret_cast<i32x4>(reinterpret_cast<v128::u32x4>(pair) >> 16), m0);
    const i32x4 diff = m1 - m0;
    const i32x4 is_zero = diff == 0;
    const i32x4 den = diff | (is_zero & 1);
    const f32x4 x = to_f32(t - row) * step;
    const f32x4 tt = (p - to_f32(m0)) * step / to_f32(den);
    const f32x4 nz = select(is_zero, _splatf(0.0f), _splatf(1.0f));
    f32x4 xs = x + tt * nz + 0.5f;
    xs = select(xs == xs, xs, _splatf(0.0f));
    xs = v128::max_gt(v128::min_lt(xs, _splatf(2.0e9f)), _splatf(-2.0e9f));
    const i32x4 v = (trunc_i32(xs) + off) & 0xFFFF;
    return select(code == 0, v, code);
}

// Results of eight pixels (phases, or kPixLow / kPixHigh) into the mode's output elements.
template <int Mode>
inline void _store8(void *out, f32x4 m_per_unit, int32_t o, i32x4 lo, i32x4 hi) {
    if constexpr (Mode == EPC_CALC_DIST_M) {
        float *dst = static_cast<float *>(out) + o;
        const f32x4 low = _splatf(kLowM);
        const f32x4 high = _splatf(kHighM);
        const f32x4 m_lo = to_f32(lo) * m_per_unit / 30000.0f;
        const f32x4 m_hi = to_f32(hi) * m_per_unit / 30000.0f;
        store(dst, select(lo == kPixLow, low, select(lo == kPixHigh, high, m_lo)));
        store(dst + 4, select(hi == kPixLow, low, select(hi == kPixHigh, high, m_hi)));
    } else {
        const i32x4 rl =
            select(lo == kPixLow, _splat(kLow), select(lo == kPixHigh, _splat(kHigh), lo));
        const i32x4 rh =
            select(hi == kPixLow, _splat(kLow), select(hi == kPixHigh, _splat(kHigh), hi));
        store(static_cast<uint16_t *>(out) + o, v128::narrow_u16(rl, rh));
    }
}

// The same for results in 16-bit lanes (no DRNU correction).
template <int Mode>
inline void _store8(void *out, f32x4 m_per_unit, int32_t o, i16x8 ph) {
    if constexpr (Mode == EPC_CALC_DIST_M) {
        _store8<Mode>(out, m_per_unit, o, v128::widen_lo(ph), v128::widen_hi(ph));
    } else {
        const i16x8 res =
            select(ph == kPixLow, _splat16(kLow), select(ph == kPixHigh, _splat16(kHigh), ph));
        store(static_cast<uint16_t *>(out) + o, res);
    }
}

template <int Mode, bool Drnu>
void _pass_distance(const pass_args &a, int32_t upper, int32_t lower) {
    alignas(16) int16_t base[kSeg];
    alignas(16) int16_t status[kSeg];
    alignas(16) int32_t idx[kSeg];
    alignas(16) int32_t ph[kSeg];
    alignas(16) float p[kSeg];
    alignas(16) int32_t t[kSeg];
    alignas(16) int32_t code[kSeg];
    alignas(16) uint32_t pair[kSeg];
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    uint8_t *states = g_hyst.valid.data();
    const int32_t n = a.num_dist;
    const i32x4 kn = i32x4{0, 1, 2, 3} * n;
    const i32x4 n4 = _splat(4 * n);
    const f32x4 step = _splatf(a.step);
    const i32x4 two_or_more = _splat(n >= 2 ? -1 : 0);
    const i32x4 off = _splat(a.off);
    const f32x4 m_per_unit = _splatf(a.m_per_unit);
    void *const out = a.out;

    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t i_row = r * a.cols;
        const int32_t o_row = out_row(r, half) * a.cols;
        for (int32_t c = 0; c < vec_cols; c += kSeg) {
            const int32_t len = vec_cols - c < kSeg ? vec_cols - c : kSeg;
            const int32_t i0 = i_row + c;
            const int32_t o0 = o_row + c;
            _fold_seg(a, i0, len, states, upper, lower, base, status, idx);
            if constexpr (Drnu) {
                for (int32_t k = 0; k < len; k += 8) {
                    const i16x8 v = _phase8(base + k, idx + k, status + k);
                    store(ph + k, v128::widen_lo(v));
                    store(ph + k + 4, v128::widen_hi(v));
                }
                _drnu_index_seg(a, o0, len, ph, p, t, code);
                _drnu_read_seg(a.table + static_cast<size_t>(o0) * static_cast<size_t>(n), len, t,
                               pair);
                i32x4 row = kn;
                for (int32_t k = 0; k < len; k += 8) {
                    i32x4 v[2];
                    for (int32_t h = 0; h < 2; ++h, row += n4) {
                        const int32_t q = k + 4 * h;
                        v[h] = _drnu_interp4(step, two_or_more, off, load<i32x4>(pair + q),
                                             load<f32x4>(p + q), load<i32x4>(t + q),
                                             load<i32x4>(code + q), row);
                    }
                    _store8<Mode>(out, m_per_unit, o0 + k, v[0], v[1]);
                }
            } else {
                for (int32_t k = 0; k < len; k += 8)
                    _store8<Mode>(out, m_per_unit, o0 + k, _phase8(base + k, idx + k, status + k));
            }
        }
        if (vec_cols < a.cols)
            distance_part(a, Mode, Drnu, i_row + vec_cols, o_row + vec_cols, a.cols - vec_cols,
                          upper, lower);
    }
}

template <int Mode>
void _pass_amplitude(const pass_args &a) {
    using out_t = std::conditional_t<Mode == EPC_CALC_AMP_F32, float, uint16_t>;
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    out_t *out = static_cast<out_t *>(a.out);
    const planes src(a);
    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t i_row = r * a.cols;
        out_t *dst = out + out_row(r, half) * a.cols;
        int32_t c = 0;
        for (; c < vec_cols; c += 8) {
            const dcs8 d = _dcs8(src, i_row + c);
            i32x4 s_lo;
            i32x4 s_hi;
            v128::norm_sq(d.d2 - d.d0, d.d3 - d.d1, s_lo, s_hi);
            // Below 2^25: the float is exact, its square root below 2^13.
            const i32x4 amp_lo = trunc_i32(v128::sqrt4(to_f32(s_lo)) * 0.5f);
            const i32x4 amp_hi = trunc_i32(v128::sqrt4(to_f32(s_hi)) * 0.5f);
            if constexpr (Mode == EPC_CALC_AMP_F32) {
                const f32x4 high = _splatf(kHighM);
                store(dst + c, select(v128::widen_lo(d.bad), high, to_f32(amp_lo)));
                store(dst + c + 4, select(v128::widen_hi(d.bad), high, to_f32(amp_hi)));
            } else {
                const auto amp = reinterpret_cast<i16x8>(v128::narrow_u16(amp_lo, amp_hi));
                store(dst + c, select(d.bad, _splat16(kHigh), amp));
            }
        }
        for (; c < a.cols; ++c)
            dst[c] = amplitude_pixel<out_t>(a, i_row + c);
    }
}

}  // namespace

void pass_distance_v128(const pass_args &a, int mode, bool drnu, int32_t upper, int32_t lower) {
    if (mode == EPC_CALC_DIST_M) {
        if (drnu)
            _pass_distance<EPC_CALC_DIST_M, true>(a, upper, lower);
        else
            _pass_distance<EPC_CALC_DIST_M, false>(a, upper, lower);
    } else {
        if (drnu)
            _pass_distance<EPC_CALC_PHASE_U16, true>(a, upper, lower);
        else
            _pass_distance<EPC_CALC_PHASE_U16, false>(a, upper, lower);
    }
}

void pass_amplitude_v128(const pass_args &a, int mode) {
    if (mode == EPC_CALC_AMP_F32)
        _pass_amplitude<EPC_CALC_AMP_F32>(a);
    else
        _pass_amplitude<EPC_CALC_AMP_U16>(a);
}

}  // namespace vexa::epc::calc
