// SPDX-License-Identifier: Apache-2.0
// Colour maps: the jet-style palette, value-to-colour and value-to-gray lookups, and the
// public conversion of float distance images (metres) through the shared map.
#include <vexa/vexa_cmap.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include <vexa/vexa.h>
#include "core/float_to_int.h"
#include "core/log.h"
#include "frame/cmap_lookup.h"

extern "C" {
// Built by vexa_init, released by vexa_uninit; zero (no palette) outside that window.
VEXA_API zq_cmap g_vexa_cmap = {};
}

namespace {

using vexa::cmap::kColorHigh;
using vexa::cmap::kColorMid;
using vexa::cmap::kFixedColors;
using vexa::cmap::kStatusHigh;
using vexa::cmap::kStatusLow;
using vexa::cmap::kStatusMid;
using _lookup = vexa::cmap::lookup;
constexpr uint32_t kWhite = 0xFFFFFFu;

constexpr int32_t kInitRangeMin = 0;     // mm
constexpr int32_t kInitRangeMax = 4000;  // mm

// Metres to whole millimetres, the product taken in float.
inline int32_t _to_mm(float metres) noexcept {
    return vexa::trunc_i32_or_min(metres * 1000.0f);
}

// One palette channel: computed in double, rounded to float, truncated, low 8 bits kept.
inline uint32_t _channel(double x) noexcept {
    return static_cast<uint32_t>(vexa::trunc_i32_or_min(static_cast<float>(x))) & 0xFFu;
}

// Palette entry i of size: ramps over v in [-0.25, 0.75). Blue rises and falls first, green
// spans the middle, red ends high; the ramps are deliberately of unequal width, so entry 0
// is dark blue (far) and the last entry dark red (near).
uint32_t _palette_entry(int32_t i, int32_t size) noexcept {
    const float t = static_cast<float>(i) / static_cast<float>(size);
    const double v = static_cast<float>(t - 0.25f);

    double r = 0.0;
    if (v >= 0.125 && v < 0.375) {
        r = (v - 0.125) * 255.0 * 4.0 + 0.0;
    } else if (v >= 0.375 && v < 0.625) {
        r = 255.0;
    } else if (v >= 0.625 && v < 1.125) {
        r = ((v - 0.625) * -255.0) * 2.0 + 255.0;
    }

    double g = 0.0;
    if (v >= -0.125 && v < 0.125) {
        g = (v + 0.125) * 255.0 * 4.0 + 0.0;
    } else if (v >= 0.125 && v < 0.375) {
        g = 255.0;
    } else if (v >= 0.375 && v < 0.75) {
        g = ((v - 0.375) * -255.0) / 0.375 + 255.0;
    }

    double b = 0.0;
    if (v >= -0.375 && v < -0.125) {
        b = (v + 0.375) * 255.0 * 4.0 + 0.0;
    } else if (v >= -0.125 && v < 0.125) {
        b = 255.0;
    } else if (v >= 0.125 && v < 0.375) {
        b = ((v - 0.125) * -255.0) * 4.0 + 255.0;
    }

    return _channel(r) | (_channel(g) << 8) | (_channel(b) << 16);
}

// An image conversion runs over chunks of kChunk pixels in stages. The first, the plan,
// leaves each pixel's colour in split form, so that the palette reads after it are
// branch-free: colour = (palette[index] & keep) | fixed, with keep all ones for a palette
// colour, and keep 0, index 0 and the colour in fixed for black and the status colours.
constexpr int32_t kChunk = 256;  // pixels per chunk; the plan lives on the stack (3 KiB)
struct _plan {
    int32_t index[kChunk];
    uint32_t keep[kChunk];
    uint32_t fixed[kChunk];
};

// Plans pixel i of a chunk from src (metres) by _lookup::slot: the reference, and the path of
// the maps the vector stages do not take.
inline void _plan_one(_plan &plan, int32_t i, float src, const _lookup &lut) noexcept {
    const int32_t s = lut.slot(_to_mm(src));
    plan.index[i] = s >= 0 ? s : 0;
    plan.keep[i] = s >= 0 ? 0xFFFFFFFFu : 0u;
    plan.fixed[i] = s >= 0 ? 0u : kFixedColors[~s];
}

enum class _layout { rgb24, word32, bgr24 };

// --- the chunk path ----------------------------------------------------------------------------
//
// Four pixels per step on the 128-bit vectors of core/vec128.h (SSE2 on x86-64, NEON on ARM64,
// four scalar lanes elsewhere), with a shim of its own for the packing of 3-byte pixels. Every
// processor runs it: an SSE2 twin of it was faster by a few per cent only.
using _v4f = vexa::v128::f32x4;
using _v4i = vexa::v128::i32x4;
using _v4u = vexa::v128::u32x4;
using vexa::v128::load;

// The plan of a whole chunk from src (metres): lookup::split on four lanes at a time, the
// same compares, selects and conversions in the same order, so every lane is split()'s.
void _plan_chunk(_plan &__restrict plan, const float *__restrict src, const _lookup &lut) noexcept {
    const vexa::cmap::split4 split(lut);
    for (int32_t i = 0; i < kChunk; i += 4) {
        const vexa::cmap::split4::lanes c = split(load<_v4f>(src + i));
        std::memcpy(plan.index + i, &c.index, sizeof c.index);
        std::memcpy(plan.keep + i, &c.keep, sizeof c.keep);
        std::memcpy(plan.fixed + i, &c.fixed, sizeof c.fixed);
    }
}

#if defined(__SSE2__)
// Four colour words (bytes 0..2 of a lane the pixel's bytes in order, byte 3 zero) packed into
// bytes 0..11 of the vector, bytes 12..15 zero.
inline __m128i _pack12_sse2(__m128i c) noexcept {
    // In each 64-bit half: c0 | c1 << 24, six bytes.
    const __m128i pairs =
        _mm_or_si128(_mm_and_si128(c, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF)),
                     _mm_and_si128(_mm_srli_epi64(c, 8),
                                   _mm_set_epi32(0x0000FFFF, static_cast<int>(0xFF000000u),
                                                 0x0000FFFF, static_cast<int>(0xFF000000u))));
    // Bytes 0..5 from the low half, 6..11 from the high half.
    return _mm_or_si128(_mm_and_si128(pairs, _mm_set_epi32(0, 0, 0x0000FFFF, -1)),
                        _mm_and_si128(_mm_srli_si128(pairs, 2),
                                      _mm_set_epi32(0, -1, static_cast<int>(0xFFFF0000u), 0)));
}
#endif

// Four colour words of the 3-byte layouts as the four little-endian words their 12 bytes
// make, the fourth word zero. Every four pixels make three words: c0 | c1 << 24,
// c1 >> 8 | c2 << 16, c2 >> 16 | c3 << 8.
inline _v4u _pack12(_v4u c) noexcept {
#if defined(__SSE2__)
    return reinterpret_cast<_v4u>(_pack12_sse2(reinterpret_cast<__m128i>(c)));
#elif defined(__ARM_NEON) && defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN)
    // Table indices of 16 and more give zero bytes.
    const uint8x16_t order = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 16, 16, 16};
    return reinterpret_cast<_v4u>(vqtbl1q_u8(reinterpret_cast<uint8x16_t>(c), order));
#else
    return _v4u{c[0] | (c[1] << 24), (c[1] >> 8) | (c[2] << 16), (c[2] >> 16) | (c[3] << 8), 0u};
#endif
}

// The first `bytes` bytes of the little-endian words w at out: one store on a little-endian
// host.
inline void _store_words(uint8_t *out, _v4u w, size_t bytes) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        for (int k = 0; k < 4; ++k)
            w[k] = __builtin_bswap32(w[k]);
    }
    std::memcpy(out, &w, bytes);
}

// Bytes per chunk of layout L: 3 or 4 per pixel.
template <_layout L>
constexpr int32_t kChunkBytes = (L == _layout::word32 ? 4 : 3) * kChunk;

// Pixels i..i+3 of a planned chunk as the little-endian words of their bytes in layout L:
// four table reads, the plan's masks applied on the vector, the words 0x00BBGGRR swapped to
// 0x00RRGGBB for BGR24, and for the 3-byte layouts packed into three words.
template <_layout L>
inline _v4u _colors4(const _plan &plan, int32_t i, const uint32_t *palette) noexcept {
    const _v4u p = {palette[plan.index[i]], palette[plan.index[i + 1]], palette[plan.index[i + 2]],
                    palette[plan.index[i + 3]]};
    _v4u c = (p & load<_v4u>(plan.keep + i)) | load<_v4u>(plan.fixed + i);
    if constexpr (L == _layout::bgr24)
        c = ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
    if constexpr (L == _layout::word32) return c;
    return _pack12(c);
}

// The colours of a planned chunk into the kChunkBytes<L> bytes at out, four pixels a step.
// The 3-byte layouts store 16 bytes a step, the last 4 overwritten by the next step, and
// just the 12 at the chunk's end.
template <_layout L>
void _emit_chunk(uint8_t *__restrict out, const _plan &__restrict plan,
                 const uint32_t *__restrict palette) noexcept {
    constexpr int32_t step_bytes = L == _layout::word32 ? 16 : 12;
    int32_t i = 0;
    for (; i < kChunk - 4; i += 4, out += step_bytes)
        _store_words(out, _colors4<L>(plan, i, palette), 16);
    _store_words(out, _colors4<L>(plan, i, palette), step_bytes);
}

// One whole chunk of pixels from src into the kChunkBytes<L> bytes at out.
template <_layout L>
void _convert_chunk(uint8_t *out, const float *src, const _lookup &lut, bool vector_plan) noexcept {
    _plan plan;
    if (vector_plan) {
        _plan_chunk(plan, src, lut);
    } else {
        for (int32_t i = 0; i < kChunk; ++i)
            _plan_one(plan, i, src[i], lut);
    }
    _emit_chunk<L>(out, plan, lut.palette);
}

// Converts n pixels (n >= 1) into dst, n * bytes-per-pixel bytes, in whole chunks; requires
// lut.usable(). An image of a chunk or more ends on a whole chunk that overlaps the one before
// (the pixels both cover get the same bytes twice); a shorter one is padded into a local
// chunk whose first n pixels are copied out.
template <_layout L>
void _convert(uint8_t *dst, const float *src, int32_t n, const _lookup &lut) noexcept {
    constexpr size_t bpp = L == _layout::word32 ? 4 : 3;
    const bool vector_plan = lut.splits();
    if (n < kChunk) {
        float padded[kChunk] = {};
        uint8_t out[kChunkBytes<L>];
        std::memcpy(padded, src, static_cast<size_t>(n) * sizeof(float));
        _convert_chunk<L>(out, padded, lut, vector_plan);
        std::memcpy(dst, out, static_cast<size_t>(n) * bpp);
        return;
    }
    const int32_t whole = n - n % kChunk;
    for (int32_t base = 0; base < whole; base += kChunk)
        _convert_chunk<L>(dst + static_cast<size_t>(base) * bpp, src + base, lut, vector_plan);
    if (whole < n) {
        const int32_t base = n - kChunk;
        _convert_chunk<L>(dst + static_cast<size_t>(base) * bpp, src + base, lut, vector_plan);
    }
}

}  // namespace

extern "C" {

int32_t zq_cmap_init(zq_cmap *cmap, int32_t size) {
    if (cmap == nullptr) return 0;
    cmap->range_min = kInitRangeMin;
    cmap->range_max = kInitRangeMax;
    cmap->gray_scale = 255.0f / static_cast<float>(kInitRangeMax - kInitRangeMin);
    // Until the palette exists the map is empty: size 0, no palette, everything black.
    cmap->size = 0;
    cmap->color_scale = 0.0f;
    cmap->palette = nullptr;

    uint32_t *palette = size > 0 ? new (std::nothrow) uint32_t[static_cast<size_t>(size)] : nullptr;
    if (palette == nullptr) {
        ZQ_ERR("[%s] palette of %d entries not allocated\n", "zq_cmap_init", size);
        return 0;
    }
    for (int32_t i = 0; i < size; ++i)
        palette[i] = _palette_entry(i, size);

    cmap->size = size;
    cmap->color_scale =
        static_cast<float>(size) / static_cast<float>(kInitRangeMax - kInitRangeMin);
    cmap->palette = palette;
    return 1;
}

void zq_cmap_uninit(zq_cmap *cmap) {
    if (cmap == nullptr) return;
    delete[] cmap->palette;
    cmap->palette = nullptr;
}

void zq_cmap_set_range(zq_cmap *cmap, int32_t a, int32_t b) {
    if (cmap == nullptr) return;
    if (a == b) {
        // No span to divide by: the range stays, the scales become per-unit.
        cmap->color_scale = static_cast<float>(cmap->size) / 1.0f;
        cmap->gray_scale = 255.0f;
        return;
    }
    // |b - a| reaches 2^32 - 1, beyond int32.
    const int64_t d = b > a ? static_cast<int64_t>(b) - a : static_cast<int64_t>(a) - b;
    cmap->range_min = a < b ? a : b;
    cmap->range_max = a < b ? b : a;
    const float d_f = static_cast<float>(d);
    cmap->gray_scale = 255.0f / d_f;
    cmap->color_scale = static_cast<float>(cmap->size) / d_f;
}

uint32_t zq_cmap_get_color(const zq_cmap *cmap, int32_t value) {
    if (cmap == nullptr) return 0;
    const _lookup lut(*cmap);
    return lut.usable() ? lut.color(value) : 0u;
}

uint32_t zq_cmap_get_gray(const zq_cmap *cmap, int32_t value) {
    if (cmap == nullptr) return 0;
    if (value == kStatusMid) return kColorMid;
    if (value == kStatusHigh) return kColorHigh;
    if (value > cmap->range_max) return kWhite;
    if (value < cmap->range_min) return 0;
    const float prod =
        static_cast<float>(static_cast<int64_t>(value) - cmap->range_min) * cmap->gray_scale;
    // After an equal set_range the scale is 255 per unit and the product can leave int32;
    // it then truncates to INT32_MIN, whose low byte is 0.
    const uint32_t level = static_cast<uint32_t>(vexa::trunc_i32_or_min(prod)) & 0xFFu;
    return level | (level << 8) | (level << 16);
}

int32_t vexa_cmap_float(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                        vexa_cmap_pix outfmt, float range_min, float range_max) {
    // The range stays on the shared map after the call: pseudo-colour point clouds use it.
    zq_cmap_set_range(&g_vexa_cmap, _to_mm(range_min), _to_mm(range_max));

    int32_t bpp = 0;
    switch (outfmt) {
        case VEXA_CMAP_PIX_RGB24:
        case VEXA_CMAP_PIX_BGR24:
            bpp = 3;
            break;
        case VEXA_CMAP_PIX_WORD32:
            bpp = 4;
            break;
        default:
            return 0;
    }
    if (dst == nullptr || src == nullptr || dst_len <= 0 || src_len <= 0) return 0;
    const int32_t n = dst_len / bpp < src_len ? dst_len / bpp : src_len;
    if (n <= 0) return 0;

    const _lookup lut(g_vexa_cmap);
    if (!lut.usable()) {
        // No palette (never built, or its allocation failed): every pixel is black.
        std::memset(dst, 0, static_cast<size_t>(n) * static_cast<size_t>(bpp));
        return n;
    }
    switch (outfmt) {
        case VEXA_CMAP_PIX_RGB24:
            _convert<_layout::rgb24>(dst, src, n, lut);
            break;
        case VEXA_CMAP_PIX_WORD32:
            _convert<_layout::word32>(dst, src, n, lut);
            break;
        default:
            _convert<_layout::bgr24>(dst, src, n, lut);
            break;
    }
    return n;
}

}  // extern "C"
