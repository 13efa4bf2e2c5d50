// The library's internal record of one open camera, behind vexa_device::ctx.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vexa.h"
#include "vexa_calibration.h"
#include "vexa_driver.h"
#include "vexa_ll.h"
#include "vexa_stream.h"

struct vexa_frame_req;

// Created value-initialised (all zero) by vexa_dev_open, released by vexa_dev_close.
// Threads: the application threads that call the device and capture API, and the camera's
// event thread, which runs the capture event handler. Words the event thread writes or
// reads are atomics; everything else is touched by application threads only.
struct vexa_dev_ctx {
    // First member: a vexa_dev_ctx* is the vexa_ll_dev* handed to every transport call.
    vexa_ll_dev ll;
    vexa_driver *drv;                   // bound chip driver (process-wide table entry)
    std::atomic<uint8_t> is_open;       // transport open; every per-camera call checks it
    std::atomic<uint8_t> is_capturing;  // between a successful start and a successful stop
    zq_stream *stream;                  // owned; fed on the event thread
    zq_stream_state stream_state;       // statistics as of the last capture event
    vexa_frame_meta frame_info;         // last frame handed out by capture
    uint32_t cap_start_arg;             // sent with the capture start command
    std::atomic<int32_t> stop_req;      // 1: stopped or stopping, nobody may wait for frames
    std::atomic<uint32_t> timeout_cnt;  // transfer time-outs since capture start
    std::atomic<uint32_t> stall_cnt;    // stalls since the last completed transfer
    std::atomic<int32_t> err_code;      // pending capture error, 0 when none
    std::atomic<uint8_t> err_stop;      // the error callback refused further delivery
    std::atomic<uint32_t> err_data;     // goes with err_code to the error callback
    vexa_cap_frdy_cb on_frame_ready;
    vexa_cap_err_cb on_error;
    pthread_cond_t cond;    // signalled by the capture event handler; paired with mutex
    pthread_mutex_t mutex;  // never held together with the deframer's lock
    vexa_frame_req *req;    // active frame request of a running get_frames/get_frame (mutex)
    // Public calls in progress on this camera (busy_mark). vexa_dev_close waits for it to
    // reach 0 before it destroys cond, mutex and the deframer; the public `busy` flag alone
    // cannot say so when two threads call at once (the first to finish clears it).
    std::atomic<uint32_t> calls;
    // What the chip driver did about calibration at open (vexa_calib_status); written by the
    // driver through calib_status_report, read by vexa_dev_get_calib_status, both under
    // calib_mutex. Zero (not applicable) until a driver reports.
    std::mutex calib_mutex;
    vexa_calib_status calib;
};

namespace vexa {

// True when dev is an open camera. Any thread.
inline bool is_open(const vexa_device *dev) noexcept {
    return dev != nullptr && dev->ctx != nullptr &&
           dev->ctx->is_open.load(std::memory_order_acquire) != 0;
}

// True when dev is an open camera; otherwise logs "[who]  Device handler Is NULL!".
bool require_open(const vexa_device *dev, const char *who) noexcept;

// Marks a public call in progress for the time of its scope: sets `busy` and counts the call
// in ctx->calls; `busy` clears when the last concurrent call ends. A marker, not a lock.
class busy_mark {
public:
    explicit busy_mark(vexa_device *dev) noexcept;
    ~busy_mark();
    busy_mark(const busy_mark &) = delete;
    busy_mark &operator=(const busy_mark &) = delete;

private:
    vexa_device *dev_;
    vexa_dev_ctx *ctx_;  // null for a record that was never opened: only `busy` is set
};

}  // namespace vexa
