// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the deframer tests: an owning handle, chunked feeding and draining of
// the ready list frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <vexa/vexa_stream.h>
#include "support/stream_builder.h"

namespace vexa_test {

struct StreamDeleter {
    void operator()(zq_stream *s) const { zq_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<zq_stream, StreamDeleter>;

inline StreamPtr make_stream(uint32_t max_frames) {
    const zq_stream_cfg cfg{max_frames};
    return StreamPtr(zq_stream_create(&cfg));
}

inline zq_stream_state state_of(zq_stream *s) {
    zq_stream_state st{};
    zq_stream_get_state(s, &st);
    return st;
}

struct Fetched {
    zq_raw_frame_info info{};
    std::vector<uint8_t> data;
};

// Takes every ready frame, one fetch per frame: a peek learns the frame's length first.
inline void drain(zq_stream *s, std::vector<Fetched> &out) {
    for (;;) {
        Fetched f;
        uint8_t none = 0;
        if (zq_stream_fetch_frames(s, &none, 0, 1, &f.info, 1) == 0) return;
        f.data.resize(f.info.frlen);
        const uint32_t n = zq_stream_fetch_frames(
            s, f.data.data(), static_cast<int32_t>(f.data.size()), 1, nullptr, 0);
        if (n != 1) {
            ADD_FAILURE() << "peeked frame vanished";
            return;
        }
        out.push_back(std::move(f));
    }
}

inline uint8_t feed(zq_stream *s, std::span<const uint8_t> bytes) {
    return zq_stream_feed_input(s, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Feeds the bytes in chunks of random size in [lo, hi], each a multiple of align (the data
// checksum is summed per chunk, so streams that carry it are cut on word boundaries).
// Drains after every chunk when out is given.
inline void feed_chunked(zq_stream *s, std::span<const uint8_t> bytes, uint32_t seed, size_t lo,
                         size_t hi, size_t align, std::vector<Fetched> *out) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(lo, hi);
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = std::max(align, pick(rng) / align * align);
        n = std::min(n, bytes.size() - pos);
        feed(s, bytes.subspan(pos, n));
        pos += n;
        if (out != nullptr) drain(s, *out);
    }
}

// Frames with distinct content and header fields; fridx counts up from first_fridx.
inline std::vector<StreamFrame> make_frames(size_t count, uint32_t frlen, uint16_t first_fridx) {
    std::vector<StreamFrame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        StreamFrame &f = frames[i];
        f.fridx = static_cast<uint16_t>(first_fridx + i);
        f.frfmt = static_cast<uint16_t>(0x3FF - i % 7);
        f.width = 320;
        f.height = static_cast<uint16_t>(240 + i);
        f.sensor_temp = static_cast<int16_t>(-50 + 10 * static_cast<int>(i));
        f.ib_temp = static_cast<uint16_t>(300 + i);
        f.extra = 0xA5000000u + static_cast<uint32_t>(i);
        f.data = pattern_bytes(frlen, static_cast<uint32_t>(i) + 17);
    }
    return frames;
}

inline void expect_frame(const Fetched &got, const StreamFrame &want) {
    EXPECT_EQ(got.info.fridx, want.fridx);
    EXPECT_EQ(got.info.frlen, want.data.size());
    EXPECT_EQ(got.info.frfmt, want.frfmt);
    EXPECT_EQ(got.info.width, want.width);
    EXPECT_EQ(got.info.height, want.height);
    EXPECT_EQ(got.info.sensor_temp, want.sensor_temp);
    EXPECT_EQ(got.info.ib_temp, want.ib_temp);
    EXPECT_EQ(got.info.extra, want.extra);
    EXPECT_TRUE(got.data == want.data) << "content of frame " << want.fridx;
}

}  // namespace vexa_test
