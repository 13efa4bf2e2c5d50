// SPDX-License-Identifier: Apache-2.0
// The physical scene: lens model, ray casting against rectangles, spheres and boxes, the
// ground truth per raw and per undistorted pixel, and the room and flat-target layouts.
#include "sim/physical_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vexa_sim {

namespace {

vec3 operator-(const vec3 &a, const vec3 &b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
vec3 operator*(double k, const vec3 &a) {
    return {k * a.x, k * a.y, k * a.z};
}
double dot(const vec3 &a, const vec3 &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
vec3 cross(const vec3 &a, const vec3 &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
vec3 unit(const vec3 &a) {
    const double n = std::sqrt(dot(a, a));
    return n > 0.0 ? (1.0 / n) * a : a;
}

// Rays start at the optical centre; hits closer than this are the camera's own glass.
constexpr double kMinHit_m = 1e-6;

bool keep_nearer(double t, const vec3 &normal, const vec3 &dir, double reflectivity, surface_id id,
                 physical_scene::hit &best) {
    if (!(t > kMinHit_m) || (best.id != surface_id::none && t >= best.t_m)) return false;
    best.t_m = t;
    // Both sides of a surface reflect: the normal is the one facing the camera.
    best.normal = dot(normal, dir) > 0.0 ? -1.0 * normal : normal;
    best.reflectivity = reflectivity;
    best.id = id;
    return true;
}

}  // namespace

vexa_lens_param physical_camera_lens() {
    vexa_lens_param l{};
    l.cx = 158.431;
    l.cy = 121.207;
    l.fx = 211.946;
    l.fy = 205.633;
    l.dcoeff[0] = -0.371208;   // k1
    l.dcoeff[1] = 0.139572;    // k2
    l.dcoeff[2] = -0.00087;    // p1
    l.dcoeff[3] = 0.000104;    // p2
    l.dcoeff[4] = -0.0124570;  // k3
    l.img_w = 320;
    l.img_h = 240;
    return l;
}

std::string lens_param_file_text(const vexa_lens_param &lens) {
    std::string out;
    char line[64];
    const double values[] = {lens.cx,        lens.cy,        lens.fx,
                             lens.fy,        lens.dcoeff[0], lens.dcoeff[1],
                             lens.dcoeff[2], lens.dcoeff[3], lens.dcoeff[4]};
    for (double v : values) {
        std::snprintf(line, sizeof line, "%.10g\n", v);
        out += line;
    }
    std::snprintf(line, sizeof line, "%d\n%d\n", static_cast<int>(lens.img_w),
                  static_cast<int>(lens.img_h));
    return out + line;
}

void lens_distort(const vexa_lens_param &lens, double x, double y, double &xd, double &yd) {
    const double k1 = lens.dcoeff[0];
    const double k2 = lens.dcoeff[1];
    const double p1 = lens.dcoeff[2];
    const double p2 = lens.dcoeff[3];
    const double k3 = lens.dcoeff[4];
    const double r2 = x * x + y * y;
    const double kr = 1.0 + ((k3 * r2 + k2) * r2 + k1) * r2;
    xd = x * kr + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    yd = y * kr + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
}

bool lens_undistort(const vexa_lens_param &lens, double xd, double yd, double &x, double &y) {
    // Newton on the 2-D map; the radial part of the lens is monotonic over the image, so
    // starting at the distorted point converges in a handful of steps.
    x = xd;
    y = yd;
    constexpr double kEps = 1e-7;
    for (int it = 0; it < 50; ++it) {
        double fx = 0.0;
        double fy = 0.0;
        lens_distort(lens, x, y, fx, fy);
        const double ex = fx - xd;
        const double ey = fy - yd;
        if (std::abs(ex) < 1e-12 && std::abs(ey) < 1e-12) return true;
        double ax = 0.0, ay = 0.0, bx = 0.0, by = 0.0;
        lens_distort(lens, x + kEps, y, ax, ay);
        lens_distort(lens, x, y + kEps, bx, by);
        const double j11 = (ax - fx) / kEps;
        const double j21 = (ay - fy) / kEps;
        const double j12 = (bx - fx) / kEps;
        const double j22 = (by - fy) / kEps;
        const double det = j11 * j22 - j12 * j21;
        if (std::abs(det) < 1e-15) return false;
        x -= (j22 * ex - j12 * ey) / det;
        y -= (-j21 * ex + j11 * ey) / det;
    }
    return false;
}

physical_scene::physical_scene(const vexa_lens_param &lens) : lens_(lens) {}

bool physical_scene::cast(const vec3 &dir, hit &out) const {
    hit best;
    for (const patch &p : patches_) {
        const vec3 n = cross(p.u_axis, p.v_axis);
        const double den = dot(n, dir);
        if (std::abs(den) < 1e-12) continue;
        const double t = dot(n, p.centre) / den;
        const vec3 q = t * dir - p.centre;
        if (std::abs(dot(q, p.u_axis)) > p.half_u_m || std::abs(dot(q, p.v_axis)) > p.half_v_m)
            continue;
        keep_nearer(t, n, dir, p.reflectivity, p.id, best);
    }
    for (const sphere &s : spheres_) {
        // |t dir - c|^2 = r^2 with |dir| = 1; the nearer root, from outside.
        const double b = dot(dir, s.centre);
        const double disc = b * b - dot(s.centre, s.centre) + s.radius_m * s.radius_m;
        if (disc < 0.0) continue;
        const double t = b - std::sqrt(disc);
        keep_nearer(t, unit(t * dir - s.centre), dir, s.reflectivity, s.id, best);
    }
    for (const box &b : boxes_) {
        // Slabs in the box's own frame (turned by yaw about y).
        const double c = std::cos(b.yaw_rad);
        const double s = std::sin(b.yaw_rad);
        const auto to_local = [c, s](const vec3 &v) {
            return vec3{c * v.x - s * v.z, v.y, s * v.x + c * v.z};
        };
        const vec3 o = to_local(-1.0 * b.centre);
        const vec3 d = to_local(dir);
        const double oc[3] = {o.x, o.y, o.z};
        const double dc[3] = {d.x, d.y, d.z};
        const double hc[3] = {b.half_m.x, b.half_m.y, b.half_m.z};
        double t0 = -std::numeric_limits<double>::infinity();
        double t1 = std::numeric_limits<double>::infinity();
        int axis = -1;
        bool miss = false;
        for (int a = 0; a < 3 && !miss; ++a) {
            if (std::abs(dc[a]) < 1e-15) {
                miss = std::abs(oc[a]) > hc[a];
                continue;
            }
            double ta = (-hc[a] - oc[a]) / dc[a];
            double tb = (hc[a] - oc[a]) / dc[a];
            if (ta > tb) std::swap(ta, tb);
            if (ta > t0) {
                t0 = ta;
                axis = a;
            }
            t1 = std::min(t1, tb);
            miss = t0 > t1;
        }
        if (miss || axis < 0) continue;
        double nl[3] = {0.0, 0.0, 0.0};
        nl[axis] = 1.0;
        // Back from the box's frame to the camera's (the inverse turn).
        const vec3 n{c * nl[0] + s * nl[2], nl[1], -s * nl[0] + c * nl[2]};
        keep_nearer(t0, n, dir, b.reflectivity, b.id, best);
    }
    if (best.id == surface_id::none) return false;
    out = best;
    return true;
}

vec3 physical_scene::raw_ray(double u, double v) const {
    const double xd = (u - lens_.cx) / lens_.fx;
    const double yd = (v - lens_.cy) / lens_.fy;
    double x = xd;
    double y = yd;
    lens_undistort(lens_, xd, yd, x, y);
    return unit({x, y, 1.0});
}

vec3 physical_scene::pinhole_ray(const pinhole_camera &cam, double u, double v) {
    return unit({(u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0});
}

namespace {

void resize_truth(scene_truth &t, uint32_t w, uint32_t h) {
    t.width = w;
    t.height = h;
    const size_t n = t.pixels();
    t.dist_m.assign(n, 0.0f);
    t.point_m.assign(n, vec3{});
    t.surface.assign(n, surface_id::none);
    t.cos_incidence.assign(n, 0.0f);
    t.spread_m.assign(n, 0.0f);
}

// Fills pixel i from the ray `dir`; the hit's distance, or -1 without a hit.
double fill_pixel(const physical_scene &s, const vec3 &dir, size_t i, scene_truth &t,
                  std::vector<float> *refl) {
    physical_scene::hit h;
    if (!s.cast(dir, h)) return -1.0;
    t.dist_m[i] = static_cast<float>(h.t_m);
    t.point_m[i] = h.t_m * dir;
    t.surface[i] = h.id;
    t.cos_incidence[i] = static_cast<float>(std::abs(dot(h.normal, dir)));
    if (refl != nullptr) (*refl)[i] = static_cast<float>(h.reflectivity);
    return h.t_m;
}

}  // namespace

scene_truth physical_scene::raw_truth(std::vector<float> *reflectivity_out) const {
    scene_truth t;
    resize_truth(t, width(), height());
    if (reflectivity_out != nullptr) reflectivity_out->assign(t.pixels(), 0.0f);
    for (uint32_t v = 0; v < t.height; ++v)
        for (uint32_t u = 0; u < t.width; ++u)
            fill_pixel(*this, raw_ray(u, v), size_t{v} * t.width + u, t, reflectivity_out);
    return t;
}

scene_truth physical_scene::undistorted_truth(const pinhole_camera &corrected) const {
    scene_truth t;
    resize_truth(t, width(), height());
    for (uint32_t v = 0; v < t.height; ++v) {
        for (uint32_t u = 0; u < t.width; ++u) {
            const size_t i = size_t{v} * t.width + u;
            const vec3 dir = pinhole_ray(corrected, u, v);
            double xd = 0.0;
            double yd = 0.0;
            lens_distort(lens_, dir.x / dir.z, dir.y / dir.z, xd, yd);
            const double ru = lens_.cx + lens_.fx * xd;
            const double rv = lens_.cy + lens_.fy * yd;
            // Only rays that land on a raw pixel have a value in the corrected image.
            if (ru < -0.5 || rv < -0.5 || ru >= t.width - 0.5 || rv >= t.height - 0.5) continue;
            const double d = fill_pixel(*this, dir, i, t, nullptr);
            if (d < 0.0) continue;
            double spread = 0.0;
            // The cell's corners and edge middles, a little beyond half a pixel: the host's
            // map is in single precision.
            constexpr double kHalf = 0.55;
            for (const auto &[du, dv] :
                 {std::pair{-kHalf, 0.0}, std::pair{kHalf, 0.0}, std::pair{0.0, -kHalf},
                  std::pair{0.0, kHalf}, std::pair{-kHalf, -kHalf}, std::pair{kHalf, -kHalf},
                  std::pair{-kHalf, kHalf}, std::pair{kHalf, kHalf}}) {
                hit h;
                // A neighbour ray that meets nothing counts as a jump to the far end.
                const double dn = cast(raw_ray(ru + du, rv + dv), h) ? h.t_m : 1e3;
                spread = std::max(spread, std::abs(dn - d));
            }
            t.spread_m[i] = static_cast<float>(spread);
        }
    }
    return t;
}

std::shared_ptr<physical_scene> physical_scene::room(const vexa_lens_param &lens) {
    auto s = std::make_shared<physical_scene>(lens);
    const vec3 right{1, 0, 0};
    const vec3 down{0, 1, 0};
    const vec3 ahead{0, 0, 1};
    // Floor: 0.8 m below the optical centre, from the camera to 20 m ahead, grey.
    s->add(patch{{0, 0.8, 10.0}, right, ahead, 20.0, 10.0, 0.3, surface_id::floor});
    // The wall runs at an angle from (-2.2, 2.4) on the left to (3.0, 5.0) on the right
    // (x, z), from the floor up to 3.5 m above the camera; white paint.
    const vec3 a{-2.2, 0, 2.4};
    const vec3 b{3.0, 0, 5.0};
    const vec3 along = unit(b - a);
    const double half_len = 0.5 * std::sqrt(dot(b - a, b - a));
    s->add(patch{{0.5 * (a.x + b.x), -1.35, 0.5 * (a.z + b.z)},
                 along,
                 down,
                 half_len,
                 2.15,
                 0.7,
                 surface_id::wall});
    // Far background, seen left of the wall and above it: a wall 14 m ahead (18 m and more
    // along those rays), and on it a retro-reflective panel that sends back 40 times what
    // white paint would, 19 m away: it wraps around to about 4 m at 10 MHz.
    s->add(patch{{0, 0, 14.0}, right, down, 30.0, 20.0, 0.6, surface_id::far_wall});
    s->add(patch{{-13.0, -1.0, 13.95}, right, down, 1.2, 1.2, 40.0, surface_id::retro});
    // A box on the floor, turned by about 29 degrees; cardboard.
    s->add(box{{-0.35, 0.55, 1.6}, {0.25, 0.25, 0.2}, 0.5, 0.55, surface_id::box});
    // A ball close in front of the camera, nearest point 0.30 m; dark grey.
    s->add(sphere{{0.2, 0.12, 0.33}, 0.1, 0.15, surface_id::sphere});
    return s;
}

std::shared_ptr<physical_scene> physical_scene::flat_target(const vexa_lens_param &lens,
                                                            double dist_m, double reflectivity) {
    auto s = std::make_shared<physical_scene>(lens);
    s->add(patch{{0, 0, dist_m},
                 {1, 0, 0},
                 {0, 1, 0},
                 4.0 * dist_m,
                 4.0 * dist_m,
                 reflectivity,
                 surface_id::target});
    return s;
}

}  // namespace vexa_sim
