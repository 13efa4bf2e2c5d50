// SPDX-License-Identifier: Apache-2.0
// vexa._vexa: the Python classes and functions over the C++ wrapper (vexa.hpp). The package
// vexa (vexa/__init__.py) re-exports them; vexa/_vexa.pyi describes them for editors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vexa/vexa_access.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_log.h>
#include <vexa/vexa_log_sink.h>
#include <vexa/vexa.hpp>

#include "state.h"

namespace py = pybind11;

namespace vexa_py {
namespace {

// --- errors --------------------------------------------------------------------------------

// Raises a py_error as the vexa.Error subclass of its kind (defined in vexa/_errors.py).
void translate(const py_error &e) {
    // Needs the GIL, since it makes Python objects. The class is looked up by name at the moment
    // of raising, so the texts of error_class_name and the class names in vexa/_errors.py must
    // stay in step. After the first import Python serves the module from its cache.
    py::object cls = py::module_::import("vexa._errors").attr(error_class_name(e.kind()));
    // An empty call name becomes None, so Python code can test for "no library call involved"
    // without comparing texts. Both arms are wrapped in py::object because the conditional needs
    // one common type.
    py::object call = e.call().empty() ? py::object(py::none()) : py::object(py::str(e.call()));
    // The exception classes must accept these three positional arguments in this order: message,
    // code, call.
    py::object err = cls(py::str(e.what()), e.code(), call);
    // Sets Python's error indicator and returns normally, as pybind11 expects of a translator.
    // PyErr_SetObject takes references of its own, so the locals may go out of scope here.
    PyErr_SetObject(cls.ptr(), err.ptr());
}

// A wrapper error that reached no handler of its own.
void translate(const vexa::error &e) {
    // Message, code and call are kept and the kind is the general one, so the exception is built
    // in one place, the overload above.
    translate(py_error(error_kind::error, e.what(), e.code(), e.call()));
}

// --- places and opening --------------------------------------------------------------------

struct place {
    // The declaration order matters: place_of and the Camera.place getter fill the struct by
    // position as bus, port, address, speed.
    uint8_t bus = 0;
    uint8_t port = 0;
    uint8_t address = 0;
    uint8_t speed = 0;

    // Bus 1, port 3 gives "1-3", which wanted_place reads back to the same pair. std::to_string
    // takes the uint8_t values as integers, so digits come out and not characters.
    std::string text() const { return std::to_string(bus) + "-" + std::to_string(port); }
};

// Copies the numbers out, so a CameraPlace held by Python does not depend on the wrapper's list it
// came from.
place place_of(const vexa::camera_place &p) {
    return {p.bus(), p.port(), p.address(), p.speed()};
}

// Listing runs without library_lock, in contrast to open_camera and open_playback. The wrapper's
// list is turned into plain places after the GIL is back.
std::vector<place> list_cameras() {
    vexa::library &lib = session::library();
    std::vector<vexa::camera_place> found;
    found = without_gil([&lib] { return lib.cameras(); });  // any thread, also while open
    std::vector<place> out;
    out.reserve(found.size());
    for (const vexa::camera_place &p : found)
        out.push_back(place_of(p));
    return out;
}

// Bus and port from a CameraPlace, "BUS-PORT" or (bus, port).
std::pair<int, int> wanted_place(const py::handle &where) {
    // The accepted forms are tried one after the other, and what matches none of them reaches the
    // refusal at the end. The numbers are not compared with the cameras present; open_camera does
    // that.
    if (py::isinstance<place>(where)) {
        // A reference to the value inside the Python object; the caller's handle keeps it alive
        // while the two numbers are read.
        const place &p = where.cast<const place &>();
        return {p.bus, p.port};
    }
    if (py::isinstance<py::str>(where)) {
        // Copied into a string of our own, so the text can be cut at the dash and quoted in the
        // error message.
        const std::string text = where.cast<std::string>();
        const std::size_t dash = text.find('-');
        try {
            std::size_t used_bus = 0;
            std::size_t used_port = 0;
            if (dash != std::string::npos) {
                // std::stoi stops at the first character that is no digit and does not complain,
                // so it also reports how many characters it used. The comparison two lines down
                // needs both counts to tell "3" from "3x".
                const int bus = std::stoi(text.substr(0, dash), &used_bus);
                const int port = std::stoi(text.substr(dash + 1), &used_port);
                // Both halves must be used up whole. "1-3" has dash 1 and size 3, so 1 == 1 and 1
                // == 3 - 1 - 1 hold and the result is {1, 3}. For "1-3x" the port used 1 character
                // of 2, and the text is refused.
                if (used_bus == dash && used_port == text.size() - dash - 1) return {bus, port};
            }
        } catch (const std::exception &) {  // not numbers: refused below
        }
        // Reached by a text without a dash, with an empty or non-numeric half, with a number too
        // large for int, or with characters left over; the message quotes what was given.
        throw py_error(error_kind::settings,
                       R"(a place is written BUS-PORT, e.g. "1-3", not ")" + text + R"(")");
    }
    // A tuple of exactly two elements. A list, or a tuple of another length, goes on to the last
    // refusal.
    if (py::isinstance<py::tuple>(where) && py::len(where) == 2) {
        const py::tuple t = py::reinterpret_borrow<py::tuple>(where);
        return {t[0].cast<int>(), t[1].cast<int>()};
    }
    throw py_error(error_kind::settings,
                   "place is a CameraPlace, a \"BUS-PORT\" text or a (bus, port) pair");
}

// --- cameras -------------------------------------------------------------------------------

struct lens_info {
    // Filled by position in lens_of, so the order of the fields here and of the values there must
    // be changed together.
    double cx, cy, fx, fy;
    std::array<double, 5> distortion;  // k1, k2, p1, p2, k3
    // The image size the parameters hold for, taken from the driver's answer and not from the size
    // asked for.
    int32_t width, height;
};

// Three consecutive 16-bit words of the chip parameter, in the order read_info decodes them.
struct chip_info {
    uint16_t ic_version, chip_id, wafer_id;
};

// A snapshot taken once by read_info while the camera is being opened. Settings changed afterwards
// do not show here; the Camera properties ask the camera state instead.
struct camera_info {
    std::string product;
    std::string param2_text;
    std::array<uint16_t, 4> version{};
    uint16_t firmware_version = 0;
    uint8_t bus = 0, port = 0, address = 0;
    std::string driver;
    // Empty when reading the parameter fails or when it holds fewer than six bytes.
    std::optional<chip_info> chip;
    // Empty when the driver offers no lens function or that function does not succeed for 320 x
    // 240.
    std::optional<lens_info> lens;
    // Tells open_playback's cameras (true) from open_camera's (false); Camera's __repr__ shows it.
    bool recording = false;
};

// The driver's lens parameters for width x height images, when it has them.
std::optional<lens_info> lens_of(vexa::camera &cam, int32_t width, int32_t height) {
    // The driver is borrowed through the camera's native handle, so the caller must keep the
    // camera open and unshared during the call: read_info runs before the camera is shared, and
    // Camera.lens() comes through with_camera.
    vexa_driver *drv = vexa_dev_get_drv(cam.native_handle());
    // Each pointer is tested before the next is followed, the function pointer included, since a
    // driver need not supply lens parameters. Any gap gives an empty result, which Python sees as
    // None.
    if (drv == nullptr || drv->ops == nullptr || drv->ops->lens_param_get == nullptr) return {};
    vexa_lens_param lp{};
    // The driver's function reports success as exactly 1; with any other result lp is not used.
    if (drv->ops->lens_param_get(drv, &lp, width, height) != 1) return {};
    return lens_info{lp.cx,
                     lp.cy,
                     lp.fx,
                     lp.fy,
                     {lp.dcoeff[0], lp.dcoeff[1], lp.dcoeff[2], lp.dcoeff[3], lp.dcoeff[4]},
                     lp.img_w,
                     lp.img_h};
}

// Works on the wrapper object directly, without the camera state's lock, because adopt calls it
// before any other thread can reach the camera. It touches no Python object, so it can run with
// the GIL released.
camera_info read_info(vexa::camera &cam, bool recording) {
    camera_info info;
    // Copied into strings of the snapshot's own, which can be read after the camera has closed.
    info.product = std::string(cam.product());
    info.param2_text = std::string(cam.param2_text());
    info.version = cam.version();
    info.firmware_version = cam.firmware_version();
    info.bus = cam.bus();
    info.port = cam.port();
    info.address = cam.address();
    info.recording = recording;
    const vexa_driver *drv = vexa_dev_get_drv(cam.native_handle());
    // Without a driver or a driver name the field stays an empty text.
    if (drv != nullptr && drv->name != nullptr) info.driver = drv->name;
    try {
        // This parameter is optional, so its failure is caught here and does not fail the whole
        // open. A wrapper error from the reads above does leave the function, and the opener turns
        // it into its own kind of error.
        const std::vector<uint8_t> v = cam.param(VEXA_PARAM_CHIP_INFO);
        // Three words need six bytes. A shorter answer is treated as no chip information, which
        // also keeps word() inside the vector.
        if (v.size() >= 6) {
            // Little-endian, low byte first: for word(0) the bytes 0x34, 0x12 give 0x34 | (0x12 <<
            // 8) = 0x1234. word(1) starts at byte 2 and word(2) at byte 4.
            auto word = [&v](std::size_t i) {
                return static_cast<uint16_t>(v[2 * i] | (v[2 * i + 1] << 8));
            };
            info.chip = chip_info{word(0), word(1), word(2)};
        }
    } catch (const vexa::error &) {  // a camera (or recording) without it
    }
    // One fixed size for the snapshot. Camera.lens(width, height) asks the driver again for other
    // sizes.
    info.lens = lens_of(cam, 320, 240);
    return info;
}

// The Python Camera: the shared camera state and what was read at open.
struct camera_handle {
    // Shared with the streams and recordings made from this camera, so those still have a valid
    // state when the Python Camera itself is gone.
    std::shared_ptr<camera_state> state;
    // Kept outside the state, so info, place and repr can read it without taking the camera's
    // lock, also after close().
    camera_info info;
};

// The common last step of open_camera and open_playback. Both call it with the GIL released and
// under library_lock, so nothing in it may touch a Python object.
std::shared_ptr<camera_handle> adopt(vexa::camera cam, bool recording) {
    auto handle = std::make_shared<camera_handle>();
    // Must come before the next line, which moves cam into the shared state and leaves the local
    // one empty. If the reading throws, cam is still owned here and is destroyed on the way out.
    handle->info = read_info(cam, recording);
    handle->state = std::make_shared<camera_state>(std::move(cam), recording);
    return handle;
}

// The Python argument is read first with the GIL held, then the search and the open run without
// it, and the result is registered once the GIL is back. Failures inside are stored in `failed`
// and thrown afterwards.
std::shared_ptr<camera_handle> open_camera(const py::object &where) {
    vexa::library &lib = session::library();
    const bool any = where.is_none();
    // Parsed before the GIL is released, because wanted_place handles Python objects; the lambda
    // below then needs nothing but two integers. With `any` set the pair {0, 0} is a filler that
    // is not compared.
    const std::pair<int, int> want = any ? std::pair<int, int>{0, 0} : wanted_place(where);
    std::shared_ptr<camera_handle> handle;
    std::optional<py_error> failed;
    without_gil([&] {
        // `target` points into this vector, so it must live until the open and its error message
        // are done. The listing itself happens before library_lock is taken.
        std::vector<vexa::camera_place> found = lib.cameras();
        const vexa::camera_place *target = nullptr;
        for (const vexa::camera_place &p : found)
            if (any || (p.bus() == want.first && p.port() == want.second)) {
                // The first match wins, so with no place given this is the first camera in the
                // order of the library's list.
                target = &p;
                break;
            }
        if (target == nullptr) {
            // With a place given, none of the cameras found matched it, so the whole count lies
            // elsewhere: asking for 1-3 with two others attached gives "no camera at 1-3 (2 found
            // elsewhere)".
            failed = py_error(error_kind::no_camera,
                              any ? std::string("no camera found")
                                  : "no camera at " + std::to_string(want.first) + "-" +
                                        std::to_string(want.second) + " (" +
                                        std::to_string(found.size()) + " found elsewhere)");
        } else {
            // One lock for opening cameras, opening recordings and changing the path prefix, so
            // these do not overlap. It is taken with the GIL already released; a thread waiting
            // for it does not hold up the other Python threads.
            std::lock_guard<std::mutex> hold(library_lock());
            try {
                vexa::camera cam = lib.open(*target);
                // adopt stands inside the try as well, so a camera that opens but then fails while
                // its identity is read is reported as a failed open.
                handle = adopt(std::move(cam), false);
            } catch (const vexa::error &e) {
                // Filled with zeros beforehand, and the library is told its size; the content is
                // then used as a C text.
                std::array<char, VEXA_ACCESS_ADVICE_BYTES> advice{};
                // This question names no camera, so it is asked while the lock that keeps other
                // opens out is still held. Any result but 0 means that access was denied, and the
                // library's advice becomes the message in place of the general one.
                if (vexa_dev_open_denied(advice.data(), static_cast<int32_t>(advice.size())) != 0)
                    failed = py_error(error_kind::no_permission, advice.data(), e.code(), e.call());
                else
                    failed = py_error(error_kind::open,
                                      "the camera at " + place_of(*target).text() +
                                          " could not be opened (busy, silent, without a "
                                          "driver, or an EPC camera is open already)",
                                      e.code(), e.call());
            }
        }
    });
    // Thrown before the tracking below, so a handle that was not filled is not registered or
    // returned.
    if (failed) throw *failed;
    // Registers the state with the session, whose shutdown closes the cameras still open at
    // interpreter exit.
    session::track(handle->state);
    return handle;
}

// Runs f(vexa::camera&) on an open camera with the GIL released.
template <class F>
auto with_camera(camera_handle &h, F &&f) {
    // The order is deliberate: the GIL goes first, then the camera's lock is taken inside. A
    // thread waiting for the camera while holding the GIL would block the one that has the camera
    // and wants the GIL back. For the same reason f must not touch Python objects.
    return without_gil([&] { return h.state->locked(std::forward<F>(f)); });
}

// A setting's value checked against the range of its field.
int64_t in_range(int64_t v, int64_t lo, int64_t hi, const char *what) {
    // Both ends belong to the range. The check is made on 64 bits before the caller narrows the
    // value; otherwise 65536 for a 16-bit setting would turn into 0 unnoticed.
    if (v < lo || v > hi)
        throw py_error(error_kind::settings, std::string(what) + " is " + std::to_string(lo) +
                                                 " .. " + std::to_string(hi) + ", not " +
                                                 std::to_string(v));
    // Handed back unchanged, so the check can stand inside the cast that narrows the value.
    return v;
}

// A settings call whose refusal becomes a SettingsError naming the setting.
template <class F>
void apply(camera_handle &h, const char *what, F &&f) {
    // The setters' counterpart of query(). f runs under the camera's lock, so it can change the
    // device and the module's record of the switches in one go, without a reader seeing one
    // changed and the other not yet.
    with_camera(h, [&](vexa::camera &cam) {
        try {
            f(cam);
        } catch (const vexa::error &e) {
            // `what` completes the sentence "the camera refused ...", so callers pass a phrase
            // such as "the frame rate".
            raise_from(error_kind::settings, std::string("the camera refused ") + what, e);
        } catch (const std::invalid_argument &e) {
            // An argument refused by the wrapper itself: there is no library code or call to
            // report, so its text alone is passed on.
            throw py_error(error_kind::settings, e.what());
        }
    });
}

// R is named by the caller, as in query<uint32_t>, because it is the type handed to Python and not
// necessarily what f returns.
template <class R, class F>
R query(camera_handle &h, const char *what, F &&f) {
    // The return type is written out because the handler path ends in raise_from and returns
    // nothing, and so that f's result is converted to R while still inside the lock.
    return with_camera(h, [&](vexa::camera &cam) -> R {
        try {
            return f(cam);
        } catch (const vexa::error &e) {
            // A failed read is of the general kind, not of the settings kind as in apply, since
            // the caller gave no value that could be refused.
            raise_from(error_kind::error, std::string("could not read ") + what, e);
        }
    });
}

// Joins two sources: the library's status from the time of the open, and the switch as this module
// recorded it. It is a copy, so an object read earlier does not follow later changes.
struct calibration_info {
    vexa_calib_status status{};
    // Empty when the correction is off, -1 for the camera's own set, 0 or 1 for a set that was
    // named.
    std::optional<int> correction_set;
    // Needed beside correction_set, because an empty set alone could not tell "switched off" from
    // "not switched since the open".
    bool switched = false;
};

// Returns literals, so the pointer stays valid without an owner.
const char *calib_state_name(int32_t state) {
    switch (state) {
        case VEXA_CALIB_CALIBRATED:
            return "calibrated";
        case VEXA_CALIB_NOT_CALIBRATED:
            return "not calibrated";
        // Also takes any state value the two cases above do not know, so the function has a text
        // for every input.
        default:
            return "not applicable";
    }
}

// --- streams -------------------------------------------------------------------------------

std::chrono::nanoseconds limit_of(const std::optional<double> &timeout_s) {
    // No limit is written as one year, 8760 hours. That is about 3.2e16 ns and well inside a
    // 64-bit count, so a deadline can still be computed from it, which the largest possible
    // duration would not allow.
    if (!timeout_s) return std::chrono::hours(24 * 365);
    // Written as a negated comparison so that NaN is refused too: every comparison with NaN is
    // false. Infinity passes the first test and is stopped by the second. Zero is allowed.
    if (!(*timeout_s >= 0.0) || !std::isfinite(*timeout_s))
        throw py_error(error_kind::settings, "timeout is a number of seconds, 0 or more, or None");
    // Seconds as a double become whole nanoseconds, any rest cut off: 0.5 gives 500,000,000.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*timeout_s));
}

// One frame, waiting up to `limit`; `closed_ends` makes a closed camera an empty result, as
// is the end of a playback.
std::shared_ptr<frame_data> wait_frame(camera_state &cam, std::chrono::nanoseconds limit,
                                       double timeout_s, bool closed_ends) {
    // Both callers, stream::next and capture, come here with the GIL held and not inside
    // without_gil, so throwing and handing the frame on need no further step.
    fetch_result r = cam.next_frame(limit);
    switch (r.what) {
        case fetch_result::kind::frame:
            // The frame is a member of the result, so it is not moved out by itself; std::move
            // passes the ownership on without touching the reference count.
            return std::move(r.frame);
        case fetch_result::kind::ended:
            // A null pointer means "no more frames" and not an error, so callers must test the
            // result before use.
            return nullptr;
        case fetch_result::kind::closed:
            // A stream passes true, and its loop just ends. capture() passes false, because its
            // caller asked for a number of frames and would otherwise get a short list without a
            // reason.
            if (closed_ends) return nullptr;
            throw py_error(error_kind::closed, "the camera was closed while waiting for a frame");
        case fetch_result::kind::timeout:
            break;
    }
    // Reached for a timeout. `limit` did the waiting, while timeout_s serves the message alone.
    throw py_error(error_kind::timeout, "no frame within " + std::to_string(timeout_s) + " s", 0,
                   "vexa_cap_get_frame");
}

// The iterator of Camera.stream(): starts the stream at the first frame wanted, ends it when
// exhausted, closed, left (with) or collected.
class stream {
public:
    // Does not start the camera; the first next() does. limit_of may throw here, so a bad timeout
    // is refused by the stream() call itself and not later inside the loop.
    stream(std::shared_ptr<camera_state> cam, std::optional<uint64_t> frames,
           std::optional<double> timeout_s)
        : cam_(std::move(cam)),
          left_(frames),
          limit_(limit_of(timeout_s)),
          timeout_s_(timeout_s.value_or(0.0)) {}
    // A copy would carry the same begun_ flag, and both objects would then call stream_end for a
    // single stream_begin.
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
    // Covers an iterator dropped halfway, for instance after a break out of the for loop, so that
    // its stream_begin still gets its stream_end.
    ~stream() { end(); }

    // The order of the steps matters: finished, count used up, start, wait, count down. With
    // frames=2 the first two calls each return a frame, and the third finds 0 left and ends the
    // stream. The camera thus stays started until that third call.
    std::shared_ptr<frame_data> next() {
        // Python's iterator protocol wants an exhausted iterator to go on raising StopIteration.
        // The camera is not started again.
        if (done_) throw py::stop_iteration();
        // Tested before the start, so frames=0 ends without the camera having streamed at all.
        if (left_ && *left_ == 0) {
            finish();
            throw py::stop_iteration();
        }
        if (!begun_) {
            // begun_ is set on the line after, so if the start throws, end() will not call
            // stream_end for a start that did not happen, and a later next() tries again.
            without_gil([this] { cam_->stream_begin(); });
            begun_ = true;
        }
        // A timeout or capture error passes through from here with begun_ set and left_ unchanged.
        // The stream stays usable, and the next call goes on waiting for the same frame of the
        // count.
        std::shared_ptr<frame_data> f = wait_frame(*cam_, limit_, timeout_s_, true);
        if (!f) {  // the camera was closed or the recording played out: the stream is over
            finish();
            throw py::stop_iteration();
        }
        // Counted after a frame has arrived, so waits that failed do not use up the number asked
        // for.
        if (left_) --*left_;
        return f;
    }

    // The form for calls from Python: stopping may have to wait for the camera, so the GIL is
    // released around it.
    void finish() {
        without_gil([this] { end(); });
    }
    bool done() const noexcept { return done_; }

private:
    // May be called any number of times: stream_end follows for a stream that was begun and has
    // not ended yet. done_ is set even when nothing was begun, so a stream closed before its first
    // frame gives none later. noexcept, as the destructor runs it.
    void end() noexcept {
        if (begun_ && !done_) cam_->stream_end();
        done_ = true;
    }

    // Shared ownership: `for f in vexa.open().stream()` works although nothing else holds the
    // Camera.
    std::shared_ptr<camera_state> cam_;
    // The frames still to deliver; empty means without end.
    std::optional<uint64_t> left_;
    std::chrono::nanoseconds limit_;
    // Used in the text of the timeout error; limit_ is what counts for the wait.
    double timeout_s_;
    bool begun_ = false;
    bool done_ = false;
};

// --- recordings ----------------------------------------------------------------------------

// Camera.record()'s result: one recording of a camera into a file.
struct recording {
    // Holding the state lets stats and stop() answer after the Camera object is gone or closed.
    std::shared_ptr<camera_state> camera;
    std::string path;
    // The number record_start gave. Every question about the recording passes it to the camera
    // state, so this object keeps asking about its own recording.
    uint64_t id = 0;
};

std::shared_ptr<camera_handle> open_playback(const std::string &path, const std::string &pace,
                                             bool loop) {
    // Starts with every option at zero. The pace is checked before the library is asked for, so a
    // misspelt one is refused without any file being touched.
    vexa_play_options o{};
    if (pace == "recorded")
        o.pace = VEXA_PLAY_PACE_RECORDED;
    else if (pace == "max")
        o.pace = VEXA_PLAY_PACE_MAX;
    else
        throw py_error(error_kind::settings,
                       R"(pace is "recorded" or "max", not ")" + pace + R"(")");
    o.loop = loop ? 1 : 0;
    vexa::library &lib = session::library();
    std::shared_ptr<camera_handle> handle;
    std::optional<py_error> failed;
    without_gil([&] {
        // The same lock as in open_camera, so opening a recording does not overlap with opening a
        // camera or changing the path prefix.
        std::lock_guard<std::mutex> hold(library_lock());
        try {
            // true marks the state and its info as a playback, on which Camera.playback depends.
            // Errors from reading the recorded identity are caught here too and reported as a
            // recording that could not be opened.
            handle = adopt(lib.open_recording(path, o), true);
        } catch (const vexa::error &e) {
            failed = py_error(error_kind::recording,
                              "the recording " + path +
                                  " could not be opened (missing, not a recording, of a newer "
                                  "format, or its camera's driver serves another open camera; "
                                  "the log tells which)",
                              e.code(), e.call());
        }
    });
    if (failed) throw *failed;
    // Playbacks are registered like cameras, so the shutdown closes them as well.
    session::track(handle->state);
    return handle;
}

vexa_rec_info recording_info(const std::string &path) {
    session::library();  // the library logs why a file is refused
    vexa_rec_info info{};
    // The file is read without the GIL, since it may be slow to read. Success is exactly 1, and
    // info is not used otherwise. No camera state is made, so there is nothing to close or track.
    if (without_gil([&] { return vexa_rec_info_read(path.c_str(), &info); }) != 1)
        throw py_error(error_kind::recording,
                       "cannot read the recording " + path +
                           " (missing, cut before its "
                           "header, not a recording or of a newer format)",
                       0, "vexa_rec_info_read");
    return info;
}

double seconds_of(uint64_t ns) {
    // 1,500,000,000 ns give 1.5 s. A time since the epoch, about 1.7e18 ns, has more digits than a
    // double holds and is kept to within a fraction of a microsecond.
    return static_cast<double>(ns) * 1e-9;
}

std::string text_of(const char *field, std::size_t room) {
    // The length search stops at the field's size, so a field filled to its last byte, with no
    // terminating zero, gives `room` characters and no read beyond it.
    return {field, strnlen(field, room)};
}

// --- frames --------------------------------------------------------------------------------

// An image of the frame as an array over the frame's own buffer; the frame object is the
// array's base and so lives as long as the array.
py::array_t<float> image_array(const py::object &self, bool distance) {
    // A reference to the frame inside the Python object, not a copy; the array made below points
    // into this very frame.
    frame_data &f = self.cast<frame_data &>();
    // Asked first with the GIL held: an image already decoded is found at once, and the release
    // and retaking of the GIL is spent on the first access alone. An empty span means "not decoded
    // yet".
    std::span<float> values = f.if_decoded(distance);
    if (values.empty())
        values = without_gil([&f, distance] { return distance ? f.distance() : f.amplitude(); });
    const auto w = static_cast<py::ssize_t>(f.info().width);
    const auto h = static_cast<py::ssize_t>(f.info().height);
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    // Because `self` is passed as the base, pybind11 wraps the memory instead of copying it. The
    // strides are in bytes: a 320-pixel row of 4-byte floats gives 1280 from row to row and 4 from
    // pixel to pixel.
    return py::array_t<float>({h, w}, {w * item, item}, values.data(), self);
}

py::array_t<float> points_array(frame_data &f, bool organized) {
    // Moved to the heap because the NumPy array will outlive this function and needs the buffer to
    // stay where it is.
    auto *pts =
        new frame_data::point_values(without_gil([&f, organized] { return f.points(organized); }));
    // From here on the capsule owns the points, and its deleter runs when the last array over them
    // is gone. It must come right after the allocation, before anything else that could throw, as
    // the plain pointer has no other owner.
    py::capsule owner(pts, [](void *p) { delete static_cast<frame_data::point_values *>(p); });
    float *values = pts->values.values().data();
    const auto item = static_cast<py::ssize_t>(sizeof(float));
    // One point per pixel, so the shape follows the image. For 320 columns the strides are 3840
    // bytes per row, 12 per point and 4 per coordinate.
    if (organized) {
        const auto w = static_cast<py::ssize_t>(f.info().width);
        const auto h = static_cast<py::ssize_t>(f.info().height);
        return py::array_t<float>({h, w, py::ssize_t{3}}, {w * 3 * item, 3 * item, item}, values,
                                  owner);
    }
    // `floats` counts coordinates, not points: 300 floats are 100 points. The count is taken from
    // there and not from the buffer's size, and with no valid pixel it gives an array of shape 0 x
    // 3.
    const auto n = static_cast<py::ssize_t>(pts->floats / 3);
    return py::array_t<float>({n, py::ssize_t{3}}, {3 * item, item}, values, owner);
}

// A frame's cloud into a PLY or PCD file: its organised points (the exporters leave out the
// invalid pixels' NaN points) with the amplitude image beside them.
int32_t save_cloud(frame_data &f, const std::string &path, bool amplitude, bool pcd) {
    // Decoding, point computation and file writing all run without the GIL, so other Python
    // threads go on during a slow write. No Python object may be used inside.
    return without_gil([&] {
        // Organised on purpose: point i and amplitude i then belong to the same pixel. Points of
        // valid pixels alone would no longer line up with the amplitude image.
        const frame_data::point_values pts = f.points(true);
        // An empty span stands for "no amplitude" and reaches the exporter as a null pointer with
        // length 0. The amplitude image is not decoded in that case.
        const std::span<const float> amp = amplitude ? f.amplitude() : std::span<float>{};
        // The two exporters share one signature, so the choice is made on the function and the
        // arguments are written once. The 3 is the number of floats per point.
        const int32_t n = (pcd ? vexa_export_pcd : vexa_export_ply)(
            path.c_str(), pts.values.values().data(), static_cast<int32_t>(pts.floats), 3,
            amp.empty() ? nullptr : amp.data(), static_cast<int32_t>(amp.size()));
        // A negative result is a failure and is passed on as the error's code. Zero is a success,
        // for a cloud without a valid point.
        if (n < 0)
            throw py_error(error_kind::error, "could not write " + path + " (the log tells why)", n,
                           pcd ? "vexa_export_pcd" : "vexa_export_ply");
        return n;
    });
}

// Selects two things in save_png: the image that is read and the library function that writes it.
enum class png_kind { depth, amplitude, colour };

// min_m and max_m matter for the colour picture alone; the other two callers pass zeros. As in
// save_cloud, decode and write run without the GIL.
void save_png(frame_data &f, const std::string &path, png_kind kind, float min_m, float max_m) {
    without_gil([&] {
        // Depth and colour pictures are both made from distances, so only the amplitude picture
        // reads the other image.
        const std::span<const float> img =
            kind == png_kind::amplitude ? f.amplitude() : f.distance();
        const auto len = static_cast<int32_t>(img.size());
        const auto w = static_cast<int32_t>(f.info().width);
        const auto h = static_cast<int32_t>(f.info().height);
        // 0 counts as failure below, so the file is not reported as written unless an exporter
        // said so.
        int32_t ok = 0;
        // Preset for the colour case; the other two cases replace it. It ends up in the error, to
        // tell which exporter failed.
        const char *call = "vexa_export_png_color";
        switch (kind) {
            case png_kind::depth:
                ok = vexa_export_png_depth16(path.c_str(), img.data(), len, w, h);
                call = "vexa_export_png_depth16";
                break;
            case png_kind::amplitude:
                ok = vexa_export_png_amp16(path.c_str(), img.data(), len, w, h);
                call = "vexa_export_png_amp16";
                break;
            case png_kind::colour:
                ok = vexa_export_png_color(path.c_str(), img.data(), len, w, h, min_m, max_m);
                break;
        }
        // These exporters report success as exactly 1. They give no further code, hence the 0 in
        // the error.
        if (ok != 1)
            throw py_error(error_kind::error, "could not write " + path + " (the log tells why)", 0,
                           call);
    });
}

// Computed anew at each access from the distances as they are at that moment, so values written
// into the distance array change the next mask.
py::array_t<bool> valid_mask(const py::object &self) {
    frame_data &f = self.cast<frame_data &>();
    const auto w = static_cast<py::ssize_t>(f.info().width);
    const auto h = static_cast<py::ssize_t>(f.info().height);
    // Allocated before the GIL is released, since making a NumPy array needs it.
    py::array_t<bool> mask({h, w});
    // The plain pointer is fetched while the GIL is held; the loop then writes through it without
    // touching the Python object. No other thread can see the new array yet.
    bool *out = mask.mutable_data();
    without_gil([&f, out] {
        // Decodes on the first access and otherwise returns the kept image. It has one value per
        // pixel in row order, the same layout as the mask.
        const std::span<const float> d = f.distance();
        for (std::size_t i = 0; i < d.size(); ++i)
            out[i] = vexa_distance_is_valid(d[i]) != 0;
    });
    return mask;
}

// --- logging -------------------------------------------------------------------------------

// A level as a number 0..5 or a name.
uint32_t level_of(const py::handle &v, const char *sink) {
    // The position in this table is the level's number, so the order must not change: "trace" is
    // 0, "warning" is 3 and "silent" is 5.
    static constexpr std::array<const char *, 6> kNames = {"trace",   "debug", "info",
                                                           "warning", "error", "silent"};
    if (py::isinstance<py::str>(v)) {
        const std::string name = v.cast<std::string>();
        // The comparison is exact, so "Warning" with a capital is refused by the error below.
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (name == kNames[i]) return static_cast<uint32_t>(i);
        throw py_error(error_kind::settings, std::string(sink) +
                                                 " level is trace, debug, info, warning, error or "
                                                 "silent (or 0 .. 5), not \"" +
                                                 name + "\"");
    }
    // The sink's name serves as the setting's name in the message: 7 for the console gives
    // "console is 0 .. 5, not 7".
    return static_cast<uint32_t>(in_range(v.cast<int64_t>(), 0, 5, sink));
}

void set_log_levels(const py::object &console, const py::object &file, const py::object &usb) {
    // Begins with the levels in force, so an argument left at None keeps its sink as it was. All
    // three are checked before anything is applied; a wrong usb level therefore leaves the console
    // and file levels unchanged too.
    session::log_levels next = session::current_log_levels();
    if (!console.is_none()) next.console = level_of(console, "console");
    if (!file.is_none()) next.file = level_of(file, "file");
    if (!usb.is_none()) next.usb = level_of(usb, "usb");
    without_gil([&next] { session::set_log_levels(next); });
}

}  // namespace
}  // namespace vexa_py

namespace {

using namespace vexa_py;

const char *const kModuleDoc =
    R"doc(The vexa time-of-flight depth camera library for Python (native part).

Use the package ``vexa``, which re-exports everything here.)doc";

void bind_info(py::module_ &m) {
    // Equality and hash use bus and port alone, so a camera plugged in again at the same port,
    // with a new address, still equals its old place and is found in a dict. Bus 1, port 3 hashes
    // to (1 << 8) | 3 = 259.
    py::class_<place>(m, "CameraPlace", R"doc(Where a listed camera sits on the USB buses.

``vexa.open(place)`` opens the camera there. ``str(place)`` is ``"BUS-PORT"``, the form
``vexa.open`` also takes.)doc")
        .def_readonly("bus", &place::bus, "USB bus number.")
        .def_readonly("port", &place::port, "Port on the parent hub.")
        .def_readonly("address", &place::address,
                      "Device address on the bus (changes at every plug-in).")
        .def_readonly("speed", &place::speed,
                      "libusb speed code: 0 unknown, 1 low, 2 full, 3 high, 4 super speed.")
        .def("__str__", &place::text)
        .def("__repr__",
             [](const place &p) {
                 return "CameraPlace(bus=" + std::to_string(p.bus) +
                        ", port=" + std::to_string(p.port) +
                        ", address=" + std::to_string(p.address) + ")";
             })
        .def("__eq__",
             [](const place &a, const place &b) { return a.bus == b.bus && a.port == b.port; })
        .def("__hash__", [](const place &p) { return (p.bus << 8) | p.port; });

    py::class_<chip_info>(m, "ChipInfo", "The sensor chip's identity (parameter 7).")
        .def_readonly("ic_version", &chip_info::ic_version, "Part and IC version word.")
        .def_readonly("chip_id", &chip_info::chip_id, "Chip id.")
        .def_readonly("wafer_id", &chip_info::wafer_id, "Wafer id.")
        .def("__repr__", [](const chip_info &c) {
            return "ChipInfo(ic_version=" + std::to_string(c.ic_version) +
                   ", chip_id=" + std::to_string(c.chip_id) +
                   ", wafer_id=" + std::to_string(c.wafer_id) + ")";
        });

    py::class_<lens_info>(m, "LensParameters",
                          R"doc(Lens intrinsics and distortion of the camera's driver for
images of ``width`` x ``height`` pixels (pinhole model with Brown-Conrady distortion).)doc")
        .def_readonly("cx", &lens_info::cx, "Principal point column, pixels.")
        .def_readonly("cy", &lens_info::cy, "Principal point row, pixels.")
        .def_readonly("fx", &lens_info::fx, "Focal length, pixels, horizontal.")
        .def_readonly("fy", &lens_info::fy, "Focal length, pixels, vertical.")
        .def_property_readonly(
            "distortion",
            [](const lens_info &l) {
                // A tuple, because the automatic conversion of a std::array would give a list,
                // which looks as if the lens could be changed through it.
                return py::make_tuple(l.distortion[0], l.distortion[1], l.distortion[2],
                                      l.distortion[3], l.distortion[4]);
            },
            "Distortion coefficients (k1, k2, p1, p2, k3).")
        .def_readonly("width", &lens_info::width, "Image width, pixels.")
        .def_readonly("height", &lens_info::height, "Image height, pixels.")
        .def("__repr__", [](const lens_info &l) {
            // std::to_string writes doubles with six decimals, so this text is for reading; the
            // attributes carry the full values.
            return "LensParameters(cx=" + std::to_string(l.cx) + ", cy=" + std::to_string(l.cy) +
                   ", fx=" + std::to_string(l.fx) + ", fy=" + std::to_string(l.fy) + ", " +
                   std::to_string(l.width) + "x" + std::to_string(l.height) + ")";
        });

    py::class_<camera_info>(m, "CameraInfo", "What a camera told about itself when it was opened.")
        .def_readonly("product", &camera_info::product,
                      "Product text (parameter 3), e.g. \"VX-E2-1.5\".")
        .def_readonly("param2_text", &camera_info::param2_text, "Text of parameter 2.")
        .def_property_readonly(
            "version",
            [](const camera_info &i) {
                // A tuple for the same reason as the distortion: the information is a snapshot and
                // not something to assign to.
                return py::make_tuple(i.version[0], i.version[1], i.version[2], i.version[3]);
            },
            "The four version words (parameter 6).")
        .def_readonly("firmware_version", &camera_info::firmware_version,
                      "Firmware version (word 1 of parameter 6).")
        .def_readonly("driver", &camera_info::driver, "Name of the chip driver serving the camera.")
        .def_readonly("chip", &camera_info::chip,
                      "The sensor chip's identity, or None when the camera does not tell it.")
        .def_readonly("lens", &camera_info::lens,
                      "The driver's lens parameters for 320 x 240 images, or None.")
        .def_readonly("bus", &camera_info::bus, "USB bus number (0 for a recording).")
        .def_readonly("port", &camera_info::port, "Port on the parent hub.")
        .def_readonly("address", &camera_info::address, "Device address on the bus.")
        .def_readonly("recording", &camera_info::recording,
                      "True for a recording opened with vexa.open_recording().")
        .def("__repr__", [](const camera_info &i) {
            return "CameraInfo(product='" + i.product +
                   "', firmware_version=" + std::to_string(i.firmware_version) + ", driver='" +
                   i.driver + "')";
        });

    py::class_<calibration_info>(m, "Calibration",
                                 R"doc(The calibration state of a camera: what its chip driver did
about calibration when the camera was opened, and the correction switch as this module set it.)doc")
        .def_property_readonly(
            "state", [](const calibration_info &c) { return calib_state_name(c.status.state); },
            "\"calibrated\", \"not calibrated\" or \"not applicable\" (a driver without "
            "calibration files).")
        .def_property_readonly(
            "calibrated",
            [](const calibration_info &c) { return c.status.state == VEXA_CALIB_CALIBRATED; },
            "True when the open loaded the distance tables.")
        .def_property_readonly(
            "reason",
            [](const calibration_info &c) {
                // Converted to a std::string explicitly, so Python gets a text of its own.
                return std::string(vexa::calibration_reason_text(c.status.reason));
            },
            "Why the distances are not calibrated (empty text when they are).")
        .def_property_readonly(
            "set", [](const calibration_info &c) { return c.status.set; },
            "The calibration set looked for at open, 0 or 1; -1 when not applicable.")
        .def_property_readonly(
            "num_distances", [](const calibration_info &c) { return c.status.num_distances; },
            "Calibration distances in the loaded tables.")
        .def_property_readonly(
            "found", [](const calibration_info &c) { return c.status.found != 0; },
            "True when the files were in the path prefix before the open.")
        .def_property_readonly(
            "downloaded", [](const calibration_info &c) { return c.status.downloaded != 0; },
            "True when the camera sent its calibration package at this open.")
        .def_property_readonly(
            "images_path",
            [](const calibration_info &c) { return std::string(c.status.images_path); },
            "Path of the distance-images file.")
        .def_property_readonly(
            "param_path",
            [](const calibration_info &c) { return std::string(c.status.param_path); },
            "Path of the DRNU parameter file.")
        .def_property_readonly(
            "correction",
            [](const calibration_info &c) -> py::object {
                // None comes first because "not switched since the open" differs from "off". After
                // that the test is whether a set is stored, not its value: -1, 0 and 1 all read as
                // True, so naming set 0 does not look like False.
                if (!c.switched) return py::none();
                return py::bool_(c.correction_set.has_value());
            },
            "The correction switch as this module last set it (True, False), or None when it was "
            "not switched since the open.")
        .def("__repr__", [](const calibration_info &c) {
            std::string r =
                std::string("Calibration(state='") + calib_state_name(c.status.state) + "'";
            // The reason has a meaning just for an uncalibrated camera, so the other states print
            // without it.
            if (c.status.state == VEXA_CALIB_NOT_CALIBRATED)
                r += std::string(", reason='") +
                     std::string(vexa::calibration_reason_text(c.status.reason)) + "'";
            return r + ")";
        });
}

void bind_frame(py::module_ &m) {
    py::class_<frame_info>(m, "FrameInfo", "Information on one frame.")
        .def_readonly("index", &frame_info::index,
                      "The frame's index from the camera (16 bits, wraps).")
        .def_readonly("format", &frame_info::format, "Frame format code from the stream header.")
        .def_readonly("width", &frame_info::width, "Pixels.")
        .def_readonly("height", &frame_info::height, "Pixels.")
        .def_readonly("bytes", &frame_info::bytes, "Length of the raw frame, bytes.")
        .def_property_readonly(
            "sensor_temperature",
            [](const frame_info &i) -> py::object {
                // One flag covers both temperatures: the frame has the two of them or neither.
                // None keeps a missing value from being taken for a real 0 degrees.
                return i.has_temperatures ? py::object(py::float_(i.sensor_temperature_c))
                                          : py::object(py::none());
            },
            "Sensor temperature from the frame's header, degrees Celsius (None for a driver "
            "without it).")
        .def_property_readonly(
            "illumination_temperature",
            [](const frame_info &i) -> py::object {
                return i.has_temperatures ? py::object(py::float_(i.illumination_temperature_c))
                                          : py::object(py::none());
            },
            "Illumination board temperature from the frame's header, degrees Celsius (or None).")
        .def_readonly(
            "receive_time", &frame_info::receive_time_s,
            "When the frame was taken from the library, seconds since the epoch (as time.time()).")
        .def("__repr__", [](const frame_info &i) {
            return "FrameInfo(index=" + std::to_string(i.index) + ", " + std::to_string(i.width) +
                   "x" + std::to_string(i.height) + ", bytes=" + std::to_string(i.bytes) + ")";
        });

    // Held by shared_ptr because streams and capture() hand frames over as shared_ptr; Python then
    // shares the same object, and the arrays that name it as their base keep it alive.
    py::class_<frame_data, std::shared_ptr<frame_data>>(
        m, "Frame", R"doc(One frame from a camera or a recording.

The arrays of ``distance`` and ``amplitude`` are views of buffers that belong to the frame,
decoded at the first access and kept: no copy is made, the array's ``base`` keeps the frame
alive (also after the camera has closed), and writing into them changes only this frame.
The first access decodes with the camera's settings at that moment (minimum amplitude, HDR,
undistortion, calibration) and needs the camera open; the driver's pixel hysteresis follows
the order of the decodes, so decode frames in the order they came.)doc")
        .def_property_readonly(
            "info", [](const frame_data &f) { return f.info(); },
            "FrameInfo: index, size, temperatures, receive time.")
        .def_property_readonly(
            "index", [](const frame_data &f) { return f.info().index; }, "The frame's index.")
        .def_property_readonly(
            "width", [](const frame_data &f) { return f.info().width; }, "Pixels.")
        .def_property_readonly(
            "height", [](const frame_data &f) { return f.info().height; }, "Pixels.")
        .def_property_readonly(
            "shape",
            [](const frame_data &f) { return py::make_tuple(f.info().height, f.info().width); },
            "(height, width) of the images.")
        .def_property_readonly(
            "distance", [](const py::object &self) { return image_array(self, true); },
            R"doc(Distances in metres, float32, height x width (row 0 first).

A pixel without a measurement carries a status value instead: vexa.STATUS_LOW (65.3, amplitude
too low or phase at or below the range), vexa.STATUS_HIGH (65.5, saturated or phase at or
above the range). Every value of vexa.VALID_MAX_M (60) or more, 0, negative values and NaN
are no measurement; ``valid`` is the mask of the others. Undistortion fills pixels without a
source with 30.0, which counts as valid.
The frame's own buffer: the same array memory at every access.)doc")
        .def_property_readonly(
            "amplitude", [](const py::object &self) { return image_array(self, false); },
            "Amplitudes in raw sensor units, float32, height x width; the frame's own buffer.")
        .def_property_readonly("valid", &valid_mask,
                               "Boolean mask, height x width: True where distance holds a "
                               "measurement (0 < d < 60 m). A new array.")
        .def(
            "points", [](frame_data &f, bool organized) { return points_array(f, organized); },
            py::arg("organized") = false,
            R"doc(The point cloud of ``distance``, float32, metres in the camera's frame (x right, y down,
z forward; a pixel's distance is the length of its ray), with the driver's lens parameters.

organized=False: N x 3, one point per valid pixel in pixel order.
organized=True: height x width x 3, one point per pixel, NaN for invalid pixels.
Made from the values in ``distance`` as they are now; each call returns a new array.)doc")
        .def(
            "save_ply",
            [](frame_data &f, const std::string &path, bool amplitude) {
                // The last argument chooses the format: false writes PLY here, true writes PCD in
                // save_pcd.
                return save_cloud(f, path, amplitude, false);
            },
            py::arg("path"), py::arg("amplitude") = true,
            R"doc(Writes the point cloud of ``distance`` (its valid pixels, as points()) into a binary PLY
file with float x, y, z in metres and, with amplitude=True, a float property "amplitude".
The file is replaced whole or, on failure, left as it was. Returns the points written;
raises vexa.Error when the file cannot be written.)doc")
        .def(
            "save_pcd",
            [](frame_data &f, const std::string &path, bool amplitude) {
                return save_cloud(f, path, amplitude, true);
            },
            py::arg("path"), py::arg("amplitude") = true,
            R"doc(As save_ply, into a binary PCD file (version 0.7, the Point Cloud Library's): fields x y z
and, with amplitude=True, "intensity".)doc")
        .def(
            "save_depth_png",
            [](frame_data &f, const std::string &path) {
                // The zeros fill the colour range, which this kind of picture does not read.
                save_png(f, path, png_kind::depth, 0.0F, 0.0F);
            },
            py::arg("path"),
            "Writes ``distance`` as a 16-bit grayscale PNG of whole millimetres, 0 where a pixel "
            "holds no measurement. Raises vexa.Error when the file cannot be written.")
        .def(
            "save_amplitude_png",
            [](frame_data &f, const std::string &path) {
                save_png(f, path, png_kind::amplitude, 0.0F, 0.0F);
            },
            py::arg("path"),
            "Writes ``amplitude`` as a 16-bit grayscale PNG (raw units, held to 0 .. 65535).")
        .def(
            "save_color_png",
            [](frame_data &f, const std::string &path, float min_m, float max_m) {
                save_png(f, path, png_kind::colour, min_m, max_m);
            },
            py::arg("path"), py::arg("min_m"), py::arg("max_m"),
            "Writes ``distance`` as an RGB PNG in the library's false colours over min_m .. max_m "
            "metres (near red, far blue; no measurement black).")
        .def_property_readonly(
            "raw",
            [](const py::object &self) {
                const frame_data &f = self.cast<const frame_data &>();
                // The bytes as received, const on the C++ side; a later first access to distance
                // or amplitude still decodes from them.
                const std::span<const uint8_t> raw = f.raw();
                // An array over the frame's own bytes, with the frame as its base, as in
                // image_array.
                py::array_t<uint8_t> a({static_cast<py::ssize_t>(raw.size())}, {py::ssize_t{1}},
                                       raw.data(), self);
                // pybind11 makes the array writable although the bytes are const here, so NumPy's
                // flag is cleared before Python sees it. Otherwise a write would change what later
                // decodes work from.
                a.attr("setflags")(py::arg("write") = false);
                return a;
            },
            "The raw frame bytes as the camera sent them, uint8, read-only.")
        .def(
            "_decode_distance_into",
            [](frame_data &f, py::array_t<float, py::array::c_style> &out) {
                // The width is widened first, so the product is computed in std::size_t.
                const std::size_t pixels = std::size_t{f.info().width} * f.info().height;
                // A larger array is accepted; the span below covers just the first `pixels`
                // floats, and the rest is left as it was.
                if (static_cast<std::size_t>(out.size()) < pixels)
                    throw py_error(error_kind::settings,
                                   "the array holds fewer floats than the frame has pixels");
                // Fetched with the GIL held. pybind11 throws here when the array is not writable,
                // before any decoding.
                float *dst = out.mutable_data();
                without_gil([&] { decode_distance_into(f, std::span<float>(dst, pixels)); });
            },
            py::arg("out"), "Benchmarks: decodes the distance image into out, keeping nothing.")
        .def(
            "_distance_copy",
            [](frame_data &f) {
                // What a binding without shared buffers gives: a decode into memory of its own,
                // then a copy into a new array.
                const auto w = static_cast<py::ssize_t>(f.info().width);
                const auto h = static_cast<py::ssize_t>(f.info().height);
                // Lives for this call alone. It has to hold exactly one float per pixel, as the
                // decoder gets the whole vector as its target.
                std::vector<float> scratch(static_cast<std::size_t>(w * h));
                without_gil([&] { decode_distance_into(f, scratch); });
                // No base is given, so pybind11 allocates new memory and copies; that is why
                // scratch may be freed at the return.
                return py::array_t<float>({h, w}, scratch.data());
            },
            "Benchmarks: the distance image decoded into a temporary buffer and copied into a new "
            "array.")
        .def("__repr__", [](const frame_data &f) {
            return "<vexa.Frame index=" + std::to_string(f.info().index) + " " +
                   std::to_string(f.info().width) + "x" + std::to_string(f.info().height) + ">";
        });

    // Held by pybind11's default unique owner, which suits the unique_ptr that Camera.stream()
    // returns. When Python drops the object, the destructor ends the stream. __exit__ returns
    // nothing, so an exception from the with block goes on to the caller.
    py::class_<stream>(m, "Stream", R"doc(An iterator over a camera's frames (Camera.stream()).

The camera streams from the first frame wanted until the iterator is exhausted, closed, left
(``with``) or collected; several streams of one camera (also on several threads) share the
stream, each frame going to one of them. The iteration ends when the camera is closed.)doc")
        .def("__iter__", [](stream &s) -> stream & { return s; })
        .def("__next__", &stream::next)
        .def("close", &stream::finish,
             "Ends this stream (the camera stops when no other stream runs).")
        .def_property_readonly("closed", &stream::done, "True once the stream has ended.")
        .def("__enter__", [](stream &s) -> stream & { return s; })
        .def("__exit__", [](stream &s, const py::args &) { s.finish(); });
}

// Camera.params: the raw device parameters of one camera.
struct params_view {
    // Shares the handle, so `p = cam.params` remains usable after the variable cam is gone. It
    // stores no values: each access goes to the camera.
    std::shared_ptr<camera_handle> camera;
};

void bind_params(py::module_ &m) {
    py::class_<params_view>(m, "Params", R"doc(Raw device parameters of a camera by id (0 .. 255):
``cam.params[12]`` is the value bytes as the camera reported them (at most 18),
``cam.params[12] = (30).to_bytes(4, "little")`` sets them. Numbers are little-endian.)doc")
        .def("__getitem__",
             [](const params_view &p, int64_t id) {
                 // Taken as 64 bits and checked here, so -1 or 256 gives a SettingsError that
                 // names the range, and the cast afterwards cannot change the number.
                 const auto pid = static_cast<uint32_t>(in_range(id, 0, 255, "parameter id"));
                 const std::vector<uint8_t> v = query<std::vector<uint8_t>>(
                     *p.camera, "the parameter", [pid](vexa::camera &c) { return c.param(pid); });
                 // Pointer and length are both given, so zero bytes inside the value are kept.
                 return py::bytes(reinterpret_cast<const char *>(v.data()), v.size());
             })
        .def("__setitem__", [](const params_view &p, int64_t id, const py::bytes &value) {
            const auto pid = static_cast<uint32_t>(in_range(id, 0, 255, "parameter id"));
            // Copied while the GIL is held, since the setter's lambda runs without it and may not
            // read the Python bytes object.
            const std::string bytes = value;
            // Called for its exception; the returned length is not needed. An empty value passes
            // this check.
            in_range(static_cast<int64_t>(bytes.size()), 0, VEXA_PARAM_VAL_BYTES,
                     "parameter value length");
            const std::vector<uint8_t> v(bytes.begin(), bytes.end());
            apply(*p.camera, "the parameter", [pid, &v](vexa::camera &c) { c.set_param(pid, v); });
        });
}

void bind_recording(py::module_ &m) {
    // The library's own struct bound directly, so a new counter there needs a line here to become
    // visible in Python. An object read earlier keeps its numbers; ask Recording.stats again for
    // newer ones.
    py::class_<vexa_rec_stats>(m, "RecordingStats", "Counters of a recording into a file.")
        .def_readonly("frames_seen", &vexa_rec_stats::frames_seen,
                      "Frames the camera delivered while recording.")
        .def_readonly("frames_written", &vexa_rec_stats::frames_written, "Frames in the file.")
        .def_readonly("frames_dropped", &vexa_rec_stats::frames_dropped,
                      "Frames left out of the file: the writer's queue was full.")
        .def_readonly("events_written", &vexa_rec_stats::events_written,
                      "Parameter, register, reset and filter events in the file.")
        .def_readonly("bytes_written", &vexa_rec_stats::bytes_written, "File bytes written.")
        .def_readonly("raw_bytes", &vexa_rec_stats::raw_bytes, "Frame bytes before compression.")
        .def_readonly("stored_bytes", &vexa_rec_stats::stored_bytes,
                      "Frame bytes as stored (after compression).")
        .def_readonly("write_error", &vexa_rec_stats::write_error,
                      "0, or the errno that stopped the recording (disk full, ...).")
        .def_property_readonly(
            "running", [](const vexa_rec_stats &st) { return st.running != 0; },
            "True while the recording accepts frames.")
        .def("__repr__", [](const vexa_rec_stats &st) {
            return "RecordingStats(frames_written=" + std::to_string(st.frames_written) +
                   ", frames_dropped=" + std::to_string(st.frames_dropped) +
                   ", bytes_written=" + std::to_string(st.bytes_written) + ")";
        });

    // __enter__ returns a copy, which is harmless: path, id and the shared camera state are all
    // there is, so stop() on the copy and on the original reach the same recording.
    py::class_<recording>(m, "Recording", R"doc(A camera recording into a file (Camera.record()).

A context manager: leaving the ``with`` block stops the recording. The camera's close
completes the file too; stop() then still returns the final counters.)doc")
        .def_readonly("path", &recording::path, "The file written.")
        .def_property_readonly(
            "running", [](const recording &r) { return r.camera->record_running(r.id); },
            "True until stopped (or the camera closed).")
        .def_property_readonly(
            "stats",
            [](const recording &r) {
                // Asked of the camera state by id, with the GIL released in case the state is busy
                // with another thread's call.
                return without_gil([&r] { return r.camera->record_stats(r.id); });
            },
            "RecordingStats now (the final ones once stopped).")
        .def(
            "stop",
            [](const recording &r) {
                // Without the GIL, because the queued frames and the index have to be written
                // first, which can take a while.
                return without_gil([&r] { return r.camera->record_stop(r.id); });
            },
            R"doc(Writes the frames still queued and the index, closes the file and returns the final
RecordingStats; again after the first call, the same. Raises RecordingError when the file
could not be completed (it then replays up to the failure, as a cut file).)doc")
        .def("__enter__", [](const recording &r) { return r; })
        .def("__exit__",
             [](const recording &r, const py::args &) {
                 // Stops without returning a value, so an exception raised in the with block is
                 // not swallowed. Calling it after an explicit stop() is allowed.
                 without_gil([&r] { r.camera->record_stop(r.id); });
             })
        .def("__repr__", [](const recording &r) {
            return "<vexa.Recording " + r.path +
                   (r.camera->record_running(r.id) ? "" : " stopped") + ">";
        });

    py::class_<vexa_rec_info>(m, "RecordingInfo",
                              "A recording's metadata (vexa.recording_info()), read without "
                              "opening it.")
        .def_readonly("format_version", &vexa_rec_info::format_version, "File format version.")
        .def_readonly("frame_count", &vexa_rec_info::frame_count, "Frames in the file.")
        .def_readonly("event_count", &vexa_rec_info::event_count, "Setting events in the file.")
        .def_readonly("bad_chunks", &vexa_rec_info::bad_chunks,
                      "Chunks skipped for a bad checksum.")
        .def_property_readonly(
            "duration", [](const vexa_rec_info &i) { return seconds_of(i.duration_ns); },
            "Seconds from the first frame's receive time to the last's.")
        .def_property_readonly(
            "start_time", [](const vexa_rec_info &i) { return seconds_of(i.start_time_ns); },
            "When the recording started, seconds since the epoch (as time.time()).")
        .def_readonly("file_bytes", &vexa_rec_info::file_bytes, "Size of the file.")
        .def_readonly("lost_bytes", &vexa_rec_info::lost_bytes,
                      "Bytes after the last whole chunk (a cut file).")
        .def_property_readonly(
            "indexed", [](const vexa_rec_info &i) { return i.indexed != 0; },
            "False when the file was cut or its index damaged (its chunks were scanned).")
        .def_property_readonly(
            "compressed", [](const vexa_rec_info &i) { return i.compressed != 0; },
            "True when frames are stored compressed.")
        .def_readonly("frame_rate", &vexa_rec_info::frame_rate,
                      "Frames per second set when the recording started (0: not recorded).")
        .def_readonly("integration_time_us", &vexa_rec_info::intg_time_us,
                      "Integration time when the recording started, microseconds.")
        .def_readonly("width", &vexa_rec_info::width, "First frame's width, pixels.")
        .def_readonly("height", &vexa_rec_info::height, "First frame's height, pixels.")
        .def_property_readonly(
            "product", [](const vexa_rec_info &i) { return text_of(i.product, sizeof i.product); },
            "Product text of the recorded camera.")
        .def("__repr__", [](const vexa_rec_info &i) {
            // The product is a fixed-size char field, so it goes through text_of with its size
            // here and in the property, not as a plain C text.
            return "RecordingInfo(product='" + text_of(i.product, sizeof i.product) +
                   "', frame_count=" + std::to_string(i.frame_count) +
                   ", duration=" + std::to_string(seconds_of(i.duration_ns)) + ")";
        });

    py::class_<vexa_play_position>(m, "PlaybackPosition",
                                   "Where a recording opened as a camera stands "
                                   "(Camera.playback).")
        .def_readonly("next_frame", &vexa_play_position::next_frame,
                      "Number of the frame the playback sends next (0 first).")
        .def_property_readonly(
            "last_fetched",
            [](const vexa_play_position &p) -> py::object {
                // The library marks "none taken yet" with the largest 32-bit number; as None it
                // cannot be mistaken for frame 4294967295.
                if (p.last_fetched == UINT32_MAX) return py::none();
                return py::int_(p.last_fetched);
            },
            "Number of the frame taken last, or None before the first.")
        .def_readonly("frame_count", &vexa_play_position::frame_count, "Frames in the recording.")
        .def_readonly("loops", &vexa_play_position::loops,
                      "Times the playback started again at the first frame.")
        .def_property_readonly(
            "position", [](const vexa_play_position &p) { return seconds_of(p.position_ns); },
            "Seconds from the first frame to next_frame, in recorded time.")
        .def_property_readonly(
            "duration", [](const vexa_play_position &p) { return seconds_of(p.duration_ns); },
            "Seconds from the first frame to the last.")
        .def("__repr__", [](const vexa_play_position &p) {
            return "PlaybackPosition(next_frame=" + std::to_string(p.next_frame) +
                   ", frame_count=" + std::to_string(p.frame_count) + ")";
        });
}

void bind_camera(py::module_ &m) {
    // Held by shared_ptr because open, __enter__ and params share one handle; with the default
    // holder they could not refer to the same Camera object.
    py::class_<camera_handle, std::shared_ptr<camera_handle>> cam(
        m, "Camera", R"doc(An open camera, or an open recording.

Use it as a context manager (``with vexa.open() as cam:``) or call close(). The camera also
closes when the last of it, its streams and its frames is gone. Every method may be called
from any thread; calls on one camera take turns.)doc");
    // The GIL is released, since closing may have to wait for a call that another thread has
    // running on this camera. __exit__ does the same, and closing twice is allowed, so close()
    // inside a with block does no harm.
    cam.def(
           "close", [](camera_handle &h) { without_gil([&h] { h.state->close(); }); },
           "Stops the stream and closes the camera (nothing when closed already). Running streams "
           "end.")
        .def_property_readonly(
            "closed", [](const camera_handle &h) { return !h.state->is_open(); },
            "True once closed.")
        .def("__enter__", [](const std::shared_ptr<camera_handle> &h) { return h; })
        .def("__exit__",
             [](camera_handle &h, const py::args &) { without_gil([&h] { h.state->close(); }); })
        .def_property_readonly(
            "info", [](const camera_handle &h) { return h.info; },
            "CameraInfo read at open: product, firmware, chip, lens parameters.")
        .def_property_readonly(
            "place",
            [](const camera_handle &h) {
                // The speed is not part of the snapshot and is given as 0, unknown. Equality
                // ignores it, so cam.place still equals the matching entry of cameras().
                return place{h.info.bus, h.info.port, h.info.address, 0};
            },
            "Where the camera sits (CameraPlace).")
        .def_property(
            "frame_rate",
            [](camera_handle &h) {
                // Asks the camera at each access instead of keeping a copy here, so the answer
                // also reflects a change made through params.
                return query<uint32_t>(h, "the frame rate",
                                       [](vexa::camera &c) { return c.frame_rate(); });
            },
            [](camera_handle &h, int64_t fps) {
                // The setter takes 64 bits so that 0, negative and oversized numbers reach
                // in_range and get its message; the cast to 32 bits follows the check.
                const auto v = static_cast<uint32_t>(
                    in_range(fps, 1, std::numeric_limits<uint32_t>::max(), "frame_rate"));
                apply(h, "the frame rate", [v](vexa::camera &c) { c.set_frame_rate(v); });
            },
            "Frames per second (parameter 12); the stream takes a new rate at its next start.")
        .def_property(
            "integration_time_us",
            [](camera_handle &h) {
                return query<uint16_t>(h, "the integration time",
                                       [](vexa::camera &c) { return c.integration_time_us(); });
            },
            [](camera_handle &h, int64_t us) {
                // The field has 16 bits, so 1 .. 65535 is allowed. Without the check 70000 would
                // become 70000 - 65536 = 4464 microseconds.
                const auto v = static_cast<uint16_t>(
                    in_range(us, 1, std::numeric_limits<uint16_t>::max(), "integration_time_us"));
                apply(h, "the integration time",
                      [v](vexa::camera &c) { c.set_integration_time_us(v); });
            },
            "Integration time, microseconds (parameter 13).")
        .def_property(
            "min_amplitude",
            [](camera_handle &h) -> py::object {
                // Copies the whole record under the camera's lock, so the flag and the value
                // belong together. The Python result is built afterwards, when the GIL is held
                // again.
                const switches s =
                    with_camera(h, [&h](vexa::camera &) { return h.state->settings(); });
                // The number stays stored while the filter is off, so the flag decides and not the
                // number; 0 is a valid threshold and differs from None.
                if (!s.min_amplitude_on) return py::none();
                return py::int_(s.min_amplitude);
            },
            [](camera_handle &h, const py::object &v) {
                if (v.is_none()) {
                    // As in the other setters, the wrapper is called first and the record changed
                    // after it. If the call throws, the record still tells what is in force.
                    apply(h, "switching off the minimum amplitude", [&h](vexa::camera &c) {
                        c.disable_min_amplitude();
                        h.state->settings().min_amplitude_on = false;
                    });
                    // None is dealt with at this point and must not reach the integer cast below.
                    return;
                }
                // 0 is allowed and lets every pixel pass; the upper end is what the 32-bit setting
                // holds.
                const auto a = static_cast<int32_t>(in_range(
                    v.cast<int64_t>(), 0, std::numeric_limits<int32_t>::max(), "min_amplitude"));
                apply(h, "the minimum amplitude", [&h, a](vexa::camera &c) {
                    c.enable_min_amplitude(a);
                    h.state->settings().min_amplitude_on = true;
                    h.state->settings().min_amplitude = a;
                });
            },
            R"doc(Pixels whose amplitude is below this (raw units) get vexa.STATUS_LOW; None switches the
filter off. After open it is on at 0 (every pixel passes). Applied at every decode.)doc")
        .def_property(
            "hdr",
            [](camera_handle &h) {
                // Answered from the module's record of the switch. with_camera is used for its
                // lock, which is why the camera argument has no name.
                return with_camera(h, [&h](vexa::camera &) { return h.state->settings().hdr; });
            },
            [](camera_handle &h, bool on) {
                apply(h, "HDR", [&h, on](vexa::camera &c) {
                    // Switch first, record second, so a refusal leaves the recorded mode as it
                    // was.
                    on ? c.enable_hdr() : c.disable_hdr();
                    h.state->settings().hdr = on;
                });
            },
            "High-dynamic-range mode of the sensor and the decode (off after open).")
        .def_property(
            "undistort",
            [](camera_handle &h) {
                return with_camera(h,
                                   [&h](vexa::camera &) { return h.state->settings().undistort; });
            },
            [](camera_handle &h, bool on) {
                // Kept in the same order as HDR. Images decoded earlier stay as they are, because
                // a frame keeps its decoded buffers.
                apply(h, "undistortion", [&h, on](vexa::camera &c) {
                    on ? c.enable_undistortion() : c.disable_undistortion();
                    h.state->settings().undistort = on;
                });
            },
            "Lens undistortion of decoded 320 x 240 images (off after open).")
        .def_property(
            "calibration",
            [](camera_handle &h) {
                // The status and the two switch fields are read under one hold of the lock, so a
                // setter on another thread cannot slip in between them.
                return with_camera(h, [&h](vexa::camera &c) {
                    calibration_info info;
                    try {
                        info.status = c.calibration_status();
                    } catch (const vexa::error &e) {
                        raise_from(error_kind::error, "could not read the calibration state", e);
                    }
                    // These two come from the module's own record; the library's status above does
                    // not tell them apart from the state at open.
                    info.correction_set = h.state->settings().calibration_set;
                    info.switched = h.state->settings().calibration_switched;
                    return info;
                });
            },
            [](camera_handle &h, const py::object &v) {
                // True or False switch the correction with the camera's own set; 0 or 1 name a set.
                const bool is_bool = py::isinstance<py::bool_>(v);
                // Python's True and 1 both cast to 1, which is why the type was noted first: True
                // means the camera's own set and 1 means set 1, while False means off and 0 means
                // set 0.
                const int64_t n = v.cast<int64_t>();
                if (!is_bool) in_range(n, 0, 1, "calibration set");
                apply(h, "the calibration correction", [&h, is_bool, n](vexa::camera &c) {
                    // A reference into the shared state, valid to use because apply holds the
                    // camera's lock for the whole lambda.
                    switches &s = h.state->settings();
                    if (is_bool && n == 0) {
                        c.disable_calibration_correction();
                        // An empty set is the record of "off"; together with the switched flag
                        // below, Calibration.correction then reads False.
                        s.calibration_set.reset();
                    } else if (is_bool) {
                        c.enable_calibration_correction();
                        // -1 records "the camera's own set". It is a marker of this module and is
                        // not passed to the wrapper, whose call without an argument means the
                        // same.
                        s.calibration_set = -1;
                    } else {
                        c.enable_calibration_correction(static_cast<uint8_t>(n));
                        s.calibration_set = static_cast<int>(n);
                    }
                    // Reached when the wrapper accepted the change. After a refusal the flag keeps
                    // its old value, and the correction reads as before.
                    s.calibration_switched = true;
                });
            },
            R"doc(Reading gives the Calibration state. Setting switches the calibration correction (DRNU and
temperature): True with the camera's own calibration set, 0 or 1 with that set, False off.)doc")
        .def(
            "lens",
            [](camera_handle &h, int32_t width, int32_t height) {
                // A new question to the driver under the camera's lock, unlike info.lens, which is
                // the 320 x 240 answer from the open.
                return with_camera(h, [&](vexa::camera &c) { return lens_of(c, width, height); });
            },
            py::arg("width") = 320, py::arg("height") = 240,
            "The driver's lens parameters for width x height images, or None.")
        .def_property_readonly(
            "params", [](const std::shared_ptr<camera_handle> &h) { return params_view{h}; },
            "Raw device parameters (Params): cam.params[id] reads, cam.params[id] = b\"...\" sets.")
        .def(
            "stream",
            [](const camera_handle &h, std::optional<int64_t> frames,
               std::optional<double> timeout) {
                // A camera closed already is an error at this call. One closed later, while the
                // iterator runs, ends the iteration quietly instead.
                if (!h.state->is_open()) throw py_error(error_kind::closed, "the camera is closed");
                std::optional<uint64_t> n;
                // Without a number n stays empty, which the stream takes as no end. 0 is allowed
                // and gives an iterator that ends at once.
                if (frames)
                    n = static_cast<uint64_t>(
                        in_range(*frames, 0, std::numeric_limits<int64_t>::max(), "frames"));
                // The iterator gets its own share of the camera state. Nothing is started here, so
                // an iterator that is made and not used leaves the camera alone.
                return std::make_unique<stream>(h.state, n, timeout);
            },
            py::arg("frames") = py::none(), py::arg("timeout") = 5.0,
            R"doc(An iterator over the camera's frames: ``frames`` of them, or without end for None.

The camera starts streaming at the first frame wanted (when it is not streaming already) and
stops when the iterator ends. Waiting for a frame longer than ``timeout`` seconds (None: no
limit) raises FrameTimeoutError; the iterator can be asked again. A capture failure raises
CaptureError. The iteration ends when the camera is closed. Ctrl-C interrupts a wait.)doc")
        .def(
            "capture",
            [](const camera_handle &h, int64_t n, std::optional<double> timeout) {
                // Bounded by the 32-bit maximum, since the list is reserved in one piece further
                // down; negative numbers are refused.
                const auto count =
                    static_cast<uint64_t>(in_range(n, 0, std::numeric_limits<int32_t>::max(), "n"));
                if (!h.state->is_open()) throw py_error(error_kind::closed, "the camera is closed");
                // Worked out before stream_begin, so a bad timeout is refused with no started
                // stream to undo.
                const std::chrono::nanoseconds limit = limit_of(timeout);
                std::vector<std::shared_ptr<frame_data>> out;
                // Nothing wanted, nothing started. The checks above still ran, so a closed camera
                // or a bad timeout is an error even for n = 0.
                if (count == 0) return out;
                // From here on every way out has to pass end() exactly once. The start itself
                // stands outside the try, because a start that failed must not be ended.
                without_gil([&h] { h.state->stream_begin(); });
                auto end = [&h] { without_gil([&h] { h.state->stream_end(); }); };
                out.reserve(count);
                try {
                    while (out.size() < count) {
                        // A camera closed meanwhile throws here (the false), so a list shorter
                        // than n can mean just one thing: the recording played out.
                        std::shared_ptr<frame_data> f =
                            wait_frame(*h.state, limit, timeout.value_or(0.0), false);
                        if (!f) break;  // the end of a recording
                        out.push_back(std::move(f));
                    }
                } catch (...) {
                    // For a timeout, a capture error or an interrupt: the stream is ended first
                    // and the exception passed on unchanged. The frames collected so far are
                    // dropped with the list.
                    end();
                    throw;
                }
                end();
                return out;
            },
            py::arg("n"), py::arg("timeout") = 5.0,
            "The next n frames as a list, streaming for as long as it takes (see stream()); fewer "
            "when a recording played out.")
        .def(
            "record",
            [](const camera_handle &h, const std::string &path, bool compress,
               std::optional<int64_t> max_frames) {
                // All options start at zero, and max_frames stays there when Python gave None,
                // which stands for no limit. That is why the smallest number accepted below is 1.
                vexa_rec_options o{};
                o.compress = compress ? 1 : 0;
                if (max_frames)
                    o.max_frames = static_cast<uint32_t>(in_range(
                        *max_frames, 1, std::numeric_limits<uint32_t>::max(), "max_frames"));
                // The id is 0 until record_start has given the real one. If that throws, r is
                // discarded and Python gets no Recording.
                recording r{h.state, path, 0};
                // Creating the file may be slow, so it is done without the GIL. The lambda uses
                // the C++ path and options, not Python objects.
                r.id = without_gil([&] { return h.state->record_start(path, o); });
                return r;
            },
            py::arg("path"), py::arg("compress") = false, py::arg("max_frames") = py::none(),
            R"doc(Starts recording the camera into the file at path (replaced if it exists) and returns the
Recording; use it as a context manager (``with cam.record("session.vxr"):``) or call stop().

Everything the camera delivers from now on goes into the file with the camera's identity,
settings and calibration, and every setting changed meanwhile; the frames still come to
stream() and capture() as before. The writing happens on a thread of its own behind a
queue: a frame that finds the queue full is left out of the file only (stats tells).
compress: frames compressed losslessly (zstd). max_frames: frames after this many are not
written (None: no limit). Closing the camera completes the file. Raises RecordingError when
the file cannot be created, the camera records already or is itself a recording.)doc")
        .def_property_readonly(
            "playback",
            [](camera_handle &h) -> py::object {
                // A live camera answers None without being asked for a position.
                if (!h.state->is_playback()) return py::none();
                // The plain struct comes out of query() first and is turned into a Python object
                // after that, when the GIL is held again.
                return py::cast(query<vexa_play_position>(h, "the position", [](vexa::camera &c) {
                    vexa_play_position p{};
                    vexa_play_get_position(c.native_handle(), &p);
                    return p;
                }));
            },
            "Where a recording opened with open_recording() stands (PlaybackPosition); None for "
            "a camera.")
        .def("__repr__", [](const camera_handle &h) {
            // Built from the snapshot and the open flag, so printing a Camera asks nothing of the
            // device and works after close().
            return std::string("<vexa.Camera ") + h.info.product +
                   (h.info.recording ? " (recording)" : "") +
                   (h.state->is_open() ? "" : " closed") + ">";
        });
}

}  // namespace

// Runs once, at the import. The error translation is set up before the functions, and the classes
// before the functions that return them.
PYBIND11_MODULE(_vexa, m) {
    m.doc() = kModuleDoc;
    // NumPy is loaded with the module: pybind11 imports it at the first array made, which
    // would otherwise be a frame's first image, some 100 ms and thousands of page faults
    // inside the caller's stream loop.
    (void)py::dtype::of<float>();
    // pybind11 takes a function of this signature.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    py::register_exception_translator([](std::exception_ptr p) {
        // pybind11 passes a C++ exception that left a bound function. Types not caught here leave
        // the rethrow again, and pybind11 offers them to its other translators, which is how
        // stop_iteration and the standard exceptions keep their usual Python forms.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py_error &e) {
            translate(e);
        } catch (const vexa::error &e) {
            translate(e);
        }
    });

    // Taken from the library's header, so Python code compares distances with the same values that
    // the library writes into the images.
    m.attr("STATUS_LOW") = VEXA_DIST_STATUS_LOW;
    m.attr("STATUS_RESERVED") = VEXA_DIST_STATUS_RESERVED;
    m.attr("STATUS_HIGH") = VEXA_DIST_STATUS_HIGH;
    m.attr("VALID_MAX_M") = VEXA_DIST_VALID_MAX_M;

    // The camera comes last because its methods return the types bound before it. pybind11 can
    // write a Python name into a signature's help text just for types it already knows; for others
    // the C++ name would show.
    bind_info(m);
    bind_frame(m);
    bind_params(m);
    bind_recording(m);
    bind_camera(m);

    // Does not go through session::library(), so asking for the version does not start the
    // library, and set_log_file can still be called afterwards.
    m.def(
        "library_version", [] { return std::string(vexa_version(nullptr, nullptr, nullptr)); },
        "The version of the running vexa library, \"MAJOR.MINOR.PATCH\".");
    m.def("cameras", &list_cameras, "The cameras on the USB buses, as a list of CameraPlace.");
    m.def("open", &open_camera, py::arg("place") = py::none(),
          R"doc(Opens a camera and returns it as a Camera.

place: None for the first camera found, a CameraPlace from cameras(), a "BUS-PORT" text or a
(bus, port) pair. Raises NoCameraError when there is no camera (there), NoPermissionError when
this user may not open its device node (the message tells the fix), OpenError when the open
failed. Use it in a with statement: ``with vexa.open() as cam: ...``.)doc");
    m.def(
        "open_recording", &open_playback, py::arg("path"), py::arg("pace") = "recorded",
        py::arg("loop") = false,
        R"doc(Opens a recording (made with Camera.record() or the tool's ``vexa record``) as a Camera.

It behaves like the camera it recorded: stream(), capture(), the frames' distance, amplitude
and points(), its info and parameters, read from the recorded state. pace: "recorded" sends
the frames at the intervals they came, "max" as fast as they are taken (none dropped). loop:
start again at the first frame after the last; otherwise a stream ends (and capture() returns
fewer frames) when the recording has played out. Settings written to it are accepted and
change nothing. No camera, USB or virtual camera is involved. Raises RecordingError when the
file cannot be read or is refused.)doc");
    m.def("recording_info", &recording_info, py::arg("path"),
          "A recording's metadata (RecordingInfo) without opening it. Raises RecordingError when "
          "the file cannot be read.");
    m.def("set_log_levels", &set_log_levels, py::arg("console") = py::none(),
          py::arg("file") = py::none(), py::arg("usb") = py::none(),
          R"doc(Sets the thresholds of the library's log: the console, the log file
and the USB library, each 0 .. 5 or "trace", "debug", "info", "warning", "error", "silent";
None keeps a threshold. The defaults are console "warning", file "debug", USB "silent".)doc");
    m.def(
        "log_levels",
        [] {
            const session::log_levels l = session::current_log_levels();
            // The order is that of set_log_levels' arguments, so set_log_levels(*log_levels())
            // puts back what was read.
            return py::make_tuple(l.console, l.file, l.usb);
        },
        "The thresholds (console, file, usb), 0 trace .. 5 silent.");
    m.def(
        "set_log_console",
        [](const std::string &where) {
            // Any text but the two names throws before the session is touched, so the filler 0
            // does not reach set_console_target.
            int32_t target = 0;
            if (where == "stderr")
                target = VEXA_LOG_CONSOLE_STDERR;
            else if (where == "stdout")
                target = VEXA_LOG_CONSOLE_STDOUT;
            else
                throw py_error(error_kind::settings,
                               R"(the console is "stderr" or "stdout", not ")" + where + R"(")");
            session::set_console_target(target);
        },
        py::arg("where"),
        R"doc(Where the library's console lines go: "stderr" (the module's default, so that
a program's standard output stays its own) or "stdout".)doc");
    m.def("set_log_file", &session::set_log_file, py::arg("path"),
          R"doc(The log file of the library; before the
library starts (before the first cameras(), open() or open_recording()). Without it the library
writes the dated file "vexa_YYYYMMDD.log" in the working directory.)doc");
    m.def(
        "set_path_prefix",
        [](const std::string &path) {
            // Uses the running library, so a log file has to be set before this call as well.
            vexa::library &lib = session::library();
            without_gil([&] {
                // The lock of the opens, so the prefix does not change while a camera is being
                // opened and looks for its calibration files.
                std::lock_guard<std::mutex> hold(library_lock());
                try {
                    lib.set_path_prefix(path);
                } catch (const vexa::error &e) {
                    raise_from(error_kind::settings, "could not create the path prefix " + path, e);
                }
            });
        },
        py::arg("path"),
        R"doc(The folder of the calibration files (end it with "/"); created when missing.
Cameras opened afterwards look for their calibration there.)doc");
    // Goes through the library like the setter does, and so is not a way to look at the prefix
    // before the library is in use.
    m.def(
        "path_prefix", [] { return session::library().path_prefix(); },
        "The path prefix of the calibration files.");
    // Works on the states that open_camera and open_playback handed to session::track, which is
    // why a new way of opening a camera must call track too.
    m.def("_shutdown", &session::shutdown,
          "Closes every camera and ends the library (run at interpreter exit).");
}
