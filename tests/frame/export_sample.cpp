// SPDX-License-Identifier: Apache-2.0
// Writes a sample of every export into a directory, beside what the library itself says the
// files must hold (raw little-endian floats and bytes), for export_readers.py to compare
// through independent readers: the distance and amplitude images, the library's packed point
// cloud, and the colours of vexa_cmap_float.
//   export_sample DIR
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_pcl.h>

namespace {

constexpr int32_t kW = 64;
constexpr int32_t kH = 48;
constexpr int32_t kPixels = kW * kH;
constexpr float kMin_m = 0.5f;
constexpr float kMax_m = 3.0f;

bool write_floats(const std::string &path, const std::vector<float> &v) {
    std::vector<char> bytes(v.size() * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        const auto bits = std::bit_cast<uint32_t>(v[i]);
        for (size_t b = 0; b < 4; ++b)
            bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: export_sample DIR\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // A slanted wall from 0.4 to 3.5 m (so that the colour range cuts both ends), with pixels
    // that are no distance: 0, negative, NaN, the status codes, 60 m and beyond.
    std::vector<float> dist(kPixels);
    std::vector<float> amp(kPixels);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const size_t i = static_cast<size_t>(y) * kW + static_cast<size_t>(x);
            dist[i] =
                0.4f + 3.1f * static_cast<float>(x) / (kW - 1) + 0.0013f * static_cast<float>(y);
            amp[i] = 17.25f * static_cast<float>(x + y * 3);
        }
    }
    const float odd_dist[] = {0.0f, -1.0f, nan, 65.3f, 65.4f, 65.5f, 60.0f, 70.0f, 59.99f, 0.0004f};
    for (size_t k = 0; k < std::size(odd_dist); ++k)
        dist[k * 7 + 3] = odd_dist[k];
    const float odd_amp[] = {-5.0f, nan, 65535.4f, 70000.0f, 0.5f, 1.49f};
    for (size_t k = 0; k < std::size(odd_amp); ++k)
        amp[k * 11 + 5] = odd_amp[k];

    vexa_init((dir + "vexa.log").c_str());
    const vexa_pcl_intrinsics in{31.5f, 23.5f, 52.0f, 51.0f, 1.0f};
    vexa_device record{};
    std::vector<float> packed(static_cast<size_t>(kPixels) * 3);
    const int32_t n =
        vexa_frame_get_pcl(&record, packed.data(), kPixels * 3, dist.data(), kPixels, kW, kH, &in);
    packed.resize(static_cast<size_t>(n) * 3);
    std::vector<float> organised(static_cast<size_t>(kPixels) * 3);
    const int32_t valid = vexa_frame_get_pcl_organized(&record, organised.data(), kPixels * 3,
                                                       dist.data(), kPixels, kW, kH, &in);
    std::vector<uint8_t> rgb(static_cast<size_t>(kPixels) * 3);
    const int32_t coloured = vexa_cmap_float(rgb.data(), kPixels * 3, dist.data(), kPixels,
                                             VEXA_CMAP_PIX_RGB24, kMin_m, kMax_m);

    bool ok = n > 0 && valid == n && coloured == kPixels;
    ok = ok && write_floats(dir + "dist.f32", dist) && write_floats(dir + "amp.f32", amp) &&
         write_floats(dir + "cloud.f32", packed);
    {
        std::ofstream out(dir + "color.rgb", std::ios::binary);
        out.write(reinterpret_cast<const char *>(rgb.data()),
                  static_cast<std::streamsize>(rgb.size()));
        ok = ok && static_cast<bool>(out);
    }
    const auto p = [&](const char *name) { return dir + name; };
    ok = ok && vexa_export_png_depth16(p("depth.png").c_str(), dist.data(), kPixels, kW, kH) == 1;
    ok = ok && vexa_export_png_amp16(p("amp.png").c_str(), amp.data(), kPixels, kW, kH) == 1;
    ok = ok && vexa_export_png_color(p("color.png").c_str(), dist.data(), kPixels, kW, kH, kMin_m,
                                     kMax_m) == 1;
    // The organised cloud with the amplitude image, as the tool writes them, and the packed one.
    ok = ok && vexa_export_ply(p("cloud.ply").c_str(), organised.data(), kPixels * 3, 3, amp.data(),
                               kPixels) == n;
    ok = ok && vexa_export_pcd(p("cloud.pcd").c_str(), organised.data(), kPixels * 3, 3, amp.data(),
                               kPixels) == n;
    ok = ok && vexa_export_ply(p("packed.ply").c_str(), packed.data(), n * 3, 3, nullptr, 0) == n;
    ok = ok && vexa_export_pcd(p("packed.pcd").c_str(), packed.data(), n * 3, 3, nullptr, 0) == n;
    vexa_uninit();
    std::printf("%s: %d x %d, %d points\n", ok ? "written" : "FAILED", kW, kH, n);
    return ok ? 0 : 1;
}
