// SPDX-License-Identifier: Apache-2.0
// The calibration state that a chip driver records for the camera it serves: kept with the
// library's record of that camera, read back by vexa_dev_get_calib_status.
#pragma once

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>

namespace vexa {

// Stores status as the calibration state of dev; a record that is not open is left alone.
// The driver's calib_load and calib_reinit call it, in the application's thread.
void calib_status_report(vexa_device *dev, const vexa_calib_status &status) noexcept;

}  // namespace vexa
