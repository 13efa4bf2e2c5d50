// SPDX-License-Identifier: Apache-2.0
// vexa-viewer: a live desktop viewer of distance, amplitude and the point cloud of a
// time-of-flight camera, with its controls. Uses the library's public API only.
#include <cstdio>
#include <string>

#include "tools/virtual_source.h"
#include "viewer/cmdline.h"
#include "viewer/viewer_app.h"

int main(int argc, char **argv) {
    std::string err;
    // --virtual runs the viewer again under vexa-sim-run and does not come back here.
    if (!vexa_tool::virtual_source_prepare(argc, argv, &err)) {
        std::fprintf(stderr, "vexa-viewer: %s\n", err.c_str());
        return vexa_viewer::kExitUsage;
    }
    vexa_viewer::viewer_options o;
    const int rc = vexa_viewer::parse_cmdline(argc, argv, &o);
    return rc == vexa_viewer::kRun ? vexa_viewer::run_viewer(o) : rc;
}
