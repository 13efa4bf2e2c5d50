// SPDX-License-Identifier: Apache-2.0
// Whole-frame processing of a 320 x 240 EPC camera on one core, as the driver and an
// application do it for every frame: distances in metres (with DRNU and temperature
// correction: drnu:1), their undistortion, the amplitudes, the point cloud of the corrected
// distances (ray geometry, caller intrinsics) and their colour map (RGB24). The target is at
// most 0.6 ms per frame on the portable path (portable:1), beside the AVX2 path (portable:0)
// in the same run; pin the run (taskset -c N) and use --benchmark_repetitions=5 or more.
//
// BM_drnu_floor is the memory side of the DRNU correction alone: per pixel the two table
// entries the interpolation reads, in a pixel-major table of EPC_DRNU_MAX_DISTANCES 16-bit
// entries per pixel. Adjacent pixels' entries lie 60 bytes apart, so a frame touches nearly
// every cache line of the table (bytes_touched); the floor is that traffic at the memory
// bandwidth of one core, which no kernel path can go below.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_pcl.h>
#include <vexa/vexa_undistort.h>
#include "bench/epc_frame.h"
#include "bench/kernel_path.h"

namespace {

using vexa_bench::kEpcH;
using vexa_bench::kEpcPx;
using vexa_bench::kEpcW;

constexpr float kLensFill = 30.0f;  // as the driver fills pixels without a source
constexpr int64_t kCacheLine = 64;

// The buffers of one frame's processing and what is built once per camera: the lens map,
// the intrinsics of the corrected image, the shared colour map.
struct Frame {
    std::vector<uint16_t> dcs = vexa_bench::make_epc_frame();
    std::vector<float> dist = std::vector<float>(kEpcPx);
    std::vector<float> undist = std::vector<float>(kEpcPx);
    std::vector<float> amp = std::vector<float>(kEpcPx);
    std::vector<float> pcl = std::vector<float>(3 * static_cast<size_t>(kEpcPx));
    std::vector<uint8_t> rgb = std::vector<uint8_t>(3 * static_cast<size_t>(kEpcPx));
    zq_calib_len_map map{};
    vexa_pcl_intrinsics intr{};
    vexa_device dev{};  // never opened: with caller intrinsics only its busy flag is used

    Frame() {
        zq_calib_len_init_map(&map, &g_epc_lens_param);
        vexa_lens_undistorted_intrinsics(&g_epc_lens_param, &intr);
        zq_cmap_init(&g_vexa_cmap, 30000);
    }
    ~Frame() {
        zq_calib_len_uninit_map(&map);
        zq_cmap_uninit(&g_vexa_cmap);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    // One frame; the number of points, so that nothing is optimised away.
    int32_t process() {
        calcDefPiDelayGetDataSorted_opt(EPC_CALC_DIST_M, dist.data(), dcs.data(), kEpcPx);
        zq_calib_len_undistort(&map, undist.data(), kEpcPx, dist.data(), kEpcW, kEpcH, kLensFill);
        calcDefPiDelayGetDataSorted_opt(EPC_CALC_AMP_F32, amp.data(), dcs.data(), kEpcPx);
        const int32_t n = vexa_frame_get_pcl(&dev, pcl.data(), static_cast<int32_t>(pcl.size()),
                                             undist.data(), kEpcPx, kEpcW, kEpcH, &intr);
        vexa_cmap_float(rgb.data(), static_cast<int32_t>(rgb.size()), undist.data(), kEpcPx,
                        VEXA_CMAP_PIX_RGB24, 0.3f, 4.0f);
        return n;
    }
};

void BM_frame_320x240(benchmark::State &state) {
    vexa_bench::setup_epc_core(state.range(1) != 0);
    Frame f;
    vexa_bench::run_on_path(state, 0, [&] {
        benchmark::DoNotOptimize(f.process());
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_drnu_floor(benchmark::State &state) {
    constexpr int64_t kEntries = EPC_DRNU_MAX_DISTANCES;
    const std::vector<uint16_t> table(static_cast<size_t>(kEpcPx) * kEntries, 1);
    // The pair at a step that wanders over the table as random phases do.
    std::vector<int32_t> step(kEpcPx);
    uint32_t lcg = 1;
    for (int32_t &j : step) {
        lcg = lcg * 1664525u + 1013904223u;
        j = static_cast<int32_t>((lcg >> 8) % (kEntries - 1));
    }
    std::vector<char> touched(table.size() * sizeof(uint16_t) / kCacheLine + 1);
    for (int64_t p = 0; p < kEpcPx; ++p) {
        const int64_t at = (p * kEntries + step[p]) * static_cast<int64_t>(sizeof(uint16_t));
        touched[at / kCacheLine] = 1;
        touched[(at + 3) / kCacheLine] = 1;
    }
    int64_t lines = 0;
    for (const char t : touched)
        lines += t;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int64_t p = 0; p < kEpcPx; ++p) {
            const uint16_t *t = table.data() + p * kEntries + step[p];
            sum += t[0] + t[1];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bytes_touched"] = static_cast<double>(lines * kCacheLine);
    state.SetBytesProcessed(state.iterations() * lines * kCacheLine);
}

}  // namespace

BENCHMARK(BM_frame_320x240)
    ->ArgNames({"portable", "drnu"})
    ->ArgsProduct({vexa_bench::kPaths, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_drnu_floor)->Unit(benchmark::kMicrosecond);
