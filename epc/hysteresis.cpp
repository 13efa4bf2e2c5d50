// SPDX-License-Identifier: Apache-2.0
// Amplitude hysteresis of the distance calculation: a pixel turns valid at the minimum
// amplitude and invalid only below the minimum less the hysteresis.
#include <cstdint>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace vexa::epc {

hysteresis_state g_hyst{};

}  // namespace vexa::epc

namespace {

// Square of an amplitude threshold, limited to what a squared amplitude can be compared
// with (a negative or huge minimum amplitude must not overflow).
uint32_t _square(int64_t a) {
    const int64_t s = a * a;
    return s > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

}  // namespace

extern "C" {

int32_t hysteresisUpdate(int32_t index, uint32_t amplitude_sq) {
    vexa::epc::hysteresis_state &h = vexa::epc::g_hyst;
    // An index outside the readout window has no state: it gets the threshold decision
    // alone, invalid between the thresholds.
    const bool in = index >= 0 && index < EPC_READOUT_PIXELS;
    if (amplitude_sq >= h.upper) {
        if (in) h.valid[static_cast<size_t>(index)] = 1;
        return 1;
    }
    if (amplitude_sq >= h.lower) return in ? h.valid[static_cast<size_t>(index)] : 0;
    if (in) h.valid[static_cast<size_t>(index)] = 0;
    return 0;
}

void hysteresisSetThresholds(int32_t min_amplitude, int32_t hysteresis) {
    vexa::epc::hysteresis_state &h = vexa::epc::g_hyst;
    h.hysteresis = hysteresis;
    h.upper = _square(int64_t{min_amplitude});
    h.lower = _square(int64_t{min_amplitude} - hysteresis);
    h.valid.fill(0);
}

void hysteresisUpdateThresholds(int32_t min_amplitude) {
    hysteresisSetThresholds(min_amplitude, vexa::epc::g_hyst.hysteresis);
}

int32_t apiSetMinAmplitude(int32_t min_amplitude) {
    pruSetMinAmplitude(min_amplitude);
    hysteresisUpdateThresholds(min_amplitude);
    return min_amplitude;
}

int32_t apiGetMinAmplitude(void) {
    return pruGetMinAmplitude();
}

void apiSetHysteresis(int32_t hysteresis) {
    hysteresisSetThresholds(pruGetMinAmplitude(), hysteresis);
}

}  // extern "C"
