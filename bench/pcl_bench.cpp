// Point-cloud throughput: one 320 x 240 distance image of valid distances through
// vexa_frame_get_pcl with caller intrinsics, and through vexa_frame_get_pcl_xyzd with and
// without pseudo colour. The target is at most 100 us median for vexa_frame_get_pcl on one
// core (Release build); pin the run (taskset -c N) and use --benchmark_repetitions=5 or more.
// Argument portable:1 runs the portable walk that processors without AVX2 get.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/kernel_path.h"
#include "vexa.h"
#include "vexa_cmap.h"

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr int32_t kPixels = kWidth * kHeight;

// A never-opened record: with caller intrinsics only its `busy` flag is used.
struct Cloud {
    vexa_device dev{};
    std::vector<float> dist;
    std::vector<float> pcl;
    vexa_pcl_intrinsics intr{157.262f, 122.083f, 210.783f, 204.817f, 1.0f};

    explicit Cloud(int floats_per_point)
        : dist(kPixels), pcl(static_cast<size_t>(kPixels) * floats_per_point) {
        // Every pixel valid, distances spread over 0.5 m .. 4.5 m.
        for (int32_t i = 0; i < kPixels; ++i)
            dist[i] = 0.5f + static_cast<float>(i % 4000) * 0.001f;
    }
};

void BM_pcl_320x240(benchmark::State &state) {
    const vexa_bench::KernelPath path(state, 0);
    Cloud c(3);
    for (auto _ : state) {
        const int32_t n =
            vexa_frame_get_pcl(&c.dev, c.pcl.data(), static_cast<int32_t>(c.pcl.size()),
                               c.dist.data(), kPixels, kWidth, kHeight, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void xyzd(benchmark::State &state, uint8_t pseudo_color) {
    // The shared colour map exists between vexa_init and vexa_uninit; build it alone so
    // that the benchmark neither writes a log file nor starts the transport.
    zq_cmap_init(&g_vexa_cmap, 30000);
    const vexa_bench::KernelPath path(state, 0);
    Cloud c(4);
    for (auto _ : state) {
        const int32_t n =
            vexa_frame_get_pcl_xyzd(&c.dev, c.pcl.data(), static_cast<int32_t>(c.pcl.size()),
                                    c.dist.data(), kPixels, kWidth, kHeight, pseudo_color, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    zq_cmap_uninit(&g_vexa_cmap);
}

void BM_pcl_xyzd_320x240(benchmark::State &state) {
    xyzd(state, 0);
}
void BM_pcl_xyzd_pseudo_color_320x240(benchmark::State &state) {
    xyzd(state, 1);
}

}  // namespace

BENCHMARK(BM_pcl_320x240)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pcl_xyzd_320x240)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pcl_xyzd_pseudo_color_320x240)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond);
