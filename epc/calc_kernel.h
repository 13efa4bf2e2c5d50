// SPDX-License-Identifier: Apache-2.0
// The distance and amplitude calculation's pieces that its scalar stages (calc.cpp), its
// 128-bit passes (calc_v128.cpp) and its AVX2 passes (calc_avx2.cpp) share: the per-frame
// arguments, the status values, and the entry points of each side that the other calls.
#pragma once

#include <cstdint>
#include <type_traits>

#include <vexa/vexa_epc.h>
#include "core/cpu_features.h"

namespace vexa::epc::calc {

constexpr uint16_t kLow = EPC_PIX_STATUS_LOW;
constexpr uint16_t kHigh = EPC_PIX_STATUS_HIGH;
constexpr float kLowM = EPC_PIX_STATUS_LOW_M;
constexpr float kHighM = EPC_PIX_STATUS_HIGH_M;
constexpr int32_t kHalfPeriod = EPC_PHASE_PERIOD / 2;

// Everything the per-pixel pass needs, derived once per frame.
struct pass_args {
    const uint16_t *dcs[4];  // the four planes
    int32_t rows;            // image rows (both halves)
    int32_t cols;
    void *out;
    float m_per_unit;  // metres per phase unit x 30000 (the k of v x k / 30000)
    // DRNU correction
    const uint16_t *table;  // pixel-major, num_dist entries per pixel
    const uint16_t *lo;
    const uint16_t *hi;
    int32_t num_dist;
    float step;    // phase units per calibration step
    float corr;    // temperature drift, phase units
    uint16_t off;  // offset added to every corrected phase
};

// Image row of readout row r, with half = rows / 2: the halves arrive interleaved from the
// middle outwards.
inline int32_t out_row(int32_t r, int32_t half) noexcept {
    return (r % 2 == 0) ? half - 1 - r / 2 : half + r / 2;
}

// Results of the DRNU correction that are not a phase.
constexpr int32_t kDrnuBelow = -1;  // at or below the pixel's calibrated range
constexpr int32_t kDrnuAbove = -2;  // at or above it

// Results of a distance pixel between the stages below that are not a phase.
constexpr int32_t kPixLow = kDrnuBelow;   // low amplitude, or below the calibrated range
constexpr int32_t kPixHigh = kDrnuAbove;  // saturated sample, or above the calibrated range

// Amplitude of readout pixel i, or the saturation status.
template <typename out_t>
inline out_t amplitude_pixel(const pass_args &a, int32_t i) {
    const int32_t d0 = a.dcs[0][i] & 0x0FFF;
    const int32_t d1 = a.dcs[1][i] & 0x0FFF;
    const int32_t d2 = a.dcs[2][i] & 0x0FFF;
    const int32_t d3 = a.dcs[3][i] & 0x0FFF;
    const bool bad =
        (static_cast<uint32_t>(d0 - 1) >= 4094u) | (static_cast<uint32_t>(d1 - 1) >= 4094u) |
        (static_cast<uint32_t>(d2 - 1) >= 4094u) | (static_cast<uint32_t>(d3 - 1) >= 4094u);
    const int32_t y = d3 - d1;
    const int32_t x = d2 - d0;
    const int32_t s = x * x + y * y;
    const auto amp =
        static_cast<uint16_t>(static_cast<int32_t>(__builtin_sqrtf(static_cast<float>(s)) * 0.5f));
    if constexpr (std::is_same_v<out_t, float>)
        return bad ? kHighM : static_cast<float>(amp);
    else
        return bad ? kHigh : amp;
}

// The scalar distance stages over len pixels of one readout row, readout indices i0 ..,
// image indices o0 ..; mode EPC_CALC_PHASE_U16 or EPC_CALC_DIST_M. The vector passes hand
// the last cols % 8 pixels of each row to it.
void distance_part(const pass_args &a, int mode, bool drnu, int32_t i0, int32_t o0, int32_t len,
                   int32_t upper, int32_t lower);

// The whole distance pass and the whole amplitude pass (modes as for the AVX2 passes below)
// on 128-bit vectors: the path of every processor without AVX2.
void pass_distance_v128(const pass_args &a, int mode, bool drnu, int32_t upper, int32_t lower);
void pass_amplitude_v128(const pass_args &a, int mode);

#ifdef VEXA_AVX2_KERNELS
// The whole distance pass (mode EPC_CALC_PHASE_U16 or EPC_CALC_DIST_M, with or without
// DRNU correction) and the whole amplitude pass (EPC_CALC_AMP_U16 or EPC_CALC_AMP_F32)
// with AVX2, giving the portable passes' results and hysteresis states bit for bit. Only
// for a processor that has AVX2.
VEXA_AVX2 void pass_distance_avx2(const pass_args &a, int mode, bool drnu, int32_t upper,
                                  int32_t lower);
VEXA_AVX2 void pass_amplitude_avx2(const pass_args &a, int mode);
#endif

}  // namespace vexa::epc::calc
