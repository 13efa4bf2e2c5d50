// SPDX-License-Identifier: Apache-2.0
// Arrival and departure events for the application: its registrations on the transport's
// watcher, with the product text of departing cameras taken from the registry of the
// cameras open in this process; and the names of the reconnect codes.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <vexa/vexa_hotplug.h>
#include "core/log.h"
#include "device/reconnect.h"
#include "transport/ll_hotplug.h"

namespace {

struct open_camera {
    const vexa_dev_ctx *ctx;
    uint8_t bus;
    uint8_t port;
    uint8_t addr;
    char product[32];
};

std::mutex g_registry_mu;
std::vector<open_camera> g_registry;  // guarded by g_registry_mu

// One application registration; lives from register to deregister.
struct registration {
    int32_t handle;
    uint32_t listener;
    vexa_hotplug_cb cb;
    void *arg;
};

std::mutex g_regs_mu;
std::vector<registration *> g_regs;  // guarded by g_regs_mu
int32_t g_next_handle = 1;           // guarded by g_regs_mu

void _tell(vexa::ll_change what, const vexa::ll_place &where, void *arg) {
    const auto *reg = static_cast<const registration *>(arg);
    vexa_hotplug_event ev{};
    ev.change = what == vexa::ll_change::arrived ? VEXA_HOTPLUG_ARRIVED : VEXA_HOTPLUG_LEFT;
    ev.bus = where.bus;
    ev.port = where.port;
    ev.addr = where.addr;
    ev.speed = where.speed;
    if (what == vexa::ll_change::left)
        vexa::registry_product(where.bus, where.port, where.addr, ev.product);
    reg->cb(&ev, reg->arg);
}

}  // namespace

namespace vexa {

void registry_put(const vexa_dev_ctx *ctx, const vexa_device &dev) {
    open_camera c{ctx, dev.bus, dev.port, dev.addr, {}};
    std::memcpy(c.product, dev.product, sizeof c.product);
    c.product[sizeof c.product - 1] = '\0';
    std::lock_guard lk(g_registry_mu);
    std::erase_if(g_registry, [&](const open_camera &o) { return o.ctx == ctx; });
    g_registry.push_back(c);
}

void registry_drop(const vexa_dev_ctx *ctx) {
    std::lock_guard lk(g_registry_mu);
    std::erase_if(g_registry, [&](const open_camera &o) { return o.ctx == ctx; });
}

bool registry_product(uint8_t bus, uint8_t port, uint8_t addr, char (&out)[32]) {
    std::lock_guard lk(g_registry_mu);
    for (const open_camera &o : g_registry) {
        if (o.bus != bus || o.port != port || o.addr != addr) continue;
        std::memcpy(out, o.product, sizeof out);
        return true;
    }
    return false;
}

}  // namespace vexa

extern "C" {

const char *vexa_hotplug_code_name(int32_t code) {
    switch (code) {
        case VEXA_ERR_CAP_UNPLUGGED:
            return "VEXA_ERR_CAP_UNPLUGGED";
        case VEXA_ERR_CAP_GAVE_UP:
            return "VEXA_ERR_CAP_GAVE_UP";
        case VEXA_CAP_RECONNECTED:
            return "VEXA_CAP_RECONNECTED";
        default:
            return "**UNKNOWN**";
    }
}

int32_t vexa_hotplug_register(vexa_hotplug_cb callback, void *arg) {
    if (callback == nullptr) {
        ZQ_ERR("[%s] null callback\n", "vexa_hotplug_register");
        return 0;
    }
    auto *reg = new (std::nothrow) registration{0, 0, callback, arg};
    if (reg == nullptr) return 0;
    {
        std::lock_guard lk(g_regs_mu);
        reg->handle = g_next_handle++;
        g_regs.push_back(reg);
    }
    // Registered before the watcher may call it: the handle is known to a callback that
    // deregisters itself.
    const uint32_t listener = vexa::ll_hotplug_add(_tell, reg);
    std::lock_guard lk(g_regs_mu);
    if (listener == 0) {
        ZQ_ERR("[%s] cannot watch the buses\n", "vexa_hotplug_register");
        std::erase(g_regs, reg);
        delete reg;
        return 0;
    }
    reg->listener = listener;
    return reg->handle;
}

uint8_t vexa_hotplug_deregister(int32_t handle) {
    registration *reg = nullptr;
    {
        std::lock_guard lk(g_regs_mu);
        for (registration *r : g_regs)
            if (r->handle == handle && r->listener != 0) reg = r;
        if (reg == nullptr) return 0;
        std::erase(g_regs, reg);
    }
    vexa::ll_hotplug_remove(reg->listener);
    // From inside its own callback too: the watcher read cb and arg before it called.
    delete reg;
    return 1;
}

void vexa_hotplug_set_polling(uint32_t interval_ms) {
    vexa::ll_hotplug_set_poll_ms(interval_ms);
}

int32_t vexa_hotplug_method(void) {
    return vexa::ll_hotplug_method();
}

}  // extern "C"
