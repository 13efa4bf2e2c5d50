// SPDX-License-Identifier: Apache-2.0
// Virtual cameras made from a plain configuration, faults by name, flash kept in files.
#include "sim/sim_rig.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "core/le_bytes.h"
#include "sim/epc_camera.h"
#include "sim/scene_catalog.h"

namespace vexa_sim {

namespace {

// Builds virtual cameras from plain settings and keeps each one under a number of its own.
// rig::add checks the settings, then under mu_ picks a port, creates the camera on the testbed,
// installs the EPC personality where asked and records the entry that camera, remove and numbers
// later search. Faults come from one table: parse_fault turns text into a name and count, and
// arm_named_fault applies such a pair to a camera's firmware. load_flash and save_flash share one
// file layout and naming scheme, so images written by one run can be read by the next. Reasons for
// failure go through set_error, which accepts a null string.
void set_error(std::string *error, std::string why) {
    if (error) *error = std::move(why);
}

struct named_fault {
    std::string_view name;
    std::string_view what;
    // Receives the count as given, negative for a fault that stays armed; arm_named_fault has
    // already refused 0.
    void (*arm)(camera_firmware &fw, int count);
};

// Bytes a cut status reply keeps: the code and the command it names, no text.
constexpr uint16_t kShortStatusBytes = 3;

// The array size is deduced, so one new row makes a fault parsable, armable and listed. The
// lambdas must stay captureless, since only those convert to the plain function pointer in arm.
const std::array kFaults = {
    named_fault{"busy", "status replies answer busy (0xFE)",
                [](camera_firmware &fw, int n) { fw.fault_busy(n); }},
    named_fault{"stall", "stream transfers stall (the host must clear the halt)",
                [](camera_firmware &fw, int n) { fw.fault_bulk_stall(n); }},
    named_fault{"hang-control", "control transfers are never answered",
                [](camera_firmware &fw, int n) { fw.fault_hang_control(n); }},
    named_fault{"hang-stream", "stream transfers never complete (the host's time-out ends them)",
                [](camera_firmware &fw, int n) { fw.fault_bulk_hang(n); }},
    named_fault{"short-status", "status replies are cut to 3 bytes",
                [](camera_firmware &fw, int n) { fw.fault_short_status(kShortStatusBytes, n); }},
    named_fault{"corrupt-header", "stream packet headers carry a wrong checksum",
                [](camera_firmware &fw, int n) { fw.fault_corrupt_header(n); }},
    named_fault{"corrupt-data", "stream packets carry a wrong data checksum",
                [](camera_firmware &fw, int n) { fw.fault_corrupt_data(n); }},
    named_fault{"skip-sequence", "stream packets skip a sequence number",
                [](camera_firmware &fw, int n) { fw.fault_skip_sidx(n); }},
};

// Image files: "VXFL", u16 version, u32 address, u32 content bytes, then the content; all
// little-endian.
constexpr std::array<uint8_t, 4> kFlashMagic = {'V', 'X', 'F', 'L'};
// 4 magic + 2 version + 4 address + 4 length bytes, which gives the field offsets 0, 4, 6 and 10
// used by both load_flash and save_flash.
constexpr size_t kFlashHdrBytes = 14;
// One more than the largest uint8_t. The loops count in int because a uint8_t counter would wrap
// from 255 to 0 and never end.
constexpr int kFlashTypes = 256;

// Type 7 maps to type-7.img, in decimal without padding. load_flash looks for these exact names,
// so a changed pattern would make it skip files saved earlier.
std::filesystem::path image_path(const std::string &dir, int type) {
    return std::filesystem::path(dir) / ("type-" + std::to_string(type) + ".img");
}

std::vector<uint8_t> read_file(const std::filesystem::path &p, bool *ok) {
    std::ifstream in(p, std::ios::binary);
    *ok = static_cast<bool>(in);
    if (!in) return {};
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *ok = !in.bad();
    return d;
}

}  // namespace

// Matches exactly, case included, and leaves *out untouched when the text is neither name.
bool parse_product(std::string_view text, product_kind *out) {
    if (text == "epc") {
        *out = product_kind::epc;
    } else if (text == "pattern") {
        *out = product_kind::pattern;
    } else {
        return false;
    }
    return true;
}

// Anything but epc is named "pattern", so a further product kind needs a branch here as well as in
// parse_product.
const char *product_name(product_kind p) {
    return p == product_kind::epc ? "epc" : "pattern";
}

bool arm_named_fault(camera_firmware &fw, std::string_view name, int count, std::string *error) {
    if (count == 0) {
        set_error(error, "a fault needs a count above 0 (or forever)");
        return false;
    }
    for (const named_fault &f : kFaults) {
        if (f.name == name) {
            f.arm(fw, count);
            return true;
        }
    }
    set_error(error, "unknown fault '" + std::string(name) + "'");
    return false;
}

std::vector<std::string> fault_names() {
    std::vector<std::string> out;
    out.reserve(kFaults.size());
    for (const named_fault &f : kFaults) {
        std::string line(f.name);
        line += ": ";
        line += f.what;
        out.push_back(std::move(line));
    }
    return out;
}

// Splits at the first colon: "busy:3" gives "busy" and 3, plain "busy" gives a count of 1,
// "busy:forever" gives -1. *name and *count are written before all checks are done, so use them
// only when the result is true.
bool parse_fault(std::string_view text, std::string *name, int *count, std::string *error) {
    const size_t colon = text.find(':');
    *name = std::string(text.substr(0, colon));
    *count = 1;
    if (colon != std::string_view::npos) {
        const std::string_view n = text.substr(colon + 1);
        if (n == "forever") {
            *count = -1;
        } else {
            int v = 0;
            const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
            // The pointer check rejects trailing characters, as in "3x"; the error code covers an
            // empty count, as in "busy:", and one too large for int.
            if (r.ec != std::errc{} || r.ptr != n.data() + n.size() || v < 1) {
                set_error(error, "fault count '" + std::string(n) +
                                     "' is not a number above 0 nor 'forever'");
                return false;
            }
            *count = v;
        }
    }
    for (const named_fault &f : kFaults)
        if (f.name == *name) return true;
    set_error(error, "unknown fault '" + *name + "'");
    return false;
}

// Stops at the first bad file; images of lower types have been stored by then and stay in the
// flash.
bool load_flash(flash_model &flash, const std::string &dir, std::string *error) {
    for (int type = 0; type < kFlashTypes; ++type) {
        const std::filesystem::path p = image_path(dir, type);
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) continue;
        bool ok = false;
        const std::vector<uint8_t> d = read_file(p, &ok);
        // The size test must come before the other two, which read the first 14 bytes. The length
        // field has to match exactly: 100 content bytes mean a file of 114, so a truncated or
        // extended file is refused.
        if (!ok || d.size() < kFlashHdrBytes ||
            !std::equal(kFlashMagic.begin(), kFlashMagic.end(), d.begin()) ||
            vexa::le::get_u32(d, 10) != d.size() - kFlashHdrBytes) {
            set_error(error, p.string() + " is not a flash image of the virtual camera");
            return false;
        }
        flash_image img;
        img.version = vexa::le::get_u16(d, 4);
        img.address = vexa::le::get_u32(d, 6);
        img.content.assign(d.begin() + kFlashHdrBytes, d.end());
        flash.store(static_cast<uint8_t>(type), std::move(img));
    }
    return true;
}

bool save_flash(const flash_model &flash, const std::string &dir, std::string *error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that already exists sets no error, so saving again to the same place works.
    if (ec) {
        set_error(error, "cannot create " + dir + ": " + ec.message());
        return false;
    }
    for (int type = 0; type < kFlashTypes; ++type) {
        const std::optional<flash_image> img = flash.image(static_cast<uint8_t>(type));
        if (!img) continue;
        std::vector<uint8_t> d(kFlashHdrBytes);
        std::copy(kFlashMagic.begin(), kFlashMagic.end(), d.begin());
        vexa::le::put_u16(d, 4, img->version);
        vexa::le::put_u32(d, 6, img->address);
        vexa::le::put_u32(d, 10, static_cast<uint32_t>(img->content.size()));
        d.insert(d.end(), img->content.begin(), img->content.end());
        const std::filesystem::path p = image_path(dir, type);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size()));
        out.close();
        // Tested after close(), because buffered bytes may fail only when flushed. A failed open
        // or write also leaves the stream in a failed state, so this one test covers all three.
        if (!out) {
            set_error(error, "cannot write " + p.string());
            return false;
        }
    }
    return true;
}

// --- rig ------------------------------------------------------------------------------

rig::rig(std::unique_ptr<testbed> tb) : tb_(std::move(tb)) {}

std::unique_ptr<rig> rig::create(std::string *error) {
    auto tb = testbed::create(error);
    if (!tb) return nullptr;
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<rig>(new rig(std::move(tb)));
}

rig::~rig() {
    std::lock_guard lk(mu_);
    cams_.clear();  // every device leaves the tree before the tree goes
}

int rig::add(const rig_camera_config &cfg, std::string *error) {
    if (cfg.bus < 1) {
        set_error(error, "bus 0 does not exist");
        return 0;
    }
    if (!cfg.free_running && (cfg.fps < kMinFrameRate_fps || cfg.fps > kMaxFrameRate_fps)) {
        set_error(error, "frame rate " + std::to_string(cfg.fps) + " is outside " +
                             std::to_string(kMinFrameRate_fps) + ".." +
                             std::to_string(kMaxFrameRate_fps) + " fps");
        return 0;
    }
    // Stays null for a pattern camera, whose scene name is not checked.
    std::shared_ptr<tof_scene> scene;
    if (cfg.product == product_kind::epc) {
        scene = make_named_scene(cfg.scene);
        if (!scene) {
            std::string known;
            for (const std::string &n : scene_names())
                known += (known.empty() ? "" : ", ") + n;
            set_error(error, "unknown scene '" + cfg.scene + "' (scenes: " + known + ")");
            return 0;
        }
    }
    // Held from the port search to push_back; otherwise two concurrent calls could find the same
    // port free or take the same number.
    std::lock_guard lk(mu_);
    camera_options o;
    o.bus = cfg.bus;
    o.port = cfg.port;
    o.addr = 0;  // the bus's next free one
    o.high_speed = !cfg.full_speed;
    // With ports 1, 2 and 4 held on this bus the search ends at 3. Cameras on other buses do not
    // count.
    if (o.port == 0) {
        std::set<uint8_t> taken;
        for (const entry &e : cams_)
            if (e.cam->options().bus == cfg.bus) taken.insert(e.cam->options().port);
        o.port = 1;
        while (taken.contains(o.port))
            ++o.port;
    }
    epc_camera_options epc;
    epc.scene_kind = named_scene_kind(cfg.scene);
    if (cfg.product == product_kind::epc) o.id = epc_identity(epc);
    // A free-running camera's cfg.fps was not range-checked, so the default rate is used here and
    // the pacing is switched to 0 once the firmware exists.
    o.id.frame_rate_fps = cfg.free_running ? kDefaultFrameRate_fps : cfg.fps;
    auto cam = virtual_camera::create(*tb_, o, error);
    if (!cam) return 0;
    camera_firmware &fw = cam->firmware();
    if (cfg.product == product_kind::epc) install_epc_personality(fw, scene, epc);
    if (cfg.free_running) {
        // Read, change and write back, so that the other stream options keep their values.
        stream_options so = fw.stream_opts();
        so.fps = 0;
        fw.set_stream_options(so);
    }
    // Taken only after creation succeeded, so a failed add uses up no number. Counting from 1
    // leaves 0 free to mean failure.
    const int number = next_++;
    cams_.push_back({number, std::move(cam)});
    return number;
}

bool rig::remove(int number) {
    // Declared outside the locked block so that it is destroyed after the lock is released, and
    // other calls on the rig need not wait for the teardown.
    std::unique_ptr<virtual_camera> gone;
    {
        std::lock_guard lk(mu_);
        const auto it = std::find_if(cams_.begin(), cams_.end(),
                                     [number](const entry &e) { return e.number == number; });
        if (it == cams_.end()) return false;
        gone = std::move(it->cam);
        cams_.erase(it);
    }
    return true;  // the camera leaves the bus here, outside the rig's lock
}

// The pointer survives later add calls, since a growing vector moves the unique_ptrs and not the
// cameras. The lock ends on return, so callers must not let remove() run while they still use it.
virtual_camera *rig::camera(int number) {
    std::lock_guard lk(mu_);
    for (const entry &e : cams_)
        if (e.number == number) return e.cam.get();
    return nullptr;
}

// A snapshot in ascending order: numbers only grow, and erasing an entry keeps the order of the
// rest.
std::vector<int> rig::numbers() {
    std::lock_guard lk(mu_);
    std::vector<int> out;
    for (const entry &e : cams_)
        out.push_back(e.number);
    return out;
}

bool rig::add_bus(uint8_t bus, std::string *error) {
    return tb_->add_bus(bus, error);
}

std::string rig::root_dir() const {
    return tb_->root_dir();
}

}  // namespace vexa_sim
