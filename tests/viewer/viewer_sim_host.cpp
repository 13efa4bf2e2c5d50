// SPDX-License-Identifier: Apache-2.0
// The viewer in a process that hosts one virtual EPC camera on the banded scene (bands at
// 0.8, 1.9, 3.3 and 6.1 m), for the viewer's tests and benchmark. After the session it checks
// that the settings the script made reached the camera's parameter record.
//   viewer_sim_host [--expect-write ID:VALUE]... -- VIEWER OPTIONS
#include <dlfcn.h>
#include <algorithm>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/epc_camera.h"
#include "sim/usbfs.h"
#include "sim/virtual_camera.h"
#include "viewer/cmdline.h"
#include "viewer/viewer_app.h"

namespace {

// A little-endian value the host wrote into a parameter, as the record keeps it.
bool written(const vexa_sim::camera_firmware &fw, unsigned id, unsigned long value) {
    for (const auto &w : fw.param_writes()) {
        if (w.id != id) continue;
        unsigned long v = 0;
        for (std::size_t i = std::min<std::size_t>(w.len, 8); i-- > 0;)
            v = (v << 8) | w.value[i];
        if (v == value) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<unsigned, unsigned long>> expect;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        unsigned id = 0;
        unsigned long value = 0;
        if (std::strcmp(argv[first], "--expect-write") != 0 || first + 1 >= argc ||
            std::sscanf(argv[++first], "%u:%lu", &id, &value) != 2) {
            std::fprintf(stderr, "usage: viewer_sim_host [--expect-write ID:VALUE]... -- ...\n");
            return 2;
        }
        expect.emplace_back(id, value);
    }
    vexa_viewer::viewer_options o;
    // The viewer's options follow "--"; argv[first] stands in for the program name.
    const int rc = vexa_viewer::parse_cmdline(argc - first, argv + first, &o);
    if (rc != vexa_viewer::kRun) return rc;

    // Mesa's software driver keeps a few allocations in its globals to the end, but unloads
    // itself when the window closes: LeakSanitizer then finds them unreachable and fails
    // the session. Held loaded here, they stay reachable. Nothing is held when it is missing.
    dlopen(VEXA_MESA_SWRAST, RTLD_NOW | RTLD_NODELETE);

    std::string err;
    // The testbed exists before any thread: it redirects /sys and /dev for the process.
    const auto tb = vexa_sim::testbed::create(&err);
    if (!tb) {
        std::fprintf(stderr, "viewer_sim_host: %s\n", err.c_str());
        return 1;
    }
    const auto scene = vexa_sim::banded_scene();
    const vexa_sim::epc_camera_options epc;
    vexa_sim::camera_options co;
    co.id = vexa_sim::epc_identity(epc);
    auto cam = vexa_sim::virtual_camera::create(*tb, co, &err);
    if (!cam) {
        std::fprintf(stderr, "viewer_sim_host: %s\n", err.c_str());
        return 1;
    }
    vexa_sim::install_epc_personality(cam->firmware(), scene, epc);
    const int viewer_rc = vexa_viewer::run_viewer(o);
    for (const auto &[id, value] : expect)
        if (!written(cam->firmware(), id, value)) {
            std::fprintf(stderr, "viewer_sim_host: parameter %u was never set to %lu\n", id, value);
            return viewer_rc != 0 ? viewer_rc : 1;
        }
    return viewer_rc;
}
