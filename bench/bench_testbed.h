// SPDX-License-Identifier: Apache-2.0
// The virtual-camera bring-up the device benchmarks share: the process's testbed, made before
// anything touches libusb, and cameras on it that stream as fast as the host takes frames.
#pragma once

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/camera_firmware.h"
#include "sim/usbfs.h"
#include "sim/virtual_camera.h"

namespace vexa_bench {

// The testbed; aborts the benchmark when it cannot be made. keep_monitor receives a libusb
// context that the caller holds for the process's life: libusb shares one hotplug monitor
// among its contexts and closes it with the last one (see tests/support/camera_fixture.h).
inline std::unique_ptr<vexa_sim::testbed> make_testbed(libusb_context **keep_monitor) {
    std::string error;
    auto tb = vexa_sim::testbed::create(&error);
    if (tb == nullptr) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        std::abort();
    }
    libusb_init(keep_monitor);
    return tb;
}

// A camera at `where` whose stream is unpaced and ignores the host's frame-rate parameter.
inline std::unique_ptr<vexa_sim::virtual_camera> add_unpaced_camera(
    vexa_sim::testbed &tb, const vexa_sim::camera_options &where) {
    std::string error;
    auto cam = vexa_sim::virtual_camera::create(tb, where, &error);
    if (cam == nullptr) {
        std::fprintf(stderr, "camera: %s\n", error.c_str());
        std::abort();
    }
    vexa_sim::stream_options so;
    so.fps = 0;
    so.follow_frame_rate_param = false;
    cam->firmware().set_stream_options(so);
    return cam;
}

}  // namespace vexa_bench
