// SPDX-License-Identifier: Apache-2.0
// The physical scene and the pixel model, decoded by the host's distance calculation without
// a camera: ground truth of the geometry, noise-free frames that decode to the truth within
// the arctangent table's own error, the fixed-pattern response error and temperature drift
// that the calibration files undo, and the renderer's noise against the Poisson model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include <vexa/vexa_epc.h>
#include "sim/physical_scene.h"
#include "sim/tof_pixel.h"
#include "support/epc_core.h"
#include "support/library_fixture.h"

namespace {

using vexa_sim::physical_scene;
using vexa_sim::scene_truth;
using vexa_sim::tof_exposure;
using vexa_sim::tof_pixel_params;
using vexa_sim::tof_sensor;

constexpr uint16_t kW = 320;
constexpr uint16_t kH = 240;
constexpr size_t kPixels = size_t{kW} * kH;
constexpr uint16_t kWafer = 3;
constexpr uint16_t kChip = 77;
constexpr uint32_t kKhz = 10000;
constexpr double kPi = 3.141592653589793;

// Phase units of the largest angle error that rounding the four samples to whole numbers can
// make for a pixel of amplitude `amp`: each difference d2 - d0, d3 - d1 is off by at most 1,
// the vector is 2 amp long.
double quantisation_units(double amp) {
    return std::sqrt(2.0) / (2.0 * amp) * 30000.0 / (2.0 * kPi);
}

// The arctangent table's own error: the truncated table index loses up to 1.17 units, the
// rounded entries half a unit, and the 4096 / 4095 scaling adds up to 0.3 units.
constexpr double kTableUnits = 1.75;

tof_pixel_params noise_free() {
    tof_pixel_params p;
    p.noise = false;
    p.harmonic3 = 0.0;  // a sinusoidal correlation: no wiggling for the bound to absorb
    return p;
}

// The host's amplitude of a pixel's expected samples.
double amplitude_of(const tof_sensor &s, const vexa_sim::tof_pixel_light &l) {
    const auto d = s.expected_dcs(l);
    return 0.5 * std::hypot(d[2] - d[0], d[3] - d[1]);
}

class PhysicalDecode : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        vexa_test::start_core_without_camera(kWafer, kChip, kW, kH);
        g_epc_config.mod_freq_khz = static_cast<int32_t>(kKhz);
        g_epc_config.mod_freq_mode = 2;
    }

    static std::vector<float> decode(const tof_sensor &s, const scene_truth &t,
                                     const std::vector<float> &refl, const tof_exposure &e) {
        std::vector<uint16_t> planes(4 * kPixels);
        s.render(t, refl, e, planes);
        const uint16_t words[2] = {static_cast<uint16_t>(e.sensor_temp_dC), e.ib_temp_dC};
        temperatureSetTemperatureByFrameHeader(words);
        std::vector<float> out(kPixels, -1.0f);
        EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(EPC_CALC_DIST_M, out.data(), planes.data(),
                                                  static_cast<int32_t>(kPixels)),
                  static_cast<int32_t>(kPixels));
        return out;
    }

    static void write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }

    // Loads the sensor's calibration files as an open does and switches both corrections on.
    static void load_calibration(const tof_sensor &s) {
        write(vexa_sim::drnu_images_file_name(kWafer, kChip, 1), s.drnu_images_bytes());
        write(vexa_sim::drnu_param_file_name(kWafer, kChip, 1), s.drnu_param_bytes());
        calibrationLoadDRNU_LUT();
        ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
        calculationSetEnableDRNU(2);
        calculationSetEnableTemperature(1);
        calibrationEnableDefaultOffset(1);
    }

    struct tally {
        size_t measured = 0;  // pixels with a distance
        size_t beyond = 0;    // of those, outside their bound
        double worst_excess = 0.0;
    };

    // Every pixel that decoded to a distance against its wrapped truth; the bound of a pixel
    // is slack x (table + quantisation) + extra phase units.
    static tally compare(const tof_sensor &s, const scene_truth &t, const std::vector<float> &refl,
                         const std::vector<float> &got, const tof_exposure &e, double slack,
                         double extra) {
        tally r;
        const double unit_m = 1.0 / vexa_sim::metres_to_phase(1.0, kKhz);
        const double range_m = 30000.0 * unit_m;
        for (size_t i = 0; i < kPixels; ++i) {
            if (!t.hit(i) || got[i] >= EPC_PIX_STATUS_LOW_M) continue;
            ++r.measured;
            const double intg = (i / kW) % 2 != 0 ? e.intg_odd_us : e.intg_even_us;
            const auto l = s.light(i, t.dist_m[i], refl[i], t.cos_incidence[i], intg, e);
            const double bound =
                slack * (kTableUnits + quantisation_units(amplitude_of(s, l))) + extra;
            double err = std::fmod(got[i] - t.dist_m[i], range_m);
            if (err > range_m / 2) err -= range_m;
            if (err < -range_m / 2) err += range_m;
            const double units = std::abs(err) / unit_m;
            if (units > bound) {
                ++r.beyond;
                r.worst_excess = std::max(r.worst_excess, units - bound);
            }
        }
        return r;
    }
};

// A sensor without response error at its calibration temperatures: the table-free physics
// decodes to the truth within the table's error everywhere but where a pixel reports a status
// (saturated close range, the dark far wall), wrapped-around distances included.
TEST_F(PhysicalDecode, NoiseFreeRoomDecodesWithinTheTableErrorOfTheTruth) {
    tof_pixel_params p = noise_free();
    p.fpn_offset_phase = 0.0;
    p.fpn_gain = 0.0;
    const tof_sensor sensor(kW, kH, p, {});
    const auto scene = physical_scene::room(vexa_sim::physical_camera_lens());
    std::vector<float> refl;
    const scene_truth truth = scene->raw_truth(&refl);
    tof_exposure e;
    e.sensor_temp_dC = 361;  // the calibration's temperatures: no drift
    e.ib_temp_dC = 341;
    const auto got = decode(sensor, truth, refl, e);
    const tally r = compare(sensor, truth, refl, got, e, 1.0, 0.0);
    EXPECT_GT(r.measured, kPixels / 2);
    EXPECT_EQ(r.beyond, 0u) << "worst by " << r.worst_excess << " units";
    // The retro-reflective panel at about 20 m wraps around into the range and is measured.
    size_t retro = 0;
    for (size_t i = 0; i < kPixels; ++i)
        retro += truth.surface[i] == vexa_sim::surface_id::retro && got[i] < 60.0f ? 1 : 0;
    EXPECT_GT(retro, 100u);
}

// The response error (offsets up to 250 units, gains up to 2 %) and a sensor and board 4.9
// degrees warmer than at calibration: without correction nearly every pixel is far off; the
// shipped DRNU files and the temperature correction bring every pixel back within the bound
// (the correction's own rounding adds a unit); without the temperature term the drift stays.
TEST_F(PhysicalDecode, CalibrationUndoesTheResponseErrorAndTheTemperatureDrift) {
    const tof_sensor sensor(kW, kH, noise_free(), {});
    const auto scene = physical_scene::room(vexa_sim::physical_camera_lens());
    std::vector<float> refl;
    const scene_truth truth = scene->raw_truth(&refl);
    const tof_exposure warm;  // 41.0 / 39.0 degrees
    ASSERT_GT(sensor.drift_phase(warm), 150.0f);

    const auto raw = decode(sensor, truth, refl, warm);
    const tally off = compare(sensor, truth, refl, raw, warm, 1.0, 0.0);
    EXPECT_GT(off.beyond, off.measured * 9 / 10) << "the response error must show uncorrected";

    load_calibration(sensor);
    const auto fixed = decode(sensor, truth, refl, warm);
    const tally on = compare(sensor, truth, refl, fixed, warm, 1.03, 1.0);
    EXPECT_GT(on.measured, kPixels / 2);
    EXPECT_EQ(on.beyond, 0u) << "worst by " << on.worst_excess << " units";

    calculationSetEnableTemperature(0);
    const auto no_temp = decode(sensor, truth, refl, warm);
    const tally drift = compare(sensor, truth, refl, no_temp, warm, 1.03, 1.0);
    EXPECT_GT(drift.beyond, drift.measured * 95 / 100) << "the drift must show uncorrected";
}

// The geometry: a flat target square to the axis has every point at depth d, each distance
// is the length of its point, and a raw pixel's ray projects back onto the pixel through the
// lens.
TEST(PhysicalScene, TruthLiesOnTheSurfacesAndRaysProjectBackOntoTheirPixels) {
    const vexa_lens_param lens = vexa_sim::physical_camera_lens();
    const auto target = physical_scene::flat_target(lens, 2.5, 0.5);
    const scene_truth t = target->raw_truth();
    for (size_t i = 0; i < t.pixels(); i += 37) {
        ASSERT_TRUE(t.hit(i)) << i;
        const auto &p = t.point_m[i];
        EXPECT_NEAR(p.z, 2.5, 1e-9) << i;
        EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), t.dist_m[i], 1e-5) << i;
        EXPECT_NEAR(t.cos_incidence[i], p.z / t.dist_m[i], 1e-6) << i;
        double xd = 0.0;
        double yd = 0.0;
        vexa_sim::lens_distort(lens, p.x / p.z, p.y / p.z, xd, yd);
        EXPECT_NEAR(lens.cx + lens.fx * xd, static_cast<double>(i % t.width), 1e-6) << i;
        EXPECT_NEAR(lens.cy + lens.fy * yd, static_cast<double>(static_cast<uint32_t>(i / t.width)),
                    1e-6)
            << i;
    }
    // The room spans the close ball to beyond the unambiguous range.
    const scene_truth room = physical_scene::room(lens)->raw_truth();
    const auto [lo, hi] = std::minmax_element(room.dist_m.begin(), room.dist_m.end());
    EXPECT_LT(*lo, 0.40f);
    EXPECT_GT(*hi, 16.0f);
}

// The renderer's samples over many frames of a fixed seed: per sample the mean is the
// expected correlation and the variance that of the Poisson charge of both taps (g^2 Q) plus
// read noise plus the rounding's 1/12, within statistical bounds; the seed reproduces frames.
TEST(PhysicalNoise, SamplesFollowThePoissonModel) {
    const tof_sensor sensor(kW, kH, tof_pixel_params{}, {});
    const auto scene = physical_scene::room(vexa_sim::physical_camera_lens());
    std::vector<float> refl;
    const scene_truth truth = scene->raw_truth(&refl);
    constexpr uint32_t kRow0 = 150;  // floor, box and wall
    constexpr uint32_t kRows = 4;
    constexpr int kFrames = 200;
    const size_t px = size_t{kRows} * kW;
    std::vector<double> sum(4 * px, 0.0);
    std::vector<double> sum2(4 * px, 0.0);
    std::vector<uint16_t> planes(4 * kPixels);
    tof_exposure e;
    for (int f = 0; f < kFrames; ++f) {
        e.seed = 1000 + static_cast<uint64_t>(f);
        sensor.render(truth, refl, e, planes, kRow0, kRow0 + kRows);
        for (uint32_t r = 0; r < kRows; ++r) {
            const size_t readout = size_t{vexa_sim::tof_scene::readout_row(kRow0 + r, kH)} * kW;
            for (uint32_t c = 0; c < kW; ++c) {
                for (size_t k = 0; k < 4; ++k) {
                    const double v = planes[k * kPixels + readout + c];
                    const size_t j = (size_t{r} * kW + c) * 4 + k;
                    sum[j] += v;
                    sum2[j] += v * v;
                }
            }
        }
    }
    const double g = sensor.params().gain_dn_per_e;
    const double rn = sensor.params().read_noise_dn;
    size_t samples = 0;
    size_t outliers = 0;
    double z_sum = 0.0;
    double ratio_sum = 0.0;
    for (uint32_t r = 0; r < kRows; ++r) {
        for (uint32_t c = 0; c < kW; ++c) {
            const size_t i = size_t{kRow0 + r} * kW + c;
            if (!truth.hit(i)) continue;
            const auto l = sensor.light(i, truth.dist_m[i], refl[i], truth.cos_incidence[i],
                                        e.intg_even_us, e);
            const auto mean = sensor.expected_dcs(l);
            const double var = g * g * l.charge_e + rn * rn + 1.0 / 12.0;
            for (size_t k = 0; k < 4; ++k) {
                // Samples within 5 sigma of the ADC's ends are clipped now and then.
                if (mean[k] - 5 * std::sqrt(var) < 1 || mean[k] + 5 * std::sqrt(var) > 4094)
                    continue;
                const size_t j = (size_t{r} * kW + c) * 4 + k;
                const double m = sum[j] / kFrames;
                const double s2 = (sum2[j] - kFrames * m * m) / (kFrames - 1);
                const double z = (m - mean[k]) / std::sqrt(var / kFrames);
                ++samples;
                outliers += std::abs(z) > 3.29 ? 1 : 0;  // 0.1 % of a normal population
                z_sum += z;
                ratio_sum += s2 / var;
            }
        }
    }
    ASSERT_GT(samples, 2000u);
    const double n = static_cast<double>(samples);
    EXPECT_LT(static_cast<double>(outliers), 0.005 * n);
    EXPECT_LT(std::abs(z_sum / n), 5.0 / std::sqrt(n));
    // s^2 / sigma^2 has the standard deviation sqrt(2 / 199) per sample.
    EXPECT_NEAR(ratio_sum / n, 1.0, 5.0 * std::sqrt(2.0 / (kFrames - 1)) / std::sqrt(n) + 0.003);

    std::vector<uint16_t> again(4 * kPixels);
    sensor.render(truth, refl, e, again, kRow0, kRow0 + kRows);
    EXPECT_EQ(again, planes);
    e.seed += 1;
    sensor.render(truth, refl, e, again, kRow0, kRow0 + kRows);
    EXPECT_NE(again, planes);
}

}  // namespace
