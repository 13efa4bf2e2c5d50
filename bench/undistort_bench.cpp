// Lens undistortion throughput: one 320 x 240 image through zq_calib_len_undistort with the
// default lens map, full size and 2x binned. The target is at most 50 us per full-size image
// on one core (Release build); run with --benchmark_repetitions=10 and read the _min rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vexa.h"
#include "vexa_epc.h"
#include "vexa_undistort.h"

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;

// Built once from the driver's default calibration, as a camera open builds it.
const zq_calib_len_map &default_map() {
    static zq_calib_len_map map = [] {
        zq_calib_len_map m{};
        zq_calib_len_init_map(&m, &g_epc_lens_param);
        return m;
    }();
    return map;
}

void run(benchmark::State &state, int32_t w, int32_t h) {
    const zq_calib_len_map &map = default_map();
    std::vector<float> src(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = 0.5f + static_cast<float>(i % 4000) * 0.001f;
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        const int32_t ok = zq_calib_len_undistort(
            &map, dst.data(), static_cast<int32_t>(dst.size()), src.data(), w, h, 30.0f);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_undistort_320x240(benchmark::State &state) {
    run(state, kWidth, kHeight);
}
void BM_undistort_160x120(benchmark::State &state) {
    run(state, kWidth / 2, kHeight / 2);
}

// The machine may be shared: with --benchmark_repetitions=N the minimum is the figure that
// reflects the code rather than the neighbours.
double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_undistort_320x240)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_undistort_160x120)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
