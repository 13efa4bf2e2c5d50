// SPDX-License-Identifier: Apache-2.0
// 3x3 matrix operations of the geometry library (column-major storage). The lens
// undistortion map relies on create, set, identity and inverse, which do not depend on the
// storage order, so it may keep its matrices row by row.
#include <cstdio>

#include <vexa/vexa_math.h>
#include "math/arrays.h"

namespace {

constexpr int kLen = 9;

}  // namespace

extern "C" {

mat3 mat3_create(mat3 src) {
    return vexa::math::array_create<kLen>(src);
}

mat3 mat3_set(mat3 src, mat3 dest) {
    return vexa::math::array_set<kLen>(src, dest);
}

mat3 mat3_identity(mat3 dest) {
    double *out = vexa::math::dest_or_new<kLen>(dest);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < kLen; ++i)
        out[i] = (i % 4 == 0) ? 1.0 : 0.0;
    return out;
}

mat3 mat3_transpose(mat3 m, mat3 dest) {
    double t[kLen];
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            t[3 * r + c] = m[3 * c + r];
    }
    double *out = dest != nullptr ? dest : m;
    for (int i = 0; i < kLen; ++i)
        out[i] = t[i];
    return out;
}

mat4 mat3_toMat4(mat3 m, mat4 dest) {
    double *out = vexa::math::dest_or_new<16>(dest);
    if (out == nullptr) return nullptr;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            out[4 * c + r] = m[3 * c + r];
        out[4 * c + 3] = 0.0;
    }
    out[12] = 0.0;
    out[13] = 0.0;
    out[14] = 0.0;
    out[15] = 1.0;
    return out;
}

mat3 mat3_inverse(mat3 m, mat3 dest) {
    double *target = dest != nullptr ? dest : m;
    // The widened copy lives on the stack: inverting can never fail for want of memory.
    double wide[16];
    mat3_toMat4(m, wide);
    // A singular matrix makes mat4_toInverseMat3 write nothing, leaving the target as it was.
    mat4_toInverseMat3(wide, target);
    return target;
}

mat3 mat3_multiply(mat3 a, mat3 b, mat3 dest) {
    double t[kLen];
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            t[3 * c + r] = a[r] * b[3 * c] + a[3 + r] * b[3 * c + 1] + a[6 + r] * b[3 * c + 2];
        }
    }
    double *out = dest != nullptr ? dest : a;
    for (int i = 0; i < kLen; ++i)
        out[i] = t[i];
    return out;
}

int mat3_str(mat3 m, char *buf) {
    return std::sprintf(buf, "[%f, %f, %f, %f, %f, %f, %f, %f, %f]", m[0], m[1], m[2], m[3], m[4],
                        m[5], m[6], m[7], m[8]);
}

}  // extern "C"
