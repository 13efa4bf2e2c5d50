// SPDX-License-Identifier: Apache-2.0
// Opening the camera a command names.
#include "source.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <vexa/vexa_access.h>
#include <vexa/vexa_driver.h>

namespace vexa_tool {

namespace {

// How long a failed camera that is still listed is looked for before it counts as present:
// 20 looks 50 ms apart, a second in all.
constexpr int32_t kGoneLooks = 20;
// Times kGoneLooks this bounds how long source_gone can hold up a command whose camera failed but
// is still listed: 20 x 50 ms = 1 s.
constexpr std::chrono::milliseconds kGoneLookGap{50};

// The listed camera at BUS-PORT, or none.
std::optional<vexa::camera_place> find_place(const std::vector<vexa::camera_place> &found,
                                             const std::string &text) {
    const size_t dash = text.find('-');
    int64_t bus = 0;
    int64_t port = 0;
    // The dash test comes first, so nothing is parsed when there is none. Bus and port are held to
    // 0 to 255, the range of the uint8_t values place_text prints. A malformed text ends here as a
    // usage error, while a well-formed place with no camera gives nullopt, which open_source
    // reports as a missing camera.
    if (dash == std::string::npos || !parse_integer(text.substr(0, dash), 0, 255, bus) ||
        !parse_integer(text.substr(dash + 1), 0, 255, port))
        fail(kExitUsage,
             "--camera wants BUS-PORT as `vexa list` prints it (e.g. 1-3), not '" + text + "'");
    for (const auto &p : found)
        if (p.bus() == bus && p.port() == port) return p;
    return std::nullopt;
}

}  // namespace

void add_source_options(CLI::App *cmd, source_options &o) {
    auto *camera = cmd->add_option("--camera", o.camera,
                                   "the camera at BUS-PORT as `vexa list` prints it (default: the "
                                   "first camera found)");
    camera->type_name("BUS-PORT")->group("Source");
    auto *virt = cmd->add_flag("--virtual", o.virtual_camera,
                               "use a virtual camera looking at the synthetic scene instead of "
                               "hardware (the tool runs itself under vexa-sim-run)");
    virt->group("Source");
    cmd->add_option("--virtual-flash-dir", o.virtual_flash_dir,
                    "with --virtual: where the virtual camera's flash is kept between runs "
                    "(default ~/.local/state/vexa/virtual-flash)")
        ->type_name("DIR")
        ->group("Source");
    auto *replay =
        cmd->add_option("--replay", o.replay, "play a recording (vexa record) instead of a camera");
    // With excludes, CLI11 rejects a command line naming both --replay and --camera, so
    // open_source need not choose between them.
    replay->type_name("FILE")->group("Source")->excludes(camera);
    cmd->add_option("--calib-dir", o.calib_dir,
                    "where the camera's calibration files are kept and downloaded to (default: "
                    "$XDG_CACHE_HOME/vexa/ or ~/.cache/vexa/)")
        ->type_name("DIR")
        ->group("Source");
}

// std::to_string takes the uint8_t values as integers, so bus 1 and port 3 give "1-3" and not two
// raw characters. find_place reads the same form back.
std::string place_text(uint8_t bus, uint8_t port) {
    return std::to_string(bus) + "-" + std::to_string(port);
}

std::string default_calib_dir() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    // Only an absolute path counts: an unset, empty or relative variable falls through to HOME,
    // and that one to "./". XDG_CACHE_HOME=/tmp/c gives "/tmp/c/vexa/".
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/vexa/";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/vexa/";
    return "./";
}

void use_calib_dir(vexa::library &lib, const std::string &calib_dir) {
    // dir is not empty after this, as default_calib_dir returns at least "./"; the call of back()
    // below relies on that.
    std::string dir = calib_dir.empty() ? default_calib_dir() : calib_dir;
    if (dir.back() != '/') dir += '/';
    try {
        lib.set_path_prefix(dir);
    } catch (const vexa::error &) {
        // Turned into a file error here, because a vexa::error that reaches tool_main is reported
        // as a failed camera request with kExitTransfer.
        fail(kExitFile, "cannot create the calibration directory " + dir);
    }
}

vexa::camera open_source(vexa::library &lib, const source_options &o) {
    // A recording is handled before the cameras are listed, so a replay works with no camera
    // attached.
    if (!o.replay.empty()) {
#if __has_include(<vexa/vexa_record.hpp>)
        // With an error_code a missing or unreachable path gives false instead of an exception,
        // and a directory is refused too. The check precedes use_calib_dir, so a mistyped name
        // creates no calibration directory.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(o.replay, ec))
            fail(kExitFile, "cannot read the recording " + o.replay);
        use_calib_dir(lib, o.calib_dir);
        try {
            return lib.open_recording(o.replay);
        } catch (const vexa::error &e) {
            fail(kExitFile, o.replay + " is not a recording that can be played (" + e.what() + ")");
        }
#else
        fail(kExitUsage, "--replay is not available in this build");
#endif
    }

    // Listed once: the camera is chosen from the same list that the "found:" message prints.
    const std::vector<vexa::camera_place> found = lib.cameras();
    std::optional<vexa::camera_place> where;
    if (!o.camera.empty()) {
        where = find_place(found, o.camera);
        if (!where) {
            std::string listed;
            // Joins the places with commas, e.g. "1-3, 2-1"; the text stays empty when no camera
            // was listed, which selects the other message below.
            for (const auto &p : found)
                listed += (listed.empty() ? "" : ", ") + place_text(p.bus(), p.port());
            fail(kExitNoCamera,
                 "no camera at " + o.camera +
                     (listed.empty() ? " (no camera found)" : " (found: " + listed + ")"));
        }
    } else if (found.empty()) {
        fail(kExitNoCamera, "no camera found");
    } else {
        where = found.front();
    }
    // Comes after the choice of a place, so a run that finds no camera leaves no directory behind.
    use_calib_dir(lib, o.calib_dir);
    try {
        // where holds a value on each path to this line, since the branches without a camera end
        // in fail.
        return lib.open(*where);
    } catch (const vexa::error &) {
        // Asked on this thread right after the failed open, which left the note here.
        char advice[VEXA_ACCESS_ADVICE_BYTES];
        // A nonzero result means the open was denied, and the advice becomes the whole message.
        // Other failures go on to the general one below.
        if (vexa_dev_open_denied(advice, static_cast<int32_t>(sizeof advice)) != 0)
            fail(kExitNoPermission, advice);
        fail(kExitOpen, "cannot open the camera at " + place_text(where->bus(), where->port()) +
                            " (in use by another program, or it does not answer)");
    }
}

std::string source_text(const vexa::camera &cam, const source_options &o) {
    if (!o.replay.empty()) return "recording " + o.replay;
    return "camera " + std::string(cam.product()) + " at " + place_text(cam.bus(), cam.port());
}

bool source_gone(const vexa::library &lib, const vexa::camera &cam, const source_options &o) {
    if (!o.replay.empty()) return false;
    // Takes a new listing at each call; a match of bus and port is enough to count the camera as
    // present.
    const auto listed = [&] {
        const auto found = lib.cameras();
        return std::any_of(found.begin(), found.end(), [&cam](const vexa::camera_place &p) {
            return p.bus() == cam.bus() && p.port() == cam.port();
        });
    };
    // An unplug fails the transfers as soon as the device node goes, which can be a moment
    // before the bus listing drops the device: a camera still listed is looked for again
    // for a little while before the failure counts as the camera's own.
    for (int32_t look = 0; look < kGoneLooks; ++look) {
        // Looks before it sleeps, so a camera that has already left the list costs no wait.
        if (!listed()) return true;
        std::this_thread::sleep_for(kGoneLookGap);
    }
    // One more look after the last sleep, about a second after the first, so that the final gap
    // counts too.
    return !listed();
}

camera_session open_session(const global_options &g, const source_options &o) {
    camera_session s;
    // The library must exist before open_source can use it. It sits behind a unique_ptr, so its
    // address stays the same when the session is moved to the caller.
    s.lib = start_library(g);
    s.cam.emplace(open_source(*s.lib, o));
    return s;
}

const char *speed_text(uint8_t speed) {
    // The cases follow libusb's speed codes; 0 and codes above 4 give "unknown". The texts are
    // string literals, so the caller has nothing to free.
    switch (speed) {
        case 1:
            return "low (1.5 Mbit/s)";
        case 2:
            return "full (12 Mbit/s)";
        case 3:
            return "high (480 Mbit/s)";
        case 4:
            return "super (5 Gbit/s)";
        default:
            return "unknown";
    }
}

bool is_epc(const vexa::camera &cam) {
    const vexa_driver *drv = vexa_drv_find(cam.native_handle());
    // The driver is recognised by the address of its operation table, not by a product name. A
    // handle with no driver found counts as not EPC.
    return drv != nullptr && drv->ops == &g_vexa_driver_op_epc;
}

}  // namespace vexa_tool
