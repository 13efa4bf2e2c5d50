// SPDX-License-Identifier: Apache-2.0
// The deframer's copy that sums while it copies, over the payload of one 320 x 240 DCS frame
// (four planes of 16-bit samples), on the portable path (memcpy, then an SSE2 or scalar sum
// of the still cached source) and the AVX2 path (one pass), beside a plain memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/kernel_path.h"
#include "capture/word_sum.h"

namespace {

constexpr size_t kBytes = 4 * 320 * 240 * sizeof(uint16_t);

struct Buffers {
    std::vector<uint8_t> src = std::vector<uint8_t>(kBytes);
    std::vector<uint8_t> dst = std::vector<uint8_t>(kBytes);
    Buffers() {
        for (size_t i = 0; i < kBytes; ++i)
            src[i] = static_cast<uint8_t>(i * 131 + 7);
    }
};

void BM_copy_sum_frame(benchmark::State &state) {
    Buffers b;
    vexa_bench::run_on_path(state, 0, [&] {
        benchmark::DoNotOptimize(
            vexa::capture::copy_sum_words(b.dst.data(), b.src.data(), kBytes / 4));
        benchmark::ClobberMemory();
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_memcpy_frame(benchmark::State &state) {
    Buffers b;
    for (auto _ : state) {
        std::memcpy(b.dst.data(), b.src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_copy_sum_frame)->Apply(vexa_bench::both_paths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_frame)->Unit(benchmark::kMicrosecond);
