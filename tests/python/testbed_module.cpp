// SPDX-License-Identifier: Apache-2.0
// vexa_testbed: virtual cameras in the Python process that runs the tests, for the cases that
// drive the cameras themselves (unplug, frame sources of a known content). The interpreter
// must run under the umockdev preload (LD_PRELOAD), and start() must come before anything
// touches libusb.
#include <pybind11/pybind11.h>

#include <libusb.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/epc_camera.h"
#include "sim/frame_source.h"
#include "sim/virtual_camera.h"

namespace py = pybind11;

namespace {

struct bench {
    std::unique_ptr<vexa_sim::testbed> tb;
    libusb_context *keep_monitor = nullptr;
    std::shared_ptr<vexa_sim::tof_scene> scene;
    std::vector<std::unique_ptr<vexa_sim::virtual_camera>> cameras;
};

// Ends the stream after `limit` frames of `inner` (the camera then sends nothing until the
// next capture start).
class limited_source final : public vexa_sim::frame_source {
public:
    limited_source(std::unique_ptr<vexa_sim::frame_source> inner, uint32_t limit)
        : inner_(std::move(inner)), limit_(limit) {}
    bool next(uint32_t index, vexa_sim::sim_frame &out) override {
        return index < limit_ && inner_->next(index, out);
    }

private:
    std::unique_ptr<vexa_sim::frame_source> inner_;
    uint32_t limit_;
};

bench &the() {
    static bench b;
    return b;
}

void start() {
    bench &b = the();
    if (b.tb) return;
    std::string error;
    b.tb = vexa_sim::testbed::create(&error);
    if (!b.tb) throw std::runtime_error("no virtual USB bus: " + error);
    // libusb closes its shared hotplug monitor with its last context; the library makes and
    // ends contexts all the time, and a monitor closed during a plug event aborts umockdev.
    if (libusb_init(&b.keep_monitor) != 0) throw std::runtime_error("libusb_init failed");
}

// Adds a camera at bus 1, `port`: "epc" (the EPC personality on the demo scene) or "pattern"
// (test-pattern frames of `pattern_bytes`), streaming at most `frames` frames per capture
// when that is 0 or more. Returns its index.
std::size_t add_camera(const std::string &product, int port, int fps, int pattern_bytes,
                       int frames) {
    bench &b = the();
    if (!b.tb) start();
    vexa_sim::camera_options co;
    co.port = static_cast<uint8_t>(port);
    co.addr = static_cast<uint8_t>(port + 10);
    vexa_sim::epc_camera_options eo;
    const bool epc = product == "epc";
    if (epc) co.id = vexa_sim::epc_identity(eo);
    std::string error;
    auto cam = vexa_sim::virtual_camera::create(*b.tb, co, &error);
    if (!cam) throw std::runtime_error("no virtual camera: " + error);
    if (epc) {
        if (!b.scene) b.scene = vexa_sim::demo_scene();
        vexa_sim::install_epc_personality(cam->firmware(), b.scene, eo);
    } else {
        vexa_sim::test_pattern_source::options po;
        po.bytes = static_cast<uint32_t>(pattern_bytes);
        cam->firmware().set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(po));
    }
    if (frames >= 0) {
        std::unique_ptr<vexa_sim::frame_source> inner =
            epc ? std::unique_ptr<vexa_sim::frame_source>(
                      vexa_sim::epc_stream(cam->firmware(), b.scene, eo))
                : std::make_unique<vexa_sim::test_pattern_source>();
        cam->firmware().set_frame_source(
            std::make_unique<limited_source>(std::move(inner), static_cast<uint32_t>(frames)));
    }
    vexa_sim::stream_options so = cam->firmware().stream_opts();
    so.fps = static_cast<uint32_t>(fps);
    cam->firmware().set_stream_options(so);
    b.cameras.push_back(std::move(cam));
    return b.cameras.size() - 1;
}

void unplug(std::size_t i) {
    the().cameras.at(i)->unplug();
}
void remove_camera(std::size_t i) {
    the().cameras.at(i).reset();
}

void stop() {
    bench &b = the();
    b.cameras.clear();
    if (b.keep_monitor != nullptr) libusb_exit(b.keep_monitor);
    b.keep_monitor = nullptr;
    b.tb.reset();
}

}  // namespace

PYBIND11_MODULE(vexa_testbed, m) {
    m.doc() = "Virtual cameras inside the test process (tests only).";
    m.def("start", &start, "Creates the virtual USB bus; before anything touches libusb.");
    m.def("add_camera", &add_camera, py::arg("product") = "epc", py::arg("port") = 3,
          py::arg("fps") = 30, py::arg("pattern_bytes") = 320 * 240 * 2, py::arg("frames") = -1,
          py::call_guard<py::gil_scoped_release>());
    m.def("unplug", &unplug, py::call_guard<py::gil_scoped_release>());
    m.def("remove", &remove_camera, py::call_guard<py::gil_scoped_release>());
    m.def("stop", &stop, "Removes the cameras and the bus; after the library has ended.",
          py::call_guard<py::gil_scoped_release>());
}
