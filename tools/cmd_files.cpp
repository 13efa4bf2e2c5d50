// SPDX-License-Identifier: Apache-2.0
// The vexa tool's file commands, which need no camera: synth (a synthetic distance
// recording), cmap (a false-colour image of one recorded frame) and demo (both).
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_export_files.h>
#include <vexa/vexa_image_io.h>
#include "cli.h"
#include "scene.h"

namespace vexa_tool {

namespace {

// At the limit an image has 67,108,864 samples, which is 268,435,456 bytes at four bytes each, an
// eighth of the int32 range. The synth options and recording_reader both enforce it, and the int32
// products of width and height below depend on that.
constexpr int32_t kMaxSide = 8192;  // keeps every byte count of an image inside int32
// Bounds both the number of frames synth writes and the frame index cmap accepts.
constexpr int32_t kMaxFrames = 1000000;
constexpr int32_t kDemoFrames = 6;
// This range is the default of cmap and the fixed range of demo, so both colour a distance alike
// unless --min or --max is given.
constexpr double kDefaultMin_m = 0.3;
constexpr double kDefaultMax_m = 4.0;
constexpr uint64_t kUnforcedBytes = uint64_t{1} << 30;  // synth asks for --force above this

// The defaults double as the demo's recording, which changes only the frame count. The help texts
// of synth repeat these numbers and have to be changed with them.
struct recording_plan {
    int32_t frames = 8;
    int32_t width = 320;
    int32_t height = 240;
    vexa_file_fmt fmt = VEXA_FILE_FMT_F32;
};

// The name is printed to the user and also counted as part of the header in planned_bytes(). Any
// value other than the two integer formats is named F32.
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

// Computes the file size without writing anything: the text header plus frames x width x height
// samples of two or four bytes. The default plan has a 20-byte header and 8 x 320 x 240 x 4 =
// 2,457,600 bytes of samples, 2,457,620 in all.
uint64_t planned_bytes(const recording_plan &p) {
    const uint64_t sample = p.fmt == VEXA_FILE_FMT_U16 ? 2 : 4;
    const std::string header = std::string("ZQ_DIST,") + fmt_name(p.fmt) + "," +
                               std::to_string(p.width) + "," + std::to_string(p.height) + "\n";
    // The first factor is widened to 64 bits, which carries the whole product along; in 32 bits a
    // large plan would wrap and slip under the --force limit.
    return header.size() + uint64_t{static_cast<uint32_t>(p.frames)} *
                               static_cast<uint32_t>(p.width) * static_cast<uint32_t>(p.height) *
                               sample;
}

// Units are powers of 1024, and anything below 1 MiB is given as an exact byte count. The
// 2,457,620 bytes of the default plan read "2.3 MiB".
std::string size_text(uint64_t bytes) {
    char text[48];
    if (bytes >= (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    }
    return text;
}

// Closes the file on the paths that do not close it explicitly. A deleter has no way to report the
// result, so write_recording() closes the file itself.
struct image_file_closer {
    void operator()(vexa_image_file *file) const noexcept { vexa_image_close(file); }
};
using image_file_ptr = std::unique_ptr<vexa_image_file, image_file_closer>;

// Generates and appends one frame at a time through a single buffer, so memory use does not grow
// with the number of frames. The samples are handed over as floats whatever plan.fmt is; the
// file's format was set when it was created.
void write_recording(const std::string &path, const recording_plan &plan) {
    image_file_ptr file(
        vexa_image_create(path.c_str(), VEXA_IMAGE_DISTANCE, plan.fmt, plan.width, plan.height));
    if (!file) fail(kExitFile, "cannot create " + path);
    const int32_t pixels = plan.width * plan.height;
    std::vector<float> frame(static_cast<size_t>(pixels));
    for (int32_t f = 0; f < plan.frames; ++f) {
        synth_frame(frame, plan.width, plan.height, f, plan.frames);
        if (vexa_image_append(file.get(), frame.data(), pixels) != 1)
            fail(kExitFile, "cannot write frame " + std::to_string(f) + " to " + path);
    }
    // release() gives up ownership first, so the deleter cannot close the handle a second time.
    // Closing here makes a failure at the end of writing visible to the user.
    if (vexa_image_close(file.release()) != 1) fail(kExitFile, "cannot finish " + path);
}

// Plays a distance recording back frame by frame through a handle of its own.
class recording_reader {
public:
    explicit recording_reader(const std::string &path)
        : file_(vexa_image_open(path.c_str(), VEXA_IMAGE_DISTANCE)) {
        // Separates two failures: a path that is not a regular file cannot be opened, while an
        // existing file that was refused is reported below as not being a distance recording.
        std::error_code ec;
        if (!file_ && !std::filesystem::is_regular_file(path, ec))
            fail(kExitFile, "cannot open " + path);
        vexa_image_header header{};
        // The null test comes first so that the two calls after it get a real handle.
        if (!file_ || vexa_image_get_header(file_.get(), &header) != 1 ||
            vexa_image_frame_count(file_.get()) < 1)
            fail(kExitFile, path + " is not a distance recording with at least one frame");
        width_ = header.width;
        height_ = header.height;
        // The size comes from the file and has not passed the option limits of synth. It is
        // checked before the buffer is allocated and before read() multiplies the sides as int32.
        if (width_ > kMaxSide || height_ > kMaxSide)
            fail(kExitFile, path + ": unsupported image size " + std::to_string(width_) + " x " +
                                std::to_string(height_));
        frame_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
    }

    // Reads frame index into frame(); false past the end.
    bool read(int64_t index) {
        const int32_t pixels = width_ * height_;
        // Only a full frame counts; any other return value, including a short read, gives false.
        return vexa_image_read_frame(file_.get(), index, frame_.data(), pixels) == pixels;
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Refers to the reader's own buffer, which the next read() overwrites and which ends with the
    // reader. Before the first successful read it holds zeros.
    const std::vector<float> &frame() const { return frame_; }

private:
    image_file_ptr file_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<float> frame_;
};

// The file formats cmap writes, chosen by the output's extension.
enum class image_kind { png, ppm };

// Compares the extension without regard to case, so "a.PNG" is a PNG. A name without an extension
// gives nullopt, and so does a file called just ".png", which std::filesystem treats as a bare
// name.
std::optional<image_kind> kind_of(const std::string &path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return image_kind::png;
    if (ext == ".ppm") return image_kind::ppm;
    return std::nullopt;
}

void write_colour_ppm(const std::string &path, const std::vector<float> &frame, int32_t width,
                      int32_t height, float min_m, float max_m) {
    const int32_t pixels = width * height;
    std::vector<uint8_t> rgb(static_cast<size_t>(pixels) * 3);
    // The buffer size is passed in bytes, three for each pixel, but the result is compared in
    // pixels: 320 x 240 means 230,400 bytes and an expected return of 76,800. Mapping before
    // fopen() means that a failure here leaves an existing output file untouched.
    if (vexa_cmap_float(rgb.data(), static_cast<int32_t>(rgb.size()), frame.data(), pixels,
                        VEXA_CMAP_PIX_RGB24, min_m, max_m) != pixels)
        fail(kExitFile, "the colour map failed");
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) fail(kExitFile, "cannot create " + path);
    const bool ok = std::fprintf(out, "P6\n%d %d\n255\n", width, height) > 0 &&
                    std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    // fclose() stands first in the condition so that it runs even when a write has failed. Its own
    // result matters too, because buffered data may reach the disk only then.
    if (std::fclose(out) != 0 || !ok) fail(kExitFile, "cannot write " + path);
}

// PPM is written by this tool and PNG by the library, whose size argument counts samples, not
// bytes. Either way a failure ends in fail() with kExitFile.
void write_colour(const std::string &path, image_kind kind, const std::vector<float> &frame,
                  int32_t width, int32_t height, float min_m, float max_m) {
    if (kind == image_kind::ppm) {
        write_colour_ppm(path, frame, width, height, min_m, max_m);
    } else if (vexa_export_png_color(path.c_str(), frame.data(), static_cast<int32_t>(frame.size()),
                                     width, height, min_m, max_m) != 1) {
        fail(kExitFile, "cannot write " + path);
    }
}

// fmt holds the word from the command line; run_synth() turns it into plan.fmt, which is what the
// writing code looks at.
struct synth_options {
    std::string out;
    recording_plan plan;
    std::string fmt = "f32";
    bool force = false;
};

// Takes the options by non-const reference because it completes the plan. The size is printed and
// checked before the library starts and before the output is created, so a refused request leaves
// no file behind.
int run_synth(const global_options &g, synth_options &o) {
    // "f32" needs no branch, as it is the plan's default, and the option's validator admits no
    // other word.
    if (o.fmt == "u32") {
        o.plan.fmt = VEXA_FILE_FMT_U32;
    } else if (o.fmt == "u16") {
        o.plan.fmt = VEXA_FILE_FMT_U16;
    }
    const uint64_t bytes = planned_bytes(o.plan);
    std::printf("%s: %d frames of %d x %d, %s, %s\n", o.out.c_str(), o.plan.frames, o.plan.width,
                o.plan.height, fmt_name(o.plan.fmt), size_text(bytes).c_str());
    // Brings the size line out before the error message or a long write, even when stdout is
    // buffered.
    std::fflush(stdout);
    // Exactly 1 GiB is still allowed. At the default size and format 3,495 frames come to
    // 1,073,664,020 bytes and pass, while 3,496 frames need --force.
    if (bytes > kUnforcedBytes && !o.force)
        fail(kExitUsage, "that is " + size_text(bytes) + ", above 1 GiB: add --force to write it");
    const auto lib = start_library(g);
    write_recording(o.out, o.plan);
    return kExitOk;
}

struct cmap_options {
    std::string in;
    std::string out;
    double min_m = kDefaultMin_m;
    double max_m = kDefaultMax_m;
    int64_t frame = 0;
};

// Mistakes in the arguments are caught before the library starts or the recording is opened, so
// they end with the usage exit code even if the input is unreadable as well.
int run_cmap(const global_options &g, const cmap_options &o) {
    const auto kind = kind_of(o.out);
    if (!kind) fail(kExitUsage, "cmap writes .png or .ppm files, not '" + o.out + "'");
    // Written as a negated "less than" so that equal ends and NaN are refused too.
    if (!(o.min_m < o.max_m)) fail(kExitUsage, "--min must be below --max");
    const auto lib = start_library(g);
    recording_reader rec(o.in);
    // Frames count from 0, so the last one in an eight-frame recording is 7 and asking for 8 ends
    // here.
    if (!rec.read(o.frame)) fail(kExitFile, o.in + " has no frame " + std::to_string(o.frame));
    const auto min_m = static_cast<float>(o.min_m);
    const auto max_m = static_cast<float>(o.max_m);
    write_colour(o.out, *kind, rec.frame(), rec.width(), rec.height(), min_m, max_m);
    std::printf("%s: frame %" PRId64 " of %s, %d x %d, %.2f .. %.2f m\n", o.out.c_str(), o.frame,
                o.in.c_str(), rec.width(), rec.height(), o.min_m, o.max_m);
    return kExitOk;
}

// Runs the whole chain: write a recording, read it back from disk, colour each frame and add it to
// the statistics. The summary thus describes what was played back, not what was generated.
int run_demo(const global_options &g, const std::string &dir_text) {
    const std::filesystem::path dir = dir_text;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that already exists is not an error, and create_directories() returns false for
    // it, so ec is tested instead of the return value.
    if (ec) fail(kExitFile, "cannot create " + dir.string() + ": " + ec.message());

    // The log goes into the output directory, which therefore has to exist before the library
    // starts.
    const auto lib = start_library(g, (dir / "vexa.log").string());
    recording_plan plan;
    plan.frames = kDemoFrames;
    const std::string zq = (dir / "scene.zq").string();
    write_recording(zq, plan);

    recording_reader rec(zq);
    frame_stats stats;
    int32_t frames = 0;
    // Stops at the planned count or at the first frame that cannot be read, so frames ends as the
    // number played back and the check after the loop can tell a short recording from a complete
    // one.
    for (; frames < plan.frames && rec.read(frames); ++frames) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d.ppm", frames);
        write_colour_ppm((dir / name).string(), rec.frame(), rec.width(), rec.height(),
                         static_cast<float>(kDefaultMin_m), static_cast<float>(kDefaultMax_m));
        stats.add(rec.frame());
    }
    if (frames != plan.frames)
        fail(kExitFile, zq + " played back " + std::to_string(frames) + " of " +
                            std::to_string(plan.frames) + " frames");

    std::printf("vexa demo: %d frames of %d x %d in %s\n", frames, rec.width(), rec.height(),
                dir.c_str());
    // With ec passed, file_size() does not throw, so an error cannot cut the summary short. The
    // cast matches the type that %ju expects.
    std::printf("  recording  %s (%s, %ju bytes)\n", zq.c_str(), fmt_name(plan.fmt),
                static_cast<uintmax_t>(std::filesystem::file_size(zq, ec)));
    std::printf("  distance   min %.3f m, max %.3f m over %" PRId64 " pixels\n",
                static_cast<double>(stats.min_m), static_cast<double>(stats.max_m), stats.valid);
    std::printf("  markers    65.3 (low amplitude) %" PRId64 ", 65.4 %" PRId64
                ", 65.5 (saturated) %" PRId64 " pixels\n",
                stats.mark_low, stats.mark_mid, stats.mark_high);
    // The last index is one below the count: six frames end at frame_005.ppm.
    std::printf("  images     %s .. frame_%03d.ppm (%.1f .. %.1f m: near red, far blue)\n",
                (dir / "frame_000.ppm").c_str(), frames - 1, kDefaultMin_m, kDefaultMax_m);
    return kExitOk;
}

}  // namespace

// Registers synth, cmap and demo in the same deferred way as the device commands: parsing fills
// the shared option objects, and run starts the work later. Single values are checked by the
// options themselves, while rules that join several of them, such as --min below --max or the size
// limit, are left to the run functions.
void add_file_commands(CLI::App &app, const global_options &g, command_fn &run) {
    auto synth = std::make_shared<synth_options>();
    auto *s = app.add_subcommand(
        "synth",
        "write a synthetic distance recording: a tilted plane (1.2 .. 4 m) with a sphere (from "
        "0.3 m) crossing it and a few status-marked pixels (65.3, 65.5)");
    s->add_option("OUT", synth->out, "the recording to write (.zq)")->required();
    // The lower bound of 1 on these three options keeps the casts to unsigned in planned_bytes()
    // valid and the frame buffer non-empty.
    add_number(s, "--frames", synth->plan.frames, "frames (default 8)", 1, kMaxFrames);
    add_number(s, "--width", synth->plan.width, "pixels (default 320)", 1, kMaxSide);
    add_number(s, "--height", synth->plan.height, "pixels (default 240)", 1, kMaxSide);
    s->add_option("--fmt", synth->fmt, "sample format (default f32)")
        ->check(CLI::IsMember({"f32", "u32", "u16"}));
    s->add_flag("--force", synth->force, "write a file above 1 GiB");
    s->callback([&g, &run, synth] { run = [&g, synth] { return run_synth(g, *synth); }; });

    auto cmap = std::make_shared<cmap_options>();
    auto *c = app.add_subcommand(
        "cmap",
        "colour frame K of a distance recording into a PNG or PPM image (by OUT's extension), "
        "the palette spread over --min .. --max metres: near red, far blue; status pixels "
        "65.3 black, 65.4 pink, 65.5 violet");
    c->add_option("IN", cmap->in, "a distance recording (.zq)")->required();
    c->add_option("OUT", cmap->out, "the image to write: .png or .ppm")->required();
    add_real(c, "--min", cmap->min_m, "near end, metres (default 0.3)", -1e6, 1e6);
    add_real(c, "--max", cmap->max_m, "far end, metres (default 4)", -1e6, 1e6);
    add_number(c, "--frame", cmap->frame, "frame K, 0 first (default 0)", 0, kMaxFrames);
    c->callback([&g, &run, cmap] { run = [&g, cmap] { return run_cmap(g, *cmap); }; });

    auto demo_dir = std::make_shared<std::string>("vexa-demo");
    auto *d = app.add_subcommand("demo",
                                 "synthesise a recording into DIR, colour each frame to "
                                 "DIR/frame_NNN.ppm and print a summary");
    // DIR is not marked required, so when it is absent the string keeps the value it was created
    // with.
    d->add_option("DIR", *demo_dir, "output directory (default ./vexa-demo)");
    d->callback([&g, &run, demo_dir] { run = [&g, demo_dir] { return run_demo(g, *demo_dir); }; });
}

}  // namespace vexa_tool
