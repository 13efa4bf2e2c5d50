// SPDX-License-Identifier: Apache-2.0
// The synthetic ToF scene: its phase arithmetic against the library's arctangent, exact phase
// encoding, the sensor's row order, calibration files, and the streaming frame source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <vexa/vexa_epc.h>
#include "core/le_bytes.h"
#include "sim/sensor_model.h"
#include "sim/tof_scene.h"
#include "support/temp_dir.h"

namespace {

using vexa_sim::phase_codec;
using vexa_sim::tof_scene;

// The host's per-pixel steps on one pixel's four samples: saturation test, then the phase.
uint16_t host_raw_phase(std::span<const uint16_t> planes, size_t n, size_t readout_index) {
    int32_t d[4];
    for (size_t p = 0; p < 4; ++p) {
        d[p] = planes[p * n + readout_index] & 0x0FFF;
        if (d[p] == 0 || d[p] >= 4095) return vexa_sim::kPhaseHigh;
    }
    const int32_t y = d[3] - d[1];
    const int32_t x = d[2] - d[0];
    if (x == 0 && y == 0) return vexa_sim::kPhaseLow;  // what a minimum amplitude rejects
    return static_cast<uint16_t>((atan2_lut(y, x) + 315000) % 30000);
}

TEST(PhaseCodec, ArctangentMatchesTheLibrarys) {
    atan2lut_Init();
    const phase_codec codec;
    for (int32_t y = -4095; y <= 4095; y += 7)
        for (int32_t x = -4095; x <= 4095; x += 13)
            ASSERT_EQ(codec.angle(y, x), atan2_lut(y, x)) << y << "," << x;
    for (int32_t v : {0, 1, -1, 4095, -4095})
        for (int32_t w : {0, 1, -1, 4095, -4095})
            ASSERT_EQ(codec.angle(v, w), atan2_lut(v, w)) << v << "," << w;
}

// Every reachable phase comes back exactly, with samples inside the ADC range and DCS sums as
// the sensor delivers them; the phases the table cannot produce are isolated, so the nearest
// reachable one is never more than 1 unit away.
TEST(PhaseCodec, EveryReachablePhaseEncodesExactly) {
    const phase_codec codec;
    const uint32_t amps[] = {2000, 1000, 300, 60, 30};
    int unreachable = 0;
    for (int32_t p = 0; p < vexa_sim::kPhasePeriod; ++p) {
        if (!codec.reachable(p)) {
            ++unreachable;
            ASSERT_TRUE(codec.reachable((p + 1) % 30000)) << p;
            ASSERT_TRUE(codec.reachable((p + 29999) % 30000)) << p;
            continue;
        }
        for (const uint32_t a : amps) {
            phase_codec::vec v;
            ASSERT_TRUE(codec.encode(p, a, v)) << p << " A " << a;
            ASSERT_EQ(codec.phase(v.x, v.y), p) << p << " A " << a;
            ASSERT_EQ(v.amplitude, phase_codec::amplitude(v.x, v.y));
            const auto d = vexa_sim::dcs_from_vector(v.x, v.y);
            for (uint16_t s : d) {
                ASSERT_GE(s, 1);
                ASSERT_LE(s, 4094);
            }
            ASSERT_EQ(d[2] - d[0], v.x);
            ASSERT_EQ(d[3] - d[1], v.y);
            ASSERT_GE(d[0] + d[2], 4095);
            ASSERT_LE(d[0] + d[2], 4097);
        }
    }
    EXPECT_GT(unreachable, 0);
    EXPECT_LT(unreachable, 30000 / 10);
}

TEST(PhaseCodec, DistancesAndOffsetsUseTheHostsRounding) {
    EXPECT_EQ(vexa_sim::range_mm(10000), 14989);
    EXPECT_EQ(vexa_sim::drnu_offset_phase(10000), 590);
    EXPECT_EQ(vexa_sim::range_mm(36000), 4163);
    EXPECT_NEAR(vexa_sim::phase_to_metres(22500, 10000), 11.242, 1e-3);
    EXPECT_NEAR(vexa_sim::metres_to_phase(vexa_sim::phase_to_metres(1234, 20000), 20000), 1234,
                1e-3);
}

TEST(TofScene, ReadoutRowsInvertTheHostsReordering) {
    EXPECT_EQ(tof_scene::readout_row(119, 240), 0u);
    EXPECT_EQ(tof_scene::readout_row(120, 240), 1u);
    EXPECT_EQ(tof_scene::readout_row(118, 240), 2u);
    EXPECT_EQ(tof_scene::readout_row(121, 240), 3u);
    std::vector<bool> seen(240);
    for (uint32_t r = 0; r < 240; ++r) {
        const uint32_t ro = tof_scene::readout_row(r, 240);
        ASSERT_LT(ro, 240u);
        const uint32_t back = ro % 2 == 0 ? 120 - 1 - ro / 2 : 120 + ro / 2;
        EXPECT_EQ(back, r);
        seen[ro] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 240);
}

// Across all phases and a range of amplitudes, each pixel decodes to within one phase unit of
// its truth (from an amplitude of 1000 up; near it below) with the amplitude within tolerance.
TEST(TofScene, EveryPhaseAndAmplitudeIsMet) {
    atan2lut_Init();
    tof_scene scene(320, 240);
    const uint32_t khz = 10000;
    const float amps[] = {30.0f, 45.0f, 60.0f, 300.0f, 1500.0f, 2000.0f};
    for (size_t i = 0; i < scene.pixels(); ++i) {
        const size_t period = i / 30000;
        const double phase = static_cast<double>(i % 30000) + static_cast<double>(period) * 0.37;
        scene.distance_m()[i] = vexa_sim::phase_to_metres(0, khz) +
                                static_cast<float>(phase / vexa_sim::metres_to_phase(1.0, khz));
        scene.amplitude()[i] = amps[i % 6];
    }
    const size_t n = scene.pixels();
    std::vector<uint16_t> planes(4 * n);
    std::vector<uint16_t> raw(n);
    scene.encode({khz, 400, 380}, planes, raw);
    size_t amp_misses = 0;
    size_t low_misses = 0;
    for (uint32_t row = 0; row < 240; ++row) {
        for (uint32_t col = 0; col < 320; ++col) {
            const size_t i = size_t{row} * 320 + col;
            const size_t r = size_t{tof_scene::readout_row(row, 240)} * 320 + col;
            const double truth = vexa_sim::metres_to_phase(scene.distance_m()[i], khz);
            const int32_t x = planes[2 * n + r] - planes[r];
            const int32_t y = planes[3 * n + r] - planes[n + r];
            ASSERT_EQ(host_raw_phase(planes, n, r), raw[i]);
            double miss = std::abs(raw[i] - truth);
            miss = std::min(miss, 30000 - miss);
            const auto want = static_cast<uint32_t>(scene.amplitude()[i]);
            if (want >= 1000) {
                ASSERT_LE(miss, 1.0 + 1e-3) << i << " A " << want;
            } else {
                // Short vectors cannot point everywhere (least of all next to an octant
                // boundary): such pixels keep the amplitude, and the phase is what vectors of
                // that length allow.
                ASSERT_LE(miss, 2400.0 / want) << i << " A " << want;
                low_misses += miss > 1.0 + 1e-3 ? 1 : 0;
            }
            const uint16_t amp = phase_codec::amplitude(x, y);
            if (std::abs(static_cast<int32_t>(amp) - static_cast<int32_t>(want)) >
                static_cast<int32_t>(vexa_sim::amplitude_tolerance(want)))
                ++amp_misses;
        }
    }
    EXPECT_EQ(amp_misses, 0u);
    EXPECT_LT(low_misses, scene.pixels() / 8);  // most of them still meet the phase
}

// A scene with planes, dark and saturated pixels: each pixel's samples, read where the host
// reads them, give its raw phase, and that is within one unit of the truth.
TEST(TofScene, FrameDecodesToTheTruthInReadoutOrder) {
    atan2lut_Init();
    tof_scene scene(320, 240);
    scene.fill(1.0f, 1500.0f);
    scene.fill(2.5f, 1000.0f, 0, 0, 160, 120);
    scene.fill(7.25f, 1200.0f, 160, 120);
    for (size_t i = 0; i < scene.pixels(); ++i)
        scene.distance_m()[i] += static_cast<float>(i % 97) * 1e-3f;  // every phase differs
    scene.kinds()[5] = tof_scene::pixel_kind::dark;
    scene.kinds()[320 * 239 + 7] = tof_scene::pixel_kind::saturated;

    const vexa_sim::frame_conditions c{20000, 400, 380};
    const size_t n = scene.pixels();
    std::vector<uint16_t> planes(4 * n);
    std::vector<uint16_t> raw(n);
    scene.encode(c, planes, raw);
    const float unit_m = vexa_sim::phase_to_metres(1, c.mod_freq_khz);
    for (uint32_t row = 0; row < 240; ++row) {
        for (uint32_t col = 0; col < 320; ++col) {
            const size_t i = size_t{row} * 320 + col;
            const size_t r = size_t{tof_scene::readout_row(row, 240)} * 320 + col;
            ASSERT_EQ(host_raw_phase(planes, n, r), raw[i]) << row << "," << col;
            if (raw[i] >= vexa_sim::kPhaseLow) continue;
            ASSERT_NEAR(vexa_sim::phase_to_metres(raw[i], c.mod_freq_khz), scene.distance_m()[i],
                        unit_m * 1.001f)
                << row << "," << col;
        }
    }
    EXPECT_EQ(raw[5], vexa_sim::kPhaseLow);
    EXPECT_EQ(raw[320 * 239 + 7], vexa_sim::kPhaseHigh);
    EXPECT_EQ(scene.expected_phase(5, c), vexa_sim::kPhaseLow);
}

// Calibration files: sizes and fields as the library loads them, and images holding each
// pixel's measured phase at the calibration distances.
TEST(TofScene, CalibrationFilesCarryTheResponseError) {
    vexa_test::TempDir dir;
    struct file_case {
        uint32_t param_bytes;
        int set;
    };
    for (const file_case fc : {file_case{20, 1}, file_case{24, 0}, file_case{16, 1}}) {
        tof_scene scene(320, 240);
        vexa_sim::drnu_calibration cal;
        cal.param_file_bytes = fc.param_bytes;
        cal.offset_drnu = -12;
        cal.temp_cal_dC = 355;
        cal.ib_temp_cal_dC = 333;
        scene.set_response_error(cal, 7, 40, 8);
        ASSERT_TRUE(scene.write_calibration(dir.path(), 7, 42, fc.set));
        const std::string suffix = fc.set == 0 ? "_20.bin" : "_10.bin";
        const auto images =
            vexa_test::read_file(dir.path() / ("qrm_ex_images_drnu_W007_C042" + suffix));
        const auto param =
            vexa_test::read_file(dir.path() / ("qrm_ex_drnu_param_W007_C042" + suffix));
        ASSERT_EQ(images.size(), 30u * 320 * 240 * 2);
        ASSERT_EQ(param.size(), fc.param_bytes);
        const std::span<const uint8_t> p(reinterpret_cast<const uint8_t *>(param.data()),
                                         param.size());
        const size_t at = fc.param_bytes == 24 ? 4 : 0;
        if (at != 0) {
            EXPECT_EQ(vexa::le::get_u32(p, 0), 10000u);
        }
        EXPECT_EQ(static_cast<int32_t>(vexa::le::get_u32(p, at)), -12);
        EXPECT_EQ(static_cast<int32_t>(vexa::le::get_u32(p, at + 4)), 355);
        const uint64_t bits =
            vexa::le::get_u32(p, at + 8) | (uint64_t{vexa::le::get_u32(p, at + 12)} << 32);
        double step = 0;
        std::memcpy(&step, &bits, sizeof step);
        EXPECT_EQ(step, 298.2);
        if (fc.param_bytes != 16) {
            EXPECT_EQ(static_cast<int32_t>(vexa::le::get_u32(p, at + 16)), 333);
        }

        // Every pixel's phases rise by its own spacing, around 590 + k x 596.8.
        const std::span<const uint8_t> im(reinterpret_cast<const uint8_t *>(images.data()),
                                          images.size());
        for (size_t px : {size_t{0}, size_t{12345}, size_t{76799}}) {
            const int32_t t0 = vexa::le::get_u16(im, 2 * px);
            const int32_t t1 = vexa::le::get_u16(im, 2 * (76800 + px));
            const int32_t t29 = vexa::le::get_u16(im, 2 * (29 * 76800 + px));
            EXPECT_NEAR(t0, 590, 40);
            EXPECT_NEAR(t1 - t0, 597, 8);
            EXPECT_EQ(t29 - t0, 29 * (t1 - t0));
        }
    }
    tof_scene plain(320, 240);
    EXPECT_FALSE(plain.write_calibration(dir.path(), 1, 1, 1));  // nothing to calibrate
}

// The frame source encodes at the frequency the registers hold when the frame is made, puts
// the geometry and temperatures into the header, and adds fresh noise to every frame.
TEST(TofFrameSource, FollowsTheProgrammedFrequency) {
    auto scene = std::make_shared<tof_scene>(320, 240);
    scene->fill(3.0f, 500.0f);
    vexa_sim::sensor_regs regs = vexa_sim::sensor_power_on_file();
    vexa_sim::tof_frame_source src(scene, [&regs] { return regs; });
    vexa_sim::sim_frame f;
    ASSERT_TRUE(src.next(0, f));
    EXPECT_EQ(f.frfmt, 2);
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    ASSERT_EQ(f.data.size(), 8u * 320 * 240);
    EXPECT_EQ(src.last_mod_freq_khz(), 10000u);
    const auto first = f.data;

    regs[vexa_sim::sensor_reg::kModDivider] = 3;  // mode 3: 5 MHz
    src.set_temperatures(420, 390);
    ASSERT_TRUE(src.next(1, f));
    EXPECT_EQ(src.last_mod_freq_khz(), 5000u);
    EXPECT_EQ(f.sensor_temp_dC, 420);
    EXPECT_EQ(f.ib_temp_dC, 390);
    std::vector<uint16_t> planes(4 * scene->pixels());
    std::vector<uint16_t> raw(scene->pixels());
    scene->encode({5000, 420, 390}, planes, raw);
    const std::span<const uint8_t> b(f.data);
    for (size_t s = 0; s < planes.size(); s += 997)
        ASSERT_EQ(vexa::le::get_u16(b, 2 * s), planes[s]) << s;
    EXPECT_NE(f.data, first);

    vexa_sim::tof_frame_source::options o;
    o.zero_geometry = true;
    o.noise_dcs = 3.0;
    o.frames = 2;
    vexa_sim::tof_frame_source noisy(
        scene, [&regs] { return regs; }, o);
    vexa_sim::sim_frame a;
    vexa_sim::sim_frame c;
    ASSERT_TRUE(noisy.next(0, a));
    ASSERT_TRUE(noisy.next(1, c));
    EXPECT_EQ(a.width, 0);
    EXPECT_EQ(a.height, 0);
    EXPECT_NE(a.data, c.data);
    EXPECT_FALSE(noisy.next(2, c));
}

}  // namespace
