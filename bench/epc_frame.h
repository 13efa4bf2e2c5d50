// SPDX-License-Identifier: Apache-2.0
// The EPC calculation's input for benchmarks: a 320 x 240 DCS frame of random phases and
// amplitudes, and the core's start-up state for it, with or without DRNU tables.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace vexa_bench {

constexpr int32_t kEpcW = 320;
constexpr int32_t kEpcH = 240;
constexpr int32_t kEpcPx = kEpcW * kEpcH;

// A frame of random phases and amplitudes around mid-scale, a few saturated samples: four
// planes of kEpcPx samples.
inline std::vector<uint16_t> make_epc_frame() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    std::uniform_real_distribution<double> amp(20.0, 1500.0);
    std::vector<uint16_t> s(4 * static_cast<size_t>(kEpcPx));
    for (int32_t i = 0; i < kEpcPx; ++i) {
        const double a = amp(rng);
        const double p = phase(rng);
        const double x = a * std::cos(p);
        const double y = a * std::sin(p);
        s[i] = static_cast<uint16_t>(2048 - x);
        s[kEpcPx + i] = static_cast<uint16_t>(2048 - y);
        s[2 * kEpcPx + i] = static_cast<uint16_t>(2048 + x);
        s[3 * kEpcPx + i] = static_cast<uint16_t>(2048 + y);
        if (i % 997 == 0) s[kEpcPx + i] = 4095;
    }
    return s;
}

// The start-up state of the core for a 320 x 240 camera at 10 MHz; with drnu, DRNU and
// temperature correction on, over tables of EPC_DRNU_MAX_DISTANCES distances per pixel.
inline void setup_epc_core(bool drnu) {
    atan2lut_Init();
    pruInit();
    pruSetSize(kEpcW, kEpcH / 2);
    g_epc_config.mod_freq_khz = 10000;
    g_epc_config.part_type = EPC_PART_TYPE_DEFAULT;
    g_epc_config.default_offset_enabled = 1;
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);
    g_epc_config.drnu_enabled = drnu ? 2 : 0;
    g_epc_config.temperature_enabled = drnu ? 1 : 0;
    if (!drnu) return;
    // 30 calibration distances of about 1000 phase units each, slightly different per pixel,
    // in the layout the calculation reads (a pixel's phases adjacent).
    vexa::epc::calib_state &cal = vexa::epc::g_calib;
    cal.num_distances = EPC_DRNU_MAX_DISTANCES;
    cal.step_cal_mm = 14989.0 / 30.0;
    cal.temp_cal_dC = 361;
    cal.ib_temp_cal_dC = 341;
    cal.table_set = 1;
    for (size_t p = 0; p < kEpcPx; ++p) {
        for (size_t k = 0; k < EPC_DRNU_MAX_DISTANCES; ++k)
            vexa::epc::g_drnu[1][p * EPC_DRNU_MAX_DISTANCES + k] =
                static_cast<uint16_t>(100 + 995 * k + p % 13);
        vexa::epc::g_drnu_lo[1][p] = static_cast<uint16_t>(100 + p % 13);
        vexa::epc::g_drnu_hi[1][p] = static_cast<uint16_t>(100 + 995 * 29 + p % 13);
    }
    const uint16_t temps[2] = {420, 350};
    temperatureSetTemperatureByFrameHeader(temps);
}

}  // namespace vexa_bench
