// SPDX-License-Identifier: Apache-2.0
// Soak: many open -> capture -> fetch -> stop -> close cycles through the virtual camera,
// optionally with the camera unplugged at a random moment after each cycle's first frame
// (and plugged in again for the next). Every frame's bytes and index are checked, and the
// process's descriptors and threads before and after every cycle; the resident memory after
// the warm-up and at the end is reported (and checked in builds without a sanitizer, whose
// allocators hold on to freed memory on purpose).
//
// Usage: test_soak [gtest flags] [--cycles N] [--frames N] [--unplug] [--seed S]
//                  [--max-rss-growth-mib M]
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_stream.h>
#include "sim/frame_source.h"
#include "support/camera_fixture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

struct soak_options {
    uint32_t cycles = 100;
    uint32_t frames = 8;  ///< frames fetched in a cycle (an unplug may end it sooner)
    bool unplug = false;
    uint32_t seed = 1;
    uint32_t max_rss_growth_mib = 32;
};
soak_options g_options;

constexpr uint32_t kFrameBytes = 320 * 240 * 2;  // the test pattern's frame

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t entries(const char *dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}
size_t open_fds() {
    return entries("/proc/self/fd");
}
size_t threads() {
    return entries("/proc/self/task");
}

// Resident set size, KiB.
size_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Index of the first byte of `data` that differs from test-pattern frame `index`, or -1.
long pattern_mismatch(const uint8_t *data, uint32_t bytes, uint32_t index) {
    for (uint32_t i = 0; i < bytes; ++i)
        if (data[i] != vexa_sim::test_pattern_byte(index, i)) return static_cast<long>(i);
    return -1;
}

// What the cycles saw, added up.
struct tally {
    uint64_t frames = 0;
    uint64_t corrupt = 0;       // wrong size or content
    uint64_t gap_frames = 0;    // frames missing between consecutive indices (or before the first)
    uint64_t dropped = 0;       // frames the ready list dropped or the deframer discarded
    uint64_t timeouts = 0;      // fetches that ended on the library's own limit
    uint64_t fetch_errors = 0;  // negative fetch results in cycles without an unplug
    uint64_t unplugs = 0;
    uint64_t fd_growth_cycles = 0;      // cycles that ended with more descriptors than they began
    uint64_t thread_growth_cycles = 0;  // ... more threads
    size_t fds_most = 0;                // most descriptors after a cycle
    size_t threads_most = 0;            // most threads after a cycle
};

class Soak : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        // Warnings and errors only: every line of a thousand cycles would be gigabytes.
        vexa_log_cfg(5, 3, 5);
        cam_ = &add_camera(at(1, 3, 5));
        vexa_sim::stream_options o = cam_->firmware().stream_opts();
        o.fps = 200;
        o.follow_frame_rate_param = false;
        cam_->firmware().set_stream_options(o);
    }

    // One cycle; false when it could not go on (the reason is a test failure).
    bool cycle(uint32_t n, std::mt19937 &rng, tally &t) {
        // The camera keeps the newest 16384 requests it received: not the library's memory.
        cam_->firmware().clear_requests();
        cam_->firmware().clear_param_writes();
        vexa_device *dev = nullptr;
        // After a replug the camera needs a moment to show up again.
        if (!vexa_test::wait_until([&] { return (dev = vexa_dev_open(nullptr)) != nullptr; })) {
            ADD_FAILURE() << "cycle " << n << ": open failed";
            return false;
        }
        if (vexa_cap_start(dev) != 1) {
            ADD_FAILURE() << "cycle " << n << ": start failed";
            vexa_dev_close(dev);
            return false;
        }

        // How far the cycle has come: 1 .. frames after each fetched frame, frames + 1 when
        // the stop begins, frames + 2 when the close begins.
        std::atomic<uint32_t> progress{0};
        std::thread unplugger;
        if (g_options.unplug) {
            // A random step after the first frame: while frames stream, during the stop or
            // during the close. The unplug follows the step the cycle reached, not a clock.
            const uint32_t at =
                std::uniform_int_distribution<uint32_t>(1, g_options.frames + 2)(rng);
            unplugger = std::thread([this, &progress, at] {
                vexa_test::wait_until([&] { return progress.load() >= at; });
                cam_->unplug();
            });
        }

        std::vector<uint8_t> buf(kFrameBytes);
        long expected = 0;  // index of the next frame
        const auto end = std::chrono::steady_clock::now() + vexa_test::kAmpleWait;
        for (uint32_t got = 0; got < g_options.frames;) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "cycle " << n << ": " << got << " frames in "
                              << vexa_test::kAmpleWait.count() << " ms";
                break;
            }
            vexa_frame_meta info{};
            const int32_t r = vexa_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &info);
            if (r == 0) {
                // A request waiting when the capture fails returns what it has (nothing);
                // the next one returns the error. Otherwise the library's limit ran out.
                if (dev->ctx->stop_req.load() == 0) ++t.timeouts;
                continue;
            }
            if (r < 0) {
                // Expected once the camera is gone; a failure otherwise.
                if (!g_options.unplug) {
                    ++t.fetch_errors;
                    ADD_FAILURE() << "cycle " << n << ": fetch returned " << r;
                }
                break;
            }
            ++got;
            ++t.frames;
            progress = got;
            if (info.frame_size != kFrameBytes ||
                pattern_mismatch(buf.data(), kFrameBytes, info.frame_idx) != -1)
                ++t.corrupt;
            if (info.frame_idx > expected) t.gap_frames += info.frame_idx - expected;
            expected = info.frame_idx + 1;
        }
        zq_stream_state st{};
        zq_stream_get_state(dev->ctx->stream, &st);
        t.dropped += st.frames_dropped + st.frames_discarded;
        progress = g_options.frames + 1;
        vexa_cap_stop(dev);
        progress = g_options.frames + 2;  // an unplugger still waiting goes now
        vexa_dev_close(dev);
        if (unplugger.joinable()) {
            unplugger.join();
            ++t.unplugs;
            std::string error;
            if (!cam_->replug(&error)) {
                ADD_FAILURE() << "cycle " << n << ": replug failed: " << error;
                return false;
            }
        }
        return true;
    }

    vexa_sim::virtual_camera *cam_ = nullptr;
};

TEST_F(Soak, OpenCaptureFetchStopCloseCycles) {
    const soak_options &o = g_options;
    std::mt19937 rng(o.seed);
    tally t;
    const uint32_t warm_up = std::clamp<uint32_t>(o.cycles / 10, 1, 100);
    size_t fds_base = 0;
    size_t threads_base = 0;
    size_t rss_warm = 0;
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t done = 0;
    for (; done < o.cycles; ++done) {
        const size_t fds_before = open_fds();
        const size_t threads_before = threads();
        if (!cycle(done, rng, t)) break;
        const size_t fds_after = open_fds();
        const size_t threads_after = threads();
        t.fd_growth_cycles += fds_after > fds_before ? 1 : 0;
        t.thread_growth_cycles += threads_after > threads_before ? 1 : 0;
        t.fds_most = std::max(t.fds_most, fds_after);
        t.threads_most = std::max(t.threads_most, threads_after);
        // The first cycle starts what the emulation keeps (its threads and descriptors).
        if (done == 0) {
            fds_base = fds_after;
            threads_base = threads_after;
        }
        if (done + 1 == warm_up) rss_warm = rss_kib();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t fds_end = open_fds();
    const size_t threads_end = threads();
    const size_t rss_end = rss_kib();

    std::cout << std::fixed << std::setprecision(1) << "soak: " << done << " of " << o.cycles
              << " cycles (seed " << o.seed << ", unplug " << (o.unplug ? "on" : "off") << "), "
              << seconds << " s, " << (done != 0 ? 1000.0 * seconds / done : 0.0) << " ms a cycle\n"
              << "soak: " << t.frames << " frames, " << t.corrupt << " corrupt, " << t.gap_frames
              << " missing by index (" << t.dropped << " dropped or discarded by the library), "
              << t.timeouts << " fetch time-outs, " << t.fetch_errors << " fetch errors, "
              << t.unplugs << " unplugs\n"
              << "soak: descriptors " << fds_base << " after the first cycle, " << fds_end
              << " at the end, at most " << t.fds_most << " (" << t.fd_growth_cycles
              << " cycles ended with more than they began)\n"
              << "soak: threads " << threads_base << " after the first cycle, " << threads_end
              << " at the end, at most " << t.threads_most << " (" << t.thread_growth_cycles
              << " cycles ended with more than they began)\n"
              << "soak: RSS " << rss_warm / 1024.0 << " MiB after " << warm_up
              << " warm-up cycles, " << rss_end / 1024.0 << " MiB at the end\n"
              << "soak: log: " << log_count("[ERR]") << " errors, " << log_count("[WRN]")
              << " warnings" << std::endl;

    EXPECT_EQ(done, o.cycles);
    EXPECT_EQ(t.corrupt, 0u);
    // An index is missing only where the library says it dropped or discarded a frame.
    EXPECT_LE(t.gap_frames, t.dropped);
    EXPECT_EQ(t.fetch_errors, 0u);
    // A leak grows with every cycle; a descriptor or thread of the emulation's background
    // work may come and go.
    EXPECT_LE(fds_end, fds_base + 2);
    EXPECT_LE(threads_end, threads_base + 1);
    if (!kSanitized) {
        EXPECT_LE(rss_end, rss_warm + size_t{o.max_rss_growth_mib} * 1024)
            << "RSS grew from " << rss_warm << " KiB to " << rss_end << " KiB";
    }
}

uint32_t number(const char *flag, const char *text) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(text != nullptr ? text : "", &end, 10);
    if (text == nullptr || *text == '\0' || *end != '\0' || v > UINT32_MAX) {
        std::fprintf(stderr, "%s needs a number\n", flag);
        std::exit(2);
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);  // takes its own flags out
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--cycles") {
            g_options.cycles = number("--cycles", next), ++i;
        } else if (a == "--frames") {
            g_options.frames = number("--frames", next), ++i;
        } else if (a == "--seed") {
            g_options.seed = number("--seed", next), ++i;
        } else if (a == "--max-rss-growth-mib") {
            g_options.max_rss_growth_mib = number("--max-rss-growth-mib", next), ++i;
        } else if (a == "--unplug") {
            g_options.unplug = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [gtest flags] [--cycles N] [--frames N] [--unplug] "
                         "[--seed S] [--max-rss-growth-mib M]\n",
                         argv[0]);
            return 2;
        }
    }
    if (g_options.frames == 0) g_options.frames = 1;
    return RUN_ALL_TESTS();
}
