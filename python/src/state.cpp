// SPDX-License-Identifier: Apache-2.0
// The session, the cameras' locked calls and frame waits, and the frames' decodes.
#include "state.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_log_sink.h>
#include <vexa/vexa_pcl.h>
#include <vexa/vexa_wait.h>

namespace py = pybind11;

namespace vexa_py {

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

// --- errors --------------------------------------------------------------------------------

const char *error_class_name(error_kind kind) {
    switch (kind) {
        case error_kind::no_camera:
            return "NoCameraError";
        case error_kind::no_permission:
            return "NoPermissionError";
        case error_kind::open:
            return "OpenError";
        case error_kind::closed:
            return "ClosedError";
        case error_kind::settings:
            return "SettingsError";
        case error_kind::capture:
            return "CaptureError";
        case error_kind::timeout:
            return "FrameTimeoutError";
        case error_kind::conversion:
            return "ConversionError";
        case error_kind::recording:
            return "RecordingError";
        // Shares the fallback return with values outside the enum. The switch has no default, so a
        // compiler's switch warnings can point out a newly added kind that has no name here.
        case error_kind::error:
            break;
    }
    return "Error";
}

// Joins the two texts as "doing: what" and carries the library's code and call name over
// unchanged, so Python sees the original failure under a class chosen by the caller.
void raise_from(error_kind kind, std::string_view doing, const vexa::error &e) {
    throw py_error(kind, std::string(doing) + ": " + e.what(), e.code(), e.call());
}

// The mutex is a function-local static, so it is constructed on first use, whichever translation
// unit asks first. It is not recursive: code that holds it must not call camera methods that lock
// it again, such as close() or locked().
std::mutex &library_lock() {
    static std::mutex lock;
    return lock;
}

// --- session -------------------------------------------------------------------------------

namespace session {
namespace {

// The session's single set of globals. The levels are read and written under the library lock,
// because set_log_levels() runs without the GIL; lib, log_file and cameras rely mainly on the GIL
// held by the session's callers.
struct state {
    std::unique_ptr<vexa::library> lib;
    std::string log_file;
    log_levels levels;
    // Tells chosen levels from the struct's defaults, so library() leaves the library's own
    // thresholds alone unless set_log_levels() was called.
    bool levels_set = false;
    std::atomic<int32_t> console{VEXA_LOG_CONSOLE_STDERR};
    bool ended = false;
    std::vector<std::weak_ptr<camera_state>> cameras;
};

state &the() {
    static state s;
    return s;
}

}  // namespace

// Starts the library on the first call and returns the same object afterwards. It waits for the
// library lock with the GIL held, which cannot deadlock as long as no holder of that lock asks for
// the GIL. If the constructor throws, lib stays null and the next call tries again.
vexa::library &library() {
    state &s = the();
    if (s.ended)
        throw py_error(error_kind::error, "the vexa library has ended (the interpreter exits)");
    if (!s.lib) {
        std::lock_guard<std::mutex> hold(library_lock());
        s.lib = std::make_unique<vexa::library>(s.log_file.empty() ? nullptr : s.log_file.c_str());
        // Settings kept from before the start are applied here, once the library exists, and still
        // under the lock so that no other locked call runs in between.
        vexa_log_console_set(s.console.load(), nullptr, nullptr);
        if (s.levels_set) vexa_log_cfg(s.levels.console, s.levels.file, s.levels.usb);
    }
    return *s.lib;
}

bool started() {
    return the().lib != nullptr;
}

log_levels current_log_levels() {
    std::lock_guard<std::mutex> hold(library_lock());
    return the().levels;
}

void set_log_levels(const log_levels &levels) {
    state &s = the();
    // vexa_log_cfg runs while no other library call does.
    std::lock_guard<std::mutex> hold(library_lock());
    s.levels = levels;
    s.levels_set = true;
    if (s.lib) vexa_log_cfg(levels.console, levels.file, levels.usb);
}

void set_console_target(int32_t target) {
    // Stored as well as applied, because library() sets the console target again from this value
    // right after the start.
    the().console.store(target);
    vexa_log_console_set(target, nullptr, nullptr);
}

int32_t console_target() {
    return the().console.load();
}

void set_log_file(const std::string &path) {
    // The path is read once, when library() constructs the library, so a later change would have
    // no effect; it is refused instead.
    if (started())
        throw py_error(error_kind::settings,
                       "the log file is chosen before the library starts (before the first "
                       "cameras(), open() or open_recording())");
    the().log_file = path;
}

void track(const std::shared_ptr<camera_state> &camera) {
    std::vector<std::weak_ptr<camera_state>> &list = the().cameras;
    // Dropping the entries of destroyed cameras at each addition keeps the list from growing in a
    // program that opens and closes cameras repeatedly.
    std::erase_if(list, [](const std::weak_ptr<camera_state> &w) { return w.expired(); });
    list.push_back(camera);
}

// Runs in a fixed order: collect strong references, close the cameras, end the library, then drop
// the references. Cameras that were closed earlier may still be in the list; close() returns early
// for them.
void shutdown() {
    state &s = the();
    // Strong references keep the cameras alive while the GIL is released, when other threads may
    // drop their own references.
    std::vector<std::shared_ptr<camera_state>> open;
    for (const std::weak_ptr<camera_state> &w : s.cameras)
        if (std::shared_ptr<camera_state> c = w.lock()) open.push_back(std::move(c));
    s.cameras.clear();
    {
        py::gil_scoped_release nogil;
        for (const std::shared_ptr<camera_state> &c : open)
            c->close();
        // Taken after the loop, since close() locks this same non-recursive mutex and would
        // deadlock if it were already held. The guard is declared after nogil, so it is destroyed
        // first: the lock is free again before the GIL is taken back.
        std::lock_guard<std::mutex> hold(library_lock());
        s.lib.reset();  // the library ends here: every camera has let go of it
    }
    s.ended = true;
    // The cameras are released with the GIL held: their Python owners may be going too.
    open.clear();
}

}  // namespace session

// --- cameras -------------------------------------------------------------------------------

camera_state::camera_state(vexa::camera camera, bool playback)
    : camera_(std::move(camera)), playback_(playback) {
    const vexa_driver *drv = vexa_dev_get_drv(camera_.native_handle());
    // The driver is recognised by the address of its operations table. The result is fixed for the
    // object's life, and take() uses it to decide whether header temperatures can be read. Without
    // a driver the camera counts as not EPC.
    epc_ = drv != nullptr && drv->ops == &g_vexa_driver_op_epc;
}

// A thread without the GIL, a finalising interpreter and a failed release all end in the plain
// close() at the bottom. close() tests the open flag again under its locks, so the unlocked test
// here is just a shortcut.
camera_state::~camera_state() {
    if (!is_open()) return;
    // The last owner may go while Python runs: other threads go on while the camera closes.
    try {
        // Not while the interpreter finalises: taking the GIL back would end this thread
        // inside a destructor (see without_gil).
        if (Py_IsInitialized() != 0 && PyGILState_Check() != 0 && _Py_IsFinalizing() == 0) {
            py::gil_scoped_release nogil;
            close();
            return;
        }
    } catch (...) {  // the GIL could not be let go: close while holding it
    }
    close();
}

void camera_state::close() noexcept {
    std::scoped_lock hold(mutex_, library_lock());
    if (!is_open()) return;
    // Cleared before the recording is completed and the camera closed, so code that tests
    // is_open() without the lock, such as frame_data::decode(), already sees the camera as closed.
    open_.store(false, std::memory_order_release);
    // The recording is completed while the native handle is still open. Its counters, result and
    // id move to the rec_last_ fields, where a later record_stop() finds them: after closing
    // during recording 7, record_stop(7) skips the running branch and reports the saved outcome.
    if (rec_id_ != 0) {
        rec_last_ = {};
        rec_last_complete_ = vexa_rec_stop(camera_.native_handle(), &rec_last_) == 1;
        rec_last_id_ = rec_id_;
        rec_id_ = 0;
    }
    camera_.close();
}

uint64_t camera_state::record_start(const std::string &path, const vexa_rec_options &options) {
    // One counter serves all cameras, so ids do not repeat between them. It starts at 1 because a
    // rec_id_ of 0 means that nothing is being recorded.
    static std::atomic<uint64_t> next_id{1};
    return locked([&](vexa::camera &cam) {
        if (playback_)
            throw py_error(error_kind::recording, "a recording opened as a camera is not recorded");
        if (rec_id_ != 0)
            throw py_error(error_kind::recording,
                           "the camera records already (one recording at a time)");
        try {
            cam.start_recording(path, options);
        } catch (const vexa::error &e) {
            raise_from(error_kind::recording, "cannot record into " + path, e);
        }
        // Set after the start has succeeded; a failed start leaves rec_id_ at 0, and the caller
        // may try again.
        rec_id_ = next_id.fetch_add(1);
        return rec_id_;
    });
}

// Can be repeated for the last stopped recording: the first call completes the file, later ones
// answer from the saved counters. An incomplete file raises again on each such call, because the
// flag is saved too.
vexa_rec_stats camera_state::record_stop(uint64_t id) {
    std::scoped_lock hold(mutex_, library_lock());
    if (id == rec_id_ && is_open()) {
        rec_last_ = {};
        rec_last_complete_ = vexa_rec_stop(camera_.native_handle(), &rec_last_) == 1;
        rec_last_id_ = rec_id_;
        rec_id_ = 0;
    } else if (id != rec_last_id_) {
        // An earlier recording of this camera: its file was completed when the next began.
        throw py_error(error_kind::recording, "this recording was stopped long ago");
    }
    if (!rec_last_complete_)
        throw py_error(error_kind::recording,
                       "the recording's file could not be completed (it replays as a cut file)" +
                           (rec_last_.write_error != 0
                                ? std::string(": ") + std::strerror(rec_last_.write_error)
                                : std::string()),
                       0, "vexa_rec_stop");
    return rec_last_;
}

vexa_rec_stats camera_state::record_stats(uint64_t id) {
    std::scoped_lock hold(mutex_, library_lock());
    if (id == rec_id_ && is_open()) {
        vexa_rec_stats stats{};
        vexa_rec_get_stats(camera_.native_handle(), &stats);
        return stats;
    }
    // Unlike record_stop(), this returns the saved counters even when the file could not be
    // completed.
    if (id == rec_last_id_) return rec_last_;
    throw py_error(error_kind::recording, "this recording was stopped long ago");
}

// Needs just the camera's mutex, since it reads the module's own fields and makes no library call.
bool camera_state::record_running(uint64_t id) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return id == rec_id_ && is_open();
}

void camera_state::stream_begin() {
    locked([this](vexa::camera &cam) {
        // Capture that was already running before the first stream is left unclaimed:
        // started_by_streams_ stays false, and the last stream_end() will not stop it.
        if (streams_ == 0 && !cam.capturing()) {
            try {
                cam.start_capture();
            } catch (const vexa::error &e) {
                raise_from(error_kind::capture, "the camera did not start streaming", e);
            }
            started_by_streams_ = true;
        }
        // Counted last, so a start that throws leaves the count unchanged. A caller whose
        // stream_begin() threw must therefore not call stream_end(), or it would end another
        // stream's share.
        ++streams_;
    });
}

void camera_state::stream_end() noexcept {
    std::scoped_lock hold(mutex_, library_lock());
    if (streams_ > 0) --streams_;
    // With two streams open, the first end lowers the count from 2 to 1 and returns here; the
    // second reaches 0 and goes on to stop the capture, provided a stream started it.
    if (streams_ > 0 || !started_by_streams_) return;
    started_by_streams_ = false;
    if (!is_open()) return;
    try {
        camera_.stop_capture();
    } catch (const vexa::error &) {  // a stream that failed: the close stops it for good
    }
}

// Turns the result of a zero-length fetch into an outcome: a frame, closed, ended, or the default
// timeout when nothing is ready. Other failures leave as py_error. It touches no Python object,
// because next_frame() calls it with the GIL released.
camera_state::take_outcome camera_state::take() {
    take_outcome out;
    std::scoped_lock hold(mutex_, library_lock());
    if (!is_open()) {
        out.what = fetch_result::kind::closed;
        return out;
    }
    std::optional<vexa::frame> f;
    try {
        f = camera_.next_frame(std::chrono::milliseconds{0});
    } catch (const vexa::error &e) {
        if (e.code() == -2)
            throw py_error(error_kind::error, "the camera is not streaming", -2, e.call());
        // The end code counts as a normal end just for a playback; from a live camera it falls
        // through to the capture error below.
        if (playback_ && e.code() == VEXA_PLAY_ERR_END) {
            out.what = fetch_result::kind::ended;
            return out;
        }
        const char *name = vexa_error_name(e.code());
        throw py_error(
            error_kind::capture,
            std::string("the stream failed: ") + name + " (" + std::to_string(e.code()) + ")",
            e.code(), e.call());
    }
    if (f) {
        frame_info &info = out.info;
        info.index = f->index();
        info.format = f->format();
        info.width = f->width();
        info.height = f->height();
        info.bytes = f->meta().frame_size;
        if (epc_) {
            // The driver hands the header temperatures to the core as it describes a frame;
            // the library lock keeps another camera's frame from replacing them meanwhile.
            info.has_temperatures = true;
            // The header values are in tenths of a degree, so 253 becomes 25.3. Dividing by 10.0
            // rather than 10 keeps the fraction.
            info.sensor_temperature_c = temperatureGetTemperatureByFrameHeader() / 10.0;
            info.illumination_temperature_c = temperatureGetIbTemperatureByFrameHeader() / 10.0;
        }
        info.receive_time_s =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        out.frame = std::move(f);
        out.what = fetch_result::kind::frame;
    }
    return out;
}

// Two nested loops: the inner one fetches and waits without the GIL for at most one slice, the
// outer one looks at signals with the GIL held. With a limit of 120 ms and no frame, the slices
// end at about 50, 100 and 120 ms; signals are checked after the first two, and the third returns
// timeout.
fetch_result camera_state::next_frame(std::chrono::nanoseconds limit) {
    // A negative limit counts as zero. Even then take() runs once before the time is compared, so
    // a frame that is already waiting is delivered.
    const clock::time_point deadline = clock::now() + std::max(limit, decltype(limit){0});
    for (;;) {
        take_outcome got = without_gil([&] {
            const clock::time_point check = std::min(deadline, clock::now() + kSignalSlice);
            for (;;) {
                take_outcome g = take();
                if (g.what != fetch_result::kind::timeout) return g;
                const clock::time_point now = clock::now();
                if (now >= check) return g;
                // Neither the camera's mutex nor the library lock is held while waiting, so
                // other threads and cameras go on meanwhile; the take after it reports what
                // ended the wait (a frame, a stop, a close, an error).
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(check - now).count();
                vexa_cap_wait_frame(camera_.native_handle(), static_cast<int32_t>(ms));
            }
        });
        if (got.what == fetch_result::kind::frame) {
            fetch_result r;
            r.what = got.what;
            // The frame holds a shared reference to this camera, which keeps the object alive for
            // later decodes. shared_from_this() requires that the camera itself is owned by a
            // shared_ptr.
            r.frame =
                std::make_shared<frame_data>(shared_from_this(), std::move(*got.frame), got.info);
            return r;
        }
        if (got.what == fetch_result::kind::closed || got.what == fetch_result::kind::ended ||
            clock::now() >= deadline) {
            fetch_result r;
            r.what = got.what;
            return r;
        }
        // Reached when a slice ran out before the deadline. A signal handler that raised, as for
        // Ctrl+C, has set the Python error, and the throw passes it on.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// --- frames --------------------------------------------------------------------------------

namespace {

// Buffers of frames that are gone, by size; a stream's frames come in one or two sizes.
class buffer_pool {
public:
    static buffer_pool &the() {
        static buffer_pool pool;
        return pool;
    }

    // The buffer given back last: the one most likely still in the cache.
    std::unique_ptr<float[]> take(std::size_t pixels) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Searches from the newest entry back for an exact size; a larger buffer is not used for a
        // smaller request. Null tells the float_buffer constructor to allocate.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            if (it->first == pixels) {
                std::unique_ptr<float[]> v = std::move(it->second);
                // Converts the reverse iterator for erase(): base() refers to the element after
                // the one it points to, so with it at index 2, it.base() is index 3 and
                // std::next(it).base() is index 2.
                kept_.erase(std::next(it).base());
                return v;
            }
        return nullptr;
    }

    void give(std::unique_ptr<float[]> values, std::size_t pixels) {
        std::lock_guard<std::mutex> hold(mutex_);
        // The limit counts buffers of all sizes together: with 8 kept, the one at the front is
        // freed before the new one is added, whatever its size.
        if (kept_.size() >= kKept) kept_.erase(kept_.begin());  // the oldest goes
        kept_.emplace_back(pixels, std::move(values));
    }

private:
    static constexpr std::size_t kKept = 8;
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::unique_ptr<float[]>>> kept_;
};

}  // namespace

float_buffer::float_buffer(std::size_t pixels)
    : values_(buffer_pool::the().take(pixels)), pixels_(pixels) {
    if (!values_) values_ = std::make_unique_for_overwrite<float[]>(pixels);
}

// Memory goes back to the pool rather than to the allocator. A buffer that was moved from holds
// null and gives nothing back.
float_buffer::~float_buffer() {
    if (values_) buffer_pool::the().give(std::move(values_), pixels_);
}

float_buffer &float_buffer::operator=(float_buffer &&other) noexcept {
    if (this != &other) {
        // The old memory must be handed over before it is replaced; the plain unique_ptr
        // assignment would free it instead of pooling it.
        if (values_) buffer_pool::the().give(std::move(values_), pixels_);
        values_ = std::move(other.values_);
        // The source keeps its pixel count while its pointer is null, so test a buffer with
        // operator bool, not by the size of values().
        pixels_ = other.pixels_;
    }
    return *this;
}

void frame_data::decode(bool distance, std::span<float> out) {
    // An early test for the more helpful message. The camera may still close before the locks are
    // taken; locked() tests again and then raises its own closed error.
    if (!camera_->is_open())
        throw py_error(error_kind::closed,
                       "the camera was closed before this frame was converted (the images "
                       "a frame has converted stay available)");
    camera_->locked([&](vexa::camera &cam) {
        try {
            if (distance)
                cam.distance(raw_, out);
            else
                cam.amplitude(raw_, out);
        } catch (const vexa::error &e) {
            raise_from(
                error_kind::conversion,
                distance ? "the frame has no distance image" : "the frame has no amplitude image",
                e);
        }
    });
}

std::span<float> frame_data::decoded(bool distance) {
    // Held through the decode, so a second thread asking for the same image waits and then finds
    // it in the slot. This frame mutex comes before the camera's mutex and the library lock; code
    // holding either of those must not call in here.
    std::lock_guard<std::mutex> hold(mutex_);
    float_buffer &slot = distance ? distance_ : amplitude_;
    if (!slot) {
        // Decoded into a local buffer first: if decode() throws, the slot stays empty, the memory
        // returns to the pool and a later request tries again. The width is widened before the
        // multiplication so that the product is not computed in 32 bits.
        float_buffer values(std::size_t{info_.width} * info_.height);
        decode(distance, values.values());
        slot = std::move(values);
    }
    return slot.values();
}

std::span<float> frame_data::if_decoded(bool distance) {
    // One mutex covers both images, so a running amplitude decode also yields an empty span for a
    // finished distance image. Empty means "not available right now", not "never decoded".
    std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock()) return {};  // a decode runs: the caller waits for it without the GIL
    const float_buffer &slot = distance ? distance_ : amplitude_;
    return slot ? slot.values() : std::span<float>{};
}

void decode_distance_into(frame_data &frame, std::span<float> out) {
    frame.decode(true, out);
}

frame_data::point_values frame_data::points(bool organized) {
    // Decodes the distance image if needed and releases the frame's mutex before the camera is
    // locked below. The span stays valid afterwards, because a filled slot is not replaced.
    const std::span<const float> dist = distance();
    const int32_t w = static_cast<int32_t>(info_.width);
    const int32_t h = static_cast<int32_t>(info_.height);
    const int32_t pixels = static_cast<int32_t>(dist.size());
    // Written by the call up to what it reports: no fill beforehand.
    point_values out{float_buffer(dist.size() * 3), 0};
    const std::span<float> values = out.values.values();
    const int32_t out_len = static_cast<int32_t>(values.size());
    const int32_t n = camera_->locked([&](vexa::camera &cam) {
        vexa_device *dev = cam.native_handle();
        return organized ? vexa_frame_get_pcl_organized(dev, values.data(), out_len, dist.data(),
                                                        pixels, w, h, nullptr)
                         : vexa_frame_get_pcl(dev, values.data(), out_len, dist.data(), pixels, w,
                                              h, nullptr);
    });
    // The packed call answers 0 both for an image without a valid pixel and for a failure.
    const auto any_valid = [&dist] {
        return std::any_of(dist.begin(), dist.end(),
                           [](float d) { return vexa_distance_is_valid(d) != 0; });
    };
    // The pixels are scanned just when the packed call gave 0. If none is valid, the result is an
    // empty cloud without an error; if one is, the 0 was a failure.
    if (n < 0 || (n == 0 && !organized && any_valid()))
        throw py_error(error_kind::conversion,
                       "no point cloud: the camera's driver has no lens parameters for " +
                           std::to_string(w) + " x " + std::to_string(h) + " images",
                       n, organized ? "vexa_frame_get_pcl_organized" : "vexa_frame_get_pcl");
    // The buffer has room for every pixel. For 320 x 240 that is 76800 pixels and 230400 floats; a
    // packed result of 50000 points uses the first 150000, an organised one uses them all.
    out.floats = organized ? values.size() : static_cast<std::size_t>(n) * 3;
    return out;
}

}  // namespace vexa_py
