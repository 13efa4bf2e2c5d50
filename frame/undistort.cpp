// SPDX-License-Identifier: Apache-2.0
// Lens undistortion: the rectangles the undistorted image covers, the per-pixel source map
// built from the pinhole and radial-tangential model, and the per-frame nearest lookup.
#include <vexa/vexa_undistort.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vexa/vexa.h>
#include <vexa/vexa_math.h>
#include "core/cpu_features.h"
#include "core/log.h"
#include "frame/undistort_kernel.h"

namespace {

constexpr int kGrid = 9;            // grid points per side, far edges included
constexpr int kUndistortIters = 5;  // fixed-point steps inverting the distortion

struct _point {
    float x;
    float y;
};

// Rounds half up and truncates toward zero, the way roi values are derived. A value that
// has no 32-bit integer (non-finite rectangles from a lens with fx or fy of 0) gives 0
// rather than an undefined conversion.
int32_t _roi_value(float v) {
    const float t = v + 0.5f;
    if (!(t >= -2147483648.0f && t < 2147483648.0f)) return 0;
    return static_cast<int32_t>(t);
}

void _release(zq_calib_len_map *map) {
    std::free(map->map_x);
    std::free(map->map_y);
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->count = 0;
    map->built = 0;
}

// Nearest lookup through the map, general form: any whole binning factor. The source
// coordinate of a map entry m is trunc(m / factor + 0.5), computed in double precision.
// The range test is done on c = m / factor + 0.5 itself: trunc(c) lies in [0, n) exactly
// when -1 < c < n, and a NaN fails both comparisons, so no out-of-range or non-finite value
// is ever converted to an integer.
// Scale is m / factor; for a power of two it multiplies by the exact reciprocal instead,
// which gives the same double and keeps the common 2x and 4x binnings off the divider.
struct _div_by {
    double f;
    double operator()(float m) const { return m / f; }
};
struct _mul_by {
    double f;
    double operator()(float m) const { return m * f; }
};

template <typename Scale>
void _lookup_any(const zq_calib_len_map &map, float *dst, const float *src, int32_t w, int32_t h,
                 int32_t rx, int32_t ry, float fill, Scale sx, Scale sy) {
    const double dw = w, dh = h;
    for (int32_t y = 0; y < h; ++y) {
        const ptrdiff_t base = static_cast<ptrdiff_t>(y) * ry * map.width;
        const float *mx = map.map_x + base;
        const float *my = map.map_y + base;
        float *out = dst + static_cast<ptrdiff_t>(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            const ptrdiff_t k = static_cast<ptrdiff_t>(x) * rx;
            const double c = sx(mx[k]) + 0.5;
            const double r = sy(my[k]) + 0.5;
            if (c > -1.0 && c < dw && r > -1.0 && r < dh) {
                const int32_t col = static_cast<int32_t>(c);
                const int32_t row = static_cast<int32_t>(r);
                out[x] = src[static_cast<ptrdiff_t>(row) * w + col];
            } else {
                out[x] = fill;
            }
        }
    }
}

bool _power_of_two(int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// --- the single-precision lookup for power-of-two factors -----------------------------------
//
// The pixels of _lookup_any, selected in float (see kFloatLookupLimit): s = q + 0.49999997f
// for the scaled coordinate q, and the pixel trunc(s) exists exactly when -1 < s < n.
//
// The source is read through a copy framed by one pixel of fill on every side, so clamping s
// to [-1, n] before the conversion both keeps the conversion defined (NaN clamps to -1) and
// selects the fill: -1 and n are the frame, and trunc(s) of every s in (-1, n) is the pixel
// itself. No lane needs a range mask or a select. The stages run over fixed-length chunks of
// one run of output pixels and have no branches on pixel data, so the compiler vectorises
// all but the source reads (SSE2, NEON); the AVX2 lookup computes the same selection eight
// lanes at a time on the unframed source.

// Framed sources of at most this many pixels: row * (w + 2) + col is exact in float there,
// and a float multiply vectorises on SSE2, which has no 32-bit integer multiply. Larger ones
// take _lookup_any.
constexpr int64_t kFramedLimit = int64_t{1} << 24;

// Map entry of pixel k of a run whose entries are stride (kStride, or any for 0) apart. At
// stride 2 the entry is read with the odd one after it as one 64-bit pair: a strided read
// that ends on a gap past its last entry is not vectorised, a read of whole pairs is. The odd
// entry after a run's last pixel is still inside its map row.
template <int kStride>
inline float _entry(const float *m, int32_t k, ptrdiff_t stride) {
    if constexpr (kStride == 2) {
        uint64_t pair;
        std::memcpy(&pair, m + 2 * static_cast<ptrdiff_t>(k), sizeof pair);
        if constexpr (std::endian::native == std::endian::big) pair >>= 32;
        return std::bit_cast<float>(static_cast<uint32_t>(pair));
    } else {
        return m[k * (kStride != 0 ? kStride : stride)];
    }
}

struct _run {
    const float *mx;  // map entries of the run's first pixel
    const float *my;
    ptrdiff_t stride;  // map entries between consecutive pixels (kStride, or any for 0)
    float *out;
    ptrdiff_t len;  // pixels
};

struct _axes {
    float sx, sy;    // scale of the map coordinates: 1 / factor
    float wf, hf;    // source size, pixels
    float framed_w;  // w + 2: pixels per row of the framed source
};

// The pixels at idx of the framed source; the restrict qualifiers let the compiler build
// vectors of them (the framed copy is never the output).
template <int32_t kChunk, bool kFull>
inline void _gather(float *__restrict out, const float *__restrict framed,
                    const int32_t *__restrict idx, int32_t len_arg) {
    const int32_t len = kFull ? kChunk : len_arg;
#pragma GCC unroll 2  // the count and branch are a fifth of a step otherwise
    for (int32_t k = 0; k < len; ++k)
        out[k] = framed[idx[k]];
}

// One chunk of len (kChunk when kFull) pixels of a run, from pixel x0 on. framed points at
// the source's pixel (0, 0) inside its frame.
template <int32_t kChunk, int kStride, bool kScaled, bool kFull>
void _lookup_chunk(const _run r, ptrdiff_t x0, int32_t len_arg, const float *framed,
                   const _axes ax) {
    const int32_t len = kFull ? kChunk : len_arg;
    const ptrdiff_t stride = kStride != 0 ? kStride : r.stride;
    const float *mx = r.mx + x0 * stride;
    const float *my = r.my + x0 * stride;
    // -1, from a value the compiler cannot fold (wf * 0 is NaN for an infinite wf): against
    // a constant bound it blends with masks instead of a single maxps.
    const float low = ax.wf * 0.0f - 1.0f;
    int32_t idx[kChunk];
#pragma GCC unroll 2  // as in _gather
    for (int32_t k = 0; k < len; ++k) {
        float qx = _entry<kStride>(mx, k, stride);
        float qy = _entry<kStride>(my, k, stride);
        if constexpr (kScaled) {
            qx *= ax.sx;
            qy *= ax.sy;
        }
        float cx = qx + 0.49999997f;
        float cy = qy + 0.49999997f;
        cx = cx > low ? cx : low;  // NaN gives -1
        cy = cy > low ? cy : low;
        cx = cx < ax.wf ? cx : ax.wf;
        cy = cy < ax.hf ? cy : ax.hf;
        const auto col = static_cast<int32_t>(cx);  // -1 ... w
        const auto row = static_cast<int32_t>(cy);  // -1 ... h
        idx[k] = static_cast<int32_t>(static_cast<float>(row) * ax.framed_w) + col;
    }
    _gather<kChunk, kFull>(r.out + x0, framed, idx, len);
}

template <int32_t kChunk, int kStride, bool kScaled>
void _lookup_run(const _run r, const float *framed, const _axes ax) {
    const ptrdiff_t whole = r.len - r.len % kChunk;
    for (ptrdiff_t x = 0; x < whole; x += kChunk)
        _lookup_chunk<kChunk, kStride, kScaled, true>(r, x, kChunk, framed, ax);
    if (whole == r.len) return;
    // A run of a chunk or more ends on a whole chunk that overlaps the one before: the pixels
    // both cover are written twice, with the same values.
    if (whole > 0)
        _lookup_chunk<kChunk, kStride, kScaled, true>(r, r.len - kChunk, kChunk, framed, ax);
    else
        _lookup_chunk<kChunk, kStride, kScaled, false>(r, 0, static_cast<int32_t>(r.len), framed,
                                                       ax);
}

// The framed copy of the source, one per thread that undistorts (a camera's decoding
// thread), kept for its next image and released when the thread ends.
class _framed_copy {
public:
    _framed_copy() = default;
    _framed_copy(const _framed_copy &) = delete;
    _framed_copy &operator=(const _framed_copy &) = delete;
    ~_framed_copy() { std::free(px_); }

    // The (w + 2) x (h + 2) copy of the w x h src with fill around it, pointing at pixel
    // (0, 0); null when it cannot be allocated.
    const float *frame(const float *src, int32_t w, int32_t h, float fill) {
        const ptrdiff_t fw = static_cast<ptrdiff_t>(w) + 2;
        const auto n = static_cast<size_t>(fw) * (static_cast<size_t>(h) + 2);
        if (n > cap_) {
            std::free(px_);
            px_ = static_cast<float *>(std::malloc(n * sizeof(float)));
            cap_ = px_ != nullptr ? n : 0;
            if (px_ == nullptr) return nullptr;
        }
        float *p = px_;
        std::fill(p, p + fw + 1, fill);  // the top row and the left of row 0
        for (int32_t y = 0; y < h; ++y) {
            float *row = p + (static_cast<ptrdiff_t>(y) + 1) * fw + 1;
            std::memcpy(row, src + static_cast<ptrdiff_t>(y) * w, sizeof(float) * w);
            row[w] = fill;      // right of row y
            row[w + 1] = fill;  // left of row y + 1
        }
        std::fill(p + (static_cast<ptrdiff_t>(h) + 1) * fw + 1, p + n, fill);
        return p + fw + 1;
    }

private:
    float *px_ = nullptr;
    size_t cap_ = 0;  // floats
};

thread_local _framed_copy t_framed;

// Power-of-two factors rx, ry (1 included) and w, h below kFloatLookupLimit. A full-size
// source has the map's own layout and is one run, in long chunks (the stage loops' set-up is
// paid per chunk); a binned one is a run per output row over every ry-th map row, in short
// chunks (a row's last chunk repeats pixels of the one before). False, with dst untouched,
// when the framed source is beyond kFramedLimit or cannot be allocated.
bool _lookup_pow2(const zq_calib_len_map &map, float *dst, const float *src, int32_t w, int32_t h,
                  int32_t rx, int32_t ry, float fill) {
    if ((static_cast<int64_t>(w) + 2) * (static_cast<int64_t>(h) + 2) > kFramedLimit) return false;
    const float *framed = t_framed.frame(src, w, h, fill);
    if (framed == nullptr) return false;
    const _axes ax{1.0f / static_cast<float>(rx), 1.0f / static_cast<float>(ry),
                   static_cast<float>(w), static_cast<float>(h), static_cast<float>(w + 2)};
    if (rx == 1 && ry == 1) {
        _lookup_run<256, 1, false>({map.map_x, map.map_y, 1, dst, static_cast<ptrdiff_t>(w) * h},
                                   framed, ax);
        return true;
    }
    for (int32_t y = 0; y < h; ++y) {
        const ptrdiff_t base = static_cast<ptrdiff_t>(y) * ry * map.width;
        const _run r{map.map_x + base, map.map_y + base, rx, dst + static_cast<ptrdiff_t>(y) * w,
                     w};
        if (rx == 1)
            _lookup_run<64, 1, true>(r, framed, ax);
        else if (rx == 2)
            _lookup_run<64, 2, true>(r, framed, ax);
        else
            _lookup_run<64, 0, true>(r, framed, ax);
    }
    return true;
}

}  // namespace

extern "C" {

void zq_calib_len_rects(const double *K, const double *dist, const double *P, int32_t width,
                        int32_t height, float *inner, float *outer) {
    if (K == nullptr || dist == nullptr || inner == nullptr || outer == nullptr) return;
    static const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double *R = P != nullptr ? P : kIdentity;
    const double fx = K[0], cx = K[2], fy = K[4], cy = K[5];
    const double ifx = 1.0 / fx, ify = 1.0 / fy;
    const double k1 = dist[0], k2 = dist[1], p1 = dist[2], p2 = dist[3], k3 = dist[4];

    _point pts[kGrid][kGrid];  // [row l][column k]
    for (int l = 0; l < kGrid; ++l) {
        for (int k = 0; k < kGrid; ++k) {
            const float u = static_cast<float>(static_cast<double>(width) * k * 0.125);
            const float v = static_cast<float>(static_cast<double>(height) * l * 0.125);
            const double x0 = (u - cx) * ifx;
            const double y0 = (v - cy) * ify;
            double x = x0, y = y0;
            for (int it = 0; it < kUndistortIters; ++it) {
                const double r2 = x * x + y * y;
                const double icdist = 1.0 / (1.0 + ((k3 * r2 + k2) * r2 + k1) * r2);
                const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
                const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
                x = (x0 - dx) * icdist;
                y = (y0 - dy) * icdist;
            }
            const double ww = 1.0 / (R[6] * x + R[7] * y + R[8]);
            pts[l][k].x = static_cast<float>((R[0] * x + R[1] * y + R[2]) * ww);
            pts[l][k].y = static_cast<float>((R[3] * x + R[4] * y + R[5]) * ww);
        }
    }

    float min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
    float ix0 = -FLT_MAX, ix1 = FLT_MAX, iy0 = -FLT_MAX, iy1 = FLT_MAX;
    for (int l = 0; l < kGrid; ++l) {
        for (int k = 0; k < kGrid; ++k) {
            const _point p = pts[l][k];
            if (p.x < min_x) min_x = p.x;
            if (p.x > max_x) max_x = p.x;
            if (p.y < min_y) min_y = p.y;
            if (p.y > max_y) max_y = p.y;
            // The inner box is bounded by the innermost point of each border of the grid.
            if (k == 0 && p.x > ix0) ix0 = p.x;
            if (k == kGrid - 1 && p.x < ix1) ix1 = p.x;
            if (l == 0 && p.y > iy0) iy0 = p.y;
            if (l == kGrid - 1 && p.y < iy1) iy1 = p.y;
        }
    }
    outer[0] = min_x;
    outer[1] = min_y;
    outer[2] = max_x - min_x;
    outer[3] = max_y - min_y;
    inner[0] = ix0;
    inner[1] = iy0;
    inner[2] = ix1 - ix0;
    inner[3] = iy1 - iy0;
}

namespace {

// The camera matrix of the corrected image: it maps the outer rectangle (all raw pixels,
// undistorted) onto the image, so nothing of the raw image is cropped away.
void _corrected_matrix(const vexa_lens_param &lens, double (&P)[9]) {
    const int32_t width = lens.img_w;
    const int32_t height = lens.img_h;
    const double K[9] = {lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1};
    float inner[4], outer[4];
    zq_calib_len_rects(K, lens.dcoeff, nullptr, width, height, inner, outer);
    for (double &p : P)
        p = 0.0;
    P[0] = static_cast<double>(static_cast<float>(width - 1)) / outer[2];
    P[4] = static_cast<double>(static_cast<float>(height - 1)) / outer[3];
    P[2] = -P[0] * outer[0];
    P[5] = -P[4] * outer[1];
    P[8] = 1.0;
}

}  // namespace

int32_t vexa_lens_undistorted_intrinsics(const vexa_lens_param *lens, vexa_pcl_intrinsics *out) {
    if (lens == nullptr || out == nullptr || lens->img_w <= 1 || lens->img_h <= 1) return 0;
    double P[9];
    _corrected_matrix(*lens, P);
    if (!std::isfinite(P[0]) || !std::isfinite(P[4]) || !std::isfinite(P[2]) ||
        !std::isfinite(P[5]) || P[0] == 0.0 || P[4] == 0.0)
        return 0;
    out->cx = static_cast<float>(P[2]);
    out->cy = static_cast<float>(P[5]);
    out->fx = static_cast<float>(P[0]);
    out->fy = static_cast<float>(P[4]);
    out->scale = 1.0f;
    return 1;
}

int32_t zq_calib_len_init_map(zq_calib_len_map *map, const vexa_lens_param *lens) {
    if (map == nullptr || lens == nullptr) return 0;
    // The previous tables go first, whatever happens next: a failed rebuild leaves the map
    // unbuilt, never holding tables of another calibration.
    if (map->built) _release(map);
    map->width = 0;
    map->height = 0;

    const int32_t width = lens->img_w;
    const int32_t height = lens->img_h;
    const int64_t count = static_cast<int64_t>(width) * height;
    // count travels as a 32-bit value and bounds every index into the tables.
    if (width <= 0 || height <= 0 || count > INT32_MAX) {
        ZQ_ERR("[%s] Wrong parameter: lens image size %dx%d\n", "zq_calib_len_init_map", width,
               height);
        return 0;
    }
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    map->map_x = static_cast<float *>(std::malloc(bytes));
    map->map_y = static_cast<float *>(std::malloc(bytes));
    if (map->map_x == nullptr || map->map_y == nullptr) {
        ZQ_ERR("[%s] malloc %zu bytes failed\n", "zq_calib_len_init_map", bytes);
        _release(map);
        return 0;
    }
    map->count = static_cast<int32_t>(count);
    map->width = width;
    map->height = height;

    const double K[9] = {lens->fx, 0, lens->cx, 0, lens->fy, lens->cy, 0, 0, 1};
    const double *dist = lens->dcoeff;
    float inner[4], outer[4];
    double P[9];
    _corrected_matrix(*lens, P);

    zq_calib_len_rects(K, dist, P, width, height, inner, outer);
    map->roi[0] = _roi_value(inner[0]);
    map->roi[1] = _roi_value(inner[1]);
    map->roi[2] = _roi_value(inner[2]);
    map->roi[3] = _roi_value(inner[3]);

    // A singular P (only from non-finite rectangles) leaves iR zero: every coordinate then
    // comes out NaN and every corrected pixel takes the fill value.
    double iR[9] = {};
    mat3_inverse(P, iR);

    const double fx = lens->fx, fy = lens->fy, cx = lens->cx, cy = lens->cy;
    const double k1 = dist[0], k2 = dist[1], p1 = dist[2], p2 = dist[3], k3 = dist[4];
    for (int32_t i = 0; i < height; ++i) {
        double X = iR[1] * i + iR[2];
        double Y = iR[4] * i + iR[5];
        double W = iR[7] * i + iR[8];
        float *mx = map->map_x + static_cast<ptrdiff_t>(i) * width;
        float *my = map->map_y + static_cast<ptrdiff_t>(i) * width;
        for (int32_t j = 0; j < width; ++j) {
            const double w = 1.0 / W;
            const double x = X * w, y = Y * w;
            const double x2 = x * x, y2 = y * y;
            const double r2 = x2 + y2, xy2 = 2.0 * x * y;
            const double kr = 1.0 + ((k3 * r2 + k2) * r2 + k1) * r2;
            const double u = cx + fx * (x * kr + p1 * xy2 + p2 * (r2 + 2.0 * x2));
            const double v = cy + fy * (y * kr + p1 * (r2 + 2.0 * y2) + p2 * xy2);
            mx[j] = static_cast<float>(u);
            my[j] = static_cast<float>(v);
            // Stepped rather than recomputed from j, as the table has always been built.
            X += iR[0];
            Y += iR[3];
            W += iR[6];
        }
    }
    map->built = 1;
    return map->count;
}

void zq_calib_len_uninit_map(zq_calib_len_map *map) {
    if (map == nullptr || !map->built) return;
    _release(map);
}

int32_t zq_calib_len_undistort(const zq_calib_len_map *map, float *dst, int32_t dst_len,
                               const float *src, int32_t w, int32_t h, float fill) {
    static constexpr const char *kName = "zq_calib_len_undistort";
    if (map == nullptr) {
        ZQ_ERR("[%s] Wrong parameter: calib_map: null\n", kName);
        return 0;
    }
    // An unbuilt map is 0 x 0, which every size would divide; it is refused as the size
    // mismatch it is instead of being read through its null tables.
    if (!map->built || map->width <= 0 || map->height <= 0 || w == 0 || h == 0 ||
        map->width % w != 0 || map->height % h != 0) {
        ZQ_ERR("[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", kName, map->width,
               map->height, w, h);
        return 0;
    }
    const int32_t rx = map->width / w;
    const int32_t ry = map->height / h;
    if (static_cast<int64_t>(w) * h > dst_len) {
        ZQ_ERR("[%s] Wrong parameter: %dx%d > dst_len=%d\n", kName, w, h, dst_len);
        return 0;
    }
    // Negative sizes that divide the map (both negative, product within dst_len) describe
    // an empty image.
    if (w <= 0 || h <= 0) return 1;
    if (dst == nullptr || src == nullptr) {
        ZQ_ERR("[%s] Wrong parameter: dst=%p, src=%p\n", kName, static_cast<void *>(dst),
               static_cast<const void *>(src));
        return 0;
    }

    if (_power_of_two(rx) && _power_of_two(ry) && w < vexa::undistort::kFloatLookupLimit &&
        h < vexa::undistort::kFloatLookupLimit) {
#ifdef VEXA_AVX2_KERNELS
        if (vexa::cpu::use_avx2()) {
            vexa::undistort::lookup_avx2(*map, dst, src, w, h, rx, ry, fill);
            return 1;
        }
#endif
        if (_lookup_pow2(*map, dst, src, w, h, rx, ry, fill)) return 1;
    }
    // Factors are converted to 32-bit floats first, as the lookup has always done.
    const double frx = static_cast<float>(rx), fry = static_cast<float>(ry);
    if (_power_of_two(rx) && _power_of_two(ry)) {
        _lookup_any(*map, dst, src, w, h, rx, ry, fill, _mul_by{1.0 / frx}, _mul_by{1.0 / fry});
    } else {
        _lookup_any(*map, dst, src, w, h, rx, ry, fill, _div_by{frx}, _div_by{fry});
    }
    return 1;
}

}  // extern "C"
