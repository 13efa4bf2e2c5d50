// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the image file loaders (headers and frames from any bytes) and for
// the save encoders (any float bit patterns, including NaN and huge values).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vexa/vexa.h>
#include "fuzz/fuzz_reach.h"

namespace {

constexpr int kMaxLoads = 16;      // frames played back per input and file kind
constexpr int32_t kDstLen = 4096;  // floats
float g_dst[kDstLen];

std::atomic<uint64_t> g_distance_frames{0};  // frames the distance loader decoded
std::atomic<uint64_t> g_gray_frames{0};      // frames the gray loader decoded
std::atomic<uint64_t> g_saves{0};            // frames an encoder wrote

void _play_back(int fd, int32_t (*load)(int32_t, float *, int32_t, int32_t *, int32_t *),
                std::atomic<uint64_t> &decoded) {
    lseek(fd, 0, SEEK_SET);
    for (int i = 0; i < kMaxLoads; ++i) {
        int32_t w = 0;
        int32_t h = 0;
        const int32_t n = load(fd, g_dst, kDstLen, &w, &h);
        if (n <= 0) break;
        if (n > kDstLen || static_cast<int64_t>(w) * h < n) __builtin_trap();
        vexa_fuzz::count(decoded);
    }
}

// The first bytes choose format and geometry, the rest are float samples.
void _save_encoders(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const vexa_file_fmt fmt = data[0] & 3;
    const int32_t width = (data[1] & 15) + 1;
    const int32_t height = (data[2] & 15) + 1;
    float samples[256];
    const size_t n = std::min((size - 3) / sizeof(float), sizeof samples / sizeof samples[0]);
    std::memcpy(samples, data + 3, n * sizeof(float));

    const int fd = memfd_create("vexa-fuzz-save", 0);
    if (fd < 0) return;
    const auto len = static_cast<int32_t>(n);
    if (vexa_frame_save_distance(fd, fmt, samples, len, width, height) == 1)
        vexa_fuzz::count(g_saves);
    if (vexa_frame_save_gray(fd, fmt, samples, len, width, height) == 1) vexa_fuzz::count(g_saves);
    close(fd);
}

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"distance frame decoded", nullptr, &g_distance_frames},
        {"gray frame decoded", nullptr, &g_gray_frames},
        {"header line refused",
         R"(\[vexa_frame_load_(distance|gray)\] faile to load ZQ file header)", nullptr},
        {"frame written by an encoder", nullptr, &g_saves},
    };
    return signs;
}

}  // namespace vexa_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexa_fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = vexa_fuzz::memfd_with(data, size);
    if (fd < 0) return 0;
    _play_back(fd, vexa_frame_load_distance, g_distance_frames);
    _play_back(fd, vexa_frame_load_gray, g_gray_frames);
    close(fd);
    _save_encoders(data, size);
    return 0;
}
