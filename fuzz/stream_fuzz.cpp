// SPDX-License-Identifier: Apache-2.0
// libFuzzer target of the stream deframer: arbitrary bytes fed in input-chosen chunks, with
// fetches (peeking or removing) into bounded buffers between the chunks.
//
// Input layout: byte 0 selects max_frames (bits 0-1), the fetch style (bits 2-5) and header
// repair (bit 7: every 0xFB 0x98 window gets a correct Fletcher-16, so that mutated header
// fields still pass the checksum); bytes 1..4 are chunk size selectors used in turn; the
// rest is the stream.
//
// Frame lengths are bounded here, not in the library: a header may announce 128 MiB, and
// allocating (and, under ASan, poisoning) that per input would make fuzzing crawl. Repaired
// headers get their frlen cut to 20 bits; inputs with an intact header above 1 MiB are
// skipped. The unit tests cover the largest frame length. Run, for example, as
//   fuzz_stream -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=8192 CORPUS_DIR
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vexa/vexa_stream.h>
#include "fuzz/fuzz_reach.h"

namespace {

constexpr size_t kPrefix = 5;
constexpr size_t kBuf = 4096;
constexpr uint8_t kCanary = 0xC5;

std::atomic<uint64_t> g_frames_out{0};  // complete frames handed out by a fetch

[[noreturn]] void fail() {
    std::abort();
}

size_t chunk_size(uint8_t sel) {
    // Mostly small cuts, which hit headers split across inputs; 0 takes a large piece.
    return sel == 0 ? 65536 : static_cast<size_t>(sel);
}

struct Tally {
    uint64_t removed = 0;  // frames taken out by non-peeking fetches
};

zq_stream_state state_of(zq_stream *s) {
    zq_stream_state st{};
    zq_stream_get_state(s, &st);
    return st;
}

void check_counts(zq_stream *s, uint32_t max_frames, const Tally &t) {
    const zq_stream_state st = state_of(s);
    if (st.frames_ready > max_frames) fail();
    // Complete frames are queued by the same feed step that completes them.
    if (st.frames_done != st.frames_queued) fail();
    if (static_cast<uint64_t>(st.frames_queued) != t.removed + st.frames_dropped + st.frames_ready)
        fail();
}

void fetch(zq_stream *s, uint8_t style, uint8_t sel, Tally &t) {
    std::vector<uint8_t> buf(kBuf + 16, kCanary);
    const int32_t dst_len = static_cast<int32_t>(sel) * 16;  // 0..4080
    const uint32_t want = 1 + (sel & 3);
    const uint32_t ready = state_of(s).frames_ready;
    zq_raw_frame_info info{};
    const bool peek = (style & 1) != 0;
    uint8_t *dst = (style & 2) != 0 ? nullptr : buf.data();

    const uint32_t n = zq_stream_fetch_frames(s, dst, dst_len, want, &info, peek ? 1 : 0);
    if (n > want || n > ready) fail();
    if (n > 0 && dst != nullptr && (info.frlen == 0 || info.frlen > 0x7FFFFFF)) fail();
    // Nothing may land beyond dst_len (memcmp keeps this check out of the coverage hot path).
    static const std::vector<uint8_t> untouched(kBuf + 16, kCanary);
    const size_t used = static_cast<size_t>(dst_len);
    if (std::memcmp(buf.data() + used, untouched.data(), buf.size() - used) != 0) fail();
    if (!peek) t.removed += n;
    if (n > 0) vexa_fuzz::count(g_frames_out);
    if (peek && state_of(s).frames_ready != ready) fail();
}

constexpr uint32_t kMaxFuzzFrlen = 1u << 20;

uint16_t fletcher16(const uint8_t *p) {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (size_t k = 0; k < 34; ++k) {
        s1 = (s1 + p[k]) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint16_t>(s1 + 256 * s2);
}

bool is_sync(const std::vector<uint8_t> &b, size_t i) {
    return i + 36 <= b.size() && b[i] == 0xFB && b[i + 1] == 0x98;
}

// Gives every sync window a frlen of at most 20 bits and a matching header checksum.
void repair_headers(std::vector<uint8_t> &b) {
    for (size_t i = 0; i + 36 <= b.size(); ++i) {
        if (!is_sync(b, i)) continue;
        b[i + 10] &= 0x0F;
        b[i + 11] = 0;
        const uint16_t sum = fletcher16(&b[i]);
        b[i + 34] = static_cast<uint8_t>(sum);
        b[i + 35] = static_cast<uint8_t>(sum >> 8);
    }
}

bool announces_huge_frame(const std::vector<uint8_t> &b) {
    for (size_t i = 0; i + 36 <= b.size(); ++i) {
        if (!is_sync(b, i)) continue;
        if (fletcher16(&b[i]) != (b[i + 34] | (b[i + 35] << 8))) continue;
        const uint32_t frlen = b[i + 8] | (b[i + 9] << 8) | (b[i + 10] << 16) |
                               (static_cast<uint32_t>(b[i + 11]) << 24);
        if (frlen > kMaxFuzzFrlen) return true;
    }
    return false;
}

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"stream header recognised", R"(\[_sync_stream_hdr\] HDR found:)", nullptr},
        {"data checksum verified", R"(\[zq_stream_feed_input\] check data checksum)", nullptr},
        {"damaged header refused", R"(discard frame: stream hdr verify failed)", nullptr},
        {"frame handed out whole", nullptr, &g_frames_out},
    };
    return signs;
}

}  // namespace vexa_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexa_fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix) return 0;
    const uint8_t mode = data[0];
    const uint32_t max_frames = 1 + (mode & 3);
    const uint8_t fetch_style = static_cast<uint8_t>(mode >> 2);
    const uint8_t *sel = data + 1;
    std::vector<uint8_t> bytes(data + kPrefix, data + size);
    if ((mode & 0x80) != 0) repair_headers(bytes);
    if (announces_huge_frame(bytes)) return 0;
    const uint8_t *stream = bytes.data();
    const size_t len = bytes.size();

    const zq_stream_cfg cfg{max_frames};
    zq_stream *s = zq_stream_create(&cfg);
    if (s == nullptr) return 0;
    Tally tally;

    size_t pos = 0;
    for (unsigned i = 0; pos < len; ++i) {
        const size_t n = std::min(chunk_size(sel[i % 4]), len - pos);
        const uint8_t any = zq_stream_feed_input(s, stream + pos, static_cast<int32_t>(n));
        pos += n;
        if ((any != 0) != (state_of(s).frames_ready != 0)) fail();
        check_counts(s, max_frames, tally);
        // Fetch after some chunks only, so that the ready list also fills up and overflows.
        if (((fetch_style >> 2) & 3) != (i & 3)) fetch(s, fetch_style, sel[(i + 1) % 4], tally);
        check_counts(s, max_frames, tally);
    }

    // Whatever is left comes out whole, one frame per fetch.
    for (;;) {
        zq_raw_frame_info info{};
        uint8_t probe = 0;
        if (zq_stream_fetch_frames(s, &probe, 0, 1, &info, 1) != 1) break;
        std::vector<uint8_t> frame(std::min<size_t>(info.frlen, 1u << 20));
        if (zq_stream_fetch_frames(s, frame.data(), static_cast<int32_t>(frame.size()), 1, nullptr,
                                   0) != 1)
            fail();
        ++tally.removed;
        vexa_fuzz::count(g_frames_out);
    }
    check_counts(s, max_frames, tally);
    if (state_of(s).frames_ready != 0) fail();

    zq_stream_reset(s);
    const zq_stream_state st = state_of(s);
    if (st.frames_ready != 0 || st.frames_done != 0 || st.bytes_skipped != 0) fail();
    zq_stream_destroy(s);
    return 0;
}
