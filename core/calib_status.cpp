// SPDX-License-Identifier: Apache-2.0
// The calibration state of an open camera: the record its chip driver fills at open, and the
// public query of it.
#include "core/calib_status.h"

#include <mutex>

#include "core/dev_ctx.h"
#include "core/log.h"

namespace vexa {

void calib_status_report(vexa_device *dev, const vexa_calib_status &status) noexcept {
    if (dev == nullptr) return;
    const busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) return;
    const std::lock_guard<std::mutex> lock(ctx->calib_mutex);
    ctx->calib = status;
}

}  // namespace vexa

namespace {

// Copies the state of an open camera; false when dev is not open. Registered on the camera
// meanwhile, so that a close on another thread waits for the copy.
bool _copy_status(vexa_device *dev, vexa_calib_status &out) {
    const vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) return false;
    const std::lock_guard<std::mutex> lock(ctx->calib_mutex);
    out = ctx->calib;
    return true;
}

}  // namespace

extern "C" {

int32_t vexa_dev_get_calib_status(vexa_device *dev, vexa_calib_status *out) {
    if (out == nullptr) {
        ZQ_ERR("[%s] no record to fill\n", "vexa_dev_get_calib_status");
        return 0;
    }
    if (dev == nullptr || !_copy_status(dev, *out)) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_dev_get_calib_status");
        return 0;
    }
    return 1;
}

const char *vexa_calib_reason_text(int32_t reason) {
    switch (reason) {
        case VEXA_CALIB_REASON_NONE:
            return "none";
        case VEXA_CALIB_REASON_DRIVER_SETUP:
            return "the driver's set-up failed";
        case VEXA_CALIB_REASON_CAMERA_EXCHANGE:
            return "the camera did not hand over its calibration package";
        case VEXA_CALIB_REASON_NO_PACKAGE:
            return "no calibration package in the camera";
        case VEXA_CALIB_REASON_PACKAGE_REFUSED:
            return "the camera's calibration package is too large";
        case VEXA_CALIB_REASON_PACKAGE_UNUSABLE:
            return "the calibration package holds no usable calibration";
        case VEXA_CALIB_REASON_NOT_WRITABLE:
            return "calibration files cannot be written in the path prefix";
        case VEXA_CALIB_REASON_FILES_UNREADABLE:
            return "the calibration files cannot be loaded";
        default:
            return "unknown reason";
    }
}

}  // extern "C"
