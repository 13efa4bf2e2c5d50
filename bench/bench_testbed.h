// SPDX-License-Identifier: Apache-2.0
// The virtual-camera bring-up the device benchmarks share: the process's testbed, made before
// anything touches libusb, and cameras on it that stream as fast as the host takes frames.
#pragma once

#include <libusb.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <vexa/vexa.h>

#include "sim/camera_firmware.h"
#include "sim/epc_camera.h"
#include "sim/tof_scene.h"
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

// One unpaced EPC camera looking at `scene` on the process's testbed, and the library started
// in a scratch directory (the path prefix, where the calibration lands) with nothing logged
// (the log would dominate). Made before anything touches libusb; held for the process's life.
struct epc_bench_rig {
    std::unique_ptr<vexa_sim::testbed> tb;
    std::unique_ptr<vexa_sim::virtual_camera> cam;
    libusb_context *keep_monitor = nullptr;
    std::filesystem::path dir;
    std::shared_ptr<vexa_sim::tof_scene> scene;

    epc_bench_rig(const vexa_sim::epc_camera_options &o,
                  std::shared_ptr<vexa_sim::tof_scene> looked_at, const char *log_name)
        : scene(std::move(looked_at)) {
        tb = make_testbed(&keep_monitor);
        vexa_sim::camera_options where;
        where.id = vexa_sim::epc_identity(o);
        cam = add_unpaced_camera(*tb, where);
        vexa_sim::install_epc_personality(cam->firmware(), scene, o);
        std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        std::filesystem::current_path(dir);
        vexa_init(log_name);
        vexa_log_cfg(5, 5, 5);
    }
    ~epc_bench_rig() {
        vexa_uninit();
        cam.reset();
        if (keep_monitor != nullptr) libusb_exit(keep_monitor);
        tb.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    epc_bench_rig(const epc_bench_rig &) = delete;
    epc_bench_rig &operator=(const epc_bench_rig &) = delete;
};

}  // namespace vexa_bench
