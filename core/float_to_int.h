// SPDX-License-Identifier: Apache-2.0
// Float-to-integer truncations with a defined result for every input, NaN included: the
// plain conversion is undefined outside the target's range. Two contracts, named by what
// they give there.
#pragma once

#include <cstdint>
#include <limits>

namespace vexa {

// Truncates toward zero into int32, saturating: values above the range give INT32_MAX,
// values below it INT32_MIN, and NaN gives 0. For lengths and phase units derived from
// calibration values, where the nearest representable value is the right answer.
inline int32_t trunc_i32_saturating(double v) noexcept {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Truncates toward zero into int32; NaN and values outside the range give INT32_MIN, which
// is what the x86 conversion instructions (cvttss2si, cvttps2dq) give, so scalar code
// matches vector code that converts directly. The colour map colours INT32_MIN black.
inline int32_t trunc_i32_or_min(float f) noexcept {
    if (f >= -2147483648.0f && f < 2147483648.0f) return static_cast<int32_t>(f);
    return std::numeric_limits<int32_t>::min();
}

}  // namespace vexa
