// SPDX-License-Identifier: Apache-2.0
// 4x4 matrix operations of the geometry library (column-major, translation at 12-14):
// products, inverses, affine transforms and the projection and viewing matrices.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include <vexa/vexa_math.h>
#include "math/arrays.h"

namespace {

constexpr int kLen = 16;

double *_copy(const double *src, double *dest, int n) {
    for (int i = 0; i < n; ++i)
        dest[i] = src[i];
    return dest;
}

// Column k of a source matrix; taken by value before anything is written.
struct _col {
    double e[4];
};

_col _column(const double *m, int k) {
    return {{m[4 * k], m[4 * k + 1], m[4 * k + 2], m[4 * k + 3]}};
}

void _store(double *m, int k, const _col &c) {
    for (int r = 0; r < 4; ++r)
        m[4 * k + r] = c.e[r];
}

// p * s + q * u, element-wise over a column.
_col _combine(const _col &p, double s, const _col &q, double u) {
    _col out{};
    for (int r = 0; r < 4; ++r)
        out.e[r] = p.e[r] * s + q.e[r] * u;
    return out;
}

// Columns the operation leaves alone go to a distinct destination unchanged.
void _copy_columns(const double *m, double *out, int first, int last) {
    if (out == m) return;
    for (int i = 4 * first; i < 4 * (last + 1); ++i)
        out[i] = m[i];
}

// m times a rotation in the plane of columns a < b: column a becomes col_a cs + col_b sn and
// column b becomes col_b cs - col_a sn; the other two columns are copied to a distinct dest.
double *_rotate_plane(double *m, double *dest, int a, int b, double sn, double cs) {
    const _col ca = _column(m, a), cb = _column(m, b);
    double *out = dest != nullptr ? dest : m;
    for (int k = 0; k < 4; ++k) {
        if (k != a && k != b) _copy_columns(m, out, k, k);
    }
    _store(out, a, _combine(ca, cs, cb, sn));
    _store(out, b, _combine(cb, cs, ca, -sn));
    return out;
}

// The projection matrices start from all zeros, in dest or a new matrix when it is null.
double *_zeroed_or_new(double *dest) {
    double *out = vexa::math::dest_or_new<kLen>(dest);
    if (out != nullptr) std::fill(out, out + kLen, 0.0);
    return out;
}

double _det3(double a, double b, double c, double d, double e, double f, double g, double h,
             double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Unit vector of v, or zeros when its length is 0 (so no division by zero).
void _unit(double v[3]) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len == 0.0) {
        v[0] = v[1] = v[2] = 0.0;
        return;
    }
    v[0] /= len;
    v[1] /= len;
    v[2] /= len;
}

}  // namespace

extern "C" {

mat4 mat4_create(mat4 src) {
    return vexa::math::array_create<kLen>(src);
}

mat4 mat4_set(mat4 src, mat4 dest) {
    return vexa::math::array_set<kLen>(src, dest);
}

mat4 mat4_identity(mat4 dest) {
    double *out = vexa::math::dest_or_new<kLen>(dest);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < kLen; ++i)
        out[i] = (i % 5 == 0) ? 1.0 : 0.0;
    return out;
}

mat4 mat4_transpose(mat4 m, mat4 dest) {
    double t[kLen];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            t[4 * r + c] = m[4 * c + r];
    }
    return _copy(t, dest != nullptr ? dest : m, kLen);
}

double mat4_determinant(mat4 m) {
    // Laplace expansion along storage elements 0..3 (column 0), each with its 3x3 minor.
    // The determinant does not depend on the storage order, so a minor may be read either
    // way round.
    const double *a = m;
    const double m0 = _det3(a[5], a[6], a[7], a[9], a[10], a[11], a[13], a[14], a[15]);
    const double m1 = _det3(a[4], a[6], a[7], a[8], a[10], a[11], a[12], a[14], a[15]);
    const double m2 = _det3(a[4], a[5], a[7], a[8], a[9], a[11], a[12], a[13], a[15]);
    const double m3 = _det3(a[4], a[5], a[6], a[8], a[9], a[10], a[12], a[13], a[14]);
    return a[0] * m0 - a[1] * m1 + a[2] * m2 - a[3] * m3;
}

mat4 mat4_inverse(mat4 m, mat4 dest) {
    const double a00 = m[0], a01 = m[1], a02 = m[2], a03 = m[3];
    const double a10 = m[4], a11 = m[5], a12 = m[6], a13 = m[7];
    const double a20 = m[8], a21 = m[9], a22 = m[10], a23 = m[11];
    const double a30 = m[12], a31 = m[13], a32 = m[14], a33 = m[15];

    const double b00 = a00 * a11 - a01 * a10;
    const double b01 = a00 * a12 - a02 * a10;
    const double b02 = a00 * a13 - a03 * a10;
    const double b03 = a01 * a12 - a02 * a11;
    const double b04 = a01 * a13 - a03 * a11;
    const double b05 = a02 * a13 - a03 * a12;
    const double b06 = a20 * a31 - a21 * a30;
    const double b07 = a20 * a32 - a22 * a30;
    const double b08 = a20 * a33 - a23 * a30;
    const double b09 = a21 * a32 - a22 * a31;
    const double b10 = a21 * a33 - a23 * a31;
    const double b11 = a22 * a33 - a23 * a32;

    const double d = b00 * b11 - b01 * b10 + b02 * b09 + b03 * b08 - b04 * b07 + b05 * b06;
    if (d == 0.0) return nullptr;
    const double inv = 1.0 / d;

    double *out = dest != nullptr ? dest : m;
    out[0] = (a11 * b11 - a12 * b10 + a13 * b09) * inv;
    out[1] = (-a01 * b11 + a02 * b10 - a03 * b09) * inv;
    out[2] = (a31 * b05 - a32 * b04 + a33 * b03) * inv;
    out[3] = (-a21 * b05 + a22 * b04 - a23 * b03) * inv;
    out[4] = (-a10 * b11 + a12 * b08 - a13 * b07) * inv;
    out[5] = (a00 * b11 - a02 * b08 + a03 * b07) * inv;
    out[6] = (-a30 * b05 + a32 * b02 - a33 * b01) * inv;
    out[7] = (a20 * b05 - a22 * b02 + a23 * b01) * inv;
    out[8] = (a10 * b10 - a11 * b08 + a13 * b06) * inv;
    out[9] = (-a00 * b10 + a01 * b08 - a03 * b06) * inv;
    out[10] = (a30 * b04 - a31 * b02 + a33 * b00) * inv;
    out[11] = (-a20 * b04 + a21 * b02 - a23 * b00) * inv;
    out[12] = (-a10 * b09 + a11 * b07 - a12 * b06) * inv;
    out[13] = (a00 * b09 - a01 * b07 + a02 * b06) * inv;
    out[14] = (-a30 * b03 + a31 * b01 - a32 * b00) * inv;
    out[15] = (a20 * b03 - a21 * b01 + a22 * b00) * inv;
    return out;
}

mat4 mat4_toRotationMat(mat4 m, mat4 dest) {
    double *out = vexa::math::dest_or_new<kLen>(dest);
    if (out == nullptr) return nullptr;
    if (out != m) _copy(m, out, 12);
    out[12] = 0.0;
    out[13] = 0.0;
    out[14] = 0.0;
    out[15] = 1.0;
    return out;
}

mat3 mat4_toMat3(mat4 m, mat3 dest) {
    double *out = vexa::math::dest_or_new<9>(dest);
    if (out == nullptr) return nullptr;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            out[3 * c + r] = m[4 * c + r];
    }
    return out;
}

mat3 mat4_toInverseMat3(mat4 m, mat3 dest) {
    // aij is the element at index 4i + j; results go to index 3i + j. The inverse of a
    // transpose is the transpose of the inverse, so this holds whichever way the caller
    // reads its rows and columns.
    const double a00 = m[0], a01 = m[1], a02 = m[2];
    const double a10 = m[4], a11 = m[5], a12 = m[6];
    const double a20 = m[8], a21 = m[9], a22 = m[10];

    const double b01 = a22 * a11 - a12 * a21;
    const double b11 = -a22 * a10 + a12 * a20;
    const double b21 = a21 * a10 - a11 * a20;

    const double d = a00 * b01 + a01 * b11 + a02 * b21;
    if (d == 0.0) return nullptr;
    const double inv = 1.0 / d;

    double *out = vexa::math::dest_or_new<9>(dest);
    if (out == nullptr) return nullptr;
    out[0] = b01 * inv;
    out[1] = (-a22 * a01 + a02 * a21) * inv;
    out[2] = (a12 * a01 - a02 * a11) * inv;
    out[3] = b11 * inv;
    out[4] = (a22 * a00 - a02 * a20) * inv;
    out[5] = (-a12 * a00 + a02 * a10) * inv;
    out[6] = b21 * inv;
    out[7] = (-a21 * a00 + a01 * a20) * inv;
    out[8] = (a11 * a00 - a01 * a10) * inv;
    return out;
}

mat4 mat4_multiply(mat4 a, mat4 b, mat4 dest) {
    double t[kLen];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            t[4 * c + r] = a[r] * b[4 * c] + a[4 + r] * b[4 * c + 1] + a[8 + r] * b[4 * c + 2] +
                           a[12 + r] * b[4 * c + 3];
        }
    }
    return _copy(t, dest != nullptr ? dest : a, kLen);
}

vec3 mat4_multiplyVec3(mat4 m, vec3 v, vec3 dest) {
    const double x = v[0], y = v[1], z = v[2];
    double *out = dest != nullptr ? dest : v;
    for (int r = 0; r < 3; ++r)
        out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    return out;
}

quat mat4_multiplyVec4(mat4 m, quat v, quat dest) {
    const double x = v[0], y = v[1], z = v[2], w = v[3];
    double *out = dest != nullptr ? dest : v;
    for (int r = 0; r < 4; ++r) {
        out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r] * w;
    }
    return out;
}

mat4 mat4_translate(mat4 m, vec3 v, mat4 dest) {
    double *out = dest != nullptr ? dest : m;
    const double x = v[0], y = v[1], z = v[2];
    double t[4];
    for (int r = 0; r < 4; ++r)
        t[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    _copy_columns(m, out, 0, 2);
    for (int r = 0; r < 4; ++r)
        out[12 + r] = t[r];
    return out;
}

mat4 mat4_scale(mat4 m, vec3 v, mat4 dest) {
    double *out = dest != nullptr ? dest : m;
    const double s[3] = {v[0], v[1], v[2]};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = m[4 * c + r] * s[c];
    }
    _copy_columns(m, out, 3, 3);
    return out;
}

mat4 mat4_rotate(mat4 m, double angle, vec3 axis, mat4 dest) {
    double x = axis[0], y = axis[1], z = axis[2];
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len == 0.0) return nullptr;
    if (len != 1.0) {
        x /= len;
        y /= len;
        z /= len;
    }
    const double sn = std::sin(angle);
    const double cs = std::cos(angle);
    const double t = 1.0 - cs;
    // Columns of the rotation: r[j][k] is row k of column j.
    const double r[3][3] = {{x * x * t + cs, y * x * t + z * sn, z * x * t - y * sn},
                            {x * y * t - z * sn, y * y * t + cs, z * y * t + x * sn},
                            {x * z * t + y * sn, y * z * t - x * sn, z * z * t + cs}};
    const _col c0 = _column(m, 0), c1 = _column(m, 1), c2 = _column(m, 2);
    double *out = dest != nullptr ? dest : m;
    for (int j = 0; j < 3; ++j) {
        for (int row = 0; row < 4; ++row) {
            out[4 * j + row] = c0.e[row] * r[j][0] + c1.e[row] * r[j][1] + c2.e[row] * r[j][2];
        }
    }
    _copy_columns(m, out, 3, 3);
    return out;
}

mat4 mat4_rotateX(mat4 m, double angle, mat4 dest) {
    return _rotate_plane(m, dest, 1, 2, std::sin(angle), std::cos(angle));
}

mat4 mat4_rotateY(mat4 m, double angle, mat4 dest) {
    // Rotating about y turns z towards x, the opposite sense of the (0, 2) column pair.
    return _rotate_plane(m, dest, 0, 2, -std::sin(angle), std::cos(angle));
}

mat4 mat4_rotateZ(mat4 m, double angle, mat4 dest) {
    return _rotate_plane(m, dest, 0, 1, std::sin(angle), std::cos(angle));
}

mat4 mat4_frustum(double left, double right, double bottom, double top, double near, double far,
                  mat4 dest) {
    double *out = _zeroed_or_new(dest);
    if (out == nullptr) return nullptr;
    const double rl = right - left;
    const double tb = top - bottom;
    const double fn = far - near;
    out[0] = 2.0 * near / rl;
    out[5] = 2.0 * near / tb;
    out[8] = (right + left) / rl;
    out[9] = (top + bottom) / tb;
    out[10] = -(far + near) / fn;
    out[11] = -1.0;
    out[14] = -2.0 * far * near / fn;
    return out;
}

mat4 mat4_perspective(double fovy, double aspect, double near, double far, mat4 dest) {
    const double top = near * std::tan(fovy * std::numbers::pi / 360.0);
    const double right = top * aspect;
    return mat4_frustum(-right, right, -top, top, near, far, dest);
}

mat4 mat4_ortho(double left, double right, double bottom, double top, double near, double far,
                mat4 dest) {
    double *out = _zeroed_or_new(dest);
    if (out == nullptr) return nullptr;
    const double rl = right - left;
    const double tb = top - bottom;
    const double fn = far - near;
    out[0] = 2.0 / rl;
    out[5] = 2.0 / tb;
    out[10] = -2.0 / fn;
    out[12] = -(left + right) / rl;
    out[13] = -(top + bottom) / tb;
    out[14] = -(far + near) / fn;
    out[15] = 1.0;
    return out;
}

mat4 mat4_lookAt(vec3 eye, vec3 center, vec3 up, mat4 dest) {
    if (eye[0] == center[0] && eye[1] == center[1] && eye[2] == center[2]) {
        return mat4_identity(dest);
    }
    // z points from the target back to the eye. Its length can still be 0 when the two
    // points differ by less than the squares can represent; the zero fallback keeps that
    // from dividing by zero.
    double z[3] = {eye[0] - center[0], eye[1] - center[1], eye[2] - center[2]};
    _unit(z);
    double x[3] = {up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2],
                   up[0] * z[1] - up[1] * z[0]};
    _unit(x);
    double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    _unit(y);

    const double ex = eye[0], ey = eye[1], ez = eye[2];
    double *out = vexa::math::dest_or_new<kLen>(dest);
    if (out == nullptr) return nullptr;
    out[0] = x[0];
    out[1] = y[0];
    out[2] = z[0];
    out[3] = 0.0;
    out[4] = x[1];
    out[5] = y[1];
    out[6] = z[1];
    out[7] = 0.0;
    out[8] = x[2];
    out[9] = y[2];
    out[10] = z[2];
    out[11] = 0.0;
    out[12] = -(x[0] * ex + x[1] * ey + x[2] * ez);
    out[13] = -(y[0] * ex + y[1] * ey + y[2] * ez);
    out[14] = -(z[0] * ex + z[1] * ey + z[2] * ez);
    out[15] = 1.0;
    return out;
}

mat4 mat4_fromRotationTranslation(quat q, vec3 v, mat4 dest) {
    const double tx = v[0], ty = v[1], tz = v[2];
    double *out = quat_toMat4(q, dest);
    if (out == nullptr) return nullptr;
    out[12] = tx;
    out[13] = ty;
    out[14] = tz;
    return out;
}

int mat4_str(mat4 m, char *buf) {
    return std::sprintf(buf, "[%f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f, %f]",
                        m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11],
                        m[12], m[13], m[14], m[15]);
}

}  // extern "C"
