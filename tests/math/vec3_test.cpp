// SPDX-License-Identifier: Apache-2.0
// vec3 tests: component arithmetic with every destination form, normalisation and
// direction edge cases, formatting, and window-to-world unprojection.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstring>
#include <ostream>
#include <string>

#include "math/math_test_util.h"

namespace {

using vexa_math_test::Near;
using vexa_math_test::Owned;
using vexa_math_test::Same;
using V3 = std::array<double, 3>;

// Checks the vec3 functions against hand-worked values, with tables of named cases for the binary
// operations and for normalisation, and single tests for the rest. Each table record carries its
// inputs and the expected result, and its name serves both as test suffix and as printed value.
// Outputs that must be written, or must stay untouched, often start with marker values such as 9
// or 7. The unprojection tests run Project forwards and require vec3_unproject to undo it, then
// cover two separate ways in which it returns null.
struct BinaryCase {
    const char *name;
    friend void PrintTo(const BinaryCase &c, std::ostream *os) { *os << c.name; }
    vec3 (*fn)(vec3, vec3, vec3);
    V3 a, b, want;
};

class Vec3Binary : public ::testing::TestWithParam<BinaryCase> {};

// Each binary operation is checked into a distinct dest, in place (null dest) and with dest
// aliasing the second operand: every input must be read before the result is written.
TEST_P(Vec3Binary, AllDestinationForms) {
    const BinaryCase &c = GetParam();
    // The case record is shared and const, so the calls work on copies; c.a and c.b stay available
    // for comparing and restoring.
    V3 a = c.a, b = c.b, out{};
    EXPECT_EQ(c.fn(a.data(), b.data(), out.data()), out.data());
    EXPECT_TRUE(Same(out.data(), c.want));
    EXPECT_TRUE(Same(a.data(), c.a)) << "operand a changed";

    EXPECT_EQ(c.fn(a.data(), b.data(), nullptr), a.data());
    EXPECT_TRUE(Same(a.data(), c.want));

    // The in-place call replaced a with the result. Only a needs restoring, since b has not been
    // written yet.
    a = c.a;
    EXPECT_EQ(c.fn(a.data(), b.data(), b.data()), b.data());
    EXPECT_TRUE(Same(b.data(), c.want));
}

// Results are compared with zero tolerance. For "direction", which is a minus b scaled to unit
// length, 3 / 5 gives exactly the double 0.6, while 3 * (1 / 5) would round to 0.6000000000000001
// and fail. The names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ops, Vec3Binary,
    ::testing::Values(
        BinaryCase{"add", vec3_add, {1, 2, 3}, {10, 20, 30}, {11, 22, 33}},
        BinaryCase{"subtract", vec3_subtract, {1, 2, 3}, {10, 20, 30}, {-9, -18, -27}},
        BinaryCase{"multiply", vec3_multiply, {1, 2, 3}, {10, -20, 0.5}, {10, -40, 1.5}},
        BinaryCase{"cross_xy", vec3_cross, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        BinaryCase{"cross", vec3_cross, {1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
        BinaryCase{"direction", vec3_direction, {3, 4, 0}, {0, 0, 0}, {0.6, 0.8, 0}},
        BinaryCase{"direction_equal", vec3_direction, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}}),
    vexa_math_test::CaseName());

TEST(Vec3, NegateScaleLerp) {
    V3 v{1, -2, 3}, out{};
    EXPECT_TRUE(Same(vec3_negate(v.data(), out.data()), V3{-1, 2, -3}));
    EXPECT_TRUE(Same(vec3_scale(v.data(), 2.5, out.data()), V3{2.5, -5, 7.5}));
    V3 b{3, 2, -1};
    // Each component is a + t * (b - a): 1 + 0.25 * 2 = 1.5, -2 + 0.25 * 4 = -1 and 3 - 0.25 * 4 =
    // 2.
    EXPECT_TRUE(Same(vec3_lerp(v.data(), b.data(), 0.25, out.data()), V3{1.5, -1, 2}));
    EXPECT_EQ(vec3_negate(v.data(), nullptr), v.data());
    EXPECT_TRUE(Same(v.data(), V3{-1, 2, -3}));
}

TEST(Vec3, LengthDotDist) {
    V3 a{0, 3, 4}, b{1, 1, 1};
    EXPECT_DOUBLE_EQ(vec3_length(a.data()), 5.0);
    EXPECT_DOUBLE_EQ(vec3_dot(a.data(), b.data()), 7.0);
    V3 p{1, 2, 3}, q{4, 6, 3};
    EXPECT_DOUBLE_EQ(vec3_dist(p.data(), q.data()), 5.0);
}

struct NormCase {
    const char *name;
    // Makes GoogleTest print the case name in its messages instead of a dump of the record's
    // bytes.
    friend void PrintTo(const NormCase &c, std::ostream *os) { *os << c.name; }
    V3 in, want;
};

class Vec3Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Vec3Normalize, DistinctAndInPlace) {
    const NormCase &c = GetParam();
    // Filling out with nines means the zero-vector case passes only if the zeros are really
    // written.
    V3 v = c.in, out{9, 9, 9};
    EXPECT_EQ(vec3_normalize(v.data(), out.data()), out.data());
    // Near also rejects NaN, because it fails unless the difference is known to be within the
    // tolerance; a division of 0 by 0 cannot slip through.
    EXPECT_TRUE(Near(out.data(), c.want, 1e-15));
    EXPECT_EQ(vec3_normalize(v.data(), nullptr), v.data());
    EXPECT_TRUE(Near(v.data(), c.want, 1e-15));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Vec3Normalize,
    ::testing::Values(NormCase{"zero", {0, 0, 0}, {0, 0, 0}},
                      NormCase{"three_four", {0, 3, 4}, {0, 0.6, 0.8}},
                      NormCase{"unit", {0, 0, -1}, {0, 0, -1}},
                      NormCase{"negative", {-2, 0, 0}, {-1, 0, 0}},
                      // The squares underflow to 0: treated as zero length, not divided by 0.
                      NormCase{"underflow", {1e-200, 0, 0}, {0, 0, 0}}),
    vexa_math_test::CaseName());

// The square of 1e-200 is 1e-400, below the smallest positive double, so the computed length is 0
// although the points differ. The result must be exactly zero, not the tiny difference itself.
TEST(Vec3, DirectionOfUnderflowingDifferenceIsZero) {
    V3 a{1e-200, 0, 0}, b{0, 0, 0}, out{9, 9, 9};
    vec3_direction(a.data(), b.data(), out.data());
    EXPECT_TRUE(Same(out.data(), V3{0, 0, 0}));
}

TEST(Vec3, CreateCopiesOrZeroes) {
    V3 src{1, 2, 3};
    Owned copy(vec3_create(src.data()));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(Same(copy.get(), src));
    Owned zeros(vec3_create(nullptr));
    ASSERT_NE(zeros, nullptr);
    EXPECT_TRUE(Same(zeros.get(), V3{0, 0, 0}));

    V3 dest{};
    EXPECT_EQ(vec3_set(src.data(), dest.data()), dest.data());
    EXPECT_TRUE(Same(dest.data(), src));
    // With a null dest vec3_set returns its source and allocates nothing, unlike vec3_create, so
    // there is no result to free.
    EXPECT_EQ(vec3_set(src.data(), nullptr), src.data());
}

TEST(Vec3, StrFormatsSixDecimals) {
    V3 v{1, 2, 3};
    char buf[VEXA_VEC3_STR_MAX];
    const char *want = "[1.000000, 2.000000, 3.000000]";
    EXPECT_EQ(vec3_str(v.data(), buf), static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(buf, want);
}

TEST(Vec3, StrWorstCaseFitsDocumentedSize) {
    V3 v{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    char buf[VEXA_VEC3_STR_MAX];
    // DBL_MAX has 309 integer digits, so each component takes 1 + 309 + 1 + 6 = 317 characters.
    // Three of them, two brackets and two separators of two characters make 957, plus the
    // terminator. The equality shows that the constant is exact, not merely large enough.
    EXPECT_EQ(vec3_str(v.data(), buf), VEXA_VEC3_STR_MAX - 1);
}

// Window coordinates of a world point under view, proj and viewport, as a renderer would
// produce them.
V3 Project(const V3 &p, double *view, double *proj, const std::array<double, 4> &vp) {
    std::array<double, 16> pv{};
    // The view matrix stands on the right, so it is applied to the point first and the projection
    // second.
    mat4_multiply(proj, view, pv.data());
    std::array<double, 4> h{p[0], p[1], p[2], 1.0};
    // A null dest writes the clip coordinates back over h, which the division below then reads.
    mat4_multiplyVec4(pv.data(), h.data(), nullptr);
    const double nx = h[0] / h[3], ny = h[1] / h[3], nz = h[2] / h[3];
    // Maps device coordinates from [-1, 1] to the viewport {x, y, width, height} and depth to [0,
    // 1]. With {10, 20, 640, 480} a point in the centre of the view lands on (330, 260).
    return {vp[0] + (nx + 1) * vp[2] / 2, vp[1] + (ny + 1) * vp[3] / 2, (nz + 1) / 2};
}

TEST(Vec3Unproject, InvertsProjection) {
    std::array<double, 16> view{}, proj{};
    V3 eye{1, 2, 5}, center{0, 0, 0}, up{0, 1, 0};
    mat4_lookAt(eye.data(), center.data(), up.data(), view.data());
    mat4_perspective(60, 4.0 / 3.0, 0.5, 50, proj.data());
    std::array<double, 4> vp{10, 20, 640, 480};
    for (const V3 &p : {V3{0, 0, 0}, V3{0.5, -0.25, 1}, V3{-1, 1, -2}}) {
        // Computed afresh for each point, because the null-dest call at the end of the loop
        // replaces win with the world point.
        V3 win = Project(p, view.data(), proj.data(), vp);
        V3 out{};
        ASSERT_EQ(vec3_unproject(win.data(), view.data(), proj.data(), vp.data(), out.data()),
                  out.data());
        EXPECT_TRUE(Near(out.data(), p, 1e-9));
        // A null dest writes the world point over the window point.
        EXPECT_EQ(vec3_unproject(win.data(), view.data(), proj.data(), vp.data(), nullptr),
                  win.data());
        EXPECT_TRUE(Near(win.data(), p, 1e-9));
    }
}

TEST(Vec3Unproject, SingularCombinedMatrixGivesNull) {
    // A zero projection makes the combined matrix zero, which has no inverse. On this failure both
    // out and the window point must keep their values.
    std::array<double, 16> view = vexa_math_test::Identity4(), proj{};  // proj all zero
    std::array<double, 4> vp{0, 0, 100, 100};
    V3 v{50, 50, 0.5}, out{7, 7, 7};
    EXPECT_EQ(vec3_unproject(v.data(), view.data(), proj.data(), vp.data(), out.data()), nullptr);
    EXPECT_TRUE(Same(out.data(), V3{7, 7, 7}));
    EXPECT_TRUE(Same(v.data(), V3{50, 50, 0.5}));
}

TEST(Vec3Unproject, ZeroHomogeneousWGivesNull) {
    // proj x view maps (1, 0, 0, 0) onto the device point (1, 0, 0, 1), so unprojecting
    // that point lands at infinity (w == 0).
    std::array<double, 16> view = vexa_math_test::Identity4();
    std::array<double, 16> proj = vexa_math_test::Identity4();
    // Element 3 is the bottom row of the first column, so clip w becomes x + w. The matrix remains
    // invertible, and the null result therefore comes from the zero w and not from a failed
    // inversion.
    proj[3] = 1.0;
    std::array<double, 4> vp{0, 0, 100, 80};
    // In the 100 x 80 viewport this is device point (1, 0, 0): 2 * 100 / 100 - 1 = 1, 2 * 40 / 80
    // - 1 = 0 and 2 * 0.5 - 1 = 0. The inverse then gives w = 1 - 1 = 0.
    V3 v{100, 40, 0.5}, out{7, 7, 7};
    EXPECT_EQ(vec3_unproject(v.data(), view.data(), proj.data(), vp.data(), out.data()), nullptr);
    EXPECT_TRUE(Same(out.data(), V3{7, 7, 7}));
}

}  // namespace
