// SPDX-License-Identifier: Apache-2.0
// Quaternion operations of the geometry library: products, rotation of vectors, rotation
// matrices and spherical interpolation. Storage is x, y, z, w with w the scalar part.
#include <cmath>
#include <cstdio>

#include <vexa/vexa_math.h>
#include "math/arrays.h"

namespace {

// Works on bare four-double arrays owned by the caller. In the computing operations a null dest
// means the result replaces the first quaternion, or the vector in quat_multiplyVec3. Only
// quat_create and the two matrix conversions can allocate, and the caller frees what they return.
// Products and vector rotation share _hamilton, while both matrix forms share _rotation. Neither
// path normalizes, so both expect a unit quaternion.
constexpr int kLen = 4;

// The values arrive by copy, all worked out before the first write, so dest may be one of the
// operands.
double *_put(double *dest, double x, double y, double z, double w) {
    dest[0] = x;
    dest[1] = y;
    dest[2] = z;
    dest[3] = w;
    return dest;
}

struct _quat {
    double x, y, z, w;
};

// Order matters: as a rotation, the product turns by b first and then by a. The x unit times the y
// unit gives +z; swapped, it gives -z.
_quat _hamilton(const _quat &a, const _quat &b) {
    return {a.x * b.w + a.w * b.x + a.y * b.z - a.z * b.y,
            a.y * b.w + a.w * b.y + a.z * b.x - a.x * b.z,
            a.z * b.w + a.w * b.z + a.x * b.y - a.y * b.x,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The nine rotation elements of q in mat3 storage order.
void _rotation(const double *q, double r[9]) {
    // For a half turn about z, q = (0, 0, 1, 0), zz is 2, so r[0] and r[4] become -1 and r[8]
    // stays 1.
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double x2 = x + x, y2 = y + y, z2 = z + z;
    const double xx = x * x2, xy = x * y2, xz = x * z2;
    const double yy = y * y2, yz = y * z2, zz = z * z2;
    const double wx = w * x2, wy = w * y2, wz = w * z2;
    r[0] = 1.0 - (yy + zz);
    r[1] = xy + wz;
    r[2] = xz - wy;
    r[3] = xy - wz;
    r[4] = 1.0 - (xx + zz);
    r[5] = yz + wx;
    r[6] = xz + wy;
    r[7] = yz - wx;
    r[8] = 1.0 - (xx + yy);
}

}  // namespace

extern "C" {

quat quat_create(quat src) {
    return vexa::math::array_create<kLen>(src);
}

quat quat_set(quat src, quat dest) {
    return vexa::math::array_set<kLen>(src, dest);
}

quat quat_calculateW(quat q, quat dest) {
    const double x = q[0], y = q[1], z = q[2];
    // Takes the negative root: (0.6, 0, 0) gives a w of about -0.8. fabs keeps the root real when
    // the squares add up to more than 1.
    const double w = -std::sqrt(std::fabs(1.0 - x * x - y * y - z * z));
    if (dest == nullptr || dest == q) {
        q[3] = w;
        return q;
    }
    return _put(dest, x, y, z, w);
}

double quat_dot(quat a, quat b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

quat quat_inverse(quat q, quat dest) {
    const double dot = quat_dot(q, q);
    // Dividing by the squared length covers non-unit input: (0, 0, 0, 2) gives w = 2 / 4 = 0.5.
    return _put(dest != nullptr ? dest : q, -q[0] / dot, -q[1] / dot, -q[2] / dot, q[3] / dot);
}

// Equals quat_inverse only at unit length, where the division can be skipped.
quat quat_conjugate(quat q, quat dest) {
    return _put(dest != nullptr ? dest : q, -q[0], -q[1], -q[2], q[3]);
}

double quat_length(quat q) {
    return std::sqrt(quat_dot(q, q));
}

quat quat_normalize(quat q, quat dest) {
    double *out = dest != nullptr ? dest : q;
    const double len = quat_length(q);
    if (len == 0.0) return _put(out, 0.0, 0.0, 0.0, 0.0);
    return _put(out, q[0] / len, q[1] / len, q[2] / len, q[3] / len);
}

quat quat_multiply(quat a, quat b, quat dest) {
    const _quat r = _hamilton({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]});
    return _put(dest != nullptr ? dest : a, r.x, r.y, r.z, r.w);
}

vec3 quat_multiplyVec3(quat q, vec3 v, vec3 dest) {
    const _quat qq{q[0], q[1], q[2], q[3]};
    // Computes q v q* with v as a quaternion of scalar part 0; a non-unit q also scales v by its
    // squared length. With q = (0, 0, 1, 0), the vector (1, 0, 0) becomes (-1, 0, 0).
    const _quat r = _hamilton(_hamilton(qq, {v[0], v[1], v[2], 0.0}), {-qq.x, -qq.y, -qq.z, qq.w});
    double *out = dest != nullptr ? dest : v;
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
    return out;
}

mat3 quat_toMat3(quat q, mat3 dest) {
    double r[9];
    _rotation(q, r);
    return dest != nullptr ? mat3_set(r, dest) : mat3_create(r);
}

// The rotation sits in the upper-left 3 x 3, exactly as mat3_toMat4 places a 3 x 3.
mat4 quat_toMat4(quat q, mat4 dest) {
    double r[9];
    _rotation(q, r);
    return mat3_toMat4(r, dest);
}

quat quat_slerp(quat a, quat b, double t, quat dest) {
    double *out = dest != nullptr ? dest : a;
    const double cos_theta = quat_dot(a, b);
    // Rounding can push the dot product of unit inputs just past 1, where acos has no result, so a
    // is returned for any t.
    if (std::fabs(cos_theta) >= 1.0) {
        if (out != a) _put(out, a[0], a[1], a[2], a[3]);
        return out;
    }
    const double theta = std::acos(cos_theta);
    const double sin_theta = std::sqrt(1.0 - cos_theta * cos_theta);
    double ra = 0.5;
    double rb = 0.5;
    // Inputs nearly equal or nearly opposite: the weights would divide by almost zero, so
    // the midpoint is taken instead.
    if (std::fabs(sin_theta) >= 0.001) {
        // The weights follow the arc: at t = 0.5 between perpendicular inputs each is sin(45
        // degrees), about 0.707, which keeps unit length.
        ra = std::sin((1.0 - t) * theta) / sin_theta;
        rb = std::sin(t * theta) / sin_theta;
    }
    return _put(out, a[0] * ra + b[0] * rb, a[1] * ra + b[1] * rb, a[2] * ra + b[2] * rb,
                a[3] * ra + b[3] * rb);
}

int quat_str(quat q, char *buf) {
    return std::sprintf(buf, "[%f, %f, %f, %f]", q[0], q[1], q[2], q[3]);
}

}  // extern "C"
