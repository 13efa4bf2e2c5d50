// SPDX-License-Identifier: Apache-2.0
// Lens undistortion throughput: one 320 x 240 image through zq_calib_len_undistort with the
// default lens map, full size and 2x binned, beside floors measured on the same buffers.
// The target is at most 50 us per full-size image on one core (Release build); pin the run
// (taskset -c N), use --benchmark_repetitions=5 or more and read the _min rows. Argument
// portable:1 runs the portable lookup that processors without AVX2 get.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "bench/kernel_path.h"

#ifdef VEXA_AVX2_KERNELS
#include <immintrin.h>
#endif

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

struct Images {
    std::vector<float> src, dst;
    Images(int32_t w, int32_t h) : src(static_cast<size_t>(w) * h), dst(src.size()) {
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = 0.5f + static_cast<float>(i % 4000) * 0.001f;
    }
};

void run(benchmark::State &state, int32_t w, int32_t h) {
    const zq_calib_len_map &map = default_map();
    Images im(w, h);
    vexa_bench::run_on_path(state, 0, [&] {
        const int32_t ok = zq_calib_len_undistort(
            &map, im.dst.data(), static_cast<int32_t>(im.dst.size()), im.src.data(), w, h, 30.0f);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(im.dst.data());
        benchmark::ClobberMemory();
    });
    state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_undistort_320x240(benchmark::State &state) {
    run(state, kWidth, kHeight);
}
void BM_undistort_160x120(benchmark::State &state) {
    run(state, kWidth / 2, kHeight / 2);
}

#ifdef VEXA_AVX2_KERNELS
// Floors for the full-size lookup, each over the same 76,800 pixels and buffers:
//   stream:  both map tables, the source and the output in order, no indexing: the memory
//            traffic alone;
//   gather:  vpgatherdd of the source in order plus the store: what the gather instruction
//            costs (microcoded and slow on AMD Zen);
//   loads8:  the same through eight scalar loads per vector, as the lookup does.
enum class Floor { stream, gather, loads8 };

template <Floor kFloor>
VEXA_AVX2 void floor_pass(const float *mx, const float *my, const float *src, float *dst,
                          int32_t n) {
    __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int32_t i = 0; i + 8 <= n; i += 8) {
        __m256 v;
        if constexpr (kFloor == Floor::stream) {
            v = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mx + i), _mm256_loadu_ps(my + i)),
                              _mm256_loadu_ps(src + i));
        } else if constexpr (kFloor == Floor::gather) {
            v = _mm256_i32gather_ps(src, idx, 4);
        } else {
            const __m128i lo = _mm256_castsi256_si128(idx);
            const __m128i hi = _mm256_extracti128_si256(idx, 1);
            const auto a = static_cast<uint64_t>(_mm_cvtsi128_si64(lo));
            const auto b = static_cast<uint64_t>(_mm_extract_epi64(lo, 1));
            const auto c = static_cast<uint64_t>(_mm_cvtsi128_si64(hi));
            const auto d = static_cast<uint64_t>(_mm_extract_epi64(hi, 1));
            v = _mm256_setr_ps(src[static_cast<uint32_t>(a)], src[a >> 32],
                               src[static_cast<uint32_t>(b)], src[b >> 32],
                               src[static_cast<uint32_t>(c)], src[c >> 32],
                               src[static_cast<uint32_t>(d)], src[d >> 32]);
        }
        _mm256_storeu_ps(dst + i, v);
        idx = _mm256_add_epi32(idx, _mm256_set1_epi32(8));
    }
}

template <Floor kFloor>
void BM_floor_320x240(benchmark::State &state) {
    if (!vexa::cpu::has_avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const zq_calib_len_map &map = default_map();
    Images im(kWidth, kHeight);
    for (auto _ : state) {
        floor_pass<kFloor>(map.map_x, map.map_y, im.src.data(), im.dst.data(), kWidth * kHeight);
        benchmark::DoNotOptimize(im.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
#endif

}  // namespace

BENCHMARK(BM_undistort_320x240)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_undistort_160x120)
    ->Apply(vexa_bench::both_paths)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
#ifdef VEXA_AVX2_KERNELS
BENCHMARK(BM_floor_320x240<Floor::stream>)
    ->Name("BM_floor_stream_320x240")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_floor_320x240<Floor::gather>)
    ->Name("BM_floor_gather_320x240")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
BENCHMARK(BM_floor_320x240<Floor::loads8>)
    ->Name("BM_floor_loads8_320x240")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", vexa_bench::min_of);
#endif
