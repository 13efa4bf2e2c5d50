// SPDX-License-Identifier: Apache-2.0
// A whole virtual camera on the testbed: its firmware model presented as a USB device with
// the camera's descriptors, which can be unplugged and plugged in again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/camera_firmware.h"
#include "sim/usbfs.h"

namespace vexa_sim {

struct camera_options {
    uint8_t bus = 1;
    uint8_t port = 3;
    uint8_t addr = 5;        ///< 2..127, or 0 for the bus's next free address
    bool high_speed = true;  ///< false: a full-speed port (bulk packets of 64 bytes)
    // The node refuses to be opened (EACCES), as for a user without access to the camera,
    // at every plug-in (usbfs_config::refuse_open). Listing still finds the camera.
    bool refuse_open = false;
    camera_firmware::identity id{};
};

class virtual_camera {
public:
    // Null with a reason when the device cannot be added.
    static std::unique_ptr<virtual_camera> create(testbed &tb, const camera_options &o,
                                                  std::string *error);
    ~virtual_camera();

    camera_firmware &firmware();
    usbfs_device *device();  ///< null while unplugged
    const camera_options &options() const;
    uint8_t address() const;  ///< current address (changes at every plug-in)

    void unplug();
    // Plugs the camera in again at the same bus and port with the next free address;
    // false with a reason if it is still plugged or the device cannot be added.
    bool replug(std::string *error);

    struct impl;

private:
    explicit virtual_camera(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

// The camera's USB identifiers (configurable at build time).
uint16_t camera_vendor_id();
uint16_t camera_product_id();

}  // namespace vexa_sim
