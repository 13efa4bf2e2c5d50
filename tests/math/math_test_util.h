// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the geometry tests: owning wrappers for the allocating functions,
// element-wise comparison and reproducible well-conditioned random matrices.
#ifndef VEXA_TESTS_MATH_TEST_UTIL_H
#define VEXA_TESTS_MATH_TEST_UTIL_H

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <vexa/vexa_math.h>

namespace vexa_math_test {

struct FreeDeleter {
    void operator()(double *p) const { std::free(p); }
};
// Owns what a "new" function returned.
using Owned = std::unique_ptr<double, FreeDeleter>;

template <std::size_t N>
::testing::AssertionResult Near(const double *got, const std::array<double, N> &want,
                                double tol = 1e-12) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!(std::abs(got[i] - want[i]) <= tol)) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << got[i] << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

template <std::size_t N>
::testing::AssertionResult Same(const double *got, const std::array<double, N> &want) {
    return Near(got, want, 0.0);
}

// Names parameterised cases after the `name` field of their case record.
struct CaseName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T> &p) const {
        return p.param.name;
    }
};

inline std::array<double, 16> Identity4() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}
inline std::array<double, 9> Identity3() {
    return {1, 0, 0, 0, 1, 0, 0, 0, 1};
}

// Random entries in [-1, 1] with a dominant diagonal, so the matrix is comfortably
// invertible and products with its inverse stay close to the identity.
template <std::size_t Dim>
std::array<double, Dim * Dim> WellConditioned(std::mt19937 &rng) {
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::array<double, Dim * Dim> m{};
    for (auto &e : m)
        e = dist(rng);
    for (std::size_t k = 0; k < Dim; ++k)
        m[k * Dim + k] += (dist(rng) < 0 ? -1.0 : 1.0) * Dim;
    return m;
}

}  // namespace vexa_math_test

#endif  // VEXA_TESTS_MATH_TEST_UTIL_H
