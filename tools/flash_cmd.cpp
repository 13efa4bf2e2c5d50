// SPDX-License-Identifier: Apache-2.0
// The vexa tool's flash commands over the public API: find and open the first camera, run
// the transfer with a progress display, and exit with a status that says what failed.
#include "flash_cmd.h"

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
#include "args.h"

namespace vexa_tool {

namespace {

constexpr uint32_t kChunkBytes = 1018;  // the camera takes images in chunks of this size
constexpr uint32_t kPieceBytes = 450;   // and hands stored data back in pieces of this size
constexpr int kBarWidth = 40;

int usage_error(const std::string &msg) {
    std::fprintf(stderr, "vexa: %s\n", msg.c_str());
    return kFlashExitUsage;
}

int failure(int status, const std::string &msg) {
    std::fprintf(stderr, "vexa: %s\n", msg.c_str());
    return status;
}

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

// The first camera found, open; closed again at the end of the command.
class first_camera {
public:
    // 0 when open, otherwise the exit status to end with (after the message).
    int open(const vexa::library &lib) {
        const std::vector<vexa::camera_place> found = lib.cameras();
        if (found.empty()) return failure(kFlashExitNoCamera, "no camera found");
        try {
            cam_.emplace(lib.open(found.front()));
        } catch (const vexa::error &) {
            // Asked on this thread right after the failed open, which left the note here.
            char advice[VEXA_ACCESS_ADVICE_BYTES];
            if (vexa_dev_open_denied(advice, static_cast<int32_t>(sizeof advice)) != 0)
                return failure(kFlashExitNoPermission, advice);
            return failure(kFlashExitOpen, "cannot open the camera");
        }
        const std::string_view product = cam_->product();
        std::printf("camera %.*s on bus %u port %u\n", static_cast<int>(product.size()),
                    product.data(), unsigned{cam_->bus()}, unsigned{cam_->port()});
        return 0;
    }

    // The flash transfers are not wrapped: they take the C record.
    vexa_device *get() { return cam_->native_handle(); }

private:
    std::optional<vexa::camera> cam_;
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

}  // namespace

int cmd_fw_upgrade(const std::vector<std::string> &words) {
    std::string err;
    const auto cl = cmdline::parse(words, {"type", "version"}, err);
    if (!cl) return usage_error(err);
    if (cl->positional().size() != 1)
        return usage_error("fw-upgrade wants one image file: fw-upgrade FILE --version V");
    std::string text;
    if (!cl->get_text("version", text)) return usage_error("fw-upgrade needs --version V");
    int32_t type = 0;
    int32_t version = 0;
    if (!cl->get_int("type", 0, 255, type, err) || !cl->get_int("version", 1, 65535, version, err))
        return usage_error(err);

    const std::string &file = cl->positional()[0];
    uintmax_t size = 0;
    if (!image_readable(file, size))
        return failure(kFlashExitFile, "cannot read a non-empty image from " + file);

    const vexa::library lib;
    first_camera cam;
    if (const int rc = cam.open(lib); rc != 0) return rc;
    std::printf("writing %s (%ju bytes) as type %d, version %d\n", file.c_str(), size, type,
                version);
    progress bar("chunks", kChunkBytes);
    vexa_flash_set_progress_cb(&progress::on_progress, &bar);
    const int32_t rc = vexa_firmware_upgrade(cam.get(), static_cast<uint8_t>(type),
                                             static_cast<uint16_t>(version), file.c_str());
    vexa_flash_set_progress_cb(nullptr, nullptr);
    bar.finish();
    if (rc != 1) return failure(kFlashExitTransfer, "the camera did not take the image");
    std::printf("done\n");
    return kFlashExitOk;
}

int cmd_data_read(const std::vector<std::string> &words) {
    std::string err;
    const auto cl = cmdline::parse(words, {"type"}, err);
    if (!cl) return usage_error(err);
    if (cl->positional().size() > 1) return usage_error("data-read wants at most one output file");
    int32_t type = 0;
    if (!cl->get_int("type", 0, 255, type, err)) return usage_error(err);
    const char *out = cl->positional().empty() ? nullptr : cl->positional()[0].c_str();
    const std::string shown = out != nullptr ? out : "calib.bin";
    if (!output_writable(shown)) return failure(kFlashExitFile, "cannot write " + shown);

    const vexa::library lib;
    first_camera cam;
    if (const int rc = cam.open(lib); rc != 0) return rc;
    std::printf("reading type %d into %s\n", type, shown.c_str());
    progress bar("pieces", kPieceBytes);
    vexa_flash_set_progress_cb(&progress::on_progress, &bar);
    const int32_t rc = vexa_data_upload(cam.get(), static_cast<uint8_t>(type), out);
    vexa_flash_set_progress_cb(nullptr, nullptr);
    bar.finish();
    if (rc != 1) return failure(kFlashExitTransfer, "reading the stored data failed");
    std::printf("done\n");
    return kFlashExitOk;
}

}  // namespace vexa_tool
