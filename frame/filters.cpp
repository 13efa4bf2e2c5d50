// SPDX-License-Identifier: Apache-2.0
// Public filter switches: vexa_filter_enable / vexa_filter_disable forward a filter id (and
// its argument) to the filter operations of the chip driver bound to the camera.
#include <cstdint>
#include <span>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include "core/dev_ctx.h"
#include "core/filter_args.h"
#include "core/log.h"
#include "core/settings_journal.h"

namespace {

// The driver serving dev, looked up by the product text and bound when the record has none.
// Null (logged under `who`) when no driver entry matches. Requires an open dev.
vexa_driver *_filter_driver(vexa_device *dev, const char *who) noexcept {
    vexa_dev_ctx *ctx = dev->ctx;
    if (ctx->drv == nullptr) ctx->drv = vexa_drv_find(dev);
    if (ctx->drv == nullptr)
        ZQ_ERR("[%s] cannot find driver for device: product=%s\n", who, dev->product);
    return ctx->drv;
}

// Tells the camera's session tap (a recording) of a filter switch.
void _tell_tap(vexa_device *dev, vexa_filter_id id, uint8_t enable, const void *param,
               int32_t param_size, int32_t result) noexcept {
    size_t n = param != nullptr ? static_cast<size_t>(vexa::filter_arg_bytes(id)) : 0;
    if (param_size > 0 && static_cast<size_t>(param_size) < n) n = 0;  // refused as too short
    const std::span<const uint8_t> arg(static_cast<const uint8_t *>(param), n);
    if (vexa_dev_ctx *ctx = dev->ctx; ctx != nullptr)
        ctx->tap.call([&](vexa::session_tap &tap) { tap.on_filter(id, enable, arg, result); });
}

// The driver's result reduced to its low 8 bits, as the application receives it.
inline int32_t _low8(int32_t rc) noexcept {
    return static_cast<int32_t>(static_cast<uint8_t>(rc));
}

}  // namespace

extern "C" {

// The settings live in the driver's state of the open camera and take effect from the next
// decode on. Application thread; not concurrently with a decode of the same camera. A switch
// the driver accepted is journalled for a reconnect; the driver's own commands inside it are
// not the application's settings.
int32_t vexa_filter_enable(vexa_device *dev, vexa_filter_id filter_id, void *param,
                           int32_t param_size) {
    if (dev == nullptr) return -1;
    vexa::busy_mark mark(dev);
    // A record being closed on another thread is no longer open: its driver state is about
    // to be released and must not be touched.
    if (!vexa::is_open(dev)) return -1;
    const vexa::link_use link(dev->ctx);
    if (!link) return 0;  // the driver's state is being set up again by a reconnect
    vexa_driver *drv = _filter_driver(dev, "vexa_filter_enable");
    if (drv == nullptr) return -1;
    if (drv->ops == nullptr || drv->ops->filter_enable == nullptr) return -1;
    int32_t rc = 0;
    {
        const vexa::internal_scope internal;
        rc = _low8(drv->ops->filter_enable(drv, filter_id, param, param_size));
    }
    vexa::settings_journal *journal = dev->ctx->journal;
    if (rc == 1 && journal != nullptr && vexa::t_internal_depth == 0)
        journal->record_filter_on(filter_id, param, param_size);
    _tell_tap(dev, filter_id, 1, param, param_size, rc);
    return rc;
}

int32_t vexa_filter_disable(vexa_device *dev, vexa_filter_id filter_id) {
    if (dev == nullptr) return -1;
    vexa::busy_mark mark(dev);
    if (!vexa::is_open(dev)) return -1;
    const vexa::link_use link(dev->ctx);
    if (!link) return 0;
    vexa_driver *drv = _filter_driver(dev, "vexa_filter_disable");
    if (drv == nullptr) return -1;
    if (drv->ops == nullptr || drv->ops->filter_disable == nullptr) return -1;
    int32_t rc = 0;
    {
        const vexa::internal_scope internal;
        rc = _low8(drv->ops->filter_disable(drv, filter_id));
    }
    vexa::settings_journal *journal = dev->ctx->journal;
    if (rc == 1 && journal != nullptr && vexa::t_internal_depth == 0)
        journal->record_filter_off(filter_id);
    _tell_tap(dev, filter_id, 0, nullptr, 0, rc);
    return rc;
}

}  // extern "C"
