// SPDX-License-Identifier: Apache-2.0
// The recording file (docs/recording-format.md): its constants, the chunk writer the
// recorder uses, and the reader behind the playback, the metadata query and the fuzz target.
// Every field is written and read one by one, little-endian; every length read from a file
// is checked against what remains before it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vexa/vexa_ll.h>
#include <vexa/vexa_record.h>
#include <vexa/vexa_stream.h>

namespace vexa::rec {

inline constexpr std::array<uint8_t, 8> kMagic = {'V', 'E', 'X', 'A', 'R', 'E', 'C', 0x1A};
inline constexpr uint16_t kVersion = VEXA_REC_FORMAT_VERSION;
inline constexpr size_t kFileHeaderBytes = 16;  // magic, version, header bytes, flags
inline constexpr size_t kChunkHeadBytes = 8;    // type, payload length
inline constexpr size_t kChunkCrcBytes = 4;
inline constexpr size_t kChunkFrame = kChunkHeadBytes + kChunkCrcBytes;  // around a payload
// No chunk payload is larger: a length above it is damage, not data.
inline constexpr uint32_t kMaxChunkBytes = 256u << 20;
// No frame is larger (the deframer's frame-length limit).
inline constexpr uint32_t kMaxFrameBytes = 0x7FFFFFF;
inline constexpr size_t kFrameFixedBytes = 40;  // FRAM payload before the frame bytes
inline constexpr size_t kEventFixedBytes = 16;  // EVNT payload before the kind's body
inline constexpr size_t kHeadBytes = 124;       // HEAD payload
inline constexpr size_t kEndBytes = 12;         // END payload
inline constexpr size_t kFilterEntryBytes = 12;
inline constexpr size_t kMaxFilterArg = 4;

constexpr uint32_t fourcc(const char (&t)[5]) noexcept {
    return uint32_t{static_cast<uint8_t>(t[0])} | uint32_t{static_cast<uint8_t>(t[1])} << 8 |
           uint32_t{static_cast<uint8_t>(t[2])} << 16 | uint32_t{static_cast<uint8_t>(t[3])} << 24;
}
inline constexpr uint32_t kTypeHead = fourcc("HEAD");
inline constexpr uint32_t kTypeParams = fourcc("PARM");
inline constexpr uint32_t kTypeRegs = fourcc("REGS");
inline constexpr uint32_t kTypeFilters = fourcc("FILT");
inline constexpr uint32_t kTypeFile = fourcc("FILE");
inline constexpr uint32_t kTypeFrame = fourcc("FRAM");
inline constexpr uint32_t kTypeEvent = fourcc("EVNT");
inline constexpr uint32_t kTypeIndex = fourcc("INDX");
inline constexpr uint32_t kTypeEnd = fourcc("END ");

enum class encoding : uint8_t { raw = 0, zstd = 1 };
enum class event_kind : uint8_t { param_set = 1, reg_write = 2, reset = 3, filter = 4 };
enum class file_role : uint8_t { drnu_param = 1, drnu_images = 2, lens = 3 };

// CRC-32 of a chunk: zlib's crc32 over the type and length bytes, then the payload.
uint32_t chunk_crc(uint32_t type, std::span<const uint8_t> payload) noexcept;

// Whether two frame descriptions are the same (field by field).
bool same_raw(const zq_raw_frame_info &a, const zq_raw_frame_info &b) noexcept;

// ---- contents ----

struct head_info {
    uint32_t flags = 0;
    uint64_t start_real_ns = 0;  // wall clock, ns since 1970
    uint64_t start_mono_ns = 0;  // CLOCK_MONOTONIC at the start
    char product[32] = {};
    char param2_text[32] = {};
    uint8_t param5_raw[32] = {};
    uint16_t version[4] = {};
};

using param_item = std::array<uint8_t, VEXA_PARAM_ITEM_BYTES>;

struct reg_block {
    uint8_t target = 0;
    uint32_t base = 0;
    std::vector<uint32_t> values;
};

struct filter_setting {
    int32_t id = 0;
    uint8_t enabled = 0;
    uint8_t arg_len = 0;
    std::array<uint8_t, kMaxFilterArg> arg{};
};

struct calib_file {
    file_role role = file_role::drnu_param;
    std::string name;  // a plain file name: no folder, never "." or ".."
    std::vector<uint8_t> data;
};

struct event {
    uint64_t time_ns = 0;       // CLOCK_MONOTONIC
    uint32_t before_frame = 0;  // the number of frames recorded before it
    event_kind kind = event_kind::param_set;
    uint8_t result = 0;
    std::vector<uint8_t> body;  // kind-specific, as in the file
};

struct frame_ref {
    uint64_t offset = 0;  // of the FRAM chunk
    uint64_t time_ns = 0;
};

// ---- writer ----

// Appends chunks to a byte buffer; the recorder writes the buffer out.
class chunk_builder {
public:
    void begin(uint32_t type);
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void raw(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // resize value-initialises the new bytes to 0; insert(end, n, 0) trips a false
    // -Warray-bounds of GCC 12 at -O3, which breaks Release builds with warnings as errors.
    void zeros(size_t n) { bytes_.resize(bytes_.size() + n); }
    // Fills in the length and appends the CRC of the chunk begun last.
    void end();
    std::vector<uint8_t> &bytes() { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

void put_file_header(chunk_builder &b);
void put_head(chunk_builder &b, const head_info &h);
void put_params(chunk_builder &b, const std::vector<param_item> &items);
void put_regs(chunk_builder &b, const reg_block &r);
void put_filters(chunk_builder &b, const std::vector<filter_setting> &f);
void put_file(chunk_builder &b, const calib_file &f);
void put_event(chunk_builder &b, const event &e);
// The frame chunk's fixed part and, when it is one piece, the stored bytes; the frame chunk
// is written as header + fixed + data + CRC by the recorder so that its bytes are not copied.
void put_frame_fixed(std::vector<uint8_t> &out, uint32_t number, uint64_t time_ns,
                     const zq_raw_frame_info &raw, encoding enc, uint32_t raw_len);
void put_index(chunk_builder &b, const std::vector<frame_ref> &frames,
               const std::vector<uint64_t> &events);
void put_end(chunk_builder &b, uint64_t index_offset, uint32_t frames);

// ---- reader ----

// A recording's directory, read at open. Frames stay in the file; everything else is here.
struct recording {
    uint16_t version = 0;
    uint64_t file_bytes = 0;
    uint64_t lost_bytes = 0;  // after the last whole chunk
    uint32_t bad_chunks = 0;  // skipped for a bad CRC or an unreadable body
    bool indexed = false;     // the index at the end was used
    bool have_head = false;
    head_info head;
    std::vector<param_item> params;
    std::vector<reg_block> regs;
    std::vector<filter_setting> filters;
    std::vector<calib_file> files;
    std::vector<event> events;  // in file order (= time order)
    std::vector<frame_ref> frames;
    // First frame's description (for the metadata), when there is a frame.
    zq_raw_frame_info first_raw{};
    bool compressed = false;
};

// One decoded frame.
struct frame_data {
    uint32_t number = 0;
    uint64_t time_ns = 0;
    zq_raw_frame_info raw{};
    std::vector<uint8_t> bytes;
};

// Reads a recording from an open file descriptor (not taken over). Frames are read on
// demand with read_frame; the descriptor must stay open until then. pread only, so one
// reader may read frames while nothing else moves a file offset.
class reader {
public:
    explicit reader(int fd) : fd_(fd) {}
    // Reads the directory; false with the reason in *why (the file is refused). A cut file,
    // bad chunks or a missing index are not refusals: see the recording's counters.
    bool open(recording &out, std::string *why);
    // Reads frame chunk ref; false (WRN logged under who) for a bad CRC or an unreadable
    // or undecodable frame.
    bool read_frame(const frame_ref &ref, frame_data &out, const char *who) const;

private:
    bool read_at(uint64_t offset, void *dst, size_t n) const;
    bool read_chunk(uint64_t offset, uint64_t limit, uint32_t &type, std::vector<uint8_t> &payload,
                    bool &crc_ok) const;
    bool use_index(recording &out, uint64_t limit);
    void scan(recording &out, uint64_t from, uint64_t limit, bool frames_and_events);
    bool take_chunk(recording &out, uint32_t type, std::span<const uint8_t> payload,
                    uint64_t offset);
    int fd_;
};

// Decodes a frame chunk payload (already CRC-checked). False when it is malformed.
bool parse_frame(std::span<const uint8_t> payload, frame_data &out, bool &compressed_out);

// Fills info from an opened directory.
void fill_info(const recording &r, vexa_rec_info &info);

// Reads a recording at path into out. False (ERR logged under who) when it cannot be opened
// or is refused.
bool read_directory(const char *path, recording &out, const char *who);

}  // namespace vexa::rec
