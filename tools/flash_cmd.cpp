// SPDX-License-Identifier: Apache-2.0
// The vexa tool's flash commands over the public API: fw-upgrade writes a firmware or data
// image into the camera's flash, data-read reads stored data back into a file; both show the
// transfer's progress and exit with a status that says what failed.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_access.h>
#include <vexa/vexa.hpp>
#include "cli.h"
#include "source.h"

namespace vexa_tool {

namespace {

constexpr uint32_t kChunkBytes = 1018;  // the camera takes images in chunks of this size
constexpr uint32_t kPieceBytes = 450;   // and hands stored data back in pieces of this size
constexpr int kBarWidth = 40;

// Progress of one transfer, counted in the camera's units (chunks or pieces). On a terminal
// a bar redrawn in place; otherwise a plain line at every tenth, so logs stay short.
class progress {
public:
    progress(const char *unit, uint32_t unit_bytes)
        : unit_(unit), unit_bytes_(unit_bytes), tty_(isatty(STDOUT_FILENO) == 1) {}

    static void on_progress(uint32_t done_bytes, uint32_t total_bytes, void *arg) {
        static_cast<progress *>(arg)->show(done_bytes, total_bytes);
    }

    // Ends the bar's line if the transfer stopped part way.
    void finish() {
        if (tty_ && open_line_) std::fputc('\n', stdout);
        open_line_ = false;
        std::fflush(stdout);
    }

private:
    void show(uint32_t done_bytes, uint32_t total_bytes) {
        if (total_bytes == 0) return;
        const uint32_t units = (total_bytes + unit_bytes_ - 1) / unit_bytes_;
        const uint32_t done = (done_bytes + unit_bytes_ - 1) / unit_bytes_;
        const auto tenth = static_cast<int>(uint64_t{done_bytes} * 10 / total_bytes);
        if (tty_) {
            const auto filled = static_cast<int>(uint64_t{done_bytes} * kBarWidth / total_bytes);
            std::printf("\r  [%-*.*s] %u/%u %s", kBarWidth, filled,
                        "########################################", done, units, unit_);
            open_line_ = true;
            if (done_bytes == total_bytes) finish();
            std::fflush(stdout);
        } else if (tenth != last_tenth_) {
            last_tenth_ = tenth;
            std::printf("  %u/%u %s (%d%%)\n", done, units, unit_, tenth * 10);
            std::fflush(stdout);
        }
    }

    const char *unit_;
    uint32_t unit_bytes_;
    bool tty_;
    bool open_line_ = false;
    int last_tenth_ = -1;
};

// An empty or unreadable image would only be refused by the library after the camera was
// opened; checking first gives the file its own exit status.
bool image_readable(const std::string &path, uintmax_t &size) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    size = std::filesystem::file_size(path, ec);
    return !ec && size > 0 && std::ifstream(path, std::ios::binary).good();
}

bool output_writable(const std::string &path) {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) && access(dir.c_str(), W_OK) == 0 &&
           !std::filesystem::is_directory(path, ec);
}

struct fw_options {
    source_options src;
    std::string file;
    uint8_t type = 0;
    std::optional<uint16_t> version;
};

void announce(const vexa::camera &cam, const source_options &src) {
    std::printf("%s\n", source_text(cam, src).c_str());
}

int run_fw_upgrade(const global_options &g, const fw_options &o) {
    uintmax_t size = 0;
    if (!image_readable(o.file, size))
        fail(kExitFile, "cannot read a non-empty image from " + o.file);
    camera_session s = open_session(g, o.src);
    announce(*s.cam, o.src);
    std::printf("writing %s (%ju bytes) as type %u, version %u (0x%04x)\n", o.file.c_str(), size,
                unsigned{o.type}, unsigned{*o.version}, unsigned{*o.version});
    progress bar("chunks", kChunkBytes);
    vexa_flash_set_progress_cb(&progress::on_progress, &bar);
    const int32_t rc =
        vexa_firmware_upgrade(s.cam->native_handle(), o.type, *o.version, o.file.c_str());
    vexa_flash_set_progress_cb(nullptr, nullptr);
    bar.finish();
    if (rc != 1) fail(kExitTransfer, "the camera did not take the image");
    std::printf("done\n");
    return kExitOk;
}

struct read_options {
    source_options src;
    std::string out = "calib.bin";
    uint8_t type = 0;
};

int run_data_read(const global_options &g, const read_options &o) {
    if (!output_writable(o.out)) fail(kExitFile, "cannot write " + o.out);
    camera_session s = open_session(g, o.src);
    announce(*s.cam, o.src);
    std::printf("reading type %u into %s\n", unsigned{o.type}, o.out.c_str());
    progress bar("pieces", kPieceBytes);
    vexa_flash_set_progress_cb(&progress::on_progress, &bar);
    const int32_t rc = vexa_data_upload(s.cam->native_handle(), o.type, o.out.c_str());
    vexa_flash_set_progress_cb(nullptr, nullptr);
    bar.finish();
    if (rc != 1) fail(kExitTransfer, "reading the stored data failed");
    std::printf("done\n");
    return kExitOk;
}

}  // namespace

void add_flash_commands(CLI::App &app, const global_options &g, command_fn &run) {
    auto fw = std::make_shared<fw_options>();
    auto *f = app.add_subcommand(
        "fw-upgrade",
        "write a firmware or data image into the camera's flash as data type T with version V "
        "(above the version the camera holds); type 0, firmware: the board resets, then the tool "
        "waits 20 s");
    f->add_option("FILE", fw->file, "the image")->required();
    add_number(f, "--version", fw->version, "version, 1 .. 65535", 1, 65535)
        ->type_name("V")
        ->required();
    add_number(f, "--type", fw->type, "data type (default 0, firmware)", 0, 255)->type_name("T");
    add_source_options(f, fw->src);
    f->callback([&g, &run, fw] { run = [&g, fw] { return run_fw_upgrade(g, *fw); }; });

    auto rd = std::make_shared<read_options>();
    auto *d = app.add_subcommand("data-read",
                                 "read the data stored under type T from the camera's flash");
    d->add_option("OUT", rd->out, "output file (default calib.bin)");
    add_number(d, "--type", rd->type, "data type (default 0)", 0, 255)->type_name("T");
    add_source_options(d, rd->src);
    d->callback([&g, &run, rd] { run = [&g, rd] { return run_data_read(g, *rd); }; });
}

}  // namespace vexa_tool
