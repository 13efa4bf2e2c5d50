// SPDX-License-Identifier: Apache-2.0
// Test-pattern capture of vexa-demo: the raw stream checked byte by byte.
#include "pattern_capture.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "sim/frame_source.h"

namespace vexa_demo {
namespace {

constexpr uint32_t kCaptureFrames = 5;
// The virtual camera's default stream: one 16-bit sample per pixel of 320 x 240.
constexpr uint32_t kPatternFrameBytes = 320 * 240 * 2;

// Index of the first byte of a captured frame that differs from the camera's test pattern.
long pattern_mismatch(const std::vector<uint8_t> &frame, uint16_t index) {
    for (size_t i = 0; i < frame.size(); ++i)
        if (frame[i] != vexa_sim::test_pattern_byte(index, static_cast<uint32_t>(i)))
            return static_cast<long>(i);
    return -1;
}

}  // namespace

bool capture_pattern_frames(vexa_device *dev, std::string &err) {
    if (vexa_cap_start(dev) == 0) {
        err = "capture start failed";
        return false;
    }
    std::vector<uint8_t> frame(kPatternFrameBytes);
    uint16_t first = 0;
    uint16_t last = 0;
    for (uint32_t k = 0; k < kCaptureFrames; ++k) {
        vexa_frame_meta info{};
        const int32_t got = vexa_cap_get_frames(dev, 1, frame.data(), kPatternFrameBytes, &info);
        if (got != 1) {
            vexa_cap_stop(dev);
            err = "no frame " + std::to_string(k) + " (" + std::to_string(got) + ")";
            return false;
        }
        if (info.frame_size != kPatternFrameBytes ||
            pattern_mismatch(frame, info.frame_idx) != -1) {
            vexa_cap_stop(dev);
            err = "frame " + std::to_string(info.frame_idx) + " arrived damaged";
            return false;
        }
        if (k == 0) first = info.frame_idx;
        last = info.frame_idx;
    }
    if (vexa_cap_stop(dev) == 0) {
        err = "capture stop failed";
        return false;
    }
    std::printf("capture: %" PRIu32 " frames of %" PRIu32
                " bytes (index %u to %u), every byte as sent\n",
                kCaptureFrames, kPatternFrameBytes, unsigned{first}, unsigned{last});
    return true;
}

}  // namespace vexa_demo
