// SPDX-License-Identifier: Apache-2.0
// Frame value extraction through an opened virtual camera (TI stub driver "VX-T0-1.0"): the
// length check against the frame information, the last captured frame's information when
// none is given, closed records, capacities, and what reaches the driver's decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include "core/dev_ctx.h"
#include "sim/frame_source.h"
#include "support/camera_fixture.h"
#include "support/wait.h"

namespace {

// Each case opens a simulated camera, hands a synthetic raw frame to the distance or gray getter,
// and checks the returned float count, the destination array and the library's log lines. The
// fixture supplies the open device, a patterned source buffer and a destination filled with a
// marker value. Cases about pixel values run the driver bound at open, while those about the call
// contract swap in a recording driver that decodes nothing. That recorder keeps its state in
// statics shared by the whole process, so the fixture clears its call count and result before each
// case. The bound driver has to be back in the device context before the device is closed.
constexpr uint32_t kTiFrameBytes = 320 * 240 * 4;  // 32-bit pixels of two 12-bit words
constexpr int32_t kPixels = 320 * 240;
// Both decoded quantities are zero or positive, so a negative marker left in the destination
// proves the element was not written.
constexpr float kSentinel = -9.0f;

// Only the low 12 bits count and the factor is 1/4096, so word 4095 gives 4095/4096 * 3.122838,
// about 3.1221, the largest value possible here.
float ti_distance(uint16_t word1) {
    return static_cast<float>(word1 & 0x0FFF) * 0.000244140625f * 3.122838f;
}
float ti_gray(uint16_t word0) {
    return static_cast<float>(word0 & 0x0FFF) * 0.000244140625f;
}

// A raw TI frame whose pixel i holds word 0 = i % 4096 (gray) and word 1 = 4095 - i % 4096.
std::vector<uint8_t> ti_frame() {
    std::vector<uint8_t> raw(kTiFrameBytes);
    // Words are stored low byte first. Pixel 4097 has words 1 and 4094, giving the bytes 01 00 FE
    // 0F. One word rises while the other falls, so a decoder that swapped them would give visibly
    // different values.
    for (uint32_t i = 0; i < kTiFrameBytes / 4; ++i) {
        const uint16_t w0 = static_cast<uint16_t>(i % 4096);
        const uint16_t w1 = static_cast<uint16_t>(4095 - i % 4096);
        raw[4 * i] = static_cast<uint8_t>(w0);
        raw[4 * i + 1] = static_cast<uint8_t>(w0 >> 8);
        raw[4 * i + 2] = static_cast<uint8_t>(w1);
        raw[4 * i + 3] = static_cast<uint8_t>(w1 >> 8);
    }
    return raw;
}

// Fields not set here stay zero. The size can be chosen apart from the dimensions, which lets a
// case use a short source when nothing is really decoded.
vexa_frame_meta ti_info(uint32_t frame_size = kTiFrameBytes) {
    vexa_frame_meta info{};
    info.frame_size = frame_size;
    info.width = 320;
    info.height = 240;
    info.pixel_bytes = 4;
    return info;
}

// A driver entry standing in for the bound one, recording what its decode receives.
struct decode_probe {
    // These are static because the driver table takes a plain function pointer with no object
    // behind it. Apart from calls and result, values survive from one case to the next, so they
    // mean something only after a decode has run.
    static inline int32_t calls = 0;
    static inline int32_t dst_bytes = 0;
    static inline int32_t kind = 0;
    static inline uint32_t src_len = 0;
    static inline const vexa_frame_meta *info = nullptr;
    static inline int32_t result = 0;

    static int32_t decode(vexa_driver *, float *, int32_t bytes, int32_t k, const uint8_t *,
                          uint32_t len, const vexa_frame_meta *i) {
        ++calls;
        dst_bytes = bytes;
        kind = k;
        src_len = len;
        info = i;
        return result;
    }
};

class FrameValues : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        vexa_sim::test_pattern_source::options o;
        o.bytes = kTiFrameBytes;
        // The camera and its frame source must exist before the open below, which looks for a
        // device.
        add_camera().firmware().set_frame_source(
            std::make_unique<vexa_sim::test_pattern_source>(o));
        dev_ = vexa_dev_open(nullptr);
        ASSERT_NE(dev_, nullptr);
        ASSERT_STREQ(dev_->product, "VX-T0-1.0");
        bound_ = dev_->ctx->drv;
        decode_probe::calls = 0;
        decode_probe::result = 0;
    }
    void TearDown() override {
        if (dev_ != nullptr) {
            // A case may have closed the device itself, so the context is checked before it is
            // touched.
            if (dev_->ctx != nullptr) dev_->ctx->drv = bound_;
            vexa_dev_close(dev_);
        }
        CameraTest::TearDown();
    }
    // Puts the recording stand-in in place of the bound driver until the case ends.
    void use_probe(bool with_decode = true) {
        probe_ops_.frame_decode = with_decode ? decode_probe::decode : nullptr;
        dev_->ctx->drv = &probe_;
    }

    vexa_device *dev_ = nullptr;
    vexa_driver *bound_ = nullptr;
    // Entries other than the decode stay null, so only value extraction can run while the probe is
    // bound.
    vexa_driver_op probe_ops_{};
    // The context points into this fixture object while the probe is in use, so the pointer must
    // be replaced before the fixture is destroyed.
    vexa_driver probe_{"probe", "T0", &probe_ops_, nullptr, nullptr};
    std::vector<uint8_t> raw_ = ti_frame();
    std::vector<float> dst_ = std::vector<float>(kPixels, kSentinel);
};

TEST_F(FrameValues, FrameOfExactlyItsLengthIsDecoded) {
    const vexa_frame_meta info = ti_info();
    ASSERT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info),
        kPixels);
    EXPECT_FLOAT_EQ(dst_[0], ti_distance(4095));
    // Index 4097 lies past the first wrap of the pattern: 4097 % 4096 is 1, so the distance word
    // is 4094.
    EXPECT_FLOAT_EQ(dst_[4097], ti_distance(4094));
    // The last pixel is 76799, and 76799 % 4096 is 3071, which leaves the word 1024, a quarter of
    // full scale.
    EXPECT_FLOAT_EQ(dst_[kPixels - 1], ti_distance(4095 - (kPixels - 1) % 4096));

    ASSERT_EQ(vexa_frame_get_gray(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info),
              kPixels);
    EXPECT_FLOAT_EQ(dst_[0], ti_gray(0));
    EXPECT_FLOAT_EQ(dst_[4097], ti_gray(1));
    // The busy count must return to zero after each extraction.
    EXPECT_EQ(dev_->busy, 0);

    // More bytes than the frame needs are accepted.
    std::vector<uint8_t> longer = raw_;
    longer.resize(kTiFrameBytes + 100);
    EXPECT_EQ(
        vexa_frame_get_gray(dev_, dst_.data(), kPixels, longer.data(), kTiFrameBytes + 100, &info),
        kPixels);
}

TEST_F(FrameValues, SourceShorterThanTheFrameIsRefused) {
    const vexa_frame_meta info = ti_info();
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes - 1, &info),
        0);
    EXPECT_EQ(vexa_frame_get_gray(dev_, dst_.data(), kPixels, raw_.data(), 0, &info), 0);
    // The refusal comes before any write, so the marker is still there.
    EXPECT_EQ(dst_[0], kSentinel);
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] raw frame length too small: datalen=307199, "
                        "frlen=307200\n"),
              1u);
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] raw frame length too small: datalen=0, "
                        "frlen=307200\n"),
              1u);
}

// Without frame information the last frame capture handed out is described by the record's.
TEST_F(FrameValues, NullInfoUsesTheLastCapturedFrame) {
    std::vector<uint8_t> buf(kTiFrameBytes);
    vexa_frame_meta got{};
    ASSERT_EQ(
        vexa_test::snapshot_when_ready(dev_, buf.data(), static_cast<uint32_t>(buf.size()), &got),
        1);
    ASSERT_EQ(dev_->ctx->frame_info.frame_size, kTiFrameBytes);
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, buf.data(), kTiFrameBytes, nullptr),
        kPixels);
    // The record's information is what the length is checked against.
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, buf.data(), kTiFrameBytes - 4, nullptr),
        0);
    EXPECT_EQ(log_count("raw frame length too small: datalen=307196, frlen=307200\n"), 1u);

    use_probe();
    decode_probe::result = 8;
    EXPECT_EQ(vexa_frame_get_gray(dev_, dst_.data(), kPixels, buf.data(), kTiFrameBytes, nullptr),
              2);
    // Comparing addresses shows that the driver gets the record's own information rather than a
    // copy.
    EXPECT_EQ(decode_probe::info, &dev_->ctx->frame_info);
}

TEST_F(FrameValues, ClosedOrMissingRecordNeverReachesTheDriver) {
    const vexa_frame_meta info = ti_info();
    vexa_device never_opened{};
    EXPECT_EQ(
        vexa_frame_get_distance(nullptr, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info),
        0);
    EXPECT_EQ(
        vexa_frame_get_gray(&never_opened, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info),
        0);
    EXPECT_EQ(never_opened.busy, 0);

    use_probe();
    dev_->ctx->is_open.store(0);  // as while a close on another thread is under way
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info), 0);
    dev_->ctx->is_open.store(1);
    EXPECT_EQ(decode_probe::calls, 0);

    // The probe has no entries besides decode, so the real driver goes back before the close.
    dev_->ctx->drv = bound_;
    vexa_dev_close(dev_);
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info), 0);
    EXPECT_EQ(dst_[0], kSentinel);
    // One line for each refusal: the null device, the never opened record, the cleared open flag
    // and the closed device.
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] Wrong params\n"), 4u);
}

// The capacity travels to the driver in bytes; the TI stub writes what fits and says so.
TEST_F(FrameValues, DestinationSmallerThanTheImage) {
    const vexa_frame_meta info = ti_info();
    EXPECT_EQ(vexa_frame_get_distance(dev_, dst_.data(), 100, raw_.data(), kTiFrameBytes, &info),
              100);
    // Room for 100 floats is 400 bytes, so pixel 99 is the last one written, with word 3996.
    EXPECT_FLOAT_EQ(dst_[99], ti_distance(4095 - 99));
    EXPECT_EQ(dst_[100], kSentinel);
    EXPECT_EQ(vexa_frame_get_distance(dev_, dst_.data(), 0, raw_.data(), kTiFrameBytes, &info), 0);
    EXPECT_EQ(vexa_frame_get_distance(dev_, dst_.data(), -5, raw_.data(), kTiFrameBytes, &info), 0);
    EXPECT_EQ(dst_[100], kSentinel);
}

TEST_F(FrameValues, WhatTheDecodeReceivesAndReturns) {
    const vexa_frame_meta info = ti_info(1000);
    use_probe();
    struct decode_case {
        int32_t dst_len;
        int32_t dst_bytes;  // what the driver is told
        int32_t result;     // the decode's byte count
        int32_t floats;     // what the caller gets
    };
    const decode_case cases[] = {
        {76800, 307200, 307200, 76800},
        {76800, 307200, 7, 1},  // bytes are counted in whole floats
        {10, 40, 0, 0},
        {-3, 0, 0, 0},
        {INT32_MAX, INT32_MAX / 4 * 4, 4, 1},  // times 4 would leave int32
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.dst_len);
        decode_probe::result = c.result;
        EXPECT_EQ(vexa_frame_get_distance(dev_, dst_.data(), c.dst_len, raw_.data(), 1000, &info),
                  c.floats);
        EXPECT_EQ(decode_probe::dst_bytes, c.dst_bytes);
        EXPECT_EQ(decode_probe::kind, VEXA_DECODE_DISTANCE);
        EXPECT_EQ(decode_probe::src_len, 1000u);
        EXPECT_EQ(decode_probe::info, &info);
    }
    decode_probe::result = 40;
    EXPECT_EQ(vexa_frame_get_gray(dev_, dst_.data(), 10, raw_.data(), 1000, &info), 10);
    EXPECT_EQ(decode_probe::kind, VEXA_DECODE_GRAY);
}

TEST_F(FrameValues, FailedOrMissingDecode) {
    const vexa_frame_meta info = ti_info();
    use_probe();
    decode_probe::result = -3;
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info), 0);
    EXPECT_EQ(vexa_frame_get_gray(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info),
              0);
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] raw frame decode to 1 failed: -3\n"), 1u);
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] raw frame decode to 2 failed: -3\n"), 1u);

    use_probe(false);
    EXPECT_EQ(
        vexa_frame_get_distance(dev_, dst_.data(), kPixels, raw_.data(), kTiFrameBytes, &info), 0);
    // The product in the message is the device's, since the probe driver carries a different name.
    EXPECT_EQ(log_count("[_vexa_frame_get_float32] no frame decode in driver: product=VX-T0-1.0\n"),
              1u);

    // Null buffers are refused before the driver.
    use_probe();
    // The two failed decodes above were counted, so the count starts again here.
    decode_probe::calls = 0;
    EXPECT_EQ(vexa_frame_get_distance(dev_, nullptr, kPixels, raw_.data(), kTiFrameBytes, &info),
              0);
    EXPECT_EQ(vexa_frame_get_gray(dev_, dst_.data(), kPixels, nullptr, kTiFrameBytes, &info), 0);
    EXPECT_EQ(decode_probe::calls, 0);
    EXPECT_EQ(dev_->busy, 0);
}

}  // namespace
