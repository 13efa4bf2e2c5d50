// SPDX-License-Identifier: Apache-2.0
// Distance and gray image files: one text header line at offset 0, then frames of
// little-endian samples back to back, written and played back one call per frame on a
// descriptor the application owns.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include <vexa/vexa.h>
#include "core/log.h"
#include "frame/image_format.h"

namespace {

using vexa::zq::file_kind;
using vexa::zq::kHeaderBytes;

// Header of the last file a loader parsed, per file kind. Process-wide and unlocked: it is
// not tied to a descriptor, so one distance and one gray recording are played back at a
// time (the handle API of vexa_image_io.h keeps a header per open file instead). A failed
// parse zeroes width and height, which stops playback until a good header.
vexa::zq::header g_dist_header{};
vexa::zq::header g_gray_header{};

// One write; a short count is a failure the caller reports (no partial-write resumption,
// a recording with a torn frame is left as it is). Only an interrupted call is repeated.
bool _write_exact(int fd, const void *data, size_t len) {
    ssize_t ret;
    do {
        ret = write(fd, data, len);
    } while (ret < 0 && errno == EINTR);
    return ret >= 0 && static_cast<size_t>(ret) == len;
}

// Reads until len bytes, end of file or an error: pipes and sockets deliver short reads.
// Returns the bytes read, or -1 when an error came before any byte.
ssize_t _read_full(int fd, uint8_t *data, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t ret = read(fd, data + got, len - got);
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
        if (ret == 0) break;
        got += static_cast<size_t>(ret);
    }
    return static_cast<ssize_t>(got);
}

// What tells the two kinds of file apart in the public calls.
struct call_kind {
    file_kind kind;
    const char *load_name;  // log name of the loader
    const char *save_name;  // log name of the saver
    const char *what;       // "distance" or "gray", as the wrong-format message says
    vexa::zq::header *mem;  // the loader's header memory
    // Distance saves write every whole frame of src; gray saves exactly one frame, or none
    // when src holds less than a frame, which keeps the frames already in the file aligned.
    bool all_frames;
};

const call_kind kDistCalls{file_kind::distance,
                           "vexa_frame_load_distance",
                           "vexa_frame_save_distance",
                           "distance",
                           &g_dist_header,
                           true};
const call_kind kGrayCalls{file_kind::gray, "vexa_frame_load_gray", "vexa_frame_save_gray",
                           "gray",          &g_gray_header,         false};

// At offset 0: parses the header line into the kind's memory and seeks to the first frame.
// A header naming no positive geometry, or a frame above kMaxFrameSamples, is refused like
// unreadable text, so no caller-visible allocation follows from a file's claim.
bool _load_header(int fd, const call_kind &kind) {
    uint8_t first[kHeaderBytes];
    const ssize_t got = _read_full(fd, first, kHeaderBytes);
    if (got <= 0) {
        ZQ_ERR("[%s] faile to load ZQ file header\n", kind.load_name);
        return false;
    }
    vexa::zq::header parsed{};
    size_t line_len = 0;
    bool has_lf = false;
    if (!vexa::zq::parse_header(kind.kind,
                                std::span<const uint8_t>(first, static_cast<size_t>(got)), &parsed,
                                &line_len, &has_lf) ||
        lseek(fd, static_cast<off_t>(line_len), SEEK_SET) < 0) {
        ZQ_ERR("[%s] faile to load ZQ file header\n", kind.load_name);
        kind.mem->width = 0;
        kind.mem->height = 0;
        return false;
    }
    *kind.mem = parsed;
    return true;
}

int32_t _load_frame(int fd, float *dst, int32_t dst_len, int32_t *width_out, int32_t *height_out,
                    const call_kind &kind) {
    if (lseek(fd, 0, SEEK_CUR) == 0 && !_load_header(fd, kind)) return 0;

    const vexa::zq::header hdr = *kind.mem;
    if (hdr.width == 0 || hdr.height == 0) return 0;
    if (!vexa::zq::fmt_ok(kind.kind, hdr.fmt)) return 0;

    // The memory only ever holds geometry that passed geometry_ok, so this stays far
    // below the range of size_t and of the int the messages print.
    const size_t samples = static_cast<size_t>(hdr.width) * static_cast<size_t>(hdr.height);
    const size_t frame_bytes = samples * vexa::zq::sample_bytes(hdr.fmt);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[frame_bytes]);
    if (!buf) {
        ZQ_ERR("[%s] malloc failed!\n", kind.load_name);
        return 0;
    }
    const ssize_t got = _read_full(fd, buf.get(), frame_bytes);
    if (got == 0) {
        // Nothing after the last frame: the normal end of a playback, not a failure, so it
        // is reported below the error level. The result stays 0, which is how callers stop.
        ZQ_DBG("[%s] read %d date failed: ret= %d\n", kind.load_name, static_cast<int>(frame_bytes),
               0);
        return 0;
    }
    if (got < 0 || static_cast<size_t>(got) < frame_bytes) {
        ZQ_ERR("[%s] read %d date failed: ret= %d\n", kind.load_name, static_cast<int>(frame_bytes),
               static_cast<int>(got));
        return 0;
    }

    // The rest of a frame that does not fit dst is read and dropped, so the next call
    // still starts on a frame boundary.
    size_t count = 0;
    if (dst != nullptr && dst_len > 0) count = std::min(static_cast<size_t>(dst_len), samples);
    vexa::zq::decode(kind.kind, hdr.fmt, std::span<const uint8_t>(buf.get(), frame_bytes),
                     std::span<float>(dst, count));

    if (width_out != nullptr) *width_out = hdr.width;
    if (height_out != nullptr) *height_out = hdr.height;
    return static_cast<int32_t>(count);
}

// Writes the header line when the file is still empty (offset 0), then the samples.
// Both saves prepare the whole buffer first, so a failed allocation writes nothing.
bool _write_frame(int fd, const call_kind &kind, vexa_file_fmt fmt, int32_t width, int32_t height,
                  const uint8_t *data, size_t bytes) {
    const char *magic = vexa::zq::magic(kind.kind);
    if (lseek(fd, 0, SEEK_CUR) == 0) {
        char line[kHeaderBytes + 1];
        const size_t len = vexa::zq::format_header(kind.kind, fmt, width, height, line);
        if (len == 0 || !_write_exact(fd, line, len)) {
            ZQ_ERR("[%s] faile to save %s header\n", kind.save_name, magic);
            return false;
        }
    }
    if (bytes > 0 && !_write_exact(fd, data, bytes)) {
        ZQ_ERR("[%s] faile to save %s %s data: %d bytes\n", kind.save_name, magic,
               vexa::zq::fmt_token(fmt), static_cast<int>(bytes));
        return false;
    }
    return true;
}

int32_t _save_frames(int fd, const call_kind &kind, vexa_file_fmt fmt, const float *src,
                     int32_t src_len, int32_t width, int32_t height) {
    if (!vexa::zq::fmt_ok(kind.kind, fmt)) {
        ZQ_ERR("[%s] wrong %s save format: %d\n", kind.save_name, kind.what, fmt);
        return 0;
    }
    if (!vexa::zq::geometry_ok(width, height)) {
        ZQ_ERR("[%s] wrong image size: %d x %d\n", kind.save_name, width, height);
        return 0;
    }
    const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Less than one frame would be written as nothing at all with a success. Only src_len 0
    // asks for that: the header line of an empty file and no samples.
    if (src_len != 0 && (src == nullptr || src_len < 0 || static_cast<size_t>(src_len) < frame)) {
        ZQ_ERR("[%s] %d values are less than one %dx%d frame\n", kind.save_name, src_len, width,
               height);
        return 0;
    }
    const size_t avail = (src != nullptr && src_len > 0) ? static_cast<size_t>(src_len) : 0;
    const size_t n = kind.all_frames ? avail / frame * frame : (avail >= frame ? frame : 0);

    const size_t bytes = n * vexa::zq::sample_bytes(fmt);
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[bytes]);
    if (!buf) {
        ZQ_ERR("[%s] malloc failed!\n", kind.save_name);
        return 0;
    }
    vexa::zq::encode(kind.kind, fmt, std::span<const float>(src, n),
                     std::span<uint8_t>(buf.get(), bytes));
    return _write_frame(fd, kind, fmt, width, height, buf.get(), bytes) ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t vexa_frame_save_distance(int32_t fd, vexa_file_fmt fmt, const float *src, int32_t src_len,
                                 int32_t width, int32_t height) {
    return _save_frames(fd, kDistCalls, fmt, src, src_len, width, height);
}

int32_t vexa_frame_save_gray(int32_t fd, vexa_file_fmt fmt, const float *src, int32_t src_len,
                             int32_t width, int32_t height) {
    return _save_frames(fd, kGrayCalls, fmt, src, src_len, width, height);
}

int32_t vexa_frame_load_distance(int32_t fd, float *dst, int32_t dst_len, int32_t *width_out,
                                 int32_t *height_out) {
    return _load_frame(fd, dst, dst_len, width_out, height_out, kDistCalls);
}

int32_t vexa_frame_load_gray(int32_t fd, float *dst, int32_t dst_len, int32_t *width_out,
                             int32_t *height_out) {
    return _load_frame(fd, dst, dst_len, width_out, height_out, kGrayCalls);
}

}  // extern "C"
