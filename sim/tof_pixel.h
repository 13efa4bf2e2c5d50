// SPDX-License-Identifier: Apache-2.0
// The physics of the virtual camera's continuous-wave time-of-flight pixels: the light a
// pixel collects from its surface, the correlation of the returned light with the four
// phase-shifted references (a sinusoid, optionally with the third harmonic of square-wave
// modulation that makes the "wiggling" error), shot and read noise, ADC quantisation and
// saturation, the per-pixel distance-response error with the DRNU calibration that undoes
// it, and the temperature drift that the host's temperature correction undoes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/scene_truth.h"
#include "sim/tof_scene.h"

namespace vexa_sim {

// Every parameter of the pixel model, with its unit. The defaults make a white wall
// (reflectivity 1) seen head-on at 1 m give an amplitude of about 4000 raw units at the
// host's start-up integration time of 700 us (so it saturates: the samples swing about
// 2048 by the amplitude), 2.5 m about 640.
struct tof_pixel_params {
    // Differential signal charge: electrons of the correlation amplitude per microsecond of
    // integration, for a Lambertian surface of reflectivity 1 seen head-on at 1 m. The charge
    // falls with the square of the distance and with the cosine of the incidence angle.
    double signal_e_per_us = 142.9;
    // Demodulation contrast: correlation amplitude / total signal charge of a sample, 0 .. 1
    // (the rest of the signal charge adds shot noise but no signal).
    double demod_contrast = 0.6;
    // Ambient light: photo-electrons per sample and microsecond from a surface of
    // reflectivity 1 (independent of its distance, as for any lit Lambertian surface).
    double ambient_e_per_us = 20.0;
    // Share of the ambient charge that the differential readout leaves in every sample as a
    // common offset: with the sensor's background suppression (ABS) on, and with it off.
    double ambient_common_abs = 0.02;
    double ambient_common_no_abs = 0.5;
    double gain_dn_per_e = 0.04;  ///< conversion gain, raw units (DN) per electron
    double read_noise_dn = 1.5;   ///< read noise, standard deviation in DN
    double dark_level_dn = 2048;  ///< sample value of no differential charge, DN
    // Third harmonic of the correlation relative to the fundamental (0: sinusoidal; a
    // triangular correlation of square waves has 1/9). The four-sample phase then wiggles
    // by about harmonic3 x sin(4 phase) radians.
    double harmonic3 = 0.02;
    bool noise = true;  ///< shot noise and read noise; off: the expected sample, rounded
    // Fixed-pattern distance-response error, in phase units (30000 per period) at any
    // frequency: per-pixel offsets up to +-fpn_offset_phase (half random, half a smooth
    // radial pattern) and per-pixel gain errors of the phase response up to +-fpn_gain
    // (dimensionless), drawn from fpn_seed.
    double fpn_offset_phase = 250.0;
    double fpn_gain = 0.02;
    uint32_t fpn_seed = 7;
};

// How one frame is exposed.
struct tof_exposure {
    uint32_t mod_freq_khz = 10000;
    int16_t sensor_temp_dC = 410;  ///< tenths of a degree Celsius
    uint16_t ib_temp_dC = 390;     ///< tenths of a degree Celsius
    double intg_even_us = 700.0;   ///< integration time of the even image rows, microseconds
    double intg_odd_us = 700.0;    ///< and of the odd ones (they differ in HDR mode)
    bool abs = true;               ///< background suppression on
    uint64_t seed = 1;             ///< noise of this frame (with the row: reproducible rows)
};

// What one pixel collects in one sample, before noise.
struct tof_pixel_light {
    double phase = 0.0;      ///< phase of the returned light the pixel measures, phase units
    double signal_e = 0.0;   ///< correlation amplitude, electrons
    double charge_e = 0.0;   ///< total charge of a sample (signal and ambient), electrons
    double common_dn = 0.0;  ///< common offset of every sample from the ambient light, DN
};

class tof_sensor {
public:
    // A sensor of width x height pixels (image order; height even) whose maker calibrated
    // it with `cal` (frequency, distances, step, temperatures, coefficients, file layout).
    tof_sensor(uint32_t width, uint32_t height, const tof_pixel_params &p,
               const drnu_calibration &cal);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t pixels() const { return size_t{width_} * height_; }
    const tof_pixel_params &params() const { return p_; }
    const drnu_calibration &calibration() const { return cal_; }

    // The pixel's response error: the phase it measures for a true phase (phase units,
    // 0 .. 30000), before the correlation's harmonic.
    double response_phase(size_t pixel, double true_phase) const;
    // The light of pixel `pixel` (image order) at a distance, reflectivity and incidence,
    // integrated for intg_us, with the temperature drift of `e`.
    tof_pixel_light light(size_t pixel, double dist_m, double reflectivity, double cos_incidence,
                          double intg_us, const tof_exposure &e) const;
    // The four expected samples (DN, not rounded or clipped) of that light.
    std::array<double, 4> expected_dcs(const tof_pixel_light &l) const;
    // The phase the host's arctangent would give for the expected samples (exact, no table),
    // phase units 0 .. 30000.
    double expected_phase(const tof_pixel_light &l) const;
    // Temperature drift in phase units at a frequency (zero at the calibration temperatures).
    float drift_phase(const tof_exposure &e) const;

    // Renders rows row0 .. row1-1 (image rows) of one frame of `truth` (the raw truth of a
    // scene of this size) with `reflectivity` per pixel into `planes`: the four DCS planes
    // of a format-2 frame, 4 x width x height samples, each plane in the sensor's readout
    // order. Pixels outside the rows are not written.
    void render(const scene_truth &truth, std::span<const float> reflectivity,
                const tof_exposure &e, std::span<uint16_t> planes, uint32_t row0 = 0,
                uint32_t row1 = 0xFFFFFFFF) const;

    // The calibration files the maker made: every pixel's noise-free phase (the average of
    // many frames) at every calibration distance, at the calibration temperatures.
    std::vector<uint8_t> drnu_images_bytes() const;
    std::vector<uint8_t> drnu_param_bytes() const { return drnu_param_file_bytes(cal_); }

private:
    uint32_t width_;
    uint32_t height_;
    tof_pixel_params p_;
    drnu_calibration cal_;
    std::vector<float> offset_phase_;  ///< per pixel, phase units
    std::vector<float> gain_error_;    ///< per pixel, dimensionless
};

}  // namespace vexa_sim
