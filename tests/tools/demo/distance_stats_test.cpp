// SPDX-License-Identifier: Apache-2.0
// vexa-demo's figures: the valid-pixel share and the error against the scene that it prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tools/demo/distance_stats.h"

namespace {

using kind = vexa_demo::distance_stats::pixel_kind;

// Feeds small hand-made frames to the statistics and checks the counters and the two figures
// derived from them. Distances, true distances and pixel kinds are parallel arrays, matched by
// index.
TEST(DistanceStats, StatusCodesAndNanAreInvalidOnlyNormalPixelsAreCompared) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // pixel:                  ok     ok     65.3   65.5   NaN    dark, decoded  just below
    const std::vector<float> dist = {1.002f, 2.0f, 65.3f, 65.5f, nan, 3.0f, 65.29f};
    const std::vector<float> truth = {1.0f, 2.004f, 1.0f, 1.0f, 1.0f, 1.0f, 65.29f};
    const std::vector<kind> kinds = {kind::normal, kind::normal, kind::normal, kind::saturated,
                                     kind::normal, kind::dark,   kind::normal};
    vexa_demo::distance_stats s;
    s.add(dist, truth, kinds);
    EXPECT_EQ(s.pixels(), 7u);
    EXPECT_EQ(s.valid(), 4u);  // 1.002, 2.0, the dark pixel's 3.0 and 65.29
    // The dark pixel is valid but not compared: its 3.0 against a truth of 1.0 would add 2000 mm
    // to the error sum.
    EXPECT_EQ(s.compared(), 3u);
    EXPECT_NEAR(s.valid_percent(), 400.0 / 7.0, 1e-9);
    // |1.002 - 1| + |2 - 2.004| + 0, in float precision of the inputs.
    EXPECT_NEAR(s.mean_abs_error_mm(), (2.0 + 4.0 + 0.0) / 3.0, 1e-3);
}

TEST(DistanceStats, FramesAccumulateAndEmptyStatsReportZero) {
    vexa_demo::distance_stats s;
    // With nothing added both divisors are zero, and the figures must still be 0.0, not NaN.
    EXPECT_EQ(s.valid_percent(), 0.0);
    EXPECT_EQ(s.mean_abs_error_mm(), 0.0);
    const std::vector<float> truth = {1.0f, 1.0f};
    const std::vector<kind> kinds = {kind::normal, kind::normal};
    s.add(std::vector<float>{1.001f, 65.3f}, truth, kinds);
    // The totals run on across calls: errors of 1, 3 and 0 mm, with the 65.3 pixel left out, give
    // 3 valid of 4.
    s.add(std::vector<float>{1.003f, 1.0f}, truth, kinds);
    EXPECT_EQ(s.pixels(), 4u);
    EXPECT_EQ(s.compared(), 3u);
    EXPECT_NEAR(s.valid_percent(), 75.0, 1e-9);
    EXPECT_NEAR(s.mean_abs_error_mm(), (1.0 + 3.0 + 0.0) / 3.0, 1e-3);
}

TEST(DistanceStats, ShortTruthLimitsWhatIsCounted) {
    vexa_demo::distance_stats s;
    // Lengths 3, 1 and 2: the shortest array sets the count.
    s.add(std::vector<float>{1.0f, 1.0f, 1.0f}, std::vector<float>{1.0f},
          std::vector<kind>{kind::normal, kind::normal});
    EXPECT_EQ(s.pixels(), 1u);
}

}  // namespace
