// SPDX-License-Identifier: Apache-2.0
// Virtual USB devices for the real libusb-1.0: a umockdev testbed (fake sysfs and /dev) and
// devices on it whose usbfs ioctls are answered by a firmware model (usb_model.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/usb_model.h"

namespace vexa_sim {

// libusb speed codes (libusb_speed).
enum class usb_speed : uint8_t { low = 1, full = 2, high = 3 };

struct usbfs_config {
    uint8_t bus = 1;   ///< bus number (/dev/bus/usb/BBB, root hub usbB)
    uint8_t port = 3;  ///< port on the root hub; the sysfs name is "<bus>-<port>"
    uint8_t addr = 5;  ///< device address (/dev/bus/usb/BBB/AAA), 2..127
    usb_speed speed = usb_speed::high;
    std::vector<uint8_t> descriptors;  ///< device descriptor, then configuration descriptor(s)
    std::string manufacturer, product, serial;  ///< string descriptors 1, 2, 3
    // Present the node as a FIFO that polls writable only while a transfer is reapable;
    // a regular file always polls ready and makes libusb's event loop spin.
    bool poll_fifo = true;
    // The node refuses to be opened from the start: usbfs_device::fault_refuse_open(true).
    bool refuse_open = false;
};

// Counters of one device since creation (for tests and benchmarks).
struct usbfs_stats {
    uint64_t control_urbs = 0;  ///< control transfers submitted
    uint64_t bulk_urbs = 0;     ///< bulk/interrupt transfers submitted
    uint64_t discarded = 0;     ///< transfers the host cancelled while pending
    uint64_t bytes_in = 0;      ///< data bytes delivered to the host
    uint64_t bytes_out = 0;     ///< data bytes received from the host
    uint64_t clear_halts = 0;   ///< halts cleared by the host
    uint64_t reap_misses = 0;   ///< reaps answered "nothing to reap" (a spinning event loop)
};

class usbfs_device;

// The process's fake sysfs and /dev tree. Create it before anything in the process touches
// libusb, /sys or /dev, and before starting threads (it sets UMOCKDEV_DIR in the environment);
// the umockdev preload library must be in the process (linked or LD_PRELOADed). One per
// process at a time; destroying it removes the tree.
class testbed {
public:
    // Null (with a reason in *error) when umockdev cannot create the tree or the process is
    // not under the preload.
    static std::unique_ptr<testbed> create(std::string *error);
    ~testbed();
    testbed(const testbed &) = delete;
    testbed &operator=(const testbed &) = delete;

    // Adds a device answered by `model` (which must outlive it); its bus's root hub is added
    // the first time a bus is used. Null with a reason when the node cannot be created (for
    // example the address is taken).
    std::unique_ptr<usbfs_device> add_device(const usbfs_config &cfg, usb_device_model &model,
                                             std::string *error);

    // Adds bus `bus` (1..255) with its root hub and no device, so that a host lists an empty
    // bus rather than finding no USB at all. A bus gets its hub with its first device anyway.
    bool add_bus(uint8_t bus, std::string *error);

    std::string root_dir() const;  ///< the tree's directory (UMOCKDEV_DIR)

    // Connections the process's hosts hold open to virtual devices (a libusb handle on a
    // device node, even one unplugged or destroyed since). Destroying the testbed while one
    // is open would leave that host waiting for ever on its next ioctl.
    static int open_connections();

    struct impl;

private:
    explicit testbed(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

// One virtual device. Destroying it unplugs it (if still plugged) and detaches the model.
class usbfs_device final : public usb_port {
public:
    ~usbfs_device();
    usbfs_device(const usbfs_device &) = delete;
    usbfs_device &operator=(const usbfs_device &) = delete;

    void pump() override;
    void halt(uint8_t ep) override;
    void unplug() override;

    // Fault switch (off by default): at unplug the transfers still pending are not given back,
    // as by a host controller slow to flush a vanished device's endpoints. Each goes back, with
    // the disconnect status, when the host discards it; the discard itself fails with ENODEV
    // like every request to a vanished device. Takes effect at the next unplug.
    void fault_hold_at_unplug(bool on);

    // Fault switch (off by default): opening the node fails with EACCES, as for a user whom
    // the node's mode and group keep out; libusb's open then fails with LIBUSB_ERROR_ACCESS
    // while the device is still enumerated with its descriptors (from sysfs). Tests run as
    // root, where a mode of 000 on the node would prove nothing, so the refusal is made in
    // front of umockdev's preload, by open() definitions that the virtual camera brings into
    // the executable (usbfs_open.cpp). Connections opened before keep working. Takes effect
    // at the next open; unplugging the device ends it.
    void fault_refuse_open(bool on);

    bool plugged() const;  ///< false from unplug() on
    bool halted(uint8_t ep) const;
    int pending() const;  ///< transfers submitted and not yet completed
    usbfs_stats stats() const;
    const usbfs_config &config() const;
    std::string devnode() const;  ///< "/dev/bus/usb/BBB/AAA"
    std::string syspath() const;  ///< "/sys/devices/.../B-P"

    struct impl;

private:
    friend class testbed;
    explicit usbfs_device(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

}  // namespace vexa_sim
