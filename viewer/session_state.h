// SPDX-License-Identifier: Apache-2.0
// What the capture worker hands the window: the decoded images of the newest frame, the
// camera's identification and statistics, and the commands the window sends back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexa_viewer {

using clock = std::chrono::steady_clock;

// One decoded frame with everything the views draw. Built on the worker, then read-only:
// the window holds it through a shared_ptr<const frame_set> while it draws.
struct frame_set {
    uint64_t seq = 0;  ///< counts published sets, from 1
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t frame_idx = 0;
    std::vector<float> dist_m;      ///< width x height, metres; status values 65.3 .. 65.5
    std::vector<float> amp;         ///< width x height, raw amplitude units
    std::vector<uint8_t> dist_rgb;  ///< width x height x 3, false colour over the range
    std::vector<uint8_t> amp_gray;  ///< width x height, amplitude stretched over amp_lo..hi
    std::vector<float> xyz;         ///< width x height x 3, metres; NaN for invalid pixels
    std::vector<uint8_t> bar_rgb;   ///< kBarSteps x 3, the palette from range_min to max
    float range_min_m = 0.0f;
    float range_max_m = 0.0f;
    float amp_lo = 0.0f;  ///< amplitude shown black
    float amp_hi = 1.0f;  ///< amplitude shown white
    clock::time_point taken{};
};

inline constexpr int kBarSteps = 256;

// The open camera as the camera panel shows it.
struct camera_info {
    std::string product;
    std::string param2;
    std::array<uint16_t, 4> version{};
    std::string place;  ///< "bus B port P address A"
    std::string driver;
    std::vector<uint16_t> chip_words;  ///< parameter 7: part/IC version, chip id, wafer id
    std::string calibration;           ///< state and reason in words
    bool has_lens = false;
    double cx = 0, cy = 0, fx = 0, fy = 0;  ///< pixels, for the frame size
    std::array<double, 5> dist_coeff{};     ///< k1, k2, p1, p2, k3
};

struct camera_stats {
    double fps = 0.0;          ///< frames per second over the last second
    uint64_t frames = 0;       ///< frames received since the camera was opened
    uint64_t lost = 0;         ///< frames missing between received frame indices
    uint64_t errors = 0;       ///< capture errors and frames that did not decode
    double valid_share = 0.0;  ///< share of pixels with a measured distance, 0..1
    bool has_temps = false;
    double sensor_temp_c = 0.0;
    double ib_temp_c = 0.0;
};

// The settings as the camera holds them (read back after opening and after each change).
struct camera_settings {
    uint32_t frame_rate_fps = 0;
    uint16_t intg_time_us = 0;
    bool min_amp_on = false;
    int32_t min_amp = 30;
    bool hdr = false;
    bool undistort = false;
    bool calib = false;
    bool dcs_check = false;
    bool auto_intg = false;
    uint16_t auto_intg_permille = 10;  ///< bad-sample threshold of the automatic time

    bool operator==(const camera_settings &) const = default;
};

enum class source_state {
    searching,  ///< no camera open; the buses are listed every second
    opening,
    streaming,
    stalled,  ///< open, but no frame for a while
    failed,   ///< the source cannot be used (a recording that does not open)
};

// A playing recording's place and controls, when the source is one.
struct replay_state {
    bool active = false;
    bool paused = false;
    bool loop = false;
    bool ended = false;     ///< the last frame was delivered; moving the playback restarts it
    uint64_t position = 0;  ///< frame
    uint64_t frames = 0;
};

struct status_snapshot {
    source_state state = source_state::searching;
    std::string message;               ///< one line about the source, shown above the views
    std::vector<std::string> cameras;  ///< places found by the last listing
    int selected = -1;                 ///< index into cameras of the open one
    bool has_camera = false;
    camera_info info;
    camera_stats stats;
    camera_settings settings;
    replay_state replay;
    bool recording = false;
    std::string recording_path;
};

enum class command_kind {
    frame_rate,     ///< value: fps
    intg_time,      ///< value: microseconds
    min_amplitude,  ///< flag, value: raw units
    hdr,            ///< flag
    undistort,      ///< flag
    calibration,    ///< flag
    dcs_check,      ///< flag
    auto_intg,      ///< flag, value: per mille
    colour_range,   ///< a, b: metres
    open_camera,    ///< value: index into the listed cameras
    read_param,     ///< value: parameter id; the answer comes back in the result
    record_start,   ///< text: path
    record_stop,
    snapshot,    ///< text: path without extension
    play_pause,  ///< flag: paused
    play_step,
    play_seek,  ///< value: frame
    play_loop,  ///< flag
    reset_stats,
};

struct command {
    command() = default;
    explicit command(command_kind k, bool f = false, int64_t v = 0) : kind(k), flag(f), value(v) {}

    command_kind kind = command_kind::frame_rate;
    bool flag = false;
    int64_t value = 0;
    double a = 0.0;
    double b = 0.0;
    std::string text;
};

// The answer to one command, matched by its ticket.
struct command_result {
    uint64_t ticket = 0;
    bool ok = false;
    int64_t value = 0;  ///< read_param: the parameter's first up to 8 bytes, little-endian
    std::string message;
};

}  // namespace vexa_viewer
