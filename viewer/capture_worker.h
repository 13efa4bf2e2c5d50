// SPDX-License-Identifier: Apache-2.0
// The capture worker: the one thread of the viewer that calls the library. It finds and opens
// the camera, applies the window's commands between frames, decodes every frame into the
// images the views draw and publishes the newest one. The window only swaps pointers with
// it, so a slow or vanished camera never holds up drawing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "viewer/session_state.h"

namespace vexa_viewer {

struct worker_options {
    std::string replay_path;  ///< a recording to play instead of the cameras found; empty: none
    std::string calib_dir;    ///< path prefix for calibration files; ends with '/'
    std::string log_file;     ///< the library's log file; empty: none is kept
    float range_min_m = 0.3f;
    float range_max_m = 4.0f;
    // Frames without a new one after which a streaming camera counts as stalled.
    std::chrono::milliseconds stall_after{1500};
    // Called on the worker thread after each published frame (the window wakes its loop).
    std::function<void()> on_frame;
};

class capture_worker {
public:
    explicit capture_worker(worker_options options);
    ~capture_worker();  ///< stops the thread; the camera and the library are closed on it
    capture_worker(const capture_worker &) = delete;
    capture_worker &operator=(const capture_worker &) = delete;

    void start();

    // Newest decoded frame, or null before the first. Any thread.
    std::shared_ptr<const frame_set> latest() const;
    status_snapshot status() const;

    // Queues a command for the worker; returns its ticket. Any thread.
    uint64_t post(command c);
    // The result of a posted command once the worker has carried it out. Any thread.
    std::optional<command_result> result(uint64_t ticket);

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

// Words for a distance value of a status pixel (65.3 .. 65.5 m); empty for a measurement.
const char *status_meaning(float dist_m);

}  // namespace vexa_viewer
