// SPDX-License-Identifier: Apache-2.0
// The EPC processing core set up without a camera, as a camera's start-up leaves it for an
// image of w x h pixels: shared by the calculation tests and the decode benchmark.
#pragma once

#include <cstdint>

#include <vexa/vexa_epc.h>

namespace vexa_test {

// Part type, the chip identity that names the calibration files, the fixed calculation
// parameters, the arctangent table, the processing unit for two halves of h / 2 rows, the
// calibration image size, minimum amplitude 30 with hysteresis 20. The frequency is left to
// the caller.
inline void start_core_without_camera(uint16_t wafer_id, uint16_t chip_id, int32_t w, int32_t h) {
    configSetPartType(EPC_PART_TYPE_DEFAULT);
    configSetWaferID(wafer_id);
    configSetChipID(chip_id);
    configLoadParameters();
    atan2lut_Init();
    pruInit();
    pruSetSize(w, h / 2);
    calibrateSetWidth(w);
    calibrateSetHeight(h);
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);
}

}  // namespace vexa_test
