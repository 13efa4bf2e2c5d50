// The point-cloud projection shared by the portable walk (pcl.cpp) and the AVX2 walk
// (pcl_avx2.cpp): its inputs, the reference arithmetic of one pixel, and the scalar walk
// over part of a row that both use.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/cpu_features.h"
#include "core/float_to_int.h"
#include "vexa_cmap.h"
#include "vexa_info.h"

namespace vexa::pcl {

// Distances at or above this are pixel-status markers (65.3, 65.5) or implausible.
constexpr float kMaxDist = VEXA_DIST_VALID_MAX_M;

// The projection's inputs: the intrinsics widened to double, the scale kept in single
// precision as the caller gave it.
struct intrinsics {
    double cx, cy, fx, fy;
    float scale;
};

// The fourth value of an xyzd point: the scaled distance, or the colour word of its whole
// millimetres on the shared colour map (24 significant bits, exact as a float).
inline float w_of(float dd, bool pseudo_color) noexcept {
    if (!pseudo_color) return dd;
    return static_cast<float>(
        zq_cmap_get_color(&g_vexa_cmap, vexa::trunc_i32_or_min(dd * 1000.0f)));
}

// One pixel, the reference arithmetic that every path reproduces bit for bit: D = d * scale
// in float; x and y are the float offset from the principal point times D, divided by the
// double focal length and rounded to float; z is the single-precision root of
// D^2 - x^2 - y^2, computed in double and rounded to float first (NaN where negative).
// d must be valid.
template <int kW>
inline void point(float *out, float d, float xu, float yv, const intrinsics &in,
                  bool pseudo_color) noexcept {
    const float dd = d * in.scale;
    const float x = static_cast<float>(static_cast<double>(xu * dd) / in.fx);
    const float y = static_cast<float>(static_cast<double>(yv * dd) / in.fy);
    const double r2 =
        static_cast<double>(dd) * dd - static_cast<double>(x) * x - static_cast<double>(y) * y;
    out[0] = x;
    out[1] = y;
    out[2] = std::sqrt(static_cast<float>(r2));
    if constexpr (kW == 4) out[3] = w_of(dd, pseudo_color);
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
                        const intrinsics &in, bool pseudo_color) noexcept {
    for (int32_t u = u0; u < u1; ++u) {
        if (c.n >= c.room) return false;
        const float d = row[u];
        if (!valid(d)) continue;
        point<kW>(c.out, d, offset(u, in.cx), yv, in, pseudo_color);
        c.out += kW;
        ++c.n;
    }
    return true;
}

#ifdef VEXA_AVX2_KERNELS
// The projection of img_h rows of img_w distances into at most room points of kw floats
// (3 or 4) at pcl, with AVX2; the same points, bit for bit, as the portable walk. Returns
// the points written. Only for a processor that has AVX2.
VEXA_AVX2 int64_t project_avx2(int kw, float *pcl, int64_t room, const float *dist, int32_t img_w,
                               int32_t img_h, const intrinsics &in, bool pseudo_color) noexcept;
#endif

}  // namespace vexa::pcl
