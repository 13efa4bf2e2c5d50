// SPDX-License-Identifier: Apache-2.0
// The playback transport: a recording served through the transport operation table, so that
// a recording opened with vexa_rec_open is a camera to everything above the transport.
#pragma once

#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"

namespace vexa::rec {

// The playback's operation table (constant data). Its records' priv is the playback.
extern const vexa_ll_op kReplayOps;

// True when ctx is a playback (served by kReplayOps).
inline bool is_playback(const vexa_dev_ctx *ctx) noexcept {
    return ctx != nullptr && ctx->ll.ops == &kReplayOps;
}

}  // namespace vexa::rec
