// SPDX-License-Identifier: Apache-2.0
// Speed of the EPC frame decode on one 320 x 240 DCS frame (target: a distance image with
// DRNU, temperature correction and undistortion in 0.5 ms on one core; see the median), the
// gray and HDR decodes, and the whole capture + decode pipeline against an unpaced virtual
// EPC camera (frames per second and CPU time per frame).
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "bench/bench_testbed.h"
#include "drivers/epc_state.h"
#include "sim/epc_camera.h"
#include "sim/tof_scene.h"
#include "sim/virtual_camera.h"
#include "tests/support/epc_core.h"

namespace {

using vexa::epc_drv::epc_state;
using vexa_sim::tof_scene;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr uint32_t kPx = kW * kH;
constexpr uint32_t kFrameBytes = kPx * 8;
constexpr uint32_t kFramesPerRun = 60;
constexpr uint16_t kWafer = 7;
constexpr uint16_t kChip = 42;

// The process's testbed with one EPC camera streaming as fast as the host takes frames, and
// the library started in a scratch directory (the path prefix, where the calibration lands).
// Made before anything touches libusb.
struct bench_rig : vexa_bench::epc_bench_rig {
    static bench_rig &get() {
        static bench_rig rig;
        return rig;
    }

private:
    static vexa_sim::epc_camera_options camera() {
        vexa_sim::epc_camera_options o;
        o.wafer_id = kWafer;
        o.chip_id = kChip;
        return o;
    }
    bench_rig() : epc_bench_rig(camera(), vexa_sim::banded_scene(), "bench-epc-decode.log") {}
};

// The core without a camera as the EPC driver leaves it after open (10 MHz, minimum
// amplitude 30, hysteresis 20, 320 x 240), with the scene's calibration loaded and DRNU and
// temperature correction on, and a driver entry around a state of our own.
struct decode_rig {
    epc_state st{};
    vexa_driver drv{};
    std::vector<uint8_t> raw;

    decode_rig() {
        bench_rig &rig = bench_rig::get();
        if (!rig.scene->has_response_error()) rig.scene->set_response_error({}, 7, 300, 40);
        vexa_test::start_core_without_camera(kWafer, kChip, kW, kH);
        g_epc_config.mod_freq_khz = 10000;
        g_epc_config.mod_freq_mode = 2;
        rig.scene->write_calibration(".", kWafer, kChip, 1);
        calibrationLoadDRNU_LUT();
        if (calibrationLoadDistanceImages(1) != 0) std::abort();
        // The switches directly: their register side (no camera here) does not matter.
        g_epc_config.drnu_enabled = 2;
        g_epc_config.temperature_enabled = 1;
        g_epc_config.default_offset_enabled = 1;
        const uint16_t temps[2] = {420, 380};
        temperatureSetTemperatureByFrameHeader(temps);

        const vexa_sim::frame_conditions c{10000, 420, 380};
        std::vector<uint16_t> planes(4 * size_t{kPx});
        rig.scene->encode(c, planes);
        raw.resize(planes.size() * 2);
        for (size_t i = 0; i < planes.size(); ++i) {
            raw[2 * i] = static_cast<uint8_t>(planes[i]);
            raw[2 * i + 1] = static_cast<uint8_t>(planes[i] >> 8);
        }
        st.min_amp_on = 1;
        st.min_amp = 30;
        st.frame_valid = 1;
        zq_calib_len_init_map(&st.len_map, &g_epc_lens_param);
        drv.name = "EPC chip driver";
        drv.code = "E2";
        drv.ops = &g_vexa_driver_op_epc;
        drv.priv = &st;
    }
    ~decode_rig() { zq_calib_len_uninit_map(&st.len_map); }
};

void run_decode(benchmark::State &state, int32_t kind, bool drnu, bool lens, bool hdr) {
    decode_rig r;
    g_epc_config.drnu_enabled = drnu ? 2 : 0;
    g_epc_config.temperature_enabled = drnu ? 1 : 0;
    r.st.lens_on = lens ? 1 : 0;
    r.st.hdr_on = hdr ? 1 : 0;
    const vexa_frame_meta info{kFrameBytes, EPC_FRAME_FMT_DCS4, 0, kW, kH, 8, 0, 0};
    std::vector<float> out(kPx);
    for (auto _ : state) {
        const int32_t n =
            epc_frame_decode(&r.drv, out.data(), kPx * 4, kind, r.raw.data(), kFrameBytes, &info);
        if (n != int32_t{kPx * 4}) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_px"] =
        benchmark::Counter(static_cast<double>(kPx), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_decode_distance_drnu_temp_lens(benchmark::State &s) {
    run_decode(s, VEXA_DECODE_DISTANCE, true, true, false);
}
void BM_decode_distance_plain(benchmark::State &s) {
    run_decode(s, VEXA_DECODE_DISTANCE, false, false, false);
}
void BM_decode_gray(benchmark::State &s) {
    run_decode(s, VEXA_DECODE_GRAY, false, false, false);
}
void BM_decode_distance_hdr_drnu_temp(benchmark::State &s) {
    run_decode(s, VEXA_DECODE_DISTANCE, true, false, true);
}

// Times are wall-clock per decode; the median over the repetitions is the figure to read.
BENCHMARK(BM_decode_distance_drnu_temp_lens)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_distance_plain)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_gray)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_distance_hdr_drnu_temp)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Opens the rig's camera (the first open retrieves its calibration) with the minimum
// amplitude 30 and lens undistortion on; DRNU and temperature correction are on from the
// calibration.
vexa_device *open_camera() {
    vexa_device *dev = vexa_dev_open(nullptr);
    if (dev == nullptr) return nullptr;
    int32_t min_amp = 30;
    vexa_filter_enable(dev, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp);
    vexa_filter_enable(dev, VEXA_FILTER_LENS_UNDISTORT, nullptr, 0);
    return dev;
}

// The public distance call on one captured frame of the camera, decoded again and again.
void BM_frame_get_distance(benchmark::State &state) {
    bench_rig::get();
    vexa_device *dev = open_camera();
    std::vector<uint8_t> buf(kFrameBytes);
    vexa_frame_meta info{};
    if (dev == nullptr || vexa_cap_snapshot(dev, buf.data(), kFrameBytes, &info) != 1) {
        state.SkipWithError("no frame");
        if (dev != nullptr) vexa_dev_close(dev);
        return;
    }
    std::vector<float> dist(kPx);
    for (auto _ : state) {
        if (vexa_frame_get_distance(dev, dist.data(), kPx, buf.data(), kFrameBytes, &info) !=
            int32_t{kPx}) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dist.data());
        benchmark::ClobberMemory();
    }
    vexa_dev_close(dev);
}
BENCHMARK(BM_frame_get_distance)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Capture and distance decode (DRNU, temperature correction, undistortion) of every frame on
// the application's thread. cpu_us/frame is the whole process (the virtual camera's threads
// included); app_cpu_us/frame the capturing and decoding thread alone.
void BM_pipeline_capture_decode(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    vexa_device *dev = open_camera();
    if (dev == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    vexa_cap_set_frame_buffer(dev, nullptr, 64 * 307200);
    std::vector<uint8_t> buf(kFrameBytes);
    std::vector<float> dist(kPx);
    uint64_t frames = 0;
    uint64_t failed = 0;
    double cpu = 0;
    double app_cpu = 0;
    for (auto _ : state) {
        if (vexa_cap_start(dev) != 1) {
            state.SkipWithError("start failed");
            break;
        }
        const double cpu0 = process_cpu_s();
        const double app0 = thread_cpu_s();
        uint32_t got = 0;
        while (got < kFramesPerRun) {
            vexa_frame_meta info{};
            const int32_t n = vexa_cap_get_frames(dev, 1, buf.data(), kFrameBytes, &info);
            if (n < 0) break;
            if (n == 0) continue;
            ++got;
            if (vexa_frame_get_distance(dev, dist.data(), kPx, buf.data(), kFrameBytes, &info) !=
                int32_t{kPx})
                ++failed;
            benchmark::DoNotOptimize(dist.data());
        }
        cpu += process_cpu_s() - cpu0;
        app_cpu += thread_cpu_s() - app0;
        vexa_cap_stop(dev);
        frames += got;
    }
    vexa_dev_close(dev);
    (void)rig;
    const double f = frames == 0 ? 1.0 : static_cast<double>(frames);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu * 1e6 / f;
    state.counters["app_cpu_us/frame"] = app_cpu * 1e6 / f;
    state.counters["failed_decodes"] = static_cast<double>(failed);
}

BENCHMARK(BM_pipeline_capture_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
