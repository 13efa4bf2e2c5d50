// SPDX-License-Identifier: Apache-2.0
// Logger: per-sink thresholds, the line format, the file sink's opening rules, the console's
// destinations (standard output, standard error, the application's callback) and the
// library's millisecond time of day.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_log_sink.h>
#include "core/log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::read_file;

// Sends messages through the logger and compares what reaches each destination: the log file, the
// two standard streams or a callback. The logger is process-wide, so the LogTest cases set the
// thresholds they need with zq_log_enable, and TearDown puts the console back and disables the
// sinks for the next case. console_of and streams_of capture what a piece of code prints, while
// file contents can be read at once because messages are flushed one by one. The later cases
// install callbacks and check filtering, reentry, and calls and switches across threads. The last
// two tests cover the time of day and need no logger.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moving on by one character rather than by the length of the match also counts overlapping
    // matches: "aa" is found twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Each case runs in a fresh directory with the logger in its load-time state except for an
// explicitly opened "t.log".
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Callback cases hand the logger a pointer to a record on their own stack, and that record
        // is gone by now. This switch has to come first, so that nothing is logged to the old
        // callback in between.
        vexa_log_console_set(VEXA_LOG_CONSOLE_STDOUT, nullptr, nullptr);
        zq_log_disable();
    }

    // Output written to the console while fn runs.
    template <class Fn>
    static std::string console_of(Fn fn) {
        // The capture redirects the file descriptor, not the stream's buffer, so text still
        // waiting from earlier would otherwise end up in the captured output.
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        fn();
        // Pushes out what fn left in the buffer while the descriptor still points at the capture.
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    struct streams {
        std::string out;
        std::string err;
    };
    // Standard output and standard error written while fn runs.
    template <class Fn>
    static streams streams_of(Fn fn) {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        fn();
        fflush(stdout);
        streams s;
        s.err = ::testing::internal::GetCapturedStderr();
        s.out = ::testing::internal::GetCapturedStdout();
        return s;
    }

    // Destroyed only after TearDown has run, so the log file is closed by then.
    vexa_test::TempDir dir_;
};

TEST_F(LogTest, EachSinkHasItsOwnThreshold) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    // One line per level, from least to most severe. The console at WRN must take the last two and
    // the file at DBG the last four, so a threshold shared by both sinks would fail on one side.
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
    // The level decides whether the message passes; the tag is a separate text that is printed in
    // brackets as given.
    zq_log(ZQ_LOG_INF, "INF", "[%s] value %d\n", "caller", 42);
    // Flushed per message: visible while the file is still open.
    const std::string file = read_file("t.log");

    const std::regex line(
        R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\[(\d+)\]\[INF\] \[caller\] value 42\n$)");
    std::smatch m;
    // A full match, so the file holds this one line and opening it wrote nothing of its own.
    ASSERT_TRUE(std::regex_match(file, m, line)) << file;
    // Ten characters of date, one space, eight of time and four for the point and milliseconds
    // make 23.
    EXPECT_EQ(m[1].length(), 23);
    // This is the kernel's thread id, which equals the process id only on the main thread.
    EXPECT_EQ(std::stoul(m[2].str()), static_cast<unsigned long>(gettid()));
}

TEST_F(LogTest, RawMessageHasNoPrefix) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    zq_log_raw(ZQ_LOG_DBG, "raw %u|", 7u);
    zq_log_raw(ZQ_LOG_TRC, "hidden");
    // Exact equality also shows that no line end is added to a raw message, and that the TRC text
    // is held back by the DBG threshold.
    EXPECT_EQ(read_file("t.log"), "raw 7|");
}

TEST_F(LogTest, SilentThresholdSuppressesEverything) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_SILENT, "t.log"), 1);
    const std::string console = console_of([] { ZQ_ERR("[%s] error\n", "f"); });
    EXPECT_EQ(console, "");
    EXPECT_EQ(read_file("t.log"), "");
    // With both sinks silent, not even an error is wanted by anyone.
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
}

TEST_F(LogTest, LogWantedFollowsBothSinks) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    // A low file threshold wants nothing while no file is open.
    ::testing::internal::CaptureStderr();
    // The open fails, so the TRC threshold has no file behind it. The message this prints on
    // standard error is captured to keep it out of the test output.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "missing_dir/x.log"), 0);
    ::testing::internal::GetCapturedStderr();
    // Only the console at WRN counts now, so INF is unwanted although the file sink was asked for
    // TRC.
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_INF));
    EXPECT_TRUE(vexa::log_wanted(ZQ_LOG_WRN));

    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    // With a file open the more talkative sink decides: DBG is the lower of WRN and DBG, so DBG is
    // wanted and TRC is not.
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_TRC));
    EXPECT_TRUE(vexa::log_wanted(ZQ_LOG_DBG));
}

TEST_F(LogTest, ReservedSinkStoresButWritesNothing) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_SILENT, "t.log"), 1);
    // The call succeeds, but neither its path nor its threshold may take effect: no file appears,
    // and log_wanted stays false although TRC would let everything through.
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
    // As a signed number this is -1, which would slip past a check that only compares against an
    // upper bound.
    EXPECT_EQ(zq_log_enable(0xFFFFFFFFu, ZQ_LOG_TRC, nullptr), 0);

    // If a refused call had stored its TRC threshold, the debug line would show up on the console
    // or in the file.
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
    // The file was opened at TRC, so only the disabling can have kept the error line out.
    EXPECT_EQ(read_file("t.log"), "");
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
}

TEST_F(LogTest, FileSinkOpeningRules) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "a.log"), 1);
    ZQ_DBG("[%s] one\n", "f");
    // Same path: the open file stays open (nothing reopened or truncated).
    const std::string same = "a.log";
    // The string holds the same text at another address, so the open file must be recognised by
    // the content of the path and not by its pointer.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, same.c_str()), 1);
    ZQ_DBG("[%s] two\n", "f");
    // No path with a file open: keep it.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, nullptr), 1);
    ZQ_DBG("[%s] three\n", "f");
    // Another path: switch.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "b.log"), 1);
    ZQ_DBG("[%s] four\n", "f");

    const std::string a = read_file("a.log");
    // The first three messages are all here, so neither the repeated path nor the null path
    // truncated the file or moved the output elsewhere.
    EXPECT_EQ(count_of(a, "[DBG] [f] "), 3u);
    EXPECT_EQ(a.find("four"), std::string::npos);
    EXPECT_NE(read_file("b.log").find("[f] four\n"), std::string::npos);
    // This is the fallback name, which a null path may use only while no file is open.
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
    // The text is compared whole: it carries no time stamp or tag, and it appears although the
    // console sink is silent.
    EXPECT_EQ(err, "cannot open file missing_dir/x.log for write\n");
    // The sink was asked for TRC, but without a file it wants nothing.
    EXPECT_FALSE(vexa::log_wanted(ZQ_LOG_ERR));
    ZQ_ERR("[%s] goes nowhere\n", "f");  // must not crash

    // A later successful open works again.
    EXPECT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, "t.log"), 1);
    ZQ_TRC("[%s] back\n", "f");
    EXPECT_NE(read_file("t.log").find("back"), std::string::npos);
}

TEST_F(LogTest, LogCfgKeepsTheDatedFileAndLowersItsThreshold) {
    vexa_init(nullptr);
    // The first level goes to the console and the second to the file, so the warning below stays
    // off the console while the trace line reaches the file. No path is passed, so the file opened
    // by vexa_init stays in use.
    vexa_log_cfg(ZQ_LOG_ERR, ZQ_LOG_TRC, ZQ_LOG_SILENT);
    const std::string console = console_of([] {
        ZQ_WRN("[%s] warn not on console\n", "f");
        ZQ_TRC("[%s] trace in file\n", "f");
    });
    EXPECT_EQ(console, "");

    fs::path dated;
    // Keeps the last entry seen, which is the log because the directory should hold nothing else.
    for (const auto &e : fs::directory_iterator("."))
        dated = e.path();
    ASSERT_FALSE(dated.empty());
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the beginning of the name.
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
    // vexa_uninit has closed run.log, so there is no open file to keep and the fallback zq.log is
    // opened instead.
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
    // The text stops before the build date and time, which change with each build. A count of two
    // shows that the second run appended instead of truncating.
    EXPECT_EQ(count_of(file, "[INF] [vexa_init]  --- VEXA v1.32(compile at "), 2u);
    EXPECT_EQ(count_of(file, "log start -----\n"), 2u);
    EXPECT_EQ(count_of(file, "[DBG] [vexa_uninit] ----- AL log END ----\n\n"), 2u);
    EXPECT_EQ(count_of(file, "run body"), 2u);
    // The start line comes first in each run.
    EXPECT_LT(file.find("log start"), file.find("run body"));
}

// ---- Console destinations ----

// One message as a callback received it.
struct received {
    uint32_t level;
    // Tag and text are copied into strings, so the record does not depend on the callback's
    // pointers after the call returns.
    std::string tag;
    std::string text;
    void *user;
};

// Collects what the callback receives; calls are serialised by the logger, so the record is
// touched without a lock of its own (TSan would see overlapping calls).
struct collector {
    std::vector<received> lines;

    // Static, so that it fits a plain function pointer; the object comes back through user.
    static void take(uint32_t level, const char *tag, const char *text, void *user) {
        static_cast<collector *>(user)->lines.push_back({level, tag, text, user});
    }
};

// Matches one complete line from start to end. The same pattern serves for standard error and
// standard output, which shows that the line does not change with its destination.
const std::regex kConsoleLine(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[WRN\] \[f\] warn 7\n$)");

TEST_F(LogTest, ConsoleGoesToStandardOutputUntilSentElsewhere) {
    EXPECT_EQ(vexa_log_console_get(), VEXA_LOG_CONSOLE_STDOUT);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);

    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_STDERR, nullptr, nullptr), 1);
    EXPECT_EQ(vexa_log_console_get(), VEXA_LOG_CONSOLE_STDERR);
    // INF is below the console's WRN but above the file's DBG, so this line must be missing here
    // and still turn up in the file.
    const streams to_err = streams_of([] {
        ZQ_INF("[%s] info below the console threshold\n", "f");
        ZQ_WRN("[%s] warn %d\n", "f", 7);
    });
    EXPECT_EQ(to_err.out, "");
    // The same line the console always had, prefix and all.
    EXPECT_TRUE(std::regex_match(to_err.err, kConsoleLine)) << to_err.err;
    const streams raw = streams_of([] { zq_log_raw(ZQ_LOG_ERR, "raw %u|", 3u); });
    EXPECT_EQ(raw.out, "");
    EXPECT_EQ(raw.err, "raw 3|");

    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_STDOUT, nullptr, nullptr), 1);
    const streams back = streams_of([] { ZQ_WRN("[%s] warn %d\n", "f", 7); });
    EXPECT_TRUE(std::regex_match(back.out, kConsoleLine)) << back.out;
    EXPECT_EQ(back.err, "");

    // The file sink saw everything at its own threshold, wherever the console went.
    const std::string file = read_file("t.log");
    // One copy was logged while the console went to standard error and one after it was switched
    // back.
    EXPECT_EQ(count_of(file, "[WRN] [f] warn 7\n"), 2u);
    EXPECT_EQ(count_of(file, "info below the console threshold"), 1u);
    EXPECT_EQ(count_of(file, "raw 3|"), 1u);
}

TEST_F(LogTest, CallbackReceivesLevelTagAndTextUnderTheConsoleThreshold) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_INF, nullptr), 1);
    collector c;
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, collector::take, &c), 1);
    EXPECT_EQ(vexa_log_console_get(), VEXA_LOG_CONSOLE_CALLBACK);
    // Longer than any buffer a message is first formatted into.
    const std::string long_text(3000, 'x');
    const streams s = streams_of([&] {
        ZQ_DBG("[%s] below\n", "f");
        ZQ_INF("[%s] info %d\n", "f", 1);
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "g");
        zq_log_raw(ZQ_LOG_WRN, "raw %s", "part");
        ZQ_WRN("[%s] %s\n", "f", long_text.c_str());
    });
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");

    struct want {
        uint32_t level;
        const char *tag;
        std::string text;
    };
    // The DBG line is absent because the console threshold is INF. Level and tag arrive as
    // separate arguments, so the text has no time stamp, thread id or tag in front. A raw message
    // has an empty tag, and line ends come through as written, "\r\n" included.
    const std::vector<want> expected = {
        {ZQ_LOG_INF, "INF", "[f] info 1\n"},
        {ZQ_LOG_ERR, "ERR", "[g]  Device handler Is NULL!\r\n"},
        {ZQ_LOG_WRN, "", "raw part"},
        {ZQ_LOG_WRN, "WRN", "[f] " + long_text + "\n"},
    };
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(c.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.lines[i].level, expected[i].level);
        EXPECT_EQ(c.lines[i].tag, expected[i].tag);
        EXPECT_EQ(c.lines[i].text, expected[i].text);
        EXPECT_EQ(c.lines[i].user, &c);
    }

    // Back to standard output: the callback is out of the way.
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_STDOUT, nullptr, nullptr), 1);
    EXPECT_NE(console_of([] { ZQ_WRN("[%s] again\n", "f"); }).find("[f] again\n"),
              std::string::npos);
    // An unchanged count shows that the line went to standard output instead of the callback, not
    // to both.
    EXPECT_EQ(c.lines.size(), expected.size());
}

TEST_F(LogTest, UnknownDestinationOrMissingCallbackChangesNothing) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    collector c;
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, collector::take, &c), 1);
    EXPECT_EQ(vexa_log_console_set(3, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_log_console_set(-1, collector::take, &c), 0);
    // User data alone is not enough: a callback destination without a function is refused.
    EXPECT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, nullptr, &c), 0);
    EXPECT_EQ(vexa_log_console_get(), VEXA_LOG_CONSOLE_CALLBACK);
    ZQ_ERR("[%s] still to the callback\n", "f");
    // The line reaches the first record, so the refused calls left both the function and its user
    // pointer in place.
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].text, "[f] still to the callback\n");
}

// A callback that calls the library is not entered again on its own thread (it would wait
// for itself): what it makes the library log goes to standard error, and a switch from
// inside is refused.
TEST_F(LogTest, CallbackThatLogsIsNotReentered) {
    struct state {
        int calls = 0;
        // Starts at -1 so that the 0 expected later can only come from the refused switch and not
        // from an untouched field.
        int32_t switch_result = -1;
    } st;
    // A lambda without captures converts to the plain function pointer the logger takes, so its
    // state has to travel through user.
    const vexa_log_callback cb = [](uint32_t, const char *, const char *, void *user) {
        auto *s = static_cast<state *>(user);
        ++s->calls;
        // ERR passes the WRN threshold, so if this line went back to the callback, each call would
        // cause another.
        ZQ_ERR("[%s] from inside\n", "cb");
        s->switch_result = vexa_log_console_set(VEXA_LOG_CONSOLE_STDOUT, nullptr, nullptr);
    };
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, cb, &st), 1);
    const streams s = streams_of([] { ZQ_ERR("[%s] outside\n", "f"); });
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(st.switch_result, 0);
    EXPECT_EQ(vexa_log_console_get(), VEXA_LOG_CONSOLE_CALLBACK);
    EXPECT_NE(s.err.find("[ERR] [cb] from inside\n"), std::string::npos) << s.err;
    EXPECT_EQ(s.out, "");
}

// Lines from two threads reach the callback one call at a time, each whole.
TEST_F(LogTest, CallbackCallsFromTwoThreadsDoNotOverlap) {
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    collector c;
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, collector::take, &c), 1);
    constexpr int kLines = 300;
    auto body = [](int who) {
        for (int i = 0; i < kLines; ++i)
            ZQ_WRN("[%s] thread %d line %d\n", "t", who, i);
    };
    std::thread a(body, 1);
    std::thread b(body, 2);
    a.join();
    // After both joins nothing writes to the record any more, so it can be read here without a
    // lock.
    b.join();

    ASSERT_EQ(c.lines.size(), 2u * kLines);
    // Indexed by the thread number, 1 or 2; slot 0 is unused.
    int next[3] = {0, 0, 0};
    const std::regex line(R"(^\[t\] thread ([12]) line (\d+)\n$)");
    for (const received &r : c.lines) {
        std::smatch m;
        // The pattern must cover the whole text, so a line mixed with one from the other thread
        // fails here.
        ASSERT_TRUE(std::regex_match(r.text, m, line)) << r.text;
        const int who = std::stoi(m[1].str());
        // Each thread's lines arrive in the order it logged them.
        EXPECT_EQ(std::stoi(m[2].str()), next[who]++);
    }
}

// Once the switch returns, the previous callback is not running and is never called again,
// while another thread keeps logging: its user data may be released right away.
TEST_F(LogTest, SwitchReturnsOnlyWhenThePreviousCallbackIsDone) {
    struct counted {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        // Number of calls currently running. fetch_add returns the value before the addition, so
        // anything but 0 means that another call had not finished.
        std::atomic<int> inside{0};
        // A plain bool is enough because the test reads it only after the logging thread has been
        // joined.
        bool overlapped = false;
        static void take(uint32_t, const char *, const char *, void *user) {
            auto *self = static_cast<counted *>(user);
            if (self->inside.fetch_add(1) != 0) self->overlapped = true;
            {
                // The inner block releases the mutex before notify_all, so a woken waiter does not
                // run straight into a held lock.
                const std::lock_guard<std::mutex> lock(self->m);
                ++self->calls;
            }
            self->cv.notify_all();
            // Comes last, so that inside stays above 0 for the whole call, the notification
            // included.
            self->inside.fetch_sub(1);
        }
        bool wait_for(int n) {
            std::unique_lock<std::mutex> lock(m);
            // Returns whether the count was reached. The time limit turns a callback that is never
            // called into a failure instead of a hang.
            return cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls >= n; });
        }
        int count() {
            // The logging thread may be raising the count at the same moment.
            const std::lock_guard<std::mutex> lock(m);
            return calls;
        }
    };
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr), 1);
    counted first;
    counted second;
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, counted::take, &first), 1);
    // Declared after both records: it stops and is joined before they go, also when an
    // assertion ends the case early.
    std::jthread logger([](const std::stop_token &stop) {
        while (!stop.stop_requested())
            ZQ_WRN("[%s] tick\n", "t");
    });
    // Waits until the other thread is demonstrably logging, so that the switch below happens under
    // load.
    ASSERT_TRUE(first.wait_for(10));
    ASSERT_EQ(vexa_log_console_set(VEXA_LOG_CONSOLE_CALLBACK, counted::take, &second), 1);
    // The logger is still running here, so a switch that returned with a call to the first
    // callback in progress could be caught by this check.
    EXPECT_EQ(first.inside.load(), 0);
    const int first_calls = first.count();
    // Proves that logging went on after the switch. Without it, an unchanged count for the first
    // record would say nothing.
    EXPECT_TRUE(second.wait_for(10));
    logger.request_stop();
    logger.join();
    // Compared with the count taken right after the switch, so even one late call to the old
    // callback would show.
    EXPECT_EQ(first.count(), first_calls);
    EXPECT_FALSE(first.overlapped);
    EXPECT_FALSE(second.overlapped);
}

TEST(TimeOfDay, MatchesTheWallClockWithMillisecondResolution) {
    // Starts with negative values, so a field the call leaves unset fails the lower bounds below.
    vexa_timeval tv{-1, -1};
    const time_t before = time(nullptr);
    EXPECT_EQ(vexa_gettimeofday(&tv, nullptr), 0);
    const time_t after = time(nullptr);
    EXPECT_GE(tv.tv_sec, static_cast<int32_t>(before));
    // time() may read a coarser clock that lags the precise one by a tick.
    EXPECT_LE(tv.tv_sec, static_cast<int32_t>(after) + 1);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // Whole milliseconds expressed in microseconds: 123 ms would be 123000.
    EXPECT_EQ(tv.tv_usec % 1000, 0);
}

TEST(TimeOfDay, IgnoresZoneAndToleratesNullRecord) {
    int zone = 0;
    vexa_timeval tv{};
    EXPECT_EQ(vexa_gettimeofday(&tv, &zone), 0);
    // The second argument is accepted but must not be written to.
    EXPECT_EQ(zone, 0);
    EXPECT_EQ(vexa_gettimeofday(nullptr, nullptr), 0);
}

}  // namespace
