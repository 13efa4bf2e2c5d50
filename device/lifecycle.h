// SPDX-License-Identifier: Apache-2.0
// What the device API shares with the library start and end: the default camera record.
#pragma once

#include <vexa/vexa.h>

namespace vexa {

// The record vexa_dev_open uses when the application passes none.
vexa_device &default_device() noexcept;

}  // namespace vexa
