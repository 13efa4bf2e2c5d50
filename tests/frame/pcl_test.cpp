// SPDX-License-Identifier: Apache-2.0
// Point clouds from distance images: the projection of single pixels in both geometries, the
// validity window, capacity limits, packing in pixel order, organised clouds, pseudo colour,
// argument checks, the geometry switch, calls from several threads, and the driver's lens
// parameters on a record that looks open (no camera needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_pcl.h>
#include "core/cpu_features.h"
#include "core/dev_ctx.h"
#include "support/kernel_paths.h"
#include "support/library_fixture.h"

namespace {

using vexa_test::KernelPath;
using vexa_test::OnPath;
using vexa_test::path_name;

constexpr float kSentinel = -123.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The reference of one point, step by step as documented for the public functions: the ray
// geometry, D times the pixel's unit ray (its factors in double, each rounded to float once),
// and the legacy formula.
struct ref_point {
    float x, y, z, d;
};
ref_point ray_reference(int32_t u, int32_t v, float d, double cx, double cy, double fx, double fy,
                        float scale) {
    const float dd = d * scale;
    const double a = (u - cx) / fx;
    const double b = (v - cy) / fy;
    const double k = 1.0 / std::sqrt(1.0 + a * a + b * b);
    return {dd * static_cast<float>(a * k), dd * static_cast<float>(b * k),
            dd * static_cast<float>(k), dd};
}
ref_point legacy_reference(int32_t u, int32_t v, float d, double cx, double cy, double fx,
                           double fy, float scale) {
    const float dd = d * scale;
    const float xu = static_cast<float>(u - cx);
    const float yv = static_cast<float>(v - cy);
    const float x = static_cast<float>(static_cast<double>(xu * dd) / fx);
    const float y = static_cast<float>(static_cast<double>(yv * dd) / fy);
    const double r2 =
        static_cast<double>(dd) * dd - static_cast<double>(x) * x - static_cast<double>(y) * y;
    return {x, y, std::sqrt(static_cast<float>(r2)), dd};
}

ref_point reference(vexa_pcl_geometry g, int32_t u, int32_t v, float d, double cx, double cy,
                    double fx, double fy, float scale) {
    return g == VEXA_PCL_GEOMETRY_LEGACY ? legacy_reference(u, v, d, cx, cy, fx, fy, scale)
                                         : ray_reference(u, v, d, cx, cy, fx, fy, scale);
}

const char *geometry_name(vexa_pcl_geometry g) {
    return g == VEXA_PCL_GEOMETRY_LEGACY ? "legacy" : "ray";
}

constexpr vexa_pcl_geometry kGeometries[] = {VEXA_PCL_GEOMETRY_RAY, VEXA_PCL_GEOMETRY_LEGACY};

bool valid(float d) {
    return d > 0.0f && d < 60.0f;
}

// Selects a geometry while alive and restores the previous one after.
class WithGeometry {
public:
    explicit WithGeometry(vexa_pcl_geometry g) : prev_(vexa_pcl_set_geometry(g)) {}
    ~WithGeometry() { vexa_pcl_set_geometry(prev_); }
    WithGeometry(const WithGeometry &) = delete;
    WithGeometry &operator=(const WithGeometry &) = delete;

private:
    vexa_pcl_geometry prev_;
};

// The packed and the organised cloud of an image as the reference computes them: the packed
// points of the valid pixels (floats_per_point 3 or 4, w the scaled distance), and one point
// per pixel with NaN for invalid pixels.
struct ref_cloud {
    std::vector<float> packed, organised;
};
ref_cloud reference_cloud(vexa_pcl_geometry g, const std::vector<float> &img, int32_t w, int32_t h,
                          double cx, double cy, double fx, double fy, float scale,
                          int floats_per_point) {
    ref_cloud c;
    for (int32_t v = 0; v < h; ++v) {
        for (int32_t u = 0; u < w; ++u) {
            const float d = img[static_cast<size_t>(v) * w + u];
            if (!valid(d)) {
                c.organised.insert(c.organised.end(), static_cast<size_t>(floats_per_point), kNaN);
                continue;
            }
            const ref_point p = reference(g, u, v, d, cx, cy, fx, fy, scale);
            for (std::vector<float> *out : {&c.packed, &c.organised}) {
                out->insert(out->end(), {p.x, p.y, p.z});
                if (floats_per_point == 4) out->push_back(p.d);
            }
        }
    }
    return c;
}

// Bitwise equality that also holds between NaNs of the same pattern.
::testing::AssertionResult same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i]))
            return ::testing::AssertionFailure() << "float " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

// A w x h image whose pixels are valid distances with probability density, else one of the
// invalid kinds: zero, negative, the 60 m limit, status markers, NaN, infinities, far.
std::vector<float> random_image(std::mt19937 &rng, int32_t w, int32_t h, float density) {
    std::uniform_real_distribution<float> dist_m(0.05f, 8.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    std::bernoulli_distribution keep(density);
    std::vector<float> img(static_cast<size_t>(w) * h);
    for (float &d : img) {
        if (keep(rng)) {
            d = dist_m(rng);
        } else {
            const float invalid[] = {0.0f, -0.5f, 60.0f, 65.3f,  65.5f,
                                     kNaN, kInf,  0.0f,  100.0f, -kInf};
            d = invalid[pick(rng)];
        }
    }
    return img;
}

class Pcl : public ::testing::Test {
protected:
    static constexpr int32_t kWholeOut = INT32_MIN;  // pcl_len: all of out_

    void TearDown() override {
        vexa::cpu::force_portable(false);
        vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_RAY);
    }

    // A 320 x 240 image of zeros (no point) with one pixel set.
    std::vector<float> one_pixel(int32_t u, int32_t v, float d) {
        std::vector<float> img(320 * 240, 0.0f);
        img[v * 320 + u] = d;
        return img;
    }

    int32_t pcl(const std::vector<float> &img, int32_t w, int32_t h,
                const vexa_pcl_intrinsics *intr, int32_t pcl_len = kWholeOut) {
        if (pcl_len == kWholeOut) pcl_len = static_cast<int32_t>(out_.size());
        return vexa_frame_get_pcl(&dev_, out_.data(), pcl_len, img.data(),
                                  static_cast<int32_t>(img.size()), w, h, intr);
    }
    int32_t xyzd(const std::vector<float> &img, int32_t w, int32_t h,
                 const vexa_pcl_intrinsics *intr, uint8_t pseudo, int32_t pcl_len = kWholeOut) {
        if (pcl_len == kWholeOut) pcl_len = static_cast<int32_t>(out_.size());
        return vexa_frame_get_pcl_xyzd(&dev_, out_.data(), pcl_len, img.data(),
                                       static_cast<int32_t>(img.size()), w, h, pseudo, intr);
    }
    int32_t organized(const std::vector<float> &img, int32_t w, int32_t h,
                      const vexa_pcl_intrinsics *intr, int32_t pcl_len = kWholeOut) {
        if (pcl_len == kWholeOut) pcl_len = static_cast<int32_t>(out_.size());
        return vexa_frame_get_pcl_organized(&dev_, out_.data(), pcl_len, img.data(),
                                            static_cast<int32_t>(img.size()), w, h, intr);
    }
    int32_t xyzd_organized(const std::vector<float> &img, int32_t w, int32_t h,
                           const vexa_pcl_intrinsics *intr, uint8_t pseudo,
                           int32_t pcl_len = kWholeOut) {
        if (pcl_len == kWholeOut) pcl_len = static_cast<int32_t>(out_.size());
        return vexa_frame_get_pcl_xyzd_organized(&dev_, out_.data(), pcl_len, img.data(),
                                                 static_cast<int32_t>(img.size()), w, h, pseudo,
                                                 intr);
    }
    void reset_out(size_t floats) { out_.assign(floats, kSentinel); }

    vexa_device dev_{};  // never opened: with caller intrinsics only `busy` is used
    std::vector<float> out_ = std::vector<float>(64, kSentinel);
    vexa_pcl_intrinsics centre_{160.0f, 120.0f, 200.0f, 200.0f, 1.0f};
};

// With cx 160, cy 120, fx = fy = 200: a pixel 100 columns right of the principal point looks
// along (0.5, 0, 1), so the ray geometry puts a 2 m distance at 2 (0.5, 0, 1) / sqrt(1.25);
// the legacy formula at (1, 0, sqrt 3), off the ray.
TEST_F(Pcl, SinglePixelProjection) {
    struct xyz {
        float x, y, z;
    };
    struct pixel_case {
        const char *what;
        int32_t u, v;
        float d, scale;
        int32_t points;
        xyz ray, legacy;
    };
    const float sqrt3 = std::sqrt(3.0f);
    const float r125 = 2.0f / std::sqrt(1.25f);  // 2 / |(0.5, 0, 1)|
    const float r15 = 2.0f / std::sqrt(1.5f);    // 2 / |(0.5, 0.5, 1)|
    const xyz none{0, 0, 0};
    const pixel_case cases[] = {
        {"principal point", 160, 120, 2.0f, 1.0f, 1, {0, 0, 2}, {0, 0, 2}},
        {"100 px right of it", 260, 120, 2.0f, 1.0f, 1, {0.5f * r125, 0, r125}, {1, 0, sqrt3}},
        {"100 px below it", 160, 220, 2.0f, 1.0f, 1, {0, 0.5f * r125, r125}, {0, 1, sqrt3}},
        {"left and above",
         60,
         20,
         2.0f,
         1.0f,
         1,
         {-0.5f * r15, -0.5f * r15, r15},
         {-1, -1, std::sqrt(2.0f)}},
        {"just below 60 m", 160, 120, 59.99f, 1.0f, 1, {0, 0, 59.99f}, {0, 0, 59.99f}},
        {"60 m", 160, 120, 60.0f, 1.0f, 0, none, none},
        {"status marker 65.3", 160, 120, 65.3f, 1.0f, 0, none, none},
        {"status marker 65.5", 160, 120, 65.5f, 1.0f, 0, none, none},
        {"NaN", 160, 120, kNaN, 1.0f, 0, none, none},
        {"infinity", 160, 120, kInf, 1.0f, 0, none, none},
        {"zero", 160, 120, 0.0f, 1.0f, 0, none, none},
        {"negative", 160, 120, -1.0f, 1.0f, 0, none, none},
        {"scale 2", 160, 120, 40.0f, 2.0f, 1, {0, 0, 80}, {0, 0, 80}},
        {"scale 2, unscaled 70 m", 160, 120, 70.0f, 2.0f, 0, none, none},
        {"scale 2, scaled 70 m", 160, 120, 35.0f, 2.0f, 1, {0, 0, 70}, {0, 0, 70}},
    };
    for (const vexa_pcl_geometry g : kGeometries) {
        const WithGeometry geometry(g);
        for (const pixel_case &c : cases) {
            SCOPED_TRACE(testing::Message() << geometry_name(g) << ": " << c.what);
            vexa_pcl_intrinsics intr = centre_;
            intr.scale = c.scale;
            const std::vector<float> img = one_pixel(c.u, c.v, c.d);
            const xyz &want = g == VEXA_PCL_GEOMETRY_LEGACY ? c.legacy : c.ray;

            reset_out(8);
            ASSERT_EQ(pcl(img, 320, 240, &intr), c.points);
            if (c.points == 1) {
                EXPECT_FLOAT_EQ(out_[0], want.x);
                EXPECT_FLOAT_EQ(out_[1], want.y);
                EXPECT_FLOAT_EQ(out_[2], want.z);
            }
            EXPECT_EQ(out_[3 * c.points], kSentinel);

            reset_out(8);
            ASSERT_EQ(xyzd(img, 320, 240, &intr, 0), c.points);
            if (c.points == 1) {
                EXPECT_FLOAT_EQ(out_[3], c.d * c.scale);
            }
            EXPECT_EQ(out_[4 * c.points], kSentinel);
        }
    }
    EXPECT_EQ(dev_.busy, 0);
}

// The public validity rule is the one both walks apply: a row of borderline values gives a
// point for exactly the values vexa_distance_is_valid accepts, in order.
TEST_F(Pcl, PointsComeFromExactlyTheValuesThePublicRuleAccepts) {
    const std::vector<float> row = {0.0f,
                                    -0.0f,
                                    std::numeric_limits<float>::denorm_min(),
                                    0.001f,
                                    30.0f,  // undistortion's fill value
                                    std::nextafter(VEXA_DIST_VALID_MAX_M, 0.0f),
                                    VEXA_DIST_VALID_MAX_M,
                                    VEXA_DIST_STATUS_LOW,
                                    VEXA_DIST_STATUS_RESERVED,
                                    VEXA_DIST_STATUS_HIGH,
                                    kNaN,
                                    kInf,
                                    -kInf,
                                    -1.0f,
                                    59.99f,
                                    2.0f};
    std::vector<float> want;
    for (float d : row)
        if (vexa_distance_is_valid(d) != 0) want.push_back(d);
    EXPECT_EQ(want.size(), 6u);
    EXPECT_EQ(vexa_distance_is_valid(VEXA_DIST_STATUS_LOW), 0);
    for (const KernelPath p : {KernelPath::portable, KernelPath::avx2}) {
        SCOPED_TRACE(path_name(p));
        OnPath on(p);
        reset_out(4 * row.size());
        const vexa_pcl_intrinsics intr{0.0f, 0.0f, 200.0f, 200.0f, 1.0f};
        ASSERT_EQ(xyzd(row, static_cast<int32_t>(row.size()), 1, &intr, 0),
                  static_cast<int32_t>(want.size()));
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(out_[4 * k + 3], want[k]) << "point " << k;
    }
}

TEST_F(Pcl, ImageWithoutValidDistancesWritesNothing) {
    const std::vector<float> zeros(320 * 240, 0.0f);
    EXPECT_EQ(pcl(zeros, 320, 240, &centre_), 0);
    EXPECT_EQ(xyzd(zeros, 320, 240, &centre_, 1), 0);
    for (float f : out_)
        EXPECT_EQ(f, kSentinel);
}

// The output takes only whole points: the capacity is checked before every pixel.
TEST_F(Pcl, CapacityLimitsThePoints) {
    const std::vector<float> img(320 * 240, 2.0f);
    struct cap_case {
        int32_t floats_per_point, pcl_len, points;
    };
    for (const cap_case c : {cap_case{3, 5, 1},
                             {3, 6, 2},
                             {3, 2, 0},
                             {3, 0, 0},
                             {3, -3, 0},
                             {4, 7, 1},
                             {4, 8, 2},
                             {4, 3, 0},
                             {4, 61, 15},
                             {3, 61, 20}}) {
        SCOPED_TRACE(testing::Message() << c.floats_per_point << " floats, pcl_len " << c.pcl_len);
        reset_out(64);
        const int32_t n = c.floats_per_point == 3 ? pcl(img, 320, 240, &centre_, c.pcl_len)
                                                  : xyzd(img, 320, 240, &centre_, 0, c.pcl_len);
        EXPECT_EQ(n, c.points);
        for (size_t i = static_cast<size_t>(c.points) * static_cast<size_t>(c.floats_per_point);
             i < out_.size(); ++i)
            ASSERT_EQ(out_[i], kSentinel) << "float " << i;
    }
}

// Invalid pixels leave no gap; points follow their pixels row by row, and every value is the
// reference arithmetic to the bit, whichever walk runs and in either geometry. The organised
// cloud holds the same points at their pixels' places, NaN elsewhere. Odd sizes reach the
// ends of rows that are not whole vectors; a mix of valid and invalid pixels reaches every
// store path.
TEST_F(Pcl, PointsArePackedInPixelOrderToTheBit) {
    std::mt19937 rng(7);
    struct size_case {
        int32_t w, h;
        float density;  // share of valid pixels
    };
    for (const size_case sc : {size_case{320, 240, 1.0f},
                               {320, 240, 0.7f},
                               {37, 5, 0.5f},
                               {8, 3, 0.9f},
                               {5, 4, 0.8f},
                               {300, 17, 0.1f}}) {
        const std::vector<float> img = random_image(rng, sc.w, sc.h, sc.density);
        const vexa_pcl_intrinsics intr{sc.w / 2.0f + 0.37f, sc.h / 2.0f - 0.21f, 210.783f, 204.817f,
                                       1.5f};
        const int32_t valid_pixels =
            static_cast<int32_t>(std::count_if(img.begin(), img.end(), valid));
        for (const vexa_pcl_geometry g : kGeometries) {
            const WithGeometry geometry(g);
            const ref_cloud want3 = reference_cloud(g, img, sc.w, sc.h, intr.cx, intr.cy, intr.fx,
                                                    intr.fy, intr.scale, 3);
            const ref_cloud want4 = reference_cloud(g, img, sc.w, sc.h, intr.cx, intr.cy, intr.fx,
                                                    intr.fy, intr.scale, 4);
            const int32_t points = static_cast<int32_t>(want3.packed.size() / 3);
            ASSERT_EQ(points, valid_pixels);
            for (const KernelPath path : {KernelPath::avx2, KernelPath::portable}) {
                SCOPED_TRACE(testing::Message()
                             << sc.w << "x" << sc.h << " density " << sc.density << ", "
                             << geometry_name(g) << ", " << path_name(path));
                const OnPath on(path);
                reset_out(want3.packed.size());
                ASSERT_EQ(pcl(img, sc.w, sc.h, &intr), points);
                EXPECT_TRUE(same_bits(out_, want3.packed));
                reset_out(want4.packed.size());
                ASSERT_EQ(xyzd(img, sc.w, sc.h, &intr, 0), points);
                EXPECT_TRUE(same_bits(out_, want4.packed));
                reset_out(want3.organised.size());
                ASSERT_EQ(organized(img, sc.w, sc.h, &intr), points);
                EXPECT_TRUE(same_bits(out_, want3.organised));
                reset_out(want4.organised.size());
                ASSERT_EQ(xyzd_organized(img, sc.w, sc.h, &intr, 0), points);
                EXPECT_TRUE(same_bits(out_, want4.organised));

                // Cut short in the middle of a vector of pixels: the first points, exactly.
                const int32_t cut = points / 2 + 1;
                const auto want_cut =
                    std::vector<float>(want3.packed.begin(), want3.packed.begin() + 3 * cut);
                reset_out(want3.packed.size());
                ASSERT_EQ(pcl(img, sc.w, sc.h, &intr, 3 * cut + 2), cut);
                EXPECT_TRUE(
                    same_bits(std::vector<float>(out_.begin(), out_.begin() + 3 * cut), want_cut));
                for (size_t i = 3 * static_cast<size_t>(cut); i < out_.size(); ++i)
                    ASSERT_EQ(out_[i], kSentinel) << "float " << i;
            }
        }
    }
}

// In the legacy geometry x and y can exceed the ray length away from the principal point: z
// is then NaN, in every walk. With the principal point at (0, 0) and unit focal lengths, a
// unit distance leaves z = 1 at (0, 0), z = 0 at (1, 0) and (0, 1), and nothing elsewhere.
// The ray geometry puts every one of those points at distance 1 from the origin, on its ray.
TEST_F(Pcl, WideAnglesInBothGeometries) {
    const std::vector<float> img(16 * 2, 1.0f);
    const vexa_pcl_intrinsics wide{0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    for (const KernelPath path : {KernelPath::avx2, KernelPath::portable}) {
        SCOPED_TRACE(path_name(path));
        const OnPath on(path);
        {
            const WithGeometry legacy(VEXA_PCL_GEOMETRY_LEGACY);
            reset_out(3 * 32);
            ASSERT_EQ(pcl(img, 16, 2, &wide), 32);
            for (int k = 0; k < 32; ++k) {
                const float z = out_[3 * k + 2];
                if (k == 0) {
                    EXPECT_EQ(z, 1.0f);
                } else if (k == 1 || k == 16) {
                    EXPECT_EQ(z, 0.0f) << "point " << k;
                } else {
                    EXPECT_TRUE(std::isnan(z)) << "point " << k;
                }
            }
        }
        reset_out(3 * 32);
        ASSERT_EQ(pcl(img, 16, 2, &wide), 32);
        for (int k = 0; k < 32; ++k) {
            SCOPED_TRACE(testing::Message() << "point " << k);
            const double x = out_[3 * k], y = out_[3 * k + 1], z = out_[3 * k + 2];
            EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 1.0, 1e-6);
            EXPECT_GT(z, 0.0);
            const int u = k % 16, v = k / 16;
            EXPECT_NEAR(x / z, u, 1e-4 * u);  // on the ray through (u, v)
            EXPECT_NEAR(y / z, v, 1e-6);
        }
    }
}

// Every refusal writes nothing: the packed functions return 0, the organised ones -1. The
// output holds a whole organised cloud, so that its size is not what refuses the call.
TEST_F(Pcl, RefusedArguments) {
    const std::vector<float> img(320 * 240, 2.0f);
    reset_out(4 * 320 * 240);
    struct refusal {
        const char *what;
        vexa_device *dev;
        float *out;
        const float *dist;
        int32_t w, h;
        const vexa_pcl_intrinsics *intr;
    };
    float *out = out_.data();
    const float *d = img.data();
    const refusal cases[] = {
        {"null record", nullptr, out, d, 320, 240, &centre_},
        {"null output", &dev_, nullptr, d, 320, 240, &centre_},
        {"null distances", &dev_, out, nullptr, 320, 240, &centre_},
        {"width 0", &dev_, out, d, 0, 240, &centre_},
        {"height 0", &dev_, out, d, 320, 0, &centre_},
        {"negative width", &dev_, out, d, -320, 240, &centre_},
        {"negative height", &dev_, out, d, 320, -240, &centre_},
        {"both -1", &dev_, out, d, -1, -1, &centre_},
        // No intrinsics and a record that was never opened: nothing to ask for lens parameters.
        {"no intrinsics, not open", &dev_, out, d, 320, 240, nullptr},
    };
    const auto len = static_cast<int32_t>(out_.size());
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vexa_frame_get_pcl(c.dev, c.out, len, c.dist, 76800, c.w, c.h, c.intr), 0);
        EXPECT_EQ(vexa_frame_get_pcl_xyzd(c.dev, c.out, len, c.dist, 76800, c.w, c.h, 1, c.intr),
                  0);
        EXPECT_EQ(vexa_frame_get_pcl_organized(c.dev, c.out, len, c.dist, 76800, c.w, c.h, c.intr),
                  -1);
        EXPECT_EQ(vexa_frame_get_pcl_xyzd_organized(c.dev, c.out, len, c.dist, 76800, c.w, c.h, 1,
                                                    c.intr),
                  -1);
    }
    for (size_t i = 0; i < out_.size(); ++i)
        ASSERT_EQ(out_[i], kSentinel) << "float " << i;
    EXPECT_EQ(dev_.busy, 0);
}

// The geometry is one process-wide setting: ray after start-up, unknown values refused.
TEST_F(Pcl, GeometrySwitch) {
    EXPECT_EQ(vexa_pcl_get_geometry(), VEXA_PCL_GEOMETRY_RAY);
    EXPECT_EQ(vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_LEGACY), VEXA_PCL_GEOMETRY_RAY);
    EXPECT_EQ(vexa_pcl_get_geometry(), VEXA_PCL_GEOMETRY_LEGACY);
    for (const int32_t bad : {2, -1, 1000}) {
        EXPECT_EQ(vexa_pcl_set_geometry(bad), -1) << bad;
        EXPECT_EQ(vexa_pcl_get_geometry(), VEXA_PCL_GEOMETRY_LEGACY);
    }
    EXPECT_EQ(vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_RAY), VEXA_PCL_GEOMETRY_LEGACY);
    EXPECT_EQ(vexa_pcl_get_geometry(), VEXA_PCL_GEOMETRY_RAY);
}

// Calls for several cameras at once, each with its own intrinsics and image size, more of
// them than the ray tables kept at a time, while another thread flips the geometry: every
// cloud is the reference cloud of one geometry, whole (a call keeps the geometry it started
// with and its table while others replace the cached ones).
TEST_F(Pcl, CallsFromSeveralThreads) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    struct camera {
        int32_t w, h;
        vexa_pcl_intrinsics intr;
        std::vector<float> img;
        ref_cloud want[2];  // by geometry
    };
    std::mt19937 rng(5);
    std::vector<camera> cams;
    for (int t = 0; t < kThreads; ++t) {
        camera c;
        c.w = 40 + 8 * t + t % 3;
        c.h = 30 + t;
        c.intr = {c.w / 2.0f + 0.1f * static_cast<float>(t), c.h / 2.0f,
                  50.0f + static_cast<float>(t), 49.0f, 1.0f};
        c.img = random_image(rng, c.w, c.h, 0.8f);
        for (const vexa_pcl_geometry g : kGeometries)
            c.want[g] = reference_cloud(g, c.img, c.w, c.h, c.intr.cx, c.intr.cy, c.intr.fx,
                                        c.intr.fy, c.intr.scale, 3);
        cams.push_back(std::move(c));
    }
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int k = 0; !stop.load(); ++k) {
            vexa_pcl_set_geometry(k % 2 == 0 ? VEXA_PCL_GEOMETRY_LEGACY : VEXA_PCL_GEOMETRY_RAY);
            std::this_thread::yield();
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    workers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            const camera &c = cams[static_cast<size_t>(t)];
            vexa_device dev{};  // one record per camera
            std::vector<float> out(c.want[0].organised.size());
            for (int r = 0; r < kRounds; ++r) {
                const auto len = static_cast<int32_t>(out.size());
                const auto dl = static_cast<int32_t>(c.img.size());
                const bool organised = r % 2 == 1;
                const int32_t n =
                    organised ? vexa_frame_get_pcl_organized(&dev, out.data(), len, c.img.data(),
                                                             dl, c.w, c.h, &c.intr)
                              : vexa_frame_get_pcl(&dev, out.data(), len, c.img.data(), dl, c.w,
                                                   c.h, &c.intr);
                bool match = false;
                for (const ref_cloud &want : c.want) {
                    const std::vector<float> &ref = organised ? want.organised : want.packed;
                    std::vector<float> got(out.begin(),
                                           out.begin() + static_cast<ptrdiff_t>(ref.size()));
                    match = match || (n == static_cast<int32_t>(want.packed.size() / 3) &&
                                      same_bits(got, ref));
                }
                if (!match) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    stop.store(true);
    flipper.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Tests that log or use the shared colour map run the library in a directory of their own.
class PclLibrary : public vexa_test::WithLibrary<Pcl> {};

// Only img_w x img_h distances are read, and a shorter array is refused, not cut.
TEST_F(PclLibrary, DistanceArrayShorterThanTheImageIsRefused) {
    const std::vector<float> img(100, 2.0f);
    reset_out(3 * 100);
    EXPECT_EQ(vexa_frame_get_pcl(&dev_, out_.data(), 300, img.data(), 99, 10, 10, &centre_), 0);
    EXPECT_EQ(vexa_frame_get_pcl_xyzd(&dev_, out_.data(), 300, img.data(), 99, 10, 10, 0, &centre_),
              0);
    EXPECT_EQ(out_[0], kSentinel);
    EXPECT_NE(log().find("[vexa_frame_get_pcl] distance image too small: dist_len=99, image=10x10"),
              std::string::npos);
    // Exactly the image: accepted. An image whose pixel count leaves int32 is not.
    EXPECT_EQ(vexa_frame_get_pcl(&dev_, out_.data(), 300, img.data(), 100, 10, 10, &centre_), 100);
    EXPECT_EQ(
        vexa_frame_get_pcl(&dev_, out_.data(), 300, img.data(), INT32_MAX, 65536, 65536, &centre_),
        0);
}

// An organised cloud is whole or not at all: a buffer short of one point per pixel is refused.
TEST_F(PclLibrary, OrganisedCloudNeedsRoomForEveryPixel) {
    const std::vector<float> img(10 * 10, 2.0f);
    reset_out(4 * 100);
    EXPECT_EQ(organized(img, 10, 10, &centre_, 299), -1);
    EXPECT_EQ(xyzd_organized(img, 10, 10, &centre_, 0, 399), -1);
    EXPECT_EQ(out_[0], kSentinel);
    EXPECT_NE(log().find("[vexa_frame_get_pcl_organized] point cloud buffer too small: "
                         "pcl_len=299, image=10x10 needs 300 floats"),
              std::string::npos);
    EXPECT_NE(log().find("[vexa_frame_get_pcl_xyzd_organized] point cloud buffer too small: "
                         "pcl_len=399, image=10x10 needs 400 floats"),
              std::string::npos);
    EXPECT_EQ(organized(img, 10, 10, &centre_, 300), 100);
    EXPECT_EQ(out_[300], kSentinel);
    EXPECT_EQ(xyzd_organized(img, 10, 10, &centre_, 0, 400), 100);
    // An image without a valid pixel is no failure: a cloud of NaNs.
    const std::vector<float> zeros(100, 0.0f);
    EXPECT_EQ(organized(zeros, 10, 10, &centre_, 300), 0);
    EXPECT_TRUE(same_bits(std::vector<float>(out_.begin(), out_.begin() + 300),
                          std::vector<float>(300, kNaN)));
}

TEST_F(PclLibrary, PseudoColourComesFromTheSharedColourMap) {
    // 4.0 m is the far end of the default 0..4000 mm range: palette entry 0, dark blue.
    const std::vector<float> img = one_pixel(160, 120, 4.0f);
    reset_out(8);
    ASSERT_EQ(xyzd(img, 320, 240, &centre_, 1), 1);
    EXPECT_EQ(out_[3], static_cast<float>(g_vexa_cmap.palette[0]));
    EXPECT_EQ(out_[3], static_cast<float>(zq_cmap_get_color(&g_vexa_cmap, 4000)));

    // A whole image of valid pixels, so that every vector takes the fast store path, with
    // the range a vexa_cmap_float call left on the shared map.
    uint8_t rgb[3];
    const float probe = 1.0f;
    vexa_cmap_float(rgb, 3, &probe, 1, VEXA_CMAP_PIX_RGB24, 0.5f, 3.0f);
    std::vector<float> ramp(64 * 4);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.25f + 0.011f * static_cast<float>(i);
    ramp[5] = 0.0f;  // invalid pixels of the organised cloud stay NaN, colour too
    ramp[200] = 65.3f;
    for (const KernelPath path : {KernelPath::avx2, KernelPath::portable}) {
        SCOPED_TRACE(path_name(path));
        const OnPath on(path);
        reset_out(4 * ramp.size());
        ASSERT_EQ(xyzd(ramp, 64, 4, &centre_, 1), static_cast<int32_t>(ramp.size()) - 2);
        for (size_t i = 0, p = 0; i < ramp.size(); ++i) {
            if (!valid(ramp[i])) continue;
            const auto mm = static_cast<int32_t>(ramp[i] * 1000.0f);
            ASSERT_EQ(out_[4 * p++ + 3], static_cast<float>(zq_cmap_get_color(&g_vexa_cmap, mm)))
                << "pixel " << i;
        }
        reset_out(4 * ramp.size());
        ASSERT_EQ(xyzd_organized(ramp, 64, 4, &centre_, 1), static_cast<int32_t>(ramp.size()) - 2);
        for (size_t i = 0; i < ramp.size(); ++i) {
            if (!valid(ramp[i])) {
                ASSERT_TRUE(
                    same_bits(std::vector<float>(out_.begin() + 4 * i, out_.begin() + 4 * i + 4),
                              std::vector<float>(4, kNaN)))
                    << "pixel " << i;
                continue;
            }
            const auto mm = static_cast<int32_t>(ramp[i] * 1000.0f);
            ASSERT_EQ(out_[4 * i + 3], static_cast<float>(zq_cmap_get_color(&g_vexa_cmap, mm)))
                << "pixel " << i;
        }
    }
}

// Each point's colour word is zq_cmap_get_color's for its whole millimetres, whatever the
// map and the value: the status codes, the ends of the range and beyond, products that
// overflow int32, an equal range (scale per unit), an inverted range of negative values,
// and a map without palette. The scale carries distances inside the validity window onto
// those values; each image is long enough for whole vectors and chunks, on both paths,
// both geometries, packed and organised.
TEST_F(PclLibrary, PseudoColourOfEveryKindOfValueAndMap) {
    struct map_case {
        const char *what;
        int32_t a, b;  // zq_cmap_set_range; a == b keeps the range and makes the scale per unit
        bool palette;
    };
    const map_case maps[] = {
        {"default range", 0, 4000, true},  {"narrow range", 900, 1100, true},
        {"equal range", 1000, 1000, true}, {"negative range", -500, -3000, true},
        {"no palette", 0, 4000, false},
    };
    struct scale_case {
        float scale;
        float d0, step;  // distances d0, d0 + step, ... (all valid)
    };
    const scale_case scales[] = {
        {1.0f, 0.0005f, 0.0371f},  // 0 .. about 9.5 m: in range, beyond, at the ends
        {2.0f, 32.649f, 0.0001f},  // 65298 .. 65349 mm: the low status code
        {2.0f, 32.699f, 0.0001f},  // around 65400 mm: the middle one
        {2.0f, 32.749f, 0.0001f},  // around 65500 mm: the high one
        {-1.0f, 0.001f, 0.0123f},  // negative millimetres
        {1e7f, 0.5f, 0.01f},       // products beyond int32
        {kInf, 0.5f, 0.01f},       // infinite distances
    };
    constexpr int32_t kW = 67, kH = 4;  // rows with a partial last vector
    std::vector<float> img(kW * kH);
    for (const map_case &m : maps) {
        SCOPED_TRACE(m.what);
        zq_cmap_uninit(&g_vexa_cmap);
        ASSERT_EQ(zq_cmap_init(&g_vexa_cmap, 30000), 1);
        zq_cmap_set_range(&g_vexa_cmap, m.a, m.b);
        uint32_t *const palette = g_vexa_cmap.palette;
        if (!m.palette) g_vexa_cmap.palette = nullptr;
        for (const scale_case &sc : scales) {
            SCOPED_TRACE(testing::Message() << "scale " << sc.scale << ", d0 " << sc.d0);
            for (size_t i = 0; i < img.size(); ++i)
                img[i] = sc.d0 + sc.step * static_cast<float>(i);
            vexa_pcl_intrinsics intr = centre_;
            intr.scale = sc.scale;
            for (const vexa_pcl_geometry geo : {VEXA_PCL_GEOMETRY_RAY, VEXA_PCL_GEOMETRY_LEGACY}) {
                vexa_pcl_set_geometry(geo);
                for (const KernelPath path : {KernelPath::avx2, KernelPath::portable}) {
                    SCOPED_TRACE(path_name(path));
                    const OnPath on(path);
                    for (const bool organised : {false, true}) {
                        reset_out(4 * img.size());
                        const int32_t n = organised ? xyzd_organized(img, kW, kH, &intr, 1)
                                                    : xyzd(img, kW, kH, &intr, 1);
                        ASSERT_EQ(n, kW * kH);
                        for (size_t i = 0; i < img.size(); ++i) {
                            const float dd = img[i] * sc.scale;
                            const float mm = dd * 1000.0f;
                            const int32_t v = mm >= -2147483648.0f && mm < 2147483648.0f
                                                  ? static_cast<int32_t>(mm)
                                                  : std::numeric_limits<int32_t>::min();
                            const uint32_t want =
                                m.palette ? zq_cmap_get_color(&g_vexa_cmap, v) : 0u;
                            ASSERT_EQ(out_[4 * i + 3], static_cast<float>(want))
                                << "pixel " << i << (organised ? " organised" : " packed") << ", "
                                << v << " mm, geometry " << geo;
                        }
                    }
                }
            }
        }
        g_vexa_cmap.palette = palette;
    }
    vexa_pcl_set_geometry(VEXA_PCL_GEOMETRY_RAY);
    zq_cmap_uninit(&g_vexa_cmap);
    ASSERT_EQ(zq_cmap_init(&g_vexa_cmap, 30000), 1);
}

// The same images through the portable and the AVX2 walk give the same points to the bit,
// in either geometry and every output form, packed and organised: rows with and without a
// partial last vector, every kind of invalid pixel, outputs cut short in the middle of a
// vector, pseudo colour from the shared map, and a zero focal length, whose rays have NaN
// factors (an infinite angle times a zero length) next to the invalid pixels' NaN.
TEST_F(PclLibrary, BothWalksGiveTheSameBits) {
    VEXA_SKIP_WITHOUT_AVX2();
    struct walk_case {
        int32_t w, h;
        float density;
        int32_t cut;  // whole points the output holds; 0: every pixel's
        float fx;     // pixels
    };
    enum form { xyz_form, xyzd_form, colour_form };
    std::mt19937 rng(11);
    for (const walk_case c : {walk_case{320, 240, 0.9f, 0, 208.5f},
                              {320, 240, 0.5f, 1001, 208.5f},
                              {37, 5, 0.5f, 0, 208.5f},
                              {8, 3, 1.0f, 17, 208.5f},
                              {5, 4, 0.8f, 0, 208.5f},
                              {1, 1, 1.0f, 0, 208.5f},
                              {263, 9, 0.3f, 77, 208.5f},
                              {37, 5, 0.5f, 0, 0.0f}}) {
        const std::vector<float> img = random_image(rng, c.w, c.h, c.density);
        const vexa_pcl_intrinsics intr{c.w / 2.0f - 0.43f, c.h / 2.0f + 0.29f, c.fx, 201.25f,
                                       0.75f};
        for (const vexa_pcl_geometry g : kGeometries) {
            const WithGeometry geometry(g);
            for (const form f : {xyz_form, xyzd_form, colour_form}) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cut " << c.cut << " form "
                                                << static_cast<int>(f) << ", " << geometry_name(g));
                const int32_t per_point = f == xyz_form ? 3 : 4;
                const int32_t points = c.cut != 0 ? c.cut : c.w * c.h;
                const bool colour = f == colour_form;
                auto run = [&] {
                    reset_out(static_cast<size_t>(per_point) * points + 2);
                    const int32_t len = per_point * points + 2;  // room for part of one more
                    const int32_t n = f == xyz_form ? pcl(img, c.w, c.h, &intr, len)
                                                    : xyzd(img, c.w, c.h, &intr, colour, len);
                    return std::pair{n, out_};
                };
                const auto [portable, avx2] = vexa_test::on_both_paths(run);
                EXPECT_EQ(avx2.first, portable.first);
                EXPECT_TRUE(same_bits(avx2.second, portable.second));

                auto run_organised = [&] {
                    reset_out(static_cast<size_t>(per_point) * c.w * c.h);
                    const int32_t n = f == xyz_form ? organized(img, c.w, c.h, &intr)
                                                    : xyzd_organized(img, c.w, c.h, &intr, colour);
                    return std::pair{n, out_};
                };
                const auto [portable_o, avx2_o] = vexa_test::on_both_paths(run_organised);
                EXPECT_EQ(avx2_o.first, portable_o.first);
                EXPECT_TRUE(same_bits(avx2_o.second, portable_o.second));
            }
        }
    }
}

// A stand-in driver behind a record that looks open, for the lens-parameter path.
struct lens_driver {
    static inline int32_t calls = 0;
    static inline int32_t result = 1;
    static inline int32_t width = 0, height = 0;
    static inline uint8_t busy_seen = 0;
    static inline vexa_device *dev = nullptr;

    static int32_t get(vexa_driver *, vexa_lens_param *out, int32_t w, int32_t h) {
        ++calls;
        width = w;
        height = h;
        busy_seen = dev->busy;
        if (result == 0) return 0;
        // Binned intrinsics of a 320 x 240 calibration: doubles that are not floats.
        *out = {
            157.262 / 2, 122.083 / 2, 210.783 / 2, 204.817 / 2, {0.1, 0.2, 0.3, 0.4, 0.5}, w, h};
        return result;
    }
};

class PclDriverLens : public PclLibrary {
protected:
    void SetUp() override {
        PclLibrary::SetUp();
        ctx_.is_open.store(1);
        ctx_.drv = &drv_;
        dev_.ctx = &ctx_;
        std::snprintf(dev_.product, sizeof dev_.product, "VX-E2-1.5");
        lens_driver::calls = 0;
        lens_driver::result = 1;
        lens_driver::dev = &dev_;
    }
    void TearDown() override {
        dev_.ctx = nullptr;
        PclLibrary::TearDown();
    }

    vexa_driver_op ops_{};
    vexa_driver drv_{"stand-in", "E2", &ops_, nullptr, nullptr};
    vexa_dev_ctx ctx_{};
};

TEST_F(PclDriverLens, NullIntrinsicsUseTheDriversLensParameters) {
    ops_.lens_param_get = lens_driver::get;
    std::vector<float> img(160 * 120);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = (i % 7 == 3) ? 65.3f : 0.4f + 0.0007f * static_cast<float>(i % 5000);
    for (const vexa_pcl_geometry g : kGeometries) {
        const WithGeometry geometry(g);
        const ref_cloud want = reference_cloud(g, img, 160, 120, 157.262 / 2, 122.083 / 2,
                                               210.783 / 2, 204.817 / 2, 1.0f, 4);
        for (const KernelPath path : {KernelPath::avx2, KernelPath::portable}) {
            SCOPED_TRACE(testing::Message() << geometry_name(g) << ", " << path_name(path));
            const OnPath on(path);
            const auto points = static_cast<int32_t>(want.packed.size() / 4);
            reset_out(want.packed.size());
            ASSERT_EQ(xyzd(img, 160, 120, nullptr, 0), points);
            EXPECT_TRUE(same_bits(out_, want.packed));
            reset_out(want.organised.size());
            ASSERT_EQ(xyzd_organized(img, 160, 120, nullptr, 0), points);
            EXPECT_TRUE(same_bits(out_, want.organised));
        }
    }
    EXPECT_EQ(lens_driver::width, 160);
    EXPECT_EQ(lens_driver::height, 120);
    EXPECT_EQ(lens_driver::busy_seen, 1);  // marked while the driver is asked
    EXPECT_EQ(dev_.busy, 0);
    EXPECT_EQ(ctx_.calls.load(), 0u);
}

TEST_F(PclDriverLens, LensParametersRefusedOrMissing) {
    const std::vector<float> img(320 * 240, 2.0f);
    ops_.lens_param_get = lens_driver::get;
    lens_driver::result = 0;  // the size does not fit the calibration
    EXPECT_EQ(pcl(img, 320, 240, nullptr), 0);
    EXPECT_EQ(organized(img, 320, 240, nullptr), -1);
    EXPECT_EQ(lens_driver::calls, 2);

    ops_.lens_param_get = nullptr;
    EXPECT_EQ(pcl(img, 320, 240, nullptr), 0);
    EXPECT_EQ(xyzd(img, 320, 240, nullptr, 0), 0);
    EXPECT_EQ(xyzd_organized(img, 320, 240, nullptr, 0), -1);
    EXPECT_NE(
        log().find("[vexa_frame_get_pcl] Cannot generate PCL: no lens parameter in driver.\n"),
        std::string::npos);
    EXPECT_NE(
        log().find("[vexa_frame_get_pcl_xyzd] Cannot generate PCL: no lens parameter in driver.\n"),
        std::string::npos);
    EXPECT_NE(log().find("[vexa_frame_get_pcl_xyzd_organized] Cannot generate PCL: no lens "
                         "parameter in driver.\n"),
              std::string::npos);
    for (float f : out_)
        EXPECT_EQ(f, kSentinel);

    // Caller intrinsics never ask the driver, open or not.
    lens_driver::calls = 0;
    ops_.lens_param_get = lens_driver::get;
    EXPECT_EQ(pcl(std::vector<float>(4, 1.0f), 2, 2, &centre_), 4);
    EXPECT_EQ(lens_driver::calls, 0);
}

}  // namespace
