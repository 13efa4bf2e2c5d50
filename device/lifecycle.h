// The default camera record, which vexa_dev_open uses when the application passes none.
#pragma once

#include "vexa.h"

namespace vexa {

// The record vexa_dev_open uses when the application passes none.
vexa_device &default_device() noexcept;

}  // namespace vexa
