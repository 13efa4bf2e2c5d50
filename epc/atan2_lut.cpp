// SPDX-License-Identifier: Apache-2.0
// Fixed-point arctangent of the distance calculation: one table of the first octant and the
// folding of the other seven onto it, in phase units (30000 per turn).
#include <cmath>
#include <cstdint>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace vexa::epc {

std::array<uint16_t, EPC_ATAN2_LUT_SIZE> g_atan2_lut{};

}  // namespace vexa::epc

namespace {

// 15000 / pi: phase units per radian.
constexpr long double kUnitsPerRad = 4774.648292756860073L;

}  // namespace

extern "C" {

int32_t atan2lut_Init(void) {
    for (int i = 0; i < EPC_ATAN2_LUT_SIZE; ++i) {
        const long double a = std::atan2(static_cast<long double>(i), 4095.0L) * kUnitsPerRad;
        vexa::epc::g_atan2_lut[static_cast<size_t>(i)] = static_cast<uint16_t>(std::lround(a));
    }
    return 0;
}

int32_t atan2_lut(int32_t y, int32_t x) {
    // 64-bit throughout: the folding negates and adds its arguments, which must not
    // overflow for any 32-bit input. The distance calculation, whose arguments stay below
    // 4096, has its own 32-bit copy of these steps.
    int64_t yy = y;
    int64_t xx = x;
    if (yy == 0) return xx < 0 ? 15000 : 0;
    int64_t base = 0;
    if (yy > 0) {
        if (xx <= 0) {
            base = 7500;
            const int64_t t = -xx;
            xx = yy;
            yy = t;
        }
    } else {
        yy = -yy;
        xx = -xx;
        if (xx > 0) {
            base = 15000;
        } else {
            base = 22500;
            const int64_t t = -xx;
            xx = yy;
            yy = t;
        }
    }
    if (yy >= xx) {
        base += 3750;
        const int64_t t = yy - xx;
        xx = yy + xx;
        yy = t;
    }
    // Now 0 <= yy < xx, so the index stays below the table size.
    const int64_t r = base + vexa::epc::g_atan2_lut[static_cast<size_t>((yy * 4096) / xx)];
    return static_cast<int32_t>(r % EPC_PHASE_PERIOD);
}

}  // extern "C"
