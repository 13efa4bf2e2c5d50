// SPDX-License-Identifier: Apache-2.0
// Point-cloud exports: binary little-endian PLY and binary PCD, x y z (and an amplitude) as
// 4-byte floats, written field by field so that the file is the same from any host.
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vexa/vexa_export_files.h>
#include "core/le_bytes.h"
#include "core/log.h"
#include "frame/export_file.h"

namespace {

constexpr size_t kChunkPoints = 4096;  // points encoded per write

enum class cloud_format : uint8_t { ply, pcd };

// Only a NaN coordinate drops a point. Infinite coordinates pass, and the amplitude is not tested,
// so a NaN amplitude is written as it is.
bool _point_valid(const float *p) {
    return !std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2]);
}

// Both headers state the point count ahead of the data, so points must equal the number of records
// that follow. The field order here has to match the order in which _export_cloud encodes values.
// PCD describes the list as a single row: WIDTH n, HEIGHT 1.
std::string _header(cloud_format format, int64_t points, bool amplitude) {
    const std::string n = std::to_string(points);
    if (format == cloud_format::ply) {
        return "ply\n"
               "format binary_little_endian 1.0\n"
               "comment vexa point cloud, camera coordinates\n"
               "element vertex " +
               n +
               "\n"
               "property float x\n"
               "property float y\n"
               "property float z\n" +
               std::string(amplitude ? "property float amplitude\n" : "") + "end_header\n";
    }
    return std::string(
               "# .PCD v0.7 - Point Cloud Data file format\n"
               "VERSION 0.7\n") +
           (amplitude ? "FIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
                      : "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n") +
           "WIDTH " + n + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA binary\n";
}

int32_t _export_cloud(const char *fn, cloud_format format, const char *path, const float *points,
                      int32_t points_len, int32_t stride, const float *amplitude,
                      int32_t amplitude_len) {
    if (path == nullptr) {
        ZQ_ERR("[%s] no file name\n", fn);
        return -1;
    }
    if (stride != 3 && stride != 4) {
        ZQ_ERR("[%s] %s: %d floats per point, not 3 or 4\n", fn, path, stride);
        return -1;
    }
    // The stride check above keeps this modulo from dividing by zero. Ten floats at stride 3 leave
    // a remainder of 1 and are refused; a null array with length 0 is accepted as an empty cloud.
    if (points_len < 0 || points_len % stride != 0 || (points == nullptr && points_len > 0)) {
        ZQ_ERR("[%s] %s: %d floats are not whole points of %d\n", fn, path, points_len, stride);
        return -1;
    }
    const int32_t count = points_len / stride;
    if (amplitude != nullptr && amplitude_len != count) {
        ZQ_ERR("[%s] %s: %d amplitudes for %d points\n", fn, path, amplitude_len, count);
        return -1;
    }
    const size_t step = static_cast<size_t>(stride);
    // Counted in a pass of its own because the header goes out first. Both passes must use the
    // same test, or the header would disagree with the data.
    int64_t valid = 0;
    for (int32_t i = 0; i < count; ++i)
        valid += _point_valid(points + static_cast<size_t>(i) * step) ? 1 : 0;

    vexa::export_file out(fn, path);
    if (!out.open()) return -1;
    const std::string header = _header(format, valid, amplitude != nullptr);
    // Results of write are not checked here: a failure stays recorded in out, and commit then
    // returns false.
    out.write(std::span(reinterpret_cast<const uint8_t *>(header.data()), header.size()));

    const size_t fields = amplitude != nullptr ? 4 : 3;
    // A whole number of points: 4096 * 3 * 4 = 49152 bytes, or 65536 with amplitude. So used lands
    // exactly on the chunk's size, between two points.
    std::vector<uint8_t> chunk(kChunkPoints * fields * 4);
    size_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        const float *p = points + static_cast<size_t>(i) * step;
        if (!_point_valid(p)) continue;
        // At stride 4 the fourth input float is skipped. The amplitude is taken by input index i,
        // so dropped points do not shift it.
        const float values[4] = {p[0], p[1], p[2], amplitude != nullptr ? amplitude[i] : 0.0f};
        for (size_t f = 0; f < fields; ++f) {
            vexa::le::put_u32(chunk, used, std::bit_cast<uint32_t>(values[f]));
            used += 4;
        }
        if (used == chunk.size()) {
            out.write(chunk);
            used = 0;
        }
    }
    // The remainder, possibly empty, which write accepts.
    out.write(std::span<const uint8_t>(chunk.data(), used));
    // A cloud without valid points still produces a file with just a header and returns 0; -1
    // means failure.
    return out.commit() ? static_cast<int32_t>(valid) : -1;
}

}  // namespace

extern "C" {

int32_t vexa_export_ply(const char *path, const float *points, int32_t points_len, int32_t stride,
                        const float *amplitude, int32_t amplitude_len) {
    return _export_cloud("vexa_export_ply", cloud_format::ply, path, points, points_len, stride,
                         amplitude, amplitude_len);
}

int32_t vexa_export_pcd(const char *path, const float *points, int32_t points_len, int32_t stride,
                        const float *amplitude, int32_t amplitude_len) {
    return _export_cloud("vexa_export_pcd", cloud_format::pcd, path, points, points_len, stride,
                         amplitude, amplitude_len);
}

}  // extern "C"
