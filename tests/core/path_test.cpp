// SPDX-License-Identifier: Apache-2.0
// The path prefix and its directories, and file names formed from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "core/path.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each case runs in its own working directory and starts the library itself (for its log and
// the default prefix); the fixture ends it.
class LifecycleTest : public ::testing::Test {
protected:
    void TearDown() override { vexa_uninit(); }
    vexa_test::TempDir dir_;
};

struct PathCase {
    const char *name;
    std::string path;
    const char *regular_file;  // created before the call, or null
    int32_t result;
    std::vector<std::string> dirs;  // must be directories afterwards
};

void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.name;
}

class PathCfgTest : public LifecycleTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathCfgTest, SetsPrefixAndCreatesDirectories) {
    const PathCase &c = GetParam();
    vexa_init("l.log");
    if (c.regular_file != nullptr) std::ofstream(c.regular_file) << "x";

    EXPECT_EQ(vexa_path_cfg(c.path.c_str()), c.result);
    EXPECT_EQ(vexa_path_get(), c.path.substr(0, 255));
    for (const auto &d : c.dirs)
        EXPECT_TRUE(fs::is_directory(d)) << d;
}

const PathCase kPathCases[] = {
    {"NestedWithTrailingSlash", "out/a/b/", nullptr, 0, {"out", "out/a", "out/a/b"}},
    {"NoTrailingSeparator", "plain", nullptr, 0, {"plain"}},
    {"BackslashSeparators", R"(w\x\y\)", nullptr, 0, {"w", "w/x", "w/x/y"}},
    {"MixedSeparators", "m\\n/o", nullptr, 0, {"m", "m/n", "m/n/o"}},
    {"CutTo255Characters", std::string(300, 'a'), nullptr, 0, {std::string(255, 'a')}},
    {"EmptyCannotBeCreated", "", nullptr, -1, {}},
    // Existence, not type, decides: a regular file of that name counts as present.
    {"ExistingFileCounts", "taken/", "taken", 0, {}},
    {"CreationUnderAFileFails", "blocker/sub/", "blocker", -1, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathCfgTest, ::testing::ValuesIn(kPathCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(LifecycleTest, PathCfgTwiceFindsTheDirectoriesPresent) {
    vexa_init("l.log");
    ASSERT_EQ(vexa_path_cfg("out/a/b/"), 0);
    const auto made = fs::last_write_time("out/a");
    EXPECT_EQ(vexa_path_cfg("out/a/b/"), 0);
    EXPECT_EQ(fs::last_write_time("out/a"), made);
    EXPECT_TRUE(fs::is_empty("out/a/b"));
}

TEST_F(LifecycleTest, PathCfgAcceptsItsOwnPrefix) {
    vexa_init("l.log");
    ASSERT_EQ(vexa_path_cfg("self/dir/"), 0);
    EXPECT_EQ(vexa_path_cfg(vexa_path_get()), 0);
    EXPECT_STREQ(vexa_path_get(), "self/dir/");
    // A tail of the buffer itself: an overlapping copy.
    EXPECT_EQ(vexa_path_cfg(vexa_path_get() + 5), 0);
    EXPECT_STREQ(vexa_path_get(), "dir/");
}

TEST_F(LifecycleTest, PathCfgNullKeepsThePrefix) {
    vexa_init("l.log");
    EXPECT_EQ(vexa_path_cfg(nullptr), -1);
    EXPECT_STREQ(vexa_path_get(), ".\\");
}

TEST_F(LifecycleTest, FileNamesFromTheDefaultPrefixNameTheWorkingDirectory) {
    vexa_init("l.log");
    EXPECT_EQ(vexa::path_in_prefix("lens_param.txt"), "./lens_param.txt");
    std::ofstream("lens_param.txt") << "x";
    EXPECT_TRUE(fs::exists(vexa::path_in_prefix("lens_param.txt")));

    ASSERT_EQ(vexa_path_cfg("cal\\ib\\"), 0);
    EXPECT_EQ(vexa::path_in_prefix("f.bin"), "cal/ib/f.bin");
    // The prefix itself keeps the caller's text.
    EXPECT_STREQ(vexa_path_get(), "cal\\ib\\");
}

TEST(PathInPrefix, PlainConcatenation) {
    EXPECT_EQ(vexa::path_in_prefix("dir/", "name"), "dir/name");
    EXPECT_EQ(vexa::path_in_prefix("dir", "name"), "dirname");
    EXPECT_EQ(vexa::path_in_prefix("", "name"), "name");
    EXPECT_EQ(vexa::path_in_prefix(nullptr, "name"), "name");
    EXPECT_EQ(vexa::path_in_prefix("a\\b\\", "c\\d"), "a/b/c\\d");
}

}  // namespace
