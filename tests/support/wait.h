// SPDX-License-Identifier: Apache-2.0
// Waiting in device tests for what the virtual camera and the library's threads do. Every
// wait is for an event, with a limit that only a broken case reaches: on a loaded machine
// (sanitizers, two busy cores) a frame can take a second or more where it takes milliseconds
// on an idle one, and the library's own limits (vexa_cap_get_frames: about two seconds for
// one frame) are meant for cameras, not for a starved virtual one.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include <vexa/vexa.h>
#include <vexa/vexa_stream.h>
#include "core/dev_ctx.h"

namespace vexa_test {

// The limit of every wait below: far above what any of them takes on a loaded machine,
// below the per-case limit of ctest (120 s).
inline constexpr std::chrono::milliseconds kAmpleWait{30000};

// Polls `pred` until it holds (true) or `limit` passes (false). The library tells a test of
// nothing it does on its event thread (the ready list, a camera gone), so the state it
// exposes is read again every millisecond; the outcome depends only on the event, the
// limit only ends a broken case. The one polling wait of the tests.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kAmpleWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Frames in the capture's ready list of an open camera.
inline uint32_t frames_ready(vexa_device *dev) {
    zq_stream_state st{};
    zq_stream_get_state(dev->ctx->stream, &st);
    return st.frames_ready;
}

// Waits until the ready list of a capturing camera holds `n` frames, so that a following
// vexa_cap_get_frames of up to `n` frames returns without waiting on its own limit.
inline bool wait_frames_ready(vexa_device *dev, uint32_t n,
                              std::chrono::milliseconds limit = kAmpleWait) {
    return wait_until([&] { return frames_ready(dev) >= n; }, limit);
}

// vexa_cap_snapshot of a stopped camera with the test's limit instead of the library's:
// capture starts, the first frame is awaited, the snapshot takes it and capture stops. The
// camera's settings must not change between the start and the snapshot. Returns what
// vexa_cap_snapshot returned, 0 when no frame came or capture did not start.
inline uint8_t snapshot_when_ready(vexa_device *dev, uint8_t *buf, uint32_t buf_size,
                                   vexa_frame_meta *first_info,
                                   std::chrono::milliseconds limit = kAmpleWait) {
    if (vexa_cap_start(dev) != 1) return 0;
    const uint8_t got =
        wait_frames_ready(dev, 1, limit) ? vexa_cap_snapshot(dev, buf, buf_size, first_info) : 0;
    vexa_cap_stop(dev);
    return got;
}

}  // namespace vexa_test
