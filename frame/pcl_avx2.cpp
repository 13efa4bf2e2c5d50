// SPDX-License-Identifier: Apache-2.0
// The point-cloud projections with AVX2, eight pixels per vector: the legacy geometry
// (packed) and the ray geometry (packed and organised). Compiles to nothing off x86-64.
#include "frame/pcl_kernel.h"

#ifdef VEXA_AVX2_KERNELS

#include <immintrin.h>

namespace vexa::pcl {

namespace {

// Eight pixels per vector. Every lane computes what point() computes for its pixel (no FMA:
// the target adds only AVX2, and a fused multiply-add would round differently; cvtpd_ps
// rounds like a float conversion under the default rounding mode, sqrt_ps like sqrtf).
// When float_quotients() holds (kF), the column offset and the divisions are taken in
// float. The points are transposed into x, y, z, w order and stored in pixel order, invalid
// pixels skipped; the last img_w % 8 pixels of a row go through walk_pixels.

// Double quotient of eight float numerators, rounded to float.
VEXA_AVX2 inline __m256 _div8_pd(__m256 num, double f) {
    const __m256d fv = _mm256_set1_pd(f);
    const __m128 lo =
        _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(num)), fv));
    const __m128 hi =
        _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(num, 1)), fv));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// D^2 - x^2 - y^2 of four lanes in double, rounded to float.
VEXA_AVX2 inline __m128 _r2_4(const float *dd, const float *x, const float *y) {
    const __m256d d2 = _mm256_cvtps_pd(_mm_load_ps(dd));
    const __m256d x2 = _mm256_cvtps_pd(_mm_load_ps(x));
    const __m256d y2 = _mm256_cvtps_pd(_mm_load_ps(y));
    return _mm256_cvtpd_ps(_mm256_sub_pd(
        _mm256_sub_pd(_mm256_mul_pd(d2, d2), _mm256_mul_pd(x2, x2)), _mm256_mul_pd(y2, y2)));
}

// Eight whole points of lanes x, y, z (and w) into out, in pixel order.
template <int kW>
VEXA_AVX2 inline void _store8(float *out, __m256 x, __m256 y, __m256 z, __m256 w) {
    if constexpr (kW == 4) {
        // Transpose within each 128-bit half (pixels 0..3 and 4..7), then put the halves in
        // pixel order: p01 holds points 0 and 1, and so on.
        const __m256 t0 = _mm256_unpacklo_ps(x, y);         // x0 y0 x1 y1 | x4 y4 x5 y5
        const __m256 t1 = _mm256_unpackhi_ps(x, y);         // x2 y2 x3 y3 | x6 y6 x7 y7
        const __m256 t2 = _mm256_unpacklo_ps(z, w);         // z0 w0 z1 w1 | z4 w4 z5 w5
        const __m256 t3 = _mm256_unpackhi_ps(z, w);         // z2 w2 z3 w3 | z6 w6 z7 w7
        const __m256 q0 = _mm256_shuffle_ps(t0, t2, 0x44);  // p0 | p4
        const __m256 q1 = _mm256_shuffle_ps(t0, t2, 0xEE);  // p1 | p5
        const __m256 q2 = _mm256_shuffle_ps(t1, t3, 0x44);  // p2 | p6
        const __m256 q3 = _mm256_shuffle_ps(t1, t3, 0xEE);  // p3 | p7
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(q0, q1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(q2, q3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(q0, q1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(q2, q3, 0x31));
    } else {
        // Three rounds of shuffles: pairs within each 128-bit half, then the 4-float runs
        // x0 y0 z0 x1 | x4 y4 z4 x5 and so on, then the halves in output order.
        const __m256 xy = _mm256_shuffle_ps(x, y, 0x88);     // x0 x2 y0 y2 | x4 x6 y4 y6
        const __m256 yz = _mm256_shuffle_ps(y, z, 0xDD);     // y1 y3 z1 z3 | y5 y7 z5 z7
        const __m256 zx = _mm256_shuffle_ps(z, x, 0xD8);     // z0 z2 x1 x3 | z4 z6 x5 x7
        const __m256 r03 = _mm256_shuffle_ps(xy, zx, 0x88);  // x0 y0 z0 x1 | x4 y4 z4 x5
        const __m256 r14 = _mm256_shuffle_ps(yz, xy, 0xD8);  // y1 z1 x2 y2 | y5 z5 x6 y6
        const __m256 r25 = _mm256_shuffle_ps(zx, yz, 0xDD);  // z2 x3 y3 z3 | z6 x7 y7 z7
        const __m256 o0 = _mm256_permute2f128_ps(r03, r14, 0x20);
        const __m256 o1 = _mm256_permute2f128_ps(r25, r03, 0x30);
        const __m256 o2 = _mm256_permute2f128_ps(r14, r25, 0x31);
        _mm256_storeu_ps(out, o0);
        _mm256_storeu_ps(out + 8, o1);
        _mm256_storeu_ps(out + 16, o2);
    }
}

// The lanes in mask of one vector (x, y, z and D at sx..sd), point by point in lane order,
// stopping when the output is full. False once it is full before all were written.
template <int kW>
inline bool _put_lanes(cursor &c, unsigned mask, const float *sx, const float *sy, const float *sz,
                       const float *sd, const colours *pc) {
    for (unsigned m = mask; m != 0; m &= m - 1) {
        if (c.n >= c.room) return false;
        const int k = __builtin_ctz(m);
        c.out[0] = sx[k];
        c.out[1] = sy[k];
        c.out[2] = sz[k];
        if constexpr (kW == 4) c.out[3] = w_of(sd[k], pc);
        c.out += kW;
        ++c.n;
    }
    return true;
}

// A colour map as the vector lanes use it: the lookup's numbers broadcast once per call
// (kept in registers or one load each by the walk, not rebuilt for every vector).
struct shade8 {
    const colours *pc;  // null: no colour map
    const uint32_t *palette;
    __m256i lo, span, size, low, mid, high, color_mid, color_high;
    __m256 scale, size_f;
};

VEXA_AVX2 inline shade8 _shade8(const colours *pc) {
    shade8 s{};
    s.pc = pc;
    if (pc == nullptr || !pc->splits) return s;
    const cmap::lookup &l = pc->lut;
    s.palette = l.palette;
    s.lo = _mm256_set1_epi32(l.lo);
    // The range test is the unsigned d > hi - lo, done as a signed compare with the sign
    // bits flipped.
    s.span = _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(l.hi) - static_cast<uint32_t>(l.lo)) ^ 0x80000000u));
    s.size = _mm256_set1_epi32(l.size);
    s.low = _mm256_set1_epi32(cmap::kStatusLow);
    s.mid = _mm256_set1_epi32(cmap::kStatusMid);
    s.high = _mm256_set1_epi32(cmap::kStatusHigh);
    s.color_mid = _mm256_set1_epi32(static_cast<int32_t>(cmap::kColorMid));
    s.color_high = _mm256_set1_epi32(static_cast<int32_t>(cmap::kColorHigh));
    s.scale = _mm256_set1_ps(l.scale);
    s.size_f = _mm256_set1_ps(static_cast<float>(l.size));
    return s;
}

// The colour words of eight scaled distances as floats, every lane what colours::word
// computes: lookup::split with vector masks (cvttps2dq yields INT32_MIN for NaN and
// out-of-range inputs by definition, exactly what trunc_i32_or_min spells out; maxps and
// minps keep NaN and then replace it as the split form's clamps do), and eight palette
// reads. Requires a map with the split form.
VEXA_AVX2 __attribute__((always_inline)) inline __m256 _colour8(__m256 dd, const shade8 &s) {
    const __m256i mm = _mm256_cvttps_epi32(_mm256_mul_ps(dd, _mm256_set1_ps(1000.0f)));
    const __m256i d = _mm256_sub_epi32(mm, s.lo);
    const __m256i is_mid = _mm256_cmpeq_epi32(mm, s.mid);
    const __m256i is_high = _mm256_cmpeq_epi32(mm, s.high);
    const __m256i fixed = _mm256_or_si256(
        _mm256_or_si256(
            _mm256_cmpgt_epi32(_mm256_xor_si256(d, _mm256_set1_epi32(INT32_MIN)), s.span),
            _mm256_cmpeq_epi32(mm, s.low)),
        _mm256_or_si256(is_mid, is_high));
    const __m256 prod = _mm256_mul_ps(_mm256_cvtepi32_ps(d), s.scale);
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(_mm256_set1_ps(1.0f), prod), s.size_f);
    const __m256i k = _mm256_sub_epi32(s.size, _mm256_cvttps_epi32(clamped));
    // Eight plain loads: vpgatherdd is several times slower here.
    alignas(32) int32_t index[8];
    alignas(32) uint32_t words[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(index), _mm256_andnot_si256(fixed, k));
    for (int j = 0; j < 8; ++j)
        words[j] = s.palette[index[j]];
    const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i *>(words));
    const __m256i color = _mm256_or_si256(_mm256_andnot_si256(fixed, word),
                                          _mm256_or_si256(_mm256_and_si256(is_mid, s.color_mid),
                                                          _mm256_and_si256(is_high, s.color_high)));
    return _mm256_cvtepi32_ps(color);
}

// The fourth values of a vector: D, or the colour words of its lanes (with a map that has
// no split form, of the lanes in mask only; the others are left 0, for the caller to
// blend away or skip).
VEXA_AVX2 __attribute__((always_inline)) inline __m256 _w8(__m256 dd, unsigned mask,
                                                           const shade8 &s) {
    if (s.pc == nullptr) return dd;
    if (s.pc->splits) return _colour8(dd, s);
    alignas(32) float d[8], w[8] = {};
    _mm256_store_ps(d, dd);
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        w[k] = s.pc->word(d[k]);
    }
    return _mm256_load_ps(w);
}

// Pixels per segment: a row is cut into segments of whole vectors, each run through three
// short stage loops over stack buffers (x and y, then z, then the stores). One loop doing
// everything per vector is a chain of two divisions, conversions and a root that keeps too
// few vectors in flight.
constexpr int32_t kSeg = 256;

template <int kW, bool kF>
VEXA_AVX2 int64_t _project_avx2(float *pcl, int64_t room, const float *dist, int32_t img_w,
                                int32_t img_h, const intrinsics &in, const colours *pc) {
    cursor c{pcl, 0, room};
    const shade8 shade = _shade8(pc);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 max_d = _mm256_set1_ps(kMaxDist);
    const __m256 scale = _mm256_set1_ps(in.scale);
    const __m256 cx_f = _mm256_set1_ps(static_cast<float>(in.cx));
    const __m256 fx_f = _mm256_set1_ps(static_cast<float>(in.fx));
    const __m256 fy_f = _mm256_set1_ps(static_cast<float>(in.fy));
    const __m256 lanes_f = _mm256_set_ps(7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f);
    const __m256d cx = _mm256_set1_pd(in.cx);
    const __m256d lanes_lo = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    const __m256d lanes_hi = _mm256_set_pd(7.0, 6.0, 5.0, 4.0);
    const int32_t vec_end = img_w - img_w % 8;
    // D, x, y, z of the segment's pixels, and the valid-pixel mask of each vector.
    alignas(32) float sd[kSeg], sx[kSeg], sy[kSeg], sz[kSeg];
    uint8_t masks[kSeg / 8];

    for (int32_t v = 0; v < img_h; ++v) {
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        const float yv = offset(v, in.cy);
        const __m256 yv8 = _mm256_set1_ps(yv);
        for (int32_t seg = 0; seg < vec_end; seg += kSeg) {
            if (c.n >= c.room) return c.n;
            const int32_t len = vec_end - seg < kSeg ? vec_end - seg : kSeg;

            for (int32_t i = 0; i < len; i += 8) {
                const int32_t u = seg + i;
                const __m256 d = _mm256_loadu_ps(row + u);
                const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(d, zero, _CMP_GT_OQ),
                                                _mm256_cmp_ps(d, max_d, _CMP_LT_OQ));
                masks[i / 8] = static_cast<uint8_t>(_mm256_movemask_ps(ok));
                const __m256 dd = _mm256_mul_ps(d, scale);
                __m256 x, y;
                if constexpr (kF) {
                    const __m256 xu = _mm256_sub_ps(
                        _mm256_add_ps(_mm256_set1_ps(static_cast<float>(u)), lanes_f), cx_f);
                    x = _mm256_div_ps(_mm256_mul_ps(xu, dd), fx_f);
                    y = _mm256_div_ps(_mm256_mul_ps(yv8, dd), fy_f);
                } else {
                    const __m256d u4 = _mm256_set1_pd(static_cast<double>(u));
                    const __m128 xu_lo =
                        _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(u4, lanes_lo), cx));
                    const __m128 xu_hi =
                        _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(u4, lanes_hi), cx));
                    const __m256 xu = _mm256_insertf128_ps(_mm256_castps128_ps256(xu_lo), xu_hi, 1);
                    x = _div8_pd(_mm256_mul_ps(xu, dd), in.fx);
                    y = _div8_pd(_mm256_mul_ps(yv8, dd), in.fy);
                }
                _mm256_store_ps(sd + i, dd);
                _mm256_store_ps(sx + i, x);
                _mm256_store_ps(sy + i, y);
            }

            for (int32_t i = 0; i < len; i += 8) {
                if (masks[i / 8] == 0) continue;
                const __m128 r2_lo = _r2_4(sd + i, sx + i, sy + i);
                const __m128 r2_hi = _r2_4(sd + i + 4, sx + i + 4, sy + i + 4);
                _mm256_store_ps(sz + i, _mm256_sqrt_ps(_mm256_insertf128_ps(
                                            _mm256_castps128_ps256(r2_lo), r2_hi, 1)));
            }

            for (int32_t i = 0; i < len; i += 8) {
                const unsigned mask = masks[i / 8];
                if (mask == 0xFFu && c.room - c.n >= 8) {
                    const __m256 dd = _mm256_load_ps(sd + i);
                    _store8<kW>(c.out, _mm256_load_ps(sx + i), _mm256_load_ps(sy + i),
                                _mm256_load_ps(sz + i), kW == 4 ? _w8(dd, 0xFFu, shade) : dd);
                    c.out += 8 * kW;
                    c.n += 8;
                    continue;
                }
                // Some pixels invalid, or the output about to fill: point by point, in order.
                if (!_put_lanes<kW>(c, mask, sx + i, sy + i, sz + i, sd + i, pc) || c.n >= c.room)
                    return c.n;
            }
        }
        if (!walk_pixels<kW>(c, row, vec_end, img_w, yv, in, pc)) break;
    }
    return c.n;
}

// Ray geometry: each lane multiplies D by its pixel's three table factors, the same float
// multiplies as ray_point(), so the lanes and the scalar walks agree to the bit.
struct ray_lanes {
    __m256 ok;  // all ones where the pixel is valid
    unsigned mask;
    __m256 dd, x, y, z;
};

VEXA_AVX2 inline ray_lanes _rays8(const float *dist, const ray_table &t, int64_t i, __m256 scale) {
    const __m256 d = _mm256_loadu_ps(dist + i);
    ray_lanes r{};
    r.ok = _mm256_and_ps(_mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ),
                         _mm256_cmp_ps(d, _mm256_set1_ps(kMaxDist), _CMP_LT_OQ));
    r.mask = static_cast<unsigned>(_mm256_movemask_ps(r.ok));
    r.dd = _mm256_mul_ps(d, scale);
    r.x = _mm256_mul_ps(r.dd, _mm256_loadu_ps(t.kx + i));
    r.y = _mm256_mul_ps(r.dd, _mm256_loadu_ps(t.ky + i));
    r.z = _mm256_mul_ps(r.dd, _mm256_loadu_ps(t.kz + i));
    return r;
}

template <int kW>
VEXA_AVX2 int64_t _rays_avx2(float *pcl, int64_t room, const float *dist, int64_t count,
                             const ray_table &t, float scale, const colours *pc) {
    cursor c{pcl, 0, room};
    const shade8 shade = _shade8(pc);
    const __m256 sv = _mm256_set1_ps(scale);
    const int64_t vec_end = count - count % 8;
    alignas(32) float sd[8], sx[8], sy[8], sz[8];
    for (int64_t i = 0; i < vec_end; i += 8) {
        if (c.n >= c.room) return c.n;
        const ray_lanes r = _rays8(dist, t, i, sv);
        if (r.mask == 0) continue;
        if (r.mask == 0xFFu && c.room - c.n >= 8) {
            _store8<kW>(c.out, r.x, r.y, r.z, kW == 4 ? _w8(r.dd, 0xFFu, shade) : r.dd);
            c.out += 8 * kW;
            c.n += 8;
            continue;
        }
        // Some pixels invalid, or the output about to fill: point by point, in order.
        _mm256_store_ps(sd, r.dd);
        _mm256_store_ps(sx, r.x);
        _mm256_store_ps(sy, r.y);
        _mm256_store_ps(sz, r.z);
        if (!_put_lanes<kW>(c, r.mask, sx, sy, sz, sd, pc)) return c.n;
    }
    walk_rays<kW>(c, dist, vec_end, count, t, scale, pc);
    return c.n;
}

template <int kW>
VEXA_AVX2 int64_t _organise_rays_avx2(float *pcl, const float *dist, int64_t count,
                                      const ray_table &t, float scale, const colours *pc) {
    const shade8 shade = _shade8(pc);
    const __m256 sv = _mm256_set1_ps(scale);
    const __m256 none = _mm256_set1_ps(kNoPoint);
    const int64_t vec_end = count - count % 8;
    int64_t n = 0;
    for (int64_t i = 0; i < vec_end; i += 8) {
        const ray_lanes r = _rays8(dist, t, i, sv);
        const __m256 w = kW == 4 ? _w8(r.dd, r.mask, shade) : r.dd;
        // blendv takes the second operand where the mask lane is set.
        _store8<kW>(pcl + kW * i, _mm256_blendv_ps(none, r.x, r.ok),
                    _mm256_blendv_ps(none, r.y, r.ok), _mm256_blendv_ps(none, r.z, r.ok),
                    _mm256_blendv_ps(none, w, r.ok));
        n += __builtin_popcount(r.mask);
    }
    return n + organise_rays<kW>(pcl, dist, vec_end, count, t, scale, pc);
}

template <int kW>
VEXA_AVX2 int64_t _project_avx2_kw(float *pcl, int64_t room, const float *dist, int32_t img_w,
                                   int32_t img_h, const intrinsics &in, const colours *pc) {
    return float_quotients(in, img_w)
               ? _project_avx2<kW, true>(pcl, room, dist, img_w, img_h, in, pc)
               : _project_avx2<kW, false>(pcl, room, dist, img_w, img_h, in, pc);
}

}  // namespace

VEXA_AVX2 int64_t rays_avx2(int kw, float *pcl, int64_t room, const float *dist, int64_t count,
                            const ray_table &t, float scale, const colours *pc) noexcept {
    return kw == 4 ? _rays_avx2<4>(pcl, room, dist, count, t, scale, pc)
                   : _rays_avx2<3>(pcl, room, dist, count, t, scale, pc);
}

VEXA_AVX2 int64_t organise_rays_avx2(int kw, float *pcl, const float *dist, int64_t count,
                                     const ray_table &t, float scale, const colours *pc) noexcept {
    return kw == 4 ? _organise_rays_avx2<4>(pcl, dist, count, t, scale, pc)
                   : _organise_rays_avx2<3>(pcl, dist, count, t, scale, pc);
}

VEXA_AVX2 int64_t project_avx2(int kw, float *pcl, int64_t room, const float *dist, int32_t img_w,
                               int32_t img_h, const intrinsics &in, const colours *pc) noexcept {
    return kw == 4 ? _project_avx2_kw<4>(pcl, room, dist, img_w, img_h, in, pc)
                   : _project_avx2_kw<3>(pcl, room, dist, img_w, img_h, in, pc);
}

}  // namespace vexa::pcl

#endif  // VEXA_AVX2_KERNELS
