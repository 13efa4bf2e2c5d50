// SPDX-License-Identifier: Apache-2.0
// Internal side of the EPC driver's lens parameters: the reload of g_epc_lens_param from
// the lens parameter file, called by the driver's lens-undistortion filter switch.
#pragma once

#include <cstdint>

#include <vexa/vexa.h>

namespace vexa {

// Reloads g_epc_lens_param from "lens_param.txt" in dev's path prefix (the library's
// prefix when dev or its prefix pointer is null). Fields are replaced one by one as the
// lines are read, so a short or partly malformed file leaves the rest untouched; a line
// whose first token is not a number keeps that field's previous value.
// Returns 1 when the file held exactly 11 lines, 0 otherwise (missing or unreadable file
// included). EPC-serial: runs in the thread that enables the filter, unguarded.
int32_t _zq_update_len_param(const vexa_device *dev) noexcept;

}  // namespace vexa
