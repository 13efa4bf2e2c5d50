// SPDX-License-Identifier: Apache-2.0
// The library's internal record of one open camera, behind vexa_device::ctx.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_ll.h>
#include <vexa/vexa_stream.h>
#include "core/session_tap.h"

struct vexa_frame_req;

namespace vexa {
class settings_journal;
}

// Created value-initialised (all zero) by vexa_dev_open, released by vexa_dev_close.
// Threads: the application threads that call the device and capture API, and the camera's
// event thread, which runs the capture event handler. Words that both kinds of thread touch
// are atomics. The event thread also uses, without atomics: stream (set at open, never
// changed while the event thread runs; the deframer locks itself), stream_state (its own: no
// application thread touches it, and capture start leaves it as it is), and cond/mutex.
// Everything else is touched by application threads only.
struct vexa_dev_ctx {
    // First member: a vexa_dev_ctx* is the vexa_ll_dev* handed to every transport call.
    vexa_ll_dev ll;
    vexa_driver *drv;                   // bound chip driver (process-wide table entry)
    std::atomic<uint8_t> is_open;       // transport open; every per-camera call checks it
    std::atomic<uint8_t> is_capturing;  // between a successful start and a successful stop
    zq_stream *stream;                  // owned; fed on the event thread
    zq_stream_state stream_state;       // event thread only: statistics as of the last event
    vexa_frame_meta frame_info;         // last frame handed out; written by the fetch holder
    uint32_t cap_start_arg;             // sent with the capture start command
    std::atomic<int32_t> stop_req;      // 1: stopped or stopping, nobody may wait for frames
    std::atomic<uint8_t> stop_called;   // 1: vexa_cap_stop ran since the last start
    std::atomic<uint32_t> timeout_cnt;  // transfer time-outs since capture start
    std::atomic<uint32_t> stall_cnt;    // stalls since the last completed transfer
    std::atomic<int32_t> err_code;      // pending capture error, 0 when none
    std::atomic<uint8_t> err_stop;      // the error callback refused further delivery
    std::atomic<uint32_t> err_data;     // goes with err_code to the error callback
    vexa_cap_frdy_cb on_frame_ready;
    vexa_cap_err_cb on_error;
    pthread_cond_t cond;    // signalled by the capture event handler; paired with mutex
    pthread_mutex_t mutex;  // never held together with the deframer's lock
    // 1 while a fetch call (get_frames, get_frame, snapshot, wait) runs on this camera. Only
    // its holder runs the ready-frame handler, so req, frame_info and the handler's delivery
    // have one thread at a time; a second fetch call is refused, not queued.
    std::atomic<uint8_t> fetching;
    vexa_frame_req *req;  // request of the running get_frames/get_frame; the fetch holder's
    // Public calls registered on this camera (busy_mark). vexa_dev_close waits for it to
    // reach 0 before it destroys cond, mutex and the deframer; the public `busy` flag alone
    // cannot say so when two threads call at once (the first to finish clears it).
    std::atomic<uint32_t> calls;
    // What the chip driver did about calibration at open (vexa_calib_status); written by the
    // driver through calib_status_report, read by vexa_dev_get_calib_status, both under
    // calib_mutex. Zero (not applicable) until a driver reports.
    std::mutex calib_mutex;
    vexa_calib_status calib;

    // Reconnect (device/reconnect.cpp). The link gate keeps the calls that reach the
    // transport or the driver's state (link_use) out while the reconnect thread closes the
    // connection or reopens it and re-runs the driver's set-up (link_hold): a call that finds
    // the gate held fails at once as for a camera that does not answer, and the holder waits
    // for the calls inside to leave. Calls never wait at the gate, so one that nests another
    // (a driver operation sending commands) cannot deadlock against the holder.
    std::atomic<uint32_t> link_users;
    std::atomic<uint8_t> link_held;
    // 1 from the moment a reconnecting camera is found gone until it is back (or given up):
    // its connection is closed or being closed, fetch calls wait through the gap.
    std::atomic<uint8_t> link_away;
    // 1 while the camera's reconnect is switched on: the capture event handler then hands a
    // transfer failure to on_link_lost instead of ending the capture.
    std::atomic<uint8_t> reconnect_armed;
    // Called on the event thread (no lock held) when a transfer failed while armed; set before
    // reconnect_armed and left set until the connection is closed for good.
    void (*on_link_lost)(vexa_dev_ctx *ctx);
    // device/reconnect.cpp's record: created by the first switch-on, freed by the close.
    std::atomic<void *> reconnect;
    // What the application set through the library since the open, replayed by a reconnect;
    // owned, created by the open (null when that failed: nothing is journalled).
    vexa::settings_journal *journal;
    // The session's observer (a recording, or the playback of one); empty for most cameras.
    // Owned by the slot's holder: vexa_dev_close detaches and deletes what is left in it.
    vexa::tap_slot tap;
};

namespace vexa {

// The hand-over of a record's ctx. vexa_dev_close takes ctx off the record (dev->ctx = null)
// and frees it while calls on other threads may be reading dev->ctx. Every such read is the
// first step of a reader section counted here, and the close waits for the count to reach 0
// between taking ctx off and freeing it: a call that read the old pointer has either left it
// or registered in its `calls`, which the close waits for too. One count for all cameras: a
// section is a few instructions, so a close waits for other cameras' sections at most that
// long.
inline std::atomic<uint32_t> g_ctx_readers{0};

namespace detail {

class ctx_reader {
public:
    ctx_reader() noexcept { g_ctx_readers.fetch_add(1, std::memory_order_seq_cst); }
    ~ctx_reader() { g_ctx_readers.fetch_sub(1, std::memory_order_release); }
    ctx_reader(const ctx_reader &) = delete;
    ctx_reader &operator=(const ctx_reader &) = delete;
};

// dev->ctx as the close's hand-over leaves it; call inside a ctx_reader section.
inline vexa_dev_ctx *load_ctx(const vexa_device *dev) noexcept {
    return std::atomic_ref<vexa_dev_ctx *>(const_cast<vexa_device *>(dev)->ctx)
        .load(std::memory_order_seq_cst);
}

}  // namespace detail

// True when dev is an open camera. Any thread. Says nothing about the moment after: a call
// that goes on to use the camera registers first (busy_mark) and asks it then.
inline bool is_open(const vexa_device *dev) noexcept {
    if (dev == nullptr) return false;
    detail::ctx_reader section;
    const vexa_dev_ctx *ctx = detail::load_ctx(dev);
    return ctx != nullptr && ctx->is_open.load(std::memory_order_seq_cst) != 0;
}

// Registers a call in ctx->calls when dev is an open camera and returns that ctx, which then
// stays allocated until the call ends its registration (busy_mark); null (nothing registered)
// when dev has no ctx or is being closed. Any thread.
inline vexa_dev_ctx *enter_ctx(const vexa_device *dev) noexcept {
    detail::ctx_reader section;
    vexa_dev_ctx *ctx = detail::load_ctx(dev);
    if (ctx == nullptr) return nullptr;
    // Counted before is_open is read, against the close, which clears is_open before it reads
    // calls (both sequentially consistent): either the close sees this call and waits for it,
    // or this call sees the camera closed.
    ctx->calls.fetch_add(1, std::memory_order_seq_cst);
    if (ctx->is_open.load(std::memory_order_seq_cst) != 0) return ctx;
    ctx->calls.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

// For vexa_dev_close, after it cleared is_open and waited for the registered calls: takes ctx
// off the record and returns when no reader section can still hold it, so that it may be
// freed. A call that registers after is_open was cleared leaves ctx again inside its section.
inline void withdraw_ctx(vexa_device *dev) noexcept {
    std::atomic_ref<vexa_dev_ctx *>(dev->ctx).store(nullptr, std::memory_order_seq_cst);
    while (g_ctx_readers.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

// The thread that holds a camera's link gate (the reconnect thread while it reopens it).
// Its own calls on that camera pass the gate.
inline thread_local const vexa_dev_ctx *t_link_holder = nullptr;

// A call that reaches the transport or the driver's state, for the time of its scope: false
// (nothing to undo) when the reconnect thread holds the gate. Any thread.
class link_use {
public:
    explicit link_use(vexa_dev_ctx *ctx) noexcept : ctx_(ctx) {
        if (ctx_ == nullptr) return;
        if (t_link_holder == ctx_) {
            ok_ = true;
            return;
        }
        // Counted before the gate is read, against link_hold, which sets the gate before it
        // reads the count (both sequentially consistent).
        ctx_->link_users.fetch_add(1, std::memory_order_seq_cst);
        if (ctx_->link_held.load(std::memory_order_seq_cst) == 0) {
            ok_ = counted_ = true;
            return;
        }
        ctx_->link_users.fetch_sub(1, std::memory_order_release);
    }
    ~link_use() {
        if (counted_) ctx_->link_users.fetch_sub(1, std::memory_order_release);
    }
    link_use(const link_use &) = delete;
    link_use &operator=(const link_use &) = delete;
    explicit operator bool() const noexcept { return ok_; }

private:
    vexa_dev_ctx *ctx_;
    bool ok_ = false;
    bool counted_ = false;
};

// The reconnect thread's hold of the gate for the time of its scope: returns once the calls
// inside have left. The calls inside are commands with their own time-outs and driver
// operations, so the wait is bounded by them.
class link_hold {
public:
    explicit link_hold(vexa_dev_ctx *ctx) noexcept : ctx_(ctx) {
        ctx_->link_held.store(1, std::memory_order_seq_cst);
        while (ctx_->link_users.load(std::memory_order_seq_cst) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        t_link_holder = ctx_;
    }
    ~link_hold() {
        t_link_holder = nullptr;
        ctx_->link_held.store(0, std::memory_order_release);
    }
    link_hold(const link_hold &) = delete;
    link_hold &operator=(const link_hold &) = delete;

private:
    vexa_dev_ctx *ctx_;
};

// Marks the calling thread as running the library's own work for the time of its scope (a
// driver's set-up, a filter operation, a decode, a reconnect): the parameter writes those make
// through the public calls are not the application's settings and are not journalled.
inline thread_local uint32_t t_internal_depth = 0;
class internal_scope {
public:
    internal_scope() noexcept { ++t_internal_depth; }
    ~internal_scope() { --t_internal_depth; }
    internal_scope(const internal_scope &) = delete;
    internal_scope &operator=(const internal_scope &) = delete;
};

// True when dev is an open camera; otherwise logs "[who]  Device handler Is NULL!".
bool require_open(const vexa_device *dev, const char *who) noexcept;

// Marks a public call in progress for the time of its scope: sets `busy` and registers the
// call in ctx->calls (enter_ctx); `busy` clears when the last concurrent call ends. A marker,
// not a lock. A call that uses the camera takes the mark first and then asks ctx(): a close
// frees the camera under a registered call only when its 3 s wait for the calls ran out,
// while a call that tested is_open before it marked may find itself not registered (ctx()
// null) and is then not waited for.
class busy_mark {
public:
    explicit busy_mark(vexa_device *dev) noexcept;
    ~busy_mark();
    busy_mark(const busy_mark &) = delete;
    busy_mark &operator=(const busy_mark &) = delete;

    // The open camera this call is registered on; null when the record was not open (or
    // being closed) when the mark was taken.
    vexa_dev_ctx *ctx() const noexcept { return ctx_; }

private:
    vexa_device *dev_;
    vexa_dev_ctx *ctx_;  // null when not registered: only `busy` is set
};

}  // namespace vexa
