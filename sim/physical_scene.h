// SPDX-License-Identifier: Apache-2.0
// A physical scene for the virtual time-of-flight camera: surfaces in the camera's frame in
// metres (planes, a box, a sphere, a far background) seen through a pinhole lens with
// radial-tangential distortion, and the ground truth of every raw and every undistorted pixel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include "sim/scene_truth.h"

namespace vexa_sim {

// An ideal pinhole camera (no distortion), as the undistorted image has one: pixels.
struct pinhole_camera {
    double cx = 0.0;
    double cy = 0.0;
    double fx = 1.0;
    double fy = 1.0;
};

// The lens the virtual physical camera has and ships in its calibration package (as
// "lens_param.txt"): its own unit's values, close to but not equal to the library's built-in
// defaults, so that a host that does not load the shipped file is visibly off. 320 x 240.
vexa_lens_param physical_camera_lens();

// The eleven lines of a "lens_param.txt" holding `lens`.
std::string lens_param_file_text(const vexa_lens_param &lens);

// The lens model: normalised undistorted coordinates (x, y) (ray (x, y, 1)) to distorted
// normalised coordinates, and back (Newton iterations to 1e-12). Brown-Conrady with radial
// k1, k2, k3 and tangential p1, p2.
void lens_distort(const vexa_lens_param &lens, double x, double y, double &xd, double &yd);
bool lens_undistort(const vexa_lens_param &lens, double xd, double yd, double &x, double &y);

class physical_scene {
public:
    // A rectangle: centre, two orthogonal unit axes in its plane, half extents along them.
    // Its normal is u x v; both sides reflect.
    struct patch {
        vec3 centre;
        vec3 u_axis;
        vec3 v_axis;
        double half_u_m = 0.0;
        double half_v_m = 0.0;
        double reflectivity = 0.5;  ///< Lambertian albedo, 0 .. 1; above 1: retro-reflective gain
        surface_id id = surface_id::target;
    };
    struct sphere {
        vec3 centre;
        double radius_m = 0.0;
        double reflectivity = 0.5;
        surface_id id = surface_id::sphere;
    };
    // A box with vertical edges, turned by yaw_rad about the camera's y axis.
    struct box {
        vec3 centre;
        vec3 half_m;  ///< half extents along its own x, y, z
        double yaw_rad = 0.0;
        double reflectivity = 0.5;
        surface_id id = surface_id::box;
    };
    struct hit {
        double t_m = 0.0;  ///< distance along the unit ray
        vec3 normal;       ///< unit, facing the camera
        double reflectivity = 0.0;
        surface_id id = surface_id::none;
    };

    explicit physical_scene(const vexa_lens_param &lens);

    void add(const patch &p) { patches_.push_back(p); }
    void add(const sphere &s) { spheres_.push_back(s); }
    void add(const box &b) { boxes_.push_back(b); }

    const vexa_lens_param &lens() const { return lens_; }
    uint32_t width() const { return static_cast<uint32_t>(lens_.img_w); }
    uint32_t height() const { return static_cast<uint32_t>(lens_.img_h); }

    // The nearest surface along the unit ray `dir` from the optical centre; false: none.
    bool cast(const vec3 &dir, hit &out) const;
    // The unit ray a raw pixel (column u, row v; pixel centres at whole numbers) sees
    // through the distorting lens, and the ray of a pixel of an ideal pinhole camera.
    vec3 raw_ray(double u, double v) const;
    static vec3 pinhole_ray(const pinhole_camera &cam, double u, double v);

    // Truth of the raw image (what every sensor pixel sees), with the reflectivity of each
    // pixel's surface in `reflectivity_out` when given. spread_m is left 0.
    scene_truth raw_truth(std::vector<float> *reflectivity_out = nullptr) const;
    // Truth of the undistorted image of camera matrix `corrected` (the host's corrected
    // image): each pixel's own ray. A pixel whose ray lands outside the raw image (the host
    // fills it) has surface none. spread_m holds the truth's change within half a raw pixel
    // of where the ray lands in the raw image.
    scene_truth undistorted_truth(const pinhole_camera &corrected) const;

    // The room: a floor 0.8 m below the camera, a wall at an angle from about 2.5 to 6 m,
    // a box on the floor (1.5 m), a ball close in front (from 0.30 m), and beside and above
    // the wall a far background 18 m and more away (beyond the 15 m unambiguous range at
    // 10 MHz) with a retro-reflective panel that returns enough light to wrap around to
    // about 4 m.
    static std::shared_ptr<physical_scene> room(const vexa_lens_param &lens);
    // A flat target square to the optical axis at `dist_m` (its centre), filling the view.
    static std::shared_ptr<physical_scene> flat_target(const vexa_lens_param &lens, double dist_m,
                                                       double reflectivity);

private:
    vexa_lens_param lens_;
    std::vector<patch> patches_;
    std::vector<sphere> spheres_;
    std::vector<box> boxes_;
};

}  // namespace vexa_sim
