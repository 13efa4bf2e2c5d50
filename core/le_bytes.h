// SPDX-License-Identifier: Apache-2.0
// Little-endian field access for wire and file formats. Every multi-byte field the camera
// sends or a file holds goes through these, never through a cast onto a packed struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::le {

inline uint16_t get_u16(std::span<const uint8_t> b, size_t off) noexcept {
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

inline uint32_t get_u32(std::span<const uint8_t> b, size_t off) noexcept {
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
           (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

inline int16_t get_i16(std::span<const uint8_t> b, size_t off) noexcept {
    return static_cast<int16_t>(get_u16(b, off));
}

inline void put_u16(std::span<uint8_t> b, size_t off, uint16_t v) noexcept {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void put_u32(std::span<uint8_t> b, size_t off, uint32_t v) noexcept {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
    b[off + 2] = static_cast<uint8_t>(v >> 16);
    b[off + 3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace vexa::le
