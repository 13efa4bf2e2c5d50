// SPDX-License-Identifier: Apache-2.0
// What vexa-demo reports about decoded distance images: the share of valid pixels and the
// error against the virtual camera's ground truth.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/scene_truth.h"
#include "sim/tof_scene.h"

namespace vexa_demo {

// Distances at or above this carry a pixel status code (65.3 low amplitude, 65.5 saturated),
// not a measurement.
inline constexpr float kStatusFloor_m = 65.3f;

// Accumulates frames of decoded distances against one scene's truth.
class distance_stats {
public:
    using pixel_kind = vexa_sim::tof_scene::pixel_kind;

    // One decoded frame; truth and kinds are the scene's, in the same pixel order. Pixels
    // beyond the shortest of the three spans are not counted.
    void add(std::span<const float> dist_m, std::span<const float> truth_m,
             std::span<const pixel_kind> kinds);

    uint64_t pixels() const { return pixels_; }
    uint64_t valid() const { return valid_; }        ///< below kStatusFloor_m (NaN is not)
    uint64_t compared() const { return compared_; }  ///< valid pixels of the normal kind
    double valid_percent() const;                    ///< 0 before any pixel
    double mean_abs_error_mm() const;                ///< over compared(); 0 before any

private:
    uint64_t pixels_ = 0;
    uint64_t valid_ = 0;
    uint64_t compared_ = 0;
    double abs_error_sum_m_ = 0.0;
};

// Temporal noise: per pixel the standard deviation of its valid distances over the frames.
class temporal_noise {
public:
    void add(std::span<const float> dist_m);
    // The median over the pixels valid in at least two frames, millimetres; 0 without any.
    double median_std_mm() const;

private:
    std::vector<uint32_t> n_;
    std::vector<double> mean_m_;
    std::vector<double> m2_;
};

// The 3-D error of a packed point cloud (x, y, z per valid pixel of dist_m, in pixel order,
// as vexa_frame_get_pcl writes it) against the truth's points, over the pixels whose truth is
// a surface nearer than max_truth_m.
struct point_error {
    uint64_t points = 0;
    double mean_mm = 0.0;
    double p95_mm = 0.0;
};
point_error point_error_of(std::span<const float> xyz, std::span<const float> dist_m,
                           const vexa_sim::scene_truth &truth, float max_truth_m);

}  // namespace vexa_demo
