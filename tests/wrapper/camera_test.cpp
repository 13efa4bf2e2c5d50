// SPDX-License-Identifier: Apache-2.0
// The C++ wrapper's calls against virtual cameras: every failure reaching the application as
// vexa::error with the failing C call and its result, the typed settings landing where the
// camera and the decode see them, and conversions that equal the C library's own results.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa.hpp>
#include "sim/frame_source.h"
#include "support/wait.h"
#include "support/wrapper_fixture.h"

namespace {

using vexa_test::expect_error;
using vexa_test::kFrameWait;
using bytes = std::vector<uint8_t>;

// Four bytes for each of the 76,800 pixels make 307,200 bytes. The frame source, the C decoders'
// source length and the cut frame's header all use this one value.
constexpr uint32_t kTiFrameBytes = 320 * 240 * 4;  // what the TI stub decodes at 320 x 240
constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
// Signed because the C conversions take and return their counts as int32_t; a full 320 x 240
// decode returns 76,800.
constexpr int32_t kPx = kW * kH;

// Float arrays equal bit for bit (point clouds hold NaN where a point has no z).
bool same_bits(std::span<const float> a, std::span<const float> b) {
    // The sizes are compared first so that memcmp never reads past the shorter array. A bytewise
    // comparison also lets a NaN match an identical NaN, which == on floats would refuse, and it
    // tells 0.0 from -0.0.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// Fixture with one virtual TI camera streaming a test pattern. It leaves opening to the tests, so
// they can arm a fault through fw() before or after the open.
class WrapperTi : public vexa_test::WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the set-up would go on to add a camera to a half-built fixture.
        if (HasFatalFailure()) return;
        vexa_sim::test_pattern_source::options o;
        o.bytes = kTiFrameBytes;
        fw_ = &add_camera().firmware();
        fw_->set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(o));
    }
    vexa_sim::camera_firmware &fw() { return *fw_; }

    // Borrowed from the virtual camera that add_camera() made; the fixture does not delete it.
    vexa_sim::camera_firmware *fw_ = nullptr;
};

// A failing call of the camera under a case's set-up; each case opens the camera afresh.
struct failing_call {
    const char *what;
    // Gets the firmware as well as the open camera, so a case can arm a fault just before the
    // wrapper call that should meet it.
    std::function<void(vexa_sim::camera_firmware &, vexa::camera &)> run;
    // The C function and return value that the vexa::error must carry. The code is the C result
    // unchanged, so 0 is a failure for calls that report one that way.
    const char *call;
    int32_t code;
};

// Runs a table of cases through one loop. Steps in a case that come before the failing one must
// succeed, because an error from a different C call would not match the expected name.
TEST_F(WrapperTi, EveryFailureNamesItsCallAndResult) {
    const vexa::image ones(kW, kH, std::vector<float>(kPx, 1.0f));
    // The header promises 320 x 240 pixels of 4 bytes, 307,200 in all, while the frame below holds
    // 100, so the decode has to compare the data's length with the geometry.
    vexa_frame_meta cut_meta{};
    cut_meta.frame_size = kTiFrameBytes;
    cut_meta.width = kW;
    cut_meta.height = kH;
    cut_meta.pixel_bytes = 4;
    const vexa::frame cut(cut_meta, bytes(100));
    const std::vector<failing_call> cases = {
        {"frame while not capturing",
         [](auto &, auto &cam) { cam.next_frame(std::chrono::milliseconds(0)); },
         "vexa_cap_get_frame", -2},
        {"long wait while not capturing", [](auto &, auto &cam) { cam.next_frame(kFrameWait); },
         "vexa_cap_get_frame", -2},
        {"filter the driver does not serve", [](auto &, auto &cam) { cam.enable_hdr(); },
         "vexa_filter_enable", -1},
        {"filter off the driver does not serve",
         [](auto &, auto &cam) { cam.disable_min_amplitude(); }, "vexa_filter_disable", -1},
        {"points without lens parameters", [&](auto &, auto &cam) { cam.points(ones); },
         "vexa_frame_get_pcl", 0},
        {"4-float points without lens parameters",
         [&](auto &, auto &cam) { cam.points(ones, vexa::point_w::distance); },
         "vexa_frame_get_pcl_xyzd", 0},
        {"frame cut short", [&](auto &, auto &cam) { cam.distance(cut); },
         "vexa_frame_get_distance", 0},
        {"frame without geometry", [](auto &, auto &cam) { cam.amplitude(vexa::frame{}); },
         "vexa_frame_get_gray", 0},
        {"reset target above 8", [](auto &, auto &cam) { cam.reset(9); }, "vexa_dev_reset", 0},
        {"ready list of one frame",
         [](auto &, auto &cam) {
             // One byte short of two nominal frames leaves room for a single whole one. The setter
             // accepts this size; the refusal comes from the start.
             cam.set_frame_buffer_bytes(2 * VEXA_NOMINAL_FRAME_BYTES - 1);
             cam.start_capture();
         },
         "vexa_cap_start", 0},
        {"second start",
         [](auto &, auto &cam) {
             cam.start_capture();
             cam.start_capture();
         },
         "vexa_cap_start", 0},
        {"ready list changed while capturing",
         [](auto &, auto &cam) {
             // The size itself would be accepted on an idle camera; it is the running capture that
             // makes the call fail.
             cam.start_capture();
             cam.set_frame_buffer_bytes(4 * VEXA_NOMINAL_FRAME_BYTES);
         },
         "vexa_cap_set_frame_buffer", 0},
        {"parameter refused",
         [](auto &fw, auto &cam) {
             // Command 0xC0 with 3 carries parameter writes and with 4 parameter reads; 0xC2 with
             // 0 and 1 does the same for registers. Each of the four cases fails just the command
             // its wrapper call depends on.
             fw.fault_fail_command(0xC0, 3, "refused");
             cam.set_frame_rate(25);
         },
         "vexa_param_batch_set", 0},
        {"parameter unreadable",
         [](auto &fw, auto &cam) {
             // The open needs this command too, as LibraryFailuresNameTheirCall shows, so the
             // fault may be armed only once the camera is open.
             fw.fault_fail_command(0xC0, 4, "refused");
             cam.integration_time_us();
         },
         "vexa_param_batch_get", 0},
        {"register write refused",
         [](auto &fw, auto &cam) {
             fw.fault_fail_command(0xC2, 0, "refused");
             cam.write_registers(2, 0, std::vector<uint32_t>{1, 2});
         },
         "vexa_reg_batch_write", 0},
        {"register read refused",
         [](auto &fw, auto &cam) {
             fw.fault_fail_command(0xC2, 1, "refused");
             cam.read_registers(2, 0, 4);
         },
         "vexa_reg_batch_read", 0},
        {"closed: next frame",
         [](auto &, auto &cam) {
             // A closed camera gives -1 here, distinct from the -2 of an open camera that is not
             // capturing.
             cam.close();
             cam.next_frame(kFrameWait);
         },
         "vexa_cap_get_frame", -1},
        {"closed: stop",
         [](auto &, auto &cam) {
             // Stopping a closed camera is reported as an error, not passed over as a stop with
             // nothing to do.
             cam.close();
             cam.stop_capture();
         },
         "vexa_cap_stop", 0},
        {"closed: ready list",
         [](auto &, auto &cam) {
             cam.close();
             cam.frame_buffer_bytes();
         },
         "vexa_cap_get_frame_buffer", 0},
        {"closed: parameter",
         [](auto &, auto &cam) {
             cam.close();
             cam.param(42);
         },
         "vexa_param_batch_get", 0},
    };
    for (const failing_call &c : cases) {
        SCOPED_TRACE(c.what);
        // The camera lives for one iteration, so a capture or buffer size left by one case does
        // not reach the next.
        vexa::camera cam = lib().open_first();
        expect_error([&] { c.run(fw(), cam); }, c.call, c.code);
        // Clears the fault before cam is destroyed at the end of the body and before the next
        // open, which a parameter-read fault left armed would break.
        fw().fault_clear();
    }
}

TEST_F(WrapperTi, LibraryFailuresNameTheirCall) {
    // No directory can be created below a regular file, so the prefix "blocker/calib/" has to
    // fail. The temporary stream closes at the end of the statement, leaving the file in place.
    std::ofstream("blocker") << "a file where a directory should go";
    expect_error([&] { lib().set_path_prefix("blocker/calib/"); }, "vexa_path_cfg", -1);
    // The prefix is kept even though the call that set it failed, so a caller that catches the
    // error must set a usable one, as the next step does.
    EXPECT_EQ(lib().path_prefix(), "blocker/calib/");
    lib().set_path_prefix("calib/");
    EXPECT_TRUE(std::filesystem::is_directory("calib"));

    fw().fault_fail_command(0xC0, 4, "no identity", -1);
    expect_error([&] { lib().open_first(); }, "vexa_dev_open", 0);
    fw().fault_clear();

    // Taken while the camera is still plugged in, so that a place which has since gone stale can
    // be opened further down.
    const std::vector<vexa::camera_place> places = lib().cameras();
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].bus(), 1);
    EXPECT_EQ(places[0].port(), 3);
    cameras_.back()->unplug();
    EXPECT_TRUE(lib().cameras().empty());
    expect_error([&] { lib().open(places[0]); }, "vexa_dev_open", 0);
    // Caught as std::runtime_error to show that an application can handle the failure without
    // knowing vexa::error.
    try {
        lib().open_first();
        ADD_FAILURE() << "opened a camera that is gone";
    } catch (const std::runtime_error &e) {
        // A result of 0 is printed as the bare number; codes such as -10 and -22 also get their
        // symbolic name in brackets.
        EXPECT_STREQ(e.what(), "vexa_dev_open failed: 0");
    }
}

// A camera unplugged while it captures: the capture error stays pending, and every wait
// reports it, until capture starts again.
TEST_F(WrapperTi, CaptureErrorsArriveAsTheirCode) {
    vexa::camera cam = lib().open_first();
    cam.start_capture();
    ASSERT_TRUE(cam.next_frame(kFrameWait).has_value());
    // Three frames' worth, 921,600 bytes. Frames may therefore still arrive after this line, and
    // the loop below has to accept them until the error shows up.
    fw().fault_unplug_after(3 * kTiFrameBytes);
    std::optional<vexa::error> failure;
    // The deadline is checked between waits, and each wait may itself last kFrameWait, so the loop
    // can run for close to twice that time.
    for (auto until = std::chrono::steady_clock::now() + kFrameWait;
         !failure && std::chrono::steady_clock::now() < until;) {
        try {
            cam.next_frame(kFrameWait);
        } catch (const vexa::error &e) {
            // Copied out because the exception object is gone once the handler ends, and the
            // checks come after the loop.
            failure = e;
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), VEXA_ERR_CAP_UNKNOWN);
    // The expected text is built from the error's own call name, so the test fixes the format and
    // code without depending on which capture call reported the failure.
    EXPECT_EQ(std::string(failure->what()),
              std::string(failure->call()) + " failed: -10 (VEXA_ERR_CAP_UNKNOWN)");
    // The error does not end the capture state: capturing() stays true.
    EXPECT_TRUE(cam.capturing());
    // Even a zero wait throws while the error is pending; it does not return an empty result as it
    // would for a mere lack of frames.
    expect_error([&] { cam.next_frame(std::chrono::milliseconds(0)); }, "vexa_cap_get_frame",
                 VEXA_ERR_CAP_UNKNOWN);
}

// With the reconnect on, an unplug is a gap without frames, not an error; the camera comes
// back by itself.
TEST_F(WrapperTi, ReconnectMakesAnUnplugAGap) {
    vexa::camera cam = lib().open_first();
    EXPECT_EQ(cam.link_state(), 0);
    cam.enable_reconnect();
    cam.start_capture();
    ASSERT_TRUE(cam.next_frame(kFrameWait).has_value());
    cameras_.back()->unplug();
    // The library notices the unplug some time after it happens, so the test waits for the link
    // state before it checks what next_frame does.
    ASSERT_TRUE(vexa_test::wait_until([&] { return cam.link_state() == VEXA_ERR_CAP_UNPLUGGED; }));
    // An empty optional, where the same call without the reconnect throws.
    EXPECT_FALSE(cam.next_frame(std::chrono::milliseconds(0)).has_value());
    std::string error;
    ASSERT_TRUE(cameras_.back()->replug(&error)) << error;
    // The count shows that a reconnect has completed; a link state of 0 alone would look the same
    // as before the unplug.
    ASSERT_TRUE(vexa_test::wait_until([&] { return cam.reconnects() == 1; }));
    EXPECT_EQ(cam.link_state(), 0);
    EXPECT_TRUE(cam.next_frame(kFrameWait).has_value());
    cam.disable_reconnect();
    // The error is built by hand, since with the reconnect on no capture call here throws this
    // code.
    EXPECT_EQ(vexa::error("vexa_cap_get_frames", VEXA_ERR_CAP_UNPLUGGED).what(),
              std::string("vexa_cap_get_frames failed: -22 (VEXA_ERR_CAP_UNPLUGGED)"));
}

TEST_F(WrapperTi, MisuseIsRefusedBeforeAnyCall) {
    vexa::camera cam = lib().open_first();
    // Drops any writes recorded so far, so that the empty list below proves the refused calls sent
    // nothing to the camera.
    fw().clear_param_writes();
    EXPECT_THROW(cam.set_param(42, bytes(19)), std::invalid_argument);
    // Set 2 is refused in the wrapper as an invalid argument. Sets 0 and 1 are passed on to the C
    // library, which fails with vexa::error when the set is not loaded.
    EXPECT_THROW(cam.enable_calibration_correction(2), std::invalid_argument);
    EXPECT_TRUE(fw().param_writes().empty());
    // A 2 x 2 image needs four values and gets three.
    EXPECT_THROW(vexa::image(2, 2, std::vector<float>(3)), std::invalid_argument);
    // Four floats do not divide into points of three.
    EXPECT_THROW(vexa::point_cloud(std::vector<float>(4), 3), std::invalid_argument);
}

TEST_F(WrapperTi, IdentityParametersAndRegisters) {
    vexa::camera cam = lib().open_first();
    EXPECT_EQ(cam.product(), "VX-T0-1.0");
    EXPECT_EQ(cam.param2_text(), "VEXA SIM");
    EXPECT_EQ(cam.version(), (std::array<uint16_t, 4>{1, 0x0120, 0, 0}));
    EXPECT_EQ(cam.firmware_version(), 0x0120);
    EXPECT_EQ(cam.bus(), 1);
    EXPECT_EQ(cam.port(), 3);

    cam.set_frame_rate(25);
    EXPECT_EQ(fw().param(VEXA_PARAM_FRAME_RATE), (bytes{25, 0, 0, 0}));
    // Written straight into the firmware, so the getter must read the camera and cannot answer
    // with the 25 set above. Little-endian 10 27 is 0x2710, or 10,000.
    fw().set_param(VEXA_PARAM_FRAME_RATE, {0x10, 0x27, 0, 0});
    EXPECT_EQ(cam.frame_rate(), 10000u);
    cam.set_integration_time_us(500);
    // The integration time takes two bytes where the frame rate takes four: 500 is 0x01F4, stored
    // low byte first.
    EXPECT_EQ(fw().param(VEXA_PARAM_INTG_TIME), (bytes{0xF4, 0x01}));
    EXPECT_EQ(cam.integration_time_us(), 500);

    cam.set_param(42, bytes{1, 2, 3});
    EXPECT_EQ(fw().param(42), (bytes{1, 2, 3}));
    EXPECT_EQ(cam.param(42), (bytes{1, 2, 3}));
    EXPECT_TRUE(cam.param(99).empty());  // the camera knows no such parameter
    // The caller fills in the ids alone; the one batch read returns length and value in the same
    // entries, in the same order.
    std::array<vexa_param_entry, 2> batch{};
    batch[0].param_id = 42;
    batch[1].param_id = VEXA_PARAM_INTG_TIME;
    cam.get_params(batch);
    EXPECT_EQ(batch[0].param_len, 3);
    EXPECT_EQ(batch[1].param_val[0], 0xF4);

    cam.write_registers(2, 0x100, std::vector<uint32_t>{0xA, 0xB, 0xC});
    // Register addresses advance by one per 32-bit word, so the second value written from 0x100
    // sits at 0x101.
    EXPECT_EQ(fw().reg(2, 0x101), 0xBu);
    EXPECT_EQ(cam.read_registers(2, 0x100, 3), (std::vector<uint32_t>{0xA, 0xB, 0xC}));

    cam.set_frame_buffer_bytes(5 * VEXA_NOMINAL_FRAME_BYTES);
    EXPECT_EQ(cam.frame_buffer_bytes(), 5 * VEXA_NOMINAL_FRAME_BYTES);
    cam.reset(0);
    EXPECT_EQ(fw().resets(0), 1u);
}

// The TI stub decodes frames but has no lens parameters: point clouds need intrinsics.
TEST_F(WrapperTi, ConversionsEqualTheCResults) {
    vexa::camera cam = lib().open_first();
    cam.start_capture();
    const std::optional<vexa::frame> f = cam.next_frame(kFrameWait);
    ASSERT_TRUE(f.has_value());
    // The C calls run on the wrapper's own device, so both results come from the same settings and
    // any difference is the wrapper's doing.
    vexa_device *dev = cam.native_handle();
    std::vector<float> want(kPx);
    ASSERT_EQ(
        vexa_frame_get_distance(dev, want.data(), kPx, f->raw().data(), kTiFrameBytes, &f->meta()),
        kPx);
    const vexa::image dist = cam.distance(*f);
    EXPECT_EQ(dist.width(), kW);
    EXPECT_EQ(dist.height(), kH);
    EXPECT_TRUE(same_bits(dist.values(), want));
    ASSERT_EQ(
        vexa_frame_get_gray(dev, want.data(), kPx, f->raw().data(), kTiFrameBytes, &f->meta()),
        kPx);
    EXPECT_TRUE(same_bits(cam.amplitude(*f).values(), want));

    const vexa_pcl_intrinsics in{160.0f, 120.0f, 200.0f, 200.0f, 1.0f};
    std::vector<float> pcl(3 * kPx);
    // Returns the number of points, not floats, and may be below the pixel count; the buffer is
    // sized for the largest case and then cut to 3 * n.
    const int32_t n =
        vexa_frame_get_pcl(dev, pcl.data(), 3 * kPx, dist.values().data(), kPx, kW, kH, &in);
    ASSERT_GT(n, 0);
    pcl.resize(3 * static_cast<size_t>(n));
    EXPECT_TRUE(same_bits(cam.points(dist, in).values(), pcl));
}

// Fixture that holds an already open EPC camera. SetUp adds the virtual camera described by
// options() and then opens it, so a derived fixture changes the camera by overriding that one
// method.
class WrapperEpc : public vexa_test::WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        if (HasFatalFailure()) return;
        add_epc_camera(options());
        cam_.emplace(lib().open_first());
    }
    void TearDown() override {
        // Closes the camera before the base fixture is torn down; left alone, cam_ would live on
        // until the fixture's destructor, after TearDown.
        cam_.reset();
        WrapperTest::TearDown();
    }
    virtual vexa_sim::epc_camera_options options() const { return {}; }

    vexa::camera &cam() { return *cam_; }

    // One frame of the stream; the decode then describes it by this frame's header.
    vexa::frame grab() {
        cam().start_capture();
        std::optional<vexa::frame> f = cam().next_frame(kFrameWait);
        // Stops before the check, so the capture ends even when no frame came.
        cam().stop_capture();
        // A gtest ASSERT needs a void function, so a missing frame is thrown instead and fails the
        // calling test.
        if (!f) throw std::runtime_error("no frame");
        return std::move(*f);
    }

    std::optional<vexa::camera> cam_;
};

TEST_F(WrapperEpc, ConversionsEqualTheCResults) {
    const vexa::frame f = grab();
    ASSERT_EQ(f.width(), kW);
    ASSERT_EQ(f.height(), kH);
    vexa_device *dev = cam().native_handle();
    const auto src_len = static_cast<uint32_t>(f.raw().size());

    std::vector<float> want(kPx);
    ASSERT_EQ(vexa_frame_get_distance(dev, want.data(), kPx, f.raw().data(), src_len, &f.meta()),
              kPx);
    const vexa::image dist = cam().distance(f);
    EXPECT_TRUE(same_bits(dist.values(), want));
    // Seven floats longer than the frame and filled with -1. The call returns the pixels it wrote,
    // and the element right after them must still be -1.
    std::vector<float> into(kPx + 7, -1.0f);
    EXPECT_EQ(cam().distance(f, into), size_t{kPx});
    EXPECT_TRUE(same_bits(std::span(into).first(kPx), want));
    EXPECT_EQ(into[kPx], -1.0f);

    ASSERT_EQ(vexa_frame_get_gray(dev, want.data(), kPx, f.raw().data(), src_len, &f.meta()), kPx);
    EXPECT_TRUE(same_bits(cam().amplitude(f).values(), want));
    EXPECT_EQ(cam().amplitude(f, into), size_t{kPx});
    EXPECT_TRUE(same_bits(std::span(into).first(kPx), want));

    // Every form of point cloud, with the driver's lens parameters and with the caller's.
    const vexa_pcl_intrinsics given{157.0f, 121.0f, 205.0f, 201.0f, 2.0f};
    vexa_device never_opened{};
    // A null pointer stands for the driver's lens parameters, which select the wrapper overload
    // without intrinsics; the other pass uses the caller's.
    for (const vexa_pcl_intrinsics *in :
         {static_cast<const vexa_pcl_intrinsics *>(nullptr), &given}) {
        for (const vexa::point_w w :
             {vexa::point_w::none, vexa::point_w::distance, vexa::point_w::colour}) {
            SCOPED_TRACE(std::string(in == nullptr ? "lens" : "given") + " w " +
                         std::to_string(static_cast<int>(w)));
            // Without a w value a point is x, y, z; both other forms add a fourth float, so the
            // full buffer grows from 230,400 to 307,200 floats.
            const int32_t stride = w == vexa::point_w::none ? 3 : 4;
            std::vector<float> pcl(stride * kPx);
            const int32_t n =
                w == vexa::point_w::none
                    ? vexa_frame_get_pcl(dev, pcl.data(), stride * kPx, dist.values().data(), kPx,
                                         kW, kH, in)
                    : vexa_frame_get_pcl_xyzd(dev, pcl.data(), stride * kPx, dist.values().data(),
                                              kPx, kW, kH, w == vexa::point_w::colour, in);
            ASSERT_GT(n, 0);
            pcl.resize(static_cast<size_t>(stride) * n);
            const vexa::point_cloud got =
                in == nullptr ? cam().points(dist, w) : cam().points(dist, *in, w);
            EXPECT_EQ(got.size(), static_cast<size_t>(n));
            EXPECT_EQ(got.stride(), static_cast<size_t>(stride));
            EXPECT_TRUE(same_bits(got.values(), pcl));
            // Indexing yields one whole point as a span of stride floats, so the last index must
            // give the last stride values of the C result.
            EXPECT_TRUE(same_bits(got[got.size() - 1], std::span(pcl).last(stride)));
            if (in != nullptr) {
                // The free function has no camera to take lens parameters from, so it is compared
                // only in the pass where they are given.
                EXPECT_TRUE(same_bits(vexa::points(dist, *in, w).values(), pcl));
                EXPECT_EQ(never_opened.busy, 0);
            }
        }
    }
    // No distance to project is an empty cloud, not a failure.
    EXPECT_TRUE(cam().points(vexa::image(kW, kH)).empty());
    EXPECT_TRUE(vexa::points(vexa::image(kW, kH), given, vexa::point_w::colour).empty());
}

// The open downloaded the camera's calibration package: the wrapper shows what the C query
// says, and a closed camera's query fails like every other call on it.
TEST_F(WrapperEpc, CalibrationStatusOfTheOpen) {
    const vexa_calib_status s = cam().calibration_status();
    EXPECT_EQ(s.state, VEXA_CALIB_CALIBRATED);
    EXPECT_EQ(s.reason, VEXA_CALIB_REASON_NONE);
    EXPECT_EQ(s.downloaded, 1);
    EXPECT_GT(s.num_distances, 0);
    EXPECT_FALSE(vexa::calibration_reason_text(VEXA_CALIB_REASON_NO_PACKAGE).empty());
    cam().close();
    expect_error([&] { (void)cam().calibration_status(); }, "vexa_dev_get_calib_status", 0);
}

TEST_F(WrapperEpc, FilterSettingsChangeTheDecode) {
    // One captured frame is decoded again under each setting, so a changed result comes from the
    // setting and not from the stream.
    const vexa::frame f = grab();
    const vexa::image plain = cam().distance(f);
    auto measured = [](const vexa::image &img) {
        size_t n = 0;
        // Counts values strictly between 0 and 65.3; a NaN fails both comparisons and is not
        // counted.
        for (const float d : img.values())
            n += d > 0.0f && d < 65.3f ? 1 : 0;
        return n;
    };
    ASSERT_GT(measured(plain), size_t{kPx} / 2);

    cam().enable_min_amplitude(1 << 20);  // above any amplitude: nothing is measured
    EXPECT_EQ(measured(cam().distance(f)), 0u);
    // The filter stays enabled but at 0 removes nothing. Here and below, getting the baseline back
    // bit for bit shows the setting left no trace for the next check.
    cam().enable_min_amplitude(0);
    EXPECT_TRUE(same_bits(cam().distance(f).values(), plain.values()));

    cam().enable_undistortion();
    EXPECT_FALSE(same_bits(cam().distance(f).values(), plain.values()));
    cam().disable_undistortion();
    EXPECT_TRUE(same_bits(cam().distance(f).values(), plain.values()));

    cam().enable_hdr();
    // The calculation functions take no device argument, so they show the state the decode itself
    // uses rather than what the wrapper remembers.
    EXPECT_EQ(calculationIsHDR(), 1);
    cam().disable_hdr();
    EXPECT_EQ(calculationIsHDR(), 0);

    ASSERT_EQ(calculationGetEnableDRNU(), 2);  // the open found the calibration
    cam().disable_calibration_correction();
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    EXPECT_FALSE(same_bits(cam().distance(f).values(), plain.values()));
    // Called without a set, this returns to the one the open loaded, which the bit-for-bit match
    // with the first decode confirms.
    cam().enable_calibration_correction();
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    EXPECT_TRUE(same_bits(cam().distance(f).values(), plain.values()));
    // Only this camera's set (1) is in the path prefix.
    expect_error([&] { cam().enable_calibration_correction(0); }, "vexa_filter_enable", 0);
}

// Firmware "2.0" means external modulation and calibration set 0, which the open loaded:
// enabling the correction without a set takes that one.
class WrapperEpcExternalModulation : public WrapperEpc {
protected:
    // WrapperEpc::SetUp calls this before the open, so the camera identifies itself with the
    // changed version from the start.
    vexa_sim::epc_camera_options options() const override {
        vexa_sim::epc_camera_options o;
        o.fw_version_text = "2.0";
        return o;
    }
};

TEST_F(WrapperEpcExternalModulation, CalibrationCorrectionTakesTheCamerasOwnSet) {
    // The "2.0" at the end of the product name confirms that the option reached the camera; the
    // rest of the test would mean little otherwise.
    ASSERT_EQ(cam().product(), "VX-E2-2.0");
    cam().disable_calibration_correction();
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    cam().enable_calibration_correction();
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    // The mirror image of FilterSettingsChangeTheDecode: there set 0 is the one that cannot be
    // enabled, here it is set 1.
    expect_error([&] { cam().enable_calibration_correction(1); }, "vexa_filter_enable", 0);
}

}  // namespace
