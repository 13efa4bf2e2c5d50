// SPDX-License-Identifier: Apache-2.0
// Recordings: recording while capturing from an unpaced virtual EPC camera (frames lost from
// the live stream, share of frames recorded, MB/s written, the writer's CPU per frame; raw and
// zstd, whose ratio on the synthetic scene is reported), playback at max pace with a decode
// to distances (frames per second on the application's core; target 150), and the pacing
// error of the recorded pace (median and worst).
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_record.h>
#include <vexa/vexa_stream.h>
#include "bench/bench_testbed.h"
#include "core/dev_ctx.h"
#include "record/rec_file.h"
#include "sim/epc_camera.h"
#include "sim/tof_scene.h"
#include "sim/virtual_camera.h"

namespace {

// Three benchmarks share one rig and hand files to each other through its directory. The first
// records a session from the live stream and leaves one file per compression setting; the second
// plays both files back, and the third plays the raw one and compares arrival times with the
// stored ones. The recording benchmark therefore has to run before the other two, which skip with
// an error when their file can't be opened. Each iteration is a whole session, so the counters
// describe that session rather than an average over many.
constexpr uint32_t kPx = 320 * 240;
constexpr uint32_t kFrames = 150;
constexpr uint32_t kBuf = 4u << 20;

// CPU time of the calling thread, so a difference is meaningful only between two calls on the same
// thread; time spent blocked or in other threads is not in it.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct bench_rig : vexa_bench::epc_bench_rig {
    // Built on the first call and kept until the program exits, so that every benchmark sees the
    // same directory.
    static bench_rig &get() {
        static bench_rig rig;
        return rig;
    }
    std::string file(bool compress) const {
        return (dir / (compress ? "zstd.vxr" : "raw.vxr")).string();
    }

private:
    bench_rig() : epc_bench_rig({}, vexa_sim::demo_scene(), "bench-record.log") {}
};

// Records kFrames frames (the queue of default size) while the application takes every live
// frame as fast as it can.
void BM_record_while_capturing(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    const bool compress = state.range(0) != 0;
    for (auto _ : state) {
        vexa_device *dev = vexa_dev_open(nullptr);
        if (dev == nullptr) {
            state.SkipWithError("no camera");
            return;
        }
        vexa_rec_options o{};
        o.compress = compress ? 1 : 0;
        o.max_frames = kFrames;
        // Armed before vexa_cap_start so that the recording can begin with the first captured
        // frame.
        vexa_rec_start(dev, rig.file(compress).c_str(), &o);
        std::vector<uint8_t> buf(kBuf);
        const auto t0 = std::chrono::steady_clock::now();
        vexa_cap_start(dev);
        uint32_t live = 0;
        vexa_rec_stats st{};
        // Dropped frames count towards the end too: 148 written and 2 dropped finish the loop,
        // where waiting for 150 written would not.
        while (st.frames_written + st.frames_dropped < kFrames) {
            vexa_frame_meta m{};
            if (vexa_cap_get_frames(dev, 1, buf.data(), kBuf, &m) == 1) ++live;
            vexa_rec_get_stats(dev, &st);
        }
        zq_stream_state ss{};
        // Read while the device is still open, since the stream is reached through dev->ctx.
        zq_stream_get_state(dev->ctx->stream, &ss);
        vexa_cap_stop(dev);
        // Refills st, so the counters below use the figures at the stop and not the last poll of
        // the loop.
        vexa_rec_stop(dev, &st);
        // Taken after vexa_rec_stop, so the time spent stopping lowers fps and MB_per_s; closing
        // the device is left out.
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        vexa_dev_close(dev);
        state.counters["live_lost"] = ss.frames_dropped + ss.frames_discarded;
        state.counters["live_fetched"] = live;
        // The floor of 1 avoids dividing by zero when no frame was handled; 148 written and 2
        // dropped give 98.7.
        state.counters["recorded_pct"] =
            100.0 * st.frames_written /
            std::max<uint32_t>(st.frames_written + st.frames_dropped, 1);
        state.counters["MB_per_s"] = static_cast<double>(st.bytes_written) / s / 1e6;
        state.counters["fps"] = st.frames_written / s;
        state.counters["writer_cpu_us_per_frame"] =
            static_cast<double>(st.writer_cpu_ns) / 1e3 / std::max<uint32_t>(st.frames_written, 1);
        state.counters["zstd_ratio"] = static_cast<double>(st.raw_bytes) /
                                       static_cast<double>(std::max<uint64_t>(st.stored_bytes, 1));
    }
}
// Argument 0 writes the raw file, 1 the zstd one. Iterations(1) keeps the library from repeating a
// whole session to fill its minimum time.
BENCHMARK(BM_record_while_capturing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Playback at max pace with every frame decoded to distances, on the application's thread.
void BM_play_max_and_decode(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    const bool compress = state.range(0) != 0;
    for (auto _ : state) {
        vexa_play_options o{};
        o.pace = VEXA_PLAY_PACE_MAX;
        vexa_device *play = vexa_rec_open(rig.file(compress).c_str(), &o);
        if (play == nullptr) {
            state.SkipWithError("no recording (run BM_record_while_capturing first)");
            return;
        }
        std::vector<uint8_t> buf(kBuf);
        std::vector<float> dist(kPx);
        const double c0 = thread_cpu_s();
        const auto t0 = std::chrono::steady_clock::now();
        vexa_cap_start(play);
        uint32_t n = 0;
        vexa_frame_meta m{};
        // Any result other than 1 ends playback, the end of the recording included.
        while (vexa_cap_get_frames(play, 1, buf.data(), kBuf, &m) == 1) {
            vexa_frame_get_distance(play, dist.data(), kPx, buf.data(), m.frame_size, &m);
            ++n;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = thread_cpu_s() - c0;
        vexa_cap_stop(play);
        vexa_dev_close(play);
        state.counters["frames"] = n;
        state.counters["fps"] = n / s;
        // CPU seconds to milliseconds per frame: 0.6 s over 150 frames is 4 ms.
        state.counters["app_cpu_ms_per_frame"] = cpu * 1e3 / std::max<uint32_t>(n, 1);
    }
}
BENCHMARK(BM_play_max_and_decode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Recorded pace: when each frame reaches the application against when it was received,
// both from the first frame on.
void BM_play_recorded_pacing(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    for (auto _ : state) {
        vexa::rec::recording rec;
        if (!vexa::rec::read_directory(rig.file(false).c_str(), rec, "bench")) {
            state.SkipWithError("no recording");
            return;
        }
        vexa_device *play = vexa_rec_open(rig.file(false).c_str(), nullptr);
        std::vector<uint8_t> buf(kBuf);
        std::vector<double> err_ms;
        vexa_cap_start(play);
        vexa_frame_meta m{};
        std::chrono::steady_clock::time_point first{};
        uint32_t n = 0;
        // The nth frame fetched is paired with the nth directory entry; the bound on n keeps that
        // index valid.
        while (vexa_cap_get_frames(play, 1, buf.data(), kBuf, &m) == 1 && n < rec.frames.size()) {
            const auto now = std::chrono::steady_clock::now();
            // The first arrival is the origin, so start-up delay is excluded and the first error
            // is 0.
            if (n == 0) first = now;
            const double got = std::chrono::duration<double, std::milli>(now - first).count();
            const double want =
                static_cast<double>(rec.frames[n].time_ns - rec.frames[0].time_ns) / 1e6;
            // Early and late count alike: arrival at 34.2 ms against a wanted 33.3 ms adds 0.9.
            err_ms.push_back(std::fabs(got - want));
            ++n;
        }
        vexa_cap_stop(play);
        vexa_dev_close(play);
        std::sort(err_ms.begin(), err_ms.end());
        state.counters["frames"] = n;
        // Relies on the sort above; with 150 errors this is entry 75, the upper of the two middle
        // ones.
        state.counters["median_err_ms"] = err_ms.empty() ? 0 : err_ms[err_ms.size() / 2];
        state.counters["worst_err_ms"] = err_ms.empty() ? 0 : err_ms.back();
        state.counters["recorded_span_ms"] =
            rec.frames.empty()
                ? 0
                : static_cast<double>(rec.frames.back().time_ns - rec.frames[0].time_ns) / 1e6;
    }
}
BENCHMARK(BM_play_recorded_pacing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
