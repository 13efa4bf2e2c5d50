// SPDX-License-Identifier: Apache-2.0
// Speed of the EPC distance and amplitude calculation on one 320 x 240 DCS frame, in every
// mode, and in mode 2 with DRNU interpolation and temperature correction (target: a frame
// in 0.4 ms on one core). The counter ns_px is the time per pixel. Argument portable:1 runs
// the portable passes that processors without AVX2 get.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <vexa/vexa_epc.h>
#include "bench/epc_frame.h"
#include "bench/kernel_path.h"

namespace {

using vexa_bench::kEpcPx;

void run(benchmark::State &state, int32_t mode, bool drnu) {
    vexa_bench::setup_epc_core(drnu);
    const std::vector<uint16_t> src = vexa_bench::make_epc_frame();
    std::vector<float> out(kEpcPx);  // large enough for the 16-bit modes too
    vexa_bench::run_on_path(state, 0, [&] {
        calcDefPiDelayGetDataSorted_opt(mode, out.data(), src.data(), kEpcPx);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kEpcPx);
    state.counters["ns_px"] = benchmark::Counter(
        static_cast<double>(kEpcPx) / 1e9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Phase16(benchmark::State &s) {
    run(s, EPC_CALC_PHASE_U16, false);
}
void BM_Amplitude16(benchmark::State &s) {
    run(s, EPC_CALC_AMP_U16, false);
}
void BM_Metres(benchmark::State &s) {
    run(s, EPC_CALC_DIST_M, false);
}
void BM_AmplitudeFloat(benchmark::State &s) {
    run(s, EPC_CALC_AMP_F32, false);
}
void BM_MetresDrnuTemperature(benchmark::State &s) {
    run(s, EPC_CALC_DIST_M, true);
}

}  // namespace

BENCHMARK(BM_Phase16)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_Amplitude16)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_Metres)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_AmplitudeFloat)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_MetresDrnuTemperature)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
