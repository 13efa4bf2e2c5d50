// SPDX-License-Identifier: Apache-2.0
// Ground truth of a physical scene seen through the camera: per pixel the surface the pixel's
// ray meets, the radial distance to it and the 3-D point, for the raw image (the rays of the
// distorted lens) or for the undistorted image (the rays of the corrected camera matrix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa_sim {

// Surfaces of a scene, as scene_truth::surface names them.
enum class surface_id : uint8_t {
    none = 0,  ///< the ray meets nothing (or the pixel has no source in the raw image)
    floor = 1,
    wall = 2,  ///< the angled wall
    box = 3,
    sphere = 4,
    far_wall = 5,  ///< the far background
    retro = 6,     ///< the retro-reflective panel on the far background
    target = 7,    ///< a flat test target
};

// A 3-D point or direction in the camera frame, metres: origin at the optical centre, x right
// (growing with the column), y down (growing with the row), z forward along the optical axis.
struct vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct scene_truth {
    uint32_t width = 0;   ///< pixels
    uint32_t height = 0;  ///< pixels
    // Per pixel, row-major. Pixels whose surface is `none` carry 0 distance and a zero point.
    std::vector<float> dist_m;  ///< radial distance along the pixel's ray, metres
    std::vector<vec3> point_m;  ///< the surface point, metres
    std::vector<surface_id> surface;
    std::vector<float> cos_incidence;  ///< cosine between the ray and the surface normal
    // Per pixel, the largest difference in metres between dist_m and the distance along the
    // rays about half a raw pixel away (edges and corners of the pixel): how much the truth moves
    // within the area a nearest-neighbour resampling may take the pixel's value from. 0 where
    // not computed.
    std::vector<float> spread_m;

    size_t pixels() const { return size_t{width} * height; }
    bool hit(size_t i) const { return surface[i] != surface_id::none; }
};

}  // namespace vexa_sim
