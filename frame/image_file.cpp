// Distance and gray image files: one text header line at offset 0, then frames of
// little-endian samples back to back, written and played back one call per frame on a
// descriptor the application owns.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "core/le_bytes.h"
#include "core/log.h"
#include "vexa.h"

namespace {

// Largest frame a header may announce or a save may write, in samples (256 MiB of F32).
// Anything above is a corrupt or hostile header, not a depth image.
constexpr int64_t kMaxFrameSamples = int64_t{64} << 20;
// The header line is looked for in the first bytes of a file only.
constexpr size_t kHeaderBytes = 256;

// Header of the last file a loader parsed, per file kind. Process-wide and unlocked: it is
// not tied to a descriptor, so one distance and one gray recording are played back at a
// time. A failed parse zeroes width and height, which stops playback until a good header.
struct header_memory {
    int32_t width;   // pixels
    int32_t height;  // pixels
    vexa_file_fmt fmt;
};
header_memory g_dist_header{};
header_memory g_gray_header{};

// Truncates toward zero into I; a NaN or a value whose truncation lies outside I becomes
// I's most negative value (so its stored low bits are 0). Never converts out of range.
template <class I>
I _trunc_or_min(double v) {
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());  // -2^(bits-1)
    constexpr double hi = -lo;                                                 // max + 1
    const double t = std::trunc(v);
    if (!(t >= lo && t < hi)) return std::numeric_limits<I>::min();
    return static_cast<I>(t);
}

// v x 1000 with 1000 as a single-precision constant and the product kept in double.
double _to_mm(float v) {
    return static_cast<double>(v) * static_cast<double>(1000.0f);
}

bool _is_dist_fmt(vexa_file_fmt fmt) {
    return fmt == VEXA_FILE_FMT_F32 || fmt == VEXA_FILE_FMT_U32 || fmt == VEXA_FILE_FMT_U16;
}

bool _is_gray_fmt(vexa_file_fmt fmt) {
    return fmt == VEXA_FILE_FMT_U16 || fmt == VEXA_FILE_FMT_U8;
}

const char *_fmt_token(vexa_file_fmt fmt) {
    switch (fmt) {
        case VEXA_FILE_FMT_F32:
            return "F32";
        case VEXA_FILE_FMT_U32:
            return "U32";
        case VEXA_FILE_FMT_U16:
            return "U16";
        default:
            return "U8";
    }
}

size_t _sample_bytes(vexa_file_fmt fmt) {
    switch (fmt) {
        case VEXA_FILE_FMT_F32:
        case VEXA_FILE_FMT_U32:
            return 4;
        case VEXA_FILE_FMT_U16:
            return 2;
        case VEXA_FILE_FMT_U8:
            return 1;
        default:
            return 0;
    }
}

bool _geometry_ok(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxFrameSamples;
}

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

// Encodes n samples of src into a fresh buffer of n x sample_bytes; null when memory is
// short. encode(out, byte_offset, value) writes one sample little-endian.
template <class Encode>
std::unique_ptr<uint8_t[]> _encode_samples(const float *src, size_t n, size_t sample_bytes,
                                           Encode encode) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n * sample_bytes]);
    if (!buf) return buf;
    const std::span<uint8_t> out(buf.get(), n * sample_bytes);
    for (size_t i = 0; i < n; ++i)
        encode(out, i * sample_bytes, src[i]);
    return buf;
}

std::unique_ptr<uint8_t[]> _encode_distance(vexa_file_fmt fmt, const float *src, size_t n) {
    switch (fmt) {
        case VEXA_FILE_FMT_F32:
            return _encode_samples(src, n, 4, [](std::span<uint8_t> out, size_t off, float v) {
                vexa::le::put_u32(out, off, std::bit_cast<uint32_t>(v));
            });
        case VEXA_FILE_FMT_U32:
            return _encode_samples(src, n, 4, [](std::span<uint8_t> out, size_t off, float v) {
                vexa::le::put_u32(out, off,
                                  static_cast<uint32_t>(_trunc_or_min<int64_t>(_to_mm(v))));
            });
        default:
            return _encode_samples(src, n, 2, [](std::span<uint8_t> out, size_t off, float v) {
                vexa::le::put_u16(out, off,
                                  static_cast<uint16_t>(_trunc_or_min<int32_t>(_to_mm(v))));
            });
    }
}

std::unique_ptr<uint8_t[]> _encode_gray(vexa_file_fmt fmt, const float *src, size_t n) {
    if (fmt == VEXA_FILE_FMT_U8) {
        return _encode_samples(src, n, 1, [](std::span<uint8_t> out, size_t off, float v) {
            out[off] = static_cast<uint8_t>(_trunc_or_min<int16_t>(static_cast<double>(v)));
        });
    }
    return _encode_samples(src, n, 2, [](std::span<uint8_t> out, size_t off, float v) {
        vexa::le::put_u16(out, off,
                          static_cast<uint16_t>(_trunc_or_min<int32_t>(static_cast<double>(v))));
    });
}

void _decode_distance(vexa_file_fmt fmt, std::span<const uint8_t> in, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (fmt) {
            case VEXA_FILE_FMT_F32:
                dst[i] = std::bit_cast<float>(vexa::le::get_u32(in, i * 4));
                break;
            case VEXA_FILE_FMT_U32:
                dst[i] = static_cast<float>(vexa::le::get_u32(in, i * 4)) / 1000.0f;
                break;
            default:
                dst[i] = static_cast<float>(vexa::le::get_u16(in, i * 2)) / 1000.0f;
                break;
        }
    }
}

void _decode_gray(vexa_file_fmt fmt, std::span<const uint8_t> in, float *dst, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = fmt == VEXA_FILE_FMT_U8 ? static_cast<float>(in[i])
                                         : static_cast<float>(vexa::le::get_u16(in, i * 2));
    }
}

bool _parse_dist_header(const char *text, header_memory *out) {
    int w = 0;
    int h = 0;
    if (std::sscanf(text, "ZQ_DIST,F32,%d,%d", &w, &h) == 2) {
        *out = {w, h, VEXA_FILE_FMT_F32};
    } else if (std::sscanf(text, "ZQ_DIST,U32,%d,%d", &w, &h) == 2) {
        *out = {w, h, VEXA_FILE_FMT_U32};
    } else if (std::sscanf(text, "ZQ_DIST,U16,%d,%d", &w, &h) == 2) {
        *out = {w, h, VEXA_FILE_FMT_U16};
    } else {
        return false;
    }
    return true;
}

bool _parse_gray_header(const char *text, header_memory *out) {
    int w = 0;
    int h = 0;
    if (std::sscanf(text, "ZQ_GRAY,U8,%d,%d", &w, &h) == 2) {
        *out = {w, h, VEXA_FILE_FMT_U8};
    } else if (std::sscanf(text, "ZQ_GRAY,U16,%d,%d", &w, &h) == 2) {
        *out = {w, h, VEXA_FILE_FMT_U16};
    } else {
        return false;
    }
    return true;
}

// What tells the two loaders apart.
struct file_kind {
    const char *fn_name;
    header_memory *mem;
    bool (*parse)(const char *text, header_memory *out);
    bool (*has_fmt)(vexa_file_fmt fmt);
    void (*decode)(vexa_file_fmt fmt, std::span<const uint8_t> in, float *dst, size_t n);
};

// At offset 0: parses the header line into the kind's memory and seeks to the first frame.
// A header naming no positive geometry, or a frame above kMaxFrameSamples, is refused like
// unreadable text, so no caller-visible allocation follows from a file's claim.
bool _load_header(int fd, const file_kind &kind) {
    char text[kHeaderBytes + 1];
    const ssize_t got = _read_full(fd, reinterpret_cast<uint8_t *>(text), kHeaderBytes);
    if (got <= 0) {
        ZQ_ERR("[%s] faile to load ZQ file header\n", kind.fn_name);
        return false;
    }
    const void *lf = std::memchr(text, '\n', static_cast<size_t>(got));
    const size_t hdr_len = lf != nullptr
                               ? static_cast<size_t>(static_cast<const char *>(lf) - text) + 1
                               : static_cast<size_t>(got);
    text[hdr_len] = '\0';

    header_memory parsed{};
    if (!kind.parse(text, &parsed) || !_geometry_ok(parsed.width, parsed.height) ||
        lseek(fd, static_cast<off_t>(hdr_len), SEEK_SET) < 0) {
        ZQ_ERR("[%s] faile to load ZQ file header\n", kind.fn_name);
        kind.mem->width = 0;
        kind.mem->height = 0;
        return false;
    }
    *kind.mem = parsed;
    return true;
}

int32_t _load_frame(int fd, float *dst, int32_t dst_len, int32_t *width_out, int32_t *height_out,
                    const file_kind &kind) {
    if (lseek(fd, 0, SEEK_CUR) == 0 && !_load_header(fd, kind)) return 0;

    const header_memory hdr = *kind.mem;
    if (hdr.width == 0 || hdr.height == 0) return 0;
    if (!kind.has_fmt(hdr.fmt)) return 0;

    // The memory only ever holds geometry that passed _geometry_ok, so this stays far
    // below the range of size_t and of the int the messages print.
    const size_t samples = static_cast<size_t>(hdr.width) * static_cast<size_t>(hdr.height);
    const size_t frame_bytes = samples * _sample_bytes(hdr.fmt);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[frame_bytes]);
    if (!buf) {
        ZQ_ERR("[%s] malloc failed!\n", kind.fn_name);
        return 0;
    }
    const ssize_t got = _read_full(fd, buf.get(), frame_bytes);
    if (got < 0 || static_cast<size_t>(got) < frame_bytes) {
        ZQ_ERR("[%s] read %d date failed: ret= %d\n", kind.fn_name, static_cast<int>(frame_bytes),
               static_cast<int>(got));
        return 0;
    }

    // The rest of a frame that does not fit dst is read and dropped, so the next call
    // still starts on a frame boundary.
    size_t count = 0;
    if (dst != nullptr && dst_len > 0) count = std::min(static_cast<size_t>(dst_len), samples);
    kind.decode(hdr.fmt, std::span<const uint8_t>(buf.get(), frame_bytes), dst, count);

    if (width_out != nullptr) *width_out = hdr.width;
    if (height_out != nullptr) *height_out = hdr.height;
    return static_cast<int32_t>(count);
}

// Writes the header line when the file is still empty (offset 0), then the samples.
// Both saves prepare the whole buffer first, so a failed allocation writes nothing.
bool _write_frame(int fd, const char *fn_name, const char *magic, vexa_file_fmt fmt, int32_t width,
                  int32_t height, const uint8_t *data, size_t bytes) {
    if (lseek(fd, 0, SEEK_CUR) == 0) {
        char line[kHeaderBytes];
        const int len = std::snprintf(line, sizeof line, "%s,%s,%d,%d\n", magic, _fmt_token(fmt),
                                      width, height);
        if (len < 0 || !_write_exact(fd, line, static_cast<size_t>(len))) {
            ZQ_ERR("[%s] faile to save %s header\n", fn_name, magic);
            return false;
        }
    }
    if (bytes > 0 && !_write_exact(fd, data, bytes)) {
        ZQ_ERR("[%s] faile to save %s %s data: %d bytes\n", fn_name, magic, _fmt_token(fmt),
               static_cast<int>(bytes));
        return false;
    }
    return true;
}

// What tells the two kinds of file apart when saving.
struct save_kind {
    const char *fn_name;  // log name of the public function
    const char *magic;    // first token of the header line
    const char *what;     // "distance" or "gray", as the wrong-format message says
    bool (*fmt_ok)(vexa_file_fmt fmt);
    std::unique_ptr<uint8_t[]> (*encode)(vexa_file_fmt fmt, const float *src, size_t n);
    // Distance saves write every whole frame of src; gray saves exactly one frame, or none
    // when src holds less than a frame, which keeps the frames already in the file aligned.
    bool all_frames;
};

const save_kind kDistSave{"vexa_frame_save_distance", "ZQ_DIST", "distance", _is_dist_fmt,
                          _encode_distance,           true};
const save_kind kGraySave{"vexa_frame_save_gray", "ZQ_GRAY",    "gray",
                          _is_gray_fmt,           _encode_gray, false};

int32_t _save_frames(int fd, const save_kind &kind, vexa_file_fmt fmt, const float *src,
                     int32_t src_len, int32_t width, int32_t height) {
    if (!kind.fmt_ok(fmt)) {
        ZQ_ERR("[%s] wrong %s save format: %d\n", kind.fn_name, kind.what, fmt);
        return 0;
    }
    if (!_geometry_ok(width, height)) {
        ZQ_ERR("[%s] wrong image size: %d x %d\n", kind.fn_name, width, height);
        return 0;
    }
    const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Less than one frame would be written as nothing at all with a success. Only src_len 0
    // asks for that: the header line of an empty file and no samples.
    if (src_len != 0 && (src == nullptr || src_len < 0 || static_cast<size_t>(src_len) < frame)) {
        ZQ_ERR("[%s] %d values are less than one %dx%d frame\n", kind.fn_name, src_len, width,
               height);
        return 0;
    }
    const size_t avail = (src != nullptr && src_len > 0) ? static_cast<size_t>(src_len) : 0;
    const size_t n = kind.all_frames ? avail / frame * frame : (avail >= frame ? frame : 0);

    const std::unique_ptr<uint8_t[]> buf = kind.encode(fmt, src, n);
    if (!buf) {
        ZQ_ERR("[%s] malloc failed!\n", kind.fn_name);
        return 0;
    }
    return _write_frame(fd, kind.fn_name, kind.magic, fmt, width, height, buf.get(),
                        n * _sample_bytes(fmt))
               ? 1
               : 0;
}

const file_kind kDistKind{"vexa_frame_load_distance", &g_dist_header, _parse_dist_header,
                          _is_dist_fmt, _decode_distance};
const file_kind kGrayKind{"vexa_frame_load_gray", &g_gray_header, _parse_gray_header, _is_gray_fmt,
                          _decode_gray};

}  // namespace

extern "C" {

int32_t vexa_frame_save_distance(int32_t fd, vexa_file_fmt fmt, const float *src, int32_t src_len,
                                 int32_t width, int32_t height) {
    return _save_frames(fd, kDistSave, fmt, src, src_len, width, height);
}

int32_t vexa_frame_save_gray(int32_t fd, vexa_file_fmt fmt, const float *src, int32_t src_len,
                             int32_t width, int32_t height) {
    return _save_frames(fd, kGraySave, fmt, src, src_len, width, height);
}

int32_t vexa_frame_load_distance(int32_t fd, float *dst, int32_t dst_len, int32_t *width_out,
                                 int32_t *height_out) {
    return _load_frame(fd, dst, dst_len, width_out, height_out, kDistKind);
}

int32_t vexa_frame_load_gray(int32_t fd, float *dst, int32_t dst_len, int32_t *width_out,
                             int32_t *height_out) {
    return _load_frame(fd, dst, dst_len, width_out, height_out, kGrayKind);
}

}  // extern "C"
