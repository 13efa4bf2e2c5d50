// SPDX-License-Identifier: Apache-2.0
// The virtual EPC camera looking at the physical scene, through the real libusb and the EPC
// driver: the package ships the lens the scene is rendered with, and the undistorted distance
// images and point clouds match the truth of every undistorted pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_undistort.h>
#include "sim/epc_camera.h"
#include "support/camera_fixture.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr size_t kPixels = size_t{kW} * kH;
constexpr double kPi = 3.141592653589793;

class PhysicalCamera : public vexa_test::CameraTest {
protected:
    // A noise-free physical camera (sinusoidal correlation), opened with calibration
    // correction, minimum amplitude 30 and lens undistortion on.
    vexa_device *open_camera() {
        opt_.scene_kind = vexa_sim::epc_scene_kind::physical;
        opt_.pixel.noise = false;
        opt_.pixel.harmonic3 = 0.0;
        vexa_sim::camera_options where;
        where.id = vexa_sim::epc_identity(opt_);
        auto &cam = add_camera(where);
        scene_ = vexa_sim::physical_scene::room(opt_.lens);
        vexa_sim::install_epc_physical(cam.firmware(), scene_, vexa_sim::epc_physical_sensor(opt_),
                                       opt_);
        vexa_device *dev = vexa_dev_open(nullptr);
        if (dev == nullptr) return nullptr;
        uint8_t set = 1;
        int32_t min_amp = 30;
        EXPECT_EQ(vexa_filter_enable(dev, VEXA_FILTER_CALIB, &set, 1), 1);
        EXPECT_EQ(vexa_filter_enable(dev, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp), 1);
        EXPECT_EQ(vexa_filter_enable(dev, VEXA_FILTER_LENS_UNDISTORT, nullptr, 0), 1);
        return dev;
    }

    // One frame, decoded to distance and amplitude.
    static void capture(vexa_device *dev, std::vector<uint8_t> &raw, vexa_frame_meta &meta) {
        raw.assign(8 * kPixels, 0);
        ASSERT_EQ(vexa_test::snapshot_when_ready(dev, raw.data(), static_cast<uint32_t>(raw.size()),
                                                 &meta),
                  1);
    }
    static std::vector<float> decode(vexa_device *dev, const std::vector<uint8_t> &raw,
                                     const vexa_frame_meta &meta, bool gray) {
        std::vector<float> out(kPixels);
        const auto n = static_cast<int32_t>(kPixels);
        const int32_t got = gray
                                ? vexa_frame_get_gray(dev, out.data(), n, raw.data(),
                                                      static_cast<uint32_t>(raw.size()), &meta)
                                : vexa_frame_get_distance(dev, out.data(), n, raw.data(),
                                                          static_cast<uint32_t>(raw.size()), &meta);
        EXPECT_EQ(got, n);
        return out;
    }

    // A pixel's bound in metres: the table's error and the rounding of samples of amplitude
    // amp (as in the decode tests), the correction's own rounding, and how far the truth
    // moves within the half raw pixel that nearest-neighbour resampling may take the value
    // from. Wrap-around is not expected here: the far pixels that wrap report 65.3 or are in
    // the truth at their wrapped distance only when the retro panel is involved.
    static double bound_m(double amp, float spread_m) {
        const double quant = std::sqrt(2.0) / (2.0 * amp) * 30000.0 / (2.0 * kPi);
        const double units = 1.03 * (1.75 + quant) + 1.0;
        return units / vexa_sim::metres_to_phase(1.0, 10000) + spread_m + 1e-4;
    }

    struct tally {
        size_t compared = 0;
        size_t beyond = 0;
    };
    static tally compare(const vexa_sim::scene_truth &t, const std::vector<float> &dist,
                         const std::vector<float> &amp) {
        tally r;
        const double range_m = 30000.0 / vexa_sim::metres_to_phase(1.0, 10000);
        for (size_t i = 0; i < kPixels; ++i) {
            if (!t.hit(i) || !vexa_distance_is_valid(dist[i]) || t.dist_m[i] > range_m) continue;
            ++r.compared;
            r.beyond += std::abs(dist[i] - t.dist_m[i]) > bound_m(amp[i], t.spread_m[i]) ? 1 : 0;
        }
        return r;
    }

    vexa_sim::epc_camera_options opt_;
    std::shared_ptr<vexa_sim::physical_scene> scene_;
};

TEST_F(PhysicalCamera, UndistortedDistancesAndPointsMatchTheUndistortedTruth) {
    vexa_device *dev = open_camera();
    ASSERT_NE(dev, nullptr);
    // The lens filter loaded the lens file the package shipped.
    EXPECT_DOUBLE_EQ(g_epc_lens_param.cx, opt_.lens.cx);
    EXPECT_DOUBLE_EQ(g_epc_lens_param.dcoeff[0], opt_.lens.dcoeff[0]);
    vexa_pcl_intrinsics intr{};
    ASSERT_EQ(vexa_lens_undistorted_intrinsics(&opt_.lens, &intr), 1);
    const vexa_sim::scene_truth truth =
        scene_->undistorted_truth({intr.cx, intr.cy, intr.fx, intr.fy});

    std::vector<uint8_t> raw;
    vexa_frame_meta meta{};
    capture(dev, raw, meta);
    const auto dist = decode(dev, raw, meta, false);
    const auto amp = decode(dev, raw, meta, true);
    const tally undist = compare(truth, dist, amp);
    EXPECT_GT(undist.compared, kPixels / 2);
    EXPECT_EQ(undist.beyond, 0u) << "of " << undist.compared;

    // Points on each undistorted pixel's ray at the measured distance: within the same bound
    // of the true surface point.
    std::vector<float> pcl(3 * kPixels);
    const int32_t points =
        vexa_frame_get_pcl(dev, pcl.data(), static_cast<int32_t>(pcl.size()), dist.data(),
                           static_cast<int32_t>(kPixels), kW, kH, &intr);
    ASSERT_GT(points, 0);
    size_t n = 0;
    size_t beyond = 0;
    size_t beyond_lens = 0;  // the same distances with the raw lens's intrinsics
    std::vector<float> pcl_lens(3 * kPixels);
    vexa_frame_get_pcl(dev, pcl_lens.data(), static_cast<int32_t>(pcl_lens.size()), dist.data(),
                       static_cast<int32_t>(kPixels), kW, kH, nullptr);
    size_t compared = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        if (!vexa_distance_is_valid(dist[i])) continue;
        const size_t k = n++;
        if (!truth.hit(i) || truth.dist_m[i] > 14.0f) continue;
        ++compared;
        const auto &p = truth.point_m[i];
        const auto miss = [&](const std::vector<float> &c) {
            return std::sqrt((c[3 * k] - p.x) * (c[3 * k] - p.x) +
                             (c[3 * k + 1] - p.y) * (c[3 * k + 1] - p.y) +
                             (c[3 * k + 2] - p.z) * (c[3 * k + 2] - p.z)) >
                   bound_m(amp[i], truth.spread_m[i]) + 1e-5 * truth.dist_m[i];
        };
        beyond += miss(pcl) ? 1 : 0;
        beyond_lens += miss(pcl_lens) ? 1 : 0;
    }
    EXPECT_EQ(n, static_cast<size_t>(points));
    EXPECT_EQ(beyond, 0u) << "of " << compared;
    EXPECT_GT(beyond_lens, compared / 2) << "the raw lens's intrinsics must not fit";

    // The faults the comparison must catch: the raw image (undistortion skipped), and the
    // corrected image corrected once more.
    ASSERT_EQ(vexa_filter_disable(dev, VEXA_FILTER_LENS_UNDISTORT), 1);
    const auto skipped = decode(dev, raw, meta, false);
    const auto skipped_amp = decode(dev, raw, meta, true);
    const tally skip = compare(truth, skipped, skipped_amp);
    EXPECT_GT(skip.beyond, skip.compared / 4) << "skipping undistortion must show";
    zq_calib_len_map map{};
    ASSERT_EQ(zq_calib_len_init_map(&map, &opt_.lens), static_cast<int32_t>(kPixels));
    std::vector<float> twice(kPixels);
    std::vector<float> twice_amp(kPixels);
    ASSERT_EQ(zq_calib_len_undistort(&map, twice.data(), static_cast<int32_t>(kPixels), dist.data(),
                                     kW, kH, 30.0f),
              1);
    ASSERT_EQ(zq_calib_len_undistort(&map, twice_amp.data(), static_cast<int32_t>(kPixels),
                                     amp.data(), kW, kH, 30.0f),
              1);
    zq_calib_len_uninit_map(&map);
    const tally again = compare(truth, twice, twice_amp);
    EXPECT_GT(again.beyond, again.compared / 4) << "undistorting twice must show";
    vexa_dev_close(dev);
}

}  // namespace
