// SPDX-License-Identifier: Apache-2.0
// vexa_cap_frame_bytes: the raw frame length a camera sends, read from a frame in the ready
// list without taking it, starting and stopping capture around the look when needed.
#include <cstdint>

#include <vexa/vexa_info.h>
#include <vexa/vexa_stream.h>
#include "capture/capture_priv.h"
#include "core/log.h"

namespace {

using vexa::capture::capturing;
using vexa::capture::stop_requested;

// The length of the oldest ready frame, waiting until deadline_ms for one. A peek copies
// nothing and leaves the frame, its information and the last handed-out frame alone.
bool _peek_frame_bytes(vexa_dev_ctx *ctx, int64_t deadline_ms, uint32_t *bytes_out) {
    for (;;) {
        zq_raw_frame_info raw{};
        uint8_t none = 0;  // a peek reports the information only with a destination
        if (zq_stream_fetch_frames(ctx->stream, &none, 0, 1, &raw, 1) == 1) {
            *bytes_out = raw.frlen;
            return true;
        }
        // A stopped stream sends no more frames; its waits return at once.
        if (stop_requested(ctx) || !capturing(ctx)) return false;
        if (vexa::capture::wait_event(ctx, deadline_ms) != 0) return false;
    }
}

}  // namespace

extern "C" {

int32_t vexa_cap_frame_bytes(vexa_device *dev, uint32_t *bytes_out, int32_t timeout_ms) {
    if (!vexa::is_open(dev) || bytes_out == nullptr || timeout_ms <= 0) {
        ZQ_ERR("[%s] Wrong params\n", "vexa_cap_frame_bytes");
        return -1;
    }
    vexa::busy_mark mark(dev);
    const int64_t deadline = vexa::monotonic_ms() + timeout_ms;
    bool seen = false;
    if (capturing(dev->ctx)) {
        seen = _peek_frame_bytes(dev->ctx, deadline, bytes_out);
    } else {
        if (vexa_cap_start(dev) == 0) return 0;
        seen = _peek_frame_bytes(dev->ctx, deadline, bytes_out);
        vexa_cap_stop(dev);
    }
    if (!seen) ZQ_WRN("[%s] no frame within %d ms\n", "vexa_cap_frame_bytes", timeout_ms);
    return seen ? 1 : 0;
}

}  // extern "C"
