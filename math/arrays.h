// SPDX-License-Identifier: Apache-2.0
// The plain double arrays behind vec3 (3), quat (4), mat3 (9) and mat4 (16): allocation,
// creation and copying shared by every type of the geometry library.
#pragma once

#include <cstdlib>

namespace vexa::math {

// Zero-filled heap array the caller releases with free(); null when memory is exhausted.
template <int N>
double *array_new() noexcept {
    return static_cast<double *>(std::calloc(N, sizeof(double)));
}

// The "new if null" destination of the creating operations.
template <int N>
double *dest_or_new(double *dest) noexcept {
    return dest != nullptr ? dest : array_new<N>();
}

// New array holding a copy of src, or zeros when src is null.
template <int N>
double *array_create(const double *src) noexcept {
    double *a = array_new<N>();
    if (a != nullptr && src != nullptr) {
        for (int i = 0; i < N; ++i)
            a[i] = src[i];
    }
    return a;
}

// Copies src into dest and returns dest; a null dest leaves src as the result.
template <int N>
double *array_set(const double *src, double *dest) noexcept {
    if (dest == nullptr) return const_cast<double *>(src);
    for (int i = 0; i < N; ++i)
        dest[i] = src[i];
    return dest;
}

}  // namespace vexa::math
