// SPDX-License-Identifier: Apache-2.0
// Capture control: the ready-list capacity, the callbacks, capture start and stop, and the
// capture event handler that the transport runs on its event thread for every transfer.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <vexa/vexa_stream.h>
#include "capture/capture_priv.h"
#include "core/capture_info.h"
#include "core/le_bytes.h"
#include "core/log.h"

namespace {

using vexa::capture::capturing;
using vexa::capture::kFrameUnitBytes;
using vexa::capture::kMinFrames;

// More of these in one capture end it.
constexpr uint32_t kMaxTimeouts = 32;
// More of these without a completed transfer in between end the capture.
constexpr uint32_t kMaxStalls = 16;

uint32_t _max_frames(vexa_dev_ctx *ctx) noexcept {
    zq_stream_cfg cfg{};
    zq_stream_get_cfg(ctx->stream, &cfg);
    return cfg.max_frames;
}

// The frame rate the camera streams at, from parameter 12; g_vexa_fps keeps its value when
// the camera does not answer.
void _read_frame_rate(vexa_dev_ctx *ctx) noexcept {
    uint8_t item[VEXA_PARAM_ITEM_BYTES] = {VEXA_PARAM_FRAME_RATE};
    ZQ_DBG("[%s] get %d param\n", "_vexa_param_batch_get", 1);
    if (vexa_ll_param_get(&ctx->ll, item, 1) != 1) return;
    g_vexa_fps.store(vexa::le::get_u32(item, 2), std::memory_order_relaxed);
}

// Ends the capture from the event thread: the transfers in flight drain without resubmission.
void _give_up(vexa_ll_dev *ll_dev, vexa_dev_ctx *ctx, int32_t code) noexcept {
    ctx->stop_req.store(1, std::memory_order_release);
    ctx->err_data.store(0, std::memory_order_relaxed);
    ctx->err_code.store(code, std::memory_order_release);
    vexa_ll_cap_abort(ll_dev);
}

// Counts one more time-out or stall; past `limit` the capture ends with `code`, unless it is
// stopping already.
void _count_toward_stop(vexa_ll_dev *ll_dev, vexa_dev_ctx *ctx, std::atomic<uint32_t> &count,
                        uint32_t limit, const char *what, int32_t code) noexcept {
    const uint32_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (vexa::capture::stop_requested(ctx) || n <= limit) return;
    ZQ_WRN("[%s] trans %s -> stop\n", "on_capture_event", what);
    _give_up(ll_dev, ctx, code);
}

}  // namespace

namespace vexa::capture {

void signal_waiters(vexa_dev_ctx *ctx) noexcept {
    pthread_mutex_lock(&ctx->mutex);
    pthread_cond_broadcast(&ctx->cond);
    pthread_mutex_unlock(&ctx->mutex);
}

}  // namespace vexa::capture

namespace {

// A camera whose reconnect is on does not end its capture on a lost connection: the first
// failure stops resubmission and hands the camera to its reconnect thread; everything the
// dying connection still delivers (failures, cancellations of the close) is let pass. True
// when the event was taken here.
bool _reconnect_takes(vexa_ll_dev *ll_dev, vexa_dev_ctx *ctx, int32_t event) noexcept {
    if (ctx->link_away.load(std::memory_order_acquire) != 0) return event != VEXA_LL_CAP_DATA;
    if (event == VEXA_LL_CAP_DATA || event == VEXA_LL_CAP_CANCELLED ||
        event == VEXA_LL_CAP_TIMEOUT || event == VEXA_LL_CAP_STALL)
        return false;
    if (ctx->reconnect_armed.load(std::memory_order_acquire) == 0) return false;
    if (ctx->link_away.exchange(1, std::memory_order_acq_rel) != 0) return true;
    ZQ_WRN("[%s] trans failed (%d): camera lost, reconnecting\n", "on_capture_event", event);
    vexa_ll_cap_abort(ll_dev);
    ctx->on_link_lost(ctx);
    return true;
}

}  // namespace

int32_t on_capture_event(vexa_ll_dev *ll_dev, int32_t event, uint8_t *data, int32_t len,
                         void *arg) {
    auto *dev = static_cast<vexa_device *>(arg);
    vexa_dev_ctx *ctx = dev->ctx;
    if (_reconnect_takes(ll_dev, ctx, event)) return 0;
    switch (event) {
        case VEXA_LL_CAP_DATA:
            ctx->stall_cnt.store(0, std::memory_order_relaxed);
            if (zq_stream_feed_input(ctx->stream, data, len) != 0)
                vexa::capture::signal_waiters(ctx);
            break;
        case VEXA_LL_CAP_CANCELLED:
            ctx->stop_req.store(1, std::memory_order_release);
            vexa_ll_cap_abort(ll_dev);
            break;
        case VEXA_LL_CAP_TIMEOUT:
            _count_toward_stop(ll_dev, ctx, ctx->timeout_cnt, kMaxTimeouts, "timeout",
                               VEXA_ERR_CAP_TIMEOUT);
            break;
        case VEXA_LL_CAP_STALL:
            _count_toward_stop(ll_dev, ctx, ctx->stall_cnt, kMaxStalls, "stall",
                               VEXA_ERR_CAP_STALL);
            break;
        default:
            ctx->err_data.store(0, std::memory_order_relaxed);
            ctx->err_code.store(event, std::memory_order_release);
            if (ctx->stop_req.exchange(1, std::memory_order_acq_rel) == 0)
                vexa_ll_cap_abort(ll_dev);
            break;
    }

    zq_stream_state now{};
    zq_stream_get_state(ctx->stream, &now);
    if (now.frames_discarded > ctx->stream_state.frames_discarded) {
        ZQ_DBG("[%s] trans discard %d frames\n", "on_capture_event",
               static_cast<int>(now.frames_discarded - ctx->stream_state.frames_discarded));
        // A fatal error the application has not been told of yet outranks the discard report:
        // overwriting it would leave a dead stream unexplained.
        if (ctx->err_code.load(std::memory_order_acquire) >= 0) {
            ctx->err_data.store(now.frames_discarded, std::memory_order_relaxed);
            ctx->err_code.store(VEXA_ERR_CAP_FRAME_DISCARD, std::memory_order_release);
        }
    }
    ctx->stream_state = now;
    if (ctx->err_code.load(std::memory_order_acquire) != 0) vexa::capture::signal_waiters(ctx);
    return 0;
}

extern "C" {

uint8_t vexa_cap_set_frame_buffer(vexa_device *dev, void *buffer, uint32_t size) {
    (void)buffer;  // frames live in the deframer's own nodes
    if (dev == nullptr) return 0;
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr || capturing(ctx)) {
        ZQ_ERR("[%s]  Set frame buffer is not allowed when device is not open or is capturing\n",
               "vexa_cap_set_frame_buffer");
        return 0;
    }
    const zq_stream_cfg cfg{size / kFrameUnitBytes};
    zq_stream_set_cfg(ctx->stream, &cfg);
    ZQ_DBG("[%s] frame buffer: %d frames\n", "vexa_cap_set_frame_buffer",
           static_cast<int>(cfg.max_frames));
    ctx->cap_start_arg = 0;
    return 1;
}

uint8_t vexa_cap_get_frame_buffer(vexa_device *dev, void **buffer_out, uint32_t *size_out) {
    const vexa::capture::call_mark call(dev);
    if (call.ctx() == nullptr) return 0;
    if (buffer_out != nullptr) *buffer_out = nullptr;
    if (size_out != nullptr) *size_out = _max_frames(call.ctx()) * kFrameUnitBytes;
    return 1;
}

void vexa_cap_set_callback_on_frame_ready(vexa_device *dev, vexa_cap_frdy_cb callback) {
    const vexa::capture::call_mark call(dev);
    if (call.ctx() == nullptr) return;
    call.ctx()->on_frame_ready = callback;
    ZQ_DBG("[%s] set on_cap_frdy to %p\n", "vexa_cap_set_callback_on_frame_ready",
           reinterpret_cast<void *>(callback));
}

void vexa_cap_set_callback_on_error(vexa_device *dev, vexa_cap_err_cb callback) {
    const vexa::capture::call_mark call(dev);
    if (call.ctx() == nullptr) return;
    call.ctx()->on_error = callback;
    ZQ_DBG("[%s] set on_cap_err to %p\n", "vexa_cap_set_callback_on_error",
           reinterpret_cast<void *>(callback));
}

uint8_t vexa_cap_is_ongoing(vexa_device *dev) {
    const vexa::capture::call_mark call(dev);
    return call.ctx() != nullptr && capturing(call.ctx()) ? 1 : 0;
}

}  // extern "C"

namespace vexa::capture {

uint8_t start_stream(vexa_device *dev, vexa_dev_ctx *ctx) noexcept {
    _read_frame_rate(ctx);

    if (_max_frames(ctx) < kMinFrames) {
        ZQ_ERR("[%s]  capture buffer not set or size is not correct \n", "_vexa_cap_start");
        return 0;
    }
    ZQ_TRC("[%s] Enter ... \n", "_vexa_cap_start");
    ctx->timeout_cnt.store(0, std::memory_order_relaxed);
    ctx->stall_cnt.store(0, std::memory_order_relaxed);
    ctx->err_stop.store(0, std::memory_order_relaxed);
    ctx->err_code.store(0, std::memory_order_relaxed);
    ctx->err_data.store(0, std::memory_order_relaxed);
    ctx->stop_called.store(0, std::memory_order_release);
    ctx->stop_req.store(0, std::memory_order_release);
    // stream_state is left as it is on purpose. It belongs to the event thread: cancelled
    // deliveries of the last stop may still be reaching the event handler, so this thread must
    // not write it. The first event of this capture therefore compares the deframer's restarted
    // counters with the last capture's figures, and then replaces them.
    zq_stream_reset(ctx->stream);

    ZQ_DBG("[%s] issue start cmd\n", "_vexa_cap_start");
    return vexa_ll_cap_start(&ctx->ll, ctx->cap_start_arg, on_capture_event, dev);
}

}  // namespace vexa::capture

extern "C" {

uint8_t vexa_cap_start(vexa_device *dev) {
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    const vexa::link_use link(ctx);
    if (ctx == nullptr || !link || ctx->ll.priv == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_cap_start");
        return 0;
    }
    // The deframer is reset below; the event thread of a running capture is feeding it.
    if (capturing(ctx)) {
        ZQ_WRN("[%s] capture is already running\n", "vexa_cap_start");
        return 0;
    }
    const uint8_t r = vexa::capture::start_stream(dev, ctx);
    if (r != 0) ctx->is_capturing.store(1, std::memory_order_release);
    return r;
}

uint8_t vexa_cap_stop(vexa_device *dev) {
    ZQ_DBG("[%s] Enter\n", "vexa_cap_stop");
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_cap_stop");
        return 0;
    }
    if (!capturing(ctx)) return 1;

    ZQ_TRC("[%s] Enter\n", "_vexa_cap_stop");
    // While the reconnect thread closes or reopens the connection the stop waits for it (a
    // few commands); a camera that is away has no stream to stop, and is not restarted.
    std::optional<vexa::link_use> link;
    for (;;) {
        link.emplace(ctx);
        if (*link) break;
        link.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Marked before the request: a fetch that wakes for it, while the stream is still being
    // stopped and the camera still counts as capturing, tells it from an error's stop.
    ctx->stop_called.store(1, std::memory_order_release);
    ctx->stop_req.store(1, std::memory_order_release);
    if (ctx->link_away.load(std::memory_order_acquire) != 0 || ctx->ll.priv == nullptr) {
        ctx->is_capturing.store(0, std::memory_order_release);
        vexa::capture::signal_waiters(ctx);
        return 1;
    }
    const uint8_t r = vexa_ll_cap_stop(&ctx->ll);
    vexa::capture::signal_waiters(ctx);
    ctx->is_capturing.store(r != 0 ? 0 : 1, std::memory_order_release);
    ZQ_TRC("[%s] Exit\n", "_vexa_cap_stop");
    return r;
}

}  // extern "C"
