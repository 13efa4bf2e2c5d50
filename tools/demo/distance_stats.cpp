// SPDX-License-Identifier: Apache-2.0
// Valid-pixel share and mean absolute error of decoded distance images.
#include "distance_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vexa_demo {

void distance_stats::add(std::span<const float> dist_m, std::span<const float> truth_m,
                         std::span<const pixel_kind> kinds) {
    const size_t n = std::min({dist_m.size(), truth_m.size(), kinds.size()});
    for (size_t i = 0; i < n; ++i) {
        const float d = dist_m[i];
        ++pixels_;
        // Written so that NaN counts as invalid.
        if (!(d < kStatusFloor_m)) continue;
        ++valid_;
        // Dark and saturated pixels have no distance to compare with; one that still decodes
        // to a value says nothing about the calibration.
        if (kinds[i] != pixel_kind::normal) continue;
        ++compared_;
        abs_error_sum_m_ += std::fabs(static_cast<double>(d) - static_cast<double>(truth_m[i]));
    }
}

double distance_stats::valid_percent() const {
    return pixels_ == 0 ? 0.0 : 100.0 * static_cast<double>(valid_) / static_cast<double>(pixels_);
}

double distance_stats::mean_abs_error_mm() const {
    return compared_ == 0 ? 0.0 : 1000.0 * abs_error_sum_m_ / static_cast<double>(compared_);
}

void temporal_noise::add(std::span<const float> dist_m) {
    if (n_.size() != dist_m.size()) {
        n_.assign(dist_m.size(), 0);
        mean_m_.assign(dist_m.size(), 0.0);
        m2_.assign(dist_m.size(), 0.0);
    }
    for (size_t i = 0; i < dist_m.size(); ++i) {
        const float d = dist_m[i];
        if (!(d > 0.0f && d < kStatusFloor_m)) continue;
        // Welford's update: no loss of precision over many frames.
        const double delta = d - mean_m_[i];
        mean_m_[i] += delta / ++n_[i];
        m2_[i] += delta * (d - mean_m_[i]);
    }
}

double temporal_noise::median_std_mm() const {
    std::vector<double> sd;
    for (size_t i = 0; i < n_.size(); ++i)
        if (n_[i] >= 2) sd.push_back(std::sqrt(m2_[i] / (n_[i] - 1)));
    if (sd.empty()) return 0.0;
    auto mid = sd.begin() + static_cast<std::ptrdiff_t>(sd.size() / 2);
    std::nth_element(sd.begin(), mid, sd.end());
    return 1000.0 * *mid;
}

point_error point_error_of(std::span<const float> xyz, std::span<const float> dist_m,
                           const vexa_sim::scene_truth &truth, float max_truth_m) {
    std::vector<double> err;
    size_t k = 0;
    for (size_t i = 0; i < dist_m.size() && i < truth.pixels(); ++i) {
        const float d = dist_m[i];
        // The point-cloud functions' validity rule: one point per pixel in 0 < d < 60.
        if (!(d > 0.0f && d < 60.0f)) continue;
        if (3 * k + 2 >= xyz.size()) break;
        const float *p = &xyz[3 * k++];
        if (!truth.hit(i) || truth.dist_m[i] > max_truth_m) continue;
        const auto &t = truth.point_m[i];
        err.push_back(std::sqrt((p[0] - t.x) * (p[0] - t.x) + (p[1] - t.y) * (p[1] - t.y) +
                                (p[2] - t.z) * (p[2] - t.z)));
    }
    point_error r;
    if (err.empty()) return r;
    r.points = err.size();
    double sum = 0.0;
    for (double e : err)
        sum += e;
    r.mean_mm = 1000.0 * sum / static_cast<double>(err.size());
    auto at = err.begin() + static_cast<std::ptrdiff_t>((err.size() * 95) / 100);
    std::nth_element(err.begin(), at, err.end());
    r.p95_mm = 1000.0 * *at;
    return r;
}

}  // namespace vexa_demo
