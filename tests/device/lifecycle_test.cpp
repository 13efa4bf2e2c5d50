// SPDX-License-Identifier: Apache-2.0
// Library start and end: the default prefix, the dated or given log file, and the shared
// colour map.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::read_file;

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
    EXPECT_TRUE(std::regex_search(file, start)) << file;
    EXPECT_NE(g_vexa_cmap.palette, nullptr);
    EXPECT_EQ(g_vexa_cmap.size, 30000);
}

TEST_F(LifecycleTest, InitUsesTheGivenLogNameInTheWorkingDirectory) {
    vexa_init("given.log");
    ASSERT_EQ(vexa_path_cfg("data/"), 0);
    vexa_uninit();
    const std::string file = read_file("given.log");
    EXPECT_NE(file.find("log start"), std::string::npos);
    EXPECT_NE(file.find("[DBG] [vexa_path_cfg] PATH_PREIFX: data/\n"), std::string::npos);
    EXPECT_NE(file.find("[DBG] [vexa_uninit] ----- AL log END ----\n\n"), std::string::npos);
    EXPECT_EQ(g_vexa_cmap.palette, nullptr);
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
    EXPECT_EQ(zq_cmap_get_color(&g_vexa_cmap, 0), g_vexa_cmap.palette[29999]);
    vexa_uninit();
    EXPECT_EQ(g_vexa_cmap.palette, nullptr);
}
}  // namespace
