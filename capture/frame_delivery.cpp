// SPDX-License-Identifier: Apache-2.0
// Frame delivery: the ready-frame handler, and the application-thread calls that wait for
// frames (get_frames, get_frame, snapshot) or serve the callbacks until capture ends (wait).
// The application's callbacks run here, in its own thread, with no library lock held.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>

#include <vexa/vexa_driver.h>
#include <vexa/vexa_hotplug.h>
#include <vexa/vexa_stream.h>
#include "capture/capture_priv.h"
#include "core/capture_info.h"
#include "core/log.h"

namespace {

using vexa::capture::capturing;
using vexa::capture::kAllFrames;
using vexa::capture::stop_requested;
using vexa::capture::stopped_by_call;

// Frame-ready callbacks without a request buffer get each frame in one temporary buffer.
constexpr int32_t kCbBufBytes = 0x400000;
// The frame rate assumed by get_frames before any capture start has read one.
constexpr uint32_t kDefaultFps = 20;

// The camera's reconnect is waiting for it (or reopening it): no frames come meanwhile.
bool _away(const vexa_dev_ctx *ctx) noexcept {
    return ctx->link_away.load(std::memory_order_acquire) != 0;
}

// Tells the error callback of a pending error. False when the callback refused further
// delivery, or had done so earlier in this capture.
bool _report_error(vexa_device *dev, vexa_dev_ctx *ctx) {
    const int32_t code = ctx->err_code.load(std::memory_order_acquire);
    if (ctx->on_error != nullptr && code != 0) {
        ZQ_TRC("[%s] error cb invoke: %s\n", "_cap_handle_rdy_data", vexa_error_name(code));
        const bool go_on = ctx->on_error(dev, code, ctx->err_data.load(std::memory_order_relaxed));
        // Only the code the callback was told of is cleared: the event thread may have set a
        // newer one meanwhile.
        int32_t told = code;
        ctx->err_code.compare_exchange_strong(told, 0, std::memory_order_acq_rel);
        if (!go_on) {
            ZQ_DBG("[%s] error cb return false to stop capture\n", "_cap_handle_rdy_data");
            ctx->stop_req.store(1, std::memory_order_release);
            ctx->err_stop.store(1, std::memory_order_release);
            ZQ_TRC("[%s] error callback force cap to stop\n", "_cap_handle_rdy_data");
            return false;
        }
    }
    if (ctx->err_stop.load(std::memory_order_acquire) != 0) {
        ZQ_TRC("[%s] error callback force cap to stop\n", "_cap_handle_rdy_data");
        return false;
    }
    return true;
}

int32_t _clamp_len(uint32_t bytes) noexcept {
    return bytes > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(bytes);
}

// Runs the frame-ready callback for one frame and logs how long it took.
void _run_frame_ready(vexa_device *dev, vexa_dev_ctx *ctx, uint8_t *data, uint16_t fridx) {
    vexa_frame frame{ctx->frame_info, data};
    ZQ_TRC("[%s] frdy cb invoke: %u,%u\n", "_cap_handle_rdy_data", unsigned{fridx},
           unsigned{fridx});
    const auto t0 = std::chrono::steady_clock::now();
    ctx->on_frame_ready(dev, &frame);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ZQ_DBG("[%s] frdy cb (%u,%u) spends: %d.%03u ms\n", "_cap_handle_rdy_data", unsigned{fridx},
           unsigned{fridx}, static_cast<int>(us / 1000), static_cast<unsigned>(us % 1000));
}

// Leaves ctx->req pointing at a request for the lifetime of the scope.
class active_request {
public:
    active_request(vexa_dev_ctx *ctx, uint32_t frames, uint8_t *buf, uint32_t buf_size,
                   vexa_frame_meta *first_info)
        : ctx_(ctx), req_{frames, frames, buf, buf_size, first_info} {
        ctx_->req = &req_;
    }
    ~active_request() { ctx_->req = nullptr; }
    active_request(const active_request &) = delete;
    active_request &operator=(const active_request &) = delete;

    vexa_frame_req &get() { return req_; }

private:
    vexa_dev_ctx *ctx_;
    vexa_frame_req req_;
};

// A null buffer with a size would take frames that go nowhere while they count as
// delivered; a null buffer of size 0 asks for exactly that (frames to the frame-ready
// callback only, or dropped). Logged under who.
bool _null_buffer_with_size(const uint8_t *buf, uint32_t buf_size, const char *who) {
    if (buf != nullptr || buf_size == 0) return false;
    ZQ_ERR("[%s] null buffer of %u bytes\n", who, buf_size);
    return true;
}

// Holds the camera's one fetch for the lifetime of the scope. A fetch call that finds it held
// is refused: queueing it behind the first would hand both the same frames' information, and
// serving both at once shares ctx->req and ctx->frame_info between two threads.
class fetch_slot {
public:
    fetch_slot(vexa_dev_ctx *ctx, const char *who) noexcept
        : ctx_(ctx), held_(ctx->fetching.exchange(1, std::memory_order_acquire) == 0) {
        if (!held_) ZQ_ERR("[%s] refused: another fetch is running on this camera\n", who);
    }
    ~fetch_slot() {
        if (held_) ctx_->fetching.store(0, std::memory_order_release);
    }
    fetch_slot(const fetch_slot &) = delete;
    fetch_slot &operator=(const fetch_slot &) = delete;

    bool held() const noexcept { return held_; }

private:
    vexa_dev_ctx *ctx_;
    bool held_;
};

// The time limit of a request for frame_num frames: 100 ms and one frame period per frame,
// plus 2 s (unsigned 32-bit arithmetic). Before any capture start has read a frame rate, 20
// frames per second are assumed, and kept.
uint32_t _time_limit_ms(uint32_t frame_num) noexcept {
    const uint32_t fps = g_vexa_fps.load(std::memory_order_relaxed);
    uint32_t frame_ms = 50;
    if (fps == 0) {
        g_vexa_fps.store(kDefaultFps, std::memory_order_relaxed);
    } else {
        frame_ms = 1000 / fps;
    }
    return frame_num * 1000 / 10 + frame_num * frame_ms + 2000;
}

// A deadline on the clock the capture condition variable waits on.
int64_t _deadline_after(int64_t ms) noexcept {
    return vexa::monotonic_ms() + ms;
}

}  // namespace

namespace vexa::capture {

bool frames_waiting(vexa_dev_ctx *ctx) noexcept {
    // A peek without a destination only counts the ready frames.
    return zq_stream_fetch_frames(ctx->stream, nullptr, 0, 1, nullptr, 1) != 0;
}

int wait_event(vexa_dev_ctx *ctx, int64_t deadline_ms) noexcept {
    // Frames already waiting need no signal: the handler takes them at once.
    if (frames_waiting(ctx)) return 0;
    pthread_mutex_lock(&ctx->mutex);
    int rc = 0;
    if (!stop_requested(ctx) && !frames_waiting(ctx)) {
        if (deadline_ms < 0) {
            rc = pthread_cond_wait(&ctx->cond, &ctx->mutex);
        } else {
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(deadline_ms / 1000);
            ts.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
            rc = pthread_cond_timedwait(&ctx->cond, &ctx->mutex, &ts);
        }
    }
    pthread_mutex_unlock(&ctx->mutex);
    return rc;
}

}  // namespace vexa::capture

void _cap_handle_rdy_data(vexa_device *dev, int32_t reqmax) {
    vexa_dev_ctx *ctx = dev->ctx;
    if (!_report_error(dev, ctx)) return;
    if (reqmax <= 0 || !vexa::capture::frames_waiting(ctx)) return;

    vexa_frame_req *req = ctx->req;
    const bool to_request = req != nullptr && req->remaining > 0 && req->buf != nullptr;
    std::unique_ptr<uint8_t[]> cb_buf;
    if (!to_request && ctx->on_frame_ready != nullptr) {
        cb_buf.reset(new (std::nothrow) uint8_t[kCbBufBytes]);
        if (!cb_buf) {
            ZQ_ERR("[%s] malloc failed\n", "_cap_handle_rdy_data");
            return;
        }
    }

    uint32_t handled = 0;
    while (handled < static_cast<uint32_t>(reqmax)) {
        uint8_t *dst = nullptr;
        int32_t dst_len = 0;
        if (to_request) {
            dst = req->buf;
            dst_len = _clamp_len(req->buf_left);
        } else if (cb_buf) {
            dst = cb_buf.get();
            dst_len = kCbBufBytes;
        }
        // While a reconnect sets the driver up again the frames wait for it (the first ones
        // of the restarted stream). Held only around the driver's description of the frame,
        // never across the application's callback, which may itself wait for the gate.
        std::optional<vexa::link_use> link(std::in_place, ctx);
        if (!*link) break;
        zq_raw_frame_info raw{};
        if (zq_stream_fetch_frames(ctx->stream, dst, dst_len, 1, &raw, 0) == 0) break;
        ++handled;
        ctx->tap.call([&raw](vexa::session_tap &tap) { tap.on_deliver(raw); });

        vexa_driver *drv = ctx->drv;
        if (drv == nullptr || drv->ops == nullptr || drv->ops->frame_get_info == nullptr ||
            drv->ops->frame_get_info(drv, &ctx->frame_info, &raw) == 0) {
            ZQ_ERR("[%s]  driver frame_get_info failed!\n", "_cap_handle_rdy_data");
            std::memset(&ctx->frame_info, 0, sizeof ctx->frame_info);
        }
        link.reset();
        if (req != nullptr && req->remaining > 0) {
            if (req->remaining == req->requested && req->first_info != nullptr)
                *req->first_info = ctx->frame_info;
            // A frame cut to the space left is not counted as placed: the next one goes to
            // the same position.
            if (req->buf != nullptr && raw.frlen <= req->buf_left) {
                req->buf += raw.frlen;
                req->buf_left -= raw.frlen;
            }
            --req->remaining;
        }
        if (ctx->on_frame_ready != nullptr) _run_frame_ready(dev, ctx, dst, raw.fridx);
    }
    ZQ_TRC("[%s] handle %u ready frames (reqmax: %d, rem: %d)\n", "_cap_handle_rdy_data", handled,
           reqmax, req != nullptr ? static_cast<int>(req->remaining) : reqmax);
}

namespace {

// vexa_cap_get_frames once the call is registered on the open camera and holds its fetch.
int32_t _fetch_frames(vexa_device *dev, vexa_dev_ctx *ctx, uint32_t frame_num, uint8_t *buf,
                      uint32_t buf_size, vexa_frame_meta *first_info, uint32_t timeout_ms) {
    const int64_t deadline = _deadline_after(timeout_ms);
    ZQ_TRC("[%s] frame_num = %d, timeout_msec=%d\n", "_vexa_cap_get_frames",
           static_cast<int>(frame_num), static_cast<int>(timeout_ms));

    active_request active(ctx, frame_num, buf, buf_size, first_info);
    vexa_frame_req &req = active.get();
    const int32_t pending = ctx->err_code.load(std::memory_order_acquire);
    if (pending < 0) {
        _cap_handle_rdy_data(dev, static_cast<int32_t>(req.remaining));
        return pending;
    }
    while (!stop_requested(ctx)) {
        const int rc = vexa::capture::wait_event(ctx, deadline);
        if (rc != 0) {
            ZQ_INF("[%s]  timeout ... (%s)\n", "_vexa_cap_get_frames", std::strerror(rc));
            break;
        }
        _cap_handle_rdy_data(dev, static_cast<int32_t>(req.remaining));
        if (req.remaining == 0) break;
    }
    if (capturing(ctx) && !stopped_by_call(ctx)) {
        _cap_handle_rdy_data(dev, static_cast<int32_t>(req.remaining));
        const auto got = static_cast<int32_t>(req.requested - req.remaining);
        return got == 0 && _away(ctx) ? VEXA_ERR_CAP_UNPLUGGED : got;
    }
    ZQ_TRC("[%s] device is not capturing\n", "_vexa_cap_get_frames");
    _cap_handle_rdy_data(dev, static_cast<int32_t>(req.remaining));
    return -2;
}

}  // namespace

extern "C" {

int32_t vexa_cap_get_frames(vexa_device *dev, uint32_t frame_num, uint8_t *buf, uint32_t buf_size,
                            vexa_frame_meta *first_info) {
    const uint32_t timeout_ms = _time_limit_ms(frame_num);
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr || frame_num == 0) {
        ZQ_DBG("[%s] Wrong params\n", "_vexa_cap_get_frames");
        return -1;
    }
    if (_null_buffer_with_size(buf, buf_size, "_vexa_cap_get_frames")) return -1;
    const fetch_slot slot(ctx, "vexa_cap_get_frames");
    if (!slot.held()) return -1;
    return _fetch_frames(dev, ctx, frame_num, buf, buf_size, first_info, timeout_ms);
}

int32_t vexa_cap_get_frame(vexa_device *dev, uint8_t *buf, uint32_t buf_size,
                           vexa_frame_meta *first_info) {
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr) {
        ZQ_DBG("[%s] Wrong params\n", "_vexa_cap_get_frames");
        return -1;
    }
    if (_null_buffer_with_size(buf, buf_size, "_vexa_cap_get_frames")) return -1;
    const fetch_slot slot(ctx, "vexa_cap_get_frame");
    if (!slot.held()) return -1;
    ZQ_TRC("[%s] frame_num = %d, timeout_msec=%d\n", "_vexa_cap_get_frames", 1, 0);
    active_request active(ctx, 1, buf, buf_size, first_info);
    vexa_frame_req &req = active.get();
    const int32_t pending = ctx->err_code.load(std::memory_order_acquire);
    if (pending < 0) {
        _cap_handle_rdy_data(dev, 1);
        return pending;
    }
    if (!stop_requested(ctx)) {
        // An event handler that is signalling right now finishes first.
        pthread_mutex_lock(&ctx->mutex);
        pthread_mutex_unlock(&ctx->mutex);
    }
    if (capturing(ctx)) {
        _cap_handle_rdy_data(dev, static_cast<int32_t>(req.remaining));
        if (req.remaining == 0) return 1;
        return _away(ctx) ? VEXA_ERR_CAP_UNPLUGGED : 0;
    }
    ZQ_TRC("[%s] device is not capturing\n", "_vexa_cap_get_frames");
    _cap_handle_rdy_data(dev, 1);
    return -2;
}

uint8_t vexa_cap_snapshot(vexa_device *dev, uint8_t *buf, uint32_t buf_size,
                          vexa_frame_meta *first_info) {
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr) {
        ZQ_ERR("[%s] wrong parameters\n", "vexa_cap_snapshot");
        return 0;
    }
    if (_null_buffer_with_size(buf, buf_size, "vexa_cap_snapshot")) return 0;
    // Held across the start and the stop as well: a fetch on another thread must not find
    // the capture this snapshot started, nor lose it to this snapshot's stop.
    const fetch_slot slot(ctx, "vexa_cap_snapshot");
    if (!slot.held()) return 0;
    int32_t got = 0;
    if (capturing(ctx)) {
        got = _fetch_frames(dev, ctx, 1, buf, buf_size, first_info, _time_limit_ms(1));
    } else {
        vexa_cap_start(dev);
        got = _fetch_frames(dev, ctx, 1, buf, buf_size, first_info, _time_limit_ms(1));
        vexa_cap_stop(dev);
    }
    return got == 1 ? 1 : 0;
}

uint8_t vexa_cap_wait(vexa_device *dev, int32_t timeout_ms) {
    ZQ_DBG("[%s] timeout_msec=%d\n", "vexa_cap_wait", static_cast<int>(timeout_ms));
    // Held for the whole wait: vexa_dev_close stops the capture first, which wakes this
    // wait, and then waits for it to leave before the condition variable goes away.
    const vexa::capture::call_mark call(dev);
    vexa_dev_ctx *ctx = call.ctx();
    if (ctx == nullptr) {
        ZQ_DBG("[%s] Wrong params\n", "vexa_cap_wait");
        return 0;
    }
    if (!capturing(ctx)) {
        ZQ_DBG("[%s] device is not capturing\n", "vexa_cap_wait");
        return 0;
    }
    const fetch_slot slot(ctx, "vexa_cap_wait");
    if (!slot.held()) return 0;
    const int64_t deadline = timeout_ms != 0 ? _deadline_after(timeout_ms) : -1;

    uint8_t ended = 1;
    if (ctx->err_code.load(std::memory_order_acquire) >= 0 && !stop_requested(ctx)) {
        for (;;) {
            if (vexa::capture::wait_event(ctx, deadline) != 0) {
                ZQ_INF("[%s]  timeout ...\n", "vexa_cap_wait");
                ended = 0;
                break;
            }
            _cap_handle_rdy_data(dev, kAllFrames);
            if (stop_requested(ctx)) break;
        }
    }
    _cap_handle_rdy_data(dev, kAllFrames);
    return ended;
}

}  // extern "C"
