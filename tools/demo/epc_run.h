// SPDX-License-Identifier: Apache-2.0
// vexa-demo's EPC part: where the calibration came from, calibration correction, capture and
// decode of the synthetic scene, and the images, point cloud and recording made from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <vexa/vexa.h>
#include "sim/camera_firmware.h"
#include "sim/epc_camera.h"
#include "sim/physical_scene.h"
#include "sim/tof_scene.h"

namespace vexa_demo {

// What the demo knows of its own virtual EPC camera (the library learns it over the wire).
struct epc_camera_facts {
    std::string version_text;  ///< third field of the product text
    uint16_t wafer_id = 0;
    uint16_t chip_id = 0;
    std::shared_ptr<const vexa_sim::tof_scene> scene;  ///< what the camera looks at
    // When set, the camera looks at this physical scene instead (and `scene` is not used):
    // the demo then undistorts and compares with the truth of the undistorted pixels.
    std::shared_ptr<const vexa_sim::physical_scene> physical;
    uint32_t mod_freq_khz = 10000;  ///< the frequency the camera starts with (its calibration's)
};

// The calibration set a camera uses: 0 for version texts beginning "2.0" (external
// modulation), 1 for all others.
int calibration_set(std::string_view version_text);

// The virtual EPC camera of a version text. Its maker calibrated it at the modulation
// frequency it starts with: 10 MHz (30 distances) for set 1, 36 MHz for set 0, where the
// host uses 20 calibration distances of the 4.16 m range.
vexa_sim::epc_camera_options epc_camera_for(const std::string &version_text);

// The calibration as it stood before the open, to tell afterwards whether the open
// downloaded it.
struct calibration_before_open {
    bool files_present = false;  ///< both files of the camera's set in the output directory
    uint32_t uploads = 0;        ///< packages the camera had sent
};

calibration_before_open look_at_calibration(const std::filesystem::path &out_dir,
                                            const epc_camera_facts &cam,
                                            const vexa_sim::camera_firmware &fw);

// After the open: prints whether the calibration was downloaded or already present. False
// with a reason when the output directory holds no calibration files now.
bool report_calibration(const std::filesystem::path &out_dir, const epc_camera_facts &cam,
                        const vexa_sim::camera_firmware &fw, const calibration_before_open &before,
                        std::string &err);

struct epc_capture_options {
    std::filesystem::path out_dir;
    double seconds = 3.0;  ///< how long to capture, counted from the first frame
};

// Switches calibration correction on and sets a minimum amplitude (and, for a physical
// scene, lens undistortion), captures and decodes frames for o.seconds from the first frame
// on (at least one frame), prints frame rate, valid share and error against the scene (for a
// physical scene also the temporal noise and the point cloud's 3-D error), and writes
// "distance.png", "amplitude.png", "cloud.ply" (from the last frame) and "distance.zq"
// (every frame). False with a reason at the first failure; capture is stopped on every path.
bool capture_epc(vexa_device *dev, const epc_camera_facts &cam, const epc_capture_options &o,
                 std::string &err);

}  // namespace vexa_demo
