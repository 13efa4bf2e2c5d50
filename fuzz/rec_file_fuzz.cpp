// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the recording reader: whole files of any bytes through the directory
// read (index or scan), every frame read and decoded, and the metadata.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <vexa/vexa_record.h>
#include "fuzz/fuzz_reach.h"
#include "record/rec_file.h"

namespace {

constexpr size_t kMaxFrames = 16;  // frames read per input

std::atomic<uint64_t> g_opened{0};   // directories read
std::atomic<uint64_t> g_indexed{0};  // directories read through the index
std::atomic<uint64_t> g_frames{0};   // frames read and decoded

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"recording opened", nullptr, &g_opened},
        {"index used", nullptr, &g_indexed},
        {"frame read", nullptr, &g_frames},
        {"cut file scanned", R"(bytes after the last whole chunk lost)", nullptr},
        {"bad CRC skipped", R"(bad CRC, skipped)", nullptr},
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
    vexa::rec::recording rec;
    std::string why;
    vexa::rec::reader rd(fd);
    if (rd.open(rec, &why)) {
        vexa_fuzz::count(g_opened);
        if (rec.indexed) vexa_fuzz::count(g_indexed);
        vexa_rec_info info{};
        vexa::rec::fill_info(rec, info);
        if (info.frame_count != rec.frames.size()) __builtin_trap();
        for (size_t i = 0; i < std::min(rec.frames.size(), kMaxFrames); ++i) {
            vexa::rec::frame_data f;
            if (!rd.read_frame(rec.frames[i], f, "fuzz")) continue;
            if (f.bytes.size() > vexa::rec::kMaxFrameBytes) __builtin_trap();
            vexa_fuzz::count(g_frames);
        }
    }
    close(fd);
    return 0;
}
