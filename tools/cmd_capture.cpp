// SPDX-License-Identifier: Apache-2.0
// The vexa tool's commands that take frames: capture (frames into files) and stream (a live
// status of the stream). Both stop cleanly on Ctrl-C or SIGTERM.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vexa/vexa_epc.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_image_io.h>
#include "cli.h"
#include "signals.h"
#include "source.h"

namespace vexa_tool {

namespace {

using clock_type = std::chrono::steady_clock;

// How long one wait for a frame lasts: short, so that a stop request is seen soon.
constexpr std::chrono::milliseconds kFrameSlice{200};
// A camera that sends nothing for this long has failed (or is gone).
constexpr std::chrono::milliseconds kSilenceLimit{5000};
// The least time between status lines. It is tested only after a frame arrives, so a line can come
// later than this.
constexpr std::chrono::milliseconds kStatusPeriod{1000};
// A distance counts as valid strictly between 0 and this value, which leaves out the 65.3 that
// marks pixels below --min-amp.
constexpr float kValidBelow_m = 60.0f;

// Camera settings applied before capture starts.
struct camera_settings {
    // An empty optional means the option was not given, and apply_settings then sends nothing for
    // it.
    std::optional<uint32_t> fps;
    std::optional<uint16_t> intg_us;
    std::optional<int32_t> min_amp;
    bool hdr = false;
    bool no_undistort = false;
    bool no_calib = false;
};

// The options keep references into s, so s must stay alive until parsing is done; the callers hold
// it in a shared_ptr that their callbacks capture.
void add_settings(CLI::App *cmd, camera_settings &s) {
    add_number(cmd, "--fps", s.fps, "frame rate, frames per second", 1, 1000)->group("Settings");
    // 65535 is the largest uint16_t, so the cast in add_number cannot cut the value off.
    add_number(cmd, "--intg", s.intg_us, "integration time, microseconds", 1, 65535)
        ->type_name("US")
        ->group("Settings");
    add_number(cmd, "--min-amp", s.min_amp,
               "mark pixels darker than this amplitude (raw units) with 65.3", 0, 65535)
        ->group("Settings");
    cmd->add_flag("--hdr", s.hdr, "high-dynamic-range mode")->group("Settings");
    cmd->add_flag("--no-undistort", s.no_undistort, "no lens undistortion")->group("Settings");
    cmd->add_flag("--no-calib", s.no_calib, "no calibration correction")->group("Settings");
}

// Each setting the camera refuses names itself; its driver may not serve it (the TI stub).
void apply_settings(vexa::camera &cam, const camera_settings &s) {
    // Turns a refusal into a tool_error with the transfer status. The first refusal ends the
    // command, so later settings are not tried, while those already accepted are not undone here.
    const auto attempt = [](const char *what, const auto &fn) {
        try {
            fn();
        } catch (const vexa::error &e) {
            fail(kExitTransfer, std::string("the camera refused ") + what + " (" + e.what() + ")");
        }
    };
    // This tests whether a value is present, not whether it is nonzero: a --min-amp of 0 is still
    // sent.
    if (s.fps) attempt("the frame rate", [&] { cam.set_frame_rate(*s.fps); });
    if (s.intg_us)
        attempt("the integration time", [&] { cam.set_integration_time_us(*s.intg_us); });
    if (s.min_amp) attempt("the minimum amplitude", [&] { cam.enable_min_amplitude(*s.min_amp); });
    if (s.hdr) attempt("HDR mode", [&] { cam.enable_hdr(); });
    if (s.no_undistort) attempt("to stop undistorting", [&] { cam.disable_undistortion(); });
    if (s.no_calib)
        attempt("to stop the calibration correction",
                [&] { cam.disable_calibration_correction(); });
}

// A failed frame wait: an unplug, or another capture failure.
[[noreturn]] void capture_failed(const camera_session &s, const source_options &src,
                                 const std::string &why) {
    // The cause is sorted out only after the failure: a camera that has gone gives kExitNoCamera,
    // anything else kExitTransfer with the reason passed in.
    if (source_gone(*s.lib, *s.cam, src))
        fail(kExitNoCamera,
             "the camera at " + place_text(s.cam->bus(), s.cam->port()) + " was unplugged");
    fail(kExitTransfer, "capture failed: " + why);
}

// The next frame, waiting in short slices so that a stop request ends the wait; none when a
// stop was requested. Fails after kSilenceLimit without a frame.
std::optional<vexa::frame> next_frame(camera_session &s, const source_options &src) {
    // The silence clock starts anew with each call, so the limit applies to the gap before one
    // frame and not to the whole run.
    const auto start = clock_type::now();
    while (!stop_requested()) {
        std::optional<vexa::frame> f;
        try {
            f = s.cam->next_frame(kFrameSlice);
        } catch (const vexa::error &e) {
            capture_failed(s, src, e.what());
        }
        // A frame that arrived is returned even if a stop was requested during the wait; the
        // request is seen at the next call.
        if (f) return f;
        // Tested after each slice of 200 ms, so the failure comes up to about one slice after the
        // 5 s have passed.
        if (clock_type::now() - start > kSilenceLimit)
            capture_failed(s, src,
                           "no frame for " + std::to_string(kSilenceLimit.count() / 1000) + " s");
    }
    return std::nullopt;
}

// --- capture -------------------------------------------------------------------------------

struct capture_options {
    source_options src;
    camera_settings settings;
    // Stays empty unless --frames is given, which lets run_capture tell a chosen count from the
    // default and print "of N" only for the former.
    std::optional<int64_t> frames;
    double seconds = 0.0;
    std::string out = ".";
    std::vector<std::string> formats;
    std::string range = "0.3:4";
};

// Closes the recording when an error unwinds the writer. The close result is dropped here, so the
// normal path goes through finish, which checks it.
struct image_file_closer {
    void operator()(vexa_image_file *file) const noexcept { vexa_image_close(file); }
};

// distance() and amplitude() tell which images a frame must be turned into. Point clouds need
// both, so a new format has to be added to the right one or its branch in write gets an empty
// image.
struct wanted_formats {
    bool depth16 = false, color = false, amp16 = false, ply = false, pcd = false, zq = false;
    bool distance() const { return depth16 || color || ply || pcd || zq; }
    bool amplitude() const { return amp16 || ply || pcd; }
};

// Each flag is or-ed over the list, so repeated names do no harm. The names were already limited
// by the option's IsMember check; an unknown one would set nothing here.
wanted_formats formats_of(const std::vector<std::string> &names) {
    wanted_formats w;
    for (const auto &n : names) {
        w.depth16 = w.depth16 || n == "depth16";
        w.color = w.color || n == "color";
        w.amp16 = w.amp16 || n == "amp16";
        w.ply = w.ply || n == "ply";
        w.pcd = w.pcd || n == "pcd";
        w.zq = w.zq || n == "zq";
    }
    // The default is applied here and not in the option, so that naming any format replaces
    // depth16 instead of adding to it.
    if (names.empty()) w.depth16 = true;
    return w;
}

// Splits at the first colon, so "0.3:4" gives 0.3 and 4. In "1:2:3" the second part is "2:3",
// which parse_real refuses, and equal limits fail the MIN below MAX test.
std::pair<float, float> range_of(const std::string &text) {
    const size_t colon = text.find(':');
    double lo = 0.0;
    double hi = 0.0;
    if (colon == std::string::npos || !parse_real(text.substr(0, colon), lo) ||
        !parse_real(text.substr(colon + 1), hi) || !(lo < hi))
        fail(kExitUsage, "--range wants MIN:MAX in metres with MIN below MAX, not '" + text + "'");
    return {static_cast<float>(lo), static_cast<float>(hi)};
}

// Where and how the frames are written.
struct frame_plan {
    std::filesystem::path dir;
    wanted_formats formats;
    std::pair<float, float> range;  // of the false colours, metres
};

// Writes each frame in the formats asked for.
class frame_writer {
public:
    explicit frame_writer(frame_plan plan)
        : dir_(std::move(plan.dir)), w_(plan.formats), range_(plan.range) {}

    // Writes frame n; names the files in `written`.
    void write(const vexa::camera &cam, const vexa::frame &f, int64_t n, std::string &written) {
        // Each image is computed at most once per frame and only when a chosen format uses it;
        // otherwise it stays empty and no branch below reads it.
        const vexa::image dist = w_.distance() ? cam.distance(f) : vexa::image();
        const vexa::image amp = w_.amplitude() ? cam.amplitude(f) : vexa::image();
        char stem[32];
        // Zero padding keeps the names in capture order when sorted: frame 7 becomes frame_000007.
        // Numbers above 999999 simply grow longer.
        std::snprintf(stem, sizeof stem, "frame_%06" PRId64, n);
        const auto name = [&](const char *suffix) {
            return (dir_ / (stem + std::string(suffix))).string();
        };
        const auto w = static_cast<int32_t>(f.width());
        const auto h = static_cast<int32_t>(f.height());
        // Fails the command at the first file that cannot be written, so `written` lists only
        // files whose export succeeded, by name without the directory.
        const auto check = [&written](bool ok, const std::string &path) {
            if (!ok) fail(kExitFile, "cannot write " + path);
            written +=
                (written.empty() ? "" : " ") + std::filesystem::path(path).filename().string();
        };
        if (w_.depth16) {
            const std::string p = name("_depth.png");
            // The image writers report success as 1, while the point cloud writers further down
            // report it as any value that is not negative.
            check(vexa_export_png_depth16(p.c_str(), dist.values().data(),
                                          static_cast<int32_t>(dist.pixels()), w, h) == 1,
                  p);
        }
        if (w_.color) {
            const std::string p = name("_color.png");
            check(vexa_export_png_color(p.c_str(), dist.values().data(),
                                        static_cast<int32_t>(dist.pixels()), w, h, range_.first,
                                        range_.second) == 1,
                  p);
        }
        if (w_.amp16) {
            const std::string p = name("_amp.png");
            check(vexa_export_png_amp16(p.c_str(), amp.values().data(),
                                        static_cast<int32_t>(amp.pixels()), w, h) == 1,
                  p);
        }
        // PLY and PCD share one cloud and one set of amplitudes, so asking for both does not
        // compute them twice.
        if (w_.ply || w_.pcd) {
            vexa::point_cloud cloud;
            try {
                cloud = cam.points(dist);
            } catch (const vexa::error &e) {
                // A camera that cannot supply points is a camera failure, not a file failure,
                // hence the transfer status.
                fail(kExitTransfer, std::string("no point cloud from this camera: ") + e.what());
            }
            const std::vector<float> a = vexa::point_amplitudes(dist, amp);
            if (w_.ply) {
                const std::string p = name(".ply");
                check(vexa_export_ply(p.c_str(), cloud.values().data(),
                                      static_cast<int32_t>(cloud.values().size()), 3, a.data(),
                                      static_cast<int32_t>(a.size())) >= 0,
                      p);
            }
            if (w_.pcd) {
                const std::string p = name(".pcd");
                check(vexa_export_pcd(p.c_str(), cloud.values().data(),
                                      static_cast<int32_t>(cloud.values().size()), 3, a.data(),
                                      static_cast<int32_t>(a.size())) >= 0,
                      p);
            }
        }
        if (w_.zq) {
            const std::string p = (dir_ / "distance.zq").string();
            // Created on the first frame, because only then are the width and height known. Later
            // frames are appended to the same file, so a capture without a single frame leaves no
            // new recording.
            if (!zq_) {
                zq_.reset(
                    vexa_image_create(p.c_str(), VEXA_IMAGE_DISTANCE, VEXA_FILE_FMT_F32, w, h));
                if (!zq_) fail(kExitFile, "cannot create " + p);
            }
            check(vexa_image_append(zq_.get(), dist.values().data(),
                                    static_cast<int32_t>(dist.pixels())) == 1,
                  p);
        }
    }

    // Closes the distance recording; false when its last bytes did not reach the disk.
    bool finish() { return !zq_ || vexa_image_close(zq_.release()) == 1; }

private:
    std::filesystem::path dir_;
    wanted_formats w_;
    std::pair<float, float> range_;
    // Null until the first frame is written with zq chosen. finish releases it before closing, so
    // the deleter cannot close the same file a second time.
    std::unique_ptr<vexa_image_file, image_file_closer> zq_;
};

// The range and the output directory are checked before the camera is opened, so a bad argument
// ends the command without starting the library. After that the order is settings, capture start,
// frames, camera close and recording close.
int run_capture(const global_options &g, const capture_options &o) {
    const wanted_formats w = formats_of(o.formats);
    const auto range = range_of(o.range);
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    // A directory that already exists is not an error; the second test makes sure that the path
    // really is a directory.
    if (ec || !std::filesystem::is_directory(o.out, ec))
        fail(kExitFile, "cannot create the directory " + o.out);
    // An explicit --frames wins. Otherwise a duration lifts the count limit so that time alone
    // ends the loop, and with neither given one frame is taken.
    const int64_t frames = o.frames.value_or(o.seconds > 0.0 ? INT64_MAX : 1);

    camera_session s = open_session(g, o.src);
    apply_settings(*s.cam, o.settings);
    const bool tty = stdout_is_tty();
    std::printf("%s: capturing into %s\n", source_text(*s.cam, o.src).c_str(), o.out.c_str());
    // Output to a pipe or file is buffered, so without the flush this line could stay unseen until
    // the capture ends.
    std::fflush(stdout);
    try {
        s.cam->start_capture();
    } catch (const vexa::error &e) {
        // A failed start goes through the same sorting as a failed wait, so an unplugged camera is
        // reported as such here too.
        capture_failed(s, o.src, e.what());
    }
    frame_writer out({o.out, w, range});
    // Taken after the start, so opening and setting up the camera do not use up --seconds.
    const auto start = clock_type::now();
    // The option's upper bound of 1e7 s is 1e16 ticks on a nanosecond clock, well inside 64 bits.
    // With no duration this equals start, which is why the loop tests o.seconds first.
    const auto until = start + std::chrono::duration_cast<clock_type::duration>(
                                   std::chrono::duration<double>(o.seconds));
    int64_t n = 0;
    // The deadline is tested before each wait, so the last frame may arrive a little after it.
    while (n < frames && (o.seconds <= 0.0 || clock_type::now() < until)) {
        const std::optional<vexa::frame> f = next_frame(s, o.src);
        // No frame means a stop was requested. Leaving by break still closes the camera and
        // finishes the recording.
        if (!f) break;
        std::string written;
        // Files are numbered from 0, since n is raised only after the write. The terminal line
        // below shows the count, while the plain line prints n - 1 to match the file names.
        out.write(*s.cam, *f, n, written);
        ++n;
        if (tty) {
            const std::string of = o.frames ? " of " + std::to_string(*o.frames) : "";
            // The carriage return redraws the line in place, and the escape sequence erases what
            // remains of a longer earlier one.
            std::printf("\r  frame %" PRId64 "%s  %s\x1b[K", n, of.c_str(), written.c_str());
        } else {
            std::printf("frame %" PRId64 " (index %u): %s\n", n - 1, unsigned{f->index()},
                        written.c_str());
        }
        std::fflush(stdout);
    }
    if (tty) std::printf("\n");
    s.cam->close();
    // Checked before the summary is printed, so a recording that could not be completed ends with
    // the file status and no success line.
    if (!out.finish())
        fail(kExitFile, "cannot finish " + (std::filesystem::path(o.out) / "distance.zq").string());
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("%" PRId64 " frame%s in %.1f s%s\n", n, n == 1 ? "" : "s", took,
                stop_requested() ? ", interrupted" : "");
    // A stop request sets the exit status even though the frames taken so far are kept.
    return stop_requested() ? kExitInterrupted : kExitOk;
}

// --- stream --------------------------------------------------------------------------------

struct stream_options {
    source_options src;
    camera_settings settings;
    // 0 means no time limit; add_real refuses a typed 0, so it cannot be asked for by hand.
    double seconds = 0.0;
};

// Figures of the stream over one status period.
struct stream_window {
    int64_t frames = 0;
    int64_t lost = 0;
    int64_t errors = 0;
    // Kept from one period to the next: if a frame's distances cannot be computed, the status line
    // repeats the last good value.
    double valid_share = 0.0;  // of the last frame
    float centre_m = 0.0f;     // of the last frame
    // Stays empty for cameras that is_epc turns down, and print_status then shows "-".
    std::optional<double> temp_c;
};

// The rate passed in covers one period, while the frame, lost and error figures cover the whole
// run.
void print_status(bool tty, double elapsed_s, double fps, int64_t total, const stream_window &w,
                  int64_t lost_total, int64_t errors_total) {
    char temp[24] = "-";
    if (w.temp_c) std::snprintf(temp, sizeof temp, "%.1f C", *w.temp_c);
    char centre[24] = "-";
    // The same limits as for the valid share, so a centre pixel without a usable distance shows
    // "-" and not a misleading number.
    if (w.centre_m > 0.0f && w.centre_m < kValidBelow_m)
        std::snprintf(centre, sizeof centre, "%.3f m", static_cast<double>(w.centre_m));
    // The terminal form pads its figures to fixed widths so that the line does not jitter when
    // redrawn; the plain form ends each status with a newline.
    if (tty) {
        std::printf("\r%6.1f s  %5.1f fps  frames %" PRId64 "  lost %" PRId64 "  errors %" PRId64
                    "  temp %s  valid %.1f %%  centre %s\x1b[K",
                    elapsed_s, fps, total, lost_total, errors_total, temp, w.valid_share * 100.0,
                    centre);
    } else {
        std::printf("%.1f s: %.1f fps, frames %" PRId64 ", lost %" PRId64 ", errors %" PRId64
                    ", temperature %s, valid %.1f %%, centre %s\n",
                    elapsed_s, fps, total, lost_total, errors_total, temp, w.valid_share * 100.0,
                    centre);
    }
    std::fflush(stdout);
}

int run_stream(const global_options &g, const stream_options &o) {
    camera_session s = open_session(g, o.src);
    apply_settings(*s.cam, o.settings);
    const bool tty = stdout_is_tty();
    // Asked once before the loop, since the camera does not change during the run; it decides
    // whether the temperature is read.
    const bool epc = is_epc(*s.cam);
    std::printf("%s: streaming%s\n", source_text(*s.cam, o.src).c_str(),
                tty ? " (Ctrl-C stops)" : "");
    std::fflush(stdout);
    try {
        s.cam->start_capture();
    } catch (const vexa::error &e) {
        capture_failed(s, o.src, e.what());
    }
    const auto start = clock_type::now();
    auto window_start = start;
    stream_window win;
    int64_t total = 0;
    int64_t lost_total = 0;
    int64_t errors_total = 0;
    // Empty until the first frame, so a stream that starts at some high index does not count the
    // earlier ones as lost.
    std::optional<uint16_t> last_index;
    std::vector<float> dist;
    for (;;) {
        // The limit is tested between frames, so a wait already begun runs to its frame, a stop
        // request or the silence limit.
        const auto now = clock_type::now();
        if (o.seconds > 0.0 && std::chrono::duration<double>(now - start).count() >= o.seconds)
            break;
        const std::optional<vexa::frame> f = next_frame(s, o.src);
        if (!f) break;
        ++total;
        ++win.frames;
        if (last_index) {
            // The cast keeps the difference modulo 65536, so the wrap from 65535 to 0 is a gap of
            // 1 and loses nothing. From 65534 to 1 the gap is 3, which counts two lost frames; a
            // repeated index gives 0 and counts none.
            const auto gap = static_cast<uint16_t>(f->index() - *last_index);
            if (gap > 1) lost_total += gap - 1;
        }
        last_index = f->index();
        try {
            // The buffer lives outside the loop and is resized to each frame, so frames of equal
            // size reuse its memory.
            dist.resize(std::size_t{f->width()} * f->height());
            s.cam->distance(*f, dist);
            const auto valid = std::count_if(dist.begin(), dist.end(),
                                             [](float d) { return d > 0.0f && d < kValidBelow_m; });
            win.valid_share =
                dist.empty() ? 0.0 : static_cast<double>(valid) / static_cast<double>(dist.size());
            // The pixel in row height / 2 and column width / 2: for 320 x 240 that is 120 * 320 +
            // 160 = 38560. The empty test keeps this from reading outside the buffer.
            win.centre_m = dist.empty()
                               ? 0.0f
                               : dist[std::size_t{f->height() / 2} * f->width() + f->width() / 2];
        } catch (const vexa::error &) {
            // One frame that cannot be converted does not end the stream. It still counts as
            // received, in both the total and the rate.
            ++errors_total;
        }
        // The reading comes in tenths of a degree: 253 becomes 25.3.
        if (epc) win.temp_c = temperatureGetTemperatureByFrameHeader() / 10.0;
        // The clock is read again because waiting for and converting the frame took time since
        // `now`.
        const auto after = clock_type::now();
        if (after - window_start >= kStatusPeriod) {
            // The rate uses the real length of the period, not the nominal second: 31 frames in
            // 1.04 s give 29.8 fps.
            const double span = std::chrono::duration<double>(after - window_start).count();
            print_status(tty, std::chrono::duration<double>(after - start).count(),
                         static_cast<double>(win.frames) / span, total, win, lost_total,
                         errors_total);
            // The next period starts at this line and not at a fixed beat, so a late line does not
            // cause a burst of short periods. Only the frame count is cleared; the last readings
            // stay.
            window_start = after;
            win.frames = 0;
        }
    }
    // The last, shorter period gets its line as well.
    if (win.frames > 0) {
        const auto end = clock_type::now();
        const double span = std::chrono::duration<double>(end - window_start).count();
        // The guard avoids a division by zero should the clock not have advanced since the last
        // line.
        print_status(tty, std::chrono::duration<double>(end - start).count(),
                     span > 0.0 ? static_cast<double>(win.frames) / span : 0.0, total, win,
                     lost_total, errors_total);
    }
    if (tty) std::printf("\n");
    // Closed before the total time is taken, so the summary's seconds include stopping the camera.
    s.cam->close();
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("%" PRId64 " frames in %.1f s, %" PRId64 " lost, %" PRId64 " errors%s\n", total,
                took, lost_total, errors_total, stop_requested() ? ", interrupted" : "");
    return stop_requested() ? kExitInterrupted : kExitOk;
}

}  // namespace

// Each command keeps its options in a shared_ptr, because they are filled in during parsing and
// read only when the command runs, after this function has returned. The callback and the stored
// command both hold a copy. g and run are captured by reference and must outlive the parse, and g
// must also outlive the run.
void add_capture_commands(CLI::App &app, const global_options &g, command_fn &run) {
    auto cap = std::make_shared<capture_options>();
    auto *c = app.add_subcommand(
        "capture",
        "capture frames into files: 16-bit depth PNG (millimetres, 0 where the pixel "
        "holds no distance), false-colour PNG, 16-bit amplitude PNG, PLY and PCD "
        "point clouds (x y z metres and amplitude), the library's distance file");
    // The pointer is kept so that --seconds can exclude this option; giving both is then a usage
    // error from CLI11.
    auto *frames =
        add_number(c, "--frames", cap->frames, "frames to capture (default 1)", 1, INT32_MAX);
    add_real(c, "--seconds", cap->seconds, "capture for this long instead", 0.0, 1e7)
        ->type_name("S")
        ->excludes(frames);
    c->add_option("--out", cap->out, "directory of the files (default: the current one)")
        ->type_name("DIR");
    // The delimiter splits "ply,zq" into two entries, and the check is applied to each of them.
    c->add_option("--format", cap->formats,
                  "what to write, several separated by commas (default depth16): depth16, "
                  "color, amp16, ply, pcd, zq (distance.zq, every frame)")
        ->delimiter(',')
        ->check(CLI::IsMember({"depth16", "color", "amp16", "ply", "pcd", "zq"}))
        ->type_name("LIST");
    c->add_option("--range", cap->range, "metres of the false-colour palette (default 0.3:4)")
        ->type_name("MIN:MAX");
    add_settings(c, cap->settings);
    add_source_options(c, cap->src);
    c->callback([&g, &run, cap] { run = [&g, cap] { return run_capture(g, *cap); }; });

    auto st = std::make_shared<stream_options>();
    auto *s = app.add_subcommand(
        "stream",
        "stream and show fps, frames lost, errors, sensor temperature, share of valid "
        "pixels and the centre distance: a live line on a terminal, a line a second "
        "otherwise; until Ctrl-C or --seconds");
    // Unlike in capture, this excludes nothing, since stream has no frame count; without it only a
    // stop request or a failure ends the run.
    add_real(s, "--seconds", st->seconds, "stop after this long", 0.0, 1e7)->type_name("S");
    add_settings(s, st->settings);
    add_source_options(s, st->src);
    s->callback([&g, &run, st] { run = [&g, st] { return run_stream(g, *st); }; });
}

}  // namespace vexa_tool
