// Library start and end, the path prefix and its directories, file names formed from it, and
// the capture error names.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/path.h"
#include "support/temp_dir.h"
#include "vexa.h"
#include "vexa_cmap.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::read_file;

// Starts and ends the library around each fixture case and checks what it leaves behind: the log
// file, the path prefix, the directories on disk and the shared colour map. File names are
// relative and a case may list the whole working directory, so each needs an empty one to start
// in. The prefix is process-wide and outlives vexa_uninit, so cases that read it call vexa_init
// first. PathCfgTest runs one body over a table of paths, while the plain tests at the end need no
// started library.
std::string dated_log_name() {
    const time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof name, "vexa_%Y%m%d.log", &tm);
    return name;
}

class LifecycleTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT. Where the case has already ended the library this is a
    // second vexa_uninit in a row, which has to be harmless.
    void TearDown() override { vexa_uninit(); }
    vexa_test::TempDir dir_;
};

TEST_F(LifecycleTest, InitSetsDefaultPrefixAndOpensDatedLog) {
    const std::string before = dated_log_name();
    vexa_init(nullptr);
    const std::string after = dated_log_name();

    EXPECT_STREQ(vexa_path_get(), ".\\");
    // A run across midnight may take either date.
    const bool named = fs::exists(before) || fs::exists(after);
    ASSERT_TRUE(named) << before;
    const std::string file = read_file(fs::exists(before) ? before : after);
    // Build date and time as the compiler spells them: "Jun 21 2018" and "14:42:56".
    const std::regex start(
        R"(\[INF\] \[vexa_init\]  --- VEXA v1\.32\(compile at [A-Z][a-z]{2} [ 0-9]\d \d{4} )"
        R"(\d{2}:\d{2}:\d{2}\) log start -----\n)");
    // A search rather than a full match, because the logger puts a time stamp and thread id in
    // front of the line.
    EXPECT_TRUE(std::regex_search(file, start)) << file;
    EXPECT_NE(g_vexa_cmap.palette, nullptr);
    EXPECT_EQ(g_vexa_cmap.size, 30000);
}

TEST_F(LifecycleTest, InitUsesTheGivenLogNameInTheWorkingDirectory) {
    vexa_init("given.log");
    ASSERT_EQ(vexa_path_cfg("data/"), 0);
    // Ending the library before reading gets the end line into the file too.
    vexa_uninit();
    const std::string file = read_file("given.log");
    EXPECT_NE(file.find("log start"), std::string::npos);
    EXPECT_NE(file.find("[DBG] [vexa_path_cfg] PATH_PREIFX: data/\n"), std::string::npos);
    EXPECT_NE(file.find("[DBG] [vexa_uninit] ----- AL log END ----\n\n"), std::string::npos);
    EXPECT_EQ(g_vexa_cmap.palette, nullptr);
    // A dated log beside the named one would show up here as an extra entry.
    for (const auto &e : fs::directory_iterator("."))
        EXPECT_TRUE(e.path().filename() == "given.log" || e.path().filename() == "data")
            << e.path();
}

TEST_F(LifecycleTest, PrefixSurvivesUninitAndInitResetsIt) {
    vexa_init("l.log");
    ASSERT_EQ(vexa_path_cfg("keep/"), 0);
    vexa_uninit();
    EXPECT_STREQ(vexa_path_get(), "keep/");
    vexa_init("l.log");
    EXPECT_STREQ(vexa_path_get(), ".\\");
}

// A second start without an end rebuilds the shared colour map in place; the first palette
// is released (the leak checker of the sanitizer build sees it otherwise).
TEST_F(LifecycleTest, RepeatedInitKeepsOneColourMap) {
    vexa_init("l.log");
    vexa_init("l.log");
    ASSERT_NE(g_vexa_cmap.palette, nullptr);
    EXPECT_EQ(g_vexa_cmap.size, 30000);
    // Value 0 must map to the last entry, index 30000 - 1 = 29999, so the rebuilt map is tested
    // through a lookup and not just for being allocated.
    EXPECT_EQ(zq_cmap_get_color(&g_vexa_cmap, 0), g_vexa_cmap.palette[29999]);
    vexa_uninit();
    EXPECT_EQ(g_vexa_cmap.palette, nullptr);
}

struct PathCase {
    const char *name;
    std::string path;
    const char *regular_file;  // created before the call, or null
    int32_t result;
    std::vector<std::string> dirs;  // must be directories afterwards
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *os) {
    *os << c.name;
}

class PathCfgTest : public LifecycleTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathCfgTest, SetsPrefixAndCreatesDirectories) {
    const PathCase &c = GetParam();
    vexa_init("l.log");
    // The temporary stream closes at the end of the statement, so the file is on disk before
    // vexa_path_cfg looks for it.
    if (c.regular_file != nullptr) std::ofstream(c.regular_file) << "x";

    EXPECT_EQ(vexa_path_cfg(c.path.c_str()), c.result);
    // The prefix is stored even in the rows that return -1. Only its first 255 characters are
    // kept, so 300 letters come back as 255.
    EXPECT_EQ(vexa_path_get(), c.path.substr(0, 255));
    for (const auto &d : c.dirs)
        EXPECT_TRUE(fs::is_directory(d)) << d;
}

const PathCase k_path_cases[] = {
    {"NestedWithTrailingSlash", "out/a/b/", nullptr, 0, {"out", "out/a", "out/a/b"}},
    {"NoTrailingSeparator", "plain", nullptr, 0, {"plain"}},
    {"BackslashSeparators", "w\\x\\y\\", nullptr, 0, {"w", "w/x", "w/x/y"}},
    {"MixedSeparators", "m\\n/o", nullptr, 0, {"m", "m/n", "m/n/o"}},
    {"CutTo255Characters", std::string(300, 'a'), nullptr, 0, {std::string(255, 'a')}},
    {"EmptyCannotBeCreated", "", nullptr, -1, {}},
    // Existence, not type, decides: a regular file of that name counts as present.
    {"ExistingFileCounts", "taken/", "taken", 0, {}},
    {"CreationUnderAFileFails", "blocker/sub/", "blocker", -1, {}},
};

// The row's name becomes part of the test's name, so names must be unique and made of plain
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PathCfgTest, ::testing::ValuesIn(k_path_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(LifecycleTest, PathCfgTwiceFindsTheDirectoriesPresent) {
    vexa_init("l.log");
    ASSERT_EQ(vexa_path_cfg("out/a/b/"), 0);
    const auto made = fs::last_write_time("out/a");
    EXPECT_EQ(vexa_path_cfg("out/a/b/"), 0);
    // Creating an entry changes the time of the directory that holds it, so an equal time shows
    // that b was not made again.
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
    // Skipping the five characters of "self/" leaves "dir/", which has to arrive whole at the
    // front of the buffer it was read from.
    EXPECT_STREQ(vexa_path_get(), "dir/");
}

TEST_F(LifecycleTest, PathCfgNullKeepsThePrefix) {
    vexa_init("l.log");
    // Null is refused before the prefix is touched, unlike a path whose directories cannot be
    // created, which still replaces it.
    EXPECT_EQ(vexa_path_cfg(nullptr), -1);
    EXPECT_STREQ(vexa_path_get(), ".\\");
}

TEST_F(LifecycleTest, FileNamesFromTheDefaultPrefixNameTheWorkingDirectory) {
    vexa_init("l.log");
    // The stored backslash turns into a slash here. To a POSIX file system a backslash is an
    // ordinary character, so the unconverted text would name a file in the working directory with
    // an odd name.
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
    // No separator is added, so a prefix without a trailing one runs into the name.
    EXPECT_EQ(vexa::path_in_prefix("dir", "name"), "dirname");
    EXPECT_EQ(vexa::path_in_prefix("", "name"), "name");
    EXPECT_EQ(vexa::path_in_prefix(nullptr, "name"), "name");
    // Only the prefix is converted; a backslash in the name stays.
    EXPECT_EQ(vexa::path_in_prefix("a\\b\\", "c\\d"), "a/b/c\\d");
}

TEST(ErrorName, Table) {
    const struct {
        int32_t code;
        const char *name;
    } cases[] = {
        {0, "OK"},
        {3, "VEXA_ERR_CAP_FRAME_DISCARD"},
        {-5, "VEXA_ERR_CAP_TIMEOUT"},
        {-7, "VEXA_ERR_CAP_STALL"},
        {-8, "VEXA_ERR_CAP_ERROR"},
        {-10, "VEXA_ERR_CAP_UNKNOWN"},
        {-9, "**UNKNOWN**"},
        {-6, "**UNKNOWN**"},
        {-1, "**UNKNOWN**"},
        {1, "**UNKNOWN**"},
        {4, "**UNKNOWN**"},
        {-11, "**UNKNOWN**"},
        {INT32_MAX, "**UNKNOWN**"},
        {INT32_MIN, "**UNKNOWN**"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vexa_error_name(c.code), c.name) << c.code;
}

}  // namespace
