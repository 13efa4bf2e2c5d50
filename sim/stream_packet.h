// SPDX-License-Identifier: Apache-2.0
// The camera-side encoding of the bulk image stream: the 36-byte stream header with its
// Fletcher-16, and the payload word sum. Header-only and free of umockdev, so that fuzzers,
// benchmarks and test builders share the one encoding the virtual camera sends.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/le_bytes.h"

namespace vexa_sim {

inline constexpr size_t kStreamHdrBytes = 36;
inline constexpr uint8_t kStreamSync0 = 0xFB;  // byte 0; a test-pattern payload never holds it
inline constexpr uint8_t kStreamSync1 = 0x98;
inline constexpr uint8_t kStreamFlagFrameStart = 0x01;  // flags A bit 0: payload starts a frame
inline constexpr uint8_t kStreamFlagDataSum = 0x01;     // flags B bit 0: data checksum present

// Largest values a receiver accepts in a header; a packet beyond them is rejected whole.
inline constexpr uint32_t kStreamMaxLen = 0xFFFFF;      // payload bytes of one packet
inline constexpr uint32_t kStreamMaxFrlen = 0x7FFFFFF;  // bytes of one frame
inline constexpr uint16_t kStreamMaxFrfmt = 0x3FF;

// Every field of one stream header as the camera sends it (wire order).
struct stream_hdr {
    uint16_t sidx = 0;   ///< packet sequence number, +1 per packet modulo 65536
    uint32_t len = 0;    ///< payload bytes after the header
    uint32_t frlen = 0;  ///< bytes of the frame the payload starts or continues
    uint16_t fridx = 0;  ///< index of that frame (of the first one, in a multi-frame packet)
    uint16_t frfmt = 0;
    uint16_t width = 0;       ///< pixels
    uint16_t height = 0;      ///< pixels
    int16_t sensor_temp = 0;  ///< tenths of a degree Celsius
    uint16_t ib_temp = 0;     ///< tenths of a degree Celsius
    uint32_t extra = 0;
    uint32_t data_sum = 0;  ///< payload word sum, meaningful with kStreamFlagDataSum
    uint8_t flags_a = 0;
    uint8_t flags_b = 0;
};

// Fletcher-16 with both sums starting at 0; the header carries it over its bytes 0..33.
inline uint16_t stream_fletcher16(std::span<const uint8_t> bytes) {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (uint8_t b : bytes) {
        s1 = (s1 + b) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint16_t>(s1 + 256 * s2);
}

// Sum modulo 2^32 of the whole little-endian 32-bit words of the bytes (1..3 trailing bytes
// are not added): the data checksum of a payload. A receiver sums per input chunk, so the
// value matches only while chunk boundaries fall on 4-byte payload offsets, which the
// camera's packet and transfer sizes (multiples of 4) keep.
inline uint32_t stream_word_sum(std::span<const uint8_t> bytes) {
    const size_t words = bytes.size() / 4;
    if constexpr (std::endian::native == std::endian::little) {
        // The camera sums every payload it sends: word loads into independent sums keep
        // this at memory speed, where byte assembly is several times slower.
        uint32_t s[4] = {0, 0, 0, 0};
        size_t i = 0;
        for (; i + 4 <= words; i += 4) {
            uint32_t w[4];
            std::memcpy(w, bytes.data() + 4 * i, sizeof w);
            for (int k = 0; k < 4; ++k)
                s[k] += w[k];
        }
        for (; i < words; ++i) {
            uint32_t w = 0;
            std::memcpy(&w, bytes.data() + 4 * i, 4);
            s[0] += w;
        }
        return s[0] + s[1] + s[2] + s[3];
    } else {
        uint32_t sum = 0;
        for (size_t i = 0; i < words; ++i)
            sum += vexa::le::get_u32(bytes, 4 * i);
        return sum;
    }
}

// Encodes the header with its Fletcher-16; hdr_sum_xor != 0 corrupts the stored checksum.
inline std::array<uint8_t, kStreamHdrBytes> encode_stream_hdr(const stream_hdr &h,
                                                              uint16_t hdr_sum_xor = 0) {
    std::array<uint8_t, kStreamHdrBytes> b{};
    const std::span<uint8_t> s(b);
    b[0] = kStreamSync0;
    b[1] = kStreamSync1;
    vexa::le::put_u16(s, 2, h.sidx);
    vexa::le::put_u32(s, 4, h.len);
    vexa::le::put_u32(s, 8, h.frlen);
    vexa::le::put_u16(s, 12, h.fridx);
    vexa::le::put_u16(s, 14, h.frfmt);
    vexa::le::put_u16(s, 16, h.width);
    vexa::le::put_u16(s, 18, h.height);
    vexa::le::put_u16(s, 20, static_cast<uint16_t>(h.sensor_temp));
    vexa::le::put_u16(s, 22, h.ib_temp);
    vexa::le::put_u32(s, 24, h.extra);
    vexa::le::put_u32(s, 28, h.data_sum);
    b[32] = h.flags_a;
    b[33] = h.flags_b;
    const uint16_t sum = stream_fletcher16(s.first(34));
    vexa::le::put_u16(s, 34, static_cast<uint16_t>(sum ^ hdr_sum_xor));
    return b;
}

}  // namespace vexa_sim
