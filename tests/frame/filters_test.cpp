// SPDX-License-Identifier: Apache-2.0
// Public filter switches and the driver's lens parameters behind point clouds, through
// opened virtual cameras: the TI stub (no filters, no lens parameters), a stand-in driver
// that records what is forwarded, and an EPC camera.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include "core/dev_ctx.h"
#include "drivers/driver_table.h"
#include "drivers/epc_state.h"
#include "support/camera_fixture.h"
#include "support/epc_fixture.h"

namespace {

constexpr int32_t kIds[] = {VEXA_FILTER_LENS_UNDISTORT,
                            VEXA_FILTER_CALIB,
                            2,
                            3,
                            VEXA_FILTER_MIN_AMP,
                            VEXA_FILTER_AUTO_INTG,
                            VEXA_FILTER_DCS_CHECK,
                            VEXA_FILTER_TEMP_MONITOR,
                            VEXA_FILTER_HDR,
                            42,
                            -1};

// A driver entry standing in for the bound one, recording what reaches its filter slots.
struct filter_probe {
    static inline int32_t enables = 0, disables = 0;
    static inline int32_t id = 0, size = 0;
    static inline void *param = nullptr;
    static inline int32_t result = 1;

    static int32_t enable(vexa_driver *, int32_t filter_id, void *p, int32_t param_size) {
        ++enables;
        id = filter_id;
        param = p;
        size = param_size;
        return result;
    }
    static int32_t disable(vexa_driver *, int32_t filter_id) {
        ++disables;
        id = filter_id;
        return result;
    }
};

class FiltersTi : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        add_camera();
        dev_ = vexa_dev_open(nullptr);
        ASSERT_NE(dev_, nullptr);
        bound_ = dev_->ctx->drv;
        ASSERT_EQ(bound_, &vexa::g_vexa_drivers[0]);
        filter_probe::enables = filter_probe::disables = 0;
    }
    void TearDown() override {
        if (dev_ != nullptr) {
            if (dev_->ctx != nullptr) dev_->ctx->drv = bound_;
            std::snprintf(dev_->product, sizeof dev_->product, "VX-T0-1.0");
            vexa_dev_close(dev_);
        }
        CameraTest::TearDown();
    }

    vexa_device *dev_ = nullptr;
    vexa_driver *bound_ = nullptr;
    vexa_driver_op probe_ops_{};
    vexa_driver probe_{"probe", "T0", &probe_ops_, nullptr, nullptr};
};

TEST_F(FiltersTi, StubDriverHasNoFilters) {
    uint32_t arg = 1;
    for (int32_t id : kIds) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vexa_filter_enable(dev_, id, &arg, sizeof arg), -1);
        EXPECT_EQ(vexa_filter_disable(dev_, id), -1);
    }
    EXPECT_EQ(dev_->busy, 0);
}

TEST_F(FiltersTi, NullOrClosedRecord) {
    uint8_t arg = 0;
    vexa_device never_opened{};
    EXPECT_EQ(vexa_filter_enable(nullptr, VEXA_FILTER_HDR, nullptr, 0), -1);
    EXPECT_EQ(vexa_filter_disable(nullptr, VEXA_FILTER_HDR), -1);
    EXPECT_EQ(vexa_filter_enable(&never_opened, VEXA_FILTER_CALIB, &arg, 1), -1);
    EXPECT_EQ(vexa_filter_disable(&never_opened, VEXA_FILTER_CALIB), -1);
    EXPECT_EQ(never_opened.busy, 0);

    // Even a driver with filters is not reached through a record that is not open.
    probe_ops_.filter_enable = filter_probe::enable;
    probe_ops_.filter_disable = filter_probe::disable;
    dev_->ctx->drv = &probe_;
    dev_->ctx->is_open.store(0);  // as while a close on another thread is under way
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_HDR, nullptr, 0), -1);
    EXPECT_EQ(vexa_filter_disable(dev_, VEXA_FILTER_HDR), -1);
    dev_->ctx->is_open.store(1);
    EXPECT_EQ(filter_probe::enables + filter_probe::disables, 0);

    dev_->ctx->drv = bound_;
    vexa_dev_close(dev_);
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_HDR, nullptr, 0), -1);
    EXPECT_EQ(vexa_filter_disable(dev_, VEXA_FILTER_HDR), -1);
    EXPECT_EQ(log_count("cannot find driver"), 0u);
}

// A record without a bound driver gets one looked up by its product text and keeps it.
TEST_F(FiltersTi, MissingDriverIsLookedUpAndBound) {
    dev_->ctx->drv = nullptr;
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_HDR, nullptr, 0), -1);  // the stub has none
    EXPECT_EQ(dev_->ctx->drv, &vexa::g_vexa_drivers[0]);

    dev_->ctx->drv = nullptr;
    std::snprintf(dev_->product, sizeof dev_->product, "VX-Q9-1.0");
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_HDR, nullptr, 0), -1);
    EXPECT_EQ(vexa_filter_disable(dev_, VEXA_FILTER_HDR), -1);
    EXPECT_EQ(dev_->ctx->drv, nullptr);
    EXPECT_EQ(log_count("[vexa_filter_enable] cannot find driver for device: product=VX-Q9-1.0\n"),
              1u);
    EXPECT_EQ(log_count("[vexa_filter_disable] cannot find driver for device: product=VX-Q9-1.0\n"),
              1u);
    EXPECT_EQ(dev_->busy, 0);
}

// The id, argument and size reach the driver unchanged; its result comes back reduced to
// its low 8 bits.
TEST_F(FiltersTi, ForwardsToTheDriverAndKeepsTheLow8Bits) {
    probe_ops_.filter_enable = filter_probe::enable;
    probe_ops_.filter_disable = filter_probe::disable;
    dev_->ctx->drv = &probe_;
    uint16_t arg = 0x0100;
    struct result_case {
        int32_t driver, caller;
    };
    for (const result_case c :
         {result_case{1, 1}, {0, 0}, {0x1FF, 0xFF}, {0x100, 0}, {-1, 0xFF}, {0x12345601, 1}}) {
        SCOPED_TRACE(c.driver);
        filter_probe::result = c.driver;
        EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_DCS_CHECK, &arg, sizeof arg), c.caller);
        EXPECT_EQ(filter_probe::id, VEXA_FILTER_DCS_CHECK);
        EXPECT_EQ(filter_probe::param, &arg);
        EXPECT_EQ(filter_probe::size, 2);
        EXPECT_EQ(vexa_filter_disable(dev_, 77), c.caller);
        EXPECT_EQ(filter_probe::id, 77);
    }
}

TEST_F(FiltersTi, PointCloudWithoutIntrinsicsNeedsLensParameters) {
    const std::vector<float> dist(320 * 240, 2.0f);
    std::vector<float> pcl(4 * 320 * 240);
    EXPECT_EQ(vexa_frame_get_pcl(dev_, pcl.data(), static_cast<int32_t>(pcl.size()), dist.data(),
                                 76800, 320, 240, nullptr),
              0);
    EXPECT_EQ(vexa_frame_get_pcl_xyzd(dev_, pcl.data(), static_cast<int32_t>(pcl.size()),
                                      dist.data(), 76800, 320, 240, 0, nullptr),
              0);
    EXPECT_EQ(log_count("[vexa_frame_get_pcl] Cannot generate PCL: no lens parameter in driver.\n"),
              1u);
    EXPECT_EQ(
        log_count("[vexa_frame_get_pcl_xyzd] Cannot generate PCL: no lens parameter in driver.\n"),
        1u);
    // With caller intrinsics the driver is not asked.
    const vexa_pcl_intrinsics intr{160.0f, 120.0f, 200.0f, 200.0f, 1.0f};
    EXPECT_EQ(vexa_frame_get_pcl(dev_, pcl.data(), static_cast<int32_t>(pcl.size()), dist.data(),
                                 76800, 320, 240, &intr),
              76800);
}

class FiltersEpc : public vexa_test::EpcCameraTest {
protected:
    void SetUp() override {
        EpcCameraTest::SetUp();
        add_epc_camera();
        dev_ = vexa_dev_open(nullptr);
        ASSERT_NE(dev_, nullptr);
        st_ = vexa::epc_drv::state_of(dev_->ctx->drv);
        ASSERT_NE(st_, nullptr);
    }
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        EpcCameraTest::TearDown();
    }
    std::vector<uint8_t> state_bytes() const {
        std::vector<uint8_t> b(sizeof *st_);
        std::memcpy(b.data(), static_cast<const void *>(st_), b.size());
        return b;
    }

    vexa_device *dev_ = nullptr;
    vexa::epc_drv::epc_state *st_ = nullptr;
};

TEST_F(FiltersEpc, IdsWithoutFilterAreAcceptedWithoutEffect) {
    const std::vector<uint8_t> before = state_bytes();
    const vexa_lens_param lens = g_epc_lens_param;
    uint32_t arg = 0xFFFFFFFFu;
    for (int32_t id : {2, 3, 42, -1}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(vexa_filter_enable(dev_, id, &arg, sizeof arg), 1);
        EXPECT_EQ(vexa_filter_disable(dev_, id), 1);
    }
    EXPECT_EQ(state_bytes(), before);
    EXPECT_EQ(lens.cx, g_epc_lens_param.cx);
    EXPECT_EQ(lens.cy, g_epc_lens_param.cy);
    EXPECT_EQ(lens.fx, g_epc_lens_param.fx);
    EXPECT_EQ(lens.fy, g_epc_lens_param.fy);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(lens.dcoeff[k], g_epc_lens_param.dcoeff[k]);
    EXPECT_EQ(lens.img_w, g_epc_lens_param.img_w);
    EXPECT_EQ(lens.img_h, g_epc_lens_param.img_h);
    EXPECT_EQ(arg, 0xFFFFFFFFu);
    // Accepted, but not in silence.
    for (const char *line : {"[WRN] [vexa_filter_enable] no filter 42: accepted without effect\n",
                             "[WRN] [vexa_filter_disable] no filter -1: accepted without effect\n",
                             "[WRN] [vexa_filter_enable] no filter 2: accepted without effect\n"})
        EXPECT_EQ(log_count(line), 1u) << line;
}

// The log line of a refused filter argument.
std::string refusal(int32_t id, int32_t need, const std::string &why) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "[ERR] [vexa_filter_enable] filter %d reads a %d-byte "
                  "argument: %s\n",
                  id, need, why.c_str());
    return line;
}

// A stated size below what the filter reads, or a null argument, is refused before anything
// is read or changed; no stated size (0) or enough bytes are taken.
TEST_F(FiltersEpc, ArgumentShorterThanTheFilterReadsIsRefused) {
    struct arg_case {
        int32_t id;
        int32_t need;  // bytes the filter reads
    };
    const uint8_t bytes[4] = {0x01, 0x00, 0x00, 0x00};
    for (const arg_case c : {arg_case{VEXA_FILTER_CALIB, 1},
                             {VEXA_FILTER_MIN_AMP, 4},
                             {VEXA_FILTER_AUTO_INTG, 2},
                             {VEXA_FILTER_DCS_CHECK, 2},
                             {VEXA_FILTER_TEMP_MONITOR, 2}}) {
        SCOPED_TRACE(c.id);
        const std::vector<uint8_t> before = state_bytes();
        uint8_t arg[4];
        std::memcpy(arg, bytes, sizeof arg);
        for (int32_t size = 1; size < c.need; ++size) {
            EXPECT_EQ(vexa_filter_enable(dev_, c.id, arg, size), 0) << size;
            EXPECT_EQ(log_count(refusal(c.id, c.need, "param_size is " + std::to_string(size))),
                      1u);
        }
        EXPECT_EQ(vexa_filter_enable(dev_, c.id, nullptr, c.need), 0);
        EXPECT_EQ(vexa_filter_enable(dev_, c.id, nullptr, 0), 0);
        EXPECT_EQ(log_count(refusal(c.id, c.need, "param is null")), 2u);
        EXPECT_EQ(state_bytes(), before);
        for (const int32_t size : {0, c.need, 4})
            EXPECT_NE(vexa_filter_enable(dev_, c.id, arg, size), -1) << size;
    }
    EXPECT_EQ(st_->min_amp, 1);
    EXPECT_EQ(st_->calib_sel, 1);
    EXPECT_EQ(st_->sat_ratio, 1);
}

TEST_F(FiltersEpc, SwitchesReachTheDriversState) {
    // No "lens_param.txt" in the path prefix: the defaults stay and the switch succeeds.
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_LENS_UNDISTORT, nullptr, 0), 1);
    EXPECT_EQ(st_->lens_on, 1);
    EXPECT_EQ(g_epc_lens_param.cx, 157.262);
    EXPECT_EQ(vexa_filter_disable(dev_, VEXA_FILTER_LENS_UNDISTORT), 1);
    EXPECT_EQ(st_->lens_on, 0);

    // A selector other than 0 or 1 is answered with 1 in the caller's byte; the stored one
    // (2 after open) stays and decides the result.
    ASSERT_EQ(st_->calib_sel, 2);
    uint8_t sel = 7;
    const int32_t rc = vexa_filter_enable(dev_, VEXA_FILTER_CALIB, &sel, 1);
    EXPECT_EQ(sel, 1);
    EXPECT_EQ(st_->calib_sel, 2);
    EXPECT_EQ(st_->calib_on, 1);
    EXPECT_EQ(rc, calibrationDataFileCheck(2) == 0 ? 1 : 0);

    int32_t min_amp = 123;
    EXPECT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp), 1);
    EXPECT_EQ(st_->min_amp, 123);
}

TEST_F(FiltersEpc, PointCloudWithoutIntrinsicsUsesTheLensParameters) {
    const vexa_lens_param lp = g_epc_lens_param;
    ASSERT_EQ(lp.img_w, 320);
    // A few valid pixels at the corners and near the principal point of a binned image.
    for (int32_t bin : {1, 2}) {
        SCOPED_TRACE(bin);
        const int32_t w = 320 / bin, h = 240 / bin;
        std::vector<float> dist(static_cast<size_t>(w) * h, 0.0f);
        const std::pair<int32_t, int32_t> pixels[] = {{0, 0}, {w / 2, h / 2}, {w - 1, h - 1}};
        for (auto [u, v] : pixels)
            dist[static_cast<size_t>(v) * w + u] = 1.5f;
        std::vector<float> pcl(12, -1.0f);
        ASSERT_EQ(vexa_frame_get_pcl_xyzd(dev_, pcl.data(), 12, dist.data(),
                                          static_cast<int32_t>(dist.size()), w, h, 0, nullptr),
                  3);
        const double cx = lp.cx / bin, cy = lp.cy / bin, fx = lp.fx / bin, fy = lp.fy / bin;
        for (int k = 0; k < 3; ++k) {
            const auto [u, v] = pixels[k];
            // 1.5 m along the pixel's unit ray, its factors rounded to float.
            const double a = (u - cx) / fx, b = (v - cy) / fy;
            const double r = 1.0 / std::sqrt(1.0 + a * a + b * b);
            const float x = 1.5f * static_cast<float>(a * r);
            const float y = 1.5f * static_cast<float>(b * r);
            const float z = 1.5f * static_cast<float>(r);
            EXPECT_EQ(pcl[4 * k], x) << "point " << k;
            EXPECT_EQ(pcl[4 * k + 1], y) << "point " << k;
            EXPECT_EQ(pcl[4 * k + 2], z) << "point " << k;
            EXPECT_EQ(pcl[4 * k + 3], 1.5f) << "point " << k;
        }
    }
    // A size the calibration does not divide: refused by the driver, with its warning.
    std::vector<float> big(640 * 480, 1.0f), pcl(12);
    EXPECT_EQ(vexa_frame_get_pcl(dev_, pcl.data(), 12, big.data(), 640 * 480, 640, 480, nullptr),
              0);
    EXPECT_EQ(log_count("[epc_lens_param_get] lens param not match the frame size: lens: 320x240, "
                        "frame: 640x480\n"),
              1u);
}

}  // namespace
