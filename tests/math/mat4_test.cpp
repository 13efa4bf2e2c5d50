// SPDX-License-Identifier: Apache-2.0
// mat4 tests: determinant and inverse (including singular input), products and their
// aliasing, affine transforms checked against explicit products, rotations against each
// other and against quaternions, projection and viewing matrices, and formatting.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>
#include <random>
#include <string>

#include "math/math_test_util.h"

namespace {

using vexa_math_test::Identity4;
using vexa_math_test::Near;
using vexa_math_test::Owned;
using vexa_math_test::Same;
using M4 = std::array<double, 16>;
using M3 = std::array<double, 9>;
using V3 = std::array<double, 3>;
using V4 = std::array<double, 4>;

constexpr double kPi = std::numbers::pi;

// Column-major reference product.
M4 Product(const M4 &a, const M4 &b) {
    // The sums start from zero. Element 4c + r pairs row r of a with column c of b, and the tests
    // use this plain loop as the expected value for the library's products.
    M4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                out[4 * c + r] += a[4 * k + r] * b[4 * c + k];
    return out;
}

// A general matrix with a translation and a non-trivial last row.
const M4 kM{2, -1, 0, 0.5, 1, 3, -2, 0, 0, 1, 4, -1, 5, -3, 2, 1};

// PrintTo is a friend, not a data member, so the struct stays an aggregate initialised in the
// order name, matrix, determinant. GoogleTest finds it by argument lookup and prints the case name
// instead of raw bytes.
struct DetCase {
    const char *name;
    friend void PrintTo(const DetCase &c, std::ostream *os) { *os << c.name; }
    M4 m;
    double det;
};

class Mat4Determinant : public ::testing::TestWithParam<DetCase> {};

TEST_P(Mat4Determinant, KnownValues) {
    M4 m = GetParam().m;
    EXPECT_DOUBLE_EQ(mat4_determinant(m.data()), GetParam().det);
}

// The diagonal case is 2*3*4*5 = 120, and exchanging the first two columns of the identity gives
// -1. In the last case neighbouring columns differ by the same vector 4, 4, 4, 4, so only two are
// independent and the determinant is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mat4Determinant,
    ::testing::Values(DetCase{"identity", Identity4(), 1},
                      DetCase{"diagonal", {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5}, 120},
                      DetCase{"swap", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, -1},
                      DetCase{"general", {1, 2, 3, 4, 5, 6, 7, 8, 2, 6, 4, 8, 3, 1, 1, 2}, 72},
                      DetCase{
                          "general2", {2, -1, 0, 3, 1, 4, -2, 0, 0, 5, 1, -1, 3, 0, 2, 1}, -103},
                      DetCase{"rank2", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0}),
    vexa_math_test::CaseName());

TEST(Mat4Inverse, ProductWithInverseIsIdentity) {
    std::mt19937 rng(7);
    for (int n = 0; n < 10; ++n) {
        M4 m = vexa_math_test::WellConditioned<4>(rng), inv{};
        ASSERT_EQ(mat4_inverse(m.data(), inv.data()), inv.data());
        // Both orders are checked because rounding errors differ between them.
        EXPECT_TRUE(Near(Product(m, inv).data(), Identity4(), 1e-12));
        EXPECT_TRUE(Near(Product(inv, m).data(), Identity4(), 1e-12));
        // This needs the original m, so it has to run before the in-place inverse below overwrites
        // it.
        EXPECT_NEAR(mat4_determinant(inv.data()) * mat4_determinant(m.data()), 1.0, 1e-12);
        // In place gives the same inverse.
        EXPECT_EQ(mat4_inverse(m.data(), nullptr), m.data());
        EXPECT_TRUE(Same(m.data(), inv));
    }
}

// A zero row, or a zero column, makes the determinant exactly 0: null, and the
// destination (or, in place, the matrix) keeps its contents.
TEST(Mat4Inverse, ZeroRowOrColumnGivesNullAndWritesNothing) {
    for (int k = 0; k < 4; ++k) {
        for (bool row : {true, false}) {
            M4 m = kM;
            // With k = 1 the row form clears indices 1, 5, 9 and 13, and the column form clears 4,
            // 5, 6 and 7.
            for (int i = 0; i < 4; ++i)
                m[row ? 4 * i + k : 4 * k + i] = 0.0;
            M4 out;
            out.fill(7);
            const M4 sentinel = out, before = m;
            EXPECT_EQ(mat4_inverse(m.data(), out.data()), nullptr) << "k " << k << " row " << row;
            EXPECT_TRUE(Same(out.data(), sentinel));
            // In place, success returns the matrix and failure returns null, so the return value
            // must be tested before the matrix is used as an inverse.
            EXPECT_EQ(mat4_inverse(m.data(), nullptr), nullptr);
            EXPECT_TRUE(Same(m.data(), before));
        }
    }
}

// The result is the plain inverse of the upper-left block, not its transpose. It is checked
// against mat3_inverse and then against a 4x4 inverse.
TEST(Mat4, ToInverseMat3MatchesMat3Inverse) {
    M4 m = kM;
    M3 upper{}, want{};
    mat4_toMat3(m.data(), upper.data());
    EXPECT_TRUE(Same(upper.data(), M3{2, -1, 0, 1, 3, -2, 0, 1, 4}));
    mat3_inverse(upper.data(), want.data());
    Owned inv(mat4_toInverseMat3(m.data(), nullptr));
    ASSERT_NE(inv, nullptr);
    EXPECT_TRUE(Same(inv.get(), want));
    // Compared with the full inverse of the upper-left block only.
    M4 block{};
    // Widening puts 0, 0, 0, 1 in the last row and column, so the upper-left part of the 4x4
    // inverse is the inverse of the block. Inverting kM itself would mix in its translation and
    // last row.
    mat3_toMat4(upper.data(), block.data());
    mat4_inverse(block.data(), nullptr);
    M3 from4{};
    mat4_toMat3(block.data(), from4.data());
    EXPECT_TRUE(Near(inv.get(), from4, 1e-15));
}

TEST(Mat4, ToInverseMat3OfSingularBlockWritesAndAllocatesNothing) {
    // Only the block becomes singular. The 0.5 left at index 3 keeps the whole matrix invertible,
    // with determinant -42, so the null result below depends on the 3x3 block alone.
    M4 m = kM;
    m[0] = m[1] = m[2] = 0.0;  // column 0 of the 3x3 block
    M3 out;
    out.fill(7);
    EXPECT_EQ(mat4_toInverseMat3(m.data(), out.data()), nullptr);
    EXPECT_TRUE(Same(out.data(), M3{7, 7, 7, 7, 7, 7, 7, 7, 7}));
    // Nothing allocated either: the leak checker of the sanitizer build would see it.
    EXPECT_EQ(mat4_toInverseMat3(m.data(), nullptr), nullptr);
}

TEST(Mat4, CreateSetIdentityTranspose) {
    M4 src = kM;
    Owned copy(mat4_create(src.data()));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Same(copy.get(), kM));
    Owned zeros(mat4_create(nullptr));
    ASSERT_NE(zeros, nullptr);
    EXPECT_TRUE(Same(zeros.get(), M4{}));
    Owned id(mat4_identity(nullptr));
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(Same(id.get(), Identity4()));
    M4 dest{};
    EXPECT_EQ(mat4_set(src.data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), kM));

    // The expected transpose is built by exchanging row and column in the index: the 0.5 at index
    // 3 of kM goes to index 12.
    M4 want{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            want[4 * r + c] = kM[4 * c + r];
    EXPECT_EQ(mat4_transpose(src.data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), want));
    EXPECT_EQ(mat4_transpose(src.data(), nullptr), src.data());
    EXPECT_TRUE(Same(src.data(), want));
    // The previous call transposed src in place. Without this reset a second transpose would bring
    // kM back and the comparison would fail.
    src = kM;
    mat4_transpose(src.data(), src.data());
    EXPECT_TRUE(Same(src.data(), want));
}

// The first twelve elements are kept and the last column becomes 0, 0, 0, 1. The last-row values
// 0.5, 0 and -1 at indices 3, 7 and 11 survive, so the result is a pure rotation only when the
// input has none there.
TEST(Mat4, ToRotationMatAndToMat3) {
    M4 m = kM;
    Owned rot(mat4_toRotationMat(m.data(), nullptr));
    ASSERT_NE(rot, nullptr);
    EXPECT_TRUE(Same(rot.get(), M4{2, -1, 0, 0.5, 1, 3, -2, 0, 0, 1, 4, -1, 0, 0, 0, 1}));
    EXPECT_EQ(mat4_toRotationMat(m.data(), m.data()), m.data());
    EXPECT_TRUE(Same(m.data(), M4{2, -1, 0, 0.5, 1, 3, -2, 0, 0, 1, 4, -1, 0, 0, 0, 1}));
    // m was overwritten above, but its upper-left block is still that of kM, which is why the
    // block's original values are expected.
    Owned upper(mat4_toMat3(m.data(), nullptr));
    ASSERT_NE(upper, nullptr);
    EXPECT_TRUE(Same(upper.get(), M3{2, -1, 0, 1, 3, -2, 0, 1, 4}));
}

TEST(Mat4Multiply, EveryDestinationForm) {
    const M4 b0{1, 0, 2, 0, 0, 1, 0, 3, -1, 0, 1, 0, 2, 2, 2, 1};
    const M4 want = Product(kM, b0);
    M4 a = kM, b = b0, out{};
    EXPECT_EQ(mat4_multiply(a.data(), b.data(), out.data()), out.data());
    EXPECT_TRUE(Same(out.data(), want));
    EXPECT_EQ(mat4_multiply(a.data(), b.data(), nullptr), a.data());
    EXPECT_TRUE(Same(a.data(), want));
    // The null form stored the product in a, so a is restored before each further form. b is still
    // intact here and is overwritten only by the next call.
    a = kM;
    EXPECT_EQ(mat4_multiply(a.data(), b.data(), b.data()), b.data());
    EXPECT_TRUE(Same(b.data(), want));
    a = kM;
    mat4_multiply(a.data(), a.data(), a.data());
    EXPECT_TRUE(Same(a.data(), Product(kM, kM)));
}

// b is applied first: (translate x scale) moves a scaled point.
TEST(Mat4Multiply, RightOperandAppliesFirst) {
    // The point 1, 1, 1 is scaled to 2, 2, 2 and then moved to 3, 4, 5. Applying the translation
    // first would give 4, 6, 8.
    M4 t = Identity4(), s = Identity4(), ts{};
    V3 move{1, 2, 3}, factor{2, 2, 2};
    mat4_translate(t.data(), move.data(), nullptr);
    mat4_scale(s.data(), factor.data(), nullptr);
    mat4_multiply(t.data(), s.data(), ts.data());
    V3 p{1, 1, 1};
    EXPECT_TRUE(Same(mat4_multiplyVec3(ts.data(), p.data(), nullptr), V3{3, 4, 5}));
}

TEST(Mat4, MultiplyVec3AndVec4) {
    M4 m = kM;
    V3 v{1, 2, 3}, out3{};
    // The vector is taken as a point with w = 1, so the translation 5, -3, 2 is added and the
    // result is 9, 5, 10. The last row is ignored and there is no division by w, which would be
    // -1.5 here.
    const V3 want3{2 + 2 + 0 + 5, -1 + 6 + 3 - 3, 0 - 4 + 12 + 2};
    EXPECT_EQ(mat4_multiplyVec3(m.data(), v.data(), out3.data()), out3.data());
    EXPECT_TRUE(Same(out3.data(), want3));
    // In place, each output component still needs all three original inputs, so none may be stored
    // before the others have been read.
    EXPECT_EQ(mat4_multiplyVec3(m.data(), v.data(), nullptr), v.data());
    EXPECT_TRUE(Same(v.data(), want3));

    V4 h{1, 2, 3, 2}, out4{};
    // Here w is an input: with w = 2 the translation counts twice, as in 2 + 2 + 0 + 10 = 14. The
    // last row gives the fourth component, -0.5.
    const V4 want4{2 + 2 + 0 + 10, -1 + 6 + 3 - 6, 0 - 4 + 12 + 4, 0.5 + 0 - 3 + 2};
    EXPECT_TRUE(Same(mat4_multiplyVec4(m.data(), h.data(), out4.data()), want4));
    EXPECT_EQ(mat4_multiplyVec4(m.data(), h.data(), nullptr), h.data());
    EXPECT_TRUE(Same(h.data(), want4));
}

// Translate and scale equal right-multiplication by the explicit matrices, into a distinct
// dest and in place.
TEST(Mat4, TranslateAndScaleAreRightProducts) {
    // These factors are exact in binary, so the products can be compared without a tolerance.
    V3 v{1.5, -2, 0.25};
    M4 t = Identity4();
    t[12] = v[0];
    t[13] = v[1];
    t[14] = v[2];
    M4 s = Identity4();
    s[0] = v[0];
    s[5] = v[1];
    s[10] = v[2];

    M4 m = kM, out{};
    EXPECT_EQ(mat4_translate(m.data(), v.data(), out.data()), out.data());
    // Only the last column changes, and the last row takes part: element 15 becomes 0.5*1.5 +
    // 0*(-2) - 1*0.25 + 1 = 1.5.
    EXPECT_TRUE(Same(out.data(), Product(kM, t)));
    EXPECT_EQ(mat4_translate(m.data(), v.data(), nullptr), m.data());
    EXPECT_TRUE(Same(m.data(), Product(kM, t)));

    m = kM;
    EXPECT_EQ(mat4_scale(m.data(), v.data(), out.data()), out.data());
    // Scaling multiplies the first three columns by their factors and leaves the translation
    // column alone. The first column 2, -1, 0, 0.5 becomes 3, -1.5, 0, 0.75.
    EXPECT_TRUE(Same(out.data(), Product(kM, s)));
    EXPECT_EQ(mat4_scale(m.data(), v.data(), nullptr), m.data());
    EXPECT_TRUE(Same(m.data(), Product(kM, s)));
}

// Pairs an axis with the single-axis function that must give the same rotation. The function
// pointer needs the shared signature of matrix, angle in radians and destination.
struct AxisCase {
    const char *name;
    friend void PrintTo(const AxisCase &c, std::ostream *os) { *os << c.name; }
    V3 axis;  // axis-aligned, not necessarily of unit length
    mat4 (*fn)(mat4, double, mat4);
};

class Mat4AxisRotation : public ::testing::TestWithParam<AxisCase> {};

TEST_P(Mat4AxisRotation, RotateMatchesSpecialisedForm) {
    const AxisCase &c = GetParam();
    for (double angle : {0.3, -1.2, kPi / 2, 2.5}) {
        M4 m = kM, general{}, special{};
        V3 axis = c.axis;
        ASSERT_EQ(mat4_rotate(m.data(), angle, axis.data(), general.data()), general.data());
        ASSERT_EQ(c.fn(m.data(), angle, special.data()), special.data());
        // The general and the single-axis forms may round differently, so they are compared with a
        // tolerance. The in-place checks below compare a function with itself and need none.
        EXPECT_TRUE(Near(general.data(), special, 1e-14)) << "angle " << angle;
        EXPECT_TRUE(Same(m.data(), kM));
        EXPECT_TRUE(Same(axis.data(), c.axis)) << "axis normalised in the caller's array";
        // In place gives the same result as into a distinct dest.
        M4 in_place = kM;
        EXPECT_EQ(c.fn(in_place.data(), angle, nullptr), in_place.data());
        EXPECT_TRUE(Same(in_place.data(), special));
        in_place = kM;
        EXPECT_EQ(mat4_rotate(in_place.data(), angle, axis.data(), nullptr), in_place.data());
        EXPECT_TRUE(Same(in_place.data(), general));
    }
}

// The long cases use lengths 3, 0.5 and 7. The length of the axis must not affect the rotation, so
// they have to match the same functions as the unit axes.
INSTANTIATE_TEST_SUITE_P(Axes, Mat4AxisRotation,
                         ::testing::Values(AxisCase{"x", {1, 0, 0}, mat4_rotateX},
                                           AxisCase{"y", {0, 1, 0}, mat4_rotateY},
                                           AxisCase{"z", {0, 0, 1}, mat4_rotateZ},
                                           AxisCase{"x_long", {3, 0, 0}, mat4_rotateX},
                                           AxisCase{"y_long", {0, 0.5, 0}, mat4_rotateY},
                                           AxisCase{"z_long", {0, 0, 7}, mat4_rotateZ}),
                         vexa_math_test::CaseName());

// For any axis, rotate equals right-multiplication by the quaternion's rotation matrix.
TEST(Mat4Rotate, MatchesQuaternionRotation) {
    std::mt19937 rng(99);
    std::normal_distribution<double> dist;
    for (int n = 0; n < 10; ++n) {
        V3 axis{dist(rng), dist(rng), dist(rng)};
        const double angle = 3 * dist(rng);
        // The quaternion is built from the half angle, with x, y, z first and w last. It has unit
        // length only if the axis does, so the axis is normalised here, while mat4_rotate receives
        // the raw one.
        V3 unit{};
        vec3_normalize(axis.data(), unit.data());
        std::array<double, 4> q{unit[0] * std::sin(angle / 2), unit[1] * std::sin(angle / 2),
                                unit[2] * std::sin(angle / 2), std::cos(angle / 2)};
        M4 r{}, m = kM, out{};
        quat_toMat4(q.data(), r.data());
        ASSERT_NE(mat4_rotate(m.data(), angle, axis.data(), out.data()), nullptr);
        EXPECT_TRUE(Near(out.data(), Product(kM, r), 1e-12));
    }
}

// A zero vector has no direction to normalise. The null return is the only sign of this, since
// neither the destination nor, in place, the matrix is touched.
TEST(Mat4Rotate, ZeroAxisGivesNullAndWritesNothing) {
    M4 m = kM, out;
    out.fill(7);
    V3 axis{0, 0, 0};
    EXPECT_EQ(mat4_rotate(m.data(), 1.0, axis.data(), out.data()), nullptr);
    EXPECT_TRUE(Same(out.data(), M4{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(mat4_rotate(m.data(), 1.0, axis.data(), nullptr), nullptr);
    EXPECT_TRUE(Same(m.data(), kM));
}

TEST(Mat4Projection, PerspectiveNinetyDegrees) {
    // The field of view is in degrees, unlike the radians of the rotations. Half of 90 degrees has
    // tangent 1, so the first two scales are 1. With near 1 and far 100 the depth terms are -(100
    // + 1)/99 and -2*100*1/99.
    Owned p(mat4_perspective(90, 1, 1, 100, nullptr));
    ASSERT_NE(p, nullptr);
    const double *m = p.get();
    EXPECT_DOUBLE_EQ(m[0], 1.0);
    EXPECT_DOUBLE_EQ(m[5], 1.0);
    EXPECT_DOUBLE_EQ(m[10], -101.0 / 99.0);
    EXPECT_DOUBLE_EQ(m[14], -200.0 / 99.0);
    // This element copies -z into w, so the later division by w shrinks distant points.
    EXPECT_EQ(m[11], -1.0);
    for (int i : {1, 2, 3, 4, 6, 7, 12, 13, 15})
        EXPECT_EQ(m[i], 0.0) << "index " << i;
    // Both entries are zero for a symmetric view volume, but a tolerance allows for rounding in
    // the computed bounds.
    EXPECT_NEAR(m[8], 0.0, 1e-16);
    EXPECT_NEAR(m[9], 0.0, 1e-16);
}

TEST(Mat4Projection, FrustumEntries) {
    // The filler shows that the zeros are written too. The bounds are off centre in x, so index 8
    // is (3 - 1)/4 = 0.5, while the symmetric y bounds leave index 9 at 0.
    M4 dest;
    dest.fill(9);
    EXPECT_EQ(mat4_frustum(-1, 3, -2, 2, 1, 11, dest.data()), dest.data());
    // rl = 4, tb = 4, fn = 10.
    EXPECT_TRUE(Same(dest.data(), M4{0.5, 0, 0, 0, 0, 0.5, 0, 0, 0.5, 0, -1.2, -1, 0, 0, -2.2, 0}));
}

TEST(Mat4Projection, OrthoEntriesAndCorners) {
    Owned o(mat4_ortho(-2, 6, -1, 3, 1, 5, nullptr));
    ASSERT_NE(o, nullptr);
    // rl = 8, tb = 4, fn = 4.
    EXPECT_TRUE(Same(o.get(), M4{0.25, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, -0.5, 0, -0.5, -0.5, -1.5, 1}));
    // The box corners map onto the unit cube (near plane at z = -near).
    V3 lo{-2, -1, -1}, hi{6, 3, -5};
    // In x, -2*0.25 - 0.5 = -1. In z, the near plane gives -1*(-0.5) - 1.5 = -1 and the far plane
    // gives -5*(-0.5) - 1.5 = 1. The null destination overwrites the corner vectors.
    EXPECT_TRUE(Same(mat4_multiplyVec3(o.get(), lo.data(), nullptr), V3{-1, -1, -1}));
    EXPECT_TRUE(Same(mat4_multiplyVec3(o.get(), hi.data(), nullptr), V3{1, 1, 1}));
}

TEST(Mat4LookAt, EyeToOriginCenterDownNegativeZ) {
    V3 eye{3, -2, 4}, center{-1, 1, 2}, up{0, 0, 1};
    Owned view(mat4_lookAt(eye.data(), center.data(), up.data(), nullptr));
    ASSERT_NE(view, nullptr);
    // The transforms below run in place, so they work on copies. The original eye and center are
    // still needed for the distance.
    V3 e = eye, c = center;
    EXPECT_TRUE(Near(mat4_multiplyVec3(view.get(), e.data(), nullptr), V3{0, 0, 0}, 1e-14));
    const double dist = vec3_dist(eye.data(), center.data());
    EXPECT_TRUE(Near(mat4_multiplyVec3(view.get(), c.data(), nullptr), V3{0, 0, -dist}, 1e-14));
    // The rotation part is orthonormal with determinant +1, and up stays in the y-z plane
    // with a positive y component.
    EXPECT_NEAR(mat4_determinant(view.get()), 1.0, 1e-14);
    // The translation has to be removed first, because only the rotation part times its transpose
    // gives the identity.
    M4 v{}, vt{};
    mat4_set(view.get(), v.data());
    mat4_toRotationMat(v.data(), v.data());
    mat4_transpose(v.data(), vt.data());
    EXPECT_TRUE(Near(Product(v, vt).data(), Identity4(), 1e-14));
    // With w = 0 the vector is a direction, so the view's translation does not affect it.
    std::array<double, 4> u{0, 0, 1, 0};
    mat4_multiplyVec4(view.get(), u.data(), nullptr);
    EXPECT_NEAR(u[0], 0.0, 1e-14);
    EXPECT_GT(u[1], 0.0);
    const double *m = view.get();
    // A last row of 0, 0, 0, 1 keeps the view affine, so points keep w = 1.
    EXPECT_EQ(m[3], 0.0);
    EXPECT_EQ(m[7], 0.0);
    EXPECT_EQ(m[11], 0.0);
    EXPECT_EQ(m[15], 1.0);
}

// Without a distance between eye and center there is no viewing direction. The fallback is a full
// identity, returned like a normal result and not as null.
TEST(Mat4LookAt, EyeAtCenterGivesIdentity) {
    V3 eye{1, 2, 3}, center{1, 2, 3}, up{0, 1, 0};
    M4 dest;
    dest.fill(9);
    EXPECT_EQ(mat4_lookAt(eye.data(), center.data(), up.data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), Identity4()));
}

// The cross product of up with the viewing axis is zero, so the x and y rows vanish and only depth
// remains, with -5 from the eye position. Such a matrix puts every point at x = y = 0 and has no
// inverse.
TEST(Mat4LookAt, UpAlongViewDirectionGivesZeroSideAxes) {
    V3 eye{0, 0, 5}, center{0, 0, 0}, up{0, 0, 1};
    M4 dest{};
    mat4_lookAt(eye.data(), center.data(), up.data(), dest.data());
    EXPECT_TRUE(Same(dest.data(), M4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, -5, 1}));
}

TEST(Mat4, FromRotationTranslation) {
    std::array<double, 4> q{0.1, 0.2, 0.3, 0.9};
    // The input has length sqrt(0.95), about 0.975. It is normalised in place so that both ways of
    // building the matrix start from the same unit quaternion.
    quat_normalize(q.data(), nullptr);
    V3 v{4, 5, 6};
    Owned m(mat4_fromRotationTranslation(q.data(), v.data(), nullptr));
    ASSERT_NE(m, nullptr);
    // Equal to translation(v) x rotation(q).
    M4 t = Identity4(), r{};
    mat4_translate(t.data(), v.data(), nullptr);
    quat_toMat4(q.data(), r.data());
    // The translation is applied after the rotation, so 4, 5, 6 appears unrotated in the last
    // column. The reference product only multiplies by 0 and 1 and adds zeros, so no tolerance is
    // needed.
    EXPECT_TRUE(Same(m.get(), Product(t, r)));
}

TEST(Mat4, StrSixteenElementsInStorageOrder) {
    M4 m = Identity4();
    // Index 12 is the x translation, so seeing it thirteenth in the text shows that elements are
    // printed column by column. The sign adds one character: 15*8 + 9 digits and signs, 30 for
    // separators and 2 brackets give 161.
    m[12] = -2.5;
    char buf[VEXA_MAT4_STR_MAX];
    const char *want =
        "[1.000000, 0.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, "
        "0.000000, 0.000000, 1.000000, 0.000000, -2.500000, 0.000000, 0.000000, 1.000000]";
    EXPECT_EQ(mat4_str(m.data(), buf), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(buf, want);
}

}  // namespace
