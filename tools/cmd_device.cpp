// SPDX-License-Identifier: Apache-2.0
// The vexa tool's commands that describe cameras: list, info and calib.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <vexa/vexa_calibration.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include "cli.h"
#include "json.h"
#include "source.h"

namespace vexa_tool {

namespace {

// Upper limit on the wait for the single frame that sensor_temperature_c() needs. If no frame
// comes within it, info still succeeds and reports the temperature as unknown, or null in JSON.
constexpr std::chrono::milliseconds kFrameWait{5000};

// Pads to at least four hex digits but never cuts: 0x12 becomes "0x0012" and 0x12345 stays
// "0x12345". The longest result, ten characters and the terminator, fits the buffer.
std::string hex16(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

// Two lower-case digits for each byte, in buffer order and without separators, so {0x0a, 0xff}
// gives "0aff". An empty vector gives an empty string.
std::string hex_bytes(const std::vector<uint8_t> &bytes) {
    std::string out;
    char b[4];
    for (const uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

// Reads the 16-bit little-endian word number i, counted in words and not bytes: for {0x34, 0x12}
// word 0 is 0x1234. The test is on the higher of the two byte indexes, so a buffer that ends
// early, even in the middle of a word, yields 0 instead of a read past its end.
uint16_t word(const std::vector<uint8_t> &v, size_t i) {
    return i * 2 + 1 < v.size() ? static_cast<uint16_t>(v[i * 2] | (v[i * 2 + 1] << 8)) : 0;
}

// --- list ----------------------------------------------------------------------------------

struct list_options {
    bool json = false;
    std::string calib_dir;
};

// Builds the JSON text and the plain lines in one pass over the cameras found. The exit code is
// kExitOk even when there are no cameras or some of them cannot be opened; such cases show only in
// the output.
int run_list(const global_options &g, const list_options &o) {
    const auto lib = start_library(g);
    json_writer j;
    j.begin_array();
    const auto found = lib->cameras();
    // Has to come before the loop, because the cameras are opened there. With no camera found
    // nothing is opened and the directory is left alone.
    if (!found.empty()) use_calib_dir(*lib, o.calib_dir);
    for (const auto &p : found) {
        const std::string place = place_text(p.bus(), p.port());
        std::string product;
        std::string firmware;
        std::string note;
        // The try block sits inside the loop so that one camera that fails does not end the
        // listing. cam is destroyed at the end of the block, before the next camera is opened.
        try {
            // The identification is read at open: the listed record holds only the place.
            vexa::camera cam = lib->open(p);
            product = cam.product();
            firmware = hex16(cam.firmware_version());
        } catch (const vexa::error &) {
            // A non-empty note is the mark of failure for the output below. It outranks product,
            // which may already be filled if the error came after that line.
            note = "cannot be opened (in use, or no permission)";
        }
        if (o.json) {
            j.begin_object()
                .value("place", place)
                .value("bus", int64_t{p.bus()})
                .value("port", int64_t{p.port()})
                .value("address", int64_t{p.address()})
                .value("speed", speed_text(p.speed()));
            // Both branches write the product and firmware_version keys, as null on failure, so a
            // consumer can rely on them; error appears only for a camera that failed.
            if (note.empty()) {
                j.value("product", product).value("firmware_version", firmware);
            } else {
                j.null("product").null("firmware_version").value("error", note);
            }
            j.end_object();
        } else if (note.empty()) {
            std::printf("%-7s %-18s %-16s firmware %s\n", place.c_str(), speed_text(p.speed()),
                        product.c_str(), firmware.c_str());
        } else {
            std::printf("%-7s %-18s %s\n", place.c_str(), speed_text(p.speed()), note.c_str());
        }
    }
    // The array is opened and closed in text mode as well, where it is simply not printed. With
    // --json and no camera the output is therefore an empty array and not the "no camera found"
    // line.
    j.end_array();
    if (o.json) {
        std::printf("%s\n", j.text().c_str());
    } else if (found.empty()) {
        std::printf("no camera found\n");
    }
    return kExitOk;
}

// --- info ----------------------------------------------------------------------------------

struct info_options {
    source_options src;
    bool json = false;
};

// p holds meaningful numbers only while present is true; otherwise it must not be printed.
struct lens_facts {
    bool present = false;
    vexa_lens_param p{};
};

// Asks the driver behind the camera's native handle, since the values come from an optional entry
// in its operations table. Each pointer is tested before the next one is followed, and the entry
// is called only for cameras that is_epc() accepts. Only a return of exactly 1 counts as success.
// The size passed in is fixed at 320 x 240.
lens_facts lens_of(const vexa::camera &cam) {
    lens_facts l;
    vexa_driver *drv = vexa_drv_find(cam.native_handle());
    if (drv != nullptr && drv->ops != nullptr && drv->ops->lens_param_get != nullptr && is_epc(cam))
        l.present = drv->ops->lens_param_get(drv, &l.p, 320, 240) == 1;
    return l;
}

// The sensor temperature rides in every frame's header: one frame is captured for it.
std::optional<double> sensor_temperature_c(vexa::camera &cam) {
    // Other cameras are turned away before the capture starts, so for them this function has no
    // effect on the device.
    if (!is_epc(cam)) return std::nullopt;
    try {
        cam.start_capture();
        const auto f = cam.next_frame(kFrameWait);
        // Capture is stopped before the frame is tested, so a wait that ran out also leaves the
        // camera stopped.
        cam.stop_capture();
        if (!f) return std::nullopt;
        // The call takes no camera or frame argument, so it has to follow the next_frame() whose
        // header it reports on. The raw value is in tenths of a degree: 253 becomes 25.3.
        return temperatureGetTemperatureByFrameHeader() / 10.0;
    } catch (const vexa::error &) {
        return std::nullopt;
    }
}

// Queries the camera first and prints afterwards, so an exception from the reads at the top leaves
// no partial report on stdout. The temperature comes last among them because it is the one that
// starts a capture; the parameter reads are over by then.
int run_info(const global_options &g, const info_options &o) {
    camera_session s = open_session(g, o.src);
    vexa::camera &cam = *s.cam;
    const auto version = cam.version();
    // Raw bytes, decoded later with word(): words 0, 1 and 2 are the part version, chip id and
    // wafer id. All three need six bytes; a word beyond the end prints as 0x0000.
    const std::vector<uint8_t> chip = cam.param(VEXA_PARAM_CHIP_INFO);
    const std::vector<uint8_t> calib_info = cam.param(VEXA_PARAM_CALIB_INFO);
    const vexa_calib_status cal = cam.calibration_status();
    const uint32_t fps = cam.frame_rate();
    const uint16_t intg = cam.integration_time_us();
    const lens_facts lens = lens_of(cam);
    const std::optional<double> temp = sensor_temperature_c(cam);
    // Any state other than the two named ones is shown as "not applicable".
    const char *state = cal.state == VEXA_CALIB_CALIBRATED       ? "calibrated"
                        : cal.state == VEXA_CALIB_NOT_CALIBRATED ? "not calibrated"
                                                                 : "not applicable";
    const std::string reason(vexa::calibration_reason_text(cal.reason));

    if (o.json) {
        json_writer j;
        j.begin_object()
            .value("source", source_text(cam, o.src))
            .value("place", o.src.replay.empty() ? place_text(cam.bus(), cam.port()) : "")
            .value("product", cam.product())
            .value("param2", cam.param2_text())
            .begin_array("version");
        for (const uint16_t v : version)
            j.value("", int64_t{v});
        j.end_array()
            .value("firmware_version", hex16(cam.firmware_version()))
            .begin_object("chip")
            .value("part_version", hex16(word(chip, 0)))
            .value("chip_id", hex16(word(chip, 1)))
            .value("wafer_id", hex16(word(chip, 2)))
            .end_object()
            .begin_object("calibration")
            .value("info", hex_bytes(calib_info))
            .value("state", state)
            .value("reason", reason)
            .value("set", int64_t{cal.set})
            .value("distances", int64_t{cal.num_distances})
            .value("images_file", cal.images_path)
            .value("param_file", cal.param_path)
            .end_object();
        // The lens key is written in either case, as an object or as null, and
        // sensor_temperature_c below follows the same rule, so the set of top-level keys does not
        // depend on the camera.
        if (lens.present) {
            j.begin_object("lens")
                .value("width", int64_t{lens.p.img_w})
                .value("height", int64_t{lens.p.img_h})
                .value("cx", lens.p.cx)
                .value("cy", lens.p.cy)
                .value("fx", lens.p.fx)
                .value("fy", lens.p.fy)
                .begin_array("distortion");
            // The coefficients go out unnamed, in the driver's order. The text report below labels
            // the same elements k1, k2, p1, p2, k3, so the radial k3 comes after the two
            // tangential terms.
            for (const double d : lens.p.dcoeff)
                j.value("", d);
            j.end_array().end_object();
        } else {
            j.null("lens");
        }
        j.value("frame_rate_fps", int64_t{fps}).value("integration_time_us", int64_t{intg});
        if (temp) {
            j.value("sensor_temperature_c", *temp);
        } else {
            j.null("sensor_temperature_c");
        }
        j.end_object();
        std::printf("%s\n", j.text().c_str());
        return kExitOk;
    }

    std::printf("%s\n", source_text(cam, o.src).c_str());
    // The length is passed as the precision, which limits how far printf reads, so the text need
    // not end in a null character. The precision argument must be an int, hence the cast.
    std::printf("  product              %.*s\n", static_cast<int>(cam.product().size()),
                cam.product().data());
    std::printf("  parameter 2          %.*s\n", static_cast<int>(cam.param2_text().size()),
                cam.param2_text().data());
    std::printf("  version words        %s %s %s %s\n", hex16(version[0]).c_str(),
                hex16(version[1]).c_str(), hex16(version[2]).c_str(), hex16(version[3]).c_str());
    std::printf("  firmware version     %s (%u)\n", hex16(cam.firmware_version()).c_str(),
                unsigned{cam.firmware_version()});
    std::printf("  chip                 part/IC version %s, chip id %s, wafer id %s\n",
                hex16(word(chip, 0)).c_str(), hex16(word(chip, 1)).c_str(),
                hex16(word(chip, 2)).c_str());
    std::printf("  calibration info     %s\n", hex_bytes(calib_info).c_str());
    const bool why = cal.reason != VEXA_CALIB_REASON_NONE;
    std::printf("  calibration          %s%s%s", state, why ? ": " : "", why ? reason.c_str() : "");
    // The set number and distance count are left out when calibration does not apply to the
    // camera; JSON prints them regardless of the state.
    if (cal.state != VEXA_CALIB_NOT_APPLICABLE)
        std::printf(" (set %d, %d distances)", cal.set, cal.num_distances);
    std::printf("\n");
    if (lens.present) {
        std::printf(
            "  lens (%d x %d)       cx %.3f, cy %.3f, fx %.3f, fy %.3f; k1 %.5g, k2 %.5g, "
            "p1 %.5g, p2 %.5g, k3 %.5g\n",
            lens.p.img_w, lens.p.img_h, lens.p.cx, lens.p.cy, lens.p.fx, lens.p.fy,
            lens.p.dcoeff[0], lens.p.dcoeff[1], lens.p.dcoeff[2], lens.p.dcoeff[3],
            lens.p.dcoeff[4]);
    } else {
        std::printf("  lens                 no lens parameters\n");
    }
    std::printf("  frame rate           %u fps\n", fps);
    std::printf("  integration time     %u us\n", unsigned{intg});
    if (temp) {
        std::printf("  sensor temperature   %.1f C\n", *temp);
    } else {
        std::printf("  sensor temperature   unknown\n");
    }
    return kExitOk;
}

// --- calib ---------------------------------------------------------------------------------

struct calib_options {
    source_options src;
    bool download = false;
};

// Collects bare entry names, without the directory and without descending into subdirectories. The
// error_code overloads keep it from throwing: a missing or unreadable directory gives an empty
// set, and an error midway ends the loop with the names gathered so far. The set also makes the
// printed list sorted.
std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

void print_calibration(const vexa_calib_status &cal) {
    std::error_code ec;
    const auto line = [&ec](const char *what, const char *path) {
        // An empty path means there is no such file to report, so no line is printed for it.
        if (path[0] == '\0') return;
        // This overload reports errors through ec instead of throwing, so a path that cannot be
        // examined is shown as missing.
        const bool there = std::filesystem::is_regular_file(path, ec);
        std::printf("  %-14s %s%s\n", what, path, there ? "" : " (missing)");
    };
    line("DRNU images", cal.images_path);
    line("DRNU params", cal.param_path);
}

// Shows the calibration state, or with --download forces a new transfer by deleting the two known
// files and opening the camera a second time. A camera whose driver uses no calibration files
// returns early with success, even with --download.
int run_calib(const global_options &g, const calib_options &o) {
    camera_session s = open_session(g, o.src);
    const std::string dir = s.lib->path_prefix();
    vexa_calib_status cal = s.cam->calibration_status();
    if (cal.state == VEXA_CALIB_NOT_APPLICABLE) {
        std::printf("%s: the camera's driver uses no calibration files\n",
                    source_text(*s.cam, o.src).c_str());
        return kExitOk;
    }
    // If the open in open_session() has already fetched the package, a second transfer is
    // pointless; control falls through to the summary, which then says "downloaded from the camera
    // now".
    if (o.download && !cal.downloaded) {
        // The open retrieves the package only when the files are missing.
        const std::set<std::string> before = files_in(dir);
        const uint8_t bus = s.cam->bus();
        const uint8_t port = s.cam->port();
        // The place and both paths are copied before the reset: s.cam is empty after it, and cal
        // is overwritten once the camera is open again, while the paths are still needed for the
        // listing.
        const std::string images = cal.images_path;
        const std::string params = cal.param_path;
        // Destroys the camera object before the same device is opened again below.
        s.cam.reset();
        std::error_code ec;
        // Errors are ignored here. A file that could not be removed shows up later, when the
        // second open has nothing to retrieve and cal.downloaded stays false.
        std::filesystem::remove(images, ec);
        std::filesystem::remove(params, ec);
        source_options again = o.src;
        // Selects by the place just recorded, so the second open addresses the same camera even
        // when several are connected.
        again.camera = place_text(bus, port);
        s.cam.emplace(open_source(*s.lib, again));
        cal = s.cam->calibration_status();
        if (!cal.downloaded)
            fail(kExitTransfer, std::string("the camera did not hand over its calibration: ") +
                                    std::string(vexa::calibration_reason_text(cal.reason)));
        std::printf("%s: calibration package downloaded into %s\n",
                    source_text(*s.cam, o.src).c_str(), dir.c_str());
        // Prints the names that are new since the snapshot, plus the two files deleted above,
        // which the snapshot may contain. With a.txt and img.bin there before, img.bin being the
        // images file, and new.bin unpacked as well, it prints img.bin and new.bin but not a.txt.
        for (const auto &name : files_in(dir))
            if (!before.contains(name) || name == std::filesystem::path(images).filename() ||
                name == std::filesystem::path(params).filename())
                std::printf("  %s\n", name.c_str());
        return kExitOk;
    }
    std::printf("%s: %s, set %d, %d distances; files in %s%s\n", source_text(*s.cam, o.src).c_str(),
                cal.state == VEXA_CALIB_CALIBRATED ? "calibrated" : "not calibrated", cal.set,
                cal.num_distances, dir.c_str(),
                cal.downloaded ? " (downloaded from the camera now)"
                : cal.found    ? " (present before)"
                               : "");
    if (cal.reason != VEXA_CALIB_REASON_NONE)
        std::printf("  reason         %s\n",
                    std::string(vexa::calibration_reason_text(cal.reason)).c_str());
    print_calibration(cal);
    return kExitOk;
}

}  // namespace

// Only registers the commands. CLI11 keeps references to the option fields and fills them during
// parsing, after this function has returned, so the structs live in shared_ptrs that the callbacks
// hold. The callback of the chosen subcommand stores the work in run without starting it; the
// caller invokes run later. Both g and run are captured by reference and must outlive that.
void add_device_commands(CLI::App &app, const global_options &g, command_fn &run) {
    auto list = std::make_shared<list_options>();
    auto *l = app.add_subcommand(
        "list", "list the cameras on the USB buses: place (BUS-PORT), speed, product, firmware");
    l->add_flag("--json", list->json, "print a JSON array");
    l->add_option("--calib-dir", list->calib_dir,
                  "calibration files of the cameras opened to read their identity")
        ->type_name("DIR");
    l->callback([&g, &run, list] { run = [&g, list] { return run_list(g, *list); }; });

    auto info = std::make_shared<info_options>();
    auto *i = app.add_subcommand(
        "info",
        "identification, chip, firmware, calibration, lens parameters, frame rate, integration "
        "time and sensor temperature of a camera");
    i->add_flag("--json", info->json, "print a JSON object");
    add_source_options(i, info->src);
    i->callback([&g, &run, info] { run = [&g, info] { return run_info(g, *info); }; });

    auto calib = std::make_shared<calib_options>();
    auto *c = app.add_subcommand(
        "calib", "show the camera's calibration files, or --download its calibration package");
    c->add_flag("--download", calib->download,
                "download the package from the camera again and list the files unpacked");
    add_source_options(c, calib->src);
    c->callback([&g, &run, calib] { run = [&g, calib] { return run_calib(g, *calib); }; });
}

}  // namespace vexa_tool
