// SPDX-License-Identifier: Apache-2.0
// The process-wide chip driver table that vexa_drv_find searches, in search order.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vexa/vexa_driver.h>

namespace vexa {

inline constexpr size_t kDriverCount = 4;

// Entries 0 "T0" (TI stub), 1..3 "E1".."E3" (EPC). Shared by every thread and camera
// without a lock: dev and priv are written by a driver's init, which runs inside
// vexa_dev_open, and belong to the camera set up through the entry last.
extern vexa_driver g_vexa_drivers[kDriverCount];

// Entries that share an operation table share that driver's process-wide state (the EPC
// entries share one processing core), and a driver's state belongs to the one camera it was
// set up for: the entry of drv's table that holds state for an open camera, or null when a
// camera bound to drv could be set up now. Drivers without state (the TI stub) never block.
const vexa_driver *driver_state_owner(const vexa_driver *drv) noexcept;

// The two reserved slots have no caller in the library; every driver answers them alike.
int32_t drv_reserved_a(vexa_driver *drv);  // always 0
int32_t drv_reserved_b(vexa_driver *drv);  // always 1

}  // namespace vexa
