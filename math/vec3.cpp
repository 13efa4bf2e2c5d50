// SPDX-License-Identifier: Apache-2.0
// 3-vector operations of the geometry library, and window-to-world unprojection.
#include <cmath>
#include <cstdio>

#include <vexa/vexa_math.h>
#include "math/arrays.h"

namespace {

// Handles points and directions as bare three-double arrays. A null dest makes a computed vector
// replace the first operand, and only vec3_create allocates, leaving the caller to free the
// result. Operations that divide by a length return zeros when it is 0. vec3_unproject alone
// reaches into the matrix code and can fail, so its result needs a null check.
constexpr int kLen = 3;

// Writes the three results in one go so that dest may alias any operand.
double *_put(double *dest, double x, double y, double z) {
    dest[0] = x;
    dest[1] = y;
    dest[2] = z;
    return dest;
}

}  // namespace

extern "C" {

vec3 vec3_create(vec3 src) {
    return vexa::math::array_create<kLen>(src);
}

// A null dest returns src itself rather than a copy, so the result must not be freed as a separate
// array.
vec3 vec3_set(vec3 src, vec3 dest) {
    return vexa::math::array_set<kLen>(src, dest);
}

vec3 vec3_add(vec3 a, vec3 b, vec3 dest) {
    return _put(dest != nullptr ? dest : a, a[0] + b[0], a[1] + b[1], a[2] + b[2]);
}

vec3 vec3_subtract(vec3 a, vec3 b, vec3 dest) {
    return _put(dest != nullptr ? dest : a, a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Element by element, neither a dot nor a cross product.
vec3 vec3_multiply(vec3 a, vec3 b, vec3 dest) {
    return _put(dest != nullptr ? dest : a, a[0] * b[0], a[1] * b[1], a[2] * b[2]);
}

vec3 vec3_negate(vec3 v, vec3 dest) {
    return _put(dest != nullptr ? dest : v, -v[0], -v[1], -v[2]);
}

vec3 vec3_scale(vec3 v, double s, vec3 dest) {
    return _put(dest != nullptr ? dest : v, v[0] * s, v[1] * s, v[2] * s);
}

vec3 vec3_normalize(vec3 v, vec3 dest) {
    double *out = dest != nullptr ? dest : v;
    const double x = v[0];
    const double y = v[1];
    const double z = v[2];
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len == 0.0) return _put(out, 0.0, 0.0, 0.0);
    // Skips the division, so a vector already of length 1 comes back bit for bit.
    if (len == 1.0) return _put(out, x, y, z);
    return _put(out, x / len, y / len, z / len);
}

vec3 vec3_cross(vec3 a, vec3 b, vec3 dest) {
    const double ax = a[0], ay = a[1], az = a[2];
    const double bx = b[0], by = b[1], bz = b[2];
    return _put(dest != nullptr ? dest : a, ay * bz - az * by, az * bx - ax * bz,
                ax * by - ay * bx);
}

double vec3_length(vec3 v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

double vec3_dot(vec3 a, vec3 b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Points from b towards a: a = (3, 4, 0) with b at the origin gives (0.6, 0.8, 0).
vec3 vec3_direction(vec3 a, vec3 b, vec3 dest) {
    double *out = dest != nullptr ? dest : a;
    const double x = a[0] - b[0];
    const double y = a[1] - b[1];
    const double z = a[2] - b[2];
    const double len = std::sqrt(x * x + y * y + z * z);
    // Also covers distinct points whose squared distance underflows: no division by zero.
    if (len == 0.0) return _put(out, 0.0, 0.0, 0.0);
    return _put(out, x / len, y / len, z / len);
}

// t is not clamped: from 2 to 6, t = 0.25 gives 3 and t = 1.5 runs on to 8.
vec3 vec3_lerp(vec3 a, vec3 b, double t, vec3 dest) {
    return _put(dest != nullptr ? dest : a, a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]),
                a[2] + t * (b[2] - a[2]));
}

double vec3_dist(vec3 a, vec3 b) {
    const double x = b[0] - a[0];
    const double y = b[1] - a[1];
    const double z = b[2] - a[2];
    return std::sqrt(x * x + y * y + z * z);
}

// Undoes the window mapping, then projection and view. viewport holds x, y, width and height, and
// both sizes must be non-zero. With x = 0 and width 800, a window x of 600 maps to 600 * 2 / 800 -
// 1 = 0.5. On a null result neither v nor dest has been changed.
vec3 vec3_unproject(vec3 v, mat4 view, mat4 proj, quat viewport, vec3 dest) {
    // Temporaries live on the stack, so the null results leak nothing.
    double n[4] = {(v[0] - viewport[0]) * 2.0 / viewport[2] - 1.0,
                   (v[1] - viewport[1]) * 2.0 / viewport[3] - 1.0, 2.0 * v[2] - 1.0, 1.0};
    double combined[16];
    // proj goes on the left because a point meets the view matrix first; the next call then
    // inverts the product in place.
    mat4_multiply(proj, view, combined);
    if (mat4_inverse(combined, nullptr) == nullptr) return nullptr;
    mat4_multiplyVec4(combined, n, nullptr);
    // The divide by n[3] undoes the perspective scaling; at 0 there is no finite point to return.
    if (n[3] == 0.0) return nullptr;
    return _put(dest != nullptr ? dest : v, n[0] / n[3], n[1] / n[3], n[2] / n[3]);
}

// buf must have room for the text and its terminating zero; a very large double can print as over
// 300 characters.
int vec3_str(vec3 v, char *buf) {
    return std::sprintf(buf, "[%f, %f, %f]", v[0], v[1], v[2]);
}

}  // extern "C"
