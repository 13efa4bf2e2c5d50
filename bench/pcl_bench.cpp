// SPDX-License-Identifier: Apache-2.0
// Point-cloud throughput: one 320 x 240 distance image of valid distances through
// vexa_frame_get_pcl with caller intrinsics, through vexa_frame_get_pcl_xyzd with and
// without pseudo colour, and through vexa_frame_get_pcl_organized; each in the ray geometry
// (legacy:0) and the legacy one (legacy:1). The target is at most 100 us median for
// vexa_frame_get_pcl on one core (Release build); pin the run (taskset -c N) and use
// --benchmark_repetitions=5 or more. Argument portable:1 runs the portable walk that
// processors without AVX2 get. BM_pcl_new_lens_320x240 changes the intrinsics on every call,
// more often than the ray tables are cached: the cost of a table build plus a cloud.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include <vexa/vexa_pcl.h>
#include "bench/kernel_path.h"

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
    int32_t len() const { return static_cast<int32_t>(pcl.size()); }
};

// The geometry of argument 1 for the scope of the benchmark function.
class Geometry {
public:
    explicit Geometry(const benchmark::State &state)
        : prev_(vexa_pcl_set_geometry(state.range(1) != 0 ? VEXA_PCL_GEOMETRY_LEGACY
                                                          : VEXA_PCL_GEOMETRY_RAY)) {}
    ~Geometry() { vexa_pcl_set_geometry(prev_); }
    Geometry(const Geometry &) = delete;
    Geometry &operator=(const Geometry &) = delete;

private:
    vexa_pcl_geometry prev_;
};

// Registers a benchmark over both paths and both geometries.
void paths_and_geometries(benchmark::internal::Benchmark *b) {
    b->ArgNames({"portable", "legacy"})->ArgsProduct({vexa_bench::kPaths, {0, 1}});
}

void BM_pcl_320x240(benchmark::State &state) {
    const Geometry geometry(state);
    Cloud c(3);
    vexa_bench::run_on_path(state, 0, [&] {
        const int32_t n = vexa_frame_get_pcl(&c.dev, c.pcl.data(), c.len(), c.dist.data(), kPixels,
                                             kWidth, kHeight, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void xyzd(benchmark::State &state, uint8_t pseudo_color) {
    // The shared colour map exists between vexa_init and vexa_uninit; build it alone so
    // that the benchmark neither writes a log file nor starts the transport.
    zq_cmap_init(&g_vexa_cmap, 30000);
    const Geometry geometry(state);
    Cloud c(4);
    vexa_bench::run_on_path(state, 0, [&] {
        const int32_t n = vexa_frame_get_pcl_xyzd(&c.dev, c.pcl.data(), c.len(), c.dist.data(),
                                                  kPixels, kWidth, kHeight, pseudo_color, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kPixels);
    zq_cmap_uninit(&g_vexa_cmap);
}

void BM_pcl_xyzd_320x240(benchmark::State &state) {
    xyzd(state, 0);
}
void BM_pcl_xyzd_pseudo_color_320x240(benchmark::State &state) {
    xyzd(state, 1);
}

void BM_pcl_organized_320x240(benchmark::State &state) {
    const Geometry geometry(state);
    Cloud c(3);
    vexa_bench::run_on_path(state, 0, [&] {
        const int32_t n = vexa_frame_get_pcl_organized(&c.dev, c.pcl.data(), c.len(), c.dist.data(),
                                                       kPixels, kWidth, kHeight, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kPixels);
}

void BM_pcl_new_lens_320x240(benchmark::State &state) {
    Cloud c(3);
    int32_t k = 0;
    vexa_bench::run_on_path(state, 0, [&] {
        // Eight lenses in turn: never one of the few tables still cached.
        c.intr.cx = 157.262f + 0.125f * static_cast<float>(k++ % 8);
        const int32_t n = vexa_frame_get_pcl(&c.dev, c.pcl.data(), c.len(), c.dist.data(), kPixels,
                                             kWidth, kHeight, &c.intr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * kPixels);
}

}  // namespace

BENCHMARK(BM_pcl_320x240)
    ->Apply(paths_and_geometries)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_pcl_xyzd_320x240)
    ->Apply(paths_and_geometries)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_pcl_xyzd_pseudo_color_320x240)
    ->Apply(paths_and_geometries)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_pcl_organized_320x240)
    ->Apply(paths_and_geometries)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
// Not paired: the two calls of a pair would share the lens cache's state.
BENCHMARK(BM_pcl_new_lens_320x240)
    ->ArgName("portable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
