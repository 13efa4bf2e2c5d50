// SPDX-License-Identifier: Apache-2.0
// Point clouds of a scene through the virtual EPC camera: a wall facing the camera and a
// sphere in front of it, rendered as the ray lengths the camera's pinhole lens sees, then
// captured, decoded and projected with the driver's lens parameters. The ray geometry
// gives a flat wall and a round sphere within the distance error; the legacy geometry
// visibly does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_pcl.h>
#include "sim/tof_scene.h"
#include "support/epc_fixture.h"

namespace {

using vexa_sim::tof_scene;

constexpr int32_t kW = 320;
constexpr int32_t kH = 240;
constexpr int32_t kPx = kW * kH;
constexpr uint32_t kFrameBytes = kPx * 8;

constexpr double kWallZ = 2.0;                              // metres, the plane z = 2
constexpr std::array<double, 3> kCentre{0.35, -0.15, 1.4};  // of the sphere, metres
constexpr double kRadius = 0.3;                             // metres
constexpr float kAmplitude = 1200.0f;  // where the scene meets every corrected phase

// What pixel (u, v)'s ray meets first: its length from the optical centre, and whether the
// surface is the sphere (else the wall).
struct hit {
    double dist_m;
    bool sphere;
};
hit trace(int32_t u, int32_t v, const vexa_lens_param &lp) {
    const double a = (u - lp.cx) / lp.fx;
    const double b = (v - lp.cy) / lp.fy;
    const double n = std::sqrt(1.0 + a * a + b * b);
    const std::array<double, 3> ray{a / n, b / n, 1.0 / n};
    const double wall = kWallZ * n;
    // |t ray - C| = R: t^2 - 2 t (ray . C) + |C|^2 - R^2 = 0, the nearer root.
    const double rc = ray[0] * kCentre[0] + ray[1] * kCentre[1] + ray[2] * kCentre[2];
    const double cc = kCentre[0] * kCentre[0] + kCentre[1] * kCentre[1] + kCentre[2] * kCentre[2];
    const double disc = rc * rc - cc + kRadius * kRadius;
    if (disc >= 0.0) {
        const double t = rc - std::sqrt(disc);
        if (t > 0.0 && t < wall) return {t, true};
    }
    return {wall, false};
}

class PclScene : public vexa_test::EpcCameraTest {
protected:
    void SetUp() override {
        EpcCameraTest::SetUp();
        if (HasFatalFailure()) return;
        // The driver's built-in lens: the record holds its defaults until a lens filter
        // reloads it, which no test here does.
        ASSERT_EQ(epc_lens_param_get(nullptr, &lens_, kW, kH), 1);
        auto scene = std::make_shared<tof_scene>(kW, kH);
        scene->fill(0.0f, kAmplitude);
        for (int32_t v = 0; v < kH; ++v) {
            for (int32_t u = 0; u < kW; ++u) {
                const hit h = trace(u, v, lens_);
                const size_t i = static_cast<size_t>(v) * kW + u;
                scene->distance_m()[i] = static_cast<float>(h.dist_m);
                on_sphere_[i] = h.sphere;
            }
        }
        add_epc_camera({}, scene);
        dev_ = vexa_dev_open(&rec_);
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        EpcCameraTest::TearDown();
    }

    // One decoded distance image of the running stream.
    void capture_distances() {
        std::vector<uint8_t> raw(kFrameBytes);
        vexa_frame_meta info{};
        ASSERT_EQ(vexa_cap_start(dev_), 1);
        // The camera encodes a scene of this many distinct distances only for its first frame,
        // which under a sanitizer can take longer than one fetch waits: wait again then.
        int32_t got = 0;
        for (int tries = 0; tries < 20 && got == 0; ++tries)
            got = vexa_cap_get_frames(dev_, 1, raw.data(), kFrameBytes, &info);
        vexa_cap_stop(dev_);
        ASSERT_EQ(got, 1);
        ASSERT_EQ(info.width, static_cast<uint32_t>(kW));
        ASSERT_EQ(info.height, static_cast<uint32_t>(kH));
        dist_.assign(kPx, -1.0f);
        ASSERT_EQ(vexa_frame_get_distance(dev_, dist_.data(), kPx, raw.data(), kFrameBytes, &info),
                  kPx);
    }

    vexa_lens_param lens_{};
    std::vector<bool> on_sphere_ = std::vector<bool>(kPx);
    std::vector<float> dist_;
    vexa_device rec_{};
    vexa_device *dev_ = nullptr;
};

TEST_F(PclScene, WallIsFlatAndSphereIsRound) {
    capture_distances();
    ASSERT_FALSE(HasFatalFailure());
    const auto sphere_pixels = std::count(on_sphere_.begin(), on_sphere_.end(), true);
    ASSERT_GT(sphere_pixels, 2000);
    ASSERT_GT(kPx - sphere_pixels, 2000);

    // The distance error: what the decode made of the scene's ray lengths. The camera
    // promises a phase unit from the truth rounded to a unit.
    const auto khz = static_cast<uint32_t>(configGetModulationFrequency(EPC_DEV_ADDR));
    const double unit_m = vexa_sim::phase_to_metres(1, khz);
    double worst_m = 0.0;
    for (int32_t i = 0; i < kPx; ++i) {
        const hit h = trace(i % kW, i / kW, lens_);
        worst_m = std::max(worst_m, std::abs(dist_[static_cast<size_t>(i)] - h.dist_m));
    }
    ASSERT_LE(worst_m, 1.5 * unit_m) << khz << " kHz";
    const double tol_m = 1.5 * unit_m + 1e-6;  // and float rounding of the point

    std::vector<float> cloud(3 * static_cast<size_t>(kPx));
    ASSERT_EQ(vexa_frame_get_pcl_organized(dev_, cloud.data(), 3 * kPx, dist_.data(), kPx, kW, kH,
                                           nullptr),
              kPx);
    double wall_off_m = 0.0, sphere_off_m = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(kPx); ++i) {
        const double x = cloud[3 * i], y = cloud[3 * i + 1], z = cloud[3 * i + 2];
        if (on_sphere_[i]) {
            const double r = std::hypot(x - kCentre[0], y - kCentre[1], z - kCentre[2]);
            sphere_off_m = std::max(sphere_off_m, std::abs(r - kRadius));
        } else {
            wall_off_m = std::max(wall_off_m, std::abs(z - kWallZ));
        }
    }
    EXPECT_LE(wall_off_m, tol_m);
    EXPECT_LE(sphere_off_m, tol_m);

    // The packed cloud holds the same points: every pixel of this scene is valid.
    std::vector<float> packed(3 * static_cast<size_t>(kPx));
    ASSERT_EQ(vexa_frame_get_pcl(dev_, packed.data(), 3 * kPx, dist_.data(), kPx, kW, kH, nullptr),
              kPx);
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), cloud.begin(), [](float p, float q) {
        return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q);
    }));

    // The legacy formula bends the wall: its corners come out far nearer than 2 m.
    vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_LEGACY);
    ASSERT_EQ(vexa_frame_get_pcl(dev_, packed.data(), 3 * kPx, dist_.data(), kPx, kW, kH, nullptr),
              kPx);
    vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_RAY);
    EXPECT_LT(packed[2], kWallZ - 1.0);  // pixel (0, 0), a wall pixel
}

}  // namespace
