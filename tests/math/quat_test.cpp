// SPDX-License-Identifier: Apache-2.0
// Quaternion tests: Hamilton product and aliasing, vector rotation against the rotation
// matrices, inverse and normalisation, W reconstruction, slerp branches and formatting.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "math/math_test_util.h"

namespace {

using vexa_math_test::Near;
using vexa_math_test::Owned;
using vexa_math_test::Same;
using Q = std::array<double, 4>;
using V3 = std::array<double, 3>;
using M3 = std::array<double, 9>;

// Runs the quaternion functions on small hand-worked inputs and compares the results element by
// element, exactly through Same or within a tolerance through Near. Quaternions are stored x, y,
// z, w, so the real part is element 3 and the identity is {0, 0, 0, 1}. A null dest makes the
// arithmetic functions write over an operand, whereas the matrix conversions then return a new
// allocation that Owned frees. Because in-place calls destroy their input, the tests make them
// last or restore the operand before its old value is needed again.
constexpr double kPi = std::numbers::pi;

// Rotation by angle about a unit axis.
Q AxisAngle(const V3 &axis, double angle) {
    // The half angle is needed because a rotation applies q twice, as q v q*. The axis is not
    // normalised here, so it must already have unit length for the result to be a unit quaternion.
    const double s = std::sin(angle / 2);
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2)};
}

TEST(QuatMultiply, BasisProducts) {
    Q i{1, 0, 0, 0}, j{0, 1, 0, 0}, out{};
    EXPECT_TRUE(Same(quat_multiply(i.data(), j.data(), out.data()), Q{0, 0, 1, 0}));   // ij = k
    EXPECT_TRUE(Same(quat_multiply(j.data(), i.data(), out.data()), Q{0, 0, -1, 0}));  // ji = -k
    EXPECT_TRUE(Same(quat_multiply(i.data(), i.data(), out.data()), Q{0, 0, 0, -1}));  // ii = -1
}

TEST(QuatMultiply, GeneralProductWithAliasedDestinations) {
    // The product works out to {24, 48, 48, -6}. Small integers are exact in a double, so no
    // tolerance is needed.
    const Q a0{1, 2, 3, 4}, b0{5, 6, 7, 8};
    // x = ax bw + aw bx + ay bz - az by, and so on.
    const Q want{1 * 8 + 4 * 5 + 2 * 7 - 3 * 6, 2 * 8 + 4 * 6 + 3 * 5 - 1 * 7,
                 3 * 8 + 4 * 7 + 1 * 6 - 2 * 5, 4 * 8 - 1 * 5 - 2 * 6 - 3 * 7};
    Q a = a0, b = b0, out{};
    quat_multiply(a.data(), b.data(), out.data());
    EXPECT_TRUE(Same(out.data(), want));
    EXPECT_EQ(quat_multiply(a.data(), b.data(), nullptr), a.data());
    EXPECT_TRUE(Same(a.data(), want));
    // The null-dest call left the product in a, so a is restored; b still holds b0 until the next
    // call writes over it.
    a = a0;
    EXPECT_EQ(quat_multiply(a.data(), b.data(), b.data()), b.data());
    EXPECT_TRUE(Same(b.data(), want));
    a = a0;
    // With all three pointers equal, storing x before y, z and w are computed would spoil them.
    // Squaring {1, 2, 3, 4} gives 2 * 4 * (1, 2, 3) for the vector part and 16 - 1 - 4 - 9 = 2 for
    // w.
    quat_multiply(a.data(), a.data(), a.data());
    EXPECT_TRUE(Same(a.data(), Q{8, 16, 24, 2}));
}

TEST(QuatRotation, QuarterTurnAboutZ) {
    Q q = AxisAngle({0, 0, 1}, kPi / 2);
    V3 v{1, 0, 0}, out{};
    EXPECT_EQ(quat_multiplyVec3(q.data(), v.data(), out.data()), out.data());
    EXPECT_TRUE(Near(out.data(), V3{0, 1, 0}, 1e-15));
    // A null dest overwrites the vector, which is the second argument, where quat_multiply
    // overwrites its first.
    EXPECT_EQ(quat_multiplyVec3(q.data(), v.data(), nullptr), v.data());
    EXPECT_TRUE(Near(v.data(), V3{0, 1, 0}, 1e-15));
}

// The vector rotation, the 3x3 rotation matrix applied to the vector, and the 4x4 applied
// to the point must agree for arbitrary unit quaternions.
TEST(QuatRotation, VectorRotationMatchesMatrices) {
    // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::normal_distribution<double> dist;
    for (int n = 0; n < 20; ++n) {
        Q q{dist(rng), dist(rng), dist(rng), dist(rng)};
        // The matrix and vector formulas agree only for unit quaternions, so q is scaled in place
        // before any of them uses it.
        quat_normalize(q.data(), nullptr);
        V3 v{dist(rng), dist(rng), dist(rng)};

        V3 rotated{};
        quat_multiplyVec3(q.data(), v.data(), rotated.data());

        Owned m3(quat_toMat3(q.data(), nullptr));
        ASSERT_NE(m3, nullptr);
        const double *m = m3.get();
        // The matrix is stored column by column: m[0], m[1], m[2] are the first column, so a row
        // of the product steps through the indices by 3.
        const V3 by_mat3{m[0] * v[0] + m[3] * v[1] + m[6] * v[2],
                         m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
                         m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
        EXPECT_TRUE(Near(rotated.data(), by_mat3, 1e-12));

        Owned m4(quat_toMat4(q.data(), nullptr));
        ASSERT_NE(m4, nullptr);
        V3 by_mat4{};
        mat4_multiplyVec3(m4.get(), v.data(), by_mat4.data());
        EXPECT_TRUE(Near(by_mat4.data(), by_mat3, 1e-12));
        // Elements 3, 7 and 11 are the bottom row and 12 to 14 the translation. They must be
        // exactly 0, and the corner exactly 1, for a pure rotation.
        const double *w = m4.get();
        EXPECT_TRUE(
            Same(std::array<double, 7>{w[3], w[7], w[11], w[12], w[13], w[14], w[15]}.data(),
                 std::array<double, 7>{0, 0, 0, 0, 0, 0, 1}));
        // A rotation keeps lengths.
        EXPECT_NEAR(vec3_length(rotated.data()), vec3_length(v.data()), 1e-12);
    }
}

TEST(QuatRotation, ToMat3ElementsInStorageOrder) {
    // The squared length is 0.95, not 1, so an implementation that normalised its input first
    // would fail. The products below carry the factor 2 of the formula, for example wz = 2 * 0.9 *
    // 0.3 = 0.54.
    Q q{0.1, 0.2, 0.3, 0.9};
    M3 m{};
    EXPECT_EQ(quat_toMat3(q.data(), m.data()), m.data());
    const double xx = 0.02, xy = 0.04, xz = 0.06, yy = 0.08, yz = 0.12, zz = 0.18;
    const double wx = 0.18, wy = 0.36, wz = 0.54;
    EXPECT_TRUE(Near(m.data(),
                     M3{1 - (yy + zz), xy + wz, xz - wy, xy - wz, 1 - (xx + zz), yz + wx, xz + wy,
                        yz - wx, 1 - (xx + yy)},
                     1e-15));
}

TEST(Quat, InverseConjugateLength) {
    Q q{1, 2, 3, 4}, inv{}, out{};
    quat_inverse(q.data(), inv.data());
    // The inverse is the conjugate divided by the squared length, 1 + 4 + 9 + 16 = 30. Dividing by
    // the length instead would only be right for unit quaternions.
    EXPECT_TRUE(Near(inv.data(), Q{-1.0 / 30, -2.0 / 30, -3.0 / 30, 4.0 / 30}, 1e-15));
    EXPECT_TRUE(Near(quat_multiply(q.data(), inv.data(), out.data()), Q{0, 0, 0, 1}, 1e-15));
    EXPECT_TRUE(Same(quat_conjugate(q.data(), out.data()), Q{-1, -2, -3, 4}));
    EXPECT_DOUBLE_EQ(quat_length(q.data()), std::sqrt(30.0));
    EXPECT_DOUBLE_EQ(quat_dot(q.data(), inv.data()), (-1.0 - 4 - 9 + 16) / 30);
    EXPECT_EQ(quat_conjugate(q.data(), nullptr), q.data());
    EXPECT_TRUE(Same(q.data(), Q{-1, -2, -3, 4}));
}

// Zero has no inverse. The result is NaN in all four components and not zeros, which is what
// quat_normalize gives for the same input.
TEST(Quat, InverseOfZeroIsNaN) {
    Q q{0, 0, 0, 0}, out{};
    quat_inverse(q.data(), out.data());
    for (double e : out)
        EXPECT_TRUE(std::isnan(e));
}

TEST(Quat, NormalizeScalesOrZeroes) {
    Q q{0, 3, 0, 4}, out{};
    EXPECT_TRUE(Near(quat_normalize(q.data(), out.data()), Q{0, 0.6, 0, 0.8}, 1e-15));
    Q zero{0, 0, 0, 0};
    EXPECT_EQ(quat_normalize(zero.data(), nullptr), zero.data());
    EXPECT_TRUE(Same(zero.data(), Q{0, 0, 0, 0}));
}

TEST(Quat, CalculateW) {
    // The stored w of 123 must be ignored: the new one is -sqrt(1 - 0.36) = -0.8, the negative
    // root. The nines in out show that x, y and z are copied too.
    Q q{0.6, 0, 0, 123}, out{9, 9, 9, 9};
    EXPECT_EQ(quat_calculateW(q.data(), out.data()), out.data());
    EXPECT_TRUE(Near(out.data(), Q{0.6, 0, 0, -0.8}, 1e-15));
    EXPECT_EQ(q[3], 123);
    EXPECT_EQ(quat_calculateW(q.data(), nullptr), q.data());
    EXPECT_TRUE(Near(q.data(), Q{0.6, 0, 0, -0.8}, 1e-15));
    // An over-long vector part takes the absolute value rather than producing NaN.
    Q big{2, 0, 0, 0};
    quat_calculateW(big.data(), nullptr);
    EXPECT_DOUBLE_EQ(big[3], -std::sqrt(3.0));
}

TEST(Quat, CreateAndSet) {
    Q src{1, 2, 3, 4}, dest{};
    Owned copy(quat_create(src.data()));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Same(copy.get(), src));
    Owned zeros(quat_create(nullptr));
    ASSERT_NE(zeros, nullptr);
    EXPECT_TRUE(Same(zeros.get(), Q{0, 0, 0, 0}));
    EXPECT_EQ(quat_set(src.data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), src));
}

TEST(QuatSlerp, EndpointsAndMidpoint) {
    Q a = AxisAngle({0, 0, 1}, 0), b = AxisAngle({0, 0, 1}, kPi / 2), out{};
    EXPECT_TRUE(Near(quat_slerp(a.data(), b.data(), 0, out.data()), a, 1e-15));
    EXPECT_TRUE(Near(quat_slerp(a.data(), b.data(), 1, out.data()), b, 1e-15));
    EXPECT_TRUE(Near(quat_slerp(a.data(), b.data(), 0.5, out.data()), AxisAngle({0, 0, 1}, kPi / 4),
                     1e-15));
    // This overwrites a with the midpoint, so it has to follow the calls that still need the
    // starting rotation.
    EXPECT_EQ(quat_slerp(a.data(), b.data(), 0.5, nullptr), a.data());
    EXPECT_TRUE(Near(a.data(), AxisAngle({0, 0, 1}, kPi / 4), 1e-15));
}

// Equal unit inputs have an angle of zero, where the usual division by sin theta would give NaN.
// The exact comparison also rules out a result that is merely close to a.
TEST(QuatSlerp, IdenticalInputsReturnAUnchanged) {
    for (const Q &a0 : {Q{0, 0, 0, 1}, Q{0.5, 0.5, 0.5, 0.5}, Q{0.6, 0, 0, 0.8}}) {
        Q a = a0, b = a0, out{};
        EXPECT_EQ(quat_slerp(a.data(), b.data(), 0.3, out.data()), out.data());
        EXPECT_TRUE(Same(out.data(), a0));
        EXPECT_EQ(quat_slerp(a.data(), b.data(), 0.3, nullptr), a.data());
        EXPECT_TRUE(Same(a.data(), a0));
    }
}

// The dot product is -1, so sin theta is zero here as well. The result stays a even at t = 0.7,
// past the halfway point.
TEST(QuatSlerp, OppositeInputsReturnAWithoutSignFlip) {
    Q a{0.5, 0.5, 0.5, 0.5}, b{-0.5, -0.5, -0.5, -0.5}, out{};
    EXPECT_TRUE(Same(quat_slerp(a.data(), b.data(), 0.7, out.data()), Q{0.5, 0.5, 0.5, 0.5}));
}

TEST(QuatSlerp, NegativeDotInterpolatesTheLongWay) {
    // b is the quarter turn about z with its sign flipped; without a flip toward the
    // shorter arc the midpoint lies 3/8 of a turn from a, not 1/8.
    const double h = std::sqrt(0.5);
    // The dot product is -h, which makes theta 135 degrees; the midpoint is 67.5 degrees from a,
    // hence the 3 * kPi / 8.
    Q a{0, 0, 0, 1}, b{0, 0, -h, -h}, out{};
    quat_slerp(a.data(), b.data(), 0.5, out.data());
    EXPECT_TRUE(Near(out.data(), Q{0, 0, -std::sin(3 * kPi / 8), std::cos(3 * kPi / 8)}, 1e-15));
}

TEST(QuatSlerp, TinyAngleTakesPlainMidpoint) {
    // cos theta just below 1: sin theta is under 0.001, so the result is 0.5 a + 0.5 b
    // whatever t is.
    Q a{0, 0, 0, 1}, b{0.0004, 0, 0, std::sqrt(1 - 0.0004 * 0.0004)}, out{};
    // Guards the premise: if b[3] rounded to 1, the case for identical inputs could answer
    // instead. At t = 0.9 a true interpolation would give x near 0.00036, clearly apart from the
    // expected 0.0002.
    ASSERT_LT(quat_dot(a.data(), b.data()), 1.0);
    quat_slerp(a.data(), b.data(), 0.9, out.data());
    EXPECT_TRUE(Same(out.data(), Q{0.0002, 0, 0, 0.5 + 0.5 * b[3]}));
}

TEST(Quat, StrFormatsXyzw) {
    Q q{0.5, -1, 2, 0};
    char buf[VEXA_QUAT_STR_MAX];
    const char *want = "[0.500000, -1.000000, 2.000000, 0.000000]";
    // The return value is the text length without the terminating null, 41 here.
    EXPECT_EQ(quat_str(q.data(), buf), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(buf, want);
}

}  // namespace
