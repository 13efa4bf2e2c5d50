// SPDX-License-Identifier: Apache-2.0
// The undistortion's AVX2 lookup (undistort_avx2.cpp), which the portable lookup in
// undistort.cpp hands the power-of-two binnings to where the processor has AVX2.
#pragma once

#include <cstdint>

#include <vexa/vexa_undistort.h>
#include "core/cpu_features.h"

namespace vexa::undistort {

// Each side of a source the AVX2 lookup handles is below this many pixels: its single
// precision rounding selects the pixels of the double-precision lookup only up to there.
constexpr int32_t kAvx2Limit = 1 << 22;

#ifdef VEXA_AVX2_KERNELS
// The nearest lookup of the w x h source (0 < w, h < kAvx2Limit) through map into dst, for
// power-of-two binning factors rx = map.width / w and ry = map.height / h (1 included); the
// same pixels, bit for bit, as the portable lookup. Only for a processor that has AVX2.
void lookup_avx2(const zq_calib_len_map &map, float *dst, const float *src, int32_t w, int32_t h,
                 int32_t rx, int32_t ry, float fill);
#endif

}  // namespace vexa::undistort
