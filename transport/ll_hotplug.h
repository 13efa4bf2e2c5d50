// SPDX-License-Identifier: Apache-2.0
// The transport's watch on cameras arriving and leaving: one process-wide watcher, run while
// anyone listens, through libusb's hotplug support where it has it and by polling the device
// list where not (or when asked to).
#pragma once

#include <cstdint>
#include <vector>

namespace vexa {

// Where a camera sits on the buses.
struct ll_place {
    uint8_t bus = 0;
    uint8_t port = 0;
    uint8_t addr = 0;
    uint8_t speed = 0;  // libusb speed code
};

enum class ll_change : uint8_t { arrived = 1, left = 2 };

// Runs on the watcher's thread with no lock of the watcher held, one change at a time, in
// the order the watcher saw them. It may call everything here (a removal from inside a
// listener does not wait for the change being told).
using ll_hotplug_fn = void (*)(ll_change what, const ll_place &where, void *arg);

// Adds a listener; the watcher starts with the first one (its picture of the cameras
// present is complete when this returns, so every change after it is told). Returns its id
// (above 0), or 0 when the watcher cannot start. Any thread.
uint32_t ll_hotplug_add(ll_hotplug_fn fn, void *arg);

// Removes a listener: when this returns, fn runs no more for it (called from inside fn, the
// running call is its last). The watcher ends with the last listener. Any thread.
void ll_hotplug_remove(uint32_t id);

// The cameras present as the watcher saw them last, oldest first; empty while it does not run.
std::vector<ll_place> ll_hotplug_present();

// 0 (the default): libusb's hotplug events where libusb has them; otherwise the device list
// is polled this many milliseconds apart. Takes effect when the watcher next starts.
void ll_hotplug_set_poll_ms(uint32_t ms);

// 0 the watcher does not run, 1 it serves libusb's hotplug events, 2 it polls.
int32_t ll_hotplug_method();

}  // namespace vexa
