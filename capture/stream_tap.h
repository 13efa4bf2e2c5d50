// SPDX-License-Identifier: Apache-2.0
// The deframer's link to its camera's session tap (core/session_tap.h).
#pragma once

#include <vexa/vexa_stream.h>

namespace vexa {
class tap_slot;
}

namespace vexa::capture {

// Tells the deframer the slot whose tap sees every frame it completes (on the feeding
// thread). Set once, right after creation and before any feed; the slot outlives the
// deframer.
void stream_use_tap(zq_stream *stream, tap_slot *slot) noexcept;

}  // namespace vexa::capture
