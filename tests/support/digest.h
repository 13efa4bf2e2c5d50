// SPDX-License-Identifier: Apache-2.0
// Digests of kernel results that stand for reference outputs made on x86-64: a test computes
// a kernel's results from fixed inputs on whatever processor it runs and compares their
// digest with the one recorded on x86-64, so a build for another processor (or byte order)
// that differs in a single bit fails. Inputs for such tests come from integer arithmetic
// only (no libm, whose last bits may differ between processors).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa_test {

// 64-bit FNV-1a over values fed as little-endian bytes, whatever the host's byte order.
class digest {
public:
    void bytes(std::span<const uint8_t> b) {
        for (const uint8_t v : b)
            byte(v);
    }
    void u32(uint32_t v) {
        for (int k = 0; k < 4; ++k)
            byte(v >> (8 * k));
    }
    void u16s(std::span<const uint16_t> v) {
        for (const uint16_t x : v) {
            byte(x);
            byte(x >> 8);
        }
    }
    void floats(std::span<const float> v) {
        for (const float x : v)
            u32(std::bit_cast<uint32_t>(x));
    }
    uint64_t value() const { return h_; }

private:
    void byte(uint32_t v) {
        h_ ^= v & 0xFFu;
        h_ *= 0x100000001B3ull;
    }
    uint64_t h_ = 0xCBF29CE484222325ull;
};

// A small deterministic generator (64-bit LCG, high bits): the same numbers on every
// processor and standard library.
class lcg {
public:
    explicit lcg(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s_ >> 32);
    }
    // Uniform in [lo, hi] (hi - lo below 2^32), up to a negligible bias.
    int32_t in(int32_t lo, int32_t hi) {
        const uint64_t span = static_cast<uint64_t>(int64_t{hi} - lo) + 1;
        return static_cast<int32_t>(lo + static_cast<int64_t>((next() * span) >> 32));
    }

private:
    uint64_t s_;
};

}  // namespace vexa_test
