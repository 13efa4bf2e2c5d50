// The frame rate of the last capture start and the names of the capture error codes.
#include "core/capture_info.h"

#include "vexa.h"

std::atomic<uint32_t> g_vexa_fps{0};

namespace {

// Names indexed by code + 10; the codes between the named ones have no meaning.
constexpr const char *k_unknown = "**UNKNOWN**";
constexpr const char *k_error_names[14] = {
    "VEXA_ERR_CAP_UNKNOWN",        // -10
    k_unknown,                     // -9
    "VEXA_ERR_CAP_ERROR",          // -8
    "VEXA_ERR_CAP_STALL",          // -7
    k_unknown,                     // -6
    "VEXA_ERR_CAP_TIMEOUT",        // -5
    k_unknown,                     // -4
    k_unknown,                     // -3
    k_unknown,                     // -2
    k_unknown,                     // -1
    "OK",                          // 0
    k_unknown,                     // 1
    k_unknown,                     // 2
    "VEXA_ERR_CAP_FRAME_DISCARD",  // 3
};

}  // namespace

extern "C" {

const char *vexa_error_name(int32_t code) {
    // Compared before adding, so codes near the ends of the range cannot overflow.
    if (code < -10 || code > 3) return k_unknown;
    return k_error_names[code + 10];
}

}  // extern "C"
