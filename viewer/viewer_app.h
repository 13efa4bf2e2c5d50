// SPDX-License-Identifier: Apache-2.0
// The viewer's window: GLFW, OpenGL 3.3 core and Dear ImGui around the capture worker.
#pragma once

#include <string>

#include "viewer/capture_worker.h"
#include "viewer/gl_views.h"

namespace vexa_viewer {

struct viewer_options {
    worker_options worker;
    std::string script_path;  ///< a scripted session; empty: interactive
    int width_px = 1280;
    int height_px = 800;
    cloud_renderer renderer = cloud_renderer::automatic;
};

// Runs the window until it is closed or the script quits. Returns 0, or 1 when the window
// cannot be opened or a script step fails (the reason on standard error).
int run_viewer(const viewer_options &options);

}  // namespace vexa_viewer
