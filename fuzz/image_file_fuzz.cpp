// libFuzzer target for the image file loaders (headers and frames from any bytes) and for
// the save encoders (any float bit patterns, including NaN and huge values).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vexa.h"
#include "vexa_log.h"

namespace {

constexpr int kMaxLoads = 16;      // frames played back per input and file kind
constexpr int32_t kDstLen = 4096;  // floats
float g_dst[kDstLen];

int _memfd_with(const uint8_t *data, size_t size) {
    const int fd = memfd_create("vexa-fuzz", 0);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t ret = write(fd, data + done, size - done);
        if (ret <= 0) break;
        done += static_cast<size_t>(ret);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void _play_back(int fd, int32_t (*load)(int32_t, float *, int32_t, int32_t *, int32_t *)) {
    lseek(fd, 0, SEEK_SET);
    for (int i = 0; i < kMaxLoads; ++i) {
        int32_t w = 0;
        int32_t h = 0;
        const int32_t n = load(fd, g_dst, kDstLen, &w, &h);
        if (n <= 0) break;
        if (n > kDstLen || static_cast<int64_t>(w) * h < n) __builtin_trap();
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
    vexa_frame_save_distance(fd, fmt, samples, static_cast<int32_t>(n), width, height);
    vexa_frame_save_gray(fd, fmt, samples, static_cast<int32_t>(n), width, height);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = _memfd_with(data, size);
    if (fd < 0) return 0;
    _play_back(fd, vexa_frame_load_distance);
    _play_back(fd, vexa_frame_load_gray);
    close(fd);
    _save_encoders(data, size);
    return 0;
}
