// SPDX-License-Identifier: Apache-2.0
// Colour map throughput: one 320 x 240 distance image through vexa_cmap_float in each
// output layout. The target is at most 150 us per image on one core (Release build); run
// with --benchmark_repetitions=10 and read the _min rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>

#include "bench/kernel_path.h"

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr int32_t kPixels = kWidth * kHeight;

// A smooth 0.2 .. 4.6 m scene, so lookups walk the palette as real images do, with every
// 97th pixel a status code and a few beyond the range.
std::vector<float> smooth_image() {
    std::vector<float> img(kPixels);
    const float markers[3] = {65.3f, 65.4f, 65.5f};
    for (int32_t i = 0; i < kPixels; ++i) {
        const int32_t col = i % kWidth;
        const int32_t row = i / kWidth;
        const float x = static_cast<float>(col) / kWidth;
        const float y = static_cast<float>(row) / kHeight;
        img[i] = 0.2f + 4.4f * (0.5f * y + 0.5f * x * x) + 0.05f * std::sin(30.0f * x);
        if (i % 97 == 0) img[i] = markers[(i / 97) % 3];
    }
    return img;
}

// Worst case for anything that branches on a pixel's class: uniform noise over 0 .. 5 m with
// a quarter of the pixels, at random, marked too dark.
std::vector<float> noisy_image() {
    std::vector<float> img(kPixels);
    uint32_t lcg = 1;
    for (int32_t i = 0; i < kPixels; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        img[i] = (lcg >> 30) == 0 ? 65.3f : static_cast<float>(lcg >> 8) / 16777216.0f * 5.0f;
    }
    return img;
}

// One conversion path runs on every processor: no path argument.
void run(benchmark::State &state, const std::vector<float> &img, vexa_cmap_pix fmt,
         int32_t bytes_per_pixel) {
    if (g_vexa_cmap.palette == nullptr) zq_cmap_init(&g_vexa_cmap, 30000);
    std::vector<uint8_t> out(static_cast<size_t>(kPixels) * bytes_per_pixel);
    for (auto _ : state) {
        const int32_t n = vexa_cmap_float(out.data(), static_cast<int32_t>(out.size()), img.data(),
                                          kPixels, fmt, 0.3f, 4.0f);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

const std::vector<float> kSmooth = smooth_image();
const std::vector<float> kNoisy = noisy_image();

void BM_cmap_rgb24(benchmark::State &state) {
    run(state, kSmooth, VEXA_CMAP_PIX_RGB24, 3);
}
void BM_cmap_word32(benchmark::State &state) {
    run(state, kSmooth, VEXA_CMAP_PIX_WORD32, 4);
}
void BM_cmap_bgr24(benchmark::State &state) {
    run(state, kSmooth, VEXA_CMAP_PIX_BGR24, 3);
}
void BM_cmap_rgb24_noisy(benchmark::State &state) {
    run(state, kNoisy, VEXA_CMAP_PIX_RGB24, 3);
}

}  // namespace

BENCHMARK(BM_cmap_rgb24)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_cmap_word32)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_cmap_bgr24)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_cmap_rgb24_noisy)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
