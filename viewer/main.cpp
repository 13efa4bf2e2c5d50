// SPDX-License-Identifier: Apache-2.0
// vexa-viewer: a live desktop viewer of distance, amplitude and the point cloud of a
// time-of-flight camera, with its controls. Uses the library's public API only.
#include "viewer/cmdline.h"
#include "viewer/viewer_app.h"

int main(int argc, char **argv) {
    vexa_viewer::viewer_options o;
    const int rc = vexa_viewer::parse_cmdline(argc, argv, &o);
    return rc == vexa_viewer::kRun ? vexa_viewer::run_viewer(o) : rc;
}
