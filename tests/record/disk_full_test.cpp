// SPDX-License-Identifier: Apache-2.0
// A recording that runs into a file-size limit (the disk full, as the writer sees it): the
// recording stops with an ERR line, the file replays up to there, live capture goes on. A
// binary of its own: the limit and the ignored SIGXFSZ belong to this process only.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_log.h>
#include <vexa/vexa_record.h>
#include "support/recording_fixture.h"

namespace {

class DiskFull : public vexa_test::RecordingTest {
protected:
    void TearDown() override {
        if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
        RecordingTest::TearDown();
    }
    rlimit saved_{};
    bool limited_ = false;
};

TEST_F(DiskFull, RecordingStopsLiveCaptureGoesOnFileReplays) {
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_NE(open_camera(), nullptr);
    set_log_level(ZQ_LOG_WRN);  // the log file is under the limit too: keep it short
    const std::string file = path("full.vxr");
    ASSERT_EQ(vexa_rec_start(dev_, file.c_str(), nullptr), 1);
    vexa_rec_stats st{};
    ASSERT_EQ(vexa_rec_get_stats(dev_, &st), 1);
    ASSERT_GT(st.bytes_written, 0u);
    // Room for two and a half frames after what the start wrote.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit small = saved_;
    small.rlim_cur = st.bytes_written + 614452 * 5 / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    limited_ = true;

    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(vexa_test::wait_until([&] {
        vexa_test::delivered_frame f;
        vexa_test::fetch_and_decode(dev_, f);
        return vexa_rec_get_stats(dev_, &st) == 1 && st.write_error != 0;
    }));
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.frames_written, 2u);
    // The live stream is not the recording's: it goes on.
    for (int i = 0; i < 3; ++i) {
        vexa_test::delivered_frame f;
        EXPECT_EQ(vexa_test::fetch_and_decode(dev_, f), 1);
    }
    vexa_cap_stop(dev_);
    EXPECT_EQ(vexa_rec_stop(dev_, &st), 0);  // no index could be written
    setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
    EXPECT_TRUE(logged("recording stopped after 2 frames"));
    close_camera();

    vexa_rec_info info{};
    ASSERT_EQ(vexa_rec_info_read(file.c_str(), &info), 1);
    EXPECT_EQ(info.frame_count, 2u);
    EXPECT_EQ(info.indexed, 0);
    EXPECT_EQ(info.lost_bytes, 0u);  // cut back to the last whole chunk
    vexa_play_options o{};
    o.pace = VEXA_PLAY_PACE_MAX;
    vexa_device *play = vexa_rec_open(file.c_str(), &o);
    ASSERT_NE(play, nullptr);
    int32_t end = 0;
    EXPECT_EQ(play_all(play, end).size(), 2u);
    EXPECT_EQ(end, VEXA_PLAY_ERR_END);
    vexa_dev_close(play);
}

}  // namespace
