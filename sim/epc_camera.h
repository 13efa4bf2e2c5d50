// SPDX-License-Identifier: Apache-2.0
// The virtual camera's EPC personality: identification that selects the EPC driver, the
// chip information, the calibration package in flash served through data-upload mode, and
// the DCS stream of a synthetic scene.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/calib_package.h"
#include "sim/camera_firmware.h"
#include "sim/physical_scene.h"
#include "sim/physical_source.h"
#include "sim/tof_pixel.h"
#include "sim/tof_scene.h"

namespace vexa_sim {

// What an EPC camera looks at: the synthetic scene (planes whose DCS samples invert the
// host's arctangent table, so that every pixel decodes to the wanted phase) or the physical
// room rendered by the pixel model through the lens.
enum class epc_scene_kind : uint8_t { synthetic, physical };

struct epc_camera_options {
    // Third field of the product text "VX-E2-<fw_version_text>". Texts beginning with "2.0"
    // make the host use external modulation (calibration set 0), others set 1.
    std::string fw_version_text = "1.5";
    uint16_t part_version = 0x0635;  ///< parameter 7 word 0
    uint16_t chip_id = 42;           ///< parameter 7 word 1: names the calibration files
    uint16_t wafer_id = 7;           ///< parameter 7 word 2
    // Calibration taken by the camera's maker: the scene gets this response error, and the
    // package in flash carries the files that undo it.
    drnu_calibration calibration{};
    uint32_t response_seed = 7;
    int32_t response_max_offset = 300;  ///< phase units
    int32_t response_max_spacing = 40;  ///< phase units per calibration step
    bool has_package = true;            ///< false: parameter 8 reports no valid package
    // DCS stream of the scene. Its exposure follows the integration time in parameter 13:
    // at 700 us (the host's start-up time, and the camera's power-on value here) it shows the
    // scene's own amplitudes. Turn follow_intg_time off for a fixed exposure.
    tof_frame_source::options stream = [] {
        tof_frame_source::options s;
        s.follow_intg_time = true;
        return s;
    }();
    // The scene kind install_epc_personality sets up. With `physical` the scene it is handed
    // is not used: the camera looks at physical_scene::room(lens), its sensor is the pixel
    // model of `pixel` calibrated with `calibration` (the response_* fields are the
    // synthetic scene's), and its package also carries "lens_param.txt" with `lens`.
    epc_scene_kind scene_kind = epc_scene_kind::synthetic;
    tof_pixel_params pixel{};
    vexa_lens_param lens = physical_camera_lens();
    physical_frame_source::options physical_stream{};
};

// Identity (product, version, chip information) of an EPC camera.
camera_firmware::identity epc_identity(const epc_camera_options &o);

// A scene of 320 x 240 with a few planes at different distances and amplitudes, a dark and
// a saturated patch: what the demo and the end-to-end tests look at.
std::shared_ptr<tof_scene> demo_scene();

// A scene of 320 x 240 in four horizontal bands at 0.8, 1.9, 3.3 and 6.1 m with amplitudes
// 1000, 1150, 1300 and 1450 (where the scene meets every corrected phase to within a unit),
// a dark patch at x 20..59 and a saturated one at x 260..299, both at y 100..139: what the
// accuracy tests and the decode benchmark look at.
std::shared_ptr<tof_scene> banded_scene();

// Gives a firmware the EPC personality for `scene`: applies the response error of
// o.calibration to the scene (when it has none yet), stores the calibration package made
// from it (set by the version text) and streams the scene's DCS frames.
// The scene must outlive the firmware's streaming.
void install_epc_personality(camera_firmware &fw, std::shared_ptr<tof_scene> scene,
                             const epc_camera_options &o);

// The DCS stream that install_epc_personality gives the firmware, for a caller that wants to
// keep a handle on it (temperatures) and installs it with fw.set_frame_source itself.
std::unique_ptr<tof_frame_source> epc_stream(camera_firmware &fw,
                                             std::shared_ptr<const tof_scene> scene,
                                             const epc_camera_options &o);

// The sensor of a physical-scene camera of these options (320 x 240, o.pixel, o.calibration).
std::shared_ptr<const tof_sensor> epc_physical_sensor(const epc_camera_options &o);

// Gives a firmware the EPC personality looking at a physical scene (of o.lens's size): the
// calibration package holds the DRNU files of `sensor` and "lens_param.txt" with o.lens, and
// the stream renders `scene` with `sensor`. Returns the installed stream, which the firmware
// owns (valid until another frame source is installed).
physical_frame_source *install_epc_physical(camera_firmware &fw,
                                            std::shared_ptr<const physical_scene> scene,
                                            std::shared_ptr<const tof_sensor> sensor,
                                            const epc_camera_options &o);

// Name of the lens parameter file in a calibration package.
inline constexpr const char *kLensParamFileName = "lens_param.txt";

// Calibration set of a camera: 0 when its version text begins with "2.0", else 1.
int epc_calibration_set(const epc_camera_options &o);

}  // namespace vexa_sim
