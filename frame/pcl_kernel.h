// SPDX-License-Identifier: Apache-2.0
// The point-cloud projection shared by the portable walks (pcl.cpp) and the AVX2 walks
// (pcl_avx2.cpp): their inputs, the per-pixel ray table of the ray geometry, the reference
// arithmetic of one pixel in either geometry, and the scalar walks that both paths use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <vexa/vexa_cmap.h>
#include <vexa/vexa_info.h>
#include "core/cpu_features.h"
#include "core/float_to_int.h"
#include "frame/cmap_lookup.h"

namespace vexa::pcl {

// Distances at or above this are pixel-status markers (65.3, 65.5) or implausible.
constexpr float kMaxDist = VEXA_DIST_VALID_MAX_M;

// The projection's inputs: the intrinsics widened to double, the scale kept in single
// precision as the caller gave it.
struct intrinsics {
    double cx, cy, fx, fy;
    float scale;
};

// The shared colour map as one call reads it: taken once, before the walk, so that a point
// costs a lookup and not a call that rebuilds the lookup from the map. Null where a walk
// has no pseudo colour.
struct colours {
    cmap::lookup lut;
    bool splits;  // lut.splits(): the lanes may use the branch-free form

    explicit colours(const zq_cmap &m) noexcept : lut(m), splits(lut.splits()) {}

    // The colour word of the whole millimetres of dd (metres) on the map, as a float (24
    // significant bits, exact): zq_cmap_get_color's word, black where the map has no
    // palette.
    float word(float dd) const noexcept {
        if (!lut.usable()) return 0.0f;
        return static_cast<float>(lut.color(vexa::trunc_i32_or_min(dd * 1000.0f)));
    }
};

// The fourth value of an xyzd point: the scaled distance, or with a colour map the colour
// word of its whole millimetres.
inline float w_of(float dd, const colours *pc) noexcept {
    return pc == nullptr ? dd : pc->word(dd);
}

// Legacy geometry. One pixel, the reference arithmetic that every path reproduces bit for
// bit: D = d * scale
// in float; x and y are the float offset from the principal point times D, divided by the
// double focal length and rounded to float; z is the single-precision root of
// D^2 - x^2 - y^2, computed in double and rounded to float first (NaN where negative).
// d must be valid.
template <int kW>
inline void point(float *out, float d, float xu, float yv, const intrinsics &in,
                  const colours *pc) noexcept {
    const float dd = d * in.scale;
    const float x = static_cast<float>(static_cast<double>(xu * dd) / in.fx);
    const float y = static_cast<float>(static_cast<double>(yv * dd) / in.fy);
    const double r2 =
        static_cast<double>(dd) * dd - static_cast<double>(x) * x - static_cast<double>(y) * y;
    out[0] = x;
    out[1] = y;
    out[2] = std::sqrt(static_cast<float>(r2));
    if constexpr (kW == 4) out[3] = w_of(dd, pc);
}

// Whether point()'s column offset and quotients may be taken in float, lane by lane, with the
// same bits: true when cx, fx and fy are floats (always so for caller intrinsics, seldom
// for the driver's lens parameters) and every column index is a float exactly (a width of
// at most 2^24). A float sum or quotient of floats equals the double one rounded to float,
// since double carries more than twice float's precision plus two bits, and rounding twice
// then cannot differ from rounding once (subnormal and overflowing results included: double
// covers float's whole range). offset(u, cx) is then float(u) - float(cx), and x the float
// quotient of the float numerator by float(fx).
inline bool float_quotients(const intrinsics &in, int32_t img_w) noexcept {
    const auto is_float = [](double v) { return static_cast<double>(static_cast<float>(v)) == v; };
    return is_float(in.cx) && is_float(in.fx) && is_float(in.fy) && img_w <= (1 << 24);
}

inline bool valid(float d) noexcept {
    return vexa_distance_is_valid(d) != 0;  // NaN fails both tests
}

// A pixel's offset from the principal point, taken in double and rounded to float.
inline float offset(int32_t i, double c) noexcept {
    return static_cast<float>(static_cast<double>(i) - c);
}

// Where the walk stands: the next free float and the points written, against the number
// of whole points the output holds.
struct cursor {
    float *out;
    int64_t n;
    int64_t room;
};

// Pixels u0..u1-1 of one row through point(), stopping when the output is full: the capacity
// check comes first for every pixel, valid or not. False once the output is full.
template <int kW>
inline bool walk_pixels(cursor &c, const float *row, int32_t u0, int32_t u1, float yv,
                        const intrinsics &in, const colours *pc) noexcept {
    for (int32_t u = u0; u < u1; ++u) {
        if (c.n >= c.room) return false;
        const float d = row[u];
        if (!valid(d)) continue;
        point<kW>(c.out, d, offset(u, in.cx), yv, in, pc);
        c.out += kW;
        ++c.n;
    }
    return true;
}

// What an invalid pixel of an organised cloud holds, in every float of its point.
constexpr float kNoPoint = std::numeric_limits<float>::quiet_NaN();

// --- ray geometry ---------------------------------------------------------------------
//
// Point = D * (a, b, 1) / sqrt(1 + a^2 + b^2) with a = (u - cx) / fx, b = (v - cy) / fy. The
// three factors of each pixel's unit ray are computed once per intrinsics and image size (in
// double, rounded to float), so that a point costs three float multiplies of D. Both paths
// read the same table and do nothing but those multiplies, so they agree to the bit however
// the table itself was computed, and no multiply-add can be contracted.

// The unit rays of one image size and one set of intrinsics: x, y and z factors of pixel i
// at kx[i], ky[i], kz[i]. Immutable once built; shared by the calls that use it (pcl.cpp
// keeps a cache of recent ones).
struct ray_table {
    double cx, cy, fx, fy;
    int32_t w, h;
    std::unique_ptr<float[]> factors;  // kx plane, then ky, then kz; w * h floats each
    const float *kx, *ky, *kz;
    // No factor is NaN (only intrinsics that overflow a ray make one): a quiet NaN times any
    // factor is then that NaN, on every processor, which the organised walks may use to
    // mark an invalid pixel's coordinates with one multiply.
    bool nan_free;
};

// One pixel of the ray geometry: dd = d * scale, already computed; i its index.
template <int kW>
inline void ray_point(float *out, float dd, const ray_table &t, int64_t i,
                      const colours *pc) noexcept {
    out[0] = dd * t.kx[i];
    out[1] = dd * t.ky[i];
    out[2] = dd * t.kz[i];
    if constexpr (kW == 4) out[3] = w_of(dd, pc);
}

// Pixels i0..i1-1 of the image (flat index) into packed points, stopping when the output is
// full: the capacity check comes first for every pixel, valid or not. False once full.
template <int kW>
inline bool walk_rays(cursor &c, const float *dist, int64_t i0, int64_t i1, const ray_table &t,
                      float scale, const colours *pc) noexcept {
    for (int64_t i = i0; i < i1; ++i) {
        if (c.n >= c.room) return false;
        const float d = dist[i];
        if (!valid(d)) continue;
        ray_point<kW>(c.out, d * scale, t, i, pc);
        c.out += kW;
        ++c.n;
    }
    return true;
}

// Pixels i0..i1-1 into the organised cloud out (point i at out + kW * i), NaN for invalid
// pixels. Returns the valid pixels among them.
template <int kW>
inline int64_t organise_rays(float *out, const float *dist, int64_t i0, int64_t i1,
                             const ray_table &t, float scale, const colours *pc) noexcept {
    int64_t n = 0;
    for (int64_t i = i0; i < i1; ++i) {
        float *p = out + kW * i;
        const float d = dist[i];
        if (valid(d)) {
            ray_point<kW>(p, d * scale, t, i, pc);
            ++n;
        } else {
            for (int k = 0; k < kW; ++k)
                p[k] = kNoPoint;
        }
    }
    return n;
}

#ifdef VEXA_AVX2_KERNELS
// The projection of img_h rows of img_w distances into at most room points of kw floats
// (3 or 4) at pcl, with AVX2; the same points, bit for bit, as the portable walk. Returns
// the points written. Only for a processor that has AVX2.
VEXA_AVX2 int64_t project_avx2(int kw, float *pcl, int64_t room, const float *dist, int32_t img_w,
                               int32_t img_h, const intrinsics &in, const colours *pc) noexcept;

// Ray geometry, packed: the count pixels of dist into at most room points of kw floats at
// pcl, as walk_rays over the whole image. Returns the points written. AVX2 only.
VEXA_AVX2 int64_t rays_avx2(int kw, float *pcl, int64_t room, const float *dist, int64_t count,
                            const ray_table &t, float scale, const colours *pc) noexcept;

// Ray geometry, organised: as organise_rays over the whole image. Returns the valid pixels.
// AVX2 only.
VEXA_AVX2 int64_t organise_rays_avx2(int kw, float *pcl, const float *dist, int64_t count,
                                     const ray_table &t, float scale, const colours *pc) noexcept;
#endif

}  // namespace vexa::pcl
