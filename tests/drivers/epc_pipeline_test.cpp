// SPDX-License-Identifier: Apache-2.0
// The EPC decode end to end through the virtual EPC camera: open with calibration retrieval,
// capture, calibrated distances and gray images, HDR, lens undistortion, and the camera
// traffic of the DCS consistency check and the automatic integration time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "drivers/epc_state.h"
#include "sim/tof_scene.h"
#include "support/epc_fixture.h"
#include "support/wait.h"

namespace {

using vexa::epc_drv::epc_state;
using vexa::epc_drv::state_of;
using vexa_sim::tof_scene;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr uint32_t kPx = kW * kH;
constexpr uint32_t kFrameBytes = kPx * 8;

vexa_timeval g_fake_now{};
int32_t fake_clock(vexa_timeval *tv, void *) {
    *tv = g_fake_now;
    return 0;
}

// The banded scene with distances made whole phase units at 10 MHz and a slope across each
// band.
std::shared_ptr<tof_scene> pipeline_scene() {
    auto scene = vexa_sim::banded_scene();
    for (size_t i = 0; i < kPx; ++i) {
        const auto p = std::lround(vexa_sim::metres_to_phase(scene->distance_m()[i], 10000)) +
                       static_cast<long>(i % kW) / 4;
        scene->distance_m()[i] = vexa_sim::phase_to_metres(static_cast<int32_t>(p), 10000);
    }
    return scene;
}

class EpcPipeline : public vexa_test::EpcCameraTest {
protected:
    void SetUp() override {
        EpcCameraTest::SetUp();
        if (HasFatalFailure()) return;
        add_epc_camera(options(), pipeline_scene());
        rec_.bus = 1;
        rec_.port = 3;
        rec_.located = 1;
        dev_ = vexa_dev_open(&rec_);
        ASSERT_NE(dev_, nullptr);
        drv_ = vexa_dev_get_drv(dev_);
        ASSERT_NE(drv_, nullptr);
        st_ = state_of(drv_);
        ASSERT_NE(st_, nullptr);
        // This first open retrieved the calibration; the core must be set up as consistently
        // as at any later open that finds the files.
    }
    void TearDown() override {
        // The processing core's mode outlives the camera (one EPC camera at a time): a case
        // that switched HDR on must not hand it to the next case of the same process.
        if (dev_ != nullptr) {
            if (calculationIsHDR() == 1) vexa_filter_disable(dev_, VEXA_FILTER_HDR);
            vexa_dev_close(dev_);
        }
        vexa::epc_drv::g_time_of_day = vexa_gettimeofday;
        EpcCameraTest::TearDown();
    }
    virtual vexa_sim::epc_camera_options options() const { return {}; }

    // One frame of the running stream (capture is started and stopped around it). The frame
    // is awaited with the test's limit: the request's own (2.1 s) is short for a starved
    // virtual camera making frames of a scene.
    void capture(std::vector<uint8_t> &raw, vexa_frame_meta &info) {
        raw.assign(kFrameBytes, 0);
        ASSERT_EQ(vexa_cap_start(dev_), 1);
        const bool ready = vexa_test::wait_frames_ready(dev_, 1);
        const int32_t got = vexa_cap_get_frames(dev_, 1, raw.data(), kFrameBytes, &info);
        vexa_cap_stop(dev_);
        ASSERT_TRUE(ready);
        ASSERT_EQ(got, 1);
        ASSERT_EQ(info.frame_size, kFrameBytes);
        ASSERT_EQ(info.frame_format, EPC_FRAME_FMT_DCS4);
        ASSERT_EQ(info.width, kW);
        ASSERT_EQ(info.height, kH);
    }

    int32_t distance(std::vector<float> &out, const std::vector<uint8_t> &raw,
                     const vexa_frame_meta &info) {
        out.assign(kPx, -7.0f);
        return vexa_frame_get_distance(dev_, out.data(), kPx, raw.data(),
                                       static_cast<uint32_t>(raw.size()), &info);
    }
    int32_t gray(std::vector<float> &out, const std::vector<uint8_t> &raw,
                 const vexa_frame_meta &info) {
        out.assign(kPx, -7.0f);
        return vexa_frame_get_gray(dev_, out.data(), kPx, raw.data(),
                                   static_cast<uint32_t>(raw.size()), &info);
    }

    int32_t enable(vexa_filter_id id, void *param, int32_t size) {
        return drv_->ops->filter_enable(drv_, id, param, size);
    }
    int32_t disable(vexa_filter_id id) { return drv_->ops->filter_disable(drv_, id); }

    // The start-up minimum amplitude, so that dark pixels show as such.
    void min_amp(int32_t a) { ASSERT_EQ(enable(VEXA_FILTER_MIN_AMP, &a, sizeof a), 1); }

    std::vector<vexa_sim::camera_firmware::param_write> writes_of(uint8_t id) const {
        std::vector<vexa_sim::camera_firmware::param_write> out;
        for (const auto &w : epc_firmware().param_writes())
            if (w.id == id) out.push_back(w);
        return out;
    }

    vexa_device rec_{};
    vexa_device *dev_ = nullptr;
    vexa_driver *drv_ = nullptr;
    epc_state *st_ = nullptr;
};

struct accuracy {
    size_t measured = 0;
    size_t off = 0;     // more than one phase unit from the truth
    size_t status = 0;  // normal pixels with a status code
    size_t dark_ok = 0;
    size_t saturated_ok = 0;
};

// Distances against the truth rounded to a phase unit (what the scene can encode), with the
// status codes of dark and saturated pixels counted apart.
accuracy compare(const tof_scene &scene, const std::vector<float> &got,
                 const vexa_sim::frame_conditions &c) {
    accuracy a;
    const double unit = vexa_sim::phase_to_metres(1, c.mod_freq_khz);
    for (size_t i = 0; i < kPx; ++i) {
        switch (scene.kinds()[i]) {
            case tof_scene::pixel_kind::dark:
                a.dark_ok += got[i] == 65.3f ? 1 : 0;
                continue;
            case tof_scene::pixel_kind::saturated:
                a.saturated_ok += got[i] == 65.5f ? 1 : 0;
                continue;
            case tof_scene::pixel_kind::normal:
                break;
        }
        if (got[i] == 65.3f || got[i] == 65.5f) {
            ++a.status;
            continue;
        }
        ++a.measured;
        const float want = vexa_sim::phase_to_metres(scene.expected_phase(i, c), c.mod_freq_khz);
        if (std::abs(got[i] - want) > unit * 1.005) {
            ++a.off;
        }
    }
    return a;
}

size_t count_kind(const tof_scene &scene, tof_scene::pixel_kind k) {
    return static_cast<size_t>(std::count(scene.kinds().begin(), scene.kinds().end(), k));
}

// The calibration comes from the camera's flash; with DRNU and temperature
// correction every pixel of the scene's own response error comes out within a phase unit of
// the truth, also when the sensor and the illumination board have warmed up.
TEST_F(EpcPipeline, CalibratedDistances) {
    EXPECT_EQ(epc_firmware().package_uploads(), 1u);
    ASSERT_EQ(calculationGetEnableDRNU(), 2);
    ASSERT_EQ(calculationGetEnableTemperature(), 1);
    min_amp(30);
    const uint32_t khz = static_cast<uint32_t>(configGetModulationFrequency(EPC_DEV_ADDR));
    const tof_scene &scene = epc_scene();
    const size_t dark = count_kind(scene, tof_scene::pixel_kind::dark);
    const size_t saturated = count_kind(scene, tof_scene::pixel_kind::saturated);
    ASSERT_GT(dark, 0u);
    ASSERT_GT(saturated, 0u);

    const int16_t temps[][2] = {{361, 341}, {452, 377}};
    for (const auto &t : temps) {
        SCOPED_TRACE(t[0]);
        set_epc_temperatures(t[0], static_cast<uint16_t>(t[1]));
        std::vector<uint8_t> raw;
        vexa_frame_meta info{};
        capture(raw, info);
        std::vector<float> dist;
        ASSERT_EQ(distance(dist, raw, info), int32_t{kPx});
        ASSERT_EQ(epc_stream().last_mod_freq_khz(), khz);
        const accuracy a = compare(scene, dist, {khz, t[0], static_cast<uint16_t>(t[1])});
        EXPECT_EQ(a.off, 0u);
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.dark_ok, dark);
        EXPECT_EQ(a.saturated_ok, saturated);
        EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
    }
}

TEST_F(EpcPipeline, GrayImage) {
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    capture(raw, info);
    std::vector<float> amp;
    ASSERT_EQ(gray(amp, raw, info), int32_t{kPx});
    const tof_scene &scene = epc_scene();
    size_t off = 0;
    for (size_t i = 0; i < kPx; ++i) {
        if (scene.kinds()[i] == tof_scene::pixel_kind::saturated) {
            off += amp[i] == 65.5f ? 0 : 1;
        } else if (scene.kinds()[i] == tof_scene::pixel_kind::normal) {
            const float want = scene.amplitude()[i];
            off += std::abs(amp[i] - want) <=
                           vexa_sim::amplitude_tolerance(static_cast<uint32_t>(want))
                       ? 0
                       : 1;
        }
    }
    EXPECT_EQ(off, 0u);
}

// HDR: both rows of every pair carry one value, the farther ordinary distance of the two.
TEST_F(EpcPipeline, HdrRowPairs) {
    min_amp(30);
    ASSERT_EQ(enable(VEXA_FILTER_HDR, nullptr, 0), 1);
    ASSERT_EQ(calculationIsHDR(), 1);
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    capture(raw, info);
    std::vector<float> dist;
    ASSERT_EQ(distance(dist, raw, info), int32_t{kPx});
    const tof_scene &scene = epc_scene();
    const uint32_t khz = static_cast<uint32_t>(configGetModulationFrequency(EPC_DEV_ADDR));
    const double unit = vexa_sim::phase_to_metres(1, khz);
    const vexa_sim::frame_conditions c{khz, 361, 341};
    size_t unequal = 0;
    size_t off = 0;
    for (uint32_t y = 0; y < kH; y += 2) {
        for (uint32_t x = 0; x < kW; ++x) {
            const size_t e = size_t{y} * kW + x;
            const size_t o = e + kW;
            unequal += dist[e] == dist[o] ? 0 : 1;
            if (scene.kinds()[e] != tof_scene::pixel_kind::normal ||
                scene.kinds()[o] != tof_scene::pixel_kind::normal)
                continue;
            const uint16_t pe = scene.expected_phase(e, c);
            const uint16_t po = scene.expected_phase(o, c);
            const float want = vexa_sim::phase_to_metres(std::max(pe, po), khz);
            off += std::abs(dist[e] - want) <= unit * 1.005 ? 0 : 1;
        }
    }
    EXPECT_EQ(unequal, 0u);
    EXPECT_EQ(off, 0u);

    std::vector<float> amp;
    ASSERT_EQ(gray(amp, raw, info), int32_t{kPx});
    for (uint32_t y = 0; y < kH; y += 2)
        for (uint32_t x = 0; x < kW; ++x)
            unequal += amp[size_t{y} * kW + x] == amp[size_t{y + 1} * kW + x] ? 0 : 1;
    EXPECT_EQ(unequal, 0u);
}

TEST_F(EpcPipeline, LensUndistortionOnAndOff) {
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    capture(raw, info);
    std::vector<float> plain;
    ASSERT_EQ(distance(plain, raw, info), int32_t{kPx});

    ASSERT_EQ(enable(VEXA_FILTER_LENS_UNDISTORT, nullptr, 0), 1);
    ASSERT_EQ(st_->len_map.built, 1);
    std::vector<float> lens;
    ASSERT_EQ(distance(lens, raw, info), int32_t{kPx});
    std::vector<float> want(kPx);
    ASSERT_EQ(zq_calib_len_undistort(&st_->len_map, want.data(), int32_t{kPx}, plain.data(), kW, kH,
                                     30.0f),
              1);
    EXPECT_EQ(lens, want);
    EXPECT_NE(lens, plain);

    ASSERT_EQ(disable(VEXA_FILTER_LENS_UNDISTORT), 1);
    ASSERT_EQ(distance(lens, raw, info), int32_t{kPx});
    EXPECT_EQ(lens, plain);
}

// A frame whose DCS pairs do not add up is dropped and VEXA_PARAM_17 goes to the camera, at
// most once a second; in between such frames are decoded but marked invalid.
TEST_F(EpcPipeline, DcsCheckAsksTheCameraToResynchronise) {
    vexa::epc_drv::g_time_of_day = fake_clock;
    g_fake_now = {7000, 0};
    uint16_t arg = 0x0105;  // value 0x0105; its low byte is not 0: the flag is set
    ASSERT_EQ(enable(VEXA_FILTER_DCS_CHECK, &arg, sizeof arg), 1);
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    capture(raw, info);
    epc_firmware().clear_param_writes();

    std::vector<float> dist;
    EXPECT_EQ(distance(dist, raw, info), int32_t{kPx});  // the scene is consistent
    EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
    EXPECT_TRUE(writes_of(17).empty());

    std::vector<uint8_t> broken = raw;
    for (size_t p = 0; p < kPx; ++p) {  // DCS0 plane far off the common level
        broken[2 * p] = 0xE8;
        broken[2 * p + 1] = 0x03;
    }
    EXPECT_EQ(distance(dist, broken, info), 0);
    EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
    auto w = writes_of(17);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].len, 1);
    EXPECT_EQ(w[0].value[0], 1);
    EXPECT_EQ(w[0].value[1], 0x05);
    EXPECT_EQ(w[0].value[2], 0x01);

    g_fake_now = {7000, 900000};
    epc_adapater_set_frame_valid(1);
    EXPECT_EQ(distance(dist, broken, info), int32_t{kPx});
    EXPECT_EQ(epc_adapater_get_frame_valid(), 0);
    EXPECT_EQ(writes_of(17).size(), 1u);

    g_fake_now = {7001, 0};
    EXPECT_EQ(distance(dist, broken, info), 0);
    EXPECT_EQ(writes_of(17).size(), 2u);
}

// The automatic integration time tells the camera first (parameter 13) and then the core.
TEST_F(EpcPipeline, AutomaticIntegrationTimeWritesParameter13) {
    uint16_t sat_ratio = 10;
    ASSERT_EQ(enable(VEXA_FILTER_AUTO_INTG, &sat_ratio, sizeof sat_ratio), 1);
    ASSERT_EQ(configSetIntegrationTime3D(700), 0);
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    capture(raw, info);
    epc_firmware().clear_param_writes();

    // The scene has no bright or dark samples and 1600 saturated pixels, 5 per mille of its
    // samples at most: below the threshold, so the time goes up by a step.
    std::vector<float> dist;
    ASSERT_EQ(distance(dist, raw, info), int32_t{kPx});
    const auto w = writes_of(VEXA_PARAM_INTG_TIME);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].len, 0);
    EXPECT_EQ(w[0].value[0] | (w[0].value[1] << 8), 750);
    EXPECT_EQ(configGetIntegrationTime3D(), 750u);
    EXPECT_EQ(log_count("[_feature_auto_intg] AUTO_INTG: 700->750"), 1u);
}

}  // namespace
