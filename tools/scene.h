// SPDX-License-Identifier: Apache-2.0
// The synthetic distance scene of the vexa tool (a tilted plane with a sphere moving in
// front of it, plus a few status-marked pixels) and statistics over distance frames.
#pragma once

#include <cstdint>
#include <span>

namespace vexa_tool {

// Distances of the scene, metres.
constexpr float kSceneNear_m = 0.3f;  // sphere's nearest point
constexpr float kSceneFar_m = 4.0f;   // plane's farthest corner

// Status codes the sensor core puts into metre images.
constexpr float kMarkLow_m = 65.3f;  // amplitude too low
constexpr float kMarkMid_m = 65.4f;
constexpr float kMarkHigh_m = 65.5f;  // saturated

// Fills out (width * height floats, row 0 first) with frame `frame` of `frames`: the sphere
// crosses from left to right over the recording.
void synth_frame(std::span<float> out, int32_t width, int32_t height, int32_t frame,
                 int32_t frames);

struct frame_stats {
    float min_m = 0.0f;  // over pixels that carry no status code; 0 when there are none
    float max_m = 0.0f;
    int64_t valid = 0;
    int64_t mark_low = 0;  // pixels holding 65.3, 65.4, 65.5
    int64_t mark_mid = 0;
    int64_t mark_high = 0;

    void add(std::span<const float> frame);
};

}  // namespace vexa_tool
