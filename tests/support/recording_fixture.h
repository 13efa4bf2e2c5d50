// SPDX-License-Identifier: Apache-2.0
// Recording tests: a virtual EPC camera recorded into a file while the test captures and
// decodes live, and the file played back as a camera; what each side delivered is kept for
// comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_record.h>
#include "support/epc_fixture.h"
#include "support/wait.h"

namespace vexa_test {

// One frame as a fetch delivered it, with its decoded distances.
struct delivered_frame {
    std::vector<uint8_t> raw;
    vexa_frame_meta info{};
    std::vector<float> distance;
};

inline constexpr uint32_t kRecPixels = 320 * 240;
inline constexpr uint32_t kRecFrameBuffer = 4u << 20;

// Fetches one frame of a capturing camera, waiting for it with the tests' limit (a playback
// sends at once; a starved virtual camera may take long), and decodes it. Returns what
// vexa_cap_get_frames returned.
inline int32_t fetch_and_decode(vexa_device *dev, delivered_frame &out, bool wait_ready = true) {
    out.raw.assign(kRecFrameBuffer, 0);
    if (wait_ready) wait_frames_ready(dev, 1);
    const int32_t n = vexa_cap_get_frames(dev, 1, out.raw.data(), kRecFrameBuffer, &out.info);
    if (n != 1) return n;
    out.raw.resize(out.info.frame_size);
    out.distance.assign(kRecPixels, -7.0f);
    vexa_frame_get_distance(dev, out.distance.data(), kRecPixels, out.raw.data(),
                            static_cast<uint32_t>(out.raw.size()), &out.info);
    return n;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path &p, const std::vector<uint8_t> &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

class RecordingTest : public EpcCameraTest {
protected:
    void SetUp() override {
        EpcCameraTest::SetUp();
        if (HasFatalFailure()) return;
        add_epc_camera();
    }
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        EpcCameraTest::TearDown();
    }

    vexa_device *open_camera() {
        rec_ = vexa_device{};
        rec_.bus = 1;
        rec_.port = 3;
        rec_.located = 1;
        dev_ = vexa_dev_open(&rec_);
        return dev_;
    }

    void close_camera() {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        dev_ = nullptr;
    }

    // Records `frames` live fetches of the open camera into path, with a parameter write
    // after the third fetch and a filter switch after the fifth; the live frames come back.
    std::vector<delivered_frame> record_live(const std::string &path, uint32_t frames,
                                             const vexa_rec_options &opts, vexa_rec_stats &stats) {
        std::vector<delivered_frame> live;
        EXPECT_EQ(vexa_rec_start(dev_, path.c_str(), &opts), 1);
        EXPECT_EQ(vexa_cap_start(dev_), 1);
        for (uint32_t i = 0; i < frames; ++i) {
            delivered_frame f;
            if (fetch_and_decode(dev_, f) != 1) {
                ADD_FAILURE() << "live frame " << i << " missing";
                break;
            }
            live.push_back(std::move(f));
            if (i == 2) {
                vexa_param_entry e{};
                e.param_id = VEXA_PARAM_INTG_TIME;
                e.param_len = 2;
                e.param_val[0] = 0x20;
                e.param_val[1] = 0x03;  // 800 us
                EXPECT_EQ(vexa_param_batch_set(dev_, &e, 1), 1);
            }
            if (i == 4) {
                int32_t min_amp = 30;
                EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp),
                          1);
            }
        }
        vexa_cap_stop(dev_);
        EXPECT_EQ(vexa_rec_stop(dev_, &stats), 1);
        return live;
    }

    // Every frame of a playback, its capture started here and stopped at the end; end_code
    // receives what ended it.
    static std::vector<delivered_frame> play_all(vexa_device *play, int32_t &end_code) {
        EXPECT_EQ(vexa_cap_start(play), 1);
        std::vector<delivered_frame> out = fetch_to_end(play, end_code);
        vexa_cap_stop(play);
        return out;
    }

    // The frames of a capturing playback fetched until its capture ends; end_code receives
    // what ended it.
    static std::vector<delivered_frame> fetch_to_end(vexa_device *play, int32_t &end_code) {
        std::vector<delivered_frame> out;
        for (;;) {
            delivered_frame f;
            // Without waiting for the ready list: the end of the recording must end the fetch.
            const int32_t n = fetch_and_decode(play, f, false);
            // A fetch waiting when the end comes returns 0; the next one tells the end.
            if (n == 0) continue;
            if (n != 1) {
                end_code = n;
                break;
            }
            out.push_back(std::move(f));
        }
        return out;
    }

    std::string path(const char *name) const { return (dir_.path() / name).string(); }

    vexa_device rec_{};
    vexa_device *dev_ = nullptr;
};

}  // namespace vexa_test
