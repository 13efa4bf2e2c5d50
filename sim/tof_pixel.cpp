// SPDX-License-Identifier: Apache-2.0
// The CW time-of-flight pixel model: light, correlation, noise, ADC, fixed-pattern response
// error and its DRNU calibration, temperature drift.
#include "sim/tof_pixel.h"

#include <algorithm>
#include <cmath>

#include "core/le_bytes.h"
#include "sim/scene_random.h"

namespace vexa_sim {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPhaseUnits = 30000.0;

double wrap_phase(double p) {
    p = std::fmod(p, kPhaseUnits);
    return p < 0.0 ? p + kPhaseUnits : p;
}

// The seed of one image row of one frame: rows are independent, so a window of rows
// renders the same samples as the whole frame.
uint64_t row_seed(uint64_t frame_seed, uint32_t row) {
    splitmix m{frame_seed ^ (uint64_t{row} * 0xD1B54A32D192ED03ull)};
    return m.next();
}

}  // namespace

tof_sensor::tof_sensor(uint32_t width, uint32_t height, const tof_pixel_params &p,
                       const drnu_calibration &cal)
    : width_(width), height_(height & ~1u), p_(p), cal_(cal) {
    cal_.num_distances = std::clamp(cal_.num_distances, 2, 30);
    offset_phase_.resize(pixels());
    gain_error_.resize(pixels());
    splitmix rng{p.fpn_seed};
    const double cx = 0.5 * (width_ - 1.0);
    const double cy = 0.5 * (height_ - 1.0);
    const double r2_max = cx * cx + cy * cy;
    for (uint32_t y = 0; y < height_; ++y) {
        for (uint32_t x = 0; x < width_; ++x) {
            const size_t i = size_t{y} * width_ + x;
            // Half random, half a bowl from the centre to the corners (the modulation
            // signal reaches the array's edges later than its centre).
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2_max;
            const double random = 2.0 * rng.uniform() - 1.0;
            offset_phase_[i] =
                static_cast<float>(p.fpn_offset_phase * (0.5 * random + 0.5 * (2.0 * r2 - 1.0)));
            gain_error_[i] = static_cast<float>(p.fpn_gain * (2.0 * rng.uniform() - 1.0));
        }
    }
}

double tof_sensor::response_phase(size_t pixel, double true_phase) const {
    // The gain error counts from calibration distance 0, where the calibration starts.
    const double ref = drnu_offset_phase(cal_.mod_freq_khz);
    return true_phase + offset_phase_[pixel] + gain_error_[pixel] * (true_phase - ref);
}

float tof_sensor::drift_phase(const tof_exposure &e) const {
    return temperature_drift_phase(cal_, e.mod_freq_khz, e.sensor_temp_dC, e.ib_temp_dC);
}

tof_pixel_light tof_sensor::light(size_t pixel, double dist_m, double reflectivity,
                                  double cos_incidence, double intg_us,
                                  const tof_exposure &e) const {
    tof_pixel_light l;
    if (!(dist_m > 0.0)) return l;
    const double truth = wrap_phase(metres_to_phase(dist_m, e.mod_freq_khz));
    l.phase = wrap_phase(response_phase(pixel, truth) + drift_phase(e));
    l.signal_e = p_.signal_e_per_us * intg_us * reflectivity * cos_incidence / (dist_m * dist_m);
    // A retro-reflector returns its gain to the camera but scatters ambient light no more
    // than white paint.
    const double ambient_e = p_.ambient_e_per_us * intg_us * std::min(reflectivity, 1.0);
    const double contrast = std::clamp(p_.demod_contrast, 1e-3, 1.0 / (1.0 + p_.harmonic3));
    l.charge_e = l.signal_e / contrast + ambient_e;
    const double common = e.abs ? p_.ambient_common_abs : p_.ambient_common_no_abs;
    l.common_dn = p_.gain_dn_per_e * common * ambient_e;
    return l;
}

std::array<double, 4> tof_sensor::expected_dcs(const tof_pixel_light &l) const {
    // Sample k correlates the returned light with the reference shifted by k quarter
    // periods: c(theta - k pi/2) with c(psi) = cos psi + h3 cos 3 psi. The host takes
    // atan2(d3 - d1, d2 - d0) + pi as the phase, which is theta for the fundamental.
    const double theta = kTwoPi * l.phase / kPhaseUnits;
    std::array<double, 4> d{};
    for (int k = 0; k < 4; ++k) {
        const double psi = theta - k * (kTwoPi / 4.0);
        const double c = std::cos(psi) + p_.harmonic3 * std::cos(3.0 * psi);
        d[static_cast<size_t>(k)] =
            p_.dark_level_dn + l.common_dn + p_.gain_dn_per_e * l.signal_e * c;
    }
    return d;
}

double tof_sensor::expected_phase(const tof_pixel_light &l) const {
    const auto d = expected_dcs(l);
    const double a = std::atan2(d[3] - d[1], d[2] - d[0]) + kTwoPi / 2.0;
    return wrap_phase(a * kPhaseUnits / kTwoPi);
}

void tof_sensor::render(const scene_truth &truth, std::span<const float> reflectivity,
                        const tof_exposure &e, std::span<uint16_t> planes, uint32_t row0,
                        uint32_t row1) const {
    const size_t n = pixels();
    if (planes.size() < 4 * n || truth.pixels() != n || reflectivity.size() < n) return;
    row1 = std::min(row1, height_);
    const double g = p_.gain_dn_per_e;
    for (uint32_t row = row0; row < row1; ++row) {
        splitmix rng{row_seed(e.seed, row)};
        const double intg_us = (row & 1u) != 0 ? e.intg_odd_us : e.intg_even_us;
        const size_t readout = size_t{tof_scene::readout_row(row, height_)} * width_;
        for (uint32_t col = 0; col < width_; ++col) {
            const size_t i = size_t{row} * width_ + col;
            const tof_pixel_light l =
                light(i, truth.dist_m[i], reflectivity[i], truth.cos_incidence[i], intg_us, e);
            const std::array<double, 4> mean = expected_dcs(l);
            for (size_t k = 0; k < 4; ++k) {
                double v = mean[k];
                if (p_.noise) {
                    // The two taps of the sample collect (Q + S c)/2 and (Q - S c)/2
                    // electrons; their difference has the mean S c and the variance Q.
                    const double diff = (mean[k] - p_.dark_level_dn - l.common_dn) / g;
                    const double tap_a = std::max(0.0, 0.5 * (l.charge_e + diff));
                    const double tap_b = std::max(0.0, 0.5 * (l.charge_e - diff));
                    const auto qa = static_cast<double>(rng.poisson(tap_a));
                    const auto qb = static_cast<double>(rng.poisson(tap_b));
                    v = p_.dark_level_dn + l.common_dn + g * (qa - qb) +
                        p_.read_noise_dn * rng.gauss();
                }
                const double q = std::clamp(std::round(v), 0.0, double{kDcsMax});
                planes[k * n + readout + col] = static_cast<uint16_t>(q);
            }
        }
    }
}

std::vector<uint8_t> tof_sensor::drnu_images_bytes() const {
    // Image k: every pixel's phase with the target at calibration distance k, which the host
    // places at its offset (29.5 cm) plus k steps.
    const size_t nd = static_cast<size_t>(cal_.num_distances);
    const double off = drnu_offset_phase(cal_.mod_freq_khz);
    const double step = cal_.step_phase();
    tof_exposure at_cal;
    at_cal.mod_freq_khz = cal_.mod_freq_khz;
    at_cal.sensor_temp_dC = static_cast<int16_t>(cal_.temp_cal_dC);
    at_cal.ib_temp_dC =
        static_cast<uint16_t>(cal_.param_file_bytes == 16 ? cal_.temp_cal_dC : cal_.ib_temp_cal_dC);
    const double metres_per_unit = 1.0 / metres_to_phase(1.0, cal_.mod_freq_khz);
    std::vector<uint8_t> images(nd * pixels() * 2);
    for (size_t k = 0; k < nd; ++k) {
        const double dist_m = (off + static_cast<double>(k) * step) * metres_per_unit;
        for (size_t i = 0; i < pixels(); ++i) {
            // Any light level: the expected phase does not depend on it.
            const tof_pixel_light l = light(i, dist_m, 1.0, 1.0, 100.0, at_cal);
            const auto v = static_cast<int32_t>(std::lround(expected_phase(l)));
            vexa::le::put_u16(images, 2 * (k * pixels() + i),
                              static_cast<uint16_t>(std::clamp(v, 0, kPhasePeriod - 1)));
        }
    }
    return images;
}

}  // namespace vexa_sim
