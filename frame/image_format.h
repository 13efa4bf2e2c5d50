// SPDX-License-Identifier: Apache-2.0
// The ZQ image file layout, the one place that knows it: the header line, the sample formats
// of each kind of file and the sample encodings. The descriptor calls (image_file.cpp) and
// the handle API (image_io.cpp) both read and write files through it, byte for byte alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <vexa/vexa.h>

namespace vexa::zq {

enum class file_kind { distance, gray };

// Largest frame a header may announce or a save may write, in samples (256 MiB of F32).
// Anything above is a corrupt or hostile header, not a depth image.
inline constexpr int64_t kMaxFrameSamples = int64_t{64} << 20;

// The header line is looked for in the first bytes of a file only; a line formatted for
// saving always fits (two 32-bit numbers).
inline constexpr size_t kHeaderBytes = 256;

struct header {
    int32_t width;   // pixels
    int32_t height;  // pixels
    vexa_file_fmt fmt;
};

// "ZQ_DIST" or "ZQ_GRAY", the first token of the header line.
const char *magic(file_kind kind) noexcept;

// "F32", "U32", "U16" or "U8" (any other value gives "U8"; check fmt_ok first).
const char *fmt_token(vexa_file_fmt fmt) noexcept;

// Whether files of this kind store samples of fmt.
bool fmt_ok(file_kind kind, vexa_file_fmt fmt) noexcept;

// Bytes per sample of fmt, 0 for a value that names no format.
size_t sample_bytes(vexa_file_fmt fmt) noexcept;

// Width and height above 0 and a frame of at most kMaxFrameSamples.
bool geometry_ok(int64_t width, int64_t height) noexcept;

// Formats the header line of a file (text and line feed, no terminator counted) into line.
// Returns its length; fmt must be one of the kind's formats.
size_t format_header(file_kind kind, vexa_file_fmt fmt, int32_t width, int32_t height,
                     std::span<char, kHeaderBytes + 1> line) noexcept;

// The header line among the first bytes of a file (at most kHeaderBytes of them): the text
// through the first line feed, or all of first when there is none. Parsed with the
// formatted-input rules of the kind's patterns, tried in the order F32, U32, U16 (distance)
// or U8, U16 (gray); a match whose geometry fails geometry_ok is refused like unreadable
// text. On success fills out and *line_len (the offset of frame 0) and returns true; on
// failure leaves both alone. *line_has_lf tells whether the line ended in a line feed.
bool parse_header(file_kind kind, std::span<const uint8_t> first, header *out, size_t *line_len,
                  bool *line_has_lf) noexcept;

// Stores src.size() samples little-endian into out (src.size() x sample_bytes(fmt) bytes).
// Distances are metres in, millimetres in the integer formats; gray values are stored as
// they are. Values outside a sample's width wrap, a NaN or a value whose truncation leaves
// the intermediate integer is stored as 0. fmt must be one of the kind's formats.
void encode(file_kind kind, vexa_file_fmt fmt, std::span<const float> src,
            std::span<uint8_t> out) noexcept;

// Restores dst.size() samples from in (at least dst.size() x sample_bytes(fmt) bytes).
void decode(file_kind kind, vexa_file_fmt fmt, std::span<const uint8_t> in,
            std::span<float> dst) noexcept;

}  // namespace vexa::zq
