// SPDX-License-Identifier: Apache-2.0
// The viewer's command line.
#include "viewer/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <vexa/vexa_info.h>

namespace vexa_viewer {

namespace {

// Turns the command line into viewer_options and decides whether the program runs or ends at once.
// parse_cmdline fills in the default calibration directory, then walks the arguments once from
// left to right, so a repeated option with a value overwrites the earlier one. The first wrong
// option stops the walk through usage_error, and fields written before it keep their new values.
constexpr const char *kUsage =
    "usage: vexa-viewer [--virtual [--virtual-flash-dir DIR]] [--replay FILE] [--script FILE] "
    "[--range MIN MAX]\n"
    "                   [--size WxH] [--cloud-renderer auto|gl|cpu] [--calib-dir DIR]\n"
    "                   [--log FILE]\n"
    "\n"
    "Shows the first camera found (any other from the Source panel), the virtual camera\n"
    "(--virtual) or a recording (--replay FILE): false-colour distance, amplitude and the\n"
    "3-D point cloud, with the camera's settings, statistics, recording and snapshots.\n"
    "  --virtual       run with one virtual EPC camera (through vexa-sim-run)\n"
    "  --script FILE   run a scripted session (see the viewer's documentation) and exit\n"
    "  --range MIN MAX distance colour range in metres (default 0.3 4)\n"
    "  --size WxH      window size in pixels (default 1280x800)\n"
    "  --cloud-renderer  draw the 3-D points with OpenGL, or on the CPU (the default on\n"
    "                  a software OpenGL such as Mesa's llvmpipe)\n"
    "  --calib-dir DIR where calibration files are kept (default ~/.cache/vexa/)\n"
    "  --log FILE      keep the library's log in FILE\n";

// Returns the exit status so that parse_cmdline can report and leave in one statement.
int usage_error(const std::string &msg) {
    std::fprintf(stderr, "vexa-viewer: %s\n%s", msg.c_str(), kUsage);
    return kExitUsage;
}

// An empty variable counts as unset. With no XDG_CACHE_HOME and HOME=/home/u the result is
// /home/u/.cache/vexa/; the last resort is the current directory. Each result ends with '/'
// because file names are appended to it directly.
std::string default_calib_dir() {
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/vexa/";
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.cache/vexa/";
    return "./";
}

// The whole text has to be a number: "0.5" passes, while "0.5m" and "" fail. *out is written even
// on failure.
bool parse_float(const char *text, float *out) {
    char *end = nullptr;
    *out = std::strtof(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int parse_cmdline(int argc, char **argv, viewer_options *out) {
    viewer_options &o = *out;
    o.worker.calib_dir = default_calib_dir();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Only tells that another argument follows, not what it looks like: "--log --size" takes
        // "--size" as the file name. An option that lacks its value matches no branch and ends in
        // the last usage error.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("vexa-viewer %s\n", vexa_version(nullptr, nullptr, nullptr));
            return kExitOk;
        }
        if (arg == "--replay" && has_value) {
            o.worker.replay_path = argv[++i];
        } else if (arg == "--script" && has_value) {
            o.script_path = argv[++i];
        } else if (arg == "--calib-dir" && has_value) {
            o.worker.calib_dir = argv[++i];
            if (o.worker.calib_dir.back() != '/') o.worker.calib_dir += '/';
        } else if (arg == "--cloud-renderer" && has_value) {
            // "auto" passes the tests without writing o.renderer.
            const std::string_view r = argv[++i];
            if (r == "gl") {
                o.renderer = cloud_renderer::gl;
            } else if (r == "cpu") {
                o.renderer = cloud_renderer::cpu;
            } else if (r != "auto") {
                return usage_error("--cloud-renderer takes auto, gl or cpu");
            }
        } else if (arg == "--log" && has_value) {
            o.worker.log_file = argv[++i];
        } else if (arg == "--range" && i + 2 < argc) {
            // The bounds are compared only after both have parsed. Equal bounds such as "2 2" are
            // refused, as they would span no range.
            if (!parse_float(argv[i + 1], &o.worker.range_min_m) ||
                !parse_float(argv[i + 2], &o.worker.range_max_m) ||
                o.worker.range_min_m >= o.worker.range_max_m)
                return usage_error("--range takes two increasing distances in metres");
            // Steps over both values; the loop's own ++i then reaches the next option.
            i += 2;
        } else if (arg == "--size" && has_value) {
            // sscanf must fill both numbers before they are compared: "1280" alone yields one and
            // is refused.
            if (std::sscanf(argv[++i], "%dx%d", &o.width_px, &o.height_px) != 2 ||
                o.width_px < 320 || o.height_px < 240)
                return usage_error("--size takes WIDTHxHEIGHT, at least 320x240");
        } else {
            return usage_error("unknown or incomplete option " + std::string(arg));
        }
    }
    return kRun;
}

}  // namespace vexa_viewer
