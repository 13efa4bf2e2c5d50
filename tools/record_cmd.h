// SPDX-License-Identifier: Apache-2.0
// The vexa tool's recording commands: record a camera session into a file (record), play a
// recording back with per-frame statistics (play) and show a recording's metadata
// (rec-info). Each takes its parsed options; cmd_record.cpp wires them into the parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vexa/vexa.hpp>

namespace vexa_tool {

// Exit statuses (those of the tool).
constexpr int kRecExitOk = 0;
constexpr int kRecExitUsage = 2;
constexpr int kRecExitNoCamera = 3;
constexpr int kRecExitOpen = 4;
constexpr int kRecExitFile = 5;
constexpr int kRecExitTransfer = 6;
constexpr int kRecExitInterrupted = 130;

struct record_options {
    std::string file;
    double seconds = 0;   // > 0: stop after this long
    uint32_t frames = 0;  // > 0: stop after this many recorded frames (default 100 when
                          // neither is given)
    bool compress = false;
    // Asked after every frame; true ends the recording early (finished and closed as at a
    // normal end), with kRecExitInterrupted. Null: never.
    bool (*stop_requested)() = nullptr;
};

struct play_options {
    std::string file;
    vexa_play_pace pace = VEXA_PLAY_PACE_RECORDED;
    bool loop = false;
    uint32_t max_frames = 0;  // > 0: stop after this many frames (a looping playback never ends)
    bool (*stop_requested)() = nullptr;  // as in record_options
};

// Records the open camera (capture started and stopped here); prints the counters.
int record_session(vexa::camera &cam, const record_options &o);
// Opens the recording as a camera and plays it, one line per frame (index, size, format,
// temperatures, valid pixels and their mean distance) and a summary.
int play_recording(const vexa::library &lib, const play_options &o);
// Prints the metadata of a recording without opening it.
int show_recording_info(const std::string &file);

}  // namespace vexa_tool
