// SPDX-License-Identifier: Apache-2.0
// The frame kernels on fixed inputs against digests recorded on x86-64: the undistortion map
// and its lookups (full size and binned), the point clouds of both geometries and the colour
// map. Both kernel paths must give the recorded bits on every processor and byte order the
// library is built for (the cross builds run these under qemu-user).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_pcl.h>
#include <vexa/vexa_undistort.h>
#include "support/digest.h"
#include "support/kernel_paths.h"

namespace {

using vexa_test::digest;
using vexa_test::lcg;

constexpr int32_t kW = 320;
constexpr int32_t kH = 240;

// Distances in metres from integers (millimetres divided exactly rounded), a few of them
// not a point: zero, negative, the status values, NaN and infinity.
std::vector<float> distance_image(uint64_t seed, int32_t w, int32_t h) {
    lcg g(seed);
    std::vector<float> img(static_cast<size_t>(w) * h);
    const float kOdd[] = {0.0f,
                          -0.5f,
                          65.3f,
                          65.5f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
    for (float &d : img)
        d = g.in(0, 19) == 0 ? kOdd[g.in(0, 5)] : static_cast<float>(g.in(1, 9000)) / 1000.0f;
    return img;
}

// The digest of fn()'s floats on each path: {portable, avx2}.
template <typename Fn>
std::pair<uint64_t, uint64_t> on_both(Fn &&fn) {
    const auto [p, a] = vexa_test::on_both_paths([&] {
        digest d;
        fn(d);
        return d.value();
    });
    return {p, a};
}

TEST(FrameDigest, UndistortionMapAndLookups) {
    zq_calib_len_map map{};
    vexa_lens_param lens = g_epc_lens_param;
    lens.img_w = kW;
    lens.img_h = kH;
    ASSERT_EQ(zq_calib_len_init_map(&map, &lens), kW * kH);
    const std::vector<float> full = distance_image(1, kW, kH);
    const std::vector<float> binned = distance_image(2, kW / 2, kH / 2);
    const auto [portable, avx2] = on_both([&](digest &d) {
        d.floats({map.map_x, static_cast<size_t>(map.count)});
        d.floats({map.map_y, static_cast<size_t>(map.count)});
        for (const int32_t v : map.roi)
            d.u32(static_cast<uint32_t>(v));
        std::vector<float> out(full.size());
        ASSERT_EQ(zq_calib_len_undistort(&map, out.data(), static_cast<int32_t>(out.size()),
                                         full.data(), kW, kH, 30.0f),
                  1);
        d.floats(out);
        ASSERT_EQ(zq_calib_len_undistort(&map, out.data(), static_cast<int32_t>(out.size()),
                                         binned.data(), kW / 2, kH / 2, 30.0f),
                  1);
        d.floats({out.data(), binned.size()});
    });
    zq_calib_len_uninit_map(&map);
    constexpr uint64_t kX86_64 = 0xc1f3e8daf5b3338e;
    EXPECT_EQ(portable, kX86_64) << std::hex << portable;
    EXPECT_EQ(avx2, kX86_64) << std::hex << avx2;
}

TEST(FrameDigest, PointCloudsOfBothGeometries) {
    const std::vector<float> img = distance_image(3, kW, kH);
    const auto n = static_cast<int32_t>(img.size());
    const vexa_pcl_intrinsics intr{161.25f, 118.5f, 208.75f, 209.5f, 1.0f};
    vexa_device dev{};  // never opened: with caller intrinsics only `busy` is used
    const auto [portable, avx2] = on_both([&](digest &d) {
        std::vector<float> out(4 * img.size());
        const auto len = static_cast<int32_t>(out.size());
        for (const vexa_pcl_geometry geo : {VEXA_PCL_GEOMETRY_RAY, VEXA_PCL_GEOMETRY_LEGACY}) {
            vexa_pcl_set_geometry(geo);
            int32_t pts = vexa_frame_get_pcl(&dev, out.data(), len, img.data(), n, kW, kH, &intr);
            d.floats({out.data(), 3 * static_cast<size_t>(pts)});
            for (const uint8_t pseudo : {0, 1}) {
                pts = vexa_frame_get_pcl_xyzd(&dev, out.data(), len, img.data(), n, kW, kH, pseudo,
                                              &intr);
                d.floats({out.data(), 4 * static_cast<size_t>(pts)});
            }
            pts = vexa_frame_get_pcl_organized(&dev, out.data(), len, img.data(), n, kW, kH, &intr);
            d.u32(static_cast<uint32_t>(pts));
            d.floats({out.data(), 3 * img.size()});
        }
        vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_RAY);
    });
    constexpr uint64_t kX86_64 = 0xfc17ca945f1ce391;
    EXPECT_EQ(portable, kX86_64) << std::hex << portable;
    EXPECT_EQ(avx2, kX86_64) << std::hex << avx2;
}

TEST(FrameDigest, ColourMapInEveryLayout) {
    const std::vector<float> img = distance_image(4, kW, kH);
    const auto [portable, avx2] = on_both([&](digest &d) {
        std::vector<uint8_t> out(4 * img.size());
        for (const vexa_cmap_pix fmt :
             {VEXA_CMAP_PIX_RGB24, VEXA_CMAP_PIX_WORD32, VEXA_CMAP_PIX_BGR24}) {
            const int32_t px =
                vexa_cmap_float(out.data(), static_cast<int32_t>(out.size()), img.data(),
                                static_cast<int32_t>(img.size()), fmt, 0.5f, 7.5f);
            d.u32(static_cast<uint32_t>(px));
            d.bytes(out);
        }
    });
    constexpr uint64_t kX86_64 = 0x020dca4a4370a208;
    EXPECT_EQ(portable, kX86_64) << std::hex << portable;
    EXPECT_EQ(avx2, kX86_64) << std::hex << avx2;
}

}  // namespace
