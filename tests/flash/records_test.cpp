// SPDX-License-Identifier: Apache-2.0
// The flash handshake's wire records and chunk checksum, without a camera.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "flash/action_list.h"

namespace {

namespace fl = vexa::flash;

TEST(FlashCrc, MatchesTheXmodemCheckValue) {
    const char *check = "123456789";
    // The length 9 leaves out the string's terminating zero, which would otherwise be shifted into
    // the CRC as a tenth byte.
    EXPECT_EQ(al_data_calc_crc(reinterpret_cast<const uint8_t *>(check), 9), 0x31C3);
}

TEST(FlashCrc, IsZeroForNoData) {
    const uint8_t byte = 0xA5;
    // The pointer is valid here, so the length alone has to give 0. The next check is the reverse:
    // a null pointer with length 5 must give 0 without being read.
    EXPECT_EQ(al_data_calc_crc(&byte, 0), 0);
    EXPECT_EQ(al_data_calc_crc(nullptr, 5), 0);
}

TEST(FlashCrc, CoversExactlyTheGivenLength) {
    // A CRC without reflection or final xor: a zero byte after data shifts the register by
    // a byte, so a checksum that read one byte too far would differ.
    const std::array<uint8_t, 4> data{0x01, 0x02, 0x03, 0x00};
    EXPECT_NE(al_data_calc_crc(data.data(), 3), al_data_calc_crc(data.data(), 4));
}

TEST(FlashRecords, AnnouncementLayout) {
    std::array<uint8_t, fl::kAnnounceBytes> out;
    // The 0xEE fill exposes any byte that encode leaves unwritten, including the trailing ones
    // that must come out as zero.
    out.fill(0xEE);
    // 1000000 is 0x000F4240, so it appears from offset 4 as 40 42 0F 00, lowest byte first.
    fl::encode(fl::al_announce{2, 7, 1000000}, out);
    const std::array<uint8_t, 12> expected{0x02, 0x00, 0x07, 0x00, 0x40, 0x42,
                                           0x0F, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected);
}

TEST(FlashRecords, EraseLayoutHasNoPadding) {
    std::array<uint8_t, fl::kEraseBytes> out;
    out.fill(0xEE);
    // The first field takes a single byte, so the 32-bit address starts at offset 1. Copying a
    // normally aligned struct would put three filler bytes there. The chunk size follows at offset
    // 5 as FA 03 00 00, which is 1018.
    fl::encode(fl::al_erase{2, 1000000, fl::kChunkBytes}, out);
    const std::array<uint8_t, 13> expected{0x02, 0x40, 0x42, 0x0F, 0x00, 0xFA, 0x03,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected);
}

TEST(FlashRecords, DataInformationBothWays) {
    std::array<uint8_t, fl::kDataInfoBytes> req;
    req.fill(0xEE);
    fl::encode(fl::al_data_info{3, 0, 0, 0}, req);
    std::array<uint8_t, 16> expected{};
    expected[0] = 3;
    EXPECT_EQ(req, expected);

    // The version is at offset 2, the size at 4 and the address at 8, so 00 00 10 00 reads as
    // 0x00100000. Four FF bytes in the size field must decode to kNoData.
    const std::array<uint8_t, 16> reply{0x05, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    const fl::al_data_info info = fl::decode_data_info(reply);
    EXPECT_EQ(info.type, 5);
    EXPECT_EQ(info.version, 0x1234);
    EXPECT_EQ(info.size, fl::kNoData);
    EXPECT_EQ(info.addr, 0x00100000u);
}

TEST(FlashRecords, AcknowledgementAndChunkHeader) {
    // Only the first five bytes carry values: 05 01 00 00 is 0x105, then the status 4. The 0xAA
    // tail must not leak into either field.
    const std::array<uint8_t, 13> ack{0x05, 0x01, 0x00, 0x00, 0x04, 0xAA, 0xAA,
                                      0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const fl::al_ack a = fl::decode_ack(ack);
    EXPECT_EQ(a.next, 0x105u);
    EXPECT_EQ(a.status, 4);

    std::array<uint8_t, fl::kChunkHdrBytes> hdr{};
    fl::encode(fl::al_chunk_hdr{0x31C3, 1018}, hdr);
    const std::array<uint8_t, 6> expected{0xC3, 0x31, 0xFA, 0x03, 0x00, 0x00};
    EXPECT_EQ(hdr, expected);
}

}  // namespace
