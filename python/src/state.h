// SPDX-License-Identifier: Apache-2.0
// What stands behind the objects of the Python module vexa._vexa: the library session, the
// open cameras with their lock and frame pacing, and the frames with buffers of their own.
//
// Locks and the GIL. Every call into the library runs with the GIL released. A camera's
// mutex serialises the calls on that camera (the C library leaves that to its callers: one
// command sequence per camera at a time, one fetch call at a time) and guards the module's
// state of the camera. Calls that reach a camera also take the process-wide library lock:
// the EPC processing core that the opens, fetches, decodes and filters of every EPC camera
// drive is one per process. No call holds either lock for long (a wait for a frame holds
// neither: it waits in vexa_cap_wait_frame, which needs no lock of ours), so threads and
// cameras take turns. Order: GIL released, then the camera's mutex, then the
// library lock. No code path takes the GIL while it holds a lock, so a thread that waits for
// the GIL never holds up the others' library calls.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <vexa/vexa_record.h>
#include <vexa/vexa.hpp>

namespace vexa_py {

// --- the GIL -------------------------------------------------------------------------------

// Runs f() with the GIL released and returns what it returns. The GIL is taken back by a plain
// call, not by a destructor as pybind11::gil_scoped_release does: a daemon thread that takes
// it back while the interpreter finalises is ended by the interpreter with pthread_exit,
// whose forced unwinding passes through ordinary frames but ends the whole process
// (std::terminate) when it leaves a destructor. f must not touch Python.
template <class F>
auto without_gil(F &&f) -> decltype(f()) {
    using result = decltype(f());
    PyThreadState *const state = PyEval_SaveThread();
    std::exception_ptr failed;
    if constexpr (std::is_void_v<result>) {
        try {
            f();
        } catch (...) {
            failed = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (failed) std::rethrow_exception(failed);
    } else {
        std::optional<result> out;
        try {
            out.emplace(f());
        } catch (...) {
            failed = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (failed) std::rethrow_exception(failed);
        return std::move(*out);
    }
}

// --- errors --------------------------------------------------------------------------------

// The vexa.Error subclasses, by the names vexa/_errors.py gives them.
enum class error_kind {
    error,          // Error: anything not below
    no_camera,      // NoCameraError: nothing to open
    no_permission,  // NoPermissionError: found, but the device node may not be opened
    open,           // OpenError: found, but the open failed
    closed,         // ClosedError: the camera was closed
    settings,       // SettingsError: a value the module or the camera refused
    capture,        // CaptureError: the stream failed (a capture error code)
    timeout,        // FrameTimeoutError: no frame within the time limit
    conversion,     // ConversionError: a frame the driver could not convert
    recording       // RecordingError: a recording could not be written or read
};

// An error on its way to Python; the module's translator raises it as the vexa.Error
// subclass of its kind with the message, the library's code and the C call.
class py_error : public std::runtime_error {
public:
    py_error(error_kind kind, const std::string &message, int32_t code = 0, std::string call = {})
        : std::runtime_error(message), kind_(kind), code_(code), call_(std::move(call)) {}

    error_kind kind() const noexcept { return kind_; }
    int32_t code() const noexcept { return code_; }
    const std::string &call() const noexcept { return call_; }

private:
    error_kind kind_;
    int32_t code_;
    std::string call_;
};

// The wrapper's error as `kind`, its text prefixed by what was being done.
[[noreturn]] void raise_from(error_kind kind, std::string_view doing, const vexa::error &e);

// The Python class name of an error kind ("Error", "ClosedError", ...).
const char *error_class_name(error_kind kind);

// --- library session -----------------------------------------------------------------------

class camera_state;

// The library, started at the first use and ended by shutdown(). Calls hold the GIL (it
// serialises them, as the C library wants for start and end) unless said otherwise.
namespace session {

// The started library. @throws py_error after shutdown()
vexa::library &library();
bool started();
// The log file the library is started with (empty: the library's dated default).
// @throws py_error once the library has started
void set_log_file(const std::string &path);
// Log thresholds, 0 trace .. 4 error, 5 silent. Before the library starts they are kept and
// applied at the start; vexa_init's are console warnings, file debug.
struct log_levels {
    uint32_t console = 3;
    uint32_t file = 1;
    uint32_t usb = 5;  // the USB library's own messages
};
log_levels current_log_levels();
// Call with the GIL released.
void set_log_levels(const log_levels &levels);
// Where the console lines go, VEXA_LOG_CONSOLE_STDOUT or _STDERR (the module's default, so
// that a program's standard output stays its own). Any time.
void set_console_target(int32_t target);
int32_t console_target();
// Remembers an open camera so that shutdown() can close it.
void track(const std::shared_ptr<camera_state> &camera);
// Closes every camera still open and ends the library; later use raises. Releases the GIL
// while cameras close.
void shutdown();

}  // namespace session

// The process-wide library lock (see the top of this file).
std::mutex &library_lock();

// --- frames --------------------------------------------------------------------------------

struct frame_info {
    uint16_t index = 0;
    uint16_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes = 0;
    bool has_temperatures = false;
    double sensor_temperature_c = 0.0;        // from the frame's stream header
    double illumination_temperature_c = 0.0;  // illumination board, same source
    double receive_time_s = 0.0;  // system clock, seconds since the epoch, when it was taken
};

// An image buffer of `pixels` floats, uninitialised: no pass over the memory beyond the
// decode's. Buffers of frames that are gone are kept for the next frames (a few per size),
// so that a decode writes into memory that is mapped and warm rather than into fresh pages.
class float_buffer {
public:
    float_buffer() = default;
    explicit float_buffer(std::size_t pixels);
    ~float_buffer();
    float_buffer(float_buffer &&other) noexcept = default;
    float_buffer &operator=(float_buffer &&other) noexcept;
    float_buffer(const float_buffer &) = delete;
    float_buffer &operator=(const float_buffer &) = delete;

    explicit operator bool() const noexcept { return values_ != nullptr; }
    std::span<float> values() const noexcept { return {values_.get(), pixels_}; }

private:
    std::unique_ptr<float[]> values_;
    std::size_t pixels_ = 0;
};

class frame_data;

// --- cameras -------------------------------------------------------------------------------

// Settings the C API switches but does not report; the module remembers what it set, from
// the state an open leaves (minimum amplitude on at 0, HDR and undistortion off).
struct switches {
    bool min_amplitude_on = true;
    int32_t min_amplitude = 0;
    bool hdr = false;
    bool undistort = false;
    std::optional<int> calibration_set;  // the correction's set when this module switched it on
    bool calibration_switched = false;   // whether this module switched the correction at all
};

// What fetching a frame gave; `ended`: a playback delivered the last frame of its recording.
struct fetch_result {
    enum class kind { frame, closed, timeout, ended } what = kind::timeout;
    std::shared_ptr<frame_data> frame;
};

// One open camera, shared by its Python Camera object, its streams and its frames: it closes
// on close() or when the last of them is gone.
class camera_state : public std::enable_shared_from_this<camera_state> {
public:
    // playback: a recording opened as a camera.
    camera_state(vexa::camera camera, bool playback);
    ~camera_state();
    camera_state(const camera_state &) = delete;
    camera_state &operator=(const camera_state &) = delete;

    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
    bool is_playback() const noexcept { return playback_; }
    bool is_epc() const noexcept { return epc_; }

    // Runs f(vexa::camera&) under the camera's mutex and the library lock. Call with the
    // GIL released. @throws py_error (closed) when the camera is closed
    template <class F>
    auto locked(F &&f) {
        std::scoped_lock hold(mutex_, library_lock());
        if (!is_open()) throw py_error(error_kind::closed, "the camera is closed");
        return f(camera_);
    }

    // Stops capture and closes; nothing when closed. A recording into a file still running
    // is completed first (its final counters are kept for record_stop()). Call with the GIL
    // released.
    void close() noexcept;

    // Recording the camera into a file. record_start returns the recording's id (a camera
    // records into one file at a time); record_stop completes the file and returns its final
    // counters, also when the camera's close completed it already; record_stats gives the
    // counters of a running recording or the final ones. Call with the GIL released.
    // @throws py_error (recording) when the recording cannot start, (closed) when the camera
    //         closed before the recording started, (recording) from record_stop when the
    //         file could not be completed (it then replays as a cut file)
    uint64_t record_start(const std::string &path, const vexa_rec_options &options);
    vexa_rec_stats record_stop(uint64_t id);
    vexa_rec_stats record_stats(uint64_t id);
    bool record_running(uint64_t id) const;

    // A stream begins and ends: the first starts capture when the camera is not capturing,
    // the last stops it again if a stream started it. Call with the GIL released.
    void stream_begin();
    void stream_end() noexcept;

    // Waits up to `limit` for the next frame. Call with the GIL held: it is released while
    // waiting and taken every kSignalSlice to let Python handle signals (a KeyboardInterrupt
    // propagates as pybind11::error_already_set).
    // A playback's end is `ended`, not an error.
    // @throws py_error (capture) for a capture error code, (error) when not capturing
    fetch_result next_frame(std::chrono::nanoseconds limit);

    switches &settings() noexcept { return switches_; }  // under the mutex (locked())

    // The longest a GIL-free wait goes without looking for signals.
    static constexpr std::chrono::milliseconds kSignalSlice{50};

private:
    struct take_outcome {
        fetch_result::kind what = fetch_result::kind::timeout;  // timeout: nothing yet
        std::optional<vexa::frame> frame;
        frame_info info;
    };
    // The oldest ready frame, without waiting; under the camera's mutex and the library lock.
    take_outcome take();

    mutable std::mutex mutex_;
    vexa::camera camera_;
    std::atomic<bool> open_{true};
    bool playback_;
    bool epc_ = false;
    switches switches_;
    int streams_ = 0;
    bool started_by_streams_ = false;
    // The recording into a file, under the mutex: the running one's id (0: none) and the
    // final counters of the last one stopped.
    uint64_t rec_id_ = 0;
    uint64_t rec_last_id_ = 0;
    vexa_rec_stats rec_last_{};
    bool rec_last_complete_ = false;
};

// A frame taken from a camera: its information, its raw bytes and the images decoded from
// them, all its own. The images are decoded at the first request and kept.
class frame_data {
public:
    frame_data(std::shared_ptr<camera_state> camera, vexa::frame raw, const frame_info &info)
        : camera_(std::move(camera)), raw_(std::move(raw)), info_(info) {}

    const frame_info &info() const noexcept { return info_; }
    std::span<const uint8_t> raw() const noexcept { return raw_.raw(); }

    // The distance (metres) or amplitude image, decoded now if it was not yet. The buffer is
    // this object's own and stays at one address for its life. Call with the GIL released.
    // @throws py_error (closed) when the camera closed before the first decode, (conversion)
    //         when the driver could not decode the frame
    std::span<float> distance() { return decoded(true); }
    std::span<float> amplitude() { return decoded(false); }
    // The image when it has been decoded already, else an empty span; never waits for a
    // decode, so it may be called with the GIL held.
    std::span<float> if_decoded(bool distance);

    // Points of the distance image: packed (invalid pixels left out) or organised (one per
    // pixel, NaN for invalid ones), 3 floats each, the first `floats` of `values`. Call with
    // the GIL released. @throws py_error as distance(), (conversion) without lens parameters
    struct point_values {
        float_buffer values;
        std::size_t floats = 0;
    };
    point_values points(bool organized);

private:
    friend void decode_distance_into(frame_data &frame, std::span<float> out);
    std::span<float> decoded(bool distance);
    void decode(bool distance, std::span<float> out);

    std::mutex mutex_;  // the decodes, once each
    std::shared_ptr<camera_state> camera_;
    vexa::frame raw_;
    frame_info info_;
    float_buffer distance_;
    float_buffer amplitude_;
};

// Decodes a frame's distance image into `out` (width x height floats) without keeping it:
// the library's conversion as the frames' own decode makes it, for the benchmarks. Call with
// the GIL released.
void decode_distance_into(frame_data &frame, std::span<float> out);

}  // namespace vexa_py
