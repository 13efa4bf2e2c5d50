// SPDX-License-Identifier: Apache-2.0
// The virtual camera's stream of a physical scene: every frame rendered by the pixel model
// from the scene's raw truth at the modulation frequency, integration times, HDR and ABS
// settings the host programmed, with the temperatures in the frame headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/frame_source.h"
#include "sim/physical_scene.h"
#include "sim/sensor_model.h"
#include "sim/tof_pixel.h"

namespace vexa_sim {

class camera_firmware;

class physical_frame_source final : public frame_source {
public:
    struct options {
        uint32_t seed = 1;    ///< noise seed: frame i of a seed is always the same
        uint32_t frames = 0;  ///< frames per capture; 0: no end
    };
    // Reads the sensor register file; on the camera's thread before every frame.
    using register_reader = std::function<sensor_regs()>;
    // Reads the 3D integration time the camera holds (parameter 13), microseconds; on the
    // camera's thread before every frame. In HDR mode the sensor's counters count instead.
    using intg_reader = std::function<uint32_t()>;

    physical_frame_source(std::shared_ptr<const physical_scene> scene,
                          std::shared_ptr<const tof_sensor> sensor, register_reader regs,
                          intg_reader intg, const options &o);
    // A source reading the registers and parameter 13 of that firmware, which must outlive
    // the source.
    static std::unique_ptr<physical_frame_source> for_camera(
        camera_firmware &fw, std::shared_ptr<const physical_scene> scene,
        std::shared_ptr<const tof_sensor> sensor, const options &o);

    // Temperatures of the next frames (headers and drift), tenths of a degree (any thread).
    void set_temperatures(int16_t sensor_dC, uint16_t ib_dC);
    // Replaces the scene from the next frame on (any thread); it must have the sensor's size.
    void set_scene(std::shared_ptr<const physical_scene> scene);
    // The exposure of the last frame rendered (any thread).
    tof_exposure last_exposure() const;

    bool next(uint32_t index, sim_frame &out) override;

private:
    std::shared_ptr<const tof_sensor> sensor_;
    register_reader regs_;
    intg_reader intg_;
    options opt_;
    std::atomic<int16_t> sensor_dC_{410};
    std::atomic<uint16_t> ib_dC_{390};
    mutable std::mutex mu_;  ///< guards pending_ and last_
    std::shared_ptr<const physical_scene> pending_;
    tof_exposure last_{};
    // Touched by next() only (one call at a time).
    std::shared_ptr<const physical_scene> scene_;
    scene_truth truth_;
    std::vector<float> reflectivity_;
    std::vector<uint16_t> planes_;
};

}  // namespace vexa_sim
