// SPDX-License-Identifier: Apache-2.0
// The virtual camera's frame rate as the library meets it: the stream runs at the rate the
// camera reports from its first frame, follows a rate the host sets, and refuses rates
// outside its range through the status reply. Pacing is checked by lower bounds on receive
// times (a paced camera cannot deliver sooner); no upper bound depends on the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include <vexa/vexa.h>
#include "sim/camera_firmware.h"
#include "support/camera_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

class FrameRate : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        free_running_ = false;  // the camera's own pacing is the subject
        cam_ = &add_camera(at(1, 3, 5));
        ASSERT_EQ(vexa_dev_open(&dev_), &dev_);
    }
    void TearDown() override {
        vexa_dev_close(&dev_);
        CameraTest::TearDown();
    }

    uint32_t reported_fps() {
        vexa_param_entry e{};
        e.param_id = VEXA_PARAM_FRAME_RATE;
        EXPECT_EQ(vexa_param_batch_get(&dev_, &e, 1), 1);
        return static_cast<uint32_t>(e.param_val[0]) | static_cast<uint32_t>(e.param_val[1]) << 8;
    }
    uint8_t set_fps(uint32_t fps) {
        vexa_param_entry e{};
        e.param_id = VEXA_PARAM_FRAME_RATE;
        e.param_len = 4;
        for (int i = 0; i < 4; ++i)
            e.param_val[i] = static_cast<uint8_t>(fps >> (8 * i));
        return vexa_param_batch_set(&dev_, &e, 1);
    }
    // Seconds from the capture start until `frames` frames arrived, one fetch per frame.
    double seconds_for(uint32_t frames) {
        const auto t0 = clock_type::now();
        EXPECT_EQ(vexa_cap_start(&dev_), 1);
        for (uint32_t i = 0; i < frames; ++i)
            EXPECT_EQ(vexa_cap_get_frames(&dev_, 1, nullptr, 0, nullptr), 1) << "frame " << i;
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        EXPECT_EQ(vexa_cap_stop(&dev_), 1);
        return s;
    }

    vexa_sim::virtual_camera *cam_ = nullptr;
    vexa_device dev_{};
};

// Frame k of a capture leaves the camera no sooner than k periods after the start.
constexpr uint32_t kFrames = 16;
constexpr double kSlack = 0.8;

TEST_F(FrameRate, StreamsAtTheReportedRateFromTheFirstFrame) {
    ASSERT_EQ(reported_fps(), vexa_sim::kDefaultFrameRate_fps);
    const double s = seconds_for(kFrames);
    EXPECT_GE(s, kSlack * (kFrames - 1) / vexa_sim::kDefaultFrameRate_fps);
}

TEST_F(FrameRate, FollowsTheRateTheHostSets) {
    constexpr uint32_t kFps = 10;
    constexpr uint32_t kFew = 6;
    ASSERT_EQ(set_fps(kFps), 1);
    EXPECT_EQ(reported_fps(), kFps);
    EXPECT_GE(seconds_for(kFew), kSlack * (kFew - 1) / kFps);
}

TEST_F(FrameRate, RatesOutsideTheRangeAreRefusedAndChangeNothing) {
    struct rate_case {
        uint32_t fps;
        bool taken;
    };
    const rate_case cases[] = {
        {0, false},
        {vexa_sim::kMinFrameRate_fps, true},
        {vexa_sim::kMaxFrameRate_fps, true},
        {vexa_sim::kMaxFrameRate_fps + 1, false},
        {1000, false},
    };
    for (const rate_case &c : cases) {
        ASSERT_EQ(set_fps(25), 1);
        EXPECT_EQ(set_fps(c.fps), c.taken ? 1 : 0) << c.fps;
        EXPECT_EQ(reported_fps(), c.taken ? c.fps : 25u) << c.fps;
        EXPECT_EQ(cam_->firmware().stream_opts().fps, c.taken ? c.fps : 25u) << c.fps;
    }
}

}  // namespace
