// SPDX-License-Identifier: Apache-2.0
// A colour map reduced to what a value-to-colour lookup needs: the reference lookup of one
// millimetre value, its branch-free form, and that form on four lanes, which the vector
// paths use.
// Shared by the image conversions (cmap.cpp) and the pseudo-colour point clouds (pcl.cpp),
// which take it once per image instead of once per pixel.
#pragma once

#include <cmath>
#include <cstdint>

#include <vexa/vexa_cmap.h>
#include "core/vec128.h"

namespace vexa::cmap {

constexpr int32_t kStatusLow = static_cast<int32_t>(ZQ_CMAP_STATUS_LOW);
constexpr int32_t kStatusMid = static_cast<int32_t>(ZQ_CMAP_STATUS_MID);
constexpr int32_t kStatusHigh = static_cast<int32_t>(ZQ_CMAP_STATUS_HIGH);
constexpr uint32_t kColorMid = 0x8000FFu;
constexpr uint32_t kColorHigh = 0xFF0EA9u;

// Slot codes of lookup::slot below 0: the fixed colours, indexed by ~slot.
constexpr int32_t kSlotBlack = -1;
constexpr int32_t kSlotMid = -2;
constexpr int32_t kSlotHigh = -3;
constexpr uint32_t kFixedColors[3] = {0u, kColorMid, kColorHigh};

// A colour word in split form: (palette[index] & keep) | fixed, with keep all ones for a
// palette colour, and keep 0, index 0 and the colour in fixed for black and the status
// colours.
struct split_color {
    int32_t index;
    uint32_t keep;
    uint32_t fixed;
};

// The map reduced to what one lookup needs, taken once per image.
struct lookup {
    const uint32_t *palette;  // null: no palette, everything black
    int32_t size;
    int32_t lo;      // range_min, mm
    int32_t hi = 0;  // range_min + range_max (values up to it still take an entry), clamped
    float scale;     // color_scale
    float cap;       // smallest float whose truncation is >= size: products at or above it
                     // give k = size - trunc(product) <= 0, i.e. entry 0

    explicit lookup(const zq_cmap &m) noexcept
        : palette(m.size > 0 ? m.palette : nullptr),
          size(m.size),
          lo(m.range_min),
          scale(m.color_scale),
          cap(static_cast<float>(m.size)) {
        // range_min + range_max may leave int32. Above: every int32 value is below it.
        // Below: no value is in range, which lo > hi expresses.
        const int64_t sum = static_cast<int64_t>(m.range_min) + m.range_max;
        if (sum > INT32_MAX) {
            hi = INT32_MAX;
        } else if (sum < INT32_MIN) {
            lo = INT32_MAX;
            hi = INT32_MIN;
        } else {
            hi = static_cast<int32_t>(sum);
        }
        if (static_cast<int64_t>(cap) < m.size) cap = std::nextafter(cap, 2.0f * cap);
    }

    bool usable() const noexcept { return palette != nullptr; }

    // Palette index of a millimetre value, or one of the kSlot codes; the reference for
    // every other path. k = size - trunc((value - range_min) * color_scale) clamped to
    // 0..size-1, which is entry 0 for k <= 0 and the last entry for k >= size.
    int32_t slot(int32_t value) const noexcept {
        if (value == kStatusLow) return kSlotBlack;
        if (value == kStatusMid) return kSlotMid;
        if (value == kStatusHigh) return kSlotHigh;
        if (value < lo || value > hi) return kSlotBlack;
        // In range, value - range_min <= hi - lo <= range_max: it fits int32.
        const float prod = static_cast<float>(value - lo) * scale;
        if (!(prod < cap)) return 0;  // k <= 0, and the truncation might not fit
        // prod < cap <= 2^31: the truncation fits and is below size. A negative product
        // (only from a hand-set negative scale) makes k > size, the last entry.
        const int32_t k = size - static_cast<int32_t>(prod > 0.0f ? prod : 0.0f);
        return k > size - 1 ? size - 1 : k;
    }

    // Colour word of a millimetre value; requires usable().
    uint32_t color(int32_t value) const noexcept {
        const int32_t s = slot(value);
        return s >= 0 ? palette[s] : kFixedColors[~s];
    }

    // Whether split() holds for this map: a non-empty range and a palette of at most 2^24
    // entries (then size is exact as a float and equals cap).
    bool splits() const noexcept { return usable() && lo <= hi && size <= (1 << 24); }

    // slot() of a value in split form, without branches: the status and range tests as
    // masks; d = value - range_min wraps, and the range test is the unsigned d > hi - lo;
    // clamping the product to [1, size] before truncating gives k = size - trunc in
    // 0..size-1 directly (products of size and more, and NaN, give 0, products below 1
    // give size - 1). The conversions stay defined in the lanes the masks drop. Requires
    // splits().
    split_color split(int32_t value) const noexcept {
        const uint32_t d = static_cast<uint32_t>(value) - static_cast<uint32_t>(lo);
        const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
        const uint32_t is_mid = value == kStatusMid ? ~0u : 0u;
        const uint32_t is_high = value == kStatusHigh ? ~0u : 0u;
        const uint32_t is_low = value == kStatusLow ? ~0u : 0u;
        const uint32_t outside = d > span ? ~0u : 0u;
        const uint32_t fixed = outside | is_low | is_mid | is_high;
        const float prod = static_cast<float>(static_cast<int32_t>(d)) * scale;
        const float low_clamped = prod < 1.0f ? 1.0f : prod;  // NaN stays NaN
        const float size_f = static_cast<float>(size);
        const float clamped = low_clamped < size_f ? low_clamped : size_f;
        const uint32_t k = static_cast<uint32_t>(size - static_cast<int32_t>(clamped));
        return {static_cast<int32_t>(k & ~fixed), ~fixed,
                (is_mid & kColorMid) | (is_high & kColorHigh)};
    }
};

// lookup::split of the whole millimetres of four distances in metres, on 128-bit vectors:
// the same compares, selects and conversions in the same order, so that every lane is
// split()'s of trunc_i32_or_min(metres x 1000). The map's numbers are broadcast once, held
// by the caller's copy of this object, so that the caller's stores cannot alias them.
// Requires lookup::splits().
struct split4 {
    struct lanes {
        v128::i32x4 index;
        v128::i32x4 keep;
        v128::i32x4 fixed;
    };

    v128::u32x4 lo;
    uint32_t span;
    float scale;
    v128::f32x4 size_f;
    v128::i32x4 size;

    explicit split4(const lookup &l) noexcept
        : lo(v128::u32x4{} + static_cast<uint32_t>(l.lo)),
          span(static_cast<uint32_t>(l.hi) - static_cast<uint32_t>(l.lo)),
          scale(l.scale),
          size_f(v128::f32x4{} + static_cast<float>(l.size)),
          size(v128::i32x4{} + l.size) {}

    lanes operator()(v128::f32x4 metres) const noexcept {
        using v128::f32x4;
        using v128::i32x4;
        using v128::u32x4;
        const i32x4 mm = v128::trunc_i32_or_min(metres * 1000.0f);
        const u32x4 d = reinterpret_cast<u32x4>(mm) - lo;
        const i32x4 is_mid = mm == kStatusMid;
        const i32x4 is_high = mm == kStatusHigh;
        const i32x4 fixed =
            reinterpret_cast<i32x4>(d > span) | (mm == kStatusLow) | is_mid | is_high;
        const f32x4 prod = v128::to_f32(reinterpret_cast<i32x4>(d)) * scale;
        // max_gt(1, prod) is prod < 1 ? 1 : prod, which keeps NaN; min_lt then gives size.
        const f32x4 low_clamped = v128::max_gt(f32x4{} + 1.0f, prod);
        const f32x4 clamped = v128::min_lt(low_clamped, size_f);
        const i32x4 index = (size - v128::trunc_i32(clamped)) & ~fixed;
        return {index, ~fixed,
                (is_mid & static_cast<int32_t>(kColorMid)) |
                    (is_high & static_cast<int32_t>(kColorHigh))};
    }
};

}  // namespace vexa::cmap
