// SPDX-License-Identifier: Apache-2.0
// Deframer feed throughput on camera-sized frames delivered in bulk-transfer-sized chunks,
// beside a plain memcpy of the same bytes cut the same way. Argument portable:1 runs the
// portable word-sum copy that processors without AVX2 get.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <vexa/vexa_stream.h>
#include "bench/kernel_path.h"
#include "tests/support/stream_builder.h"

namespace {

constexpr size_t kFrameBytes = 614436;  // one raw EPC frame
constexpr size_t kChunkBytes = 153600;  // one bulk transfer
constexpr size_t kFrames = 16;

// kFrames frames cut into packets of at most max_payload bytes, data checksum on.
const std::vector<uint8_t> &stream_bytes(size_t max_payload) {
    static std::map<size_t, std::vector<uint8_t>> cache;
    auto it = cache.find(max_payload);
    if (it != cache.end()) return it->second;
    vexa_test::StreamBuilder b;
    for (size_t i = 0; i < kFrames; ++i) {
        vexa_test::StreamFrame f;
        f.fridx = static_cast<uint16_t>(i);
        f.data = vexa_test::pattern_bytes(kFrameBytes, static_cast<uint32_t>(i));
        b.frame_split(f, max_payload, true);
    }
    return cache.emplace(max_payload, b.bytes()).first->second;
}

void BM_stream_feed(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = stream_bytes(static_cast<size_t>(state.range(0)));
    const vexa_bench::KernelPath path(state, 1);
    const zq_stream_cfg cfg{10};
    zq_stream *s = zq_stream_create(&cfg);
    std::vector<uint8_t> frame(kFrameBytes);
    zq_raw_frame_info info{};
    uint64_t fetched = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < bytes.size(); pos += kChunkBytes) {
            const size_t n = std::min(kChunkBytes, bytes.size() - pos);
            if (zq_stream_feed_input(s, bytes.data() + pos, static_cast<int32_t>(n)) != 0)
                fetched += zq_stream_fetch_frames(s, frame.data(),
                                                  static_cast<int32_t>(kFrameBytes), 1, &info, 0);
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    zq_stream_state st{};
    zq_stream_get_state(s, &st);
    zq_stream_destroy(s);
    if (fetched != kFrames * state.iterations() || st.frames_discarded != 0)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
}

// The floor: each chunk copied once into a frame-sized buffer.
void BM_memcpy(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = stream_bytes(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> frame(kFrameBytes);
    size_t off = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < bytes.size(); pos += kChunkBytes) {
            size_t n = std::min(kChunkBytes, bytes.size() - pos);
            const uint8_t *src = bytes.data() + pos;
            while (n > 0) {
                const size_t take = std::min(n, kFrameBytes - off);
                std::memcpy(frame.data() + off, src, take);
                src += take;
                n -= take;
                off = (off + take) % kFrameBytes;
            }
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Payload per packet: 32 KiB packets, and one packet per frame.
BENCHMARK(BM_stream_feed)
    ->ArgsProduct({{32768, kFrameBytes}, {0, 1}})
    ->ArgNames({"payload", "portable"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy)->Arg(32768)->Arg(kFrameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
