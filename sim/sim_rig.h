// SPDX-License-Identifier: Apache-2.0
// Virtual cameras as a product: a testbed with cameras made from a plain configuration
// (product, scene, frame rate, speed, place), faults armed by name, and flash contents kept
// in a directory between runs. Shared by the runner vexa-sim-run and libvexa-sim's C API.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/camera_firmware.h"
#include "sim/usbfs.h"
#include "sim/virtual_camera.h"

namespace vexa_sim {

enum class product_kind : uint8_t {
    epc,     ///< identity "VX-E2-1.5": the EPC driver, a scene, a calibration package in flash
    pattern  ///< identity "VX-T0-1.0": a test pattern whose every byte a receiver can check
};

// "epc" or "pattern"; false for anything else.
bool parse_product(std::string_view text, product_kind *out);
const char *product_name(product_kind p);

struct rig_camera_config {
    uint8_t bus = 1;   ///< 1..255
    uint8_t port = 0;  ///< 1..255, or 0 for the bus's lowest port no camera of the rig holds
    product_kind product = product_kind::epc;
    std::string scene{"demo"};  ///< EPC only; see scene_names()
    // Parameter 12 at power-on and the stream's pacing from the first frame
    // (kMinFrameRate_fps..kMaxFrameRate_fps).
    uint32_t fps = kDefaultFrameRate_fps;
    bool free_running = false;  ///< stream as fast as the host takes frames (benchmarks)
    bool full_speed = false;    ///< a full-speed port (64-byte bulk packets)
};

// Arms the fault `name` on a camera for `count` uses (< 0: until cleared). The names are
// those of fault_names(); false with a reason for another name or a count of 0.
bool arm_named_fault(camera_firmware &fw, std::string_view name, int count, std::string *error);
// The fault names with a one-line description each, "name: what it does".
std::vector<std::string> fault_names();
// "NAME" or "NAME:COUNT" (COUNT a positive number or "forever"); false with a reason.
bool parse_fault(std::string_view text, std::string *name, int *count, std::string *error);

// Flash contents of a camera kept as files "type-T.img" in `dir` (created if missing).
// load: every image found goes into the flash (a directory without images is no error);
// save: every image the flash holds is written.
bool load_flash(flash_model &flash, const std::string &dir, std::string *error);
bool save_flash(const flash_model &flash, const std::string &dir, std::string *error);

// The process's testbed and the cameras on it. Thread safe. Cameras are numbered from 1 in
// the order they were added; a removed camera's number is not given again.
class rig {
public:
    // Null with a reason when the testbed cannot be made (see testbed::create).
    static std::unique_ptr<rig> create(std::string *error);
    ~rig();  ///< removes every camera first, then the testbed
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;

    // The camera's number, or 0 with a reason.
    int add(const rig_camera_config &cfg, std::string *error);
    bool remove(int number);
    // Null for a number that is not (or no longer) a camera of the rig. The camera stays
    // valid until remove(number) or the rig's destruction.
    virtual_camera *camera(int number);
    std::vector<int> numbers();
    bool add_bus(uint8_t bus, std::string *error);
    std::string root_dir() const;

private:
    explicit rig(std::unique_ptr<testbed> tb);

    struct entry {
        int number = 0;
        std::unique_ptr<virtual_camera> cam;
    };
    std::unique_ptr<testbed> tb_;
    std::mutex mu_;  ///< guards cams_ and next_
    std::vector<entry> cams_;
    int next_ = 1;
};

}  // namespace vexa_sim
