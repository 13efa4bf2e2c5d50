// SPDX-License-Identifier: Apache-2.0
// The vexa tool's recording commands: record a camera session into a file (record), play a
// recording back with per-frame statistics (play) and show a recording's metadata
// (rec-info). Each takes its parsed options, so that any command-line parser can call them.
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

struct record_options {
    std::string file;
    double seconds = 0;   // > 0: stop after this long
    uint32_t frames = 0;  // > 0: stop after this many recorded frames (default 100 when
                          // neither is given)
    bool compress = false;
};

struct play_options {
    std::string file;
    vexa_play_pace pace = VEXA_PLAY_PACE_RECORDED;
    bool loop = false;
    uint32_t max_frames = 0;  // > 0: stop after this many frames (a looping playback never ends)
};

// Records the open camera (capture started and stopped here); prints the counters.
int record_session(vexa::camera &cam, const record_options &o);
// Opens the recording as a camera and plays it, one line per frame (index, size, format,
// temperatures, valid pixels and their mean distance) and a summary.
int play_recording(const vexa::library &lib, const play_options &o);
// Prints the metadata of a recording without opening it.
int show_recording_info(const std::string &file);

// The hooks of the tool's own parser: the words after the command name.
int cmd_record(const std::vector<std::string> &words);
int cmd_play(const std::vector<std::string> &words);
int cmd_rec_info(const std::vector<std::string> &words);

}  // namespace vexa_tool
