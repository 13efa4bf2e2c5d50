// Logger: per-sink thresholds, the line format, the file sink's opening rules and the
// library's millisecond time of day.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "core/log.h"
#include "support/temp_dir.h"
#include "vexa.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::read_file;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Each case runs in a fresh directory with the logger in its load-time state except for an
// explicitly opened "t.log".
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { zq_log_disable(); }

    // Output written to the console while fn runs.
    template <class Fn>
    static std::string console_of(Fn fn) {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        fn();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    vexa_test::TempDir dir_;
};

TEST_F(LogTest, EachSinkHasItsOwnThreshold) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    const std::string console = console_of([] {
        ZQ_TRC("[%s] trace line\n", "f");
        ZQ_DBG("[%s] debug line\n", "f");
        ZQ_INF("[%s] info line\n", "f");
        ZQ_WRN("[%s] warn line\n", "f");
        ZQ_ERR("[%s] error line\n", "f");
    });
    const std::string file = read_file("t.log");

    EXPECT_EQ(console.find("trace line"), std::string::npos);
    EXPECT_EQ(console.find("debug line"), std::string::npos);
    EXPECT_EQ(console.find("info line"), std::string::npos);
    EXPECT_NE(console.find("[WRN] [f] warn line\n"), std::string::npos);
    EXPECT_NE(console.find("[ERR] [f] error line\n"), std::string::npos);

    EXPECT_EQ(file.find("trace line"), std::string::npos);
    EXPECT_NE(file.find("[DBG] [f] debug line\n"), std::string::npos);
    EXPECT_NE(file.find("[INF] [f] info line\n"), std::string::npos);
    EXPECT_NE(file.find("[WRN] [f] warn line\n"), std::string::npos);
    EXPECT_NE(file.find("[ERR] [f] error line\n"), std::string::npos);
}

TEST_F(LogTest, FileLineHasTimeStampThreadIdAndTag) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "t.log"), 1);
    zq_log(ZQ_LOG_INF, "INF", "[%s] value %d\n", "caller", 42);
    // Flushed per message: visible while the file is still open.
    const std::string file = read_file("t.log");

    const std::regex line(
        R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\[(\d+)\]\[INF\] \[caller\] value 42\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, line)) << file;
    EXPECT_EQ(m[1].length(), 23);
    EXPECT_EQ(std::stoul(m[2].str()), static_cast<unsigned long>(gettid()));
}

TEST_F(LogTest, RawMessageHasNoPrefix) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    zq_log_raw(ZQ_LOG_DBG, "raw %u|", 7u);
    zq_log_raw(ZQ_LOG_TRC, "hidden");
    EXPECT_EQ(read_file("t.log"), "raw 7|");
}

TEST_F(LogTest, SilentThresholdSuppressesEverything) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_SILENT, "t.log"), 1);
    const std::string console = console_of([] { ZQ_ERR("[%s] error\n", "f"); });
    EXPECT_EQ(console, "");
    EXPECT_EQ(read_file("t.log"), "");
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
}

TEST_F(LogTest, LogWantedFollowsBothSinks) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    // A low file threshold wants nothing while no file is open.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "missing_dir/x.log"), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_INF));
    EXPECT_TRUE(vexa::log_wanted(ZQ_LOG_WRN));

    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_TRC));
    EXPECT_TRUE(vexa::log_wanted(ZQ_LOG_DBG));
}

TEST_F(LogTest, ReservedSinkStoresButWritesNothing) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_SILENT, "t.log"), 1);
    EXPECT_EQ(zq_log_enable(ZQ_LOG_SINK_RESERVED, ZQ_LOG_TRC, "other.log"), 1);
    const std::string console = console_of([] { ZQ_ERR("[%s] error\n", "f"); });
    EXPECT_EQ(console, "");
    EXPECT_EQ(read_file("t.log"), "");
    EXPECT_FALSE(fs::exists("other.log"));
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
}

TEST_F(LogTest, SinkAboveTwoIsRefusedAndChangesNothing) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_INF, "t.log"), 1);
    EXPECT_EQ(zq_log_enable(3, ZQ_LOG_TRC, "other.log"), 0);
    EXPECT_EQ(zq_log_enable(0xFFFFFFFFu, ZQ_LOG_TRC, nullptr), 0);

    const std::string console = console_of([] {
        ZQ_DBG("[%s] debug\n", "f");
        ZQ_INF("[%s] info\n", "f");
    });
    EXPECT_EQ(console, "");
    const std::string file = read_file("t.log");
    EXPECT_EQ(file.find("debug"), std::string::npos);
    EXPECT_NE(file.find("info"), std::string::npos);
    EXPECT_FALSE(fs::exists("other.log"));
}

TEST_F(LogTest, DisableSilencesAllSinksAndClosesTheFile) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_TRC, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "t.log"), 1);
    EXPECT_EQ(zq_log_disable(), 0);  // fclose result
    EXPECT_EQ(zq_log_disable(), 0);  // nothing open any more

    const std::string console = console_of([] { ZQ_ERR("[%s] after disable\n", "f"); });
    EXPECT_EQ(console, "");
    EXPECT_EQ(read_file("t.log"), "");
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
}

TEST_F(LogTest, FileSinkOpeningRules) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "a.log"), 1);
    ZQ_DBG("[%s] one\n", "f");
    // Same path: the open file stays open (nothing reopened or truncated).
    const std::string same = "a.log";
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, same.c_str()), 1);
    ZQ_DBG("[%s] two\n", "f");
    // No path with a file open: keep it.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, nullptr), 1);
    ZQ_DBG("[%s] three\n", "f");
    // Another path: switch.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "b.log"), 1);
    ZQ_DBG("[%s] four\n", "f");

    const std::string a = read_file("a.log");
    EXPECT_EQ(count_of(a, "[DBG] [f] "), 3u);
    EXPECT_EQ(a.find("four"), std::string::npos);
    EXPECT_NE(read_file("b.log").find("[f] four\n"), std::string::npos);
    EXPECT_FALSE(fs::exists("zq.log"));
}

TEST_F(LogTest, NoPathAndNoOpenFileOpensZqLog) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, nullptr), 1);
    ZQ_DBG("[%s] into default\n", "f");
    EXPECT_NE(read_file("zq.log").find("[f] into default\n"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileReportsOnStderrAndLeavesNoFile) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ::testing::internal::CaptureStderr();
    const int32_t r = zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "missing_dir/x.log");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, "cannot open file missing_dir/x.log for write\n");
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
    ZQ_ERR("[%s] goes nowhere\n", "f");  // must not crash

    // A later successful open works again.
    EXPECT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "t.log"), 1);
    ZQ_TRC("[%s] back\n", "f");
    EXPECT_NE(read_file("t.log").find("back"), std::string::npos);
}

TEST_F(LogTest, LogCfgKeepsTheDatedFileAndLowersItsThreshold) {
    vexa_init(nullptr);
    vexa_log_cfg(ZQ_LOG_ERR, ZQ_LOG_TRC, ZQ_LOG_SILENT);
    const std::string console = console_of([] {
        ZQ_WRN("[%s] warn not on console\n", "f");
        ZQ_TRC("[%s] trace in file\n", "f");
    });
    EXPECT_EQ(console, "");

    fs::path dated;
    for (const auto &e : fs::directory_iterator("."))
        dated = e.path();
    ASSERT_FALSE(dated.empty());
    EXPECT_NE(dated.filename().string().rfind("vexa_", 0), std::string::npos);
    EXPECT_FALSE(fs::exists("zq.log"));
    const std::string file = read_file(dated);
    EXPECT_NE(file.find("[TRC] [f] trace in file\n"), std::string::npos);
    EXPECT_NE(file.find("log start"), std::string::npos);
    vexa_uninit();
}

TEST_F(LogTest, LogCfgAfterUninitOpensZqLog) {
    vexa_init("run.log");
    vexa_uninit();
    vexa_log_cfg(ZQ_LOG_SILENT, ZQ_LOG_DBG, ZQ_LOG_SILENT);
    ZQ_DBG("[%s] after uninit\n", "f");
    EXPECT_NE(read_file("zq.log").find("[DBG] [f] after uninit\n"), std::string::npos);
    EXPECT_EQ(read_file("run.log").find("after uninit"), std::string::npos);
}

TEST_F(LogTest, RunsAppendToTheSameFile) {
    for (int run = 0; run < 2; ++run) {
        vexa_init("same.log");
        ZQ_DBG("[%s] run body\n", "f");
        vexa_uninit();
    }
    const std::string file = read_file("same.log");
    EXPECT_EQ(count_of(file, "[INF] [vexa_init]  --- VEXA v1.32(compile at "), 2u);
    EXPECT_EQ(count_of(file, "log start -----\n"), 2u);
    EXPECT_EQ(count_of(file, "[DBG] [vexa_uninit] ----- AL log END ----\n\n"), 2u);
    EXPECT_EQ(count_of(file, "run body"), 2u);
    // The start line comes first in each run.
    EXPECT_LT(file.find("log start"), file.find("run body"));
}

TEST(TimeOfDay, MatchesTheWallClockWithMillisecondResolution) {
    vexa_timeval tv{-1, -1};
    const time_t before = time(nullptr);
    EXPECT_EQ(vexa_gettimeofday(&tv, nullptr), 0);
    const time_t after = time(nullptr);
    EXPECT_GE(tv.tv_sec, static_cast<int32_t>(before));
    // time() may read a coarser clock that lags the precise one by a tick.
    EXPECT_LE(tv.tv_sec, static_cast<int32_t>(after) + 1);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(tv.tv_usec % 1000, 0);
}

TEST(TimeOfDay, IgnoresZoneAndToleratesNullRecord) {
    int zone = 0;
    vexa_timeval tv{};
    EXPECT_EQ(vexa_gettimeofday(&tv, &zone), 0);
    EXPECT_EQ(zone, 0);
    EXPECT_EQ(vexa_gettimeofday(nullptr, nullptr), 0);
}

}  // namespace
