// SPDX-License-Identifier: Apache-2.0
// The capture worker's thread: the source (cameras found on the buses, or a recording), the
// settings, and the decode of every frame into the images of the views.
#include "viewer/capture_worker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_hotplug.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_pcl.h>
#include <vexa/vexa_record.h>
#include <vexa/vexa.hpp>

namespace vexa_viewer {

namespace {

constexpr std::chrono::milliseconds kListInterval{1000};
// While a camera streams, the list of the others is refreshed less often.
constexpr std::chrono::milliseconds kRelistInterval{2000};
// One wait of take_frame(). While a live camera streams, run() serves commands between these
// waits, so a posted command or the stop waits for at most one such wait plus the work on one
// frame.
constexpr std::chrono::milliseconds kFrameWait{40};
constexpr std::chrono::milliseconds kFpsWindow{1000};
// Frame indices are 16 bits; a jump of more than this is a restart, not frames lost.
constexpr uint32_t kMostLostInGap = 0x8000;
// The amplitude share cut off at either end by the automatic contrast.
constexpr double kContrastTail = 0.01;
// The bins are one amplitude unit wide, from 0 to 4095; decode() clamps larger amplitudes into the
// last bin.
constexpr int kAmpHistogramBins = 4096;
// Shown while the library waits for an unplugged camera (the window's font has no dash).
constexpr const char *kAwayText = "camera unplugged - waiting for it to come back";
// Field of view assumed for a camera whose driver has no lens parameters.
constexpr float kFallbackFocalPerWidth = 0.9f;

std::string place_text(uint8_t bus, uint8_t port, uint8_t addr) {
    return "bus " + std::to_string(bus) + " port " + std::to_string(port) + " address " +
           std::to_string(addr);
}

std::string calibration_text(const vexa_calib_status &s) {
    switch (s.state) {
        case VEXA_CALIB_CALIBRATED:
            return "calibrated (set " + std::to_string(s.set) + ", " +
                   std::to_string(s.num_distances) + " distances)";
        case VEXA_CALIB_NOT_CALIBRATED:
            return "not calibrated: " + std::string(vexa::calibration_reason_text(s.reason));
        default:
            return "not applicable";
    }
}

// Recognises the driver by the address of its operation table. The core functions called behind
// this check take no device argument, so the check is what ties their values to the open camera.
bool is_epc(vexa_device *dev) {
    const vexa_driver *drv = vexa_dev_get_drv(dev);
    return drv != nullptr && drv->ops == &g_vexa_driver_op_epc;
}

}  // namespace

// The status values are floats, so they are matched within 0.05 instead of exactly. The validity
// test comes first: a valid distance gives an empty text, and an invalid value that matches no
// status, such as NaN, falls through to the last line.
const char *status_meaning(float dist_m) {
    if (vexa_distance_is_valid(dist_m) != 0) return "";
    if (std::fabs(dist_m - VEXA_DIST_STATUS_LOW) < 0.05f)
        return "low amplitude (below the minimum amplitude) or below the calibrated range";
    if (std::fabs(dist_m - VEXA_DIST_STATUS_RESERVED) < 0.05f) return "reserved status";
    if (std::fabs(dist_m - VEXA_DIST_STATUS_HIGH) < 0.05f)
        return "saturated or ADC overflow, or above the calibrated range";
    return "no measurement";
}

// Other threads reach the worker through the locked members: post() queues a command,
// serve_commands() takes it out and runs it, finish() files the outcome under its ticket and
// result() hands it over. The camera and `st` belong to the worker's thread and need no lock; what
// the window may see of `st` is copied out by publish_status().
struct capture_worker::impl {
    explicit impl(worker_options o) : opts(std::move(o)) {
        range_min_m = opts.range_min_m;
        range_max_m = opts.range_max_m;
    }

    worker_options opts;
    std::thread thread;
    std::atomic<bool> stop{false};

    // Guards published, status_, commands, results and next_ticket; held only to copy or swap.
    mutable std::mutex lock;
    std::condition_variable wake;  ///< a command came or the worker is to stop
    // Null until the first frame is decoded. A published frame is not changed afterwards, so a
    // reader may keep its pointer and use the images without the lock while newer frames replace
    // this one.
    std::shared_ptr<const frame_set> published;
    status_snapshot status_;
    std::deque<std::pair<uint64_t, command>> commands;
    // Outcomes by ticket. An entry stays until result() takes it out.
    std::map<uint64_t, command_result> results;
    // Starts at 1, so the first command gets ticket 1 and 0 can mean no command.
    uint64_t next_ticket = 1;

    // Worker thread only from here on.
    std::optional<vexa::camera> cam;
    // Filled by relist() in step with st.cameras, so one index is good for both lists.
    std::vector<vexa::camera_place> places;
    int want_place = -1;  ///< index the window asked for; -1: the first found
    status_snapshot st;   ///< the worker's copy, published after each change
    float range_min_m;
    float range_max_m;
    uint64_t seq = 0;
    // False makes count_index() take the next frame's index as a new start, without comparing it
    // to the last one.
    bool have_idx = false;
    uint16_t last_idx = 0;
    clock::time_point last_frame{};
    clock::time_point fps_start{};
    uint64_t fps_frames = 0;
    std::vector<float> dist;
    std::vector<float> amp;

    void publish_status() {
        std::lock_guard<std::mutex> g(lock);
        status_ = st;
    }

    // Stores a command's outcome. It takes the lock itself, so it must be called without it: the
    // mutex is not recursive.
    void finish(uint64_t ticket, bool ok, std::string message, int64_t value = 0) {
        std::lock_guard<std::mutex> g(lock);
        results[ticket] = command_result{ticket, ok, value, std::move(message)};
    }

    void run();
    // Waits up to a tenth of a second for a command or the stop, between looks at a source
    // that has nothing to show.
    // The source is open and capturing: its statistics and frame clock start afresh.
    void begin_streaming() {
        st.has_camera = true;
        st.state = source_state::streaming;
        // The text also serves as a mark: take_frame() finds it non-empty at the first frame,
        // clears it and, for a live camera, reads the reconnect count and place at that moment.
        st.message = "waiting for the first frame";
        st.stats = camera_stats{};
        have_idx = false;
        // Counts the stall time from here; otherwise the time spent opening, or the last frame of
        // an earlier camera, would count towards stall_after.
        last_frame = clock::now();
        fps_start = last_frame;
        fps_frames = 0;
        publish_status();
    }
    // Sleeps until a command is queued or the stop is set, for 100 ms at most. The condition is
    // tested before the first sleep, so a command queued a moment earlier is served at once, and
    // the limit lets run() look at its list clock again.
    void idle() {
        std::unique_lock<std::mutex> g(lock);
        wake.wait_for(g, std::chrono::milliseconds(100),
                      [&] { return stop.load() || !commands.empty(); });
    }
    void search(vexa::library &lib);
    void open_replay(vexa::library &lib);
    void replay_command(uint64_t ticket, const command &c);
    void update_position();
    void relist(vexa::library &lib);
    void open(vexa::library &lib, std::size_t index);
    void close(const std::string &why);
    void read_info();
    void read_settings();
    void serve_commands();
    void apply(uint64_t ticket, const command &c);
    void snapshot(uint64_t ticket, const std::string &prefix);
    void take_frame();
    void decode(const vexa::frame &f);
    void count_index(uint16_t idx);
};

// Each pass serves the queued commands first and then does one piece of work: open a source, fetch
// one frame, or idle. Commands therefore run between frames, on the thread that owns the camera,
// and need no lock around it. An exception that the inner steps do not handle ends the thread with
// the state failed and its text in the message.
void capture_worker::impl::run() {
    try {
        vexa::library lib(opts.log_file.empty() ? std::string("/dev/null") : opts.log_file);
        lib.log_console_to_stderr();
        // Errors only on the console: the window shows what matters.
        lib.set_log_levels(4, 1, 5);
        // A directory that is refused does not end the worker. Its message stays visible while no
        // camera is found, because search() replaces an empty message but leaves one already set.
        if (!opts.calib_dir.empty()) {
            try {
                lib.set_path_prefix(opts.calib_dir);
            } catch (const vexa::error &e) {
                st.message = std::string("calibration directory: ") + e.what();
            }
        }
        // The clock's epoch, which lies in the past, so the first pass searches at once.
        clock::time_point next_list{};
        while (!stop.load()) {
            serve_commands();
            if (!cam) {
                if (!opts.replay_path.empty()) {
                    // A recording that failed is not tried again; the loop goes on idling so that
                    // commands still get their answers. After an open_camera command has closed a
                    // playing recording the state is searching, and the recording is opened
                    // afresh.
                    if (st.state != source_state::failed) open_replay(lib);
                    if (!cam) {
                        idle();
                    }
                    continue;
                }
                if (clock::now() >= next_list) {
                    search(lib);
                    // Set after the search, so that a slow open does not use up the pause before
                    // the next attempt.
                    next_list = clock::now() + kListInterval;
                }
                if (!cam) {
                    idle();
                }
                continue;
            }
            if (st.replay.active) {
                // After the end the device stays open and nothing is fetched; play_pause,
                // play_step or play_seek clears `ended` and with it resumes the fetching.
                if (!st.replay.ended) {
                    take_frame();
                    update_position();
                } else {
                    idle();
                }
                continue;
            }
            if (clock::now() >= next_list) {
                relist(lib);
                next_list = clock::now() + kRelistInterval;
            }
            take_frame();
        }
        // Drops the camera while `lib` is still alive. The empty reason leaves the published
        // status as it was.
        close("");
    } catch (const std::exception &e) {
        cam.reset();
        st.state = source_state::failed;
        st.message = std::string("the library failed: ") + e.what();
        publish_status();
    }
}

// Rebuilds both lists and finds the open camera in them. It does not publish: the caller's next
// publish_status() carries the new list to the window.
void capture_worker::impl::relist(vexa::library &lib) {
    places = lib.cameras();
    st.cameras.clear();
    st.selected = -1;
    for (const auto &p : places) {
        // Bus and port identify the camera here, not the address, since a device that is plugged
        // in again gets a new address at the same port. The index is the list's size before the
        // entry is added, so the first entry is 0.
        if (cam && p.bus() == cam->bus() && p.port() == cam->port())
            st.selected = static_cast<int>(st.cameras.size());
        st.cameras.push_back(place_text(p.bus(), p.port(), p.address()));
    }
}

void capture_worker::impl::search(vexa::library &lib) {
    relist(lib);
    if (places.empty()) {
        st.state = source_state::searching;
        // Keeps the reason left by close() or by a failed open, so the window goes on showing why
        // the camera is gone instead of losing it at the next empty search.
        if (st.message.empty() || st.has_camera) st.message = "no camera found; looking again";
        st.has_camera = false;
        publish_status();
        return;
    }
    // The wanted index is checked against the list just made. With want_place 2 and two cameras
    // listed, the first one, index 0, is opened.
    const std::size_t index =
        want_place >= 0 && static_cast<std::size_t>(want_place) < places.size()
            ? static_cast<std::size_t>(want_place)
            : 0;
    open(lib, index);
}

// `index` must lie within `places` and st.cameras, which search() ensures by calling relist()
// first. A throw from any step up to the start of capture drops the camera and goes back to
// searching, so run() tries again after kListInterval.
void capture_worker::impl::open(vexa::library &lib, std::size_t index) {
    st.state = source_state::opening;
    st.message = "opening the camera at " + st.cameras[index];
    // Published before the open, which may take a while, so that the window shows the attempt and
    // not the old state.
    publish_status();
    try {
        cam.emplace(lib.open(places[index]));
        read_info();
        read_settings();
        cam->start_capture();
    } catch (const std::exception &e) {
        cam.reset();
        st.state = source_state::searching;
        st.has_camera = false;
        st.message = "cannot open the camera at " + st.cameras[index] + ": " + e.what();
        publish_status();
        return;
    }
    try {
        // The library takes an unplugged camera back, with the settings made here and its
        // capture; the worker only shows the wait. Without it, a lost camera is closed and
        // looked for again.
        cam->enable_reconnect();
    } catch (const vexa::error &) {
        // The buses cannot be watched: the search path covers an unplug.
    }
    // relist() ran while no camera was open and left -1 here.
    st.selected = static_cast<int>(index);
    begin_streaming();
}

void capture_worker::impl::open_replay(vexa::library &lib) {
    st.state = source_state::opening;
    st.message = "opening the recording " + opts.replay_path;
    publish_status();
    vexa_play_options po{};
    po.pace = VEXA_PLAY_PACE_RECORDED;
    // Points into opts, which outlives the call that opens the recording.
    po.calib_dir = opts.calib_dir.c_str();
    try {
        const vexa_rec_info info = vexa::read_recording_info(opts.replay_path);
        cam.emplace(lib.open_recording(opts.replay_path, po));
        read_info();
        // Replaces the bus place that read_info() has just filled in; it must come after that
        // call.
        st.info.place = "recording " + opts.replay_path;
        read_settings();
        cam->start_capture();
        // Discards the state of an earlier playback, whose pause or loop does not apply to the
        // device just opened.
        st.replay = replay_state{};
        st.replay.active = true;
        st.replay.frames = info.frame_count;
    } catch (const std::exception &e) {
        cam.reset();
        st.state = source_state::failed;
        st.has_camera = false;
        st.message = "cannot play " + opts.replay_path + ": " + e.what();
        publish_status();
        return;
    }
    begin_streaming();
}

void capture_worker::impl::update_position() {
    vexa_play_position pos{};
    if (vexa_play_get_position(cam->native_handle(), &pos) != 1) return;
    st.replay.frames = pos.frame_count;
    st.replay.position = pos.last_fetched == 0xFFFFFFFFu ? 0 : pos.last_fetched;
}

// Pausing holds the playback at step pace without credits; a step gives it one frame. At the
// end of a recording the capture has ended: moving the playback starts it again.
void capture_worker::impl::replay_command(uint64_t ticket, const command &c) {
    vexa_device *dev = cam->native_handle();
    bool ok = true;
    switch (c.kind) {
        case command_kind::play_pause:
            ok = vexa_play_set_pace(dev, c.flag ? VEXA_PLAY_PACE_STEP : VEXA_PLAY_PACE_RECORDED) ==
                 1;
            st.replay.paused = c.flag;
            break;
        case command_kind::play_step:
            // A step during normal playback pauses it first, because a credit has a meaning at
            // step pace.
            if (!st.replay.paused) {
                ok = vexa_play_set_pace(dev, VEXA_PLAY_PACE_STEP) == 1;
                st.replay.paused = true;
            }
            ok = ok && vexa_play_step(dev, 1) == 1;
            break;
        case command_kind::play_seek:
            ok = vexa_play_seek_frame(dev, static_cast<uint32_t>(c.value)) == 1;
            // At step pace the seek alone shows nothing, so one credit is given to fetch and show
            // the frame that was sought.
            if (ok && st.replay.paused) ok = vexa_play_step(dev, 1) == 1;
            break;
        default:  // play_loop
            ok = vexa_play_set_loop(dev, c.flag ? 1 : 0) == 1;
            st.replay.loop = c.flag;
            break;
    }
    // Clearing `ended` lets run() call take_frame() again. A capture still marked as running is
    // stopped first so that it can be started anew. Changing the loop setting leaves an ended
    // playback where it is.
    if (ok && st.replay.ended && c.kind != command_kind::play_loop) {
        try {
            if (cam->capturing()) cam->stop_capture();
            cam->start_capture();
            st.replay.ended = false;
            st.message.clear();
        } catch (const vexa::error &e) {
            // Returns here so that the ticket keeps this failure and is not finished a second time
            // below.
            finish(ticket, false, e.what());
            return;
        }
    }
    finish(ticket, ok, ok ? "" : "the playback refused it");
}

void capture_worker::impl::close(const std::string &why) {
    cam.reset();
    if (!why.empty()) {
        st.state = source_state::searching;
        st.has_camera = false;
        st.message = why;
        publish_status();
    }
}

void capture_worker::impl::read_info() {
    // Cleared as a whole, so that no chip words or lens values of an earlier camera remain when
    // this one has none.
    camera_info &in = st.info;
    in = camera_info{};
    in.product = std::string(cam->product());
    in.param2 = std::string(cam->param2_text());
    in.version = cam->version();
    in.place = place_text(cam->bus(), cam->port(), cam->address());
    vexa_device *dev = cam->native_handle();
    const vexa_driver *drv = vexa_dev_get_drv(dev);
    in.driver = drv != nullptr && drv->name != nullptr ? drv->name : "none";
    try {
        // The bytes are joined in pairs, low byte first: 0x34, 0x12 becomes 0x1234. An odd byte at
        // the end is left out.
        const std::vector<uint8_t> p7 = cam->param(VEXA_PARAM_CHIP_INFO);
        for (std::size_t i = 0; i + 1 < p7.size(); i += 2)
            in.chip_words.push_back(static_cast<uint16_t>(p7[i] | (p7[i + 1] << 8)));
    } catch (const vexa::error &) {
        // Cameras without chip information leave the words empty.
    }
    try {
        in.calibration = calibration_text(cam->calibration_status());
    } catch (const vexa::error &) {
        in.calibration = "unknown";
    }
    vexa_lens_param lens{};
    // A driver may lack the lens function or refuse the image size; has_lens then keeps its
    // cleared value. These numbers are for display: decode() does not read them and finds out for
    // itself whether the driver has lens parameters.
    if (drv != nullptr && drv->ops != nullptr && drv->ops->lens_param_get != nullptr &&
        drv->ops->lens_param_get(const_cast<vexa_driver *>(drv), &lens, EPC_CALIB_IMG_W,
                                 EPC_CALIB_IMG_H) == 1) {
        in.has_lens = true;
        in.cx = lens.cx;
        in.cy = lens.cy;
        in.fx = lens.fx;
        in.fy = lens.fy;
        std::copy(std::begin(lens.dcoeff), std::end(lens.dcoeff), in.dist_coeff.begin());
    }
}

void capture_worker::impl::read_settings() {
    camera_settings &s = st.settings;
    s.frame_rate_fps = cam->frame_rate();
    s.intg_time_us = cam->integration_time_us();
    if (is_epc(cam->native_handle())) {
        // The driver starts with its minimum-amplitude filter on; the core holds the value.
        s.min_amp_on = true;
        s.min_amp = apiGetMinAmplitude();
        s.hdr = calculationIsHDR() != 0;
        s.calib = calculationGetEnableDRNU() == 2;
    }
}

// Empties the queue in the order of posting. The lock covers taking one command out and not
// running it, since finish() takes the same lock and a command may be slow. A command that throws
// gets a failed result with the exception's text, and the loop goes on with the next.
void capture_worker::impl::serve_commands() {
    for (;;) {
        std::pair<uint64_t, command> next;
        {
            std::lock_guard<std::mutex> g(lock);
            if (commands.empty()) return;
            next = std::move(commands.front());
            commands.pop_front();
        }
        try {
            apply(next.first, next.second);
        } catch (const std::exception &e) {
            finish(next.first, false, e.what());
        }
        // Comes after finish(), so a window that already finds the result may for a moment still
        // read the status from before the command.
        publish_status();
    }
}

// The first switch holds the commands that work without a camera or check for one themselves; the
// second may use `cam` freely. Each path must end in one finish() or a throw, or the poster waits
// for its ticket in vain.
void capture_worker::impl::apply(uint64_t ticket, const command &c) {
    camera_settings &s = st.settings;
    switch (c.kind) {
        case command_kind::colour_range:
            // The ends may come in either order: 5 and 1 give the range 1 to 5. The new range
            // colours the next decoded frame; a published one keeps its own.
            range_min_m = static_cast<float>(std::min(c.a, c.b));
            range_max_m = static_cast<float>(std::max(c.a, c.b));
            finish(ticket, true, "");
            return;
        case command_kind::reset_stats:
            // Clears the three counters only. The last frame index stays, so a gap before the next
            // frame is still counted as loss.
            st.stats.frames = 0;
            st.stats.lost = 0;
            st.stats.errors = 0;
            finish(ticket, true, "");
            return;
        case command_kind::open_camera:
            // The index is applied to the list made by the next search, which may differ from the
            // one the window showed.
            want_place = static_cast<int>(c.value);
            if (cam) close("switching cameras");
            finish(ticket, true, "");
            return;
        case command_kind::play_pause:
        case command_kind::play_step:
        case command_kind::play_seek:
        case command_kind::play_loop:
            if (!cam || !st.replay.active)
                finish(ticket, false, "no recording is playing");
            else
                replay_command(ticket, c);
            return;
        case command_kind::snapshot:
            snapshot(ticket, c.text);
            return;
        default:
            break;
    }
    if (!cam) {
        finish(ticket, false, "no camera is open");
        return;
    }
    switch (c.kind) {
        case command_kind::record_start: {
            vexa_rec_options ro{};
            ro.compress = 1;
            // If this throws, the two lines below are skipped and the status does not claim a
            // recording.
            cam->start_recording(c.text, ro);
            st.recording = true;
            st.recording_path = c.text;
            break;
        }
        case command_kind::record_stop: {
            const vexa_rec_stats rs = cam->stop_recording();
            st.recording = false;
            // Succeeds only without drops and write errors. With 120 frames written and 3 dropped
            // the ticket fails, but its message and its value still report the 120.
            finish(ticket, rs.frames_dropped == 0 && rs.write_error == 0,
                   std::to_string(rs.frames_written) + " frames written to " + st.recording_path +
                       ", " + std::to_string(rs.frames_dropped) + " dropped",
                   rs.frames_written);
            return;
        }
        case command_kind::frame_rate:
            cam->set_frame_rate(static_cast<uint32_t>(c.value));
            // Reads the value back, so the status shows what the camera object reports and not
            // what was asked for. The integration time below is handled the same way.
            s.frame_rate_fps = cam->frame_rate();
            break;
        case command_kind::intg_time:
            cam->set_integration_time_us(static_cast<uint16_t>(c.value));
            s.intg_time_us = cam->integration_time_us();
            break;
        case command_kind::min_amplitude:
            if (c.flag)
                cam->enable_min_amplitude(static_cast<int32_t>(c.value));
            else
                cam->disable_min_amplitude();
            s.min_amp_on = c.flag;
            // Turning the filter off leaves the last amplitude in the settings.
            if (c.flag) s.min_amp = static_cast<int32_t>(c.value);
            break;
        case command_kind::hdr:
            c.flag ? cam->enable_hdr() : cam->disable_hdr();
            s.hdr = c.flag;
            break;
        case command_kind::undistort:
            c.flag ? cam->enable_undistortion() : cam->disable_undistortion();
            s.undistort = c.flag;
            break;
        case command_kind::calibration:
            c.flag ? cam->enable_calibration_correction() : cam->disable_calibration_correction();
            s.calib = c.flag;
            break;
        case command_kind::dcs_check: {
            if (c.flag) {
                // The filter takes its setting as raw bytes, here the two bytes of a 16-bit word
                // in the machine's own order.
                uint16_t on = 1;
                cam->enable_filter(VEXA_FILTER_DCS_CHECK,
                                   std::as_writable_bytes(std::span(&on, 1)));
            } else {
                cam->disable_filter(VEXA_FILTER_DCS_CHECK);
            }
            s.dcs_check = c.flag;
            break;
        }
        case command_kind::auto_intg: {
            if (c.flag) {
                auto permille = static_cast<uint16_t>(c.value);
                cam->enable_filter(VEXA_FILTER_AUTO_INTG,
                                   std::as_writable_bytes(std::span(&permille, 1)));
                s.auto_intg_permille = permille;
            } else {
                cam->disable_filter(VEXA_FILTER_AUTO_INTG);
            }
            s.auto_intg = c.flag;
            break;
        }
        case command_kind::read_param: {
            const std::vector<uint8_t> v = cam->param(static_cast<uint32_t>(c.value));
            int64_t n = 0;
            // Joins up to the first 8 bytes, low byte first, by walking from the last one down:
            // 0x10, 0x27 gives 0x27 and then 0x2710, which is 10000. Testing before the decrement
            // ends the unsigned count at 0, and an empty parameter gives 0.
            for (std::size_t i = std::min<std::size_t>(v.size(), 8); i-- > 0;)
                n = (n << 8) | v[i];
            finish(ticket, true, "", n);
            return;
        }
        default:
            break;
    }
    finish(ticket, true, "");
}

// The newest frame, as decoded: the exporters leave out the pixels without a point (NaN in
// the organised cloud, no distance in the depth image), so the files agree with each other.
void capture_worker::impl::snapshot(uint64_t ticket, const std::string &prefix) {
    // Copies the pointer under the lock and writes the files without it, so the window is not held
    // up. The writing runs on the worker's thread, which fetches no frame meanwhile.
    std::shared_ptr<const frame_set> f;
    {
        std::lock_guard<std::mutex> g(lock);
        f = published;
    }
    if (!f) {
        finish(ticket, false, "no frame to save yet");
        return;
    }
    const auto w = static_cast<int32_t>(f->width);
    const auto h = static_cast<int32_t>(f->height);
    const auto n = static_cast<int32_t>(f->dist_m.size());
    const auto xyz_len = static_cast<int32_t>(f->xyz.size());
    std::string written;
    std::string failed;
    // Sorts each path into the written or the failed list. One failure does not stop the rest: all
    // five files are tried before the result is decided.
    const auto note = [&](bool ok, const std::string &path) {
        std::string &list = ok ? written : failed;
        list += (list.empty() ? "" : ", ") + path;
    };
    const std::string depth = prefix + "_depth.png";
    note(vexa_export_png_depth16(depth.c_str(), f->dist_m.data(), n, w, h) == 1, depth);
    const std::string colour = prefix + "_color.png";
    // Uses the range stored with the frame, so the file has the colours of the published image
    // even if the range was changed since.
    note(vexa_export_png_color(colour.c_str(), f->dist_m.data(), n, w, h, f->range_min_m,
                               f->range_max_m) == 1,
         colour);
    const std::string amp_png = prefix + "_amp.png";
    note(vexa_export_png_amp16(amp_png.c_str(), f->amp.data(), n, w, h) == 1, amp_png);
    const std::string ply = prefix + ".ply";
    const int32_t points =
        vexa_export_ply(ply.c_str(), f->xyz.data(), xyz_len, 3, f->amp.data(), n);
    note(points >= 0, ply);
    const std::string pcd = prefix + ".pcd";
    note(vexa_export_pcd(pcd.c_str(), f->xyz.data(), xyz_len, 3, f->amp.data(), n) >= 0, pcd);
    if (!failed.empty()) {
        finish(ticket, false, "cannot write " + failed);
        return;
    }
    finish(ticket, true, "saved " + written + " (" + std::to_string(points) + " points)", points);
}

// Handles one wait in a fixed order: errors first, then the frame rate, then a wait without a
// frame, and last a frame. The frame rate comes before the test for a frame, so it also falls to 0
// when nothing arrives.
void capture_worker::impl::take_frame() {
    std::optional<vexa::frame> f;
    try {
        f = cam->next_frame(kFrameWait);
    } catch (const vexa::error &e) {
        // The end of a recording is not counted as an error, and the camera object stays open so
        // that replay_command() can start the capture again.
        if (st.replay.active && e.code() == VEXA_PLAY_ERR_END) {
            st.replay.ended = true;
            st.message = "end of the recording";
            publish_status();
            return;
        }
        ++st.stats.errors;
        if (st.replay.active) {
            cam.reset();
            st.has_camera = false;
            st.state = source_state::failed;
            st.message = std::string("the playback failed: ") + e.what();
            publish_status();
            return;
        }
        close(std::string("the camera stopped streaming (") + e.what() + "); looking for it again");
        return;
    }
    const clock::time_point now = clock::now();
    if (now - fps_start >= kFpsWindow) {
        // Divides by the time that really passed, which may exceed the window: 25 frames in 1.25 s
        // give 20 per second. The frame fetched in this call is counted below and belongs to the
        // next window.
        st.stats.fps = static_cast<double>(fps_frames) /
                       std::chrono::duration<double>(now - fps_start).count();
        fps_start = now;
        fps_frames = 0;
        publish_status();
    }
    if (!f) {
        if (!st.replay.active && cam->link_state() == VEXA_ERR_CAP_UNPLUGGED) {
            // The message marks that the wait is already shown, so the status is published once
            // and not at each empty wait.
            if (st.message != kAwayText) {
                st.state = source_state::stalled;
                st.message = kAwayText;
                // The capture restarts with the reconnect, and its frame index with it.
                have_idx = false;
                publish_status();
            }
            // Keeps the stall clock at zero while the camera is unplugged, so stall_after starts
            // to run when it is back.
            last_frame = now;
            return;
        }
        // Reports a stall once, until a frame arrives. A paused playback is exempt, since it sends
        // no frames by intent.
        if (now - last_frame >= opts.stall_after && st.state != source_state::stalled &&
            !st.replay.paused) {
            st.state = source_state::stalled;
            st.message = "no frame from the camera for over a second: is it slow or unplugged?";
            publish_status();
        }
        return;
    }
    last_frame = now;
    ++fps_frames;
    ++st.stats.frames;
    count_index(f->index());
    // The first frame after opening, a stall or a reconnect lands here, because those leave a
    // message behind. It comes before the decode, so a frame that cannot be decoded still ends the
    // stall.
    if (st.state != source_state::streaming || !st.message.empty()) {
        st.state = source_state::streaming;
        st.message.clear();
        if (!st.replay.active) {
            // A camera taken back has a new address, perhaps another place.
            st.stats.reconnects = cam->reconnects();
            st.info.place = place_text(cam->bus(), cam->port(), cam->address());
        }
    }
    try {
        // A refused frame has already been counted in `frames`, so it appears there and in
        // `errors`; the image published before it stays.
        decode(*f);
    } catch (const vexa::error &) {
        // A frame the decode refuses (cut short, dropped by the DCS check) is counted only.
        ++st.stats.errors;
    }
    publish_status();
}

void capture_worker::impl::count_index(uint16_t idx) {
    if (have_idx) {
        // The 16-bit cast makes the difference wrap: after 10, index 14 means 3 lost, and after
        // 65535, index 0 means none. A repeated index gives 65535, which is beyond the limit and
        // adds nothing.
        const uint32_t gap = static_cast<uint16_t>(idx - last_idx - 1);
        if (gap < kMostLostInGap) st.stats.lost += gap;
    }
    have_idx = true;
    last_idx = idx;
}

// Builds a complete new frame_set and publishes it at the end. If the distance or amplitude step
// throws, the half-filled set is dropped and readers keep the previous frame. The buffers are
// sized before the calls that fill them.
void capture_worker::impl::decode(const vexa::frame &f) {
    const uint32_t w = f.width();
    const uint32_t h = f.height();
    const std::size_t n = std::size_t{w} * h;
    if (n == 0) return;
    auto out = std::make_shared<frame_set>();
    out->width = w;
    out->height = h;
    out->frame_idx = f.index();
    out->taken = clock::now();
    out->dist_m.resize(n);
    out->amp.resize(n);
    cam->distance(f, out->dist_m);
    cam->amplitude(f, out->amp);

    const auto pixels = static_cast<int32_t>(n);
    // Stored with the frame because a command may change the range later, while this frame's
    // colours stay as computed here.
    out->range_min_m = range_min_m;
    out->range_max_m = range_max_m;
    out->dist_rgb.resize(n * 3);
    vexa_cmap_float(out->dist_rgb.data(), pixels * 3, out->dist_m.data(), pixels,
                    VEXA_CMAP_PIX_RGB24, range_min_m, range_max_m);
    // The values of the colour bar, run through the same colour map as the image. Dividing by
    // kBarSteps - 1 puts the last step exactly on the maximum: for 0 to 5 m the first value is 0
    // and the last 5.
    std::array<float, kBarSteps> ramp{};
    for (int i = 0; i < kBarSteps; ++i)
        ramp[static_cast<std::size_t>(i)] =
            range_min_m + (range_max_m - range_min_m) * static_cast<float>(i) / (kBarSteps - 1);
    out->bar_rgb.resize(std::size_t{kBarSteps} * 3);
    vexa_cmap_float(out->bar_rgb.data(), kBarSteps * 3, ramp.data(), kBarSteps, VEXA_CMAP_PIX_RGB24,
                    range_min_m, range_max_m);

    // Automatic contrast: the amplitudes between the 1st and 99th percentile fill the grays.
    std::vector<uint32_t> hist(kAmpHistogramBins, 0);
    for (float a : out->amp)
        ++hist[static_cast<std::size_t>(std::clamp(a, 0.0f, float{kAmpHistogramBins - 1}))];
    // The number of pixels that may be cut off at either end: 768 of a 320 x 240 image.
    const auto tail = static_cast<uint64_t>(static_cast<double>(n) * kContrastTail);
    uint64_t seen = 0;
    int lo = 0;
    // Moves up past bins while the pixels left behind stay within the tail; the loop below does
    // the same from the top and stops at `lo` at the latest.
    while (lo < kAmpHistogramBins - 1 && seen + hist[static_cast<std::size_t>(lo)] <= tail)
        seen += hist[static_cast<std::size_t>(lo++)];
    seen = 0;
    int hi = kAmpHistogramBins - 1;
    while (hi > lo && seen + hist[static_cast<std::size_t>(hi)] <= tail)
        seen += hist[static_cast<std::size_t>(hi--)];
    out->amp_lo = static_cast<float>(lo);
    // Keeps the span at 1 or more, so the gain below does not divide by zero. If all pixels are
    // 100, lo and hi are both 100, the upper end becomes 101 and the image is black.
    out->amp_hi = static_cast<float>(std::max(hi, lo + 1));
    out->amp_gray.resize(n);
    // With 50 and 305 as the ends the gain is 1, so an amplitude of 100 gives gray 50; values
    // outside the ends are clamped to 0 or 255.
    const float gain = 255.0f / (out->amp_hi - out->amp_lo);
    for (std::size_t i = 0; i < n; ++i)
        out->amp_gray[i] = static_cast<uint8_t>(
            std::lround(std::clamp((out->amp[i] - out->amp_lo) * gain, 0.0f, 255.0f)));

    out->xyz.resize(n * 3);
    vexa_device *dev = cam->native_handle();
    // The null intrinsics ask for the driver's own lens parameters; a negative count leads to the
    // fallback below.
    int32_t valid =
        vexa_frame_get_pcl_organized(dev, out->xyz.data(), pixels * 3, out->dist_m.data(), pixels,
                                     static_cast<int32_t>(w), static_cast<int32_t>(h), nullptr);
    if (valid < 0) {
        // A driver without lens parameters: a plain pinhole of about 58 degrees across.
        vexa_pcl_intrinsics in{};
        // The optical axis is put in the middle of the image. At 320 pixels across the focal
        // length is 288, and atan(160 / 288) is about 29 degrees to either side.
        in.cx = static_cast<float>(w) / 2.0f;
        in.cy = static_cast<float>(h) / 2.0f;
        in.fx = kFallbackFocalPerWidth * static_cast<float>(w);
        in.fy = in.fx;
        in.scale = 1.0f;
        valid = vexa_frame_get_pcl_organized(dev, out->xyz.data(), pixels * 3, out->dist_m.data(),
                                             pixels, static_cast<int32_t>(w),
                                             static_cast<int32_t>(h), &in);
    }
    st.stats.valid_share = valid > 0 ? static_cast<double>(valid) / static_cast<double>(n) : 0.0;
    if (is_epc(dev)) {
        st.stats.has_temps = true;
        // The core gives tenths of a degree: 253 becomes 25.3.
        st.stats.sensor_temp_c = temperatureGetTemperatureByFrameHeader() / 10.0;
        st.stats.ib_temp_c = temperatureGetIbTemperatureByFrameHeader() / 10.0;
    }
    // Counts published frames, not received ones, so a reader can compare it to tell whether
    // latest() has something new.
    out->seq = ++seq;
    {
        std::lock_guard<std::mutex> g(lock);
        published = std::move(out);
    }
    // Runs on the worker's thread after the lock is released, so the callback may call latest() or
    // status(). The time it takes delays the next frame.
    if (opts.on_frame) opts.on_frame();
}

// Creates the state without a thread. Commands posted before start() wait in the queue.
capture_worker::capture_worker(worker_options options)
    : impl_(std::make_unique<impl>(std::move(options))) {}

capture_worker::~capture_worker() {
    if (impl_->thread.joinable()) {
        // The stop is set before the lock is taken and released. A worker that tested its
        // condition just before is then already asleep when the notification comes and does not
        // miss it. The join must finish before impl_ is destroyed, since the thread uses it to its
        // end.
        impl_->stop.store(true);
        { std::lock_guard<std::mutex> g(impl_->lock); }
        impl_->wake.notify_all();
        impl_->thread.join();
    }
}

// To be called once: assigning to a std::thread that is still joinable ends the program.
void capture_worker::start() {
    impl_->thread = std::thread([this] { impl_->run(); });
}

// Null until a first frame has been decoded. The last frame stays available after its camera is
// closed.
std::shared_ptr<const frame_set> capture_worker::latest() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->published;
}

status_snapshot capture_worker::status() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->status_;
}

// Returns without waiting for the command to run. The ticket is drawn under the same lock that
// queues the command, so tickets rise in the order in which commands run.
uint64_t capture_worker::post(command c) {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        ticket = impl_->next_ticket++;
        impl_->commands.emplace_back(ticket, std::move(c));
    }
    impl_->wake.notify_all();
    return ticket;
}

// Empty while the command is queued or running, and again once its result has been taken: a result
// is handed out a single time.
std::optional<command_result> capture_worker::result(uint64_t ticket) {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->results.find(ticket);
    if (it == impl_->results.end()) return std::nullopt;
    command_result r = std::move(it->second);
    impl_->results.erase(it);
    return r;
}

}  // namespace vexa_viewer
