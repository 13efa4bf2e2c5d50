// SPDX-License-Identifier: Apache-2.0
// The recording reader without a camera, on the sample recordings committed with the fuzz
// corpus (raw and zstd frames, a bad CRC with and without the index, a cut file, a newer
// format): everything it reads, directory, metadata and frames, against digests recorded on
// x86-64. The cross builds run it under qemu-user, for another processor and the other
// byte order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

#include <vexa/vexa_record.h>
#include "record/rec_file.h"
#include "support/digest.h"

namespace {

using vexa_test::digest;

// Splits the value by shifting, low word first, so the words fed do not depend on the processor's
// byte order: 0x0000000100000002 feeds 2 and then 1.
void u64(digest &d, uint64_t v) {
    d.u32(static_cast<uint32_t>(v));
    d.u32(static_cast<uint32_t>(v >> 32));
}

// Going through uint8_t makes a byte of 0x80 or above feed the same word whether plain char is
// signed or not. A char array passed here becomes a span over its full extent, so the bytes after
// its terminator count too.
void text(digest &d, std::span<const char> s) {
    for (const char c : s)
        d.u32(static_cast<uint8_t>(c));
}

void raw_info(digest &d, const zq_raw_frame_info &r) {
    d.u32(r.frlen);
    // The cast is required, since a signed value in this braced list would be a narrowing error.
    // It keeps the bit pattern: -55 goes in as 0xFFC9.
    const uint16_t halves[] = {
        r.fridx, r.frfmt, r.width, r.height, static_cast<uint16_t>(r.sensor_temp), r.ib_temp};
    d.u16s(halves);
    d.u32(r.extra);
}

// The order of the calls is part of the expected digests. Adding, dropping or moving a field here
// means new values in the table of SampleRecordings.
void directory(digest &d, const vexa::rec::recording &r) {
    d.u32(r.version);
    u64(d, r.file_bytes);
    u64(d, r.lost_bytes);
    d.u32(r.bad_chunks);
    // Packs three flags into one word; an indexed, compressed recording with a head gives 1 + 2 +
    // 4 = 7.
    d.u32((r.indexed ? 1u : 0u) | (r.have_head ? 2u : 0u) | (r.compressed ? 4u : 0u));
    d.u32(r.head.flags);
    u64(d, r.head.start_real_ns);
    u64(d, r.head.start_mono_ns);
    text(d, r.head.product);
    text(d, r.head.param2_text);
    d.bytes(r.head.param5_raw);
    d.u16s(r.head.version);
    for (const auto &p : r.params)
        d.bytes(p);
    for (const auto &g : r.regs) {
        d.u32(g.target);
        d.u32(g.base);
        for (const uint32_t v : g.values)
            d.u32(v);
    }
    for (const auto &f : r.filters) {
        d.u32(static_cast<uint32_t>(f.id));
        d.u32(f.enabled);
        d.u32(f.arg_len);
        d.bytes(f.arg);
    }
    for (const auto &f : r.files) {
        d.u32(static_cast<uint32_t>(f.role));
        text(d, f.name);
        d.bytes(f.data);
    }
    for (const auto &e : r.events) {
        u64(d, e.time_ns);
        d.u32(e.before_frame);
        d.u32(static_cast<uint32_t>(e.kind));
        d.u32(e.result);
        d.bytes(e.body);
    }
    for (const auto &f : r.frames) {
        u64(d, f.offset);
        u64(d, f.time_ns);
    }
    raw_info(d, r.first_raw);
}

void info(digest &d, const vexa_rec_info &i) {
    for (const uint32_t v : {i.format_version, i.frame_count, i.event_count, i.bad_chunks})
        d.u32(v);
    for (const uint64_t v : {i.duration_ns, i.start_time_ns, i.file_bytes, i.lost_bytes})
        u64(d, v);
    for (const uint32_t v : {uint32_t{i.indexed}, uint32_t{i.compressed}, uint32_t{i.calib_files},
                             i.frame_rate, i.intg_time_us, i.width, i.height, i.frame_format})
        d.u32(v);
    text(d, i.product);
    text(d, i.param2_text);
    d.bytes(i.param5_raw);
    d.u16s(i.version);
}

// The digest of what the reader makes of one file, and how many frames it decoded.
struct reading {
    uint64_t digest;
    uint32_t frames_read;
};

reading read_all(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // ASSERT macros need a void function, so the failure is recorded above and the function leaves
    // by hand before the reader gets a negative descriptor.
    if (fd < 0) return {0, 0};
    digest d;
    vexa::rec::reader rd(fd);
    vexa::rec::recording r;
    std::string why;
    const bool opened = rd.open(r, &why);
    // The outcome comes first, so a refused file digests as 0 followed by the reason.
    d.u32(opened ? 1 : 0);
    uint32_t frames_read = 0;
    if (opened) {
        directory(d, r);
        vexa_rec_info i{};
        vexa::rec::fill_info(r, i);
        info(d, i);
        for (const vexa::rec::frame_ref &ref : r.frames) {
            vexa::rec::frame_data f;
            const bool ok = rd.read_frame(ref, f, "rec_file_test");
            d.u32(ok ? 1 : 0);
            // A frame that cannot be read leaves its 0 in the digest and is not counted, and the
            // loop goes on to the next one.
            if (!ok) continue;
            ++frames_read;
            d.u32(f.number);
            u64(d, f.time_ns);
            raw_info(d, f.raw);
            d.bytes(f.bytes);
        }
    } else {
        // The reason's wording is digested, so rewording it changes the digest of a file that is
        // refused.
        text(d, why);
    }
    ::close(fd);
    return {d.value(), frames_read};
}

TEST(RecFileDigest, SampleRecordings) {
    struct Case {
        const char *file;
        uint32_t frames_read;
        uint64_t digest;
    };
    const Case cases[] = {
        {"whole", 4, 0x6f7d6433df43bb76},
        {"bad_frame_crc", 3, 0x22f8116350a57102},
        {"bad_frame_no_index", 3, 0xc2e1339ac4f1e119},
        {"cut_in_frame", 1, 0xf65d33d8ab4ac4c4},
        {"version_2", 0, 0x061480a8f7ea6558},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const reading got = read_all(std::string(VEXA_REC_SAMPLES) + "/" + c.file);
        EXPECT_EQ(got.frames_read, c.frames_read);
        // A mismatch prints the digest in the hexadecimal form the table uses.
        EXPECT_EQ(got.digest, c.digest) << std::hex << "0x" << got.digest;
    }
}

}  // namespace
