// SPDX-License-Identifier: Apache-2.0
// Valid-pixel share and mean absolute error of decoded distance images.
#include "distance_stats.h"

#include <algorithm>
#include <cmath>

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

}  // namespace vexa_demo
