// SPDX-License-Identifier: Apache-2.0
/* vexa for C++: header-only RAII types over the C API of vexa.h, for applications, the tool
 * and language bindings. Needs C++20 (std::span); include it as <vexa/vexa.hpp>. */
#ifndef VEXA_HPP
#define VEXA_HPP

#if !defined(__cplusplus) || \
    (__cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L))
#error "vexa.hpp needs C++20"
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_hotplug.h>
#include <vexa/vexa_log_sink.h>
#include <vexa/vexa_record.h>
#include <vexa/vexa_wait.h>

/* Everything here calls only the functions of vexa.h. The wrapper hands no callback to the C
 * library, so no exception ever unwinds through a C frame.
 *
 * Errors. A C call that reports failure becomes a vexa::error naming the call and carrying
 * its result: 0 for the boolean calls, calls that return a count of 0 and calls that return
 * null; the negative result otherwise (-1, -2, or a capture error code such as -5). Misuse
 * of the wrapper itself (an argument the C call cannot take, a second session) throws
 * std::invalid_argument or std::logic_error before any C call.
 *
 * Threads. The rules of the C library hold unchanged (see the developer's guide): construct
 * and destroy the session and call its settings while no other library call runs; use one
 * camera object from one thread at a time; the conversions of an EPC camera, and point clouds
 * with a colour fourth value, never run concurrently with each other. */

namespace vexa {

/** A failed call of the C library: which function failed and what it returned. */
class error : public std::runtime_error {
public:
    /** @param call  name of the C function (a string with static storage)
     *  @param code  its result (see the errors note above) */
    error(const char *call, int32_t code)
        : std::runtime_error(describe(call, code)), call_(call), code_(code) {}

    /** Name of the C function that failed, e.g. "vexa_cap_start". */
    const char *call() const noexcept { return call_; }
    /** What it returned. */
    int32_t code() const noexcept { return code_; }

private:
    static std::string describe(const char *call, int32_t code) {
        std::string text = std::string(call) + " failed: " + std::to_string(code);
        const char *name = code != 0 ? vexa_error_name(code) : nullptr;
        if (name != nullptr && std::strcmp(name, "**UNKNOWN**") == 0)
            name = vexa_hotplug_code_name(code);
        if (name != nullptr && std::strcmp(name, "**UNKNOWN**") != 0)
            text += std::string(" (") + name + ")";
        return text;
    }

    const char *call_;
    int32_t code_;
};

namespace wrap_detail {

/** Set while a session exists: vexa_init and vexa_uninit act on one process-wide state. */
inline std::atomic<bool> &session_alive() noexcept {
    static std::atomic<bool> alive{false};
    return alive;
}

/** The started C library. Shared by the session and every camera opened through it, so that
 *  vexa_uninit runs only after the last camera has closed. */
class runtime {
public:
    explicit runtime(const char *log_file) {
        bool expected = false;
        if (!session_alive().compare_exchange_strong(expected, true))
            throw std::logic_error("vexa::library: a session exists already");
        vexa_init(log_file);
    }
    ~runtime() {
        vexa_uninit();
        session_alive().store(false);
    }
    runtime(const runtime &) = delete;
    runtime &operator=(const runtime &) = delete;
};

/** A record that is not open, standing in for a moved-from camera: the C calls answer it as
 *  they answer any closed record. One per thread, since calls mark it busy while they run. */
inline vexa_device *closed_record() noexcept {
    thread_local vexa_device record{};
    return &record;
}

inline void check(bool ok, const char *call, int32_t code = 0) {
    if (!ok) throw error(call, code);
}

inline int32_t to_i32(std::size_t n, const char *what) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument(std::string("vexa: ") + what + " too large");
    return static_cast<int32_t>(n);
}

inline uint32_t to_u32(std::size_t n) {
    return static_cast<uint32_t>(std::min<std::size_t>(n, std::numeric_limits<uint32_t>::max()));
}

/** Text of a fixed field of vexa_device, up to its NUL. */
inline std::string_view field_text(const char *field, std::size_t bytes) noexcept {
    return {field, static_cast<std::size_t>(std::find(field, field + bytes, '\0') - field)};
}

/** Distances the point-cloud calls project (the others give no point). */
inline bool projects(float d) noexcept {
    return d > 0.0f && d < 60.0f;
}

}  // namespace wrap_detail

/** One raw frame as capture delivered it: its information and its own copy of the bytes. */
class frame {
public:
    frame() = default;
    /** A frame from elsewhere (a file, a test): meta describes raw. */
    frame(const vexa_frame_meta &meta, std::vector<uint8_t> raw)
        : meta_(meta), raw_(std::move(raw)) {}

    const vexa_frame_meta &meta() const noexcept { return meta_; }
    uint32_t width() const noexcept { return meta_.width; }    ///< pixels
    uint32_t height() const noexcept { return meta_.height; }  ///< pixels
    uint16_t index() const noexcept { return meta_.frame_idx; }
    uint16_t format() const noexcept { return meta_.frame_format; }
    /** The raw bytes: meta().frame_size of them, fewer when the frame was cut in capture
     *  (then the conversions refuse it). */
    std::span<const uint8_t> raw() const noexcept { return raw_; }
    bool complete() const noexcept { return raw_.size() >= meta_.frame_size; }

private:
    vexa_frame_meta meta_{};
    std::vector<uint8_t> raw_;
};

/** A width x height image of floats, row 0 first (pixel (u, v) is element v * width + u):
 *  distances in metres or amplitudes in raw units. */
class image {
public:
    image() = default;
    /** Zero-filled. */
    image(uint32_t width, uint32_t height)
        : width_(width), height_(height), values_(std::size_t{width} * height) {}
    /** @throws std::invalid_argument when values does not hold width x height floats */
    image(uint32_t width, uint32_t height, std::vector<float> values)
        : width_(width), height_(height), values_(std::move(values)) {
        if (values_.size() != std::size_t{width} * height)
            throw std::invalid_argument("vexa::image: values do not match width x height");
    }

    uint32_t width() const noexcept { return width_; }
    uint32_t height() const noexcept { return height_; }
    std::size_t pixels() const noexcept { return values_.size(); }
    std::span<const float> values() const noexcept { return values_; }
    std::span<float> values() noexcept { return values_; }
    float at(uint32_t u, uint32_t v) const { return values_.at(std::size_t{v} * width_ + u); }

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::vector<float> values_;
};

/** Fourth value of each point of a point cloud. */
enum class point_w {
    none,      ///< points are (x, y, z)
    distance,  ///< (x, y, z, D): the scaled distance
    colour     ///< (x, y, z, c): the colour word of D on the shared colour map, as a float
};

/** Points packed in pixel order, 3 or 4 floats each (the unit of the distances handed in). */
class point_cloud {
public:
    point_cloud() = default;
    /** @param stride  3 or 4 floats per point; values holds whole points */
    point_cloud(std::vector<float> values, std::size_t stride)
        : values_(std::move(values)), stride_(stride) {
        if ((stride != 3 && stride != 4) || values_.size() % stride != 0)
            throw std::invalid_argument("vexa::point_cloud: not whole points of 3 or 4 floats");
    }

    std::size_t size() const noexcept { return values_.size() / stride_; }  ///< points
    bool empty() const noexcept { return values_.empty(); }
    std::size_t stride() const noexcept { return stride_; }  ///< floats per point
    std::span<const float> values() const noexcept { return values_; }
    /** Point i: x, y, z (and w). */
    std::span<const float> operator[](std::size_t i) const {
        return std::span<const float>(values_).subspan(i * stride_, stride_);
    }

private:
    std::vector<float> values_;
    std::size_t stride_ = 3;
};

namespace wrap_detail {

/** Both point-cloud calls. dev: any record (only its busy flag is used when in is given).
 *  The C calls return 0 points both for failure and for an image without a distance they
 *  project; only the first, told apart by looking for such a distance, throws. */
inline point_cloud project(vexa_device *dev, const image &dist, const vexa_pcl_intrinsics *in,
                           point_w w) {
    const std::size_t stride = w == point_w::none ? 3 : 4;
    const int32_t dist_len = to_i32(dist.pixels(), "image");
    std::vector<float> out(dist.pixels() * stride);
    const int32_t out_len = to_i32(out.size(), "point cloud");
    const auto img_w = static_cast<int32_t>(dist.width());
    const auto img_h = static_cast<int32_t>(dist.height());
    const char *call = w == point_w::none ? "vexa_frame_get_pcl" : "vexa_frame_get_pcl_xyzd";
    const int32_t n =
        w == point_w::none
            ? vexa_frame_get_pcl(dev, out.data(), out_len, dist.values().data(), dist_len, img_w,
                                 img_h, in)
            : vexa_frame_get_pcl_xyzd(dev, out.data(), out_len, dist.values().data(), dist_len,
                                      img_w, img_h, w == point_w::colour ? 1 : 0, in);
    if (n <= 0) {
        const auto v = dist.values();
        check(std::none_of(v.begin(), v.end(), projects), call, n);
        return point_cloud({}, stride);
    }
    out.resize(static_cast<std::size_t>(n) * stride);
    return point_cloud(std::move(out), stride);
}

}  // namespace wrap_detail

/** Projects a distance image with the caller's intrinsics; no camera needed.
 *  @throws vexa::error when the call fails */
inline point_cloud points(const image &distance, const vexa_pcl_intrinsics &intrinsics,
                          point_w w = point_w::none) {
    vexa_device record{};  // never opened: the call only marks it busy
    return wrap_detail::project(&record, distance, &intrinsics, w);
}

/** The amplitudes of the pixels that give a point, in the order of the points of a packed
 *  cloud of the same distance image (camera::points, vexa::points): what export_ply and
 *  export_pcd take beside that cloud.
 *  @throws std::invalid_argument when the two images differ in size */
inline std::vector<float> point_amplitudes(const image &distance, const image &amplitude) {
    if (distance.width() != amplitude.width() || distance.height() != amplitude.height())
        throw std::invalid_argument("vexa::point_amplitudes: images of different sizes");
    std::vector<float> out;
    const auto d = distance.values();
    const auto a = amplitude.values();
    for (std::size_t i = 0; i < d.size(); ++i)
        if (wrap_detail::projects(d[i])) out.push_back(a[i]);
    return out;
}

/** 16-bit PNG of whole millimetres, 0 where the pixel holds no distance
 *  (vexa_export_png_depth16). @throws vexa::error ("vexa_export_png_depth16", 0) */
inline void export_png_depth16(const std::string &path, const image &distance) {
    wrap_detail::check(vexa_export_png_depth16(path.c_str(), distance.values().data(),
                                               wrap_detail::to_i32(distance.pixels(), "image"),
                                               static_cast<int32_t>(distance.width()),
                                               static_cast<int32_t>(distance.height())) == 1,
                       "vexa_export_png_depth16");
}
/** 16-bit PNG of raw amplitudes (vexa_export_png_amp16).
 *  @throws vexa::error ("vexa_export_png_amp16", 0) */
inline void export_png_amp16(const std::string &path, const image &amplitude) {
    wrap_detail::check(vexa_export_png_amp16(path.c_str(), amplitude.values().data(),
                                             wrap_detail::to_i32(amplitude.pixels(), "image"),
                                             static_cast<int32_t>(amplitude.width()),
                                             static_cast<int32_t>(amplitude.height())) == 1,
                       "vexa_export_png_amp16");
}
/** False-colour PNG over min_m .. max_m metres (vexa_export_png_color).
 *  @throws vexa::error ("vexa_export_png_color", 0) */
inline void export_png_color(const std::string &path, const image &distance, float min_m,
                             float max_m) {
    wrap_detail::check(
        vexa_export_png_color(path.c_str(), distance.values().data(),
                              wrap_detail::to_i32(distance.pixels(), "image"),
                              static_cast<int32_t>(distance.width()),
                              static_cast<int32_t>(distance.height()), min_m, max_m) == 1,
        "vexa_export_png_color");
}

namespace wrap_detail {

using cloud_export_fn = int32_t (*)(const char *, const float *, int32_t, int32_t, const float *,
                                    int32_t);

inline std::size_t export_cloud(cloud_export_fn fn, const char *call, const std::string &path,
                                const point_cloud &cloud, std::span<const float> amplitude) {
    const int32_t n =
        fn(path.c_str(), cloud.values().data(), to_i32(cloud.values().size(), "point cloud"),
           static_cast<int32_t>(cloud.stride()), amplitude.empty() ? nullptr : amplitude.data(),
           to_i32(amplitude.size(), "amplitudes"));
    check(n >= 0, call, n);
    return static_cast<std::size_t>(n);
}

}  // namespace wrap_detail

/** Binary PLY of a cloud, with one amplitude per point when given (point_amplitudes);
 *  points with a NaN coordinate are left out (vexa_export_ply).
 *  @return points written  @throws vexa::error ("vexa_export_ply", -1) */
inline std::size_t export_ply(const std::string &path, const point_cloud &cloud,
                              std::span<const float> amplitude = {}) {
    return wrap_detail::export_cloud(vexa_export_ply, "vexa_export_ply", path, cloud, amplitude);
}
/** Binary PCD of a cloud (vexa_export_pcd); as export_ply.
 *  @throws vexa::error ("vexa_export_pcd", -1) */
inline std::size_t export_pcd(const std::string &path, const point_cloud &cloud,
                              std::span<const float> amplitude = {}) {
    return wrap_detail::export_cloud(vexa_export_pcd, "vexa_export_pcd", path, cloud, amplitude);
}

class library;

/** Where a listed camera sits on the USB buses; library::open opens it. */
class camera_place {
public:
    uint8_t bus() const noexcept { return record_.bus; }
    uint8_t port() const noexcept { return record_.port; }  ///< on the parent hub
    uint8_t address() const noexcept { return record_.addr; }
    uint8_t speed() const noexcept { return record_.speed; }  ///< libusb speed code

private:
    friend class library;
    explicit camera_place(const vexa_device &listed) : record_(listed) {}
    vexa_device record_{};  // the listed record, as vexa_dev_open wants it
};

/** An open camera. Move-only; destroying it (or close()) stops capture and closes the camera.
 *  A closed or moved-from camera answers every call as the C library answers a closed record,
 *  so its calls throw vexa::error with the C call's result for that case. Keeps the library
 *  started until it is closed. One thread at a time. */
class camera {
public:
    camera(camera &&other) noexcept = default;
    camera &operator=(camera &&other) noexcept {
        if (this != &other) {
            close();
            runtime_ = std::move(other.runtime_);
            record_ = std::move(other.record_);
            scratch_ = std::move(other.scratch_);
        }
        return *this;
    }
    camera(const camera &) = delete;
    camera &operator=(const camera &) = delete;
    ~camera() { close(); }

    /** Stops capture and closes the camera; nothing when it is closed already. */
    void close() noexcept {
        if (record_ != nullptr && record_->ctx != nullptr) {
            if (vexa_cap_is_ongoing(record_.get()) != 0) vexa_cap_stop(record_.get());
            vexa_dev_close(record_.get());
        }
        runtime_.reset();  // may end the library: the session is gone and this was the last
    }

    bool is_open() const noexcept { return record_ != nullptr && record_->ctx != nullptr; }

    /** The C record, for calls this wrapper does not cover (flash transfers, the driver);
     *  never null. Valid while the camera object lives and is not moved from. */
    vexa_device *native_handle() const noexcept {
        return record_ != nullptr ? record_.get() : wrap_detail::closed_record();
    }

    // --- identification, read at open ----------------------------------------------------
    std::string_view product() const noexcept {  ///< e.g. "VX-E2-1.5"
        return wrap_detail::field_text(native_handle()->product, sizeof(vexa_device::product));
    }
    std::string_view param2_text() const noexcept {
        return wrap_detail::field_text(native_handle()->param2_text,
                                       sizeof(vexa_device::param2_text));
    }
    std::array<uint16_t, 4> version() const noexcept {  ///< parameter 6
        const vexa_device *d = native_handle();
        return {d->version[0], d->version[1], d->version[2], d->version[3]};
    }
    uint16_t firmware_version() const noexcept { return native_handle()->version[1]; }
    uint8_t bus() const noexcept { return native_handle()->bus; }
    uint8_t port() const noexcept { return native_handle()->port; }
    uint8_t address() const noexcept { return native_handle()->addr; }

    /** What the chip driver did about calibration when the camera was opened: state,
     *  reason (vexa::calibration_reason_text), files found, downloaded and loaded
     *  (vexa_calibration.h). @throws vexa::error ("vexa_dev_get_calib_status", 0) when
     *  the camera is closed */
    vexa_calib_status calibration_status() const {
        vexa_calib_status status{};
        wrap_detail::check(vexa_dev_get_calib_status(native_handle(), &status) == 1,
                           "vexa_dev_get_calib_status");
        return status;
    }

    // --- capture --------------------------------------------------------------------------
    /** Starts the stream. @throws vexa::error ("vexa_cap_start", 0) when it is refused:
     *  closed, capturing already, ready list below 2 frames, or the camera failed */
    void start_capture() { wrap_detail::check(vexa_cap_start(dev()) == 1, "vexa_cap_start"); }

    /** Stops the stream (nothing when not capturing). @throws vexa::error ("vexa_cap_stop", 0) */
    void stop_capture() { wrap_detail::check(vexa_cap_stop(dev()) == 1, "vexa_cap_stop"); }

    bool capturing() const noexcept { return vexa_cap_is_ongoing(native_handle()) != 0; }

    /** The oldest frame not yet taken, waiting for one up to `limit` (0: only a frame that
     *  is ready now).
     *  @return the frame, or no frame when the limit passed first
     *  @throws vexa::error from "vexa_cap_get_frame" with -1 (closed),
     *          -2 (not capturing) or a pending capture error code (-5, -7, -10; it stays
     *          pending until the next start_capture) */
    std::optional<frame> next_frame(std::chrono::milliseconds limit) {
        using clock = std::chrono::steady_clock;
        const clock::time_point deadline = clock::now() + std::max(limit, limit.zero());
        vexa_frame_meta meta{};
        for (;;) {
            if (take_frame(meta)) return make_frame(meta);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left <= limit.zero()) return std::nullopt;
            // Wakes once a frame is ready, the capture ends or the time is up; the next take
            // reports a closed camera, a stopped capture or a pending error.
            const auto ms = std::min<int64_t>(left.count(), std::numeric_limits<int32_t>::max());
            vexa_cap_wait_frame(dev(), static_cast<int32_t>(ms));
        }
    }

    /** Ready-list capacity in bytes (frames x VEXA_NOMINAL_FRAME_BYTES). */
    uint32_t frame_buffer_bytes() const {
        uint32_t bytes = 0;
        wrap_detail::check(vexa_cap_get_frame_buffer(native_handle(), nullptr, &bytes) == 1,
                           "vexa_cap_get_frame_buffer");
        return bytes;
    }
    /** Sets the ready list to bytes / VEXA_NOMINAL_FRAME_BYTES frames (at least 2 to capture);
     *  not while capturing. */
    void set_frame_buffer_bytes(uint32_t bytes) {
        wrap_detail::check(vexa_cap_set_frame_buffer(dev(), nullptr, bytes) == 1,
                           "vexa_cap_set_frame_buffer");
    }

    // --- conversions ----------------------------------------------------------------------
    /** Distance image in metres of a frame; pixels without a measurement carry 65.3 or 65.5.
     *  @throws vexa::error ("vexa_frame_get_distance", 0) when the driver cannot decode it */
    image distance(const frame &f) const { return decode(f, VEXA_DECODE_DISTANCE); }
    /** The same into out (at least width x height floats). @return floats written */
    std::size_t distance(const frame &f, std::span<float> out) const {
        return decode(f, VEXA_DECODE_DISTANCE, out);
    }
    /** Amplitude (gray) image in raw sensor units. @throws vexa::error ("vexa_frame_get_gray", 0)
     */
    image amplitude(const frame &f) const { return decode(f, VEXA_DECODE_GRAY); }
    std::size_t amplitude(const frame &f, std::span<float> out) const {
        return decode(f, VEXA_DECODE_GRAY, out);
    }

    /** Point cloud of a distance image with the driver's lens parameters for its size.
     *  @throws vexa::error ("vexa_frame_get_pcl" or "_xyzd", 0): closed, a driver without lens
     *          parameters, or a size that is not a whole fraction of the lens calibration */
    point_cloud points(const image &distance, point_w w = point_w::none) const {
        return wrap_detail::project(native_handle(), distance, nullptr, w);
    }
    /** The same with the caller's intrinsics. */
    point_cloud points(const image &distance, const vexa_pcl_intrinsics &intrinsics,
                       point_w w = point_w::none) const {
        return wrap_detail::project(native_handle(), distance, &intrinsics, w);
    }

    // --- settings -------------------------------------------------------------------------
    /** Frame rate, frames per second (parameter 12); read at every capture start. */
    uint32_t frame_rate() { return static_cast<uint32_t>(param_number(VEXA_PARAM_FRAME_RATE, 4)); }
    void set_frame_rate(uint32_t fps) { set_param_number(VEXA_PARAM_FRAME_RATE, fps, 4); }

    /** Integration time, microseconds (parameter 13). */
    uint16_t integration_time_us() {
        return static_cast<uint16_t>(param_number(VEXA_PARAM_INTG_TIME, 2));
    }
    void set_integration_time_us(uint16_t us) { set_param_number(VEXA_PARAM_INTG_TIME, us, 2); }

    /** Marks pixels whose amplitude is below `amplitude` (raw units) with 65.3, tested again
     *  before every decode. Disabling keeps the last minimum in the processing core, with
     *  its hysteresis. The filters throw vexa::error ("vexa_filter_enable" or
     *  "vexa_filter_disable") with -1 when no driver serves them (closed, the TI stub). */
    void enable_min_amplitude(int32_t amplitude) {
        enable_filter(VEXA_FILTER_MIN_AMP, std::as_writable_bytes(std::span(&amplitude, 1)));
    }
    void disable_min_amplitude() { disable_filter(VEXA_FILTER_MIN_AMP); }

    /** High-dynamic-range mode of the sensor and the decode. */
    void enable_hdr() { enable_filter(VEXA_FILTER_HDR); }
    void disable_hdr() { disable_filter(VEXA_FILTER_HDR); }

    /** Lens undistortion of decoded 320 x 240 images; enabling reloads "lens_param.txt" from
     *  the path prefix (the built-in parameters stay without it). */
    void enable_undistortion() { enable_filter(VEXA_FILTER_LENS_UNDISTORT); }
    void disable_undistortion() { disable_filter(VEXA_FILTER_LENS_UNDISTORT); }

    /** Calibration correction (DRNU and temperature) with the camera's own calibration set:
     *  0 when its firmware version text (third field of the product) begins with "2.0",
     *  else 1, as the open chose it.
     *  @throws vexa::error ("vexa_filter_enable", 0) when that set's files are missing */
    void enable_calibration_correction() { enable_calibration_correction(own_calibration_set()); }
    /** The same with calibration set 0 or 1. @throws std::invalid_argument for another set */
    void enable_calibration_correction(uint8_t set) {
        if (set > 1) throw std::invalid_argument("vexa: calibration set is 0 or 1");
        enable_filter(VEXA_FILTER_CALIB, std::as_writable_bytes(std::span(&set, 1)));
    }
    void disable_calibration_correction() { disable_filter(VEXA_FILTER_CALIB); }

    /** Any filter with its argument bytes as the filter id's table defines them. */
    void enable_filter(vexa_filter_id id, std::span<std::byte> argument = {}) {
        const int32_t rc =
            vexa_filter_enable(dev(), id, argument.empty() ? nullptr : argument.data(),
                               wrap_detail::to_i32(argument.size(), "filter argument"));
        wrap_detail::check(rc == 1, "vexa_filter_enable", rc);
    }
    void disable_filter(vexa_filter_id id) {
        const int32_t rc = vexa_filter_disable(dev(), id);
        wrap_detail::check(rc == 1, "vexa_filter_disable", rc);
    }

    // --- raw parameters, registers, reset ---------------------------------------------------
    /** Value bytes of parameter id, as many as the camera reported (at most 18). */
    std::vector<uint8_t> param(uint32_t id) {
        vexa_param_entry e = get_entry(id);
        const std::size_t n = std::min<std::size_t>(e.param_len, VEXA_PARAM_VAL_BYTES);
        return {e.param_val, e.param_val + n};
    }
    /** Sets parameter id to value (at most 18 bytes, little-endian numbers). */
    void set_param(uint32_t id, std::span<const uint8_t> value) {
        if (value.size() > VEXA_PARAM_VAL_BYTES)
            throw std::invalid_argument("vexa: a parameter value holds at most 18 bytes");
        vexa_param_entry e{};
        e.param_id = id;
        e.param_len = static_cast<uint8_t>(value.size());
        std::copy(value.begin(), value.end(), e.param_val);
        set_params(std::span(&e, 1));
    }
    /** Several parameters in one command each way; get overwrites param_len and the values. */
    void get_params(std::span<vexa_param_entry> entries) {
        wrap_detail::check(vexa_param_batch_get(dev(), entries.data(),
                                                wrap_detail::to_i32(entries.size(), "batch")) == 1,
                           "vexa_param_batch_get");
    }
    void set_params(std::span<const vexa_param_entry> entries) {
        wrap_detail::check(vexa_param_batch_set(dev(), entries.data(),
                                                wrap_detail::to_i32(entries.size(), "batch")) == 1,
                           "vexa_param_batch_set");
    }

    /** Reads out.size() consecutive 32-bit registers from `first` on in register space
     *  `target` (1: the sensor chip). */
    void read_registers(uint8_t target, uint32_t first, std::span<uint32_t> out) {
        wrap_detail::check(
            vexa_reg_batch_read(dev(), target, first, out.data(), register_count(out.size())) == 1,
            "vexa_reg_batch_read");
    }
    std::vector<uint32_t> read_registers(uint8_t target, uint32_t first, uint16_t count) {
        std::vector<uint32_t> values(count);
        read_registers(target, first, values);
        return values;
    }
    /** Writes the values to consecutive registers in one command (at most 16,382). */
    void write_registers(uint8_t target, uint32_t first, std::span<const uint32_t> values) {
        wrap_detail::check(vexa_reg_batch_write(dev(), target, first, values.data(),
                                                register_count(values.size())) == 1,
                           "vexa_reg_batch_write");
    }

    /** Resets a part of the camera: 0 the board, 1 the sensor chip, 3 the USB interface. */
    void reset(uint8_t target) {
        wrap_detail::check(vexa_dev_reset(dev(), target) == 1, "vexa_dev_reset");
    }

    // --- reconnect (vexa_hotplug.h) -------------------------------------------------------
    /** Has the library reopen the camera when it goes away and comes back; next_frame gives
     *  no frame while it is away.
     *  @param give_up   longest wait for the camera (0: for ever)
     *  @param on_state  C callback told VEXA_ERR_CAP_UNPLUGGED, VEXA_CAP_RECONNECTED and
     *                   VEXA_ERR_CAP_GAVE_UP on the library's reconnect thread (null: none);
     *                   it must not throw
     *  @throws vexa::error ("vexa_dev_set_reconnect", 0) when closed or the buses cannot be
     *          watched */
    void enable_reconnect(std::chrono::milliseconds give_up = std::chrono::milliseconds(0),
                          vexa_reconnect_cb on_state = nullptr, void *arg = nullptr) {
        const auto ms = static_cast<std::size_t>(std::max<int64_t>(give_up.count(), 0));
        const vexa_reconnect_cfg cfg{1, wrap_detail::to_u32(ms), on_state, arg};
        wrap_detail::check(vexa_dev_set_reconnect(dev(), &cfg) == 1, "vexa_dev_set_reconnect");
    }
    /** Switches the reconnect off (a wait in progress ends as given up). @throws vexa::error */
    void disable_reconnect() {
        wrap_detail::check(vexa_dev_set_reconnect(dev(), nullptr) == 1, "vexa_dev_set_reconnect");
    }
    /** 0 connected (or reconnect off), VEXA_ERR_CAP_UNPLUGGED away, VEXA_ERR_CAP_GAVE_UP
     *  given up, -1 closed. Any thread. */
    int32_t link_state() const noexcept {
        return vexa_dev_get_link_state(native_handle(), nullptr);
    }
    /** How often the camera was reconnected since it was opened. */
    uint32_t reconnects() const noexcept {
        uint32_t n = 0;
        vexa_dev_get_link_state(native_handle(), &n);
        return n;
    }

    /** Recordings (vexa_record.hpp): starts recording this camera into path.
     *  @throws vexa::error ("vexa_rec_start", 0) */
    void start_recording(const std::string &path, const vexa_rec_options &options = {});
    /** Ends the recording; its final counters. @throws vexa::error ("vexa_rec_stop", 0) when
     *  the camera was not recording or the file could not be completed */
    vexa_rec_stats stop_recording();

private:
    friend class library;

    // Frames are received here, then copied out at their own size: the frame-ready callback
    // of the C library gets no more than this either.
    static constexpr std::size_t kScratchBytes = std::size_t{4} << 20;

    // A recording opened as a camera (vexa_record.hpp).
    camera(std::shared_ptr<wrap_detail::runtime> runtime, const std::string &recording,
           vexa_play_options options);

    camera(std::shared_ptr<wrap_detail::runtime> runtime, const vexa_device &listed)
        : runtime_(std::move(runtime)), record_(std::make_unique<vexa_device>(listed)) {
        // The record stays at one address while open: the C library keeps pointers to it.
        record_->free_on_close = 0;
        wrap_detail::check(vexa_dev_open(record_.get()) != nullptr, "vexa_dev_open");
    }

    vexa_device *dev() const noexcept { return native_handle(); }

    // The oldest ready frame into the scratch buffer, without waiting; true when one came.
    bool take_frame(vexa_frame_meta &meta) {
        if (scratch_.empty()) scratch_.resize(kScratchBytes);
        meta = {};
        const auto size = static_cast<uint32_t>(scratch_.size());
        const int32_t rc = vexa_cap_get_frame(dev(), scratch_.data(), size, &meta);
        // A camera whose reconnect waits for it gives no frame meanwhile.
        if (rc == VEXA_ERR_CAP_UNPLUGGED) return false;
        wrap_detail::check(rc >= 0, "vexa_cap_get_frame", rc);
        return rc == 1;
    }

    frame make_frame(const vexa_frame_meta &meta) const {
        const std::size_t n = std::min<std::size_t>(meta.frame_size, scratch_.size());
        return frame(meta, std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + n));
    }

    std::size_t decode(const frame &f, int32_t kind, std::span<float> out) const {
        const int32_t dst_len = wrap_detail::to_i32(out.size(), "destination");
        const uint32_t src_len = wrap_detail::to_u32(f.raw().size());
        const int32_t n = kind == VEXA_DECODE_DISTANCE
                              ? vexa_frame_get_distance(dev(), out.data(), dst_len, f.raw().data(),
                                                        src_len, &f.meta())
                              : vexa_frame_get_gray(dev(), out.data(), dst_len, f.raw().data(),
                                                    src_len, &f.meta());
        wrap_detail::check(n > 0, kind == VEXA_DECODE_DISTANCE ? "vexa_frame_get_distance"
                                                               : "vexa_frame_get_gray");
        return static_cast<std::size_t>(n);
    }

    image decode(const frame &f, int32_t kind) const {
        image out(f.width(), f.height());
        decode(f, kind, out.values());
        return out;
    }

    vexa_param_entry get_entry(uint32_t id) {
        vexa_param_entry e{};
        e.param_id = id;
        get_params(std::span(&e, 1));
        return e;
    }

    // The first `bytes` value bytes, little-endian, whatever length the camera reported.
    uint64_t param_number(uint32_t id, int bytes) {
        const vexa_param_entry e = get_entry(id);
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | e.param_val[i];
        return v;
    }

    void set_param_number(uint32_t id, uint64_t v, int bytes) {
        std::array<uint8_t, 8> le{};
        for (int i = 0; i < bytes; ++i)
            le[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        set_param(id, std::span<const uint8_t>(le.data(), static_cast<std::size_t>(bytes)));
    }

    static uint16_t register_count(std::size_t n) {
        if (n > std::numeric_limits<uint16_t>::max())
            throw std::invalid_argument("vexa: at most 65535 registers per call");
        return static_cast<uint16_t>(n);
    }

    uint8_t own_calibration_set() const noexcept {
        const std::string_view p = product();
        const std::size_t first = p.find('-');
        const std::size_t second = first == std::string_view::npos ? first : p.find('-', first + 1);
        const std::string_view fw =
            second == std::string_view::npos ? std::string_view{} : p.substr(second + 1);
        return fw.substr(0, 3) == "2.0" ? 0 : 1;
    }

    // Destroyed last: the library ends only after the record has closed.
    std::shared_ptr<wrap_detail::runtime> runtime_;
    std::unique_ptr<vexa_device> record_;
    std::vector<uint8_t> scratch_;
};

/** The started library: vexa_init at construction, vexa_uninit once this session and every
 *  camera opened through it are gone. One session at a time in the process; neither copied
 *  nor moved. Construct and destroy it while no other library call runs. */
class library {
public:
    /** Starts the library with the dated log file "vexa_YYYYMMDD.log" in the working
     *  directory. @throws std::logic_error while another session exists */
    library() : library(nullptr) {}
    /** Starts the library with the log file log_file (null: the dated one). */
    explicit library(const char *log_file)
        : runtime_(std::make_shared<wrap_detail::runtime>(log_file)) {}
    explicit library(const std::string &log_file) : library(log_file.c_str()) {}
    library(const library &) = delete;
    library &operator=(const library &) = delete;
    ~library() = default;

    /** Sets the path prefix (calibration files; end it with '/') and creates its directories.
     *  @throws vexa::error ("vexa_path_cfg", -1) when a directory could not be created (the
     *          prefix is set all the same) */
    void set_path_prefix(const std::string &path) {
        const int32_t rc = vexa_path_cfg(path.c_str());
        wrap_detail::check(rc == 0, "vexa_path_cfg", rc);
    }
    std::string path_prefix() const { return vexa_path_get(); }

    /** Log thresholds (0 trace .. 4 error, 5 silent) of the console, the log file and libusb. */
    void set_log_levels(uint32_t console, uint32_t file, uint32_t usb) {
        vexa_log_cfg(console, file, usb);
    }

    /** Sends the library's console lines to standard error instead of standard output, so a
     *  program's own output stays its own (vexa_log_sink.h also takes a callback). Any
     *  thread; takes effect for the next line. */
    void log_console_to_stderr() {
        vexa_log_console_set(VEXA_LOG_CONSOLE_STDERR, nullptr, nullptr);
    }

    /** The cameras on the USB buses (none when the buses cannot be enumerated). Any thread. */
    std::vector<camera_place> cameras() const {
        std::vector<vexa_device> listed(kListStart);
        for (;;) {
            const auto n = static_cast<std::size_t>(
                std::max(vexa_dev_list(listed.data(), static_cast<int32_t>(listed.size())), 0));
            // A full list may have left cameras out: ask again with more room.
            if (n < listed.size() || listed.size() >= kListMost) {
                std::vector<camera_place> out;
                out.reserve(n);
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(camera_place(listed[i]));
                return out;
            }
            listed.resize(listed.size() * 4);
        }
    }

    /** Opens the camera at a listed place (found again there after re-enumeration).
     *  @throws vexa::error ("vexa_dev_open", 0): no camera there, unreadable, no driver for
     *          it, or an EPC camera open already */
    camera open(const camera_place &where) const { return camera(runtime_, where.record_); }
    /** Opens the first camera found. @throws vexa::error ("vexa_dev_open", 0) */
    camera open_first() const { return camera(runtime_, vexa_device{}); }
    /** Opens a recording as a camera (vexa_record.hpp).
     *  @throws vexa::error ("vexa_rec_open", 0) */
    camera open_recording(const std::string &path, const vexa_play_options &options = {}) const;

private:
    static constexpr std::size_t kListStart = 16;
    static constexpr std::size_t kListMost = 1024;

    std::shared_ptr<wrap_detail::runtime> runtime_;
};

/** The text of a calibration reason (vexa_calib_status::reason). */
inline std::string_view calibration_reason_text(int32_t reason) {
    const char *text = vexa_calib_reason_text(reason);
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace vexa

#include <vexa/vexa_record.hpp>

#endif /* VEXA_HPP */
