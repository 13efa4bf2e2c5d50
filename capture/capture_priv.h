// SPDX-License-Identifier: Apache-2.0
// Internals shared by capture control (start, stop, the event handler on the event thread)
// and frame delivery (the ready-frame handler and the calls that wait for frames).
#pragma once

#include <cstdint>
#include <optional>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"

// A running vexa_cap_get_frames / vexa_cap_get_frame: lives on that call's stack while
// ctx->req points to it. Only the holder of the camera's fetch (ctx->fetching) builds one
// and runs the handler that fills it, so a request has one thread.
struct vexa_frame_req {
    uint32_t requested;           // frames asked for
    uint32_t remaining;           // frames still to deliver
    uint8_t *buf;                 // where the next frame's bytes go; null: not copied
    uint32_t buf_left;            // bytes of the caller's buffer from buf on
    vexa_frame_meta *first_info;  // receives the first delivered frame's information
};

namespace vexa::capture {

// A public capture call for the time of its scope: marked and registered on the camera
// (busy_mark) when dev is not null. ctx() is the open camera it registered on, or null for a
// null dev, a record that is not open, or one being closed.
class call_mark {
public:
    explicit call_mark(vexa_device *dev) noexcept {
        if (dev != nullptr) mark_.emplace(dev);
    }
    vexa_dev_ctx *ctx() const noexcept { return mark_ ? mark_->ctx() : nullptr; }

private:
    std::optional<vexa::busy_mark> mark_;
};

// Nominal size of one raw frame: the unit in which the ready-list capacity is given.
constexpr uint32_t kFrameUnitBytes = 307200;
// Frames the ready list must hold for capture to start.
constexpr uint32_t kMinFrames = 2;
// vexa_cap_wait hands every ready frame to the handler.
constexpr int32_t kAllFrames = 0x7FFFFFFF;

inline bool capturing(const vexa_dev_ctx *ctx) noexcept {
    return ctx->is_capturing.load(std::memory_order_acquire) != 0;
}

inline bool stop_requested(const vexa_dev_ctx *ctx) noexcept {
    return ctx->stop_req.load(std::memory_order_acquire) != 0;
}

// vexa_cap_stop ran (or runs) since the last start: capture counts as stopped for a fetch.
inline bool stopped_by_call(const vexa_dev_ctx *ctx) noexcept {
    return ctx->stop_called.load(std::memory_order_acquire) != 0;
}

// Wakes every waiter: the fetch call, and the threads in vexa_cap_wait_frame or
// vexa_cap_frame_bytes, which wait on the same condition. The mutex is held only around the
// broadcast, never together with the deframer's lock.
void signal_waiters(vexa_dev_ctx *ctx) noexcept;

// Waits on ctx->cond until it is signalled or deadline_ms (vexa::monotonic_ms clock; < 0: no
// limit) passes. Returns 0 when woken (or when there was nothing to wait for: stop requested,
// or frames already ready), else the pthread error (ETIMEDOUT).
// The stop request and the ready frames are tested under the mutex, and every signal is sent
// under it after what it tells of was published, so no wake-up is lost between the test and
// the wait.
int wait_event(vexa_dev_ctx *ctx, int64_t deadline_ms) noexcept;

// Whether a frame waits in the ready list; reads one counter, takes no lock. Any thread.
bool frames_waiting(vexa_dev_ctx *ctx) noexcept;

// What vexa_cap_start does once it may start: reads the frame rate, clears the capture's
// counters, pending error and refusal, empties the ready list and starts the stream. The
// caller passed the link gate (or holds it) and sets is_capturing. Also the reconnect's
// restart of a capture that was running when the camera went away.
uint8_t start_stream(vexa_device *dev, vexa_dev_ctx *ctx) noexcept;

}  // namespace vexa::capture

// The transport's capture callback; runs on the event thread, arg is the vexa_device.
int32_t on_capture_event(vexa_ll_dev *ll_dev, int32_t event, uint8_t *data, int32_t len, void *arg);

// The ready-frame handler: delivers at most reqmax ready frames to the active request and the
// frame-ready callback, and tells the error callback of a pending error. Application thread,
// the holder of the camera's fetch (ctx->fetching) only: it writes ctx->frame_info and the
// request, and runs the callbacks.
void _cap_handle_rdy_data(vexa_device *dev, int32_t reqmax);
