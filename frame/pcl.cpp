// Point clouds: distance images projected into packed (x, y, z) or (x, y, z, w) points in
// the camera's coordinate system, with the caller's or the driver's lens intrinsics.
#include <cstdint>
#include <cstring>

#include "core/cpu_features.h"
#include "core/dev_ctx.h"
#include "core/log.h"
#include "frame/pcl_kernel.h"
#include "vexa.h"
#include "vexa_cmap.h"
#include "vexa_driver.h"

namespace {

using vexa::pcl::cursor;
using vexa::pcl::intrinsics;
using vexa::pcl::offset;
using vexa::pcl::walk_pixels;

template <int kW>
int64_t _project_portable(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                          const intrinsics &in, bool pseudo_color) noexcept {
    cursor c{pcl, 0, room};
    for (int32_t v = 0; v < img_h; ++v) {
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        if (!walk_pixels<kW>(c, row, 0, img_w, offset(v, in.cy), in, pseudo_color)) break;
    }
    return c.n;
}

// The walk over the image: one pass, no allocation, rows from 0, columns from 0, points
// packed in pixel order. Stops before a point that would not fit whole. Returns the points
// written.
template <int kW>
int32_t _project(float *pcl, int32_t pcl_len, const float *dist, int32_t img_w, int32_t img_h,
                 const intrinsics &in, bool pseudo_color) noexcept {
    // Whole points that fit: point n needs floats kW*n .. kW*n + kW-1 below pcl_len.
    const int64_t room = pcl_len > 0 ? pcl_len / kW : 0;
    int64_t n = 0;
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        n = vexa::pcl::project_avx2(kW, pcl, room, dist, img_w, img_h, in, pseudo_color);
        return static_cast<int32_t>(n);  // n <= room <= INT32_MAX / kW
    }
#endif
    n = _project_portable<kW>(pcl, room, dist, img_w, img_h, in, pseudo_color);
    return static_cast<int32_t>(n);
}

// Both public functions; kW 3 for vexa_frame_get_pcl, 4 for vexa_frame_get_pcl_xyzd, whose
// name `who` logs under. Runs in the caller's thread; the driver's lens record and the
// shared colour map are read without a lock.
template <int kW>
int32_t _frame_get_pcl(const char *who, vexa_device *dev, float *pcl, int32_t pcl_len,
                       const float *dist, int32_t dist_len, int32_t img_w, int32_t img_h,
                       bool pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) noexcept {
    if (dev == nullptr) return 0;
    // Marked before the driver is asked for lens parameters, so that a close on another
    // thread waits for that call too. A record that was never opened only gets `busy` set.
    vexa::busy_mark mark(dev);

    intrinsics in{};
    if (p_intrinsics != nullptr) {
        in = {p_intrinsics->cx, p_intrinsics->cy, p_intrinsics->fx, p_intrinsics->fy,
              p_intrinsics->scale};
    } else {
        if (!vexa::is_open(dev)) return 0;
        vexa_driver *drv = dev->ctx->drv;
        if (drv == nullptr || drv->ops == nullptr || drv->ops->lens_param_get == nullptr) {
            ZQ_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", who);
            return 0;
        }
        vexa_lens_param lp{};
        // The driver reports a size that does not fit its calibration itself.
        if (drv->ops->lens_param_get(drv, &lp, img_w, img_h) == 0) return 0;
        in = {lp.cx, lp.cy, lp.fx, lp.fy, 1.0f};
    }

    if (pcl == nullptr || dist == nullptr || img_w <= 0 || img_h <= 0) return 0;
    // Exactly img_w x img_h distances are read; a shorter array is refused rather than cut,
    // since a partial cloud would pass for one of a scene with fewer valid pixels.
    if (dist_len < static_cast<int64_t>(img_w) * img_h) {
        ZQ_ERR("[%s] distance image too small: dist_len=%d, image=%dx%d\n", who, dist_len, img_w,
               img_h);
        return 0;
    }
    return _project<kW>(pcl, pcl_len, dist, img_w, img_h, in, pseudo_color);
}

}  // namespace

extern "C" {

int32_t vexa_frame_get_pcl(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                           int32_t dist_len, int32_t img_w, int32_t img_h,
                           const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<3>("vexa_frame_get_pcl", dev, pcl, pcl_len, dist, dist_len, img_w, img_h,
                             false, p_intrinsics);
}

int32_t vexa_frame_get_pcl_xyzd(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                                int32_t dist_len, int32_t img_w, int32_t img_h,
                                uint8_t pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<4>("vexa_frame_get_pcl_xyzd", dev, pcl, pcl_len, dist, dist_len, img_w,
                             img_h, pseudo_color != 0, p_intrinsics);
}

}  // extern "C"
