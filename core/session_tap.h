// SPDX-License-Identifier: Apache-2.0
// An observer of one open camera's session — what the recorder and the playback hook into:
// the frames the deframer completes, the deliveries to the application, the writes made to
// the camera, the filter switches and the close. The camera's record holds at most one, in a
// tap_slot; the layers below only call through the slot and know nothing of its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>

#include <vexa/vexa_stream.h>

namespace vexa {

class session_tap {
public:
    virtual ~session_tap() = default;
    // A frame the deframer completed, before it joins the ready list (it may still be dropped
    // from there). Event thread; must not block: the transport's buffers wait for it.
    virtual void on_frame(std::span<const uint8_t> data, const zq_raw_frame_info &raw) noexcept = 0;
    // A frame fetched from the ready list, before the driver describes it. The fetch holder's
    // application thread.
    virtual void on_deliver(const zq_raw_frame_info &raw) noexcept { (void)raw; }
    // A parameter batch set (count items of VEXA_PARAM_ITEM_BYTES) with its result.
    // Application thread.
    virtual void on_param_set(const uint8_t *items, int32_t count, uint8_t result) noexcept = 0;
    // A register batch write with its result. Application thread.
    virtual void on_reg_write(uint8_t target, uint32_t reg_base, const uint32_t *values,
                              uint16_t count, uint8_t result) noexcept = 0;
    // A reset of target with its result. Application thread.
    virtual void on_reset(uint8_t target, uint8_t result) noexcept = 0;
    // A filter switched on (enable 1, with the argument bytes) or off, with its result.
    // Application thread.
    virtual void on_filter(int32_t filter_id, uint8_t enable, std::span<const uint8_t> arg,
                           int32_t result) noexcept = 0;
    // The camera closes: the tap has been detached and is deleted right after this call.
    // The closing application thread; capture has stopped.
    virtual void on_close() noexcept = 0;
};

// The slot in a camera's record. attach and detach run on application threads; call runs on
// any thread. A detach waits until no call that found the tap is still inside it, so that the
// tap may be deleted afterwards (the same hand-over as the record's ctx).
class tap_slot {
public:
    // Installs tap; false when the slot holds one already.
    bool attach(session_tap *tap) noexcept {
        session_tap *none = nullptr;
        return tap_.compare_exchange_strong(none, tap, std::memory_order_seq_cst);
    }

    // Takes the tap out (null when there is none) once no call is inside it any more.
    session_tap *detach() noexcept {
        session_tap *tap = tap_.exchange(nullptr, std::memory_order_seq_cst);
        while (inside_.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
        return tap;
    }

    // Calls fn(tap) when a tap is installed; the tap stays alive until fn returns.
    template <typename Fn>
    void call(Fn &&fn) noexcept {
        // Counted before the pointer is read, against detach, which clears the pointer before
        // it reads the count (both sequentially consistent).
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (session_tap *tap = tap_.load(std::memory_order_seq_cst); tap != nullptr) fn(*tap);
        inside_.fetch_sub(1, std::memory_order_release);
    }

    bool empty() const noexcept { return tap_.load(std::memory_order_acquire) == nullptr; }

private:
    std::atomic<session_tap *> tap_{nullptr};
    std::atomic<uint32_t> inside_{0};
};

}  // namespace vexa
