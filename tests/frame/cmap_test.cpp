// SPDX-License-Identifier: Apache-2.0
// Colour map tests: palette entries, the millimetre lookups of zq_cmap_*, and the float
// image conversion of vexa_cmap_float over the shared map.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>

namespace {

constexpr int32_t kSize = 30000;
constexpr uint32_t kMid = 0x8000FFu;
constexpr uint32_t kHigh = 0xFF0EA9u;

// A private map for the zq_cmap_* cases.
class CmapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zq_cmap_init(&map_, kSize), 1); }
    void TearDown() override { zq_cmap_uninit(&map_); }

    uint32_t entry(int32_t k) const { return map_.palette[k]; }
    uint32_t last() const { return map_.palette[kSize - 1]; }

    zq_cmap map_{};
};

TEST_F(CmapTest, InitSetsDefaultRangeAndScales) {
    EXPECT_EQ(map_.size, kSize);
    EXPECT_EQ(map_.range_min, 0);
    EXPECT_EQ(map_.range_max, 4000);
    EXPECT_EQ(map_.color_scale, 7.5f);
    EXPECT_EQ(map_.gray_scale, 0.06375f);
    ASSERT_NE(map_.palette, nullptr);
}

// Colour words: red in bits 0-7, blue in 16-23, so 7F0000 is dark blue.
TEST_F(CmapTest, PaletteTellingEntries) {
    struct Case {
        int32_t index;
        uint32_t word;
    };
    const Case cases[] = {
        {0, 0x7F0000},     {3750, 0xFF0000},  {7500, 0xFF7F00},
        {11250, 0xFFFF00}, {15000, 0x7FFF7F}, {18750, 0x00FFFF},
        {22500, 0x00AAFF}, {26250, 0x0055FF}, {29999, 0x0000BF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(entry(c.index), c.word) << "entry " << c.index;
    }
}

TEST_F(CmapTest, PaletteTopByteIsZero) {
    for (int32_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(entry(i) >> 24, 0u) << "entry " << i;
    }
}

TEST_F(CmapTest, DefaultMapColours) {
    struct Case {
        int32_t mm;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0x0000BF},     // range_min: last entry, dark red
        {4000, 0x7F0000},  // range_max: entry 0, dark blue
        {2000, 0x7FFF7F},  // middle: entry 15000
        {4001, 0},         // beyond range_min + range_max
        {-1, 0},           // below range_min
        {65300, 0},        // status colours win over the range
        {65400, kMid},    {65500, kHigh},
        {65399, 0},  // neighbours of the codes are ordinary (out of range) values
        {65501, 0},       {INT32_MIN, 0},
        {INT32_MAX, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zq_cmap_get_color(&map_, c.mm), c.expected) << c.mm << " mm";
    }
}

// Values above range_max up to range_min + range_max take entry 0.
TEST_F(CmapTest, UpperLimitIsSumOfRangeEnds) {
    zq_cmap_set_range(&map_, 1000, 5000);
    EXPECT_EQ(zq_cmap_get_color(&map_, 1000), last());
    EXPECT_EQ(zq_cmap_get_color(&map_, 5000), entry(0));
    EXPECT_EQ(zq_cmap_get_color(&map_, 6000), entry(0));
    EXPECT_EQ(zq_cmap_get_color(&map_, 6001), 0u);
    EXPECT_EQ(zq_cmap_get_color(&map_, 999), 0u);
}

TEST_F(CmapTest, StatusCodesKeepColoursInsideRange) {
    zq_cmap_set_range(&map_, 60000, 70000);
    EXPECT_EQ(zq_cmap_get_color(&map_, 65300), 0u);
    EXPECT_EQ(zq_cmap_get_color(&map_, 65400), kMid);
    EXPECT_EQ(zq_cmap_get_color(&map_, 65500), kHigh);
    EXPECT_NE(zq_cmap_get_color(&map_, 65450), 0u);
}

TEST_F(CmapTest, SetRangeIsOrderIndependent) {
    struct Case {
        int32_t a, b;
        int32_t lo, hi;
    };
    const Case cases[] = {
        {1000, 5000, 1000, 5000},
        {-300, 200, -300, 200},
        {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},  // span 2^32 - 1, beyond int32
        {0, 1, 0, 1},
    };
    for (const Case &c : cases) {
        zq_cmap fwd = map_;
        zq_cmap rev = map_;
        zq_cmap_set_range(&fwd, c.a, c.b);
        zq_cmap_set_range(&rev, c.b, c.a);
        const float span = static_cast<float>(static_cast<int64_t>(c.hi) - c.lo);
        for (const zq_cmap *m : {&fwd, &rev}) {
            EXPECT_EQ(m->range_min, c.lo);
            EXPECT_EQ(m->range_max, c.hi);
            EXPECT_EQ(m->color_scale, static_cast<float>(kSize) / span);
            EXPECT_EQ(m->gray_scale, 255.0f / span);
        }
    }
}

TEST_F(CmapTest, EqualEndsKeepRangeAndScalePerUnit) {
    zq_cmap_set_range(&map_, 1000, 5000);
    zq_cmap_set_range(&map_, 7000, 7000);
    EXPECT_EQ(map_.range_min, 1000);
    EXPECT_EQ(map_.range_max, 5000);
    EXPECT_EQ(map_.color_scale, static_cast<float>(kSize));
    EXPECT_EQ(map_.gray_scale, 255.0f);
    // One unit above range_min already runs off the palette's far end.
    EXPECT_EQ(zq_cmap_get_color(&map_, 1000), last());
    EXPECT_EQ(zq_cmap_get_color(&map_, 1001), entry(0));
}

// Products far beyond int32 (wide range, then per-unit scale) still mean "far": entry 0.
TEST_F(CmapTest, HugeProductsLandOnEntryZero) {
    zq_cmap_set_range(&map_, 0, 2000000000);
    zq_cmap_set_range(&map_, 5, 5);
    EXPECT_EQ(zq_cmap_get_color(&map_, 1900000000), entry(0));
    EXPECT_EQ(zq_cmap_get_color(&map_, 2000000000), entry(0));
}

// range_min + range_max and value - range_min leave int32 at the ends of the range.
TEST_F(CmapTest, ExtremeRangesDoNotOverflow) {
    zq_cmap_set_range(&map_, 2000000000, 2100000000);
    EXPECT_EQ(zq_cmap_get_color(&map_, 2000000000), last());
    EXPECT_EQ(zq_cmap_get_color(&map_, INT32_MAX), entry(0));

    zq_cmap_set_range(&map_, INT32_MIN, INT32_MAX);
    EXPECT_EQ(zq_cmap_get_color(&map_, INT32_MIN), last());
    EXPECT_EQ(zq_cmap_get_color(&map_, -1), entry(kSize / 2));
    EXPECT_EQ(zq_cmap_get_color(&map_, 0), 0u);  // above range_min + range_max = -1
}

TEST_F(CmapTest, GrayLevels) {
    struct Case {
        int32_t mm;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0x000000},    {2000, 0x7F7F7F},   // 127.5 truncated
        {4000, 0xFFFFFF}, {4001, 0xFFFFFF},   // above range_max: white
        {-1, 0x000000},   {65300, 0xFFFFFF},  // no colour of its own for 65300
        {65400, kMid},    {65500, kHigh},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zq_cmap_get_gray(&map_, c.mm), c.expected) << c.mm << " mm";
    }
}

TEST_F(CmapTest, GrayKeepsLowEightBits) {
    zq_cmap_set_range(&map_, 0, 2000000000);
    zq_cmap_set_range(&map_, 9, 9);  // 255 per unit over 0..2e9
    EXPECT_EQ(zq_cmap_get_gray(&map_, 1), 0xFFFFFFu);
    EXPECT_EQ(zq_cmap_get_gray(&map_, 2), 0xFEFEFEu);  // 510 & 0xFF
    // 1.9e9 * 255 does not fit int32: converts to INT32_MIN, low byte 0.
    EXPECT_EQ(zq_cmap_get_gray(&map_, 1900000000), 0u);
}

TEST(CmapLifecycle, EmptyMapColoursBlackWithoutPalette) {
    for (const int32_t size : {0, -1, INT32_MIN}) {
        zq_cmap map{};
        EXPECT_EQ(zq_cmap_init(&map, size), 0);
        EXPECT_EQ(map.size, 0);
        EXPECT_EQ(map.palette, nullptr);
        EXPECT_EQ(map.range_max, 4000);
        for (const int32_t mm : {0, 2000, 4000, 65400, 65500}) {
            EXPECT_EQ(zq_cmap_get_color(&map, mm), 0u) << mm;
        }
        zq_cmap_set_range(&map, 3, 3);
        EXPECT_EQ(zq_cmap_get_color(&map, 3), 0u);
        zq_cmap_uninit(&map);
    }
}

TEST(CmapLifecycle, UninitClearsPaletteAndLeavesMapBlack) {
    zq_cmap map{};
    ASSERT_EQ(zq_cmap_init(&map, 16), 1);
    zq_cmap_uninit(&map);
    EXPECT_EQ(map.palette, nullptr);
    EXPECT_EQ(zq_cmap_get_color(&map, 2000), 0u);
    zq_cmap_uninit(&map);  // twice is harmless
}

TEST(CmapLifecycle, NullMapIsIgnored) {
    EXPECT_EQ(zq_cmap_init(nullptr, 10), 0);
    zq_cmap_uninit(nullptr);
    zq_cmap_set_range(nullptr, 1, 2);
    EXPECT_EQ(zq_cmap_get_color(nullptr, 1), 0u);
    EXPECT_EQ(zq_cmap_get_gray(nullptr, 1), 0u);
}

// vexa_cmap_float works on the shared map, built here as vexa_init builds it.
class CmapFloatTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zq_cmap_init(&g_vexa_cmap, kSize), 1); }
    void TearDown() override { zq_cmap_uninit(&g_vexa_cmap); }

    static uint32_t entry(int32_t k) { return g_vexa_cmap.palette[k]; }

    // Converts src to colour words through the WORD32 layout.
    static std::vector<uint32_t> words(const std::vector<float> &src, float lo, float hi) {
        std::vector<uint8_t> out(src.size() * 4, 0xCC);
        const int32_t n =
            vexa_cmap_float(out.data(), static_cast<int32_t>(out.size()), src.data(),
                            static_cast<int32_t>(src.size()), VEXA_CMAP_PIX_WORD32, lo, hi);
        EXPECT_EQ(n, static_cast<int32_t>(src.size()));
        std::vector<uint32_t> w(src.size());
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = static_cast<uint32_t>(out[4 * i]) |
                   (static_cast<uint32_t>(out[4 * i + 1]) << 8) |
                   (static_cast<uint32_t>(out[4 * i + 2]) << 16) |
                   (static_cast<uint32_t>(out[4 * i + 3]) << 24);
        }
        return w;
    }
};

TEST_F(CmapFloatTest, RangeInMetresStaysOnSharedMap) {
    const auto w = words({1.0f, 5.0f, 5.5f, 6.5f, 0.5f}, 1.0f, 5.0f);
    EXPECT_EQ(w[0], entry(kSize - 1));
    EXPECT_EQ(w[1], entry(0));
    EXPECT_EQ(w[2], entry(0));  // within range_min + range_max: coloured like 5.0
    EXPECT_EQ(w[3], 0u);        // beyond it: black
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(g_vexa_cmap.range_min, 1000);
    EXPECT_EQ(g_vexa_cmap.range_max, 5000);
    EXPECT_EQ(g_vexa_cmap.color_scale, static_cast<float>(kSize) / 4000.0f);
}

TEST_F(CmapFloatTest, StatusMarkers) {
    const std::vector<float> markers = {65.3f, 65.4f, 65.5f};
    // Also with a range that contains the markers: the status colours come first.
    for (const auto &[lo, hi] : {std::pair{0.0f, 4.0f}, std::pair{0.0f, 70.0f}}) {
        const auto w = words(markers, lo, hi);
        EXPECT_EQ(w[0], 0u) << hi;
        EXPECT_EQ(w[1], kMid) << hi;
        EXPECT_EQ(w[2], kHigh) << hi;
    }
}

TEST_F(CmapFloatTest, UnconvertibleValuesAreBlack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto w = words({nan, inf, -inf, 3.0e6f, -3.0e6f, 2147484.0f}, -1.0f, 9.0f);
    for (size_t i = 0; i < w.size(); ++i)
        EXPECT_EQ(w[i], 0u) << "pixel " << i;
}

TEST_F(CmapFloatTest, PixelCountAndBounds) {
    struct Case {
        vexa_cmap_pix fmt;
        int32_t dst_len;
        int32_t src_len;
        int32_t expected;
    };
    const Case cases[] = {
        {VEXA_CMAP_PIX_RGB24, 10, 8, 3},
        {VEXA_CMAP_PIX_BGR24, 10, 8, 3},
        {VEXA_CMAP_PIX_WORD32, 10, 8, 2},
        {VEXA_CMAP_PIX_WORD32, 32, 8, 8},
        {VEXA_CMAP_PIX_RGB24, 32, 5, 5},
        {VEXA_CMAP_PIX_RGB24, 2, 8, 0},
        {VEXA_CMAP_PIX_RGB24, -3, 8, 0},
        {VEXA_CMAP_PIX_WORD32, 32, -1, 0},
        {VEXA_CMAP_PIX_RGB24, 32, 0, 0},
        {3, 32, 8, 0},
        {-1, 32, 8, 0},
        // Longer runs: whole groups of pixels, then a ragged end right at dst_len.
        {VEXA_CMAP_PIX_RGB24, 113, 100, 37},
        {VEXA_CMAP_PIX_BGR24, 111, 100, 37},
        {VEXA_CMAP_PIX_WORD32, 151, 100, 37},
        {VEXA_CMAP_PIX_RGB24, 400, 33, 33},
        // Runs of several hundred pixels, which the conversion takes in whole chunks, the
        // last overlapping the one before: the bytes after the last pixel stay untouched.
        {VEXA_CMAP_PIX_RGB24, 3 * 257 + 2, 600, 257},
        {VEXA_CMAP_PIX_BGR24, 3 * 512, 600, 512},
        {VEXA_CMAP_PIX_WORD32, 4 * 300 + 3, 600, 300},
        {VEXA_CMAP_PIX_RGB24, 3000, 600, 600},
    };
    std::vector<float> src(600);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = 0.5f + 0.006f * static_cast<float>(i);
    for (const Case &c : cases) {
        std::vector<uint8_t> out(3000, 0xCC);
        EXPECT_EQ(vexa_cmap_float(out.data(), c.dst_len, src.data(), c.src_len, c.fmt, 0.0f, 4.0f),
                  c.expected)
            << "fmt " << c.fmt << " dst_len " << c.dst_len << " src_len " << c.src_len;
        const size_t written =
            static_cast<size_t>(c.expected) * (c.fmt == VEXA_CMAP_PIX_WORD32 ? 4u : 3u);
        for (size_t i = written; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xCC) << "byte " << i << " written, fmt " << c.fmt;
        }
    }
}

TEST_F(CmapFloatTest, UnknownLayoutStillSetsRange) {
    uint8_t out[8] = {};
    const float src[2] = {1.0f, 2.0f};
    EXPECT_EQ(vexa_cmap_float(out, 8, src, 2, 7, 0.5f, 2.5f), 0);
    EXPECT_EQ(g_vexa_cmap.range_min, 500);
    EXPECT_EQ(g_vexa_cmap.range_max, 2500);
}

TEST_F(CmapFloatTest, NullBuffersConvertNothing) {
    uint8_t out[8] = {};
    const float src[2] = {1.0f, 2.0f};
    EXPECT_EQ(vexa_cmap_float(nullptr, 8, src, 2, VEXA_CMAP_PIX_RGB24, 0.0f, 4.0f), 0);
    EXPECT_EQ(vexa_cmap_float(out, 8, nullptr, 2, VEXA_CMAP_PIX_RGB24, 0.0f, 4.0f), 0);
}

// Millimetres of a float pixel as the conversion takes them: NaN and anything outside int32
// become INT32_MIN.
int32_t mm_of(float metres) {
    const float mm = metres * 1000.0f;
    return mm >= -2147483648.0f && mm < 2147483648.0f ? static_cast<int32_t>(mm) : INT32_MIN;
}

// Every layout carries the colour of the single-value lookup, pixel by pixel, for images that
// span several internal chunks with a ragged tail, over ordinary ranges, ranges containing
// the status codes, a range kept after equal ends, and ranges at the int32 limits: one that
// starts at INT32_MIN, where NaN and the unconvertible values are in range, and one whose
// upper limit leaves int32 downwards, where nothing is.
TEST_F(CmapFloatTest, LayoutsMatchSingleLookup) {
    std::vector<float> src;
    for (int i = -50; i <= 700; ++i)
        src.push_back(static_cast<float>(i) * 0.01f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    src.insert(src.end(), {65.3f, 65.4f, 65.5f, 65.45f, nan, inf, -inf, 3.0e6f, -3.0e6f, 2147483.5f,
                           -2147483.5f, 1.0f, 1.0009f, 1.001f, 1500.0f});
    // Around the edges of the millimetre conversion: negative zero and subnormals truncate
    // to 0; 2147483.52 m gives 2147483520 mm, the largest float below 2^31, and the next
    // float up gives 2^31, outside int32; -2147483.648 m gives exactly -2^31 mm, and the next
    // float down leaves int32.
    src.insert(src.end(), {-0.0f, 1.0e-45f, -1.0e-45f, 1.0e-38f, 2147483.52f,
                           std::nextafter(2147483.52f, 3.0e6f), -2147483.648f,
                           std::nextafter(-2147483.648f, -3.0e6f), -nan});
    uint32_t lcg = 12345;
    for (int i = 0; i < 300; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        src.push_back(static_cast<float>(lcg >> 8) / 16777216.0f * 80.0f - 5.0f);
    }
    const int32_t n = static_cast<int32_t>(src.size());

    struct Range {
        float lo, hi;
    };
    const Range ranges[] = {
        {0.3f, 4.0f},      {4.0f, 0.3f},       {1.0f, 5.0f},    {60.0f, 70.0f},   {1.0f, 1.0f},
        {-2.0e6f, 2.0e6f}, {-1.5e6f, -1.0e6f}, {-3.0e6f, 1.0f}, {-3.0e6f, -0.5f}, {2.0e6f, 2.1e6f}};
    for (const Range &r : ranges) {
        SCOPED_TRACE(testing::Message() << "range " << r.lo << " .. " << r.hi);
        std::vector<uint8_t> rgb(src.size() * 3), bgr(src.size() * 3), word(src.size() * 4);
        ASSERT_EQ(
            vexa_cmap_float(rgb.data(), n * 3, src.data(), n, VEXA_CMAP_PIX_RGB24, r.lo, r.hi), n);
        ASSERT_EQ(
            vexa_cmap_float(bgr.data(), n * 3, src.data(), n, VEXA_CMAP_PIX_BGR24, r.lo, r.hi), n);
        ASSERT_EQ(
            vexa_cmap_float(word.data(), n * 4, src.data(), n, VEXA_CMAP_PIX_WORD32, r.lo, r.hi),
            n);
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t c = zq_cmap_get_color(&g_vexa_cmap, mm_of(src[i]));
            const uint8_t red = static_cast<uint8_t>(c), green = static_cast<uint8_t>(c >> 8),
                          blue = static_cast<uint8_t>(c >> 16);
            SCOPED_TRACE(testing::Message() << "pixel " << i << " = " << src[i] << " m");
            ASSERT_EQ(rgb[3 * i], red);
            ASSERT_EQ(rgb[3 * i + 1], green);
            ASSERT_EQ(rgb[3 * i + 2], blue);
            ASSERT_EQ(bgr[3 * i], blue);  // byte-reversed per pixel
            ASSERT_EQ(bgr[3 * i + 1], green);
            ASSERT_EQ(bgr[3 * i + 2], red);
            ASSERT_EQ(word[4 * i], red);  // little-endian colour word
            ASSERT_EQ(word[4 * i + 1], green);
            ASSERT_EQ(word[4 * i + 2], blue);
            ASSERT_EQ(word[4 * i + 3], 0);
        }
    }
}

// A few ranges give known colours through the image path, so that a fault shared by the
// single-value lookup and the image path does not hide behind their agreement.
TEST_F(CmapFloatTest, KnownColoursThroughImagePath) {
    // 0 .. 4096 mm: 30000 / 4096 entries per mm is exact, and so are the products.
    const auto w = words({0.0f, 1.024f, 2.048f, 4.096f, 4.5f, 65.4f}, 0.0f, 4.096f);
    EXPECT_EQ(w[0], entry(kSize - 1));
    EXPECT_EQ(w[1], entry(22500));
    EXPECT_EQ(w[2], entry(15000));
    EXPECT_EQ(w[3], entry(0));
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(w[5], kMid);

    words({1.0f}, 1.0f, 5.0f);
    const auto kept = words({1.0f, 1.001f, 0.999f}, 2.0f, 2.0f);  // 30000 entries per mm
    EXPECT_EQ(kept[0], entry(kSize - 1));
    EXPECT_EQ(kept[1], entry(0));
    EXPECT_EQ(kept[2], 0u);
}

// With a palette whose entry i holds i + 1, the colours are the palette indices: the image
// path is checked against k = size - trunc((value - range_min) * color_scale) written out
// plainly in 64-bit arithmetic, entry 0 for k <= 0 and the last entry for k >= size.
uint32_t reference_index_color(const zq_cmap &m, int32_t mm) {
    if (mm == 65300) return 0;
    if (mm == 65400) return kMid;
    if (mm == 65500) return kHigh;
    if (mm < m.range_min ||
        static_cast<int64_t>(mm) > static_cast<int64_t>(m.range_min) + m.range_max)
        return 0;
    const float prod = static_cast<float>(static_cast<int64_t>(mm) - m.range_min) * m.color_scale;
    const int64_t k = m.size - static_cast<int64_t>(std::trunc(static_cast<double>(prod)));
    const int64_t index = k <= 0 ? 0 : (k < m.size ? k : m.size - 1);
    return static_cast<uint32_t>(index) + 1;
}

TEST(CmapIndexPalette, ImagePathPicksTheIndexOfTheFormula) {
    std::vector<uint32_t> palette(kSize);
    for (int32_t i = 0; i < kSize; ++i)
        palette[i] = static_cast<uint32_t>(i) + 1;
    g_vexa_cmap = zq_cmap{kSize, 0, 4000, 7.5f, 0.06375f, palette.data()};

    std::vector<float> src;
    src.reserve(2012);
    for (int i = 0; i < 2000; ++i)
        src.push_back(static_cast<float>(i) * 0.0037f - 0.5f);
    src.insert(src.end(), {0.3f, 0.2999f, 0.3001f, 4.0f, 4.3f, 4.3001f, 1.0f, 5.0f, 6.0f, 65.3f,
                           65.4f, 65.5f});
    const int32_t n = static_cast<int32_t>(src.size());
    std::vector<uint8_t> out(src.size() * 4);
    const std::pair<float, float> ranges[] = {
        {0.3f, 4.0f}, {1.0f, 5.0f}, {0.0f, 0.001f}, {2.0f, 2.0f}, {-0.5f, 7.0f}};
    for (const auto &[lo, hi] : ranges) {
        ASSERT_EQ(vexa_cmap_float(out.data(), n * 4, src.data(), n, VEXA_CMAP_PIX_WORD32, lo, hi),
                  n);
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t got = static_cast<uint32_t>(out[4 * i]) |
                                 (static_cast<uint32_t>(out[4 * i + 1]) << 8) |
                                 (static_cast<uint32_t>(out[4 * i + 2]) << 16) |
                                 (static_cast<uint32_t>(out[4 * i + 3]) << 24);
            const uint32_t want = reference_index_color(g_vexa_cmap, mm_of(src[i]));
            ASSERT_EQ(got, want) << "range " << lo << " .. " << hi << ", pixel " << i << " = "
                                 << src[i] << " m";
            ASSERT_EQ(zq_cmap_get_color(&g_vexa_cmap, mm_of(src[i])), want);
        }
    }
    g_vexa_cmap = zq_cmap{};
}

TEST(CmapFloatNoPalette, EverythingBlack) {
    // The shared map before vexa_init: no palette.
    std::array<uint8_t, 12> out{};
    out.fill(0xCC);
    const float src[4] = {0.0f, 2.0f, 65.4f, 65.5f};
    EXPECT_EQ(vexa_cmap_float(out.data(), 12, src, 4, VEXA_CMAP_PIX_RGB24, 0.0f, 4.0f), 4);
    for (const uint8_t byte : out)
        EXPECT_EQ(byte, 0);
}

}  // namespace
