// SPDX-License-Identifier: Apache-2.0
// The frame rate of the last capture start and the names of the capture error codes.
#include "core/capture_info.h"

#include <vexa/vexa.h>

std::atomic<uint32_t> g_vexa_fps{0};

namespace {

// Names indexed by code + 10; the codes between the named ones have no meaning.
constexpr const char *kUnknown = "**UNKNOWN**";
constexpr const char *kErrorNames[14] = {
    "VEXA_ERR_CAP_UNKNOWN",        // -10
    kUnknown,                      // -9
    "VEXA_ERR_CAP_ERROR",          // -8
    "VEXA_ERR_CAP_STALL",          // -7
    kUnknown,                      // -6
    "VEXA_ERR_CAP_TIMEOUT",        // -5
    kUnknown,                      // -4
    kUnknown,                      // -3
    kUnknown,                      // -2
    kUnknown,                      // -1
    "OK",                          // 0
    kUnknown,                      // 1
    kUnknown,                      // 2
    "VEXA_ERR_CAP_FRAME_DISCARD",  // 3
};

}  // namespace

extern "C" {

const char *vexa_error_name(int32_t code) {
    // Compared before adding, so codes near the ends of the range cannot overflow.
    if (code < -10 || code > 3) return kUnknown;
    return kErrorNames[code + 10];
}

}  // extern "C"
