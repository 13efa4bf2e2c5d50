// SPDX-License-Identifier: Apache-2.0
// A virtual camera on the testbed: the camera's USB descriptors around its firmware model,
// plugging in and out at a fixed bus and port, and the bus side of a USB-interface reset.
#include "sim/virtual_camera.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vexa_usb_ids.h"

namespace vexa_sim {

namespace {

constexpr uint8_t kFirstAddr = 2;  // 1 is the root hub's
constexpr uint8_t kLastAddr = 127;

// Device addresses in use by virtual cameras of this process, per bus. A camera keeps its
// address reserved while unplugged, so that its next plug-in gets another one, as a real
// re-enumeration would. Never destroyed: a camera held by a static object of the program
// goes away during exit, after any static of this file would have been destroyed.
struct addr_registry {
    std::mutex mu;
    std::set<std::pair<uint8_t, uint8_t>> used;  // guarded by mu
};

addr_registry &addrs() {
    static auto *r = new addr_registry;  // NOLINT(cppcoreguidelines-owning-memory): immortal
    return *r;
}

bool reserve_addr(uint8_t bus, uint8_t addr) {
    std::lock_guard lk(addrs().mu);
    return addrs().used.insert({bus, addr}).second;
}

void release_addr(uint8_t bus, uint8_t addr) {
    std::lock_guard lk(addrs().mu);
    addrs().used.erase({bus, addr});
}

// Reserves the next free address after `after` (wrapping); 0 when the bus is full.
uint8_t reserve_next_addr(uint8_t bus, uint8_t after) {
    constexpr int span = kLastAddr - kFirstAddr + 1;
    std::lock_guard lk(addrs().mu);
    const int from = after < kFirstAddr || after > kLastAddr ? 0 : after - kFirstAddr + 1;
    for (int i = 0; i < span; ++i) {
        const auto a = static_cast<uint8_t>(kFirstAddr + (from + i) % span);
        if (addrs().used.insert({bus, a}).second) return a;
    }
    return 0;
}

// Device descriptor, then configuration 1: one vendor-class interface 0 with the bulk IN
// stream endpoint 0x81 (512-byte packets at high speed, 64 at full speed).
std::vector<uint8_t> camera_descriptors(bool high_speed) {
    const uint16_t vid = camera_vendor_id();
    const uint16_t pid = camera_product_id();
    const uint16_t mps = high_speed ? 512 : 64;
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    // clang-format off
    return {
        // device: USB 2.00, class per interface, ep0 64 bytes, bcdDevice 1.00, strings 1-3,
        // one configuration
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, lo(vid), hi(vid), lo(pid), hi(pid),
        0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration 1: total 25 bytes, one interface, bus powered, 500 mA
        0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,
        // interface 0, alternate 0, one endpoint, vendor class
        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,
        // endpoint 0x81, bulk
        0x07, 0x05, 0x81, 0x02, lo(mps), hi(mps), 0x00,
    };
    // clang-format on
}

}  // namespace

struct virtual_camera::impl {
    impl(testbed &t, const camera_options &o) : tb(t), opt(o), fw(o.id) {}

    bool plug(uint8_t at, std::string *error);  // mu held
    void drop_device();                         // mu held
    void unplug();
    bool replug(std::string *error);

    testbed &tb;
    const camera_options opt;
    camera_firmware fw;  ///< outlives every device that presents it

    std::mutex mu;  ///< guards dev and addr (test threads and the firmware's bus hook)
    std::unique_ptr<usbfs_device> dev;
    uint8_t addr = 0;
};

bool virtual_camera::impl::plug(uint8_t at, std::string *error) {
    usbfs_config cfg;
    cfg.bus = opt.bus;
    cfg.port = opt.port;
    cfg.addr = at;
    cfg.speed = opt.high_speed ? usb_speed::high : usb_speed::full;
    cfg.descriptors = camera_descriptors(opt.high_speed);
    cfg.manufacturer = "vexa";
    cfg.product = "vexa virtual ToF camera";
    cfg.serial = "VXSIM0001";
    cfg.refuse_open = opt.refuse_open;
    dev = tb.add_device(cfg, fw, error);
    return dev != nullptr;
}

void virtual_camera::impl::drop_device() {
    if (!dev) return;
    // usbfs detaches the model with its own lock held; a camera thread inside pump() waits
    // for that lock. Detaching first, from here, lets the firmware wait for that thread.
    fw.attach(nullptr);
    dev.reset();
}

void virtual_camera::impl::unplug() {
    std::lock_guard lk(mu);
    drop_device();
}

bool virtual_camera::impl::replug(std::string *error) {
    std::lock_guard lk(mu);
    if (dev && dev->plugged()) {
        if (error) *error = "the camera is still plugged in";
        return false;
    }
    drop_device();
    const uint8_t next = reserve_next_addr(opt.bus, addr);
    if (next == 0) {
        if (error) *error = "no free address on bus " + std::to_string(opt.bus);
        return false;
    }
    if (!plug(next, error)) {
        release_addr(opt.bus, next);
        return false;
    }
    release_addr(opt.bus, addr);
    addr = next;
    return true;
}

virtual_camera::virtual_camera(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

std::unique_ptr<virtual_camera> virtual_camera::create(testbed &tb, const camera_options &o,
                                                       std::string *error) {
    uint8_t first = o.addr;
    if (first == 0) {
        first = reserve_next_addr(o.bus, 0);
        if (first == 0) {
            if (error) *error = "no free address on bus " + std::to_string(o.bus);
            return nullptr;
        }
    } else if (o.addr < kFirstAddr || o.addr > kLastAddr) {
        if (error) *error = "device address " + std::to_string(o.addr) + " is not 2..127";
        return nullptr;
    } else if (!reserve_addr(o.bus, o.addr)) {
        if (error)
            *error = "address " + std::to_string(o.addr) + " on bus " + std::to_string(o.bus) +
                     " is taken";
        return nullptr;
    }
    auto p = std::make_unique<impl>(tb, o);
    {
        std::lock_guard lk(p->mu);
        if (!p->plug(first, error)) {
            release_addr(o.bus, first);
            return nullptr;
        }
        p->addr = first;
    }
    // The firmware calls this on its own thread, with none of its locks held.
    impl *raw = p.get();
    p->fw.set_bus_hook([raw](bool back) {
        if (back)
            raw->replug(nullptr);
        else
            raw->unplug();
    });
    return std::unique_ptr<virtual_camera>(new virtual_camera(std::move(p)));
}

virtual_camera::~virtual_camera() {
    // Waits for a hook in progress; none runs after this.
    impl_->fw.set_bus_hook({});
    {
        std::lock_guard lk(impl_->mu);
        impl_->drop_device();
    }
    release_addr(impl_->opt.bus, impl_->addr);
}

camera_firmware &virtual_camera::firmware() {
    return impl_->fw;
}

usbfs_device *virtual_camera::device() {
    std::lock_guard lk(impl_->mu);
    return impl_->dev && impl_->dev->plugged() ? impl_->dev.get() : nullptr;
}

const camera_options &virtual_camera::options() const {
    return impl_->opt;
}

uint8_t virtual_camera::address() const {
    std::lock_guard lk(impl_->mu);
    return impl_->addr;
}

void virtual_camera::unplug() {
    impl_->unplug();
}

bool virtual_camera::replug(std::string *error) {
    return impl_->replug(error);
}

uint16_t camera_vendor_id() {
    return VEXA_USB_VENDOR_ID;
}

uint16_t camera_product_id() {
    return VEXA_USB_PRODUCT_ID;
}

}  // namespace vexa_sim
