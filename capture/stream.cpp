// SPDX-License-Identifier: Apache-2.0
// Stream deframer: finds and checks the 36-byte stream headers in the camera's bulk byte
// stream, cuts their payload into frames and keeps complete frames in a bounded ready list.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include <vexa/vexa_stream.h>
#include "capture/frame_list.h"
#include "capture/rw_hold.h"
#include "capture/stream_tap.h"
#include "capture/word_sum.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/session_tap.h"

namespace {

namespace le = vexa::le;
using vexa::capture::frame_list;
using vexa::capture::node_free;
using vexa::capture::node_new;
using vexa::capture::read_hold;
using vexa::capture::write_hold;

// Stream header layout (little-endian fields).
constexpr size_t kHdrBytes = ZQ_STREAM_HDR_BYTES;
constexpr uint8_t kSync0 = 0xFB;
constexpr uint8_t kSync1 = 0x98;
constexpr size_t kOffSidx = 2;
constexpr size_t kOffLen = 4;
constexpr size_t kOffFrlen = 8;  // first byte of the part kept with each frame
constexpr size_t kOffFridx = 12;
constexpr size_t kOffFrfmt = 14;
constexpr size_t kOffWidth = 16;
constexpr size_t kOffHeight = 18;
constexpr size_t kOffSensorTemp = 20;
constexpr size_t kOffIbTemp = 22;
constexpr size_t kOffExtra = 24;
constexpr size_t kOffDataSum = 28;
constexpr size_t kOffFlagsA = 32;  // bit 0: the payload begins a new frame
constexpr size_t kOffFlagsB = 33;  // bit 0: the data checksum is present
constexpr size_t kOffHdrSum = 34;
constexpr size_t kHdrSumSpan = 34;  // bytes covered by the header checksum

constexpr uint32_t kMaxLen = 0xFFFFF;
constexpr uint32_t kMaxFrlen = 0x7FFFFFF;
constexpr uint32_t kMaxFrfmt = 0x3FF;

constexpr const char *kFeedFn = "zq_stream_feed_input";
constexpr const char *kSyncFn = "_sync_stream_hdr";
constexpr const char *kAddFn = "_fr_node_add_data";
constexpr const char *kRefreshFn = "_fr_list_refresh";
constexpr const char *kDiscardFn = "_discard_cur_frame";

// Configuration words: written by application threads (vexa_cap_set_frame_buffer), read by
// the event thread at every capacity check, hence atomic.
struct stream_cfg_words {
    std::atomic<uint32_t> max_frames{0};
};

// Statistics in the order of zq_stream_state. The event thread updates them (frames_ready
// also the consumers, under the write lock); zq_stream_get_state and the fetch read them
// from application threads. Each is a single word, so relaxed atomics suffice: the list
// contents themselves are published by the lock.
struct stream_stats {
    std::atomic<uint32_t> frames_done{0};
    std::atomic<uint32_t> frames_queued{0};
    std::atomic<uint32_t> frames_discarded{0};
    std::atomic<uint32_t> frames_dropped{0};
    std::atomic<uint32_t> frames_ready{0};
    std::atomic<uint32_t> bytes_skipped{0};
    std::atomic<uint32_t> start_sec{0};
    std::atomic<uint32_t> start_usec{0};
};

void _add(std::atomic<uint32_t> &word, uint32_t n) noexcept {
    word.fetch_add(n, std::memory_order_relaxed);
}

void _sub(std::atomic<uint32_t> &word, uint32_t n) noexcept {
    word.fetch_sub(n, std::memory_order_relaxed);
}

uint32_t _get(const std::atomic<uint32_t> &word) noexcept {
    return word.load(std::memory_order_relaxed);
}

}  // namespace

// One deframer per open camera. Fed on the camera's event thread; fetched from and queried
// on application threads. Everything below `lock` except `state` belongs to the producer
// (and to reset and destroy, which run only while no feed can happen).
struct zq_stream {
    stream_cfg_words cfg;
    frame_list ready;       // complete frames, oldest first; guarded by lock
    pthread_rwlock_t lock;  // guards ready and the counters that change with it
    uint8_t hdr[kHdrBytes];
    uint8_t discarding;     // payload is skipped until a header with the frame-start flag
    uint8_t payload_done;   // all payload of the held header has been taken
    uint8_t hdr_bytes;      // header bytes held, 0..36; 36: a full, checked header is held
    uint32_t payload_cnt;   // payload bytes taken under the held header
    uint32_t data_sum;      // running data checksum of the held header's payload
    uint16_t hdr_frames;    // frames completed under the held header
    int32_t prev_sidx;      // sidx of the previous header, -1 for none
    int32_t prev_fridx;     // fridx of the previous header, -1 for none
    uint16_t fridx_step;    // expected fridx difference between two frame-start headers
    frame_list assembling;  // at most one, incomplete, frame between feed calls
    stream_stats state;
    vexa::tap_slot *tap;  // the camera's session tap, told of every completed frame; set once
};

namespace {

std::span<const uint8_t, kHdrBytes> _hdr(const zq_stream &s) noexcept {
    return std::span<const uint8_t, kHdrBytes>(s.hdr, kHdrBytes);
}

uint16_t _hdr_sidx(const zq_stream &s) noexcept {
    return le::get_u16(_hdr(s), kOffSidx);
}
uint32_t _hdr_len(const zq_stream &s) noexcept {
    return le::get_u32(_hdr(s), kOffLen);
}
uint32_t _hdr_frlen(const zq_stream &s) noexcept {
    return le::get_u32(_hdr(s), kOffFrlen);
}
uint16_t _hdr_fridx(const zq_stream &s) noexcept {
    return le::get_u16(_hdr(s), kOffFridx);
}
uint16_t _hdr_frfmt(const zq_stream &s) noexcept {
    return le::get_u16(_hdr(s), kOffFrfmt);
}
bool _hdr_frame_start(const zq_stream &s) noexcept {
    return (s.hdr[kOffFlagsA] & 0x01) != 0;
}
bool _hdr_has_data_sum(const zq_stream &s) noexcept {
    return (s.hdr[kOffFlagsB] & 0x01) != 0;
}

zq_raw_frame_info _hdr_info(const zq_stream &s) noexcept {
    const auto h = _hdr(s);
    zq_raw_frame_info info{};
    info.frlen = le::get_u32(h, kOffFrlen);
    info.fridx = le::get_u16(h, kOffFridx);
    info.frfmt = le::get_u16(h, kOffFrfmt);
    info.width = le::get_u16(h, kOffWidth);
    info.height = le::get_u16(h, kOffHeight);
    info.sensor_temp = le::get_i16(h, kOffSensorTemp);
    info.ib_temp = le::get_u16(h, kOffIbTemp);
    info.extra = le::get_u32(h, kOffExtra);
    return info;
}

// Fletcher-16 with both sums reduced once at the end: over 34 bytes neither raw sum can
// overflow, and reducing late gives the same residues as reducing every step.
uint16_t _fletcher16(std::span<const uint8_t> bytes) noexcept {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (const uint8_t b : bytes) {
        s1 += b;
        s2 += s1;
    }
    return static_cast<uint16_t>(s1 % 255 + 256 * (s2 % 255));
}

// A header with frlen 0 would promise frames that can never be assembled (and make the
// frame-index step a division by zero), so it is refused like a corrupt one.
bool _hdr_valid(std::span<const uint8_t> h) noexcept {
    if (h.size() < kHdrBytes || h[0] != kSync0 || h[1] != kSync1) return false;
    if (_fletcher16(h.first(kHdrSumSpan)) != le::get_u16(h, kOffHdrSum)) return false;
    const uint32_t frlen = le::get_u32(h, kOffFrlen);
    return le::get_u32(h, kOffLen) <= kMaxLen && frlen != 0 && frlen <= kMaxFrlen &&
           le::get_u16(h, kOffFrfmt) <= kMaxFrfmt;
}

// Copies piece[a, b) to dst (dst null: copies nothing) and, when sum is set, returns the
// sum of the piece's data-checksum words that begin in [a, b). The words are aligned to the
// piece's first byte, and only whole words of the piece count, so splitting a piece into
// consecutive ranges splits its checksum exactly; a word that begins in a range and ends in
// the next is read from the piece itself.
uint32_t _copy_range(uint8_t *dst, std::span<const uint8_t> piece, size_t a, size_t b,
                     bool sum) noexcept {
    if (!sum) {
        if (dst != nullptr) std::memcpy(dst, piece.data() + a, b - a);
        return 0;
    }
    const size_t wa = std::min((a + 3) / 4 * 4, b);  // first word start at or after a
    const size_t wb = std::max(wa, b / 4 * 4);       // end of the last word inside [a, b)
    uint32_t total = 0;
    if (dst != nullptr) {
        std::memcpy(dst, piece.data() + a, wa - a);
        total = vexa::capture::copy_sum_words(dst + (wa - a), piece.data() + wa, (wb - wa) / 4);
        std::memcpy(dst + (wb - a), piece.data() + wb, b - wb);
    } else {
        total = vexa::capture::sum_words(piece.data() + wa, (wb - wa) / 4);
    }
    if (wb < b && wb + 4 <= piece.size()) total += le::get_u32(piece, wb);
    return total;
}

void _log_partial(const zq_stream &s) noexcept {
    ZQ_TRC("[%s] partial stream hdr found: %d bytes, need more bytes.\n", kFeedFn,
           static_cast<int>(s.hdr_bytes));
}

void _clear_hdr_counters(zq_stream &s) noexcept {
    s.payload_cnt = 0;
    s.data_sum = 0;
    s.hdr_frames = 0;
}

void _forget_sequence(zq_stream &s) noexcept {
    s.prev_sidx = -1;
    s.prev_fridx = -1;
    s.fridx_step = 1;
}

// Throws away the frame being assembled, if there is an incomplete one.
void _discard_cur_frame(zq_stream &s) noexcept {
    zq_frame_node *cur = s.assembling.last();
    if (cur == nullptr || cur->complete()) return;
    _add(s.state.bytes_skipped, cur->filled);
    _add(s.state.frames_discarded, 1);
    ZQ_DBG("[%s] discard frame: idx = %d\n", kDiscardFn, static_cast<int>(cur->info.fridx));
    node_free(s.assembling.pop_back());
}

// Payload of one piece copied into frames but not yet counted: with the data checksum on,
// a packet's last piece may only be appended once its checksum is known to match, yet it is
// cheapest to sum it while copying. So the copy is staged and then committed or dropped.
struct staged_piece {
    zq_frame_node *cur = nullptr;  // the incomplete frame the piece continues, or null
    uint32_t cur_added = 0;        // bytes copied past cur->filled
    frame_list fresh;              // new frames, not yet in assembling
    size_t failed_alloc = 0;       // size of a node that could not be allocated; 0: none
};

// Copies the piece into the incomplete frame being assembled, then into new frames of the
// held header's frlen; returns the piece's data checksum when sum is set (counted over the
// whole piece, also over bytes dropped for want of memory).
uint32_t _stage_piece(zq_stream &s, std::span<const uint8_t> piece, bool sum,
                      staged_piece &st) noexcept {
    uint32_t total = 0;
    size_t off = 0;
    uint16_t fridx = static_cast<uint16_t>(_hdr_fridx(s) + s.hdr_frames);
    zq_frame_node *cur = s.assembling.last();
    if (cur != nullptr && !cur->complete() && !piece.empty()) {
        const uint32_t room = cur->capacity - cur->filled;
        off = std::min<size_t>(piece.size(), room);
        total += _copy_range(cur->bytes() + cur->filled, piece, 0, off, sum);
        st.cur = cur;
        st.cur_added = static_cast<uint32_t>(off);
        if (off == room) ++fridx;
    }

    const uint32_t frlen = _hdr_frlen(s);
    while (off < piece.size() && frlen != 0) {  // frlen 0 is refused by _hdr_valid
        zq_frame_node *node = node_new(frlen);
        if (node == nullptr) {
            st.failed_alloc = sizeof(zq_frame_node) + frlen;
            break;
        }
        node->info = _hdr_info(s);
        node->info.fridx = fridx++;  // every frame before this one in the piece completed
        const size_t n = std::min<size_t>(piece.size() - off, frlen);
        total += _copy_range(node->bytes(), piece, off, off + n, sum);
        node->filled = static_cast<uint32_t>(n);
        st.fresh.push_back(node);
        off += n;
    }
    if (off < piece.size()) total += _copy_range(nullptr, piece, off, piece.size(), sum);
    return total;
}

void _drop_piece(staged_piece &st) noexcept {
    st.fresh.release_all();
}

// Appends the staged piece: the continued frame takes its bytes, the new frames join the
// frames being assembled, and each completed frame is counted.
// A frame whose last byte arrived: counted, and shown to the session tap.
void _frame_done(zq_stream &s, zq_frame_node &node) noexcept {
    _add(s.state.frames_done, 1);
    ++s.hdr_frames;
    if (s.tap != nullptr)
        s.tap->call([&node](vexa::session_tap &tap) {
            tap.on_frame(std::span<const uint8_t>(node.bytes(), node.filled), node.info);
        });
}

void _fr_node_add_data(zq_stream &s, staged_piece &st) noexcept {
    if (st.cur != nullptr) {
        st.cur->filled += st.cur_added;
        if (st.cur->complete()) _frame_done(s, *st.cur);
    }
    while (zq_frame_node *node = st.fresh.pop_front()) {
        s.assembling.push_back(node);
        if (node->complete()) _frame_done(s, *node);
    }
    if (st.failed_alloc != 0)
        ZQ_ERR("[%s] malloc failed: %d bytes\n", kAddFn, static_cast<int>(st.failed_alloc));
}

// Moves complete frames to the ready list and drops the oldest beyond max_frames.
void _fr_list_refresh(zq_stream &s) noexcept {
    const zq_frame_node *first = s.assembling.first();
    if (first != nullptr && first->complete()) {
        const uint32_t m = s.assembling.count();
        write_hold hold(s.lock);
        s.ready.splice_back(s.assembling);
        _add(s.state.frames_queued, m);
        _add(s.state.frames_ready, m);
        if (!s.ready.last()->complete()) {
            s.assembling.push_back(s.ready.pop_back());
            _sub(s.state.frames_queued, 1);
            _sub(s.state.frames_ready, 1);
        }
    }

    const uint32_t max_frames = s.cfg.max_frames.load(std::memory_order_relaxed);
    const uint32_t ready = _get(s.state.frames_ready);
    if (ready <= max_frames) return;
    const uint32_t excess = ready - max_frames;
    ZQ_DBG("[%s] discard frames: frame buffer is full (%d/%d)\n", kRefreshFn,
           static_cast<int>(excess), static_cast<int>(_get(s.state.frames_dropped) + excess));

    frame_list dropped;
    {
        write_hold hold(s.lock);
        // A consumer may have fetched since the count was read: never drop below the limit.
        for (uint32_t i = 0; i < excess && _get(s.state.frames_ready) > max_frames; ++i) {
            zq_frame_node *node = s.ready.pop_front();
            if (node == nullptr) break;
            _add(s.state.bytes_skipped, node->capacity);
            _sub(s.state.frames_ready, 1);
            _add(s.state.frames_dropped, 1);
            dropped.push_back(node);
        }
    }
    while (zq_frame_node *node = dropped.pop_front()) {
        ZQ_DBG("[%s] discard frame: idx = %d\n", kRefreshFn, static_cast<int>(node->info.fridx));
        node_free(node);
    }
}

// The two finders word their line differently: a header completed across inputs has no
// blank before "(frlen", one found inside an input has.
void _log_hdr_found(const zq_stream &s, bool found_in_one_input) noexcept {
    if (!vexa::log_wanted(ZQ_LOG_TRC)) return;
    const int sidx = _hdr_sidx(s);
    const int len = static_cast<int>(_hdr_len(s));
    const int frlen = static_cast<int>(_hdr_frlen(s));
    const int fridx = _hdr_fridx(s);
    const int frfmt = _hdr_frfmt(s);
    if (found_in_one_input) {
        ZQ_TRC("[%s] HDR found: idx/len=%d/%d (frlen:%d,fridx=%d,frfmt=%d)\n", kSyncFn, sidx, len,
               frlen, fridx, frfmt);
    } else {
        ZQ_TRC("[%s] HDR found: idx/len=%d/%d(frlen:%d,fridx=%d,frfmt=%d)\n", kSyncFn, sidx, len,
               frlen, fridx, frfmt);
    }
}

struct search_result {
    size_t consumed;  // input bytes used up by the search
    bool end_call;    // a lone trailing 0xFB was kept: the feed call ends here
};

// Byte-wise search for the next valid header. Runs only between packets and while payload
// is being skipped, so memchr over the first sync byte is the whole cost.
search_result _sync_stream_hdr(zq_stream &s, std::span<const uint8_t> in) noexcept {
    const size_t n = in.size();
    size_t i = 0;
    while (n >= 2 && i <= n - 2) {
        const void *hit = std::memchr(in.data() + i, kSync0, n - 1 - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - in.data());
        if (in[i + 1] != kSync1) {
            ++i;
            continue;
        }
        if (n - i < kHdrBytes) {
            std::memcpy(s.hdr, in.data() + i, n - i);
            s.hdr_bytes = static_cast<uint8_t>(n - i);
            return {n, false};
        }
        const auto cand = in.subspan(i, kHdrBytes);
        if (_hdr_valid(cand)) {
            std::memcpy(s.hdr, cand.data(), kHdrBytes);
            s.hdr_bytes = kHdrBytes;
            _clear_hdr_counters(s);
            _log_hdr_found(s, true);
            return {i + kHdrBytes, false};
        }
        s.hdr_bytes = 0;
        ++i;
    }
    if (n > 0 && in[n - 1] == kSync0) {
        s.hdr[0] = kSync0;
        s.hdr_bytes = 1;
        _log_partial(s);
        return {n, true};
    }
    return {n, false};
}

// Decides what the held, checked header means for the frame being assembled.
void _accept_hdr(zq_stream &s) noexcept {
    const bool start = _hdr_frame_start(s);
    const uint16_t sidx = _hdr_sidx(s);
    const uint16_t fridx = _hdr_fridx(s);

    if (s.discarding) {
        if (!start) return;  // this packet's payload stays skipped
        s.discarding = 0;
        s.prev_sidx = -1;
    }
    if (!start) {
        if (s.prev_fridx != -1 && s.prev_fridx != fridx) {
            ZQ_DBG("[%s] discard frame: frame idx not consist (prev=%d, cur=%d)\n", kFeedFn,
                   static_cast<int>(s.prev_fridx), static_cast<int>(fridx));
            _discard_cur_frame(s);
            s.prev_sidx = -1;
            return;
        }
    } else {
        if (!s.assembling.empty()) {
            ZQ_DBG("[%s] discard frame: frame bound met, prev not complete\n", kFeedFn);
            _discard_cur_frame(s);
            s.prev_sidx = -1;
            return;
        }
        if (_get(s.state.frames_done) != 0 && s.prev_fridx != -1) {
            const uint16_t expected = static_cast<uint16_t>(s.prev_fridx + s.fridx_step);
            if (expected != fridx) {
                ZQ_DBG("[%s] missing frame: jumpping frame idx (prev=%d, cur=%d)\n", kFeedFn,
                       static_cast<int>(expected), static_cast<int>(fridx));
            }
        }
    }
    if (!start && s.prev_sidx != -1 && sidx != static_cast<uint16_t>(s.prev_sidx + 1)) {
        ZQ_DBG("[%s] discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n", kFeedFn,
               static_cast<int>(s.prev_sidx), static_cast<int>(sidx));
        s.discarding = 1;
        _discard_cur_frame(s);
    }
}

// Takes as much payload of the held header as the input holds; returns the bytes consumed.
size_t _take_payload(zq_stream &s, std::span<const uint8_t> in) noexcept {
    const uint32_t len = _hdr_len(s);
    const size_t k = std::min<size_t>(in.size(), len - s.payload_cnt);
    const auto piece = in.first(k);
    s.payload_cnt += static_cast<uint32_t>(k);
    const bool done = s.payload_cnt == len;
    const bool has_sum = _hdr_has_data_sum(s);

    staged_piece st;
    const uint32_t piece_sum = _stage_piece(s, piece, has_sum, st);
    if (has_sum) {
        s.data_sum += piece_sum;
        if (done) {
            ZQ_TRC("[%s] check data checksum: sidx=%d\n", kFeedFn, static_cast<int>(_hdr_sidx(s)));
            const bool match = s.data_sum == le::get_u32(_hdr(s), kOffDataSum);
            s.payload_done = 1;
            s.payload_cnt = 0;
            s.data_sum = 0;
            if (!match) {
                ZQ_DBG("[%s] discard frame: verify data checksum failed: sidx=%d\n", kFeedFn,
                       static_cast<int>(_hdr_sidx(s)));
                _drop_piece(st);  // the piece's bytes are consumed without being appended
                _discard_cur_frame(s);
                s.discarding = 1;
                return k;
            }
        }
    } else if (done) {
        s.payload_done = 1;
        s.payload_cnt = 0;
        s.data_sum = 0;
    }

    ZQ_TRC("[%s] Add %d bytes to frlist\n", kFeedFn, static_cast<int>(k));
    _fr_node_add_data(s, st);
    _fr_list_refresh(s);
    return k;
}

// The held header's packet is over (or being skipped): its sequence numbers become the
// reference for the next header.
void _remember_hdr(zq_stream &s) noexcept {
    s.prev_sidx = _hdr_sidx(s);
    s.prev_fridx = _hdr_fridx(s);
    const uint32_t len = _hdr_len(s);
    const uint32_t frlen = _hdr_frlen(s);
    s.fridx_step = (frlen != 0 && frlen < len) ? static_cast<uint16_t>(len / frlen) : 1;
}

void _feed(zq_stream &s, std::span<const uint8_t> in) noexcept {
    size_t pos = 0;
    while (pos < in.size()) {
        const auto rest = in.subspan(pos);
        if (s.hdr_bytes == kHdrBytes && !s.discarding && !s.payload_done) {
            pos += _take_payload(s, rest);
            continue;
        }

        if (s.hdr_bytes == kHdrBytes) {
            _remember_hdr(s);
            if (s.payload_done) {
                s.payload_done = 0;
                s.hdr_bytes = 0;
            }  // while discarding inside a packet the header stays held
        } else if (s.hdr_bytes > 0) {
            // Complete the header begun in an earlier input.
            const size_t need = kHdrBytes - s.hdr_bytes;
            if (rest.size() < need) {
                std::memcpy(s.hdr + s.hdr_bytes, rest.data(), rest.size());
                s.hdr_bytes = static_cast<uint8_t>(s.hdr_bytes + rest.size());
                _log_partial(s);
                return;
            }
            std::memcpy(s.hdr + s.hdr_bytes, rest.data(), need);
            if (_hdr_valid(_hdr(s))) {
                s.hdr_bytes = kHdrBytes;
                _clear_hdr_counters(s);
                _log_hdr_found(s, false);
                pos += need;
                _accept_hdr(s);
                continue;
            }
            // Not a header after all: search again from here, these bytes included.
            s.hdr_bytes = 0;
            _forget_sequence(s);
        } else {
            _forget_sequence(s);
            s.payload_done = 0;
        }

        const search_result r = _sync_stream_hdr(s, rest);
        if (r.end_call) return;
        pos += r.consumed;
        if (s.hdr_bytes == kHdrBytes) {
            if (r.consumed > kHdrBytes) {
                const size_t skipped = r.consumed - kHdrBytes;
                ZQ_TRC("[%s] sync hdr: skip %d bytes\n", kFeedFn, static_cast<int>(skipped));
                _add(s.state.bytes_skipped, static_cast<uint32_t>(skipped));
            }
            _accept_hdr(s);
        } else if (s.hdr_bytes > 0) {
            _log_partial(s);
        } else if (!s.discarding) {
            ZQ_DBG("[%s] discard frame: stream hdr verify failed\n", kFeedFn);
            s.discarding = 1;
            _discard_cur_frame(s);
        } else {
            ZQ_DBG("[%s] not find hdr: skip %d bytes\n", kFeedFn, static_cast<int>(r.consumed));
        }
    }
}

void _stamp_start(zq_stream &s) noexcept {
    vexa_timeval tv{};
    vexa_gettimeofday(&tv, nullptr);
    s.state.start_sec.store(static_cast<uint32_t>(tv.tv_sec), std::memory_order_relaxed);
    s.state.start_usec.store(static_cast<uint32_t>(tv.tv_usec), std::memory_order_relaxed);
}

}  // namespace

namespace vexa::capture {

void stream_use_tap(zq_stream *stream, tap_slot *slot) noexcept {
    if (stream != nullptr) stream->tap = slot;
}

}  // namespace vexa::capture

extern "C" {

zq_stream *zq_stream_create(const zq_stream_cfg *cfg) {
    if (cfg == nullptr) return nullptr;
    auto *s = new (std::nothrow) zq_stream{};
    if (s == nullptr) return nullptr;
    if (pthread_rwlock_init(&s->lock, nullptr) != 0) {
        delete s;
        return nullptr;
    }
    s->cfg.max_frames.store(cfg->max_frames, std::memory_order_relaxed);
    s->prev_sidx = -1;
    _stamp_start(*s);
    return s;
}

void zq_stream_destroy(zq_stream *stream) {
    if (stream == nullptr) return;
    stream->assembling.release_all();
    stream->ready.release_all();
    pthread_rwlock_destroy(&stream->lock);
    delete stream;
}

void zq_stream_set_cfg(zq_stream *stream, const zq_stream_cfg *cfg) {
    if (stream == nullptr || cfg == nullptr) return;
    stream->cfg.max_frames.store(cfg->max_frames, std::memory_order_relaxed);
}

zq_stream_cfg *zq_stream_get_cfg(zq_stream *stream, zq_stream_cfg *cfg_out) {
    if (stream != nullptr && cfg_out != nullptr)
        cfg_out->max_frames = stream->cfg.max_frames.load(std::memory_order_relaxed);
    return cfg_out;
}

void zq_stream_reset(zq_stream *stream) {
    if (stream == nullptr) return;
    zq_stream &s = *stream;
    {
        write_hold hold(s.lock);
        s.ready.release_all();
        for (std::atomic<uint32_t> *w :
             {&s.state.frames_done, &s.state.frames_queued, &s.state.frames_discarded,
              &s.state.frames_dropped, &s.state.frames_ready, &s.state.bytes_skipped})
            w->store(0, std::memory_order_relaxed);
    }
    s.assembling.release_all();
    // The discarding flag survives on purpose: a capture restarted mid-frame must not take
    // the tail of that frame as a new one.
    std::memset(s.hdr, 0, sizeof s.hdr);
    s.hdr_bytes = 0;
    s.payload_done = 0;
    _clear_hdr_counters(s);
    _forget_sequence(s);
    _stamp_start(s);
}

uint8_t zq_stream_feed_input(zq_stream *stream, const uint8_t *data, int32_t len) {
    if (stream == nullptr) return 0;
    ZQ_TRC("[%s] %d raw bytes\n", kFeedFn, static_cast<int>(len));
    if (data != nullptr && len > 0) _feed(*stream, {data, static_cast<size_t>(len)});
    return _get(stream->state.frames_ready) != 0 ? 1 : 0;
}

uint32_t zq_stream_fetch_frames(zq_stream *stream, uint8_t *dst, int32_t dst_len,
                                uint32_t max_frames, zq_raw_frame_info *info_out, uint8_t peek) {
    if (stream == nullptr) return 0;
    zq_stream &s = *stream;
    const uint32_t n = std::min(max_frames, _get(s.state.frames_ready));
    if (n == 0) return 0;
    if (peek && dst == nullptr) return n;

    auto walk = [&](bool remove, frame_list &taken) {
        uint32_t walked = 0;
        zq_frame_node *node = s.ready.first();
        // The count was read without the lock; another consumer may have taken frames since.
        for (; walked < n && node != nullptr; ++walked) {
            if (walked == 0 && info_out != nullptr) *info_out = node->info;
            if (dst != nullptr && dst_len > 0) {
                const uint32_t c = std::min(static_cast<uint32_t>(dst_len), node->filled);
                std::memcpy(dst, node->bytes(), c);
                dst += c;
                dst_len -= static_cast<int32_t>(c);
            }
            zq_frame_node *next = node->next;
            if (remove) {
                taken.push_back(s.ready.pop_front());
                _sub(s.state.frames_ready, 1);
            }
            node = next;
        }
        return walked;
    };

    frame_list taken;
    uint32_t walked = 0;
    if (peek) {
        read_hold hold(s.lock);
        walked = walk(false, taken);
    } else {
        write_hold hold(s.lock);
        walked = walk(true, taken);
    }
    taken.release_all();
    return walked;
}

zq_stream_state *zq_stream_get_state(zq_stream *stream, zq_stream_state *state_out) {
    if (stream == nullptr || state_out == nullptr) return state_out;
    const stream_stats &st = stream->state;
    read_hold hold(stream->lock);
    state_out->frames_done = _get(st.frames_done);
    state_out->frames_queued = _get(st.frames_queued);
    state_out->frames_discarded = _get(st.frames_discarded);
    state_out->frames_dropped = _get(st.frames_dropped);
    state_out->frames_ready = _get(st.frames_ready);
    state_out->bytes_skipped = _get(st.bytes_skipped);
    state_out->start_sec = _get(st.start_sec);
    state_out->start_usec = _get(st.start_usec);
    return state_out;
}

}  // extern "C"
