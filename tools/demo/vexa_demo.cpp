// SPDX-License-Identifier: Apache-2.0
// vexa-demo: starts virtual cameras in this process and drives them through the library's
// public API only: list, open, identification, chip information, frame rate, capture (an EPC
// camera's scene decoded into images, a point cloud and a recording), sensor reset.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vexa/vexa.h>
#include "args.h"
#include "epc_run.h"
#include "library_session.h"
#include "pattern_capture.h"
#include "sim/epc_camera.h"
#include "sim/usbfs.h"
#include "sim/virtual_camera.h"

namespace {

using vexa_tool::cmdline;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Room in the list handed to vexa_dev_list; also the most cameras the demo will start, so
// a list that comes back full means "more than we started", never a silent cut.
constexpr int32_t kListRoom = 16;
constexpr int32_t kMaxCameras = kListRoom - 1;
// A parameter value carries at most this many bytes, so a longer product text would reach
// the library cut short.
constexpr size_t kMaxProductChars = VEXA_PARAM_VAL_BYTES;
// Target 1 of vexa_dev_reset is the sensor chip.
constexpr uint8_t kResetSensor = 1;
constexpr const char *kLogName = "vexa-demo.log";
// Driver code (middle field of the product text) of the EPC chip driver.
constexpr std::string_view kEpcDriverCode = "E2";
// Capture time bounds, seconds.
constexpr double kDefaultSeconds = 3.0;
constexpr double kMaxSeconds = 600.0;

constexpr const char *kUsage =
    "usage: vexa-demo [--out DIR] [--cameras N] [--product TEXT] [--seconds S]\n"
    "\n"
    "Starts N (default 1, at most 15) virtual USB cameras inside this process (umockdev's\n"
    "usbfs emulation; no hardware, no kernel modules), then through the vexa API lists them,\n"
    "opens the first one listed, shows its identification and chip information, changes its\n"
    "frame rate and reads it back, captures, resets its sensor and closes it. The library's\n"
    "log goes to DIR/vexa-demo.log (DIR default ./vexa-demo, created when missing).\n"
    "\n"
    "TEXT is the product text the cameras report; its middle part picks the chip driver.\n"
    "The default, VX-E2-1.5, is an EPC time-of-flight camera looking at a physical scene:\n"
    "the open downloads its calibration into DIR (or finds it there), and the demo switches\n"
    "calibration correction and a minimum amplitude on, captures for S seconds (default 3,\n"
    "counted from the first frame), decodes every frame and reports the frame rate, the\n"
    "share of valid pixels, the error, the noise and the point cloud's 3-D error against the\n"
    "scene's truth (lens undistortion on). It writes DIR/distance.png "
    "(false colour), DIR/amplitude.png, DIR/cloud.ply\n"
    "(point cloud) and DIR/distance.zq (every frame's distances). Any other driver code\n"
    "(such as VX-T0-1.0) streams a test pattern: five frames, every byte checked.\n";

struct demo_options {
    std::filesystem::path out_dir = "vexa-demo";
    int32_t cameras = 1;
    std::string product = "VX-E2-1.5";
    double seconds = kDefaultSeconds;
};

// The '-'-separated fields of a product text ("VX-E2-1.5": "VX", "E2", "1.5").
std::vector<std::string> product_fields(const std::string &product) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        const size_t dash = product.find('-', from);
        fields.push_back(product.substr(from, dash - from));
        if (dash == std::string::npos) return fields;
        from = dash + 1;
    }
}

bool is_epc_product(const std::string &product) {
    const auto f = product_fields(product);
    return f.size() >= 2 && f[1] == kEpcDriverCode;
}

int fail(const std::string &msg) {
    std::fprintf(stderr, "vexa-demo: %s\n", msg.c_str());
    return kExitError;
}

int usage_error(const std::string &msg) {
    std::fprintf(stderr, "vexa-demo: %s\n\n%s", msg.c_str(), kUsage);
    return kExitUsage;
}

using vexa_tool::library_session;

// An open camera; closed on every way out, so a failed step never leaves the transport's
// event thread running into vexa_uninit.
class open_camera {
public:
    explicit open_camera(vexa_device *dev) : dev_(dev) {}
    ~open_camera() { close(); }
    open_camera(const open_camera &) = delete;
    open_camera &operator=(const open_camera &) = delete;

    vexa_device *get() const { return dev_; }
    void close() {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        dev_ = nullptr;
    }

private:
    vexa_device *dev_;
};

const char *speed_name(uint8_t code) {
    switch (code) {
        case 1:
            return "low speed (1.5 Mbit/s)";
        case 2:
            return "full speed (12 Mbit/s)";
        case 3:
            return "high speed (480 Mbit/s)";
        case 4:
            return "super speed (5 Gbit/s)";
        default:
            return "unknown speed";
    }
}

std::string place(const vexa_device &d) {
    return std::to_string(d.bus) + "/" + std::to_string(d.port) + "/" + std::to_string(d.addr);
}

// The library hands parameter values over as little-endian bytes.
uint16_t le16(const uint8_t *b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t le32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint32_t le32(const std::vector<uint8_t> &v) {
    return v.size() < 4 ? 0 : le32(v.data());
}

// Reads one parameter and insists on at least min_len value bytes, since the length is what
// the camera reported and the value bytes past it are not meaningful.
bool read_param(vexa_device *dev, uint32_t id, uint8_t min_len, vexa_param_entry &out,
                std::string &err) {
    out = vexa_param_entry{};
    out.param_id = id;  // a read sends the id alone; the camera fills in length and value
    if (vexa_param_batch_get(dev, &out, 1) == 0) {
        err = "reading parameter " + std::to_string(id) + " failed";
        return false;
    }
    if (out.param_len < min_len || out.param_len > VEXA_PARAM_VAL_BYTES) {
        err = "parameter " + std::to_string(id) + " came back with " +
              std::to_string(out.param_len) + " bytes, expected " + std::to_string(min_len) +
              " to " + std::to_string(VEXA_PARAM_VAL_BYTES);
        return false;
    }
    return true;
}

std::optional<demo_options> parse_options(int argc, char **argv, int &exit_code) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    for (const std::string &w : words) {
        if (w == "--help" || w == "-h") {
            std::fputs(kUsage, stdout);
            exit_code = kExitOk;
            return std::nullopt;
        }
    }
    std::string err;
    const auto cl = cmdline::parse(words, {"out", "cameras", "product", "seconds"}, err);
    demo_options o;
    std::string out_text;
    std::string seconds_text;
    if (cl && !cl->positional().empty()) err = "unexpected argument '" + cl->positional()[0] + "'";
    if (cl && err.empty() && cl->get_text("out", out_text)) {
        if (out_text.empty()) err = "--out wants a directory";
        o.out_dir = out_text;
    }
    if (cl && err.empty()) cl->get_int("cameras", 1, kMaxCameras, o.cameras, err);
    if (cl && err.empty() && cl->get_text("product", o.product) &&
        (o.product.empty() || o.product.size() > kMaxProductChars)) {
        err = "--product wants 1 to " + std::to_string(kMaxProductChars) + " characters";
    }
    if (cl && err.empty() && cl->get_text("seconds", seconds_text)) {
        char *end = nullptr;
        errno = 0;
        o.seconds = std::strtod(seconds_text.c_str(), &end);
        if (seconds_text.empty() || *end != '\0' || errno == ERANGE ||
            !(o.seconds > 0.0 && o.seconds <= kMaxSeconds)) {
            err = "--seconds wants a number of seconds above 0 and at most " +
                  std::to_string(static_cast<int>(kMaxSeconds)) + ", not '" + seconds_text + "'";
        }
    }
    if (!err.empty()) {
        exit_code = usage_error(err);
        return std::nullopt;
    }
    return o;
}

using camera_list = std::vector<std::unique_ptr<vexa_sim::virtual_camera>>;

// The virtual camera behind a listed record, found by its place on the bus.
vexa_sim::virtual_camera *camera_at(const camera_list &cams, const vexa_device &d) {
    for (const auto &c : cams) {
        if (c->options().bus == d.bus && c->options().port == d.port && c->address() == d.addr)
            return c.get();
    }
    return nullptr;
}

// Lists the cameras and checks they are the ones started; returns the virtual camera behind
// the first one listed (list[0]), or null with a reason.
vexa_sim::virtual_camera *list_cameras(const camera_list &cams, vexa_device (&list)[kListRoom],
                                       std::string &err) {
    const int32_t found = vexa_dev_list(list, kListRoom);
    for (int32_t i = 0; i < found; ++i) {
        std::printf("camera %" PRId32 ": %s, %s\n", i, place(list[i]).c_str(),
                    speed_name(list[i].speed));
    }
    if (found <= 0) {
        err = "no camera found";
        return nullptr;
    }
    if (found != static_cast<int32_t>(cams.size())) {
        err =
            "found " + std::to_string(found) + " camera(s), started " + std::to_string(cams.size());
        return nullptr;
    }
    vexa_sim::virtual_camera *sim = camera_at(cams, list[0]);
    if (sim == nullptr) err = "listed camera " + place(list[0]) + " is none of ours";
    return sim;
}

bool show_chip(vexa_device *dev, std::string &err) {
    vexa_param_entry chip{};
    if (!read_param(dev, VEXA_PARAM_CHIP_INFO, 6, chip, err)) return false;
    std::printf("chip: part/IC version 0x%04x, chip id 0x%04x, wafer id 0x%04x\n",
                static_cast<unsigned>(le16(chip.param_val)),
                static_cast<unsigned>(le16(chip.param_val + 2)),
                static_cast<unsigned>(le16(chip.param_val + 4)));
    return true;
}

// Sets the frame rate to 15 fps (30 when it already is 15) and checks it on both sides. The
// virtual camera then streams at that rate.
bool change_frame_rate(vexa_device *dev, vexa_sim::virtual_camera &sim, std::string &err) {
    vexa_param_entry rate{};
    if (!read_param(dev, VEXA_PARAM_FRAME_RATE, 4, rate, err)) return false;
    const uint32_t old_fps = le32(rate.param_val);
    const uint32_t new_fps = old_fps == 15 ? 30 : 15;
    vexa_param_entry set{};
    set.param_id = VEXA_PARAM_FRAME_RATE;
    set.param_len = 4;
    for (int b = 0; b < 4; ++b)
        set.param_val[b] = static_cast<uint8_t>(new_fps >> (8 * b));
    if (vexa_param_batch_set(dev, &set, 1) == 0) {
        err = "setting the frame rate failed";
        return false;
    }
    if (!read_param(dev, VEXA_PARAM_FRAME_RATE, 4, rate, err)) return false;
    const uint32_t back_fps = le32(rate.param_val);
    std::printf("frame rate: was %" PRIu32 " fps, set %" PRIu32 " fps, read back %" PRIu32 " fps\n",
                old_fps, new_fps, back_fps);
    if (back_fps != new_fps) {
        err = "frame rate read back as " + std::to_string(back_fps) + ", set " +
              std::to_string(new_fps);
        return false;
    }
    // The camera's own view: the value must have reached it, not only a cache on our side.
    const uint32_t camera_fps = le32(sim.firmware().param(VEXA_PARAM_FRAME_RATE));
    if (camera_fps != new_fps) {
        err = "the camera holds frame rate " + std::to_string(camera_fps) + ", set " +
              std::to_string(new_fps);
        return false;
    }
    return true;
}

bool reset_sensor(vexa_device *dev, vexa_sim::virtual_camera &sim, std::string &err) {
    const uint32_t resets_before = sim.firmware().resets(kResetSensor);
    if (vexa_dev_reset(dev, kResetSensor) == 0) {
        err = "sensor reset failed";
        return false;
    }
    if (sim.firmware().resets(kResetSensor) != resets_before + 1) {
        err = "the camera did not receive the sensor reset";
        return false;
    }
    std::printf("sensor reset: done\n");
    return true;
}

// Everything after the virtual cameras exist: the library's side of the demo. `epc` is set
// when the cameras are EPC cameras.
int drive_library(const demo_options &o, const camera_list &cams,
                  const std::optional<vexa_demo::epc_camera_facts> &epc) {
    std::error_code ec;
    std::filesystem::create_directories(o.out_dir, ec);
    if (ec) return fail("cannot create " + o.out_dir.string() + ": " + ec.message());
    const std::string log_path = (o.out_dir / kLogName).string();

    library_session lib(log_path.c_str());
    // Data files the library writes (the EPC driver's calibration files) land in the output
    // directory too, not in the working directory.
    if (vexa_path_cfg((o.out_dir.string() + "/").c_str()) != 0)
        return fail("cannot use " + o.out_dir.string() + " as the library's path prefix");
    std::printf("vexa-demo: %zu virtual camera(s) reporting \"%s\"; library log %s\n", cams.size(),
                o.product.c_str(), log_path.c_str());

    std::string err;
    vexa_device list[kListRoom] = {};
    vexa_sim::virtual_camera *sim = list_cameras(cams, list, err);
    if (sim == nullptr) return fail(err);

    vexa_demo::calibration_before_open calib_before{};
    if (epc) calib_before = vexa_demo::look_at_calibration(o.out_dir, *epc, sim->firmware());
    open_camera cam(vexa_dev_open(&list[0]));
    vexa_device *dev = cam.get();
    if (dev == nullptr) {
        return fail("opening camera " + place(list[0]) + " failed (see " + log_path + ")");
    }
    std::printf("opened %s: product \"%s\", \"%s\", firmware version %u (0x%04x)\n",
                place(*dev).c_str(), dev->product, dev->param2_text,
                static_cast<unsigned>(dev->version[1]), static_cast<unsigned>(dev->version[1]));
    if (!show_chip(dev, err)) return fail(err);
    if (epc && !vexa_demo::report_calibration(o.out_dir, *epc, sim->firmware(), calib_before, err))
        return fail(err);
    if (!change_frame_rate(dev, *sim, err)) return fail(err);

    const bool captured = epc ? vexa_demo::capture_epc(dev, *epc, {o.out_dir, o.seconds}, err)
                              : vexa_demo::capture_pattern_frames(dev, err);
    if (!captured) return fail(err);

    if (!reset_sensor(dev, *sim, err)) return fail(err);
    cam.close();
    std::printf("closed %s\n", place(list[0]).c_str());
    return kExitOk;
}

int run(const demo_options &o) {
    std::string err;
    // The testbed comes first: it redirects /sys and /dev (through UMOCKDEV_DIR) for the
    // whole process, which libusb reads when the library starts, and it must exist before
    // any thread does.
    const auto tb = vexa_sim::testbed::create(&err);
    if (!tb) return fail("cannot create the virtual USB bus: " + err);

    // EPC cameras all look at one scene; it outlives their streaming (declared before them).
    std::optional<vexa_demo::epc_camera_facts> epc;
    std::shared_ptr<vexa_sim::physical_scene> physical;
    std::shared_ptr<const vexa_sim::tof_sensor> sensor;
    vexa_sim::epc_camera_options epc_opt;
    if (is_epc_product(o.product)) {
        const auto fields = product_fields(o.product);
        epc_opt = vexa_demo::epc_camera_for(fields.size() > 2 ? fields[2] : "");
        epc_opt.scene_kind = vexa_sim::epc_scene_kind::physical;
        physical = vexa_sim::physical_scene::room(epc_opt.lens);
        sensor = vexa_sim::epc_physical_sensor(epc_opt);
        epc = vexa_demo::epc_camera_facts{
            epc_opt.fw_version_text,         epc_opt.wafer_id, epc_opt.chip_id, nullptr, physical,
            epc_opt.calibration.mod_freq_khz};
    }

    camera_list cams;
    for (int32_t i = 0; i < o.cameras; ++i) {
        vexa_sim::camera_options co;
        co.port = static_cast<uint8_t>(co.port + i);
        co.addr = static_cast<uint8_t>(co.addr + i);
        if (epc) co.id = vexa_sim::epc_identity(epc_opt);
        co.id.product = o.product;  // as given, even where the identity would spell it otherwise
        auto cam = vexa_sim::virtual_camera::create(*tb, co, &err);
        if (!cam) return fail("cannot start virtual camera " + std::to_string(i) + ": " + err);
        if (epc) vexa_sim::install_epc_physical(cam->firmware(), physical, sensor, epc_opt);
        cams.push_back(std::move(cam));
    }
    // The library has ended (and closed its USB connections) before the cameras go away.
    const int rc = drive_library(o, cams, epc);
    if (rc == kExitOk) std::printf("vexa-demo: done\n");
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        int exit_code = kExitOk;
        const auto o = parse_options(argc, argv, exit_code);
        if (!o) return exit_code;
        return run(*o);
    } catch (const std::exception &e) {  // no memory, or a failure no step looks for
        std::fprintf(stderr, "vexa-demo: %s\n", e.what());
        return 1;
    }
}
