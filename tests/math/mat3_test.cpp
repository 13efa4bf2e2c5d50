// SPDX-License-Identifier: Apache-2.0
// mat3 tests: identity, transpose and product with aliasing, widening to mat4, and the
// inverse (camera intrinsics, random matrices, singular input).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "math/math_test_util.h"

namespace {

using vexa_math_test::Identity3;
using vexa_math_test::Near;
using vexa_math_test::Owned;
using vexa_math_test::Same;
using M3 = std::array<double, 9>;

// Elements are stored column after column, so the first column here is 1, 2, 3. Neither matrix is
// symmetric and the two do not commute, so a swapped index or operand order changes the results.
const M3 kA{1, 2, 3, 4, 5, 6, 7, 8, 10};
const M3 kB{2, 0, 1, -1, 3, 0, 0, 1, 4};

// A mutable temporary for the functions that take non-const pointers but only read.
M3 Copy(const M3 &m) {
    // The copy lives until the end of the full expression that calls this. Its data() pointer may
    // be passed to a call but must not be kept beyond that statement.
    return m;
}

// Column-major reference product: dest[3c + r] = sum_k a[3k + r] b[3c + k].
M3 Product(const M3 &a, const M3 &b) {
    // The sums below accumulate with +=, so the result has to start at zero.
    M3 out{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                out[3 * c + r] += a[3 * k + r] * b[3 * c + k];
    return out;
}

TEST(Mat3, CreateSetIdentity) {
    // The temporary source is gone by the time the result is compared, so the created matrix must
    // hold its own elements. A null source gives a zero matrix instead.
    Owned copy(mat3_create(Copy(kA).data()));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Same(copy.get(), kA));
    Owned zeros(mat3_create(nullptr));
    ASSERT_NE(zeros, nullptr);
    EXPECT_TRUE(Same(zeros.get(), M3{}));
    Owned id(mat3_identity(nullptr));
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(Same(id.get(), Identity3()));

    // Starting from kA rather than zeros shows that the identity call writes the off-diagonal
    // zeros too.
    M3 dest = kA;
    EXPECT_EQ(mat3_identity(dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), Identity3()));
    EXPECT_EQ(mat3_set(Copy(kB).data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), kB));
}

TEST(Mat3, TransposeEveryDestinationForm) {
    // Element 3c + r moves to 3r + c: the 4 at index 3 of kA lands at index 1.
    const M3 want{1, 4, 7, 2, 5, 8, 3, 6, 10};
    M3 m = kA, out{};
    EXPECT_EQ(mat3_transpose(m.data(), out.data()), out.data());
    EXPECT_TRUE(Same(out.data(), want));
    EXPECT_TRUE(Same(m.data(), kA));
    // A null destination means in place: m itself is overwritten and returned, so it is reset
    // before the next form is tried.
    EXPECT_EQ(mat3_transpose(m.data(), nullptr), m.data());
    EXPECT_TRUE(Same(m.data(), want));
    m = kA;
    EXPECT_EQ(mat3_transpose(m.data(), m.data()), m.data());
    EXPECT_TRUE(Same(m.data(), want));
}

TEST(Mat3, MultiplyEveryDestinationForm) {
    const M3 want = Product(kA, kB);
    M3 a = kA, b = kB, out{};
    EXPECT_EQ(mat3_multiply(a.data(), b.data(), out.data()), out.data());
    EXPECT_TRUE(Same(out.data(), want));
    EXPECT_EQ(mat3_multiply(a.data(), b.data(), nullptr), a.data());
    EXPECT_TRUE(Same(a.data(), want));
    a = kA;
    // Writing the result over the right operand only works if its old values are read first.
    // Element 1 is 2*2 + 5*0 + 8*1 = 12; had element 0 already been replaced by its result 9, the
    // sum would be 26.
    EXPECT_EQ(mat3_multiply(a.data(), b.data(), b.data()), b.data());
    EXPECT_TRUE(Same(b.data(), want));
    a = kA;
    mat3_multiply(a.data(), a.data(), a.data());
    EXPECT_TRUE(Same(a.data(), Product(kA, kA)));
    // Element (row 0, column 1) of a x b is row 0 of a times column 1 of b.
    EXPECT_EQ(want[3], kA[0] * kB[3] + kA[3] * kB[4] + kA[6] * kB[5]);
}

TEST(Mat3, ToMat4PlacesUpperLeft) {
    Owned wide(mat3_toMat4(Copy(kA).data(), nullptr));
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(
        Same(wide.get(), std::array<double, 16>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 10, 0, 0, 0, 0, 1}));
    // The filler 9 shows that the call writes the added zeros and the final 1 itself, not only the
    // nine copied elements.
    std::array<double, 16> dest;
    dest.fill(9);
    EXPECT_EQ(mat3_toMat4(Copy(kA).data(), dest.data()), dest.data());
    EXPECT_TRUE(
        Same(dest.data(), std::array<double, 16>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 10, 0, 0, 0, 0, 1}));
}

// The lens code keeps intrinsics row by row; the inverse must come out row by row too.
TEST(Mat3Inverse, CameraMatrixRowMajor) {
    // Read row by row, the focal lengths are 200 and 100 and the centre is 160, 120. The inverse
    // then has -160/200 = -0.8 and -120/100 = -1.2 at the ends of its rows. One function serves
    // both layouts because the inverse of a transpose is the transpose of the inverse.
    M3 k{200, 0, 160, 0, 100, 120, 0, 0, 1}, out{};
    EXPECT_EQ(mat3_inverse(k.data(), out.data()), out.data());
    EXPECT_TRUE(Near(out.data(), M3{1.0 / 200, 0, -0.8, 0, 1.0 / 100, -1.2, 0, 0, 1}, 1e-15));
    EXPECT_EQ(mat3_inverse(k.data(), nullptr), k.data());
    EXPECT_TRUE(Near(k.data(), M3{1.0 / 200, 0, -0.8, 0, 1.0 / 100, -1.2, 0, 0, 1}, 1e-15));
}

TEST(Mat3Inverse, ProductWithInverseIsIdentity) {
    std::mt19937 rng(2024);
    for (int n = 0; n < 10; ++n) {
        M3 m = vexa_math_test::WellConditioned<3>(rng), inv{}, prod{};
        ASSERT_EQ(mat3_inverse(m.data(), inv.data()), inv.data());
        mat3_multiply(m.data(), inv.data(), prod.data());
        EXPECT_TRUE(Near(prod.data(), Identity3(), 1e-12));
        mat3_multiply(inv.data(), m.data(), prod.data());
        EXPECT_TRUE(Near(prod.data(), Identity3(), 1e-12));
    }
}

// For a singular matrix the return value is still the target, so a caller cannot detect the
// failure from it. This differs from mat4_inverse, which returns null.
TEST(Mat3Inverse, SingularLeavesTargetUnchanged) {
    M3 singular{1, 2, 3, 2, 4, 6, 0, 1, 1};  // column 1 = 2 x column 0
    M3 out;
    out.fill(7);
    EXPECT_EQ(mat3_inverse(singular.data(), out.data()), out.data());
    EXPECT_TRUE(Same(out.data(), M3{7, 7, 7, 7, 7, 7, 7, 7, 7}));
    const M3 before = singular;
    EXPECT_EQ(mat3_inverse(singular.data(), nullptr), singular.data());
    EXPECT_TRUE(Same(singular.data(), before));
}

// The returned length excludes the terminator: eight numbers of 8 characters, one of 9, eight
// separators of 2 and two brackets make 91.
TEST(Mat3, StrNineElementsInStorageOrder) {
    char buf[VEXA_MAT3_STR_MAX];
    const char *want =
        "[1.000000, 2.000000, 3.000000, 4.000000, 5.000000, 6.000000, 7.000000, 8.000000, "
        "10.000000]";
    EXPECT_EQ(mat3_str(Copy(kA).data(), buf), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(buf, want);
}

}  // namespace
