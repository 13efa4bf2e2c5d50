// SPDX-License-Identifier: Apache-2.0
// Internal pieces of the EPC driver's calibration package retrieval that tests and the
// fuzzer drive without a camera: the package parse, the member split and the ZIP callback.
#pragma once

#include <cstdint>

#include "drivers/epc_state.h"

namespace vexa::epc_drv {

// Largest calibration package (parameter 8's package size) the retrieval accepts; anything
// above is refused before a buffer is allocated for it.
inline constexpr uint32_t kMaxPackageBytes = uint32_t{64} << 20;

// Unpacks "calibration.bin" found in prefix: checks its header, copies the payload to
// "tmp.zip", extracts that into the prefix, looks for the calibration member and splits it
// into the calibration files of the current set (names from st, filled as calib_load does)
// with chip_id naming the member expected. Deletes "tmp.zip" (unless the extraction failed)
// and "calibration.bin". Failures are logged; the result is why no member was split
// (a vexa_calib_reason, VEXA_CALIB_REASON_NONE when one was). EPC-serial.
int32_t parse_calib_package(const char *prefix, const epc_state &st, uint16_t chip_id);

// Splits a calibration member: its first (size mod 256) bytes become the DRNU parameter
// file, the rest the distance-images file of the current set, both in prefix; the member is
// deleted once split. A member of a whole multiple of 256 bytes leaves both files empty and
// stays. Returns 1, or 0 when one of the three files cannot be opened. EPC-serial.
int32_t _parse_file_ex(const char *prefix, const epc_state &st, const char *member_path);

// Per-member callback of the extraction: counts members process-wide (never reset) and logs
// the path with the count and the value at arg (an int). Returns 0 (go on).
int on_extract_to_folder_entry(const char *name, void *arg);

}  // namespace vexa::epc_drv
