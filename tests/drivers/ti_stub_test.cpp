// SPDX-License-Identifier: Apache-2.0
// TI OP8241 stub driver: set-up, fixed frame geometry and the 12-bit word decode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include "drivers/driver_table.h"

namespace {

const vexa_driver_op &ti = g_vexa_driver_op_ti;
// Entry 0 of the driver table has to be the TI driver. Cases that call init work on a copy, so the
// shared entry keeps its state.
vexa_driver *const kTiDrv = &vexa::g_vexa_drivers[0];
// No decode can produce this value: a 12-bit code times positive factors is never negative, so an
// element still holding it was not written.
constexpr float kSentinel = -7.0f;

// Little-endian pixels of two 16-bit words each: {word0 (gray), word1 (distance)}.
std::vector<uint8_t> pixels(std::initializer_list<std::pair<uint16_t, uint16_t>> words) {
    // Low byte first: 0x0123 becomes 23 01. Each pair adds four bytes, one pixel.
    std::vector<uint8_t> out;
    for (auto [w0, w1] : words) {
        out.push_back(static_cast<uint8_t>(w0));
        out.push_back(static_cast<uint8_t>(w0 >> 8));
        out.push_back(static_cast<uint8_t>(w1));
        out.push_back(static_cast<uint8_t>(w1 >> 8));
    }
    return out;
}

// 0.000244140625 is 1/4096, so the code is a fraction of a 3.122838 full scale. The largest code,
// 4095, gives about 3.12208, just below it.
float dist_of(uint16_t code) {
    return static_cast<float>(code) * 0.000244140625f * 3.122838f;
}
float gray_of(uint16_t code) {
    return static_cast<float>(code) * 0.000244140625f;
}

// Two 16-bit words make 4 bytes a pixel, so a frame is 320 * 240 * 4 = 307200 bytes.
vexa_frame_meta ti_info() {
    vexa_frame_meta info{};
    info.width = 320;
    info.height = 240;
    info.pixel_bytes = 4;
    info.frame_size = 320 * 240 * 4;
    return info;
}

class TiDecodeTest : public ::testing::Test {
protected:
    // src_len and dst_bytes are passed on as given, so a case can state less than the buffers
    // hold. Both count bytes: the eight floats of dst_ are 32.
    int32_t decode(int32_t kind, const std::vector<uint8_t> &src, uint32_t src_len,
                   int32_t dst_bytes) {
        return ti.frame_decode(kTiDrv, dst_.data(), dst_bytes, kind, src.data(), src_len, &info_);
    }

    std::vector<float> dst_ = std::vector<float>(8, kSentinel);
    vexa_frame_meta info_ = ti_info();
};

TEST(TiStub, InitBindsDeviceAndFixedResults) {
    vexa_device dev{};
    // A copy, because init writes dev and priv and the table entry is shared with the other cases.
    vexa_driver drv = *kTiDrv;
    drv.priv = &dev;  // stale state of an earlier camera
    EXPECT_EQ(ti.init(&drv, &dev), 1);
    EXPECT_EQ(drv.dev, &dev);
    EXPECT_EQ(drv.priv, nullptr);
    ti.uninit(&drv);
    EXPECT_EQ(drv.dev, &dev);

    // Both calibration calls hand back their third argument unchanged, zero and negative values
    // included.
    EXPECT_EQ(ti.calib_reinit(&drv, nullptr, 1234, 2), 1234);
    EXPECT_EQ(ti.calib_load(&drv, nullptr, 0, 2), 0);
    EXPECT_EQ(ti.calib_load(&drv, nullptr, -3, 2), -3);
    // These operations are left null, so a caller has to test the pointer before using it.
    EXPECT_EQ(ti.lens_param_get, nullptr);
    EXPECT_EQ(ti.filter_enable, nullptr);
    EXPECT_EQ(ti.filter_disable, nullptr);
}

TEST(TiStub, FrameInfoIgnoresRawGeometry) {
    zq_raw_frame_info raw{};
    raw.frlen = 12345;
    raw.fridx = 77;
    raw.frfmt = 0x0203;
    raw.width = 160;
    raw.height = 60;
    vexa_frame_meta info;
    // Fills the record with a pattern so that the reserved fields can only read 0 if the call
    // clears them.
    std::memset(&info, 0xA5, sizeof info);

    ASSERT_EQ(ti.frame_get_info(kTiDrv, &info, &raw), 1);
    // The size is taken from frlen as it stands, even though 12345 does not fit the fixed 320x240
    // geometry; width and height of raw are ignored.
    EXPECT_EQ(info.frame_size, 12345u);
    EXPECT_EQ(info.frame_idx, 77);
    EXPECT_EQ(info.frame_format, 0x0203);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.pixel_bytes, 4);
    EXPECT_EQ(info.reserved0, 0);
    EXPECT_EQ(info.reserved1, 0);
}

TEST_F(TiDecodeTest, DistanceAndGrayUseTheLow12BitsOfTheirWord) {
    // Pixels 0 and 1 differ only in the top four bits of their words, so they must decode alike;
    // 0x8001 likewise reduces to 1.
    const auto src =
        pixels({{0x0123, 0x0FFF}, {0xF123, 0xFFFF}, {0x0000, 0x0000}, {0x0FFF, 0x8001}});
    // The source holds 16 / 4 = 4 pixels, which fill 16 bytes of dst_, yet the result is 32: it
    // follows the image size limited by dst_bytes, not the amount decoded.
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, src, 16, 32), 32);
    EXPECT_NEAR(dst_[0], 3.12208f, 1e-5f);
    EXPECT_FLOAT_EQ(dst_[0], dist_of(0x0FFF));
    EXPECT_FLOAT_EQ(dst_[1], dist_of(0x0FFF));
    EXPECT_FLOAT_EQ(dst_[2], 0.0f);
    EXPECT_FLOAT_EQ(dst_[3], dist_of(1));

    ASSERT_EQ(decode(VEXA_DECODE_GRAY, src, 16, 32), 32);
    EXPECT_FLOAT_EQ(dst_[0], gray_of(0x123));
    EXPECT_FLOAT_EQ(dst_[1], gray_of(0x123));
    EXPECT_FLOAT_EQ(dst_[2], 0.0f);
    EXPECT_FLOAT_EQ(dst_[3], gray_of(0x0FFF));
    EXPECT_EQ(dst_[4], kSentinel);
}

// Returns the image's byte count from info as long as dst can hold it.
TEST_F(TiDecodeTest, FullImageReportsInfoGeometry) {
    std::vector<uint8_t> src = pixels({{0x0001, 0x0002}});
    // The added bytes are zero, so the last pixel must decode to 0 and no longer hold the
    // sentinel.
    src.resize(320 * 240 * 4);
    dst_.assign(320 * 240, kSentinel);
    EXPECT_EQ(decode(VEXA_DECODE_DISTANCE, src, static_cast<uint32_t>(src.size()),
                     static_cast<int32_t>(dst_.size() * 4)),
              320 * 240 * 4);
    EXPECT_FLOAT_EQ(dst_[0], dist_of(2));
    EXPECT_FLOAT_EQ(dst_.back(), 0.0f);
}

// Only whole floats inside dst_bytes are written, and the result never claims more.
TEST_F(TiDecodeTest, SmallDestinationBoundsWritesAndResult) {
    const auto src = pixels({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    struct bytes_case {
        int32_t dst_bytes;
        size_t written;
    };
    // Whole floats are dst_bytes / 4 rounded down: 11 gives 2 and a result of 8, while 3 gives
    // none. A negative size counts as no room and must not turn into a huge unsigned length.
    for (const bytes_case c : {bytes_case{8, 2}, {11, 2}, {3, 0}, {0, 0}, {-4, 0}}) {
        SCOPED_TRACE(c.dst_bytes);
        dst_.assign(8, kSentinel);
        EXPECT_EQ(decode(VEXA_DECODE_GRAY, src, 16, c.dst_bytes),
                  static_cast<int32_t>(c.written * 4));
        for (size_t i = 0; i < dst_.size(); ++i) {
            if (i < c.written) {
                EXPECT_FLOAT_EQ(dst_[i], gray_of(static_cast<uint16_t>(i + 1)));
            } else {
                EXPECT_EQ(dst_[i], kSentinel) << i;
            }
        }
    }
}

// A trailing partial pixel is never read.
TEST_F(TiDecodeTest, PartialTrailingPixelIsSkipped) {
    const auto full = pixels({{1, 1}, {2, 2}, {3, 3}});
    // Two whole pixels take 8 bytes, so these lengths leave 1, 2 or 3 bytes of the third.
    for (uint32_t src_len : {9u, 10u, 11u}) {
        SCOPED_TRACE(src_len);
        dst_.assign(8, kSentinel);
        // Copy exactly src_len bytes so a read of the partial pixel leaves the buffer.
        const std::vector<uint8_t> src(full.begin(), full.begin() + src_len);
        decode(VEXA_DECODE_DISTANCE, src, src_len, 32);
        EXPECT_FLOAT_EQ(dst_[0], dist_of(1));
        EXPECT_FLOAT_EQ(dst_[1], dist_of(2));
        EXPECT_EQ(dst_[2], kSentinel);
    }
}

TEST_F(TiDecodeTest, OtherKindsWriteNothing) {
    const auto src = pixels({{1, 1}, {2, 2}});
    // Values that are neither of the two decode kinds. dst_ is not refilled between them, so a
    // write by one kind would also show up in the later rounds.
    for (int32_t kind : {0, 3, -1}) {
        SCOPED_TRACE(kind);
        decode(kind, src, 8, 32);
        for (float v : dst_)
            EXPECT_EQ(v, kSentinel);
    }
}

}  // namespace
