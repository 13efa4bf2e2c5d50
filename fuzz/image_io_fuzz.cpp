// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the image file handles (vexa_image_io.h): header line, frame count
// and random access to frames of any bytes, the same frames as the descriptor loader where
// frames are small, and an append after whatever the file ends with.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <vexa/vexa.h>
#include <vexa/vexa_image_io.h>
#include "fuzz/fuzz_reach.h"

namespace {

constexpr int32_t kDstLen = 4096;  // floats
float g_dst[kDstLen];
float g_ref[kDstLen];

std::atomic<uint64_t> g_frames_read{0};  // frames a handle read
std::atomic<uint64_t> g_compared{0};     // frames the descriptor loader gave alike
std::atomic<uint64_t> g_appended{0};     // frames appended after a reopen and read back

void _check(bool ok) {
    if (!ok) __builtin_trap();
}

int64_t _samples(const vexa_image_header &hdr) {
    return static_cast<int64_t>(hdr.width) * hdr.height;
}

// Frame count against the file size, and frames at both ends, past the end and at an index
// the input picks.
void _read_frames(vexa_image_file *f, const vexa_image_header &hdr, const uint8_t *data,
                  size_t size) {
    const int64_t count = vexa_image_frame_count(f);
    _check(count >= 0);
    const auto file_size = static_cast<int64_t>(size);
    _check(hdr.header_bytes <= file_size);
    _check(hdr.header_bytes + count * hdr.frame_bytes <= file_size);
    _check(hdr.header_bytes + (count + 1) * hdr.frame_bytes > file_size);
    const int64_t want = std::min<int64_t>(kDstLen, _samples(hdr));
    const int64_t picks[] = {0, count - 1, count, size > 0 ? data[size - 1] % (count + 2) : 0};
    for (const int64_t k : picks) {
        if (k < 0) continue;
        const int32_t n = vexa_image_read_frame(f, k, g_dst, kDstLen);
        _check(k < count ? n == want : n == 0);
        if (n > 0) vexa_fuzz::count(g_frames_read);
    }
}

// Where whole frames fit the buffers, the descriptor loader plays back the same frames.
void _compare_with_loader(int fd, vexa_image_file *f, const vexa_image_header &hdr) {
    if (_samples(hdr) > kDstLen) return;
    const int64_t count = vexa_image_frame_count(f);
    auto load = hdr.kind == VEXA_IMAGE_GRAY ? vexa_frame_load_gray : vexa_frame_load_distance;
    lseek(fd, 0, SEEK_SET);
    for (int64_t k = 0; k <= count && k < 16; ++k) {
        int32_t w = 0;
        int32_t h = 0;
        const int32_t n = load(fd, g_ref, kDstLen, &w, &h);
        if (k == count) {
            _check(n == 0);
            break;
        }
        _check(n == _samples(hdr) && w == hdr.width && h == hdr.height);
        _check(vexa_image_read_frame(f, k, g_dst, kDstLen) == n);
        for (int32_t i = 0; i < n; ++i)
            _check(std::bit_cast<uint32_t>(g_dst[i]) == std::bit_cast<uint32_t>(g_ref[i]));
        vexa_fuzz::count(g_compared);
    }
}

// Reopened for appending, the file takes one more whole frame after its last whole one.
void _append_one(const char *path, const vexa_image_header &hdr, const uint8_t *data, size_t size) {
    if (_samples(hdr) > kDstLen) return;
    vexa_image_file *f = vexa_image_open_append(path, hdr.kind);
    if (f == nullptr) return;  // a header line without a line feed takes no frames
    const auto n = static_cast<size_t>(_samples(hdr));
    for (size_t i = 0; i < n; ++i)
        g_dst[i] = static_cast<float>(size > 0 ? data[i % size] : 0) / 7.0f;
    const int64_t before = vexa_image_frame_count(f);
    _check(vexa_image_append(f, g_dst, static_cast<int32_t>(n)) == 1);
    _check(vexa_image_frame_count(f) == before + 1);
    _check(vexa_image_read_frame(f, before, g_ref, kDstLen) == static_cast<int32_t>(n));
    vexa_fuzz::count(g_appended);
    _check(vexa_image_close(f) == 1);
}

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"frame read through a handle", nullptr, &g_frames_read},
        {"frame alike through the descriptor loader", nullptr, &g_compared},
        {"frame appended after a reopen", nullptr, &g_appended},
        {"header line refused", R"(\[vexa_image_open\] .*: no ZQ_DIST or ZQ_GRAY header line)",
         nullptr},
        {"end of file reported", R"(\[vexa_image_read_frame\] .*: end of file)", nullptr},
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
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    vexa_image_file *f = vexa_image_open(path, VEXA_IMAGE_ANY);
    if (f != nullptr) {
        vexa_image_header hdr{};
        _check(vexa_image_get_header(f, &hdr) == 1);
        _check(hdr.width > 0 && hdr.height > 0 && hdr.header_bytes > 0);
        _check(hdr.frame_bytes == _samples(hdr) * hdr.sample_bytes);
        _read_frames(f, hdr, data, size);
        _compare_with_loader(fd, f, hdr);
        _check(vexa_image_close(f) == 1);
        _append_one(path, hdr, data, size);
    }
    close(fd);
    return 0;
}
