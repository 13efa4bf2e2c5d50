// SPDX-License-Identifier: Apache-2.0
// Frame value extraction: the float distance and gray images of one raw frame, produced by
// the frame decode of the chip driver bound to the camera.
#include <cstdint>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include "core/dev_ctx.h"
#include "core/log.h"

namespace {

// Largest capacity in bytes that a float count can be stated as without leaving int32.
constexpr int32_t kMaxDstFloats = INT32_MAX / 4;

// Shared by both public functions; kind 1 distance, 2 gray. Runs in the caller's thread.
// The decode works on process-wide driver state, so callers do not decode two frames at once.
int32_t _vexa_frame_get_float32(vexa_device *dev, float *dst, int32_t dst_len, const uint8_t *src,
                                uint32_t src_len, const vexa_frame_meta *finfo, int32_t kind) {
    if (dev == nullptr) {
        ZQ_DBG("[%s] Wrong params\n", "_vexa_frame_get_float32");
        return 0;
    }
    vexa::busy_mark mark(dev);
    // Null buffers cannot be decoded into or from, whatever lengths come with them; refusing
    // them here keeps every driver's decode from having to.
    if (!vexa::is_open(dev) || dst == nullptr || src == nullptr) {
        ZQ_DBG("[%s] Wrong params\n", "_vexa_frame_get_float32");
        return 0;
    }
    vexa_dev_ctx *ctx = dev->ctx;
    // The information of the last frame capture handed out. It is the caller's to keep
    // apart from a capture running on another thread, as it is for the frame bytes.
    const vexa_frame_meta *info = finfo != nullptr ? finfo : &ctx->frame_info;

    if (info->frame_size > src_len) {
        ZQ_ERR("[%s] raw frame length too small: datalen=%d, frlen=%d\n", "_vexa_frame_get_float32",
               static_cast<int32_t>(src_len), static_cast<int32_t>(info->frame_size));
        return 0;
    }

    vexa_driver *drv = ctx->drv;
    if (drv == nullptr || drv->ops == nullptr || drv->ops->frame_decode == nullptr) {
        ZQ_ERR("[%s] no frame decode in driver: product=%s\n", "_vexa_frame_get_float32",
               dev->product);
        return 0;
    }

    // The capacity travels in bytes; a float count beyond int32 / 4 cannot be stated that
    // way, and a negative count means no room at all.
    const int32_t dst_floats =
        dst_len < 0 ? 0 : (dst_len > kMaxDstFloats ? kMaxDstFloats : dst_len);
    // The decode may adjust the integration time itself: that write is not the application's.
    const vexa::link_use link(ctx);
    if (!link) return 0;  // the driver's state is being set up again by a reconnect
    const vexa::internal_scope internal;
    const int32_t rc = drv->ops->frame_decode(drv, dst, dst_floats * 4, kind, src, src_len, info);
    if (rc < 0) {
        ZQ_ERR("[%s] raw frame decode to %d failed: %d\n", "_vexa_frame_get_float32", kind, rc);
        return 0;
    }
    return rc / 4;
}

}  // namespace

extern "C" {

int32_t vexa_frame_get_distance(vexa_device *dev, float *dst, int32_t dst_len, const uint8_t *src,
                                uint32_t src_len, const vexa_frame_meta *finfo) {
    return _vexa_frame_get_float32(dev, dst, dst_len, src, src_len, finfo, VEXA_DECODE_DISTANCE);
}

int32_t vexa_frame_get_gray(vexa_device *dev, float *dst, int32_t dst_len, const uint8_t *src,
                            uint32_t src_len, const vexa_frame_meta *finfo) {
    return _vexa_frame_get_float32(dev, dst, dst_len, src, src_len, finfo, VEXA_DECODE_GRAY);
}

}  // extern "C"
