// SPDX-License-Identifier: Apache-2.0
// vexa-demo's output pieces: PNG and PLY files read back byte for byte, and the valid-pixel
// share and error figures it prints.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/demo/distance_stats.h"
#include "tools/demo/ply_writer.h"
#include "tools/demo/png_writer.h"

namespace {

using vexa_demo::png_pixels;

// Checks the demo's writers and statistics by round trips and hand-worked figures. Image layouts
// pass as parameters through one write-and-decode case, with libpng as the independent reader,
// while point clouds are compared with a literal header and the bits of each float. The refusal
// cases expect an error, and where they look for a file, none left behind. File names are mostly
// relative, so a TempDir must be alive before a writer runs; it moves the working directory of the
// whole process. The statistics cases touch no files.
struct png_case {
    const char *name;
    png_pixels layout;
    uint32_t channels;
    uint32_t format;  ///< libpng simplified-API format the file must read back as
};

// Names the case in test listings (the default would print its bytes, pointer included).
void PrintTo(const png_case &c, std::ostream *os) {
    *os << c.name;
}

class PngWriter : public ::testing::TestWithParam<png_case> {
protected:
    // Built before the test body runs, so the relative name img.png lands in this case's own
    // directory.
    vexa_test::TempDir dir_;
};

// A 5 x 3 image whose every byte differs from its neighbours, so a swapped row, a wrong
// stride or a channel out of place shows.
TEST_P(PngWriter, ReadsBackAsWritten) {
    const png_case &c = GetParam();
    constexpr uint32_t kW = 5;
    constexpr uint32_t kH = 3;
    std::vector<uint8_t> pixels(kW * kH * c.channels);
    // The cast wraps modulo 256. As 17 is odd, no value repeats within 256 bytes, so all 45 bytes
    // of the RGB image differ.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 17 + 3);
    std::string err;
    ASSERT_TRUE(vexa_demo::write_png("img.png", pixels, kW, kH, c.layout, err)) << err;

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&img, "img.png"), 0) << img.message;
    EXPECT_EQ(img.width, kW);
    EXPECT_EQ(img.height, kH);
    // Set between the two calls: beginning the read fills in the file's own format, and both
    // PNG_IMAGE_SIZE and the finishing read go by the value chosen here. The row stride of 0 below
    // means tightly packed rows.
    img.format = c.format;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(img));
    ASSERT_NE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr), 0) << img.message;
    EXPECT_EQ(back, pixels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngWriter,
                         ::testing::Values(png_case{"gray8", png_pixels::gray8, 1, PNG_FORMAT_GRAY},
                                           png_case{"rgb24", png_pixels::rgb24, 3, PNG_FORMAT_RGB}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PngWriterRefuses, PixelsThatAreNotOneImage) {
    vexa_test::TempDir dir;
    struct bad {
        size_t bytes;
        uint32_t w;
        uint32_t h;
        png_pixels layout;
    };
    // A 4 x 3 RGB image needs 36 bytes; the first three rows offer 35, 39 and 12. In the last two,
    // 0 bytes does equal width x height, so a length check alone would let them through.
    const bad cases[] = {
        {4 * 3 * 3 - 1, 4, 3, png_pixels::rgb24},  // one byte short
        {4 * 3 * 3 + 3, 4, 3, png_pixels::rgb24},  // one pixel too many
        {4 * 3, 4, 3, png_pixels::rgb24},          // gray-sized buffer for RGB
        {0, 0, 3, png_pixels::gray8},              // no width
        {0, 4, 0, png_pixels::gray8},              // no height
    };
    for (const bad &b : cases) {
        const std::vector<uint8_t> pixels(b.bytes);
        std::string err;
        EXPECT_FALSE(vexa_demo::write_png("bad.png", pixels, b.w, b.h, b.layout, err))
            << b.bytes << " bytes, " << b.w << " x " << b.h;
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(std::filesystem::exists("bad.png"));
    }
}

TEST(PngWriterRefuses, AFileThatCannotBeCreated) {
    vexa_test::TempDir dir;
    // Four bytes fit a 2 x 2 gray image exactly, leaving the path as the only reason to refuse.
    const std::vector<uint8_t> pixels(4);
    std::string err;
    EXPECT_FALSE(vexa_demo::write_png("no/such/dir/x.png", pixels, 2, 2, png_pixels::gray8, err));
    EXPECT_NE(err.find("no/such/dir/x.png"), std::string::npos) << err;
}

// Builds the value from the highest byte down, whatever the host's byte order: 00 00 80 3F gives
// 0x3F800000, which is 1.0f. The cast to uint8_t keeps a negative char from spreading its sign
// bits. The caller ensures that off + 4 lies within s.
uint32_t le32_at(const std::string &s, size_t off) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b)
        v = (v << 8) | static_cast<uint8_t>(s[off + static_cast<size_t>(b)]);
    return v;
}

TEST(PlyWriter, HeaderCountsPointsAndFloatsAreLittleEndian) {
    vexa_test::TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> xyz = {1.0f, -2.5f, 3.25f, 0.0f, 0.5f, nan};
    std::string err;
    ASSERT_TRUE(vexa_demo::write_ply_xyz("c.ply", xyz, "two points", err)) << err;

    const std::string text = vexa_test::read_file("c.ply");
    const std::string header =
        "ply\nformat binary_little_endian 1.0\ncomment two points\nelement vertex 2\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n";
    // Fatal on mismatch, because the reads below index 24 bytes past the header without a check of
    // their own.
    ASSERT_EQ(text.size(), header.size() + xyz.size() * 4);
    EXPECT_EQ(text.substr(0, header.size()), header);
    for (size_t i = 0; i < xyz.size(); ++i) {
        uint32_t want = 0;
        // Compares bit patterns, since a NaN never equals itself as a float.
        std::memcpy(&want, &xyz[i], 4);
        EXPECT_EQ(le32_at(text, header.size() + i * 4), want) << "float " << i;
    }
}

TEST(PlyWriter, EmptyCloudIsAValidFile) {
    vexa_test::TempDir dir;
    std::string err;
    ASSERT_TRUE(vexa_demo::write_ply_xyz("e.ply", {}, "none", err)) << err;
    EXPECT_NE(vexa_test::read_file("e.ply").find("\nelement vertex 0\n"), std::string::npos);
}

TEST(PlyWriterRefuses, PartialPointsAndMultiLineComments) {
    vexa_test::TempDir dir;
    std::string err;
    // Four floats are one point and a third of another.
    const std::vector<float> four(4, 1.0f);
    EXPECT_FALSE(vexa_demo::write_ply_xyz("p.ply", four, "c", err));
    const std::vector<float> three(3, 1.0f);
    // Written as it stands, the line break would turn the rest of the comment into a second vertex
    // count in the header.
    EXPECT_FALSE(vexa_demo::write_ply_xyz("p.ply", three, "one\nelement vertex 9", err));
    EXPECT_FALSE(std::filesystem::exists("p.ply"));
}

using kind = vexa_demo::distance_stats::pixel_kind;

TEST(DistanceStats, StatusCodesAndNanAreInvalidOnlyNormalPixelsAreCompared) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // pixel:                  ok     ok     65.3   65.5   NaN    dark, decoded  just below
    const std::vector<float> dist = {1.002f, 2.0f, 65.3f, 65.5f, nan, 3.0f, 65.29f};
    const std::vector<float> truth = {1.0f, 2.004f, 1.0f, 1.0f, 1.0f, 1.0f, 65.29f};
    // The third pixel is normal, so only its distance of 65.3 can rule it out; the sixth has a
    // plausible distance, so only its kind keeps it out of the comparison.
    const std::vector<kind> kinds = {kind::normal, kind::normal, kind::normal, kind::saturated,
                                     kind::normal, kind::dark,   kind::normal};
    vexa_demo::distance_stats s;
    s.add(dist, truth, kinds);
    EXPECT_EQ(s.pixels(), 7u);
    EXPECT_EQ(s.valid(), 4u);  // 1.002, 2.0, the dark pixel's 3.0 and 65.29
    EXPECT_EQ(s.compared(), 3u);
    EXPECT_NEAR(s.valid_percent(), 400.0 / 7.0, 1e-9);
    // |1.002 - 1| + |2 - 2.004| + 0, in float precision of the inputs.
    EXPECT_NEAR(s.mean_abs_error_mm(), (2.0 + 4.0 + 0.0) / 3.0, 1e-3);
}

TEST(DistanceStats, FramesAccumulateAndEmptyStatsReportZero) {
    vexa_demo::distance_stats s;
    // With no pixels the quotient would be 0 / 0, and a NaN would fail this equality.
    EXPECT_EQ(s.valid_percent(), 0.0);
    EXPECT_EQ(s.mean_abs_error_mm(), 0.0);
    const std::vector<float> truth = {1.0f, 1.0f};
    const std::vector<kind> kinds = {kind::normal, kind::normal};
    s.add(std::vector<float>{1.001f, 65.3f}, truth, kinds);
    s.add(std::vector<float>{1.003f, 1.0f}, truth, kinds);
    EXPECT_EQ(s.pixels(), 4u);
    EXPECT_EQ(s.compared(), 3u);
    EXPECT_NEAR(s.valid_percent(), 75.0, 1e-9);
    // Errors are weighted by pixel, not by frame: 4 mm over three pixels is 1.33 mm, whereas
    // averaging the frame means of 1 and 1.5 mm would give 1.25.
    EXPECT_NEAR(s.mean_abs_error_mm(), (1.0 + 3.0 + 0.0) / 3.0, 1e-3);
}

TEST(DistanceStats, ShortTruthLimitsWhatIsCounted) {
    vexa_demo::distance_stats s;
    // The lengths are 3, 1 and 2; the shortest sets the count, even for the total of pixels.
    s.add(std::vector<float>{1.0f, 1.0f, 1.0f}, std::vector<float>{1.0f},
          std::vector<kind>{kind::normal, kind::normal});
    EXPECT_EQ(s.pixels(), 1u);
}

}  // namespace
