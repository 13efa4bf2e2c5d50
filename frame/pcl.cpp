// SPDX-License-Identifier: Apache-2.0
// Point clouds: distance images projected into (x, y, z) or (x, y, z, w) points in the
// camera's coordinate system, packed or organised, in the ray or the legacy geometry, with
// the caller's or the driver's lens intrinsics; and the cache of per-pixel ray tables.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_pcl.h>
#include "core/cpu_features.h"
#include "core/dev_ctx.h"
#include "core/log.h"
#include "frame/pcl_kernel.h"

namespace {

using vexa::pcl::cursor;
using vexa::pcl::intrinsics;
using vexa::pcl::offset;
using vexa::pcl::ray_table;
using vexa::pcl::walk_pixels;

// The process-wide geometry: one word, read once at the start of every call (relaxed: it
// publishes nothing else), written by vexa_pcl_set_geometry on any thread.
std::atomic<int32_t> g_geometry{VEXA_PCL_GEOMETRY_RAY};

// --- the ray tables ------------------------------------------------------------------------

// The unit ray of every pixel: the factors in double, each rounded to float once.
std::shared_ptr<const ray_table> _build_rays(const intrinsics &in, int32_t w, int32_t h) noexcept {
    const auto count = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::unique_ptr<ray_table> t(new (std::nothrow) ray_table{in.cx, in.cy, in.fx, in.fy, w, h,
                                                              nullptr, nullptr, nullptr, nullptr});
    if (t == nullptr) return nullptr;
    t->factors.reset(new (std::nothrow) float[3 * count]);
    if (t->factors == nullptr) return nullptr;
    float *kx = t->factors.get();
    float *ky = kx + count;
    float *kz = ky + count;
    for (int32_t v = 0; v < h; ++v) {
        const double b = (static_cast<double>(v) - in.cy) / in.fy;
        for (int32_t u = 0; u < w; ++u) {
            const double a = (static_cast<double>(u) - in.cx) / in.fx;
            const double k = 1.0 / std::sqrt(1.0 + a * a + b * b);
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(w) + u;
            kx[i] = static_cast<float>(a * k);
            ky[i] = static_cast<float>(b * k);
            kz[i] = static_cast<float>(k);
        }
    }
    t->kx = kx;
    t->ky = ky;
    t->kz = kz;
    try {
        return {std::move(t)};
    } catch (const std::bad_alloc &) {  // the control block; the table is released
        return nullptr;
    }
}

bool _same_key(const ray_table &t, const intrinsics &in, int32_t w, int32_t h) noexcept {
    return t.w == w && t.h == h && t.cx == in.cx && t.cy == in.cy && t.fx == in.fx && t.fy == in.fy;
}

// The most recently used tables, newest first: enough for a few cameras (or image sizes) in
// turn without a rebuild. Any thread: the slots are touched only under mu; a table is built
// outside it, so a build for one camera does not hold up calls for another. A call keeps
// its table alive through its shared_ptr while the slot may be reused.
class ray_cache {
public:
    std::shared_ptr<const ray_table> get(const intrinsics &in, int32_t w, int32_t h) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mu_);
            if (std::shared_ptr<const ray_table> t = _take(in, w, h)) return t;
        }
        std::shared_ptr<const ray_table> built = _build_rays(in, w, h);
        if (built == nullptr) return nullptr;
        const std::lock_guard<std::mutex> lock(mu_);
        // Another thread may have built the same table meanwhile: keep one of them cached.
        if (std::shared_ptr<const ray_table> t = _take(in, w, h)) return t;
        for (size_t k = slots_.size() - 1; k > 0; --k)
            slots_[k] = std::move(slots_[k - 1]);
        slots_[0] = built;
        return built;
    }

private:
    // The cached table of this key, moved to the front. Caller holds mu_.
    std::shared_ptr<const ray_table> _take(const intrinsics &in, int32_t w, int32_t h) noexcept {
        for (size_t k = 0; k < slots_.size(); ++k) {
            if (slots_[k] == nullptr || !_same_key(*slots_[k], in, w, h)) continue;
            for (; k > 0; --k)
                std::swap(slots_[k], slots_[k - 1]);
            return slots_[0];
        }
        return nullptr;
    }

    std::mutex mu_;
    std::array<std::shared_ptr<const ray_table>, 4> slots_;  // guarded by mu_
};

ray_cache g_rays;

// --- the walks -----------------------------------------------------------------------------

template <int kW>
int64_t _legacy_portable(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                         const intrinsics &in, bool pseudo_color) noexcept {
    cursor c{pcl, 0, room};
    for (int32_t v = 0; v < img_h; ++v) {
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        if (!walk_pixels<kW>(c, row, 0, img_w, offset(v, in.cy), in, pseudo_color)) break;
    }
    return c.n;
}

// Legacy geometry, organised. Only this portable walk: the geometry exists to reproduce
// earlier outputs, not for speed.
template <int kW>
int64_t _legacy_organised(float *pcl, const float *dist, int32_t img_w, int32_t img_h,
                          const intrinsics &in, bool pseudo_color) noexcept {
    int64_t n = 0;
    float *out = pcl;
    for (int32_t v = 0; v < img_h; ++v) {
        const float yv = offset(v, in.cy);
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        for (int32_t u = 0; u < img_w; ++u, out += kW) {
            if (vexa::pcl::valid(row[u])) {
                vexa::pcl::point<kW>(out, row[u], offset(u, in.cx), yv, in, pseudo_color);
                ++n;
            } else {
                for (int k = 0; k < kW; ++k)
                    out[k] = vexa::pcl::kNoPoint;
            }
        }
    }
    return n;
}

// Packed points: one pass, rows from 0, columns from 0, points in pixel order. Stops before
// a point that would not fit whole. Returns the points written.
template <int kW>
int64_t _packed(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                const intrinsics &in, const ray_table *rays, bool pseudo_color) noexcept {
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        if (rays == nullptr)
            return vexa::pcl::project_avx2(kW, pcl, room, dist, img_w, img_h, in, pseudo_color);
        return vexa::pcl::rays_avx2(kW, pcl, room, dist, static_cast<int64_t>(img_w) * img_h, *rays,
                                    in.scale, pseudo_color);
    }
#endif
    if (rays == nullptr)
        return _legacy_portable<kW>(pcl, room, dist, img_w, img_h, in, pseudo_color);
    cursor c{pcl, 0, room};
    vexa::pcl::walk_rays<kW>(c, dist, 0, static_cast<int64_t>(img_w) * img_h, *rays, in.scale,
                             pseudo_color);
    return c.n;
}

// One point per pixel. Returns the valid pixels.
template <int kW>
int64_t _organised(float *pcl, const float *dist, int32_t img_w, int32_t img_h,
                   const intrinsics &in, const ray_table *rays, bool pseudo_color) noexcept {
    if (rays == nullptr) return _legacy_organised<kW>(pcl, dist, img_w, img_h, in, pseudo_color);
    const int64_t count = static_cast<int64_t>(img_w) * img_h;
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2())
        return vexa::pcl::organise_rays_avx2(kW, pcl, dist, count, *rays, in.scale, pseudo_color);
#endif
    return vexa::pcl::organise_rays<kW>(pcl, dist, 0, count, *rays, in.scale, pseudo_color);
}

// --- the public functions ------------------------------------------------------------------

enum class layout { packed, organised };

// All four public functions; kW 3 (xyz) or 4 (xyzd), `who` the public name they log under.
// Packed: the points written, 0 on failure. Organised: the valid pixels, -1 on failure.
// Runs in the caller's thread; the driver's lens record and the shared colour map are read
// without a lock.
template <int kW, layout kL>
int32_t _frame_get_pcl(const char *who, vexa_device *dev, float *pcl, int32_t pcl_len,
                       const float *dist, int32_t dist_len, int32_t img_w, int32_t img_h,
                       bool pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) noexcept {
    constexpr int32_t kFail = kL == layout::packed ? 0 : -1;
    if (dev == nullptr) return kFail;
    const bool legacy = g_geometry.load(std::memory_order_relaxed) == VEXA_PCL_GEOMETRY_LEGACY;
    // Marked before the driver is asked for lens parameters, so that a close on another
    // thread waits for that call too. A record that was never opened only gets `busy` set.
    vexa::busy_mark mark(dev);

    intrinsics in{};
    if (p_intrinsics != nullptr) {
        in = {p_intrinsics->cx, p_intrinsics->cy, p_intrinsics->fx, p_intrinsics->fy,
              p_intrinsics->scale};
    } else {
        if (!vexa::is_open(dev)) return kFail;
        vexa_driver *drv = dev->ctx->drv;
        if (drv == nullptr || drv->ops == nullptr || drv->ops->lens_param_get == nullptr) {
            ZQ_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", who);
            return kFail;
        }
        vexa_lens_param lp{};
        const vexa::link_use link(dev->ctx);
        if (!link) return kFail;  // the driver's state is being set up again by a reconnect
        // The driver reports a size that does not fit its calibration itself.
        if (drv->ops->lens_param_get(drv, &lp, img_w, img_h) == 0) return kFail;
        in = {lp.cx, lp.cy, lp.fx, lp.fy, 1.0f};
    }

    if (pcl == nullptr || dist == nullptr || img_w <= 0 || img_h <= 0) return kFail;
    const int64_t pixels = static_cast<int64_t>(img_w) * img_h;
    // Exactly img_w x img_h distances are read; a shorter array is refused rather than cut,
    // since a partial cloud would pass for one of a scene with fewer valid pixels.
    if (dist_len < pixels) {
        ZQ_ERR("[%s] distance image too small: dist_len=%d, image=%dx%d\n", who, dist_len, img_w,
               img_h);
        return kFail;
    }
    // An organised cloud cut short would misplace nothing but lose whole rows unnoticed.
    if constexpr (kL == layout::organised) {
        if (pcl_len < kW * pixels) {
            ZQ_ERR(
                "[%s] point cloud buffer too small: pcl_len=%d, image=%dx%d needs %lld "
                "floats\n",
                who, pcl_len, img_w, img_h, static_cast<long long>(kW * pixels));
            return kFail;
        }
    }

    std::shared_ptr<const ray_table> rays;
    if (!legacy) {
        rays = g_rays.get(in, img_w, img_h);
        if (rays == nullptr) {
            ZQ_ERR("[%s] no memory for the ray table of %dx%d pixels\n", who, img_w, img_h);
            return kFail;
        }
    }
    // Both results fit: packed, n <= pcl_len / kW; organised, n <= pixels <= dist_len.
    if constexpr (kL == layout::organised) {
        return static_cast<int32_t>(
            _organised<kW>(pcl, dist, img_w, img_h, in, rays.get(), pseudo_color));
    } else {
        // Whole points that fit: point n needs floats kW*n .. kW*n + kW-1 below pcl_len.
        const int64_t room = pcl_len > 0 ? pcl_len / kW : 0;
        return static_cast<int32_t>(
            _packed<kW>(pcl, room, dist, img_w, img_h, in, rays.get(), pseudo_color));
    }
}

}  // namespace

extern "C" {

int32_t vexa_pcl_set_geometry(vexa_pcl_geometry geometry) {
    if (geometry != VEXA_PCL_GEOMETRY_RAY && geometry != VEXA_PCL_GEOMETRY_LEGACY) return -1;
    return g_geometry.exchange(geometry, std::memory_order_relaxed);
}

vexa_pcl_geometry vexa_pcl_get_geometry(void) {
    return g_geometry.load(std::memory_order_relaxed);
}

int32_t vexa_frame_get_pcl(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                           int32_t dist_len, int32_t img_w, int32_t img_h,
                           const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<3, layout::packed>("vexa_frame_get_pcl", dev, pcl, pcl_len, dist,
                                             dist_len, img_w, img_h, false, p_intrinsics);
}

int32_t vexa_frame_get_pcl_xyzd(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                                int32_t dist_len, int32_t img_w, int32_t img_h,
                                uint8_t pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<4, layout::packed>("vexa_frame_get_pcl_xyzd", dev, pcl, pcl_len, dist,
                                             dist_len, img_w, img_h, pseudo_color != 0,
                                             p_intrinsics);
}

int32_t vexa_frame_get_pcl_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                     const float *dist, int32_t dist_len, int32_t img_w,
                                     int32_t img_h, const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<3, layout::organised>("vexa_frame_get_pcl_organized", dev, pcl, pcl_len,
                                                dist, dist_len, img_w, img_h, false, p_intrinsics);
}

int32_t vexa_frame_get_pcl_xyzd_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                          const float *dist, int32_t dist_len, int32_t img_w,
                                          int32_t img_h, uint8_t pseudo_color,
                                          const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<4, layout::organised>("vexa_frame_get_pcl_xyzd_organized", dev, pcl,
                                                pcl_len, dist, dist_len, img_w, img_h,
                                                pseudo_color != 0, p_intrinsics);
}

}  // extern "C"
