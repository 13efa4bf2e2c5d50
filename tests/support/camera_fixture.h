// SPDX-License-Identifier: Apache-2.0
// Device-test fixtures: a umockdev testbed with virtual cameras behind the real libusb
// (TestbedTest), the same under the library started as LibraryTest starts it (CameraTest:
// fresh directory, every log line kept), and helpers to read what the camera received.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/virtual_camera.h"
#include "support/library_fixture.h"

namespace vexa_test {

// The testbed alone: a fixture that starts the library itself (through WithLibrary, or the
// C++ wrapper's session) ends it before TearDown runs, since the library ends before its
// cameras go.
class TestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The testbed must exist before libusb or any thread touches /sys and /dev.
        std::string error;
        testbed_ = vexa_sim::testbed::create(&error);
        ASSERT_NE(testbed_, nullptr) << error;
        // libusb shares one hotplug monitor among its contexts and closes it with the last
        // one. The library creates and ends contexts all the time (listing, every open and
        // reopen, every candidate a reconnect tries); a monitor closed while the testbed sends
        // a plug event makes umockdev's sender abort the process. One context held for the
        // whole case keeps it open, so cases may plug and unplug at any moment, also under
        // the library's hotplug watcher (whose own context holds the monitor only while
        // something listens) and with either of its methods. A case leaves no registration
        // and no reconnecting camera behind: the watcher must have ended before this context
        // and the testbed go.
        ASSERT_EQ(libusb_init(&keep_monitor_), 0);
    }

    void TearDown() override {
        cameras_.clear();
        if (keep_monitor_ != nullptr) libusb_exit(keep_monitor_);
        testbed_.reset();
    }

    // Adds a camera; the test fails at once if the testbed refuses it.
    vexa_sim::virtual_camera &add_camera(const vexa_sim::camera_options &o = {}) {
        std::string error;
        auto cam = vexa_sim::virtual_camera::create(*testbed_, o, &error);
        EXPECT_NE(cam, nullptr) << error;
        if (cam == nullptr) std::abort();
        if (free_running_) {
            vexa_sim::stream_options so = cam->firmware().stream_opts();
            so.fps = 0;
            cam->firmware().set_stream_options(so);
        }
        cameras_.push_back(std::move(cam));
        return *cameras_.back();
    }

    static vexa_sim::camera_options at(uint8_t bus, uint8_t port, uint8_t addr,
                                       bool high_speed = true) {
        vexa_sim::camera_options o;
        o.bus = bus;
        o.port = port;
        o.addr = addr;
        o.high_speed = high_speed;
        return o;
    }

    // Cameras added from now on stream as fast as the host takes frames until the host sets
    // a frame rate (the speed these tests were written for); a case about the camera's own
    // pacing turns it off before adding its camera.
    bool free_running_ = true;
    std::unique_ptr<vexa_sim::testbed> testbed_;
    std::vector<std::unique_ptr<vexa_sim::virtual_camera>> cameras_;
    libusb_context *keep_monitor_ = nullptr;
};

// The testbed under the library: started after the testbed, ended before it.
class CameraTest : public WithLibrary<TestbedTest> {};

// Control requests the camera received other than status requests.
inline std::vector<vexa_sim::control_record> commands(const vexa_sim::camera_firmware &fw) {
    std::vector<vexa_sim::control_record> out;
    for (const auto &r : fw.requests())
        if (r.request != 0xB0) out.push_back(r);
    return out;
}

inline size_t status_requests(const vexa_sim::camera_firmware &fw) {
    size_t n = 0;
    for (const auto &r : fw.requests())
        n += r.request == 0xB0 ? 1 : 0;
    return n;
}

}  // namespace vexa_test
