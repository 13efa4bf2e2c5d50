// 3x3 matrix operations of the geometry library (column-major storage). The lens
// undistortion map relies on create, set, identity and inverse, which do not depend on the
// storage order, so it may keep its matrices row by row.
#include <cstdio>
#include <cstdlib>

#include "vexa_math.h"

namespace {

constexpr int kLen = 9;

double *_alloc() {
    return static_cast<double *>(std::calloc(kLen, sizeof(double)));
}

}  // namespace

extern "C" {

mat3 mat3_create(mat3 src) {
    double *m = _alloc();
    if (m != nullptr && src != nullptr) {
        for (int i = 0; i < kLen; ++i)
            m[i] = src[i];
    }
    return m;
}

mat3 mat3_set(mat3 src, mat3 dest) {
    if (dest == nullptr) return src;
    for (int i = 0; i < kLen; ++i)
        dest[i] = src[i];
    return dest;
}

mat3 mat3_identity(mat3 dest) {
    double *out = dest != nullptr ? dest : _alloc();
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
    double *out = dest != nullptr ? dest : static_cast<double *>(std::calloc(16, sizeof(double)));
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
