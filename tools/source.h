// SPDX-License-Identifier: Apache-2.0
// Where a camera command gets its camera: the first camera found, the camera at a place
// (--camera BUS-PORT, as `vexa list` prints it), a virtual camera (--virtual: the tool runs
// itself again under the virtual-camera runner before parsing, see main.cpp) or a recording
// (--replay FILE).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vexa/vexa.hpp>
#include "cli.h"

namespace vexa_tool {

struct source_options {
    std::string camera;  // BUS-PORT, empty: the first camera found
    // Seen only by --help: virtual_source_prepare takes these before parsing.
    bool virtual_camera = false;
    std::string virtual_flash_dir;
    std::string replay;     // a recording, empty: a camera
    std::string calib_dir;  // path prefix for calibration files; empty: the tool's cache
};

// Adds the source options to a camera command.
void add_source_options(CLI::App *cmd, source_options &o);

// The place of a camera as the tool prints and takes it: "BUS-PORT".
std::string place_text(uint8_t bus, uint8_t port);

// The default directory of calibration files: $XDG_CACHE_HOME/vexa/, else ~/.cache/vexa/,
// else ./ (with the trailing '/').
std::string default_calib_dir();

// Sets the path prefix to calib_dir (or the default) and creates it: done only once a camera
// is to be opened. Fails with 5 when the directory cannot be made.
void use_calib_dir(vexa::library &lib, const std::string &calib_dir);

// Sets the path prefix of the session (calib_dir or the default) and opens the camera the
// options name. Fails (tool_error) with 3 when there is none, 7 when its node may not be
// opened (with the advice), 4 when the open fails otherwise, 5 for a recording that cannot
// be read.
vexa::camera open_source(vexa::library &lib, const source_options &o);

// One line naming the opened source, e.g. "camera VX-E2-1.5 at 1-3" or "recording F".
std::string source_text(const vexa::camera &cam, const source_options &o);

// Whether the camera the options name is still on the bus (false for a recording: it cannot
// be unplugged). For telling an unplug from another capture failure.
bool source_gone(const vexa::library &lib, const vexa::camera &cam, const source_options &o);

// The library and the camera of one command; the camera closes first.
struct camera_session {
    std::unique_ptr<vexa::library> lib;
    std::optional<vexa::camera> cam;
};
camera_session open_session(const global_options &g, const source_options &o);

// libusb's speed code as text ("high (480 Mbit/s)").
const char *speed_text(uint8_t speed);

// The camera's chip driver is the EPC one (temperatures, lens parameters, calibration).
bool is_epc(const vexa::camera &cam);

}  // namespace vexa_tool
