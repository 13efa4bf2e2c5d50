// SPDX-License-Identifier: Apache-2.0
// The ZQ image file layout: header line, sample formats and sample encodings.
#include "frame/image_format.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/le_bytes.h"

namespace vexa::zq {

namespace {

// Truncates toward zero into I; a NaN or a value whose truncation lies outside I becomes
// I's most negative value (so its stored low bits are 0). Never converts out of range.
template <class I>
I _trunc_or_min(double v) {
    // Both bounds are powers of two, which double holds exactly; int64_t's maximum it cannot hold,
    // so hi is exclusive. For int16_t they are -32768 and 32768.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());  // -2^(bits-1)
    constexpr double hi = -lo;                                                 // max + 1
    const double t = std::trunc(v);
    // Negated so that NaN, which fails both comparisons, takes this branch too. 32767.9 was
    // truncated to 32767 first and still fits int16_t.
    if (!(t >= lo && t < hi)) return std::numeric_limits<I>::min();
    return static_cast<I>(t);
}

// v x 1000 with 1000 as a single-precision constant and the product kept in double.
double _to_mm(float v) {
    // In double the product is exact. The float nearest 1.002 lies just below it and gives
    // 1001.99997, later truncated to 1001; a single-precision product would round to 1002.
    return static_cast<double>(v) * static_cast<double>(1000.0f);
}

// One pass over the samples per format, so the format is not decided per sample.
template <class Put>
void _put_each(std::span<const float> src, std::span<uint8_t> out, size_t width, Put put) {
    // src sets the count, so out must hold src.size() * width bytes, width being the bytes per
    // sample.
    for (size_t i = 0; i < src.size(); ++i)
        put(out, i * width, src[i]);
}

template <class Get>
void _get_each(std::span<const uint8_t> in, std::span<float> dst, size_t width, Get get) {
    // dst sets the count: a dst shorter than the frame takes the leading samples and the rest of
    // in is left unread.
    for (size_t i = 0; i < dst.size(); ++i)
        dst[i] = get(in, i * width);
}

void _encode_distance(vexa_file_fmt fmt, std::span<const float> src, std::span<uint8_t> out) {
    switch (fmt) {
        case VEXA_FILE_FMT_F32:
            _put_each(src, out, 4, [](std::span<uint8_t> o, size_t off, float v) {
                // The bits are stored unchanged, so NaN and negative distances survive.
                le::put_u32(o, off, std::bit_cast<uint32_t>(v));
            });
            break;
        case VEXA_FILE_FMT_U32:
            _put_each(src, out, 4, [](std::span<uint8_t> o, size_t off, float v) {
                // Goes through int64_t so that the whole uint32_t range is reachable. A negative
                // value wraps: -1 m is -1000 and is stored as 4294966296.
                le::put_u32(o, off, static_cast<uint32_t>(_trunc_or_min<int64_t>(_to_mm(v))));
            });
            break;
        default:
            _put_each(src, out, 2, [](std::span<uint8_t> o, size_t off, float v) {
                // Only the low 16 bits are kept, so 65536 mm and more wrap: 70 m is 70000 and is
                // stored as 4464.
                le::put_u16(o, off, static_cast<uint16_t>(_trunc_or_min<int32_t>(_to_mm(v))));
            });
            break;
    }
}

void _encode_gray(vexa_file_fmt fmt, std::span<const float> src, std::span<uint8_t> out) {
    if (fmt == VEXA_FILE_FMT_U8) {
        _put_each(src, out, 1, [](std::span<uint8_t> o, size_t off, float v) {
            // The low byte of an int16_t: 300 is stored as 44, while 40000 lies outside int16_t
            // and is stored as 0.
            o[off] = static_cast<uint8_t>(_trunc_or_min<int16_t>(static_cast<double>(v)));
        });
        return;
    }
    _put_each(src, out, 2, [](std::span<uint8_t> o, size_t off, float v) {
        le::put_u16(o, off, static_cast<uint16_t>(_trunc_or_min<int32_t>(static_cast<double>(v))));
    });
}

void _decode_distance(vexa_file_fmt fmt, std::span<const uint8_t> in, std::span<float> dst) {
    switch (fmt) {
        case VEXA_FILE_FMT_F32:
            _get_each(in, dst, 4, [](std::span<const uint8_t> b, size_t off) {
                return std::bit_cast<float>(le::get_u32(b, off));
            });
            break;
        case VEXA_FILE_FMT_U32:
            _get_each(in, dst, 4, [](std::span<const uint8_t> b, size_t off) {
                // Above 16777216 a float no longer holds each integer, so large millimetre counts
                // are rounded before the division.
                return static_cast<float>(le::get_u32(b, off)) / 1000.0f;
            });
            break;
        default:
            _get_each(in, dst, 2, [](std::span<const uint8_t> b, size_t off) {
                return static_cast<float>(le::get_u16(b, off)) / 1000.0f;
            });
            break;
    }
}

void _decode_gray(vexa_file_fmt fmt, std::span<const uint8_t> in, std::span<float> dst) {
    if (fmt == VEXA_FILE_FMT_U8) {
        _get_each(in, dst, 1, [](std::span<const uint8_t> b, size_t off) {
            return static_cast<float>(b[off]);
        });
        return;
    }
    _get_each(in, dst, 2, [](std::span<const uint8_t> b, size_t off) {
        return static_cast<float>(le::get_u16(b, off));
    });
}

// The format of the first of the kind's patterns that yields both numbers, -1 when none
// does. Literal patterns, so the compiler checks them against the arguments.
vexa_file_fmt _match(file_kind kind, const char *text, int *w, int *h) {
    if (kind == file_kind::distance) {
        // A wrong format token stops the scan before any number, so w and h are untouched for the
        // next pattern. Text after the second number is ignored.
        if (std::sscanf(text, "ZQ_DIST,F32,%d,%d", w, h) == 2) return VEXA_FILE_FMT_F32;
        if (std::sscanf(text, "ZQ_DIST,U32,%d,%d", w, h) == 2) return VEXA_FILE_FMT_U32;
        if (std::sscanf(text, "ZQ_DIST,U16,%d,%d", w, h) == 2) return VEXA_FILE_FMT_U16;
        return -1;
    }
    if (std::sscanf(text, "ZQ_GRAY,U8,%d,%d", w, h) == 2) return VEXA_FILE_FMT_U8;
    if (std::sscanf(text, "ZQ_GRAY,U16,%d,%d", w, h) == 2) return VEXA_FILE_FMT_U16;
    return -1;
}

}  // namespace

const char *magic(file_kind kind) noexcept {
    return kind == file_kind::distance ? "ZQ_DIST" : "ZQ_GRAY";
}

// An unknown format is named U8 as well, so callers check fmt_ok first.
const char *fmt_token(vexa_file_fmt fmt) noexcept {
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

bool fmt_ok(file_kind kind, vexa_file_fmt fmt) noexcept {
    if (kind == file_kind::distance)
        return fmt == VEXA_FILE_FMT_F32 || fmt == VEXA_FILE_FMT_U32 || fmt == VEXA_FILE_FMT_U16;
    return fmt == VEXA_FILE_FMT_U16 || fmt == VEXA_FILE_FMT_U8;
}

size_t sample_bytes(vexa_file_fmt fmt) noexcept {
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

// The signs are tested first, since two negative sides have a positive product. In int64_t the
// product of two int32_t sides cannot overflow.
bool geometry_ok(int64_t width, int64_t height) noexcept {
    return width > 0 && height > 0 && width * height <= kMaxFrameSamples;
}

size_t format_header(file_kind kind, vexa_file_fmt fmt, int32_t width, int32_t height,
                     std::span<char, kHeaderBytes + 1> line) noexcept {
    const int len = std::snprintf(line.data(), line.size(), "%s,%s,%d,%d\n", magic(kind),
                                  fmt_token(fmt), width, height);
    // The count leaves out the terminating NUL: ZQ_DIST,F32,640,480 and its line feed are 20
    // bytes. An error becomes 0, which _write_frame treats as a failure.
    return len > 0 ? static_cast<size_t>(len) : 0;
}

bool parse_header(file_kind kind, std::span<const uint8_t> first, header *out, size_t *line_len,
                  bool *line_has_lf) noexcept {
    // Keeps the copy within text and leaves room for the NUL that sscanf needs.
    if (first.size() > kHeaderBytes) first = first.first(kHeaderBytes);
    char text[kHeaderBytes + 1];
    // The input may run past the header into samples, so the first line feed ends the line. Its
    // length includes that byte and is thus the offset of the first sample; without a line feed
    // all the input counts.
    const void *lf = std::memchr(first.data(), '\n', first.size());
    const size_t len =
        lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - first.data()) + 1
                      : first.size();
    std::memcpy(text, first.data(), len);
    text[len] = '\0';

    int w = 0;
    int h = 0;
    const vexa_file_fmt fmt = _match(kind, text, &w, &h);
    // sscanf accepts zero and negative sides, so they are refused here. On failure the three
    // outputs are left untouched.
    if (fmt < 0 || !geometry_ok(w, h)) return false;
    *out = {w, h, fmt};
    *line_len = len;
    *line_has_lf = lf != nullptr;
    return true;
}

void encode(file_kind kind, vexa_file_fmt fmt, std::span<const float> src,
            std::span<uint8_t> out) noexcept {
    // The helpers' last branch takes whatever format was not named before it, so fmt must have
    // passed fmt_ok for this kind. out needs src.size() * sample_bytes(fmt) bytes.
    if (kind == file_kind::distance) {
        _encode_distance(fmt, src, out);
    } else {
        _encode_gray(fmt, src, out);
    }
}

// An empty dst decodes nothing, which is how _load_frame skips a frame for a caller without a
// buffer.
void decode(file_kind kind, vexa_file_fmt fmt, std::span<const uint8_t> in,
            std::span<float> dst) noexcept {
    if (kind == file_kind::distance) {
        _decode_distance(fmt, in, dst);
    } else {
        _decode_gray(fmt, in, dst);
    }
}

}  // namespace vexa::zq
