// SPDX-License-Identifier: Apache-2.0
// Speed of the EPC distance and amplitude calculation on one 320 x 240 DCS frame, in every
// mode, and in mode 2 with DRNU interpolation and temperature correction (target: a frame
// in 0.4 ms on one core). The counter ns_px is the time per pixel. Argument portable:1 runs
// the portable passes that processors without AVX2 get.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <vexa/vexa_epc.h>
#include "bench/kernel_path.h"
#include "epc/epc_core.h"

namespace {

constexpr int32_t kW = 320;
constexpr int32_t kH = 240;
constexpr int32_t kPx = kW * kH;

// A frame of random phases and amplitudes around mid-scale, a few saturated samples.
std::vector<uint16_t> make_frame() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    std::uniform_real_distribution<double> amp(20.0, 1500.0);
    std::vector<uint16_t> s(4 * static_cast<size_t>(kPx));
    for (int32_t i = 0; i < kPx; ++i) {
        const double a = amp(rng);
        const double p = phase(rng);
        const double x = a * std::cos(p);
        const double y = a * std::sin(p);
        s[i] = static_cast<uint16_t>(2048 - x);
        s[kPx + i] = static_cast<uint16_t>(2048 - y);
        s[2 * kPx + i] = static_cast<uint16_t>(2048 + x);
        s[3 * kPx + i] = static_cast<uint16_t>(2048 + y);
        if (i % 997 == 0) s[kPx + i] = 4095;
    }
    return s;
}

// The start-up state of the core for a 320 x 240 camera at 10 MHz.
void setup_core(bool drnu) {
    atan2lut_Init();
    pruInit();
    pruSetSize(kW, kH / 2);
    g_epc_config.mod_freq_khz = 10000;
    g_epc_config.part_type = EPC_PART_TYPE_DEFAULT;
    g_epc_config.default_offset_enabled = 1;
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);
    g_epc_config.drnu_enabled = drnu ? 2 : 0;
    g_epc_config.temperature_enabled = drnu ? 1 : 0;
    if (!drnu) return;
    // 30 calibration distances of about 1000 phase units each, slightly different per pixel,
    // in the layout the calculation reads (a pixel's phases adjacent).
    vexa::epc::calib_state &cal = vexa::epc::g_calib;
    cal.num_distances = EPC_DRNU_MAX_DISTANCES;
    cal.step_cal_mm = 14989.0 / 30.0;
    cal.temp_cal_dC = 361;
    cal.ib_temp_cal_dC = 341;
    cal.table_set = 1;
    for (size_t p = 0; p < kPx; ++p) {
        for (size_t k = 0; k < EPC_DRNU_MAX_DISTANCES; ++k)
            vexa::epc::g_drnu[1][p * EPC_DRNU_MAX_DISTANCES + k] =
                static_cast<uint16_t>(100 + 995 * k + p % 13);
        vexa::epc::g_drnu_lo[1][p] = static_cast<uint16_t>(100 + p % 13);
        vexa::epc::g_drnu_hi[1][p] = static_cast<uint16_t>(100 + 995 * 29 + p % 13);
    }
    const uint16_t temps[2] = {420, 350};
    temperatureSetTemperatureByFrameHeader(temps);
}

void run(benchmark::State &state, int32_t mode, bool drnu) {
    setup_core(drnu);
    const vexa_bench::KernelPath path(state, 0);
    const std::vector<uint16_t> src = make_frame();
    std::vector<float> out(kPx);  // large enough for the 16-bit modes too
    for (auto _ : state) {
        calcDefPiDelayGetDataSorted_opt(mode, out.data(), src.data(), kPx);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPx);
    state.counters["ns_px"] = benchmark::Counter(
        static_cast<double>(kPx) / 1e9,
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

BENCHMARK(BM_Phase16)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Amplitude16)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Metres)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AmplitudeFloat)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetresDrnuTemperature)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
