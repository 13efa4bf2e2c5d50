// SPDX-License-Identifier: Apache-2.0
// The undistortion's nearest lookup with AVX2, eight pixels per step. Compiles to nothing
// off x86-64.
#include "frame/undistort_kernel.h"

#ifdef VEXA_AVX2_KERNELS

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vexa::undistort {

namespace {

// AVX2 lookup for power-of-two binning factors (1 included), eight pixels per step,
// selecting exactly the pixels of the double-precision lookup (_lookup_any in undistort.cpp)
// but in single precision, as the portable _lookup_pow2 does (see kFloatLookupLimit).
// Coordinates beyond the axis, infinities and NaN convert to INT32_MIN or to values of at
// least 2^22, so one unsigned comparison t < n is the whole range test; lanes outside read a
// clamped pixel and are then replaced by fill.
//
// Loads: vpgatherdd is microcoded and slow on some cores (about 11 cycles per eight lanes on
// AMD Zen 3); eight scalar loads assembled from two 64-bit index pairs per half are faster
// there and no slower elsewhere.

// Source column (or row) of eight scaled map coordinates, clamped to the n pixels of the
// axis (nm1 holds n - 1) so that every lane can be loaded; clears the lanes of inside that
// fall outside.
VEXA_AVX2 inline __m256i _nearest_avx2(__m256 q, __m256i nm1, __m256i &inside) {
    const __m256i t = _mm256_cvttps_epi32(_mm256_add_ps(q, _mm256_set1_ps(0.49999997f)));
    const __m256i clamped = _mm256_min_epu32(t, nm1);
    inside = _mm256_and_si256(inside, _mm256_cmpeq_epi32(clamped, t));
    return clamped;
}

// Eight source pixels at idx (all in range).
VEXA_AVX2 inline __m256 _load8_avx2(const float *src, __m256i idx) {
    const __m128i lo = _mm256_castsi256_si128(idx);
    const __m128i hi = _mm256_extracti128_si256(idx, 1);
    const auto a = static_cast<uint64_t>(_mm_cvtsi128_si64(lo));
    const auto b = static_cast<uint64_t>(_mm_extract_epi64(lo, 1));
    const auto c = static_cast<uint64_t>(_mm_cvtsi128_si64(hi));
    const auto d = static_cast<uint64_t>(_mm_extract_epi64(hi, 1));
    return _mm256_setr_ps(
        src[static_cast<uint32_t>(a)], src[a >> 32], src[static_cast<uint32_t>(b)], src[b >> 32],
        src[static_cast<uint32_t>(c)], src[c >> 32], src[static_cast<uint32_t>(d)], src[d >> 32]);
}

// Eight map entries x * stride apart: kStride 1 and 2 by vector loads (the pair of loads
// for 2 ends on the odd entry after the last one used, still inside the map row), any other
// stride one entry at a time.
template <int kStride>
VEXA_AVX2 inline __m256 _map8_avx2(const float *m, ptrdiff_t stride) {
    if constexpr (kStride == 1) {
        return _mm256_loadu_ps(m);
    } else if constexpr (kStride == 2) {
        const __m256 even =
            _mm256_shuffle_ps(_mm256_loadu_ps(m), _mm256_loadu_ps(m + 8), _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xd8));
    } else {
        return _mm256_setr_ps(m[0], m[stride], m[2 * stride], m[3 * stride], m[4 * stride],
                              m[5 * stride], m[6 * stride], m[7 * stride]);
    }
}

struct _run {
    const float *mx;  // map entries of the run's first pixel
    const float *my;
    ptrdiff_t stride;  // map entries between consecutive pixels
    float *out;        // first output pixel
    ptrdiff_t len;     // pixels
};

// One run of output pixels whose map entries are stride apart: a whole full-size image, or
// one row of a binned one.
template <int kStride, bool kScaled>
VEXA_AVX2 void _lookup_run_avx2(const _run &r, const float *src, int32_t w, int32_t h, float sx,
                                float sy, float fill) {
    const __m256i wm1 = _mm256_set1_epi32(w - 1);
    const __m256i hm1 = _mm256_set1_epi32(h - 1);
    const __m256i wv = _mm256_set1_epi32(w);
    const __m256 vsx = _mm256_set1_ps(sx);
    const __m256 vsy = _mm256_set1_ps(sy);
    const __m256 fills = _mm256_set1_ps(fill);
    const ptrdiff_t vec_end = r.len - r.len % 8;
    for (ptrdiff_t x = 0; x < vec_end; x += 8) {
        __m256 qx = _map8_avx2<kStride>(r.mx + x * r.stride, r.stride);
        __m256 qy = _map8_avx2<kStride>(r.my + x * r.stride, r.stride);
        if constexpr (kScaled) {
            qx = _mm256_mul_ps(qx, vsx);
            qy = _mm256_mul_ps(qy, vsy);
        }
        __m256i inside = _mm256_set1_epi32(-1);
        const __m256i col = _nearest_avx2(qx, wm1, inside);
        const __m256i row = _nearest_avx2(qy, hm1, inside);
        const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(row, wv), col);
        _mm256_storeu_ps(
            r.out + x, _mm256_blendv_ps(fills, _load8_avx2(src, idx), _mm256_castsi256_ps(inside)));
    }
    for (ptrdiff_t x = vec_end; x < r.len; ++x) {
        const float qx = kScaled ? r.mx[x * r.stride] * sx : r.mx[x * r.stride];
        const float qy = kScaled ? r.my[x * r.stride] * sy : r.my[x * r.stride];
        // In C++ an out-of-range conversion is undefined rather than INT32_MIN, so the
        // scalar tail tests the coordinates (-1.5 < q < n - 0.5, the same set) first.
        if (qx > -1.5f && qx < static_cast<float>(w) - 0.5f && qy > -1.5f &&
            qy < static_cast<float>(h) - 0.5f) {
            const auto col = static_cast<int32_t>(qx + 0.49999997f);
            const auto row = static_cast<int32_t>(qy + 0.49999997f);
            r.out[x] = src[static_cast<ptrdiff_t>(row) * w + col];
        } else {
            r.out[x] = fill;
        }
    }
}

}  // namespace

// Power-of-two factors only (see above). A full-size source has the map's own layout and is
// one run; a binned one is a run per output row over every ry-th map row.
void lookup_avx2(const zq_calib_len_map &map, float *dst, const float *src, int32_t w, int32_t h,
                 int32_t rx, int32_t ry, float fill) {
    if (rx == 1 && ry == 1) {
        const _run r{map.map_x, map.map_y, 1, dst, static_cast<ptrdiff_t>(w) * h};
        _lookup_run_avx2<1, false>(r, src, w, h, 1.0f, 1.0f, fill);
        return;
    }
    const float sx = 1.0f / static_cast<float>(rx), sy = 1.0f / static_cast<float>(ry);
    for (int32_t y = 0; y < h; ++y) {
        const ptrdiff_t base = static_cast<ptrdiff_t>(y) * ry * map.width;
        const _run r{map.map_x + base, map.map_y + base, rx, dst + static_cast<ptrdiff_t>(y) * w,
                     w};
        if (rx == 1) {
            _lookup_run_avx2<1, true>(r, src, w, h, sx, sy, fill);
        } else if (rx == 2) {
            _lookup_run_avx2<2, true>(r, src, w, h, sx, sy, fill);
        } else {
            _lookup_run_avx2<0, true>(r, src, w, h, sx, sy, fill);
        }
    }
}

}  // namespace vexa::undistort

#endif  // VEXA_AVX2_KERNELS
