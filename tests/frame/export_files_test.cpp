// SPDX-License-Identifier: Apache-2.0
// The exporters' refusals and their all-or-nothing files: refused arguments create nothing, a
// write that fails part way leaves the old file as it was and no temporary file behind, and a
// finished export replaces the old file whole. What the files hold is read back by
// independent readers (export_readers.py over the files of export_sample).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <vexa/vexa_export_files.h>
#include "support/temp_dir.h"

namespace {

constexpr int32_t kW = 8;
constexpr int32_t kH = 4;
const float kNan = std::numeric_limits<float>::quiet_NaN();

// One export call under test; returns whether the exporter reported success.
using export_call = std::function<bool(const char *path)>;

// Also used for the calls that must succeed. The name becomes part of a gtest test name, so it
// must be unique within its table and hold only letters, digits and underscores.
struct refusal {
    const char *name;
    export_call call;
};

// gtest finds this overload by argument-dependent lookup. Without it, a failing case would be
// described by the raw bytes of the struct.
void PrintTo(const refusal &r, std::ostream *os) {
    *os << r.name;
}

std::vector<float> image_of(float v) {
    std::vector<float> image(static_cast<size_t>(kW) * static_cast<size_t>(kH), v);
    return image;
}

const std::vector<float> kImage = image_of(1.5f);
// Two packed points of three floats each, so a matching amplitude array has exactly two entries,
// as kAmp does.
const std::vector<float> kCloud = {0.1f, 0.2f, 1.0f, 0.3f, 0.4f, 2.0f};
const std::vector<float> kAmp = {10.0f, 20.0f};

// The PNG exporters report success as 1, while the cloud exporters return a point count. Each
// table entry reduces its own convention to a bool.
bool png_depth(const char *p, const float *d, int32_t len, int32_t w, int32_t h) {
    return vexa_export_png_depth16(p, d, len, w, h) == 1;
}

// The cloud entries test for >= 0, not > 0, because 0 is a valid result for an empty cloud. A
// refusal therefore has to be negative.
const refusal kRefusals[] = {
    {"depth_no_image", [](const char *p) { return png_depth(p, nullptr, kW * kH, kW, kH); }},
    {"depth_zero_width", [](const char *p) { return png_depth(p, kImage.data(), kW * kH, 0, kH); }},
    {"depth_negative_height",
     [](const char *p) { return png_depth(p, kImage.data(), kW * kH, kW, -1); }},
    {"depth_side_too_long",
     [](const char *p) { return png_depth(p, kImage.data(), kW * kH, 65536, 1); }},
    {"depth_short_image",
     [](const char *p) { return png_depth(p, kImage.data(), kW * kH - 1, kW, kH); }},
    {"amp_short_image",
     [](const char *p) {
         return vexa_export_png_amp16(p, kImage.data(), kW * kH - 1, kW, kH) == 1;
     }},
    {"color_range_reversed",
     [](const char *p) {
         return vexa_export_png_color(p, kImage.data(), kW * kH, kW, kH, 4.0f, 0.5f) == 1;
     }},
    {"color_range_empty",
     [](const char *p) {
         return vexa_export_png_color(p, kImage.data(), kW * kH, kW, kH, 2.0f, 2.0f) == 1;
     }},
    {"color_range_nan",
     [](const char *p) {
         // NaN makes every ordered comparison false, so a check written as "min >= max" would let
         // it through. The range has to be accepted only when min < max holds.
         return vexa_export_png_color(p, kImage.data(), kW * kH, kW, kH, kNan, 2.0f) == 1;
     }},
    {"ply_stride_5",
     [](const char *p) { return vexa_export_ply(p, kCloud.data(), 5, 5, nullptr, 0) >= 0; }},
    {"ply_partial_point",
     [](const char *p) { return vexa_export_ply(p, kCloud.data(), 5, 3, nullptr, 0) >= 0; }},
    {"ply_no_points",
     [](const char *p) { return vexa_export_ply(p, nullptr, 6, 3, nullptr, 0) >= 0; }},
    {"ply_amplitudes_miscounted",
     [](const char *p) { return vexa_export_ply(p, kCloud.data(), 6, 3, kAmp.data(), 1) >= 0; }},
    {"pcd_negative_length",
     [](const char *p) { return vexa_export_pcd(p, kCloud.data(), -3, 3, nullptr, 0) >= 0; }},
    {"pcd_amplitudes_miscounted",
     [](const char *p) { return vexa_export_pcd(p, kCloud.data(), 6, 3, kAmp.data(), 3) >= 0; }},
};

class ExportRefuses : public ::testing::TestWithParam<refusal> {
protected:
    // The tests open relative names and then list dir_.path(), so they depend on TempDir making
    // its directory the current one.
    vexa_test::TempDir dir_;
};

// A refused call creates nothing, and leaves a file that was there as it was.
TEST_P(ExportRefuses, BadArgumentsWriteNothing) {
    EXPECT_FALSE(GetParam().call("out.file"));
    // The whole tree is compared, not just the target name, so a leftover temporary file fails the
    // test too.
    EXPECT_TRUE(vexa_test::tree(dir_.path()).empty());
    { std::ofstream("old.file") << "old"; }
    EXPECT_FALSE(GetParam().call("old.file"));
    EXPECT_EQ(vexa_test::tree(dir_.path()), std::set<std::string>{"old.file"});
    EXPECT_EQ(vexa_test::read_file("old.file"), "old");
}

INSTANTIATE_TEST_SUITE_P(Exporters, ExportRefuses, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<refusal> &p) {
                             return std::string(p.param.name);
                         });

// Every exporter once, with good arguments.
const refusal kGoodCalls[] = {
    {"depth16", [](const char *p) { return png_depth(p, kImage.data(), kW * kH, kW, kH); }},
    {"amp16",
     [](const char *p) { return vexa_export_png_amp16(p, kImage.data(), kW * kH, kW, kH) == 1; }},
    {"color",
     [](const char *p) {
         return vexa_export_png_color(p, kImage.data(), kW * kH, kW, kH, 0.5f, 4.0f) == 1;
     }},
    {"ply",
     [](const char *p) { return vexa_export_ply(p, kCloud.data(), 6, 3, kAmp.data(), 2) == 2; }},
    {"pcd", [](const char *p) { return vexa_export_pcd(p, kCloud.data(), 6, 3, nullptr, 0) == 2; }},
};

class ExportFiles : public ::testing::TestWithParam<refusal> {
protected:
    vexa_test::TempDir dir_;
};

TEST_P(ExportFiles, ReplacesAnOldFileWholeWithTheUmasksPermissions) {
    { std::ofstream("out.file") << std::string(100000, 'x'); }
    // The umask is pinned because the mode check below depends on it: 0666 with 022 masked out is
    // 0644. A temporary file created as 0600 and merely renamed into place would fail that check.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(GetParam().call("out.file"));
    ::umask(old_mask);
    EXPECT_EQ(vexa_test::tree(dir_.path()), std::set<std::string>{"out.file"});
    const std::string bytes = vexa_test::read_file("out.file");
    // The old file is far longer than any of these exports. Overwriting it in place without
    // truncation would keep the size at 100000 and leave runs of x behind the new data.
    EXPECT_LT(bytes.size(), 100000u);
    EXPECT_EQ(bytes.find("xxxx"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat("out.file", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The write fails part way (the file-size limit stands in for a full disk; it holds for root
// as well): the old file stays, the temporary file is gone.
TEST_P(ExportFiles, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    { std::ofstream("out.file") << "old"; }
    // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails with
    // EFBIG and the exporter gets to handle the error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    rlimit tiny = limit;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The result is kept and checked only after the limit is restored, since gtest's own report
    // may go to a file and would hit the 16-byte limit as well.
    const bool ok = GetParam().call("out.file");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(vexa_test::tree(dir_.path()), std::set<std::string>{"out.file"});
    EXPECT_EQ(vexa_test::read_file("out.file"), "old");
}

TEST_P(ExportFiles, MissingDirectoriesAndNonRegularTargetsAreRefused) {
    EXPECT_FALSE(GetParam().call("no/such/dir/out.file"));
    // procfs does not let even root create files, so this case also holds when the tests run as
    // root.
    EXPECT_FALSE(GetParam().call("/proc/vexa-export-test"));
    std::filesystem::create_directory("a_dir");
    EXPECT_FALSE(GetParam().call("a_dir"));
    EXPECT_FALSE(GetParam().call("a_dir/"));
    // Opening a FIFO for writing blocks until a reader appears, and renaming over it would replace
    // it with a regular file. The exporter has to refuse it before doing either, and the listing
    // below shows that it is still there.
    ASSERT_EQ(::mkfifo("a_fifo", 0600), 0);
    EXPECT_FALSE(GetParam().call("a_fifo"));
    EXPECT_EQ(vexa_test::tree(dir_.path()), (std::set<std::string>{"a_dir", "a_fifo"}));
}

INSTANTIATE_TEST_SUITE_P(Exporters, ExportFiles, ::testing::ValuesIn(kGoodCalls),
                         [](const ::testing::TestParamInfo<refusal> &p) {
                             return std::string(p.param.name);
                         });

TEST(ExportClouds, NanPointsAreLeftOutAndAnEmptyCloudIsAFile) {
    const vexa_test::TempDir dir;
    // An organised cloud of three pixels, the middle one invalid.
    const std::vector<float> cloud = {0.1f, 0.2f, 1.0f, 9.0f, kNan, kNan,
                                      kNan, 9.0f, 0.3f, 0.4f, 2.0f, 9.0f};
    // Amplitudes are matched by source pixel, not by output position: 99 goes with the dropped
    // middle point, so the second vertex written must carry 30.
    const std::vector<float> amp = {10.0f, 99.0f, 30.0f};
    // With stride 4 the fourth float of each point, 9.0 here, is skipped. The return value counts
    // the points written, 2 of 3.
    EXPECT_EQ(vexa_export_ply("c.ply", cloud.data(), 12, 4, amp.data(), 3), 2);
    EXPECT_EQ(vexa_export_pcd("c.pcd", cloud.data(), 12, 4, amp.data(), 3), 2);
    const std::string ply = vexa_test::read_file("c.ply");
    // 11 is the length of "end_header\n", so end is the offset of the first binary byte.
    const size_t end = ply.find("end_header\n") + 11;
    EXPECT_NE(ply.find("element vertex 2\n"), std::string::npos);
    EXPECT_NE(ply.find("property float amplitude\n"), std::string::npos);
    // Each vertex is four floats, 16 bytes. The next check skips one vertex plus x and y of the
    // second, leaving z and the amplitude. Its explicit length 8 is needed because the expected
    // bytes contain zeros.
    EXPECT_EQ(ply.size(), end + 2 * 16);
    // The second vertex: 0.3f 0.4f 2.0f 30.0f, little-endian.
    EXPECT_EQ(ply.substr(end + 16 + 8, 8), std::string("\x00\x00\x00\x40\x00\x00\xf0\x41", 8));
    // Dropping a point breaks the image grid, so the PCD header must describe a plain list: width
    // 2, the number of points kept, and height 1.
    const std::string pcd = vexa_test::read_file("c.pcd");
    EXPECT_NE(pcd.find("\nFIELDS x y z intensity\n"), std::string::npos);
    EXPECT_NE(pcd.find("\nWIDTH 2\nHEIGHT 1\n"), std::string::npos);
    EXPECT_NE(pcd.find("\nPOINTS 2\nDATA binary\n"), std::string::npos);

    // A null cloud is accepted when its length is 0, unlike the ply_no_points case, where the
    // length claims 6 floats. The result is a file with a header and no vertices.
    EXPECT_EQ(vexa_export_ply("e.ply", nullptr, 0, 3, nullptr, 0), 0);
    EXPECT_NE(vexa_test::read_file("e.ply").find("element vertex 0\n"), std::string::npos);
}

}  // namespace
