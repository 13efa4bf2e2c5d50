// Process-wide records of the library core that other modules reach directly: the frame rate
// of the last capture start and the default camera record.
#pragma once

#include <atomic>
#include <cstdint>

#include "vexa.h"

// Frame rate read from the camera at the last capture start; 0 until then. Written by capture
// start and the frame-fetching calls, which may run for several cameras on several threads.
extern std::atomic<uint32_t> g_vexa_fps;

namespace vexa {

// The record vexa_dev_open uses when the application passes none.
vexa_device &default_device() noexcept;

}  // namespace vexa
