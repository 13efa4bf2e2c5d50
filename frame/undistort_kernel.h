// SPDX-License-Identifier: Apache-2.0
// The undistortion's AVX2 lookup (undistort_avx2.cpp), which zq_calib_len_undistort
// (undistort.cpp) hands the power-of-two binnings to where the processor has AVX2, and the
// bound both single-precision lookups of those binnings rely on.
#pragma once

#include <cstdint>

#include <vexa/vexa_undistort.h>
#include "core/cpu_features.h"

namespace vexa::undistort {

// Each side of a source that the single-precision lookups (portable and AVX2) handle is
// below this many pixels; larger sources take the double-precision lookup, whose pixels they
// reproduce only up to there.
//
// Scaling by 1/rx is exact in float for every normal quotient; a subnormal quotient is
// within 2^-126 of 0 and selects pixel 0 either way. For a scaled coordinate q and an axis
// of n < 2^22 pixels, t = trunc(q + 0.49999997f) (the float below 0.5) equals trunc(q + 0.5)
// in exact arithmetic, and t > -1 exactly when q + 0.5 > -1: the sum rounds up to the next
// integer in just the cases where the exact sum reaches it (verified over every float in
// [-2, 2^22] when this was written; with 0.5f itself, 0.5 - 2^-25 would round up to 1).
constexpr int32_t kFloatLookupLimit = 1 << 22;

#ifdef VEXA_AVX2_KERNELS
// The nearest lookup of the w x h source (0 < w, h < kFloatLookupLimit) through map into dst, for
// power-of-two binning factors rx = map.width / w and ry = map.height / h (1 included); the
// same pixels, bit for bit, as the portable lookup. Only for a processor that has AVX2.
void lookup_avx2(const zq_calib_len_map &map, float *dst, const float *src, int32_t w, int32_t h,
                 int32_t rx, int32_t ry, float fill);
#endif

}  // namespace vexa::undistort
