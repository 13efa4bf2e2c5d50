// SPDX-License-Identifier: Apache-2.0
// The physical scene's frame source: exposure from the programmed sensor, rendering, headers.
#include "sim/physical_source.h"

#include "core/le_bytes.h"
#include "sim/camera_firmware.h"

namespace vexa_sim {

namespace {

constexpr uint16_t kFormatDcs4 = 2;

}  // namespace

physical_frame_source::physical_frame_source(std::shared_ptr<const physical_scene> scene,
                                             std::shared_ptr<const tof_sensor> sensor,
                                             register_reader regs, intg_reader intg,
                                             const options &o)
    : sensor_(std::move(sensor)),
      regs_(std::move(regs)),
      intg_(std::move(intg)),
      opt_(o),
      pending_(std::move(scene)) {}

std::unique_ptr<physical_frame_source> physical_frame_source::for_camera(
    camera_firmware &fw, std::shared_ptr<const physical_scene> scene,
    std::shared_ptr<const tof_sensor> sensor, const options &o) {
    // The source runs under the firmware's source lock, which may take the firmware's own
    // lock (never the other way round), so reading registers and parameters is safe.
    return std::make_unique<physical_frame_source>(
        std::move(scene), std::move(sensor), [&fw] { return fw.sensor_registers(); },
        [&fw]() -> uint32_t {
            const std::vector<uint8_t> v = fw.param(13);
            return v.size() >= 2 ? vexa::le::get_u16(v, 0) : 0;
        },
        o);
}

void physical_frame_source::set_temperatures(int16_t sensor_dC, uint16_t ib_dC) {
    sensor_dC_.store(sensor_dC);
    ib_dC_.store(ib_dC);
}

void physical_frame_source::set_scene(std::shared_ptr<const physical_scene> scene) {
    const std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(scene);
}

tof_exposure physical_frame_source::last_exposure() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return last_;
}

bool physical_frame_source::next(uint32_t index, sim_frame &out) {
    if (opt_.frames != 0 && index >= opt_.frames) return false;
    {
        const std::lock_guard<std::mutex> lock(mu_);
        if (pending_ != nullptr) {
            scene_ = std::move(pending_);
            pending_.reset();
            truth_ = scene_->raw_truth(&reflectivity_);
        }
    }
    if (scene_ == nullptr || truth_.pixels() != sensor_->pixels()) return false;

    const sensor_regs regs = regs_ ? regs_() : sensor_power_on_file();
    const sensor_state st = sensor_decode(regs);
    tof_exposure e;
    e.mod_freq_khz = st.mod_freq_khz;
    if (e.mod_freq_khz == 0) return false;
    e.sensor_temp_dC = sensor_dC_.load();
    e.ib_temp_dC = ib_dC_.load();
    e.abs = st.abs;
    // In 3D mode the camera integrates for the time of parameter 13; in HDR mode the rows
    // alternate between the sensor's 3D and HDR counters (even image rows the 3D time).
    if (st.hdr) {
        e.intg_even_us = st.intg_3d_us;
        e.intg_odd_us = st.intg_hdr_us;
    } else {
        const double t = intg_ ? static_cast<double>(intg_()) : 700.0;
        e.intg_even_us = t;
        e.intg_odd_us = t;
    }
    e.seed = (uint64_t{opt_.seed} << 32) ^ index;
    {
        const std::lock_guard<std::mutex> lock(mu_);
        last_ = e;
    }

    const size_t n = sensor_->pixels();
    planes_.assign(4 * n, 0);
    sensor_->render(truth_, reflectivity_, e, planes_);
    out.frfmt = kFormatDcs4;
    out.width = static_cast<uint16_t>(sensor_->width());
    out.height = static_cast<uint16_t>(sensor_->height());
    out.sensor_temp_dC = e.sensor_temp_dC;
    out.ib_temp_dC = e.ib_temp_dC;
    out.extra = index;
    out.data.resize(8 * n);
    std::span<uint8_t> bytes(out.data);
    for (size_t s = 0; s < planes_.size(); ++s)
        vexa::le::put_u16(bytes, 2 * s, planes_[s]);
    return true;
}

}  // namespace vexa_sim
