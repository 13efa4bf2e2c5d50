// SPDX-License-Identifier: Apache-2.0
// The chip driver table, the lookup of a camera's driver by its product text, the scan for
// the camera that holds a driver's state, and the accessor for the driver bound to an open
// camera.
#include "drivers/driver_table.h"

#include <cstdio>
#include <cstring>

#include "core/dev_ctx.h"
#include "core/log.h"

namespace vexa {

vexa_driver g_vexa_drivers[kDriverCount] = {
    {"TI OP8241 chip driver", "T0", &g_vexa_driver_op_ti, nullptr, nullptr},
    {"EPC chip driver", "E1", &g_vexa_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E2", &g_vexa_driver_op_epc, nullptr, nullptr},
    {"EPC chip driver", "E3", &g_vexa_driver_op_epc, nullptr, nullptr},
};

const vexa_driver *driver_state_owner(const vexa_driver *drv) noexcept {
    for (const vexa_driver &e : g_vexa_drivers)
        if (e.ops == drv->ops && e.priv != nullptr) return &e;
    return nullptr;
}

}  // namespace vexa

extern "C" {

vexa_driver *vexa_drv_find(vexa_device *dev) {
    if (dev == nullptr) return nullptr;

    // The product field is filled from a camera reply and is not guaranteed to carry its
    // NUL; the split works on a terminated copy so it never reads past the 32 bytes.
    char product[sizeof dev->product + 1];
    std::memcpy(product, dev->product, sizeof dev->product);
    product[sizeof dev->product] = '\0';

    // "vendor-CODE-version", each field at most 16 characters; a longer field stops the
    // scan at the missing '-' and leaves fewer than three fields.
    char field0[17];
    char code[17];
    char version[17];
    if (std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", field0, code, version) < 3) return nullptr;

    for (vexa_driver &drv : vexa::g_vexa_drivers) {
        if (std::strcmp(code, drv.code) == 0) {
            ZQ_DBG("[%s]  find driver for device %s : %s\n", "vexa_drv_find", product, drv.name);
            return &drv;
        }
    }
    return nullptr;
}

vexa_driver *vexa_dev_get_drv(vexa_device *dev) {
    if (dev == nullptr) return nullptr;
    // The driver records are static: the pointer stays valid after the camera closes; ctx
    // itself is read inside a reader section, which a close waits for before freeing it.
    const vexa::detail::ctx_reader section;
    const vexa_dev_ctx *ctx = vexa::detail::load_ctx(dev);
    return ctx == nullptr ? nullptr : ctx->drv;
}

}  // extern "C"

namespace vexa {

int32_t drv_reserved_a(vexa_driver *) {
    return 0;
}

int32_t drv_reserved_b(vexa_driver *) {
    return 1;
}

}  // namespace vexa
