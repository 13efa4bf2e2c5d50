// SPDX-License-Identifier: Apache-2.0
// Lifetimes of the C++ wrapper's objects against virtual cameras: the session and the cameras
// that keep the library started, a camera destroyed while it captures, moved-from cameras,
// and two cameras at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vexa/vexa.hpp>
#include "sim/frame_source.h"
#include "support/wrapper_fixture.h"

namespace {

using vexa_test::expect_error;
using vexa_test::kFrameWait;

// The two cameras send frames of different sizes, so every frame tells where it came from.
constexpr uint32_t kBytesA = 20000;
constexpr uint32_t kBytesB = 30000;

class WrapperLifetime : public vexa_test::WrapperTest {
protected:
    // A camera at bus 1, `port`, streaming test-pattern frames of `bytes` bytes.
    vexa_sim::camera_firmware &add_pattern_camera(uint8_t port, uint32_t bytes) {
        vexa_sim::camera_firmware &fw = add_camera(at(1, port, port + 10)).firmware();
        vexa_sim::test_pattern_source::options o;
        o.bytes = bytes;
        fw.set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(o));
        return fw;
    }

    vexa::camera_place place_at(uint8_t port) {
        for (const vexa::camera_place &p : lib().cameras())
            if (p.port() == port) return p;
        ADD_FAILURE() << "no camera listed at port " << int{port};
        throw std::runtime_error("camera not listed");
    }

    // The next frame, which must come from a camera sending `bytes`-byte frames and carry the
    // test pattern of its index.
    static void expect_frame(vexa::camera &cam, uint32_t bytes) {
        const std::optional<vexa::frame> f = cam.next_frame(kFrameWait);
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->raw().size(), bytes);
        EXPECT_TRUE(f->complete());
        for (uint32_t at : {0u, bytes / 2, bytes - 1})
            EXPECT_EQ(f->raw()[at], vexa_sim::test_pattern_byte(f->index(), at)) << at;
    }
};

TEST_F(WrapperLifetime, CamerasKeepTheLibraryStartedUntilTheLastOneCloses) {
    add_pattern_camera(3, kBytesA);
    vexa::camera cam = lib().open_first();
    EXPECT_THROW(vexa::library second, std::logic_error);

    lib_.reset();  // the session goes; its camera still works
    EXPECT_THROW(vexa::library again, std::logic_error);
    cam.start_capture();
    expect_frame(cam, kBytesA);

    cam.close();  // the last user: the library ends, and may start again
    EXPECT_FALSE(cam.is_open());
    lib_.emplace(vexa_test::kLogFile);
    EXPECT_EQ(lib().cameras().size(), 1u);
}

TEST_F(WrapperLifetime, CameraDestroyedWhileCapturingStopsCaptureThenCloses) {
    vexa_sim::camera_firmware &fw = add_pattern_camera(3, kBytesA);
    const vexa::camera_place where = place_at(3);
    {
        vexa::camera cam = lib().open(where);
        cam.start_capture();
        expect_frame(cam, kBytesA);
        ASSERT_TRUE(fw.streaming());
    }
    EXPECT_FALSE(fw.streaming());
    const std::string text = log();
    const size_t stop = text.find("[vexa_cap_stop] Enter");
    const size_t close = text.find("[vexa_dev_close] close vexa device");
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    EXPECT_LT(stop, close);

    // Closed for good: the same place opens and captures again.
    vexa::camera again = lib().open(where);
    again.start_capture();
    expect_frame(again, kBytesA);
    EXPECT_EQ(fw.capture_starts(), 2u);
}

TEST_F(WrapperLifetime, MovedFromCamerasAnswerAsClosedOnesAndTakeNewCameras) {
    vexa_sim::camera_firmware &fw_a = add_pattern_camera(3, kBytesA);
    vexa_sim::camera_firmware &fw_b = add_pattern_camera(4, kBytesB);
    vexa::camera a = lib().open(place_at(3));
    a.start_capture();

    vexa::camera moved(std::move(a));
    EXPECT_TRUE(moved.is_open());
    EXPECT_TRUE(moved.capturing());
    EXPECT_EQ(moved.port(), 3);
    EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the state under test
    EXPECT_FALSE(a.capturing());
    EXPECT_EQ(a.product(), "");
    ASSERT_NE(a.native_handle(), nullptr);
    EXPECT_EQ(a.native_handle()->ctx, nullptr);
    expect_error([&] { a.next_frame(std::chrono::milliseconds(0)); }, "vexa_cap_get_frame", -1);
    expect_error([&] { a.start_capture(); }, "vexa_cap_start", 0);
    expect_error([&] { a.frame_rate(); }, "vexa_param_batch_get", 0);
    a.close();
    expect_frame(moved, kBytesA);
    EXPECT_TRUE(fw_a.streaming());

    // Move assignment closes the camera it replaces.
    vexa::camera b = lib().open(place_at(4));
    b.start_capture();
    expect_frame(b, kBytesB);
    b = std::move(moved);
    EXPECT_FALSE(fw_b.streaming());
    EXPECT_TRUE(fw_a.streaming());
    expect_frame(b, kBytesA);

    // A moved-from camera takes a new one.
    a = lib().open(place_at(4));
    EXPECT_EQ(a.port(), 4);
    a.start_capture();
    expect_frame(a, kBytesB);
}

TEST_F(WrapperLifetime, TwoCamerasCaptureApartAndOneClosesAlone) {
    vexa_sim::camera_firmware &fw_a = add_pattern_camera(3, kBytesA);
    vexa_sim::camera_firmware &fw_b = add_pattern_camera(4, kBytesB);
    ASSERT_EQ(lib().cameras().size(), 2u);
    std::optional<vexa::camera> a(lib().open(place_at(3)));
    vexa::camera b = lib().open(place_at(4));
    a->start_capture();
    b.start_capture();
    for (int i = 0; i < 3; ++i) {
        expect_frame(*a, kBytesA);
        expect_frame(b, kBytesB);
    }

    a.reset();  // destroyed while both capture
    EXPECT_FALSE(fw_a.streaming());
    ASSERT_TRUE(fw_b.streaming());
    for (int i = 0; i < 3; ++i)
        expect_frame(b, kBytesB);
}

// A wait shorter than the C library's own frame wait polls; one as long takes the waiting
// call. Both end with a frame as soon as one is there.
TEST_F(WrapperLifetime, NextFrameWaitsBothWays) {
    add_pattern_camera(3, kBytesA);
    vexa::camera cam = lib().open_first();
    cam.start_capture();
    std::optional<vexa::frame> polled;
    for (auto until = std::chrono::steady_clock::now() + kFrameWait;
         !polled && std::chrono::steady_clock::now() < until;)
        polled = cam.next_frame(std::chrono::milliseconds(50));
    ASSERT_TRUE(polled.has_value());
    const std::optional<vexa::frame> waited = cam.next_frame(kFrameWait);
    ASSERT_TRUE(waited.has_value());
    EXPECT_NE(waited->index(), polled->index());
    EXPECT_EQ(waited->raw().size(), kBytesA);
}

// A camera that captures but sends nothing: the limit ends the wait with no frame.
TEST_F(WrapperLifetime, NextFrameGivesUpAtItsLimit) {
    vexa_sim::camera_firmware &fw = add_pattern_camera(3, kBytesA);
    vexa::camera cam = lib().open_first();
    fw.fault_bulk_hang(-1);
    cam.start_capture();
    EXPECT_FALSE(cam.next_frame(std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(cam.next_frame(std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(cam.capturing());
    fw.fault_clear();
}

}  // namespace
