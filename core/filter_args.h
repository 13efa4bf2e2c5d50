// SPDX-License-Identifier: Apache-2.0
// The argument forms of the frame filters (the filter id list of vexa.h), shared by the
// drivers that read the arguments and the session tap that records them.
#pragma once

#include <cstdint>

#include <vexa/vexa.h>

namespace vexa {

// Bytes a filter reads through its argument; 0 for ids that read none.
constexpr int32_t filter_arg_bytes(int32_t filter_id) noexcept {
    switch (filter_id) {
        case VEXA_FILTER_CALIB:
            return 1;
        case VEXA_FILTER_MIN_AMP:
            return 4;
        case VEXA_FILTER_AUTO_INTG:
        case VEXA_FILTER_DCS_CHECK:
        case VEXA_FILTER_TEMP_MONITOR:
            return 2;
        default:
            return 0;
    }
}

}  // namespace vexa
