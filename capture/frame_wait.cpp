// SPDX-License-Identifier: Apache-2.0
// vexa_cap_wait_frame: waits for a ready frame without taking it. Not a fetch call: it never
// holds the camera's fetch, touches no request and runs no callback, so any number of threads
// may wait beside the one fetch.
#include <chrono>
#include <cstdint>
#include <thread>

#include <vexa/vexa_hotplug.h>
#include <vexa/vexa_wait.h>
#include "capture/capture_priv.h"
#include "core/log.h"

namespace {

using vexa::capture::capturing;
using vexa::capture::stop_requested;

// Frames that wait for a reconnect to finish setting the driver up again cannot be fetched
// yet: reporting them ready would have a fetch loop spin through the set-up.
bool _fetchable(const vexa_dev_ctx *ctx) noexcept {
    return ctx->link_away.load(std::memory_order_acquire) == 0 &&
           ctx->link_held.load(std::memory_order_acquire) == 0;
}

}  // namespace

extern "C" {

int32_t vexa_cap_wait_frame(vexa_device *dev, int32_t timeout_ms) {
    // Registered for the whole wait: vexa_dev_close stops the capture first, which wakes this
    // wait, and then waits for it to leave before the condition variable goes away.
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr || timeout_ms < 0) {
        ZQ_ERR("[%s] Wrong params\n", "vexa_cap_wait_frame");
        return -1;
    }
    const int64_t deadline = vexa::monotonic_ms() + timeout_ms;
    for (;;) {
        const int32_t pending = ctx->err_code.load(std::memory_order_acquire);
        if (pending < 0) return pending;
        if (!capturing(ctx) || stop_requested(ctx)) return -2;
        const bool waiting = vexa::capture::frames_waiting(ctx);
        if (waiting && _fetchable(ctx)) return 1;
        if (vexa::monotonic_ms() >= deadline)
            return ctx->link_away.load(std::memory_order_acquire) != 0 ? VEXA_ERR_CAP_UNPLUGGED : 0;
        if (waiting) {
            // Nothing signals when the reconnect's gate opens; the set-up takes a few commands.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            vexa::capture::wait_event(ctx, deadline);
        }
    }
}

}  // extern "C"
