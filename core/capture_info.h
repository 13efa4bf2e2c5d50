// SPDX-License-Identifier: Apache-2.0
// What capture start records for every module that reads frames: the frame rate the camera
// streams at.
#pragma once

#include <atomic>
#include <cstdint>

// Frame rate read from the camera at the last capture start; 0 until then. Written by capture
// start and the frame-fetching calls, which may run for several cameras on several threads.
extern std::atomic<uint32_t> g_vexa_fps;
