// SPDX-License-Identifier: Apache-2.0
// The event script of vexa-sim-run: one event per line, run in order, each waiting for its
// trigger and then acting on one camera. Syntax (docs/virtual-camera.md):
//   at TIME ACTION           TIME since the program started ("2s", "500ms", "1.5s")
//   after TIME ACTION        TIME since the previous event fired
//   when CAM frames N ACTION once camera CAM has sent N frames (counted from the start)
//   when CAM streaming ACTION
//   ACTION: unplug CAM | replug CAM | fault CAM NAME[:COUNT|:forever] | clear CAM
// Blank lines and text after '#' are ignored. Cameras are numbered from 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_sim {

struct script_event {
    enum class trigger : uint8_t { at, after, frames, streaming };
    enum class action : uint8_t { unplug, replug, fault, clear };
    trigger when = trigger::at;
    std::chrono::milliseconds time{0};  ///< at, after
    int watch = 0;                      ///< camera watched by frames, streaming
    uint64_t frames = 0;                ///< frames
    action what = action::unplug;
    int camera = 0;
    std::string fault;    ///< fault name
    int fault_count = 1;  ///< < 0: forever
    int line = 0;         ///< where it was written (1-based)
};

// Parses a whole script; false with "line N: reason" in *error. `cameras` is how many cameras
// the run has: an event naming another camera is an error.
bool parse_script(std::string_view text, int cameras, std::vector<script_event> *out,
                  std::string *error);

// One line describing an event's action, e.g. "unplug camera 1".
std::string describe(const script_event &e);

}  // namespace vexa_sim
