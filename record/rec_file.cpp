// SPDX-License-Identifier: Apache-2.0
// The recording file: chunk writing, and the reader that opens whole, cut or damaged files.
#include "record/rec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/le_bytes.h"
#include "core/log.h"

namespace vexa::rec {

namespace {

// Reads fields one by one from a payload; every read past the end fails the cursor (and
// yields 0) instead of reading out of bounds.
class cursor {
public:
    explicit cursor(std::span<const uint8_t> b) : b_(b) {}
    // Failure sticks, so a caller can read a run of fields and check once at the end. Values read
    // before that check mean nothing until this returns true.
    bool ok() const { return ok_; }
    // Cannot wrap below zero, because at_ only moves forward after need() has agreed or straight
    // to the end in rest().
    size_t left() const { return b_.size() - at_; }
    // Once the cursor has failed, later requests fail too, even for fewer bytes than remain.
    // Without that, a short u16 after a failed u32 could succeed on misaligned data.
    bool need(size_t n) {
        if (!ok_ || left() < n) ok_ = false;
        return ok_;
    }
    uint8_t u8() { return need(1) ? b_[at_++] : 0; }
    uint16_t u16() {
        if (!need(2)) return 0;
        const uint16_t v = le::get_u16(b_, at_);
        at_ += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        const uint32_t v = le::get_u32(b_, at_);
        at_ += 4;
        return v;
    }
    // The low half comes first, and the two reads stand in separate statements to fix their order.
    // With 6 bytes left the low half is read and the high half fails, so the result can be
    // non-zero; ok() is what tells.
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | uint64_t{u32()} << 32;
    }
    // On failure dst is left as it was, so targets that start zeroed stay zeroed.
    void bytes(void *dst, size_t n) {
        if (!need(n)) return;
        std::memcpy(dst, b_.data() + at_, n);
        at_ += n;
    }
    // Takes whatever is left and does not look at ok_, so callers check ok() or need() before
    // relying on the result.
    std::span<const uint8_t> rest() {
        auto r = b_.subspan(at_);
        at_ = b_.size();
        return r;
    }
    void skip(size_t n) {
        if (need(n)) at_ += n;
    }

private:
    // A view, not a copy: the payload buffer must outlive the cursor and any span that rest()
    // hands out.
    std::span<const uint8_t> b_;
    // Next byte to read; never beyond b_.size().
    size_t at_ = 0;
    // Goes from true to false once and is never set back.
    bool ok_ = true;
};

// scan() ends its walk at a type that is not listed here, so a new chunk type has to be added to
// this list as well as to take_chunk().
bool _known_type(uint32_t t) {
    return t == kTypeHead || t == kTypeParams || t == kTypeRegs || t == kTypeFilters ||
           t == kTypeFile || t == kTypeFrame || t == kTypeEvent || t == kTypeIndex || t == kTypeEnd;
}

// Both slash kinds are refused so that the name cannot carry a folder. An embedded NUL is refused
// because a C string call would see a shorter name than the one checked here.
bool _plain_name(const std::string &n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\\') == std::string::npos && n.find('\0') == std::string::npos;
}

// Consumes 20 bytes in the order _put_raw_info() writes them; the two must change together. Errors
// are not reported here: the caller checks the cursor afterwards.
void _get_raw_info(cursor &c, zq_raw_frame_info &r) {
    r.frlen = c.u32();
    r.fridx = c.u16();
    r.frfmt = c.u16();
    r.width = c.u16();
    r.height = c.u16();
    // Stored as its 16-bit pattern; the cast brings the sign back, so 0xFFFF reads as -1.
    r.sensor_temp = static_cast<int16_t>(c.u16());
    r.ib_temp = c.u16();
    r.extra = c.u32();
}

// Appends 20 bytes field by field, so neither the struct's padding nor the machine's byte order
// reaches the file.
void _put_raw_info(std::vector<uint8_t> &o, const zq_raw_frame_info &r) {
    const auto put16 = [&o](uint16_t v) {
        o.push_back(static_cast<uint8_t>(v));
        o.push_back(static_cast<uint8_t>(v >> 8));
    };
    // The low half goes first, so 0x01020304 is stored as 04 03 02 01.
    const auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v));
        put16(static_cast<uint16_t>(v >> 16));
    };
    put32(r.frlen);
    put16(r.fridx);
    put16(r.frfmt);
    put16(r.width);
    put16(r.height);
    put16(static_cast<uint16_t>(r.sensor_temp));
    put16(r.ib_temp);
    put32(r.extra);
}

}  // namespace

// Covers the type and length as well as the payload, so a flipped bit in the chunk head also shows
// up as a CRC mismatch.
uint32_t chunk_crc(uint32_t type, std::span<const uint8_t> payload) noexcept {
    uint8_t head[kChunkHeadBytes];
    le::put_u32(head, 0, type);
    le::put_u32(head, 4, static_cast<uint32_t>(payload.size()));
    // The head is summed first and the payload continues from that value. An empty payload must
    // not be handed on, because zlib answers a null buffer with the initial value, which would
    // drop the sum over the head.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, head, sizeof head);
    // zlib takes lengths as uInt: a payload is at most kMaxChunkBytes, well inside it.
    if (!payload.empty()) crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    return static_cast<uint32_t>(crc);
}

// The frame index counts too, so two frames that differ only in fridx are not the same. Padding
// bytes play no part, as they could in a memcmp.
bool same_raw(const zq_raw_frame_info &a, const zq_raw_frame_info &b) noexcept {
    return a.frlen == b.frlen && a.fridx == b.fridx && a.frfmt == b.frfmt && a.width == b.width &&
           a.height == b.height && a.sensor_temp == b.sensor_temp && a.ib_temp == b.ib_temp &&
           a.extra == b.extra;
}

// ---- writer ----

void chunk_builder::begin(uint32_t type) {
    // Remembers where this chunk starts for end(). There is one start_ only, so chunks cannot be
    // nested: each begin() needs its end() before the next begin().
    start_ = bytes_.size();
    u32(type);
    // Placeholder for the payload length, which end() overwrites once it is known.
    u32(0);
}

void chunk_builder::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void chunk_builder::u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
}

void chunk_builder::u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
}

void chunk_builder::end() {
    // Everything after the 8-byte head is payload. For an END chunk begun at offset 100 the buffer
    // has grown to 120 bytes, so the length is 120 - 100 - 8 = 12.
    const size_t len = bytes_.size() - start_ - kChunkHeadBytes;
    // The length has to be in place before anything is written out, and the CRC is appended last
    // because it covers the finished payload and is not counted in the length.
    le::put_u32(std::span<uint8_t>(bytes_), start_ + 4, static_cast<uint32_t>(len));
    const uint32_t type = le::get_u32(bytes_, start_);
    u32(chunk_crc(type, std::span<const uint8_t>(bytes_).subspan(start_ + kChunkHeadBytes, len)));
}

// Writes 8 + 2 + 2 + 4 = 16 bytes, which is kFileHeaderBytes. This is not a chunk: it has no type,
// length or CRC, and reader::open() checks it by itself.
void put_file_header(chunk_builder &b) {
    b.raw(kMagic);
    b.u16(kVersion);
    b.u16(static_cast<uint16_t>(kFileHeaderBytes));
    b.u32(0);
}

// The payload is 4 + 8 + 8 + 32 + 32 + 32 + 8 = 124 bytes. take_chunk() reads the fields back in
// this same order, with nothing in the file to name them.
void put_head(chunk_builder &b, const head_info &h) {
    b.begin(kTypeHead);
    b.u32(h.flags);
    b.u64(h.start_real_ns);
    b.u64(h.start_mono_ns);
    b.raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(h.product), 32));
    b.raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(h.param2_text), 32));
    b.raw(h.param5_raw);
    for (uint16_t v : h.version)
        b.u16(v);
    b.end();
}

void put_params(chunk_builder &b, const std::vector<param_item> &items) {
    b.begin(kTypeParams);
    b.u32(static_cast<uint32_t>(items.size()));
    for (const param_item &i : items)
        b.raw(i);
    b.end();
}

void put_regs(chunk_builder &b, const reg_block &r) {
    b.begin(kTypeRegs);
    b.u8(r.target);
    // Pads the one-byte target to four bytes; take_chunk() skips the same three.
    b.zeros(3);
    b.u32(r.base);
    b.u32(static_cast<uint32_t>(r.values.size()));
    for (uint32_t v : r.values)
        b.u32(v);
    b.end();
}

// Each entry takes 4 + 1 + 1 + 2 + 4 = 12 bytes, matching kFilterEntryBytes. All argument bytes
// are stored whatever arg_len says, which keeps the entries the same size.
void put_filters(chunk_builder &b, const std::vector<filter_setting> &f) {
    b.begin(kTypeFilters);
    b.u32(static_cast<uint32_t>(f.size()));
    for (const filter_setting &s : f) {
        b.u32(static_cast<uint32_t>(s.id));
        b.u8(s.enabled);
        b.u8(s.arg_len);
        b.u16(0);
        b.raw(s.arg);
    }
    b.end();
}

// Only the name carries a length. The data runs to the end of the payload, so it must stay the
// last field.
void put_file(chunk_builder &b, const calib_file &f) {
    b.begin(kTypeFile);
    b.u8(static_cast<uint8_t>(f.role));
    b.u8(0);
    b.u16(static_cast<uint16_t>(f.name.size()));
    b.raw(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(f.name.data()), f.name.size()));
    b.raw(f.data);
    b.end();
}

// The fixed part is 8 + 4 + 1 + 1 + 2 = 16 bytes; the body takes the rest of the payload and its
// size follows from the chunk length.
void put_event(chunk_builder &b, const event &e) {
    b.begin(kTypeEvent);
    b.u64(e.time_ns);
    b.u32(e.before_frame);
    b.u8(static_cast<uint8_t>(e.kind));
    b.u8(e.result);
    b.u16(0);
    b.raw(e.body);
    b.end();
}

void put_frame_fixed(std::vector<uint8_t> &out, uint32_t number, uint64_t time_ns,
                     const zq_raw_frame_info &raw, encoding enc, uint32_t raw_len) {
    // Used without begin(), so the builder only serialises fields and adds no chunk head.
    chunk_builder b;
    b.u32(number);
    b.u64(time_ns);
    // Replaces what out held before, so the caller can reuse one vector for frame after frame.
    out = std::move(b.bytes());
    _put_raw_info(out, raw);
    // The fixed part adds up to 4 + 8 + 20 + 1 + 3 + 4 = 40 bytes, which use_index() and
    // parse_frame() count on.
    out.push_back(static_cast<uint8_t>(enc));
    out.insert(out.end(), 3, 0);
    // raw_len is the size of the frame before compression, low byte first. The stored size is not
    // written, as it follows from the chunk length.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(raw_len >> (8 * i)));
}

// Frame entries take 16 bytes and event entries 8, after two 4-byte counts: 2 frames and 1 event
// give 8 + 32 + 8 = 48 bytes. use_index() demands exactly this size.
void put_index(chunk_builder &b, const std::vector<frame_ref> &frames,
               const std::vector<uint64_t> &events) {
    b.begin(kTypeIndex);
    b.u32(static_cast<uint32_t>(frames.size()));
    b.u32(static_cast<uint32_t>(events.size()));
    for (const frame_ref &f : frames) {
        b.u64(f.offset);
        b.u64(f.time_ns);
    }
    for (uint64_t off : events)
        b.u64(off);
    b.end();
}

// Must be the last chunk, directly after the index: use_index() looks for it at a fixed distance
// from the end of the file.
void put_end(chunk_builder &b, uint64_t index_offset, uint32_t frames) {
    b.begin(kTypeEnd);
    b.u64(index_offset);
    b.u32(frames);
    b.end();
}

// ---- reader ----

bool parse_frame(std::span<const uint8_t> payload, frame_data &out, bool &compressed_out) {
    cursor c(payload);
    out.number = c.u32();
    out.time_ns = c.u64();
    _get_raw_info(c, out.raw);
    const auto enc = static_cast<encoding>(c.u8());
    c.skip(3);
    const uint32_t raw_len = c.u32();
    // Caps the size before any memory is taken for it, so a wild length cannot cause a huge
    // allocation.
    if (!c.ok() || raw_len > kMaxFrameBytes) return false;
    const std::span<const uint8_t> stored = c.rest();
    compressed_out = enc == encoding::zstd;
    if (enc == encoding::raw) {
        if (stored.size() != raw_len) return false;
        out.bytes.assign(stored.begin(), stored.end());
        return true;
    }
    if (enc != encoding::zstd) return false;
    // The size in the zstd header must agree with raw_len. The library's codes for an unknown size
    // and for an error are near the top of the 64-bit range, far above kMaxFrameBytes, so the one
    // comparison rejects them as well.
    const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (size != raw_len) return false;
    try {
        out.bytes.resize(raw_len);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // raw_len is also the output capacity, so decompression cannot write past the buffer; a frame
    // that unpacks to less is refused by the size check.
    const size_t got = ZSTD_decompress(out.bytes.data(), raw_len, stored.data(), stored.size());
    return ZSTD_isError(got) == 0 && got == raw_len;
}

// pread may deliver fewer bytes than asked, so this loops until all have arrived. End of file
// counts as failure, and n = 0 succeeds without a read.
bool reader::read_at(uint64_t offset, void *dst, size_t n) const {
    auto *p = static_cast<uint8_t *>(dst);
    while (n > 0) {
        const ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
        // A signal interrupted the call before any data came; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Reads the chunk at offset, which must end at or before limit. False when its header or
// body cannot be read whole there (or is longer than any chunk may be); crc_ok tells whether
// its CRC matched.
bool reader::read_chunk(uint64_t offset, uint64_t limit, uint32_t &type,
                        std::vector<uint8_t> &payload, bool &crc_ok) const {
    uint8_t head[kChunkHeadBytes];
    // Testing offset > limit first keeps the unsigned subtraction from wrapping, and asking for 12
    // bytes makes the later subtraction of kChunkFrame valid too.
    if (offset > limit || limit - offset < kChunkFrame || !read_at(offset, head, sizeof head))
        return false;
    type = le::get_u32(head, 0);
    const uint32_t len = le::get_u32(head, 4);
    // Written as a subtraction so that no sum can overflow. With 50 bytes up to limit, a payload
    // of 38 fits and one of 39 does not.
    if (len > kMaxChunkBytes || limit - offset - kChunkFrame < len) return false;
    try {
        payload.resize(len);
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint8_t crc[kChunkCrcBytes];
    if (!read_at(offset + kChunkHeadBytes, payload.data(), len) ||
        !read_at(offset + kChunkHeadBytes + len, crc, sizeof crc))
        return false;
    crc_ok = le::get_u32(crc, 0) == chunk_crc(type, payload);
    return true;
}

// Takes one whole, CRC-checked chunk into the directory; false when its body is malformed.
bool reader::take_chunk(recording &out, uint32_t type, std::span<const uint8_t> payload,
                        uint64_t offset) {
    cursor c(payload);
    if (type == kTypeHead) {
        // Filled in a local and copied to out only when complete, so a short chunk leaves an
        // earlier head untouched. If there are several, the last one wins.
        head_info h;
        h.flags = c.u32();
        h.start_real_ns = c.u64();
        h.start_mono_ns = c.u64();
        c.bytes(h.product, sizeof h.product);
        c.bytes(h.param2_text, sizeof h.param2_text);
        c.bytes(h.param5_raw, sizeof h.param5_raw);
        for (uint16_t &v : h.version)
            v = c.u16();
        if (!c.ok()) return false;
        // The file need not hold a terminator, so the last byte is forced to NUL, which limits the
        // text to 31 characters.
        h.product[sizeof h.product - 1] = '\0';
        h.param2_text[sizeof h.param2_text - 1] = '\0';
        out.head = h;
        out.have_head = true;
    } else if (type == kTypeParams) {
        const uint32_t n = c.u32();
        // Dividing what is left avoids overflow in count times item size, and bounds the loop by
        // bytes really present. Having passed it, the reads below cannot fail.
        if (!c.ok() || c.left() / VEXA_PARAM_ITEM_BYTES < n) return false;
        for (uint32_t i = 0; i < n; ++i) {
            param_item item{};
            c.bytes(item.data(), item.size());
            out.params.push_back(item);
        }
    } else if (type == kTypeRegs) {
        reg_block r;
        r.target = c.u8();
        c.skip(3);
        r.base = c.u32();
        const uint32_t n = c.u32();
        // The count is checked before reserve(), so memory is taken only for values the payload
        // can hold.
        if (!c.ok() || c.left() / 4 < n) return false;
        r.values.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            r.values.push_back(c.u32());
        out.regs.push_back(std::move(r));
    } else if (type == kTypeFilters) {
        const uint32_t n = c.u32();
        if (!c.ok() || c.left() / kFilterEntryBytes < n) return false;
        for (uint32_t i = 0; i < n; ++i) {
            filter_setting f;
            f.id = static_cast<int32_t>(c.u32());
            f.enabled = c.u8();
            // Clamped to the four bytes an entry has, so users of arg_len cannot run past arg.
            f.arg_len = std::min<uint8_t>(c.u8(), kMaxFilterArg);
            c.skip(2);
            c.bytes(f.arg.data(), f.arg.size());
            out.filters.push_back(f);
        }
    } else if (type == kTypeFile) {
        calib_file f;
        f.role = static_cast<file_role>(c.u8());
        c.skip(1);
        const uint16_t name_len = c.u16();
        // Also false if a field before it was short, so this one test covers the role and the
        // length as well.
        if (!c.need(name_len)) return false;
        f.name.resize(name_len);
        c.bytes(f.name.data(), name_len);
        if (!_plain_name(f.name)) return false;
        const auto rest = c.rest();
        f.data.assign(rest.begin(), rest.end());
        out.files.push_back(std::move(f));
    } else if (type == kTypeEvent) {
        event e;
        e.time_ns = c.u64();
        e.before_frame = c.u32();
        e.kind = static_cast<event_kind>(c.u8());
        e.result = c.u8();
        c.skip(2);
        if (!c.ok()) return false;
        const auto rest = c.rest();
        e.body.assign(rest.begin(), rest.end());
        out.events.push_back(std::move(e));
    } else if (type == kTypeFrame) {
        cursor f(payload);
        // Only the position and time are kept; the frame bytes are left for read_frame(). An
        // unknown encoding passes here and is refused later by parse_frame().
        frame_ref ref;
        ref.offset = offset;
        f.u32();
        ref.time_ns = f.u64();
        zq_raw_frame_info raw{};
        _get_raw_info(f, raw);
        const uint8_t enc = f.u8();
        if (!f.ok()) return false;
        if (out.frames.empty()) out.first_raw = raw;
        // Set by any compressed frame when scanning, whereas use_index() looks at the first frame
        // only.
        if (enc == static_cast<uint8_t>(encoding::zstd)) out.compressed = true;
        out.frames.push_back(ref);
    }
    return true;
}

// Walks the chunks from `from` to `limit`. Without frames_and_events it stops at the first
// frame or event chunk (the directory part before them is what it is after).
void reader::scan(recording &out, uint64_t from, uint64_t limit, bool frames_and_events) {
    uint64_t at = from;
    std::vector<uint8_t> payload;
    while (at < limit) {
        uint32_t type = 0;
        bool crc_ok = false;
        uint8_t head[kChunkHeadBytes];
        // Looks at the type alone before the chunk is read, so opening an indexed file does not
        // load a frame just to find where the directory ends. With fewer than 8 bytes left,
        // read_chunk() below fails and counts them as lost.
        if (!frames_and_events && limit - at >= kChunkHeadBytes && read_at(at, head, sizeof head)) {
            const uint32_t t = le::get_u32(head, 0);
            if (t == kTypeFrame || t == kTypeEvent || t == kTypeIndex || t == kTypeEnd) return;
        }
        if (!read_chunk(at, limit, type, payload, crc_ok)) {
            // A cut file ends in a partial chunk: what follows the last whole chunk is lost.
            out.lost_bytes += limit - at;
            return;
        }
        // A head chunk at 16 with its 124-byte payload leads to 16 + 12 + 124 = 152.
        const uint64_t next = at + kChunkFrame + payload.size();
        if (!_known_type(type)) {
            // Damage (a length or type flipped): nothing after it can be trusted to line up.
            ++out.bad_chunks;
            out.lost_bytes += limit - at;
            return;
        }
        // The type was recognised, so the stored length is still used to step over this chunk, and
        // the walk goes on with the next.
        if (!crc_ok) {
            ZQ_WRN("[%s] chunk at %llu: bad CRC, skipped\n", "vexa_rec_reader",
                   static_cast<unsigned long long>(at));
            ++out.bad_chunks;
        } else if (type == kTypeIndex || type == kTypeEnd) {
            // The index of a file that is read by scanning is not needed.
        } else if (!take_chunk(out, type, payload, at)) {
            ZQ_WRN("[%s] chunk at %llu: malformed body, skipped\n", "vexa_rec_reader",
                   static_cast<unsigned long long>(at));
            ++out.bad_chunks;
        }
        // Moves on by at least 12 bytes, even for an empty payload, so the loop must end.
        at = next;
    }
}

// The index at the end: the END chunk names the INDX chunk, whose entries must lie inside
// the file in order. False when any of it does not hold (the file is then scanned).
bool reader::use_index(recording &out, uint64_t limit) {
    // 12 + 12 = 24 bytes. The END chunk has a fixed size, so it can be found from the end of the
    // file without a walk.
    constexpr uint64_t kEndChunk = kChunkFrame + kEndBytes;
    if (limit < kFileHeaderBytes + kEndChunk) return false;
    const uint64_t end_at = limit - kEndChunk;
    uint32_t type = 0;
    bool crc_ok = false;
    std::vector<uint8_t> payload;
    if (!read_chunk(end_at, limit, type, payload, crc_ok) || type != kTypeEnd || !crc_ok ||
        payload.size() != kEndBytes)
        return false;
    cursor e(payload);
    const uint64_t index_at = e.u64();
    const uint32_t frames = e.u32();
    if (index_at < kFileHeaderBytes || index_at >= end_at) return false;
    // The index has to end exactly where the END chunk begins. A gap or an overlap means that the
    // two do not belong together.
    if (!read_chunk(index_at, end_at, type, payload, crc_ok) || type != kTypeIndex || !crc_ok ||
        index_at + kChunkFrame + payload.size() != end_at)
        return false;
    cursor c(payload);
    const uint32_t nf = c.u32();
    const uint32_t ne = c.u32();
    // The frame count must match the one in END, and the counts must account for every remaining
    // byte. That also bounds the two vectors sized from them below.
    if (!c.ok() || nf != frames || c.left() != uint64_t{nf} * 16 + uint64_t{ne} * 8) return false;
    std::vector<frame_ref> refs(nf);
    uint64_t prev = kFileHeaderBytes;
    for (frame_ref &r : refs) {
        r.offset = c.u64();
        r.time_ns = c.u64();
        if (r.offset < prev || index_at - r.offset < kChunkFrame + kFrameFixedBytes) return false;
        prev = r.offset + kChunkFrame + kFrameFixedBytes;
    }
    std::vector<uint64_t> event_at(ne);
    for (uint64_t &off : event_at) {
        off = c.u64();
        if (off < kFileHeaderBytes || off >= index_at) return false;
    }
    // From here on out is changed although a later check can still fail, so the caller must pass a
    // copy it can throw away, as open() does.
    out.frames = std::move(refs);
    for (uint64_t off : event_at) {
        // An offset that does not lead to a whole event chunk discredits the index and forces a
        // scan. A bad CRC only costs that one event.
        if (!read_chunk(off, index_at, type, payload, crc_ok) || type != kTypeEvent) return false;
        if (!crc_ok) {
            ZQ_WRN("[%s] chunk at %llu: bad CRC, skipped\n", "vexa_rec_reader",
                   static_cast<unsigned long long>(off));
            ++out.bad_chunks;
        } else if (!take_chunk(out, type, payload, off)) {
            ++out.bad_chunks;
        }
    }
    // The first frame's description and the compression flag come from the first frame.
    if (!out.frames.empty()) {
        // Reads the 8-byte chunk head and 40 fixed bytes only, not the frame itself. The CRC is
        // not checked here; read_frame() does that when the frame is wanted.
        uint8_t fixed[kChunkHeadBytes + kFrameFixedBytes];
        if (!read_at(out.frames[0].offset, fixed, sizeof fixed)) return false;
        cursor f(std::span<const uint8_t>(fixed).subspan(kChunkHeadBytes));
        // Steps over the 4-byte frame number and the 8-byte time.
        f.skip(12);
        _get_raw_info(f, out.first_raw);
        out.compressed = f.u8() == static_cast<uint8_t>(encoding::zstd);
    }
    return true;
}

bool reader::open(recording &out, std::string *why) {
    out = recording{};
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return false;
    }
    out.file_bytes = static_cast<uint64_t>(st.st_size);
    uint8_t hdr[kFileHeaderBytes];
    // The size test comes first, so an empty or tiny file gets the same plain answer as a foreign
    // one.
    if (out.file_bytes < kFileHeaderBytes || !read_at(0, hdr, sizeof hdr) ||
        !std::equal(kMagic.begin(), kMagic.end(), hdr)) {
        if (why != nullptr) *why = "not a vexa recording";
        return false;
    }
    // The version follows the 8 magic bytes, and the header size follows at 10.
    out.version = le::get_u16(hdr, 8);
    const uint16_t hdr_bytes = le::get_u16(hdr, 10);
    if (out.version > kVersion || out.version == 0) {
        if (why != nullptr)
            *why = "format version " + std::to_string(out.version) + " (this library reads up to " +
                   std::to_string(kVersion) + ")";
        return false;
    }
    if (hdr_bytes != kFileHeaderBytes) {
        if (why != nullptr) *why = "file header of " + std::to_string(hdr_bytes) + " bytes";
        return false;
    }
    const uint64_t limit = out.file_bytes;
    // The index is tried on a copy. If it fails, the half-filled copy is dropped and out, which
    // still holds only the version and file size, goes to the full scan with no entries doubled.
    recording indexed = out;
    // Collects the chunks before the first frame or event, which the index does not list.
    scan(indexed, kFileHeaderBytes, limit, false);
    if (use_index(indexed, limit)) {
        indexed.indexed = true;
        out = std::move(indexed);
    } else {
        scan(out, kFileHeaderBytes, limit, true);
        if (out.lost_bytes > 0)
            ZQ_WRN(
                "[%s] recording cut short or damaged: %llu bytes after the last whole chunk "
                "lost\n",
                "vexa_rec_reader", static_cast<unsigned long long>(out.lost_bytes));
        else
            ZQ_WRN("[%s] recording has no intact index: chunks scanned\n", "vexa_rec_reader");
    }
    // The one chunk a recording cannot do without; a file with no frames or events is still
    // accepted.
    if (!out.have_head) {
        if (why != nullptr) *why = "no intact session header";
        return false;
    }
    return true;
}

bool reader::read_frame(const frame_ref &ref, frame_data &out, const char *who) const {
    uint32_t type = 0;
    bool crc_ok = false;
    std::vector<uint8_t> payload;
    struct stat st {};
    // The size is taken anew on each call. If fstat fails the limit is 0, and read_chunk() then
    // refuses any offset.
    const uint64_t limit = fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!read_chunk(ref.offset, limit, type, payload, crc_ok) || type != kTypeFrame) {
        ZQ_WRN("[%s] frame chunk at %llu unreadable, skipped\n", who,
               static_cast<unsigned long long>(ref.offset));
        return false;
    }
    if (!crc_ok) {
        ZQ_WRN("[%s] frame chunk at %llu: bad CRC, skipped\n", who,
               static_cast<unsigned long long>(ref.offset));
        return false;
    }
    bool compressed = false;
    if (!parse_frame(payload, out, compressed)) {
        ZQ_WRN("[%s] frame chunk at %llu: malformed, skipped\n", who,
               static_cast<unsigned long long>(ref.offset));
        return false;
    }
    return true;
}

void fill_info(const recording &r, vexa_rec_info &info) {
    info = vexa_rec_info{};
    info.format_version = r.version;
    info.frame_count = static_cast<uint32_t>(r.frames.size());
    info.event_count = static_cast<uint32_t>(r.events.size());
    info.bad_chunks = r.bad_chunks;
    if (!r.frames.empty()) {
        const uint64_t t0 = r.frames.front().time_ns;
        const uint64_t t1 = r.frames.back().time_ns;
        // Gives 0 for a single frame or for times that run backwards, where the unsigned
        // difference would wrap. Times 100 and 250 give 150.
        info.duration_ns = t1 > t0 ? t1 - t0 : 0;
    }
    info.start_time_ns = r.head.start_real_ns;
    info.file_bytes = r.file_bytes;
    info.lost_bytes = r.lost_bytes;
    info.indexed = r.indexed ? 1 : 0;
    info.compressed = r.compressed ? 1 : 0;
    // The field is one byte wide: 300 files are reported as 255 instead of wrapping to 44.
    info.calib_files = static_cast<uint8_t>(std::min<size_t>(r.files.size(), 255));
    for (const param_item &p : r.params) {
        // The value starts at the item's third byte, after the id in p[0] and one more byte. If an
        // id occurs twice, the later item decides.
        const std::span<const uint8_t> v(p.data() + 2, VEXA_PARAM_VAL_BYTES);
        if (p[0] == VEXA_PARAM_FRAME_RATE) info.frame_rate = le::get_u32(v, 0);
        if (p[0] == VEXA_PARAM_INTG_TIME) info.intg_time_us = le::get_u16(v, 0);
    }
    // Taken from the first frame, so these are 0 when the recording has none.
    info.width = r.first_raw.width;
    info.height = r.first_raw.height;
    info.frame_format = r.first_raw.frfmt;
    std::memcpy(info.product, r.head.product, sizeof info.product);
    std::memcpy(info.param2_text, r.head.param2_text, sizeof info.param2_text);
    std::memcpy(info.param5_raw, r.head.param5_raw, sizeof info.param5_raw);
    std::memcpy(info.version, r.head.version, sizeof info.version);
}

bool read_directory(const char *path, recording &out, const char *who) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZQ_ERR("[%s] cannot open %s: %s\n", who, path, std::strerror(errno));
        return false;
    }
    std::string why;
    // The reader does not own fd, so it is closed here whatever the outcome. The frame offsets in
    // out stay usable, but reading those frames needs a newly opened descriptor.
    const bool ok = reader(fd).open(out, &why);
    ::close(fd);
    if (!ok) ZQ_ERR("[%s] %s refused: %s\n", who, path, why.c_str());
    return ok;
}

}  // namespace vexa::rec

extern "C" {

uint8_t vexa_rec_info_read(const char *path, vexa_rec_info *info_out) {
    if (path == nullptr || info_out == nullptr) {
        ZQ_ERR("[%s] null path or info\n", "vexa_rec_info_read");
        return 0;
    }
    // Works on a local directory, so *info_out is left untouched when the file is refused.
    vexa::rec::recording r;
    if (!vexa::rec::read_directory(path, r, "vexa_rec_info_read")) return 0;
    vexa::rec::fill_info(r, *info_out);
    return 1;
}

}  // extern "C"
