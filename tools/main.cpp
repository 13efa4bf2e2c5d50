// SPDX-License-Identifier: Apache-2.0
// The vexa command-line tool: synthetic distance recordings, false-colour PPM images of
// recorded frames, a demo that runs both, and flash transfer with a camera. Uses the
// library's public API only.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_image_io.h>
#include <vexa/vexa_log_sink.h>
#include <vexa/vexa.hpp>
#include "args.h"
#include "flash_cmd.h"
#include "record_cmd.h"
#include "scene.h"
#include "virtual_source.h"

namespace {

using vexa_tool::cmdline;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr int32_t kMaxSide = 8192;  // keeps every byte count of an image inside int32
constexpr int32_t kMaxFrames = 100000;
constexpr int32_t kDefaultWidth = 320;
constexpr int32_t kDefaultHeight = 240;
constexpr int32_t kDefaultFrames = 8;
constexpr int32_t kDemoFrames = 6;
constexpr float kDefaultMin_m = 0.3f;
constexpr float kDefaultMax_m = 4.0f;

constexpr const char *kUsage =
    "usage: vexa <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  synth OUT.zq [--frames N] [--width W] [--height H] [--fmt f32|u32|u16]\n"
    "      write a synthetic distance recording: a tilted plane (1.2 .. 4 m) with a\n"
    "      sphere (from 0.3 m) crossing it and a few status-marked pixels (65.3, 65.5);\n"
    "      default 8 frames of 320 x 240, f32\n"
    "  cmap IN.zq OUT.ppm [--min M] [--max M] [--frame K]\n"
    "      colour frame K (default 0) of a distance recording into a binary PPM, the\n"
    "      palette spread over --min .. --max metres (default 0.3 .. 4): near red, far\n"
    "      blue; status pixels 65.3 black, 65.4 pink, 65.5 violet\n"
    "  demo [DIR]\n"
    "      synthesise a recording into DIR (default ./vexa-demo), colour each frame to\n"
    "      DIR/frame_NNN.ppm and print a summary\n"
    "  fw-upgrade FILE --version V [--type T]\n"
    "      write a firmware or data image into the first camera's flash as data type T\n"
    "      (default 0, firmware: the board resets, then the tool waits 20 s) with version V\n"
    "      (1 .. 65535, above the version the camera holds)\n"
    "  data-read [OUT] [--type T]\n"
    "      read the data stored under type T (default 0) from the first camera's flash\n"
    "      into OUT (default calib.bin)\n"
    "      exit status of both: 2 usage, 3 no camera, 4 open failed, 5 file, 6 transfer,\n"
    "      7 no permission to open the camera (the message says how to grant it)\n"
    "  record FILE [--seconds S | --frames N] [--compress]\n"
    "      record the first camera into FILE (default 100 frames), frames optionally\n"
    "      compressed with zstd\n"
    "  play FILE [--pace recorded|max] [--loop] [--frames N]\n"
    "      play a recording as a camera, one line of statistics per frame\n"
    "  rec-info FILE\n"
    "      show a recording's camera, frames, duration and settings\n"
    "  help, --help\n"
    "      show this text\n"
    "\n"
    "  --virtual [--virtual-flash-dir DIR]\n"
    "      with any command: run it against a virtual EPC camera (vexa-sim-run), whose\n"
    "      flash is kept in DIR (default ~/.local/state/vexa/virtual-flash) between runs\n";

int fail(const std::string &msg) {
    std::fprintf(stderr, "vexa: %s\n", msg.c_str());
    return kExitError;
}

struct recording_plan {
    int32_t frames = kDefaultFrames;
    int32_t width = kDefaultWidth;
    int32_t height = kDefaultHeight;
    vexa_file_fmt fmt = VEXA_FILE_FMT_F32;
};

const char *fmt_name(vexa_file_fmt fmt) {
    switch (fmt) {
        case VEXA_FILE_FMT_U32:
            return "U32";
        case VEXA_FILE_FMT_U16:
            return "U16";
        default:
            return "F32";
    }
}

// An image file handle that is closed when it goes out of scope.
struct image_file_closer {
    void operator()(vexa_image_file *file) const noexcept { vexa_image_close(file); }
};
using image_file_ptr = std::unique_ptr<vexa_image_file, image_file_closer>;

bool write_recording(const std::string &path, const recording_plan &plan, std::string &err) {
    image_file_ptr file(
        vexa_image_create(path.c_str(), VEXA_IMAGE_DISTANCE, plan.fmt, plan.width, plan.height));
    if (!file) {
        err = "cannot create " + path;
        return false;
    }
    const int32_t pixels = plan.width * plan.height;
    std::vector<float> frame(static_cast<size_t>(pixels));
    for (int32_t f = 0; f < plan.frames; ++f) {
        vexa_tool::synth_frame(frame, plan.width, plan.height, f, plan.frames);
        if (vexa_image_append(file.get(), frame.data(), pixels) != 1) {
            err = "cannot write frame " + std::to_string(f) + " to " + path;
            return false;
        }
    }
    if (vexa_image_close(file.release()) != 1) {
        err = "cannot finish " + path;
        return false;
    }
    return true;
}

// Plays a distance recording back frame by frame, through a handle of its own (no state
// shared with any other reader).
class recording_reader {
public:
    explicit recording_reader(const std::string &path)
        : path_(path), file_(vexa_image_open(path.c_str(), VEXA_IMAGE_DISTANCE)) {}

    bool open(std::string &err) {
        if (!file_) {
            err = std::filesystem::is_regular_file(path_)
                      ? path_ + " is not a distance recording with at least one frame"
                      : "cannot open " + path_;
            return false;
        }
        vexa_image_header header{};
        if (vexa_image_get_header(file_.get(), &header) != 1 ||
            vexa_image_frame_count(file_.get()) < 1) {
            err = path_ + " is not a distance recording with at least one frame";
            return false;
        }
        width_ = header.width;
        height_ = header.height;
        if (width_ > kMaxSide || height_ > kMaxSide) {
            err = path_ + ": unsupported image size " + std::to_string(width_) + " x " +
                  std::to_string(height_);
            return false;
        }
        frame_.resize(static_cast<size_t>(width_) * height_);
        return true;
    }

    // Reads the next frame into frame(); false at the end of the recording.
    bool next() {
        const int32_t pixels = width_ * height_;
        return vexa_image_read_frame(file_.get(), next_++, frame_.data(), pixels) == pixels;
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const std::vector<float> &frame() const { return frame_; }

private:
    std::string path_;
    image_file_ptr file_;
    int64_t next_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<float> frame_;
};

// Colours one frame (RGB24) and writes it as a binary PPM.
bool write_colour_ppm(const std::string &path, const std::vector<float> &frame, int32_t width,
                      int32_t height, float min_m, float max_m, std::string &err) {
    const int32_t pixels = width * height;
    std::vector<uint8_t> rgb(static_cast<size_t>(pixels) * 3);
    if (vexa_cmap_float(rgb.data(), static_cast<int32_t>(rgb.size()), frame.data(), pixels,
                        VEXA_CMAP_PIX_RGB24, min_m, max_m) != pixels) {
        err = "colour map failed";
        return false;
    }
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        err = "cannot create " + path;
        return false;
    }
    const bool ok = std::fprintf(out, "P6\n%d %d\n255\n", width, height) > 0 &&
                    std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    if (std::fclose(out) != 0 || !ok) {
        err = "cannot write " + path;
        return false;
    }
    return true;
}

bool parse_fmt(const cmdline &cl, vexa_file_fmt &fmt, std::string &err) {
    std::string text;
    if (!cl.get_text("fmt", text)) return true;
    if (text == "f32") {
        fmt = VEXA_FILE_FMT_F32;
    } else if (text == "u32") {
        fmt = VEXA_FILE_FMT_U32;
    } else if (text == "u16") {
        fmt = VEXA_FILE_FMT_U16;
    } else {
        err = "--fmt wants f32, u32 or u16, not '" + text + "'";
        return false;
    }
    return true;
}

int cmd_synth(const std::vector<std::string> &words) {
    std::string err;
    const auto cl = cmdline::parse(words, {"frames", "width", "height", "fmt"}, err);
    if (!cl) return fail(err);
    if (cl->positional().size() != 1) return fail("synth wants one output file: synth OUT.zq");
    recording_plan plan;
    if (!cl->get_int("frames", 1, kMaxFrames, plan.frames, err) ||
        !cl->get_int("width", 1, kMaxSide, plan.width, err) ||
        !cl->get_int("height", 1, kMaxSide, plan.height, err) || !parse_fmt(*cl, plan.fmt, err)) {
        return fail(err);
    }

    const vexa::library lib;
    const std::string &out = cl->positional()[0];
    if (!write_recording(out, plan, err)) return fail(err);
    std::printf("%s: %d frames of %d x %d, %s\n", out.c_str(), plan.frames, plan.width, plan.height,
                fmt_name(plan.fmt));
    return kExitOk;
}

int cmd_cmap(const std::vector<std::string> &words) {
    std::string err;
    const auto cl = cmdline::parse(words, {"min", "max", "frame"}, err);
    if (!cl) return fail(err);
    if (cl->positional().size() != 2) return fail("cmap wants two files: cmap IN.zq OUT.ppm");
    float min_m = kDefaultMin_m;
    float max_m = kDefaultMax_m;
    int32_t index = 0;
    if (!cl->get_float("min", min_m, err) || !cl->get_float("max", max_m, err) ||
        !cl->get_int("frame", 0, kMaxFrames, index, err)) {
        return fail(err);
    }
    if (!(min_m < max_m)) return fail("--min must be below --max");

    const vexa::library lib;
    const std::string &in = cl->positional()[0];
    const std::string &out = cl->positional()[1];
    recording_reader rec(in);
    if (!rec.open(err)) return fail(err);
    for (int32_t f = 0; f <= index; ++f) {
        if (!rec.next()) return fail(in + " has no frame " + std::to_string(index));
    }
    if (!write_colour_ppm(out, rec.frame(), rec.width(), rec.height(), min_m, max_m, err)) {
        return fail(err);
    }
    std::printf("%s: frame %d of %s, %d x %d, %.2f .. %.2f m\n", out.c_str(), index, in.c_str(),
                rec.width(), rec.height(), static_cast<double>(min_m), static_cast<double>(max_m));
    return kExitOk;
}

int cmd_demo(const std::vector<std::string> &words) {
    std::string err;
    const auto cl = cmdline::parse(words, {}, err);
    if (!cl) return fail(err);
    if (cl->positional().size() > 1) return fail("demo wants at most one directory");
    const std::filesystem::path dir = cl->positional().empty() ? "vexa-demo" : cl->positional()[0];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

    const vexa::library lib((dir / "vexa.log").string());
    recording_plan plan;
    plan.frames = kDemoFrames;
    const std::string zq = (dir / "scene.zq").string();
    if (!write_recording(zq, plan, err)) return fail(err);

    recording_reader rec(zq);
    if (!rec.open(err)) return fail(err);
    vexa_tool::frame_stats stats;
    int32_t frames = 0;
    for (; frames < plan.frames && rec.next(); ++frames) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d.ppm", frames);
        if (!write_colour_ppm((dir / name).string(), rec.frame(), rec.width(), rec.height(),
                              kDefaultMin_m, kDefaultMax_m, err)) {
            return fail(err);
        }
        stats.add(rec.frame());
    }
    if (frames != plan.frames) {
        return fail(zq + " played back " + std::to_string(frames) + " of " +
                    std::to_string(plan.frames) + " frames");
    }

    std::printf("vexa demo: %d frames of %d x %d in %s\n", frames, rec.width(), rec.height(),
                dir.c_str());
    std::printf("  recording  %s (%s, %ju bytes)\n", zq.c_str(), fmt_name(plan.fmt),
                static_cast<uintmax_t>(std::filesystem::file_size(zq, ec)));
    std::printf("  distance   min %.3f m, max %.3f m over %" PRId64 " pixels\n",
                static_cast<double>(stats.min_m), static_cast<double>(stats.max_m), stats.valid);
    std::printf("  markers    65.3 (low amplitude) %" PRId64 ", 65.4 %" PRId64
                ", 65.5 (saturated) %" PRId64 " pixels\n",
                stats.mark_low, stats.mark_mid, stats.mark_high);
    std::printf("  images     %s .. frame_%03d.ppm (%.1f .. %.1f m: near red, far blue)\n",
                (dir / "frame_000.ppm").c_str(), frames - 1, static_cast<double>(kDefaultMin_m),
                static_cast<double>(kDefaultMax_m));
    return kExitOk;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string_view cmd = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (cmd == "synth") return cmd_synth(rest);
    if (cmd == "cmap") return cmd_cmap(rest);
    if (cmd == "demo") return cmd_demo(rest);
    if (cmd == "fw-upgrade") return vexa_tool::cmd_fw_upgrade(rest);
    if (cmd == "data-read") return vexa_tool::cmd_data_read(rest);
    if (cmd == "record") return vexa_tool::cmd_record(rest);
    if (cmd == "play") return vexa_tool::cmd_play(rest);
    if (cmd == "rec-info") return vexa_tool::cmd_rec_info(rest);
    std::fprintf(stderr, "vexa: unknown command '%s'\n\n%s", argv[1], kUsage);
    return kExitUsage;
}

}  // namespace

// The commands answer every failure they expect with a message and an exit status; what is
// left (no memory, a library error no command looks for) ends the tool the same way.
int main(int argc, char **argv) {
    // The library's console lines go to standard error: standard output is the tool's own.
    vexa_log_console_set(VEXA_LOG_CONSOLE_STDERR, nullptr, nullptr);
    std::string virtual_error;
    if (!vexa_tool::virtual_source_prepare(argc, argv, &virtual_error)) return fail(virtual_error);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
