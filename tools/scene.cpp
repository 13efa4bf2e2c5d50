// SPDX-License-Identifier: Apache-2.0
// The synthetic distance scene of the vexa tool and statistics over distance frames.
#include "scene.h"

#include <algorithm>
#include <cmath>

namespace vexa_tool {

namespace {

constexpr float kPlaneNear_m = 1.2f;    // bottom left of the plane
constexpr float kSphereDepth_m = 0.6f;  // nearest point to rim

// Status markers need room; tiny images carry none.
constexpr int32_t kMarkMinSide = 16;

}  // namespace

void synth_frame(std::span<float> out, int32_t width, int32_t height, int32_t frame,
                 int32_t frames) {
    const float phase =
        frames > 1 ? static_cast<float>(frame) / static_cast<float>(frames - 1) : 0.5f;
    const float cx = static_cast<float>(width) * (0.3f + 0.4f * phase);
    const float cy = static_cast<float>(height) * 0.55f;
    const float radius = 0.22f * static_cast<float>(std::min(width, height));
    const float xs = width > 1 ? 1.0f / static_cast<float>(width - 1) : 0.0f;
    const float ys = height > 1 ? 1.0f / static_cast<float>(height - 1) : 0.0f;

    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // A floor-like plane: far at the top, near at the bottom, slightly turned.
            const float xn = static_cast<float>(x) * xs;
            const float yn = static_cast<float>(y) * ys;
            float d = kPlaneNear_m + (kSceneFar_m - kPlaneNear_m - 0.2f) * (1.0f - yn) + 0.2f * xn;
            const float dx = (static_cast<float>(x) + 0.5f - cx) / radius;
            const float dy = (static_cast<float>(y) + 0.5f - cy) / radius;
            const float rho2 = dx * dx + dy * dy;
            if (rho2 < 1.0f) {
                const float s = kSceneNear_m + kSphereDepth_m * (1.0f - std::sqrt(1.0f - rho2));
                d = std::min(d, s);
            }
            out[static_cast<size_t>(y) * width + x] = d;
        }
    }

    if (width < kMarkMinSide || height < kMarkMinSide) return;
    // A saturated patch near the top right corner (a reflector) ...
    const int32_t patch = std::max(2, width / 80);
    for (int32_t y = 4; y < 4 + patch; ++y) {
        for (int32_t x = width - 4 - patch; x < width - 4; ++x) {
            out[static_cast<size_t>(y) * width + x] = kMarkHigh_m;
        }
    }
    // ... and a short dark diagonal at the bottom left (too little light).
    const int32_t run = std::min(width, height) / 10;
    for (int32_t i = 0; i < run; ++i) {
        out[static_cast<size_t>(height - 5 - i) * width + 4 + i] = kMarkLow_m;
    }
}

void frame_stats::add(std::span<const float> frame) {
    for (const float v : frame) {
        if (!std::isfinite(v)) continue;  // not a distance at all
        const long mm = std::lround(static_cast<double>(v) * 1000.0);
        if (mm == 65300) {
            ++mark_low;
        } else if (mm == 65400) {
            ++mark_mid;
        } else if (mm == 65500) {
            ++mark_high;
        } else {
            min_m = valid == 0 ? v : std::min(min_m, v);
            max_m = valid == 0 ? v : std::max(max_m, v);
            ++valid;
        }
    }
}

}  // namespace vexa_tool
