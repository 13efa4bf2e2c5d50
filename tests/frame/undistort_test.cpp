// SPDX-License-Identifier: Apache-2.0
// Undistortion map tests: the covered rectangles, the map against a direct evaluation of
// the lens model, the nearest lookup on full-size and binned images, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "support/kernel_paths.h"
#include "support/library_fixture.h"

namespace {

using vexa_test::KernelPath;
using vexa_test::OnPath;
using vexa_test::path_name;

constexpr int32_t kW = 320;
constexpr int32_t kH = 240;
constexpr float kFill = 30.0f;
constexpr float kUntouched = -7.0f;

const vexa_lens_param kDefaultLens = g_epc_lens_param;

vexa_lens_param zero_distortion() {
    vexa_lens_param lp = kDefaultLens;
    for (double &d : lp.dcoeff)
        d = 0.0;
    return lp;
}

// An image whose every pixel holds its own index, so a lookup shows where it read from.
std::vector<float> index_image(int32_t w, int32_t h) {
    std::vector<float> img(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<float>(i);
    return img;
}

// Raw pixel one map coordinate selects on an axis of n pixels, -1 when none: the nearest
// pixel, where everything from -1.5 up to 0.5 still counts as pixel 0.
int32_t nearest(double coord, int32_t n) {
    if (!(coord > -1.5)) return -1;
    const double k = std::floor(coord + 0.5);
    if (k < 0.0) return 0;
    return k < n ? static_cast<int32_t>(k) : -1;
}

class UndistortTest : public vexa_test::LibraryTest {
protected:
    void TearDown() override {
        zq_calib_len_uninit_map(&map_);
        LibraryTest::TearDown();
    }

    void build(const vexa_lens_param &lp) { ASSERT_EQ(zq_calib_len_init_map(&map_, &lp), kW * kH); }

    float mx(int32_t col, int32_t row) const { return map_.map_x[row * map_.width + col]; }
    float my(int32_t col, int32_t row) const { return map_.map_y[row * map_.width + col]; }

    // The full-size corrected image of the index image.
    std::vector<float> corrected() {
        const std::vector<float> src = index_image(kW, kH);
        std::vector<float> dst(src.size(), kUntouched);
        EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), kW * kH, src.data(), kW, kH, kFill), 1);
        return dst;
    }

    // Raw index a corrected pixel should read through the map, -1 for the fill value.
    int32_t expected_source(int32_t x, int32_t y, int32_t w, int32_t h) const {
        const int32_t rx = map_.width / w, ry = map_.height / h;
        const int32_t col = nearest(static_cast<double>(mx(x * rx, y * ry)) / rx, w);
        const int32_t row = nearest(static_cast<double>(my(x * rx, y * ry)) / ry, h);
        return col < 0 || row < 0 ? -1 : row * w + col;
    }

    zq_calib_len_map map_{};
};

// Without distortion the new camera matrix still stretches width raw columns over
// width - 1 corrected ones: column j reads raw j * 320 / 319, so from the middle on each
// pixel takes its right-hand neighbour and the last column and row fall outside.
TEST_F(UndistortTest, ZeroDistortionIsNotTheIdentity) {
    build(zero_distortion());
    EXPECT_EQ(map_.roi[0], 0);
    EXPECT_EQ(map_.roi[1], 0);
    EXPECT_EQ(map_.roi[2], 319);
    EXPECT_EQ(map_.roi[3], 239);
    EXPECT_NEAR(mx(160, 0), 160.0 * 320 / 319, 1e-3);

    auto source = [](int32_t j, int32_t n) { return j < n / 2 ? j : j == n - 1 ? -1 : j + 1; };
    const std::vector<float> dst = corrected();
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const int32_t col = source(x, kW), row = source(y, kH);
            const float want = col < 0 || row < 0 ? kFill : static_cast<float>(row * kW + col);
            ASSERT_EQ(dst[y * kW + x], want) << "corrected (" << x << ", " << y << ")";
        }
    }
}

TEST_F(UndistortTest, DefaultLensRoiCornersAndEdges) {
    build(kDefaultLens);
    EXPECT_EQ(map_.count, kW * kH);
    EXPECT_EQ(map_.width, kW);
    EXPECT_EQ(map_.height, kH);
    EXPECT_EQ(map_.built, 1);
    EXPECT_EQ(map_.roi[0], 10);
    EXPECT_EQ(map_.roi[1], 19);
    EXPECT_EQ(map_.roi[2], 301);
    EXPECT_EQ(map_.roi[3], 199);
    EXPECT_NEAR(my(160, 0), -15.5, 0.05);
    EXPECT_NEAR(mx(0, 120), -7.06, 0.01);

    const std::vector<float> dst = corrected();
    auto at = [&](int32_t x, int32_t y) { return dst[y * kW + x]; };
    auto raw = [](int32_t x, int32_t y) { return static_cast<float>(y * kW + x); };
    EXPECT_EQ(at(0, 0), raw(0, 0));  // lands just outside, within the half pixel that counts
    EXPECT_EQ(at(160, 120), raw(162, 121));
    // Middles of the edges bulge out of the raw image. The other three corners map to raw
    // column 320 / row 240, one past the image, as with a lens without distortion.
    for (auto [x, y] :
         {std::pair{160, 0}, {0, 120}, {319, 120}, {160, 239}, {319, 0}, {0, 239}, {319, 239}}) {
        EXPECT_EQ(at(x, y), kFill) << "corrected (" << x << ", " << y << ")";
    }
    // The roi is the region where every corrected pixel has a source.
    for (int32_t y = map_.roi[1]; y < map_.roi[1] + map_.roi[3]; ++y)
        for (int32_t x = map_.roi[0]; x < map_.roi[0] + map_.roi[2]; ++x)
            ASSERT_NE(at(x, y), kFill) << "corrected (" << x << ", " << y << ")";
}

// The new camera matrix is fixed by the outer rectangle of the raw image; mapping the
// raw image through it must fill exactly the corrected image, 0 .. width - 1.
TEST_F(UndistortTest, RectanglesOfTheNewCameraMatrix) {
    for (const vexa_lens_param &lp : {kDefaultLens, zero_distortion()}) {
        const double K[9] = {lp.fx, 0, lp.cx, 0, lp.fy, lp.cy, 0, 0, 1};
        float inner[4], outer[4];
        zq_calib_len_rects(K, lp.dcoeff, nullptr, kW, kH, inner, outer);
        EXPECT_LE(inner[2], outer[2]);
        EXPECT_LE(inner[3], outer[3]);
        const double P[9] = {(kW - 1) / double(outer[2]),
                             0,
                             -(kW - 1) / double(outer[2]) * outer[0],
                             0,
                             (kH - 1) / double(outer[3]),
                             -(kH - 1) / double(outer[3]) * outer[1],
                             0,
                             0,
                             1};
        float inner_p[4], outer_p[4];
        zq_calib_len_rects(K, lp.dcoeff, P, kW, kH, inner_p, outer_p);
        EXPECT_NEAR(outer_p[0], 0.0, 1e-3);
        EXPECT_NEAR(outer_p[1], 0.0, 1e-3);
        EXPECT_NEAR(outer_p[2], kW - 1, 1e-3);
        EXPECT_NEAR(outer_p[3], kH - 1, 1e-3);
    }
    // Without distortion the grid stays a grid: both rectangles are the image itself in
    // normalised coordinates.
    const vexa_lens_param z = zero_distortion();
    const double K[9] = {z.fx, 0, z.cx, 0, z.fy, z.cy, 0, 0, 1};
    float inner[4], outer[4];
    zq_calib_len_rects(K, z.dcoeff, nullptr, kW, kH, inner, outer);
    const float want[4] = {float(-z.cx / z.fx), float(-z.cy / z.fy), float(kW / z.fx),
                           float(kH / z.fy)};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(outer[k], want[k], 1e-6) << k;
        EXPECT_NEAR(inner[k], want[k], 1e-6) << k;
    }
}

// Every map entry against the lens model evaluated directly: the corrected pixel goes back
// through the chosen new camera matrix to normalised coordinates and is distorted forward
// into raw pixels, in long double and without stepping along the row.
TEST_F(UndistortTest, MapFollowsTheLensModel) {
    vexa_lens_param tilted = kDefaultLens;
    tilted.dcoeff[2] = 0.004;  // stronger tangential terms, so a mixed-up p1 / p2 shows
    tilted.dcoeff[3] = -0.003;
    for (const vexa_lens_param &lp : {kDefaultLens, tilted, zero_distortion()}) {
        build(lp);
        const double K[9] = {lp.fx, 0, lp.cx, 0, lp.fy, lp.cy, 0, 0, 1};
        float inner[4], outer[4];
        zq_calib_len_rects(K, lp.dcoeff, nullptr, kW, kH, inner, outer);
        const long double sx = (kW - 1) / static_cast<long double>(outer[2]);
        const long double sy = (kH - 1) / static_cast<long double>(outer[3]);
        const long double k1 = lp.dcoeff[0], k2 = lp.dcoeff[1], p1 = lp.dcoeff[2],
                          p2 = lp.dcoeff[3], k3 = lp.dcoeff[4];
        double worst = 0.0;
        for (int32_t i = 0; i < kH; ++i) {
            for (int32_t j = 0; j < kW; ++j) {
                const long double x = j / sx + outer[0];
                const long double y = i / sy + outer[1];
                const long double r2 = x * x + y * y;
                const long double radial = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
                const long double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
                const long double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
                const double u = static_cast<double>(lp.fx * xd + lp.cx);
                const double v = static_cast<double>(lp.fy * yd + lp.cy);
                worst = std::max({worst, std::fabs(u - mx(j, i)), std::fabs(v - my(j, i))});
            }
        }
        EXPECT_LT(worst, 1e-4);  // float rounding of the table entries
    }
}

// A binned source samples every rx-th / ry-th entry of the full-size map, with the
// coordinates divided by the binning factor; only w x h floats of dst are written.
TEST_F(UndistortTest, BinnedSources) {
    build(kDefaultLens);
    struct Case {
        int32_t w, h;
    };
    const Case cases[] = {{320, 240}, {160, 120}, {80, 60}, {64, 48}, {160, 80}, {320, 120}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::vector<float> src = index_image(c.w, c.h);
        std::vector<float> dst(src.size() + 64, kUntouched);
        ASSERT_EQ(zq_calib_len_undistort(&map_, dst.data(), static_cast<int32_t>(dst.size()),
                                         src.data(), c.w, c.h, kFill),
                  1);
        int32_t filled = 0;
        for (int32_t y = 0; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                const int32_t k = expected_source(x, y, c.w, c.h);
                const float want = k < 0 ? kFill : src[k];
                filled += k < 0;
                ASSERT_EQ(dst[y * c.w + x], want) << "(" << x << ", " << y << ")";
            }
        }
        EXPECT_GT(filled, 0);  // the bulging edges are there at every binning
        for (size_t i = src.size(); i < dst.size(); ++i)
            ASSERT_EQ(dst[i], kUntouched);
    }
    // Twice binned, the centre reads the raw centre of the smaller image.
    const std::vector<float> src = index_image(160, 120);
    std::vector<float> dst(src.size());
    ASSERT_EQ(zq_calib_len_undistort(&map_, dst.data(), 160 * 120, src.data(), 160, 120, kFill), 1);
    EXPECT_EQ(dst[60 * 160 + 80],
              src[nearest(my(160, 120) / 2.0, 120) * 160 + nearest(mx(160, 120) / 2.0, 160)]);
}

// The default lens map through the portable and the AVX2 lookup gives the same image to the
// bit, full size and at every power-of-two binning the AVX2 lookup takes, rows of whole
// vectors or not.
TEST_F(UndistortTest, BothLookupsGiveTheSameBits) {
    VEXA_SKIP_WITHOUT_AVX2();
    build(kDefaultLens);
    struct Case {
        int32_t w, h;
    };
    for (const Case c : {Case{320, 240}, {160, 120}, {80, 60}, {40, 30}, {160, 240}, {320, 60}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::vector<float> src = index_image(c.w, c.h);
        auto run = [&] {
            std::vector<float> dst(src.size() + 8, kUntouched);
            EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), static_cast<int32_t>(dst.size()),
                                             src.data(), c.w, c.h, kFill),
                      1);
            return dst;
        };
        const auto [portable, avx2] = vexa_test::on_both_paths(run);
        ASSERT_EQ(avx2.size(), portable.size());
        EXPECT_EQ(std::memcmp(avx2.data(), portable.data(), avx2.size() * sizeof(float)), 0);
    }
}

// A hand-made full-size map over a w x h source, and twins of it for every binning factor:
// a twin is factor times as large, holds factor * the coordinate (rounded to float) at entry
// (factor * x, factor * y) and NaN everywhere else, so a lookup that samples the wrong entry
// shows. Factors 2 and 4 take the vector path where there is one (even and any stride), 3
// the general one.
struct HandMap {
    int32_t w, h, factor;
    std::vector<float> x, y;

    HandMap(int32_t w_, int32_t h_, int32_t factor_, const std::vector<float> &tx,
            const std::vector<float> &ty)
        : w(w_), h(h_), factor(factor_) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const size_t n = static_cast<size_t>(w) * h * factor * factor;
        x.assign(n, nan);
        y.assign(n, nan);
        for (int32_t i = 0; i < w * h; ++i) {
            const size_t b = static_cast<size_t>(i / w) * factor * (factor * w) +
                             static_cast<size_t>(i % w) * factor;
            x[b] = static_cast<float>(static_cast<double>(factor) * tx[i]);
            y[b] = static_cast<float>(static_cast<double>(factor) * ty[i]);
        }
    }
    zq_calib_len_map map() {
        const int32_t mw = factor * w, mh = factor * h;
        return {x.data(), y.data(), mw * mh, mw, mh, {0, 0, w, h}, 1};
    }
    // Source pixel of output pixel i by the definition, in double: the twin's entry divided
    // by the factor, -1 for the fill value.
    int32_t expected(int32_t i) const {
        const size_t b = static_cast<size_t>(i / w) * factor * (factor * w) +
                         static_cast<size_t>(i % w) * factor;
        const int32_t col = nearest(static_cast<double>(x[b]) / factor, w);
        const int32_t row = nearest(static_cast<double>(y[b]) / factor, h);
        return col < 0 || row < 0 ? -1 : row * w + col;
    }
};

// Looks every pixel up through the full map and each twin, against the definition, on the
// portable and on the AVX2 lookup.
void expect_all_factors(int32_t w, int32_t h, const std::vector<float> &tx,
                        const std::vector<float> &ty) {
    const std::vector<float> src = index_image(w, h);
    for (const KernelPath path : {KernelPath::portable, KernelPath::avx2}) {
        OnPath on(path);
        for (int32_t factor : {1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << path_name(path) << ", binned " << factor << "x");
            HandMap hm(w, h, factor, tx, ty);
            const zq_calib_len_map map = hm.map();
            std::vector<float> dst(static_cast<size_t>(w) * h, kUntouched);
            ASSERT_EQ(zq_calib_len_undistort(&map, dst.data(), w * h, src.data(), w, h, kFill), 1);
            int32_t wrong = 0;
            for (int32_t i = 0; i < w * h; ++i) {
                const int32_t k = hm.expected(i);
                const float want = k < 0 ? kFill : src[k];
                if (dst[i] != want && ++wrong <= 5)
                    ADD_FAILURE() << "entry " << i << ": " << tx[i] << ", " << ty[i] << " gave "
                                  << dst[i] << ", want " << want;
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Coordinates at the rounding and range boundaries: the 8-lane body, the scalar tail of a
// full-size image and of each binned row (21 is no multiple of 8), and every factor.
TEST_F(UndistortTest, BoundaryCoordinatesOnEveryPath) {
    constexpr int32_t w = 21, h = 3;  // 63 pixels: vector body and a tail
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {-1.5f,
                            std::nextafter(-1.5f, 0.0f),
                            -1.0f,
                            -0.5f,
                            -0.0f,
                            0.0f,
                            std::nextafter(0.5f, 0.0f),
                            0.5f,
                            std::nextafter(1.5f, 0.0f),
                            1.5f,
                            2.4999998f,
                            2.5f,
                            w - 0.5f,
                            std::nextafter(w - 0.5f, 0.0f),
                            w - 1.0f,
                            nan,
                            inf,
                            -inf,
                            1e30f,
                            -1e30f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            3e9f,
                            7.25f};
    constexpr int32_t kValues = sizeof values / sizeof values[0];
    std::vector<float> tx(w * h), ty(w * h);
    for (int32_t i = 0; i < w * h; ++i) {
        tx[i] = values[i % kValues];
        ty[i] = i % 5 == 0 ? values[(i / 5) % kValues] : static_cast<float>(i % h);
    }
    expect_all_factors(w, h, tx, ty);

    // The full-size results also against the definition on the coordinates themselves.
    zq_calib_len_map full{tx.data(), ty.data(), w * h, w, h, {0, 0, w, h}, 1};
    const std::vector<float> src = index_image(w, h);
    std::vector<float> a(w * h, kUntouched);
    ASSERT_EQ(zq_calib_len_undistort(&full, a.data(), w * h, src.data(), w, h, kFill), 1);
    for (int32_t i = 0; i < w * h; ++i) {
        const int32_t col = nearest(tx[i], w), row = nearest(ty[i], h);
        const float want = col < 0 || row < 0 ? kFill : src[row * w + col];
        EXPECT_EQ(a[i], want) << "entry " << i << ": " << tx[i] << ", " << ty[i];
    }
}

// Every float within 24 steps of each rounding boundary of an axis of n pixels: k - 0.5 for
// every pixel k and one past each end, 0, and the powers of two where a sum changes binade.
std::vector<float> dense_boundaries(int32_t n) {
    std::vector<float> centres{-1.5f, -1.0f, -0.5f, 0.0f};
    for (int32_t k = 1; k <= n + 1; ++k)
        centres.push_back(static_cast<float>(k) - 0.5f);
    for (float p = 0.25f; p <= 2.0f * n; p *= 2.0f)
        centres.push_back(p);
    std::vector<float> values;
    for (float c : centres) {
        values.push_back(c);
        float lo = c, hi = c;
        for (int s = 0; s < 24; ++s) {
            lo = std::nextafter(lo, -1e9f);
            hi = std::nextafter(hi, 1e9f);
            values.push_back(lo);
            values.push_back(hi);
        }
    }
    return values;
}

// All those coordinates on the column axis (and as many as fit on the row axis), so a lookup
// that rounds a single coordinate differently from the definition shows: 61 x 61 runs the
// 8-lane body, 5 columns make every binned row a scalar tail.
TEST_F(UndistortTest, DenseCoordinatesAroundEveryBoundary) {
    struct Case {
        int32_t w, h;
    };
    for (const Case c : {Case{61, 61}, Case{5, 160}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::vector<float> bx = dense_boundaries(c.w), by = dense_boundaries(c.h);
        const size_t n = static_cast<size_t>(c.w) * c.h;
        ASSERT_LE(bx.size(), n);
        std::vector<float> tx(n), ty(n);
        for (size_t i = 0; i < n; ++i) {
            tx[i] = bx[i % bx.size()];
            ty[i] = by[(i * 7 + 3) % by.size()];
        }
        expect_all_factors(c.w, c.h, tx, ty);
    }
}

// A two-column source so tall that its copy framed in fill is beyond what the portable
// lookup indexes in single precision, so it takes the double-precision lookup, while the
// AVX2 lookup (each side below 2^22) stays in single precision: the pixels of the definition
// on both, rows and columns at their boundaries included.
TEST_F(UndistortTest, SourceBeyondTheFramedBound) {
    constexpr int32_t w = 2, h = (1 << 22) - 1;  // 4 x (h + 2) framed pixels > 2^24
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cols[] = {
        -1.5f, std::nextafter(-1.5f, 0.0f), -0.5f, std::nextafter(0.5f, 0.0f), 0.5f,
        1.5f,  std::nextafter(1.5f, 0.0f),  nan};
    const float rows[] = {-1.5f,
                          std::nextafter(-1.5f, 0.0f),
                          0.0f,
                          h - 1.0f,
                          h - 0.5f,
                          std::nextafter(h - 0.5f, 0.0f),
                          static_cast<float>(h),
                          nan};
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> tx(n), ty(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / w;
        tx[i] = cols[i % 8];
        ty[i] = i % 5 == 0 ? rows[(i / 5) % 8] : static_cast<float>(row);
    }
    zq_calib_len_map map{tx.data(), ty.data(), w * h, w, h, {0, 0, w, h}, 1};
    const std::vector<float> src = index_image(w, h);
    std::vector<float> dst(n);
    for (const KernelPath path : {KernelPath::portable, KernelPath::avx2}) {
        SCOPED_TRACE(path_name(path));
        OnPath on(path);
        std::fill(dst.begin(), dst.end(), kUntouched);
        ASSERT_EQ(zq_calib_len_undistort(&map, dst.data(), w * h, src.data(), w, h, kFill), 1);
        int32_t wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t col = nearest(tx[i], w), row = nearest(ty[i], h);
            const float want = col < 0 || row < 0 ? kFill : src[static_cast<size_t>(row) * w + col];
            if (dst[i] != want && ++wrong <= 5)
                ADD_FAILURE() << "entry " << i << ": " << tx[i] << ", " << ty[i] << " gave "
                              << dst[i] << ", want " << want;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(UndistortTest, RefusedParameters) {
    build(kDefaultLens);
    const std::vector<float> src = index_image(640, 480);
    std::vector<float> dst(640 * 480, kUntouched);
    struct Case {
        int32_t w, h, dst_len;
        const char *message;
    };
    const Case cases[] = {
        {640, 480, 640 * 480,
         "[ERR] [zq_calib_len_undistort] Wrong parameter: calib_map: 320x240, src_img: 640x480\n"},
        {320, 240, 76799,
         "[ERR] [zq_calib_len_undistort] Wrong parameter: 320x240 > dst_len=76799\n"},
        {160, 120, -1, "[ERR] [zq_calib_len_undistort] Wrong parameter: 160x120 > dst_len=-1\n"},
        {0, 240, 76800, "calib_map: 320x240, src_img: 0x240\n"},
        {320, 0, 76800, "calib_map: 320x240, src_img: 320x0\n"},
        {100, 240, 76800, "calib_map: 320x240, src_img: 100x240\n"},
        {320, 7, 76800, "calib_map: 320x240, src_img: 320x7\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), c.dst_len, src.data(), c.w, c.h, kFill),
                  0);
        EXPECT_TRUE(logged(c.message));
    }
    // Sizes that divide the map but are negative describe no pixels at all.
    EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), 76800, src.data(), -320, -240, kFill), 1);
    EXPECT_EQ(zq_calib_len_undistort(&map_, nullptr, 76800, src.data(), 320, 240, kFill), 0);
    EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), 76800, nullptr, 320, 240, kFill), 0);
    EXPECT_EQ(zq_calib_len_undistort(nullptr, dst.data(), 76800, src.data(), 320, 240, kFill), 0);
    for (float v : dst)
        ASSERT_EQ(v, kUntouched);
}

// A zero-filled (never built) or released map is 0 x 0, which every size would divide: it
// must be refused, not read through its null tables.
TEST_F(UndistortTest, UnbuiltMapIsRefused) {
    const std::vector<float> src = index_image(kW, kH);
    std::vector<float> dst(src.size(), kUntouched);
    zq_calib_len_map blank{};
    EXPECT_EQ(zq_calib_len_undistort(&blank, dst.data(), kW * kH, src.data(), kW, kH, kFill), 0);
    EXPECT_TRUE(logged(
        "[ERR] [zq_calib_len_undistort] Wrong parameter: calib_map: 0x0, src_img: 320x240\n"));

    build(kDefaultLens);
    zq_calib_len_uninit_map(&map_);
    EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), kW * kH, src.data(), kW, kH, kFill), 0);
    for (float v : dst)
        ASSERT_EQ(v, kUntouched);
}

TEST_F(UndistortTest, ReleaseAndRebuild) {
    build(kDefaultLens);
    build(zero_distortion());  // replaces the tables (the leak check sees the old ones go)
    EXPECT_EQ(map_.roi[0], 0);
    EXPECT_EQ(map_.roi[2], 319);

    zq_calib_len_uninit_map(&map_);
    EXPECT_EQ(map_.built, 0);
    EXPECT_EQ(map_.map_x, nullptr);
    EXPECT_EQ(map_.map_y, nullptr);
    zq_calib_len_uninit_map(&map_);  // second release: nothing left to free
    zq_calib_len_uninit_map(nullptr);
    EXPECT_EQ(map_.built, 0);

    build(kDefaultLens);
    EXPECT_EQ(map_.roi[0], 10);
}

// A focal length of 0 divides by zero in the model: the map is built but holds no usable
// coordinate, so every corrected pixel takes the fill value.
TEST_F(UndistortTest, ZeroFocalLengthFillsEverything) {
    for (int axis = 0; axis < 2; ++axis) {
        SCOPED_TRACE(axis == 0 ? "fx = 0" : "fy = 0");
        vexa_lens_param lp = kDefaultLens;
        (axis == 0 ? lp.fx : lp.fy) = 0.0;
        build(lp);
        EXPECT_EQ(map_.built, 1);
        for (float v : corrected())
            ASSERT_EQ(v, kFill);
        zq_calib_len_uninit_map(&map_);
    }
}

// Sizes that give no table, or one whose count does not fit the record: nothing is
// allocated, and a map built before is left released rather than half replaced.
TEST_F(UndistortTest, UnusableLensSizes) {
    struct Case {
        int32_t w, h;
    };
    const Case cases[] = {{0, 240},     {320, 0},         {-320, 240},
                          {-320, -240}, {100000, 100000}, {std::numeric_limits<int32_t>::max(), 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        build(kDefaultLens);
        vexa_lens_param lp = kDefaultLens;
        lp.img_w = c.w;
        lp.img_h = c.h;
        EXPECT_EQ(zq_calib_len_init_map(&map_, &lp), 0);
        EXPECT_EQ(map_.built, 0);
        EXPECT_EQ(map_.map_x, nullptr);
        EXPECT_EQ(map_.map_y, nullptr);
        EXPECT_TRUE(logged(std::string("[ERR] [zq_calib_len_init_map] Wrong parameter: lens "
                                       "image size ") +
                           std::to_string(c.w) + "x" + std::to_string(c.h) + "\n"));
        std::vector<float> src = index_image(kW, kH), dst(src.size());
        EXPECT_EQ(zq_calib_len_undistort(&map_, dst.data(), kW * kH, src.data(), kW, kH, kFill), 0);
    }
    EXPECT_EQ(zq_calib_len_init_map(nullptr, &kDefaultLens), 0);
    EXPECT_EQ(zq_calib_len_init_map(&map_, nullptr), 0);
}

}  // namespace
