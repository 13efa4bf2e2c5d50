// SPDX-License-Identifier: Apache-2.0
// What the device API shares with the reconnect and the hotplug events: the identification
// read at open, the registry of open cameras' places, the lock of the drivers' set-up, and
// the reconnect's part in closing a camera.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"

namespace vexa {

// Reads parameters 2, 3, 5 and 6 in one exchange into out's product, param2_text,
// param5_raw and version. False when the camera did not answer.
bool read_identity(vexa_ll_dev *ll, vexa_device &out);

// Held around binding a driver entry's state to a camera and releasing it (the open's
// ownership check and set-up, the close's release, a reconnect's set-up again), so that a
// camera that is reconnecting keeps its entry. Never held while a public call waits on it.
std::recursive_mutex &driver_setup_mutex() noexcept;

// The places and product texts of the open cameras, for the product of departure events.
// put: at open and after a reconnect; drop: at close. Any thread.
void registry_put(const vexa_dev_ctx *ctx, const vexa_device &dev);
void registry_drop(const vexa_dev_ctx *ctx);
// The product of the open camera at bus/port/addr into out (NUL-terminated); false when none.
bool registry_product(uint8_t bus, uint8_t port, uint8_t addr, char (&out)[32]);

// vexa_dev_close, first: switches the reconnect off and ends its thread (at once while it
// waits for the camera; after the step it is in otherwise). No-op without a reconnect.
void reconnect_end(vexa_dev_ctx *ctx);
// vexa_dev_close, once the connection is closed (no capture event can run any more).
void reconnect_free(vexa_dev_ctx *ctx);

}  // namespace vexa
