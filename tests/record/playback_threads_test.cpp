// SPDX-License-Identifier: Apache-2.0
// A playback used from three threads at once: one captures, one seeks, one closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_record.h>
#include "support/recording_fixture.h"

namespace {

class PlaybackThreads : public vexa_test::RecordingTest {};

TEST_F(PlaybackThreads, CaptureSeekAndCloseAtOnce) {
    ASSERT_NE(open_camera(), nullptr);
    vexa_rec_options ro{};
    ro.max_frames = 6;
    const std::string file = path("loop.vxr");
    ASSERT_EQ(vexa_rec_start(dev_, file.c_str(), &ro), 1);
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(vexa_test::wait_until([&] {
        vexa_rec_stats s{};
        return vexa_rec_get_stats(dev_, &s) == 1 && s.frames_written == ro.max_frames;
    }));
    vexa_cap_stop(dev_);
    ASSERT_EQ(vexa_rec_stop(dev_, nullptr), 1);
    close_camera();

    // The record stays the test's, so that the threads may still call on it after the close.
    vexa_device record{};
    vexa_play_options po{};
    po.pace = VEXA_PLAY_PACE_MAX;
    po.loop = 1;
    po.record = &record;
    vexa_device *play = vexa_rec_open(file.c_str(), &po);
    ASSERT_EQ(play, &record);
    ASSERT_EQ(vexa_cap_start(play), 1);

    std::atomic<uint32_t> fetched{0};
    std::atomic<bool> closed{false};
    std::thread capture([&] {
        std::vector<uint8_t> buf(vexa_test::kRecFrameBuffer);
        while (!closed.load()) {
            vexa_frame_meta info{};
            if (vexa_cap_get_frames(play, 1, buf.data(), static_cast<uint32_t>(buf.size()),
                                    &info) == 1)
                fetched.fetch_add(1);
        }
    });
    std::thread seek([&] {
        uint32_t i = 0;
        while (!closed.load()) {
            vexa_play_seek_frame(play, i++ % ro.max_frames);
            vexa_play_position pos{};
            vexa_play_get_position(play, &pos);
            std::this_thread::yield();
        }
    });
    // Closing once frames have flowed while seeks run.
    EXPECT_TRUE(vexa_test::wait_until([&] { return fetched.load() >= 20; }));
    vexa_dev_close(play);
    closed.store(true);
    capture.join();
    seek.join();
    EXPECT_EQ(vexa_play_seek_frame(play, 0), 0);  // closed: no longer a playback
}

}  // namespace
