// SPDX-License-Identifier: Apache-2.0
// PLY writer of vexa-demo: an ASCII header, then the vertices as little-endian floats,
// serialised byte by byte so the file is the same on any host.
#include "ply_writer.h"

#include <bit>
#include <cstdint>
#include <fstream>
#include <vector>

namespace vexa_demo {

bool write_ply_xyz(const std::filesystem::path &path, std::span<const float> xyz,
                   const std::string &comment, std::string &err) {
    if (xyz.size() % 3 != 0) {
        err = path.string() + ": " + std::to_string(xyz.size()) + " floats are not whole points";
        return false;
    }
    // A line break in the comment would end the header line early.
    if (comment.find_first_of("\r\n") != std::string::npos) {
        err = path.string() + ": a PLY comment is one line";
        return false;
    }
    const std::string header =
        "ply\n"
        "format binary_little_endian 1.0\n"
        "comment " +
        comment +
        "\n"
        "element vertex " +
        std::to_string(xyz.size() / 3) +
        "\n"
        "property float x\n"
        "property float y\n"
        "property float z\n"
        "end_header\n";
    std::vector<uint8_t> body(xyz.size() * 4);
    for (size_t i = 0; i < xyz.size(); ++i) {
        const auto bits = std::bit_cast<uint32_t>(xyz[i]);
        for (size_t b = 0; b < 4; ++b)
            body[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (out)
        out.write(reinterpret_cast<const char *>(body.data()),
                  static_cast<std::streamsize>(body.size()));
    if (out) out.close();
    if (!out) {
        err = "cannot write " + path.string();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return false;
    }
    return true;
}

}  // namespace vexa_demo
