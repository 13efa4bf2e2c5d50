// SPDX-License-Identifier: Apache-2.0
// Test, benchmark and fuzz support: builds camera stream bytes (36-byte stream headers with
// Fletcher-16, optional data checksum, frame-start flag) around frames or raw payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sim/stream_packet.h"

namespace vexa_test {

// The encoding itself lives with the virtual camera; these are the names the tests use.
inline constexpr size_t kStreamHdrBytes = vexa_sim::kStreamHdrBytes;
inline constexpr uint8_t kFlagFrameStart = vexa_sim::kStreamFlagFrameStart;  // flags A bit 0
inline constexpr uint8_t kFlagDataSum = vexa_sim::kStreamFlagDataSum;        // flags B bit 0

using StreamHdr = vexa_sim::stream_hdr;
using vexa_sim::encode_stream_hdr;
using vexa_sim::stream_fletcher16;
using vexa_sim::stream_word_sum;

// Frame content that never contains the sync byte 0xFB, so that payload can never be taken
// for a header by the byte-wise search while a deframer skips it.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<uint8_t>((x >> 24) % 0xFB);
    }
    return v;
}

// One frame as the camera describes it; fridx and the image fields go into its headers.
struct StreamFrame {
    uint16_t fridx = 0;
    uint16_t frfmt = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int16_t sensor_temp = 0;
    uint16_t ib_temp = 0;
    uint32_t extra = 0;
    std::vector<uint8_t> data;
};

// A list of packets (and raw bytes between them) that serialises to stream bytes. Lengths,
// data checksums and header checksums are computed at serialisation unless overridden, so
// tests can edit packets (drop one, bump a sidx, corrupt a checksum) after building.
class StreamBuilder {
public:
    struct Item {
        StreamHdr hdr;
        std::vector<uint8_t> payload;  // payload, or the raw bytes when raw is set
        bool raw = false;
        bool auto_len = true;       // hdr.len = payload size
        bool auto_data_sum = true;  // hdr.data_sum = word sum of payload, when flagged
        uint16_t hdr_sum_xor = 0;   // non-zero: corrupt the header checksum
        uint32_t data_sum_xor = 0;  // non-zero: corrupt the data checksum
    };

    explicit StreamBuilder(uint16_t first_sidx = 0) : next_sidx_(first_sidx) {}

    // A packet with the given header fields; sidx is taken from the running counter.
    Item &packet(StreamHdr h, std::span<const uint8_t> payload) {
        h.sidx = next_sidx_++;
        Item it;
        it.hdr = h;
        it.payload.assign(payload.begin(), payload.end());
        items_.push_back(std::move(it));
        return items_.back();
    }

    // Bytes that are no packet (junk between packets). Does not advance sidx.
    Item &raw(std::span<const uint8_t> bytes) {
        Item it;
        it.raw = true;
        it.payload.assign(bytes.begin(), bytes.end());
        items_.push_back(std::move(it));
        return items_.back();
    }

    // One frame (non-empty) cut into packets of at most max_payload (> 0) bytes: the first carries
    // the frame-start flag, the rest continue it. Returns the item range [first, last).
    std::pair<size_t, size_t> frame_split(const StreamFrame &f, size_t max_payload, bool data_sum) {
        const size_t first = items_.size();
        const size_t n = f.data.size();
        for (size_t off = 0; off < n; off += max_payload) {
            const size_t take = off + max_payload <= n ? max_payload : n - off;
            StreamHdr h = hdr_for(f, static_cast<uint32_t>(n), data_sum);
            h.flags_a = off == 0 ? kFlagFrameStart : 0;
            packet(h, std::span<const uint8_t>(f.data).subspan(off, take));
        }
        return {first, items_.size()};
    }

    // Several whole frames of one length in a single frame-start packet, whose fridx is the
    // first frame's. Returns the item index.
    size_t frames_multi(std::span<const StreamFrame> frames, bool data_sum) {
        std::vector<uint8_t> payload;
        for (const StreamFrame &f : frames)
            payload.insert(payload.end(), f.data.begin(), f.data.end());
        const StreamFrame &f0 = frames.front();
        StreamHdr h = hdr_for(f0, static_cast<uint32_t>(f0.data.size()), data_sum);
        h.flags_a = kFlagFrameStart;
        packet(h, payload);
        return items_.size() - 1;
    }

    std::vector<Item> &items() { return items_; }
    const std::vector<Item> &items() const { return items_; }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (const Item &it : items_)
            append(out, it);
        return out;
    }

    static void append(std::vector<uint8_t> &out, const Item &it) {
        if (!it.raw) {
            StreamHdr h = it.hdr;
            if (it.auto_len) h.len = static_cast<uint32_t>(it.payload.size());
            if (it.auto_data_sum && (h.flags_b & kFlagDataSum) != 0)
                h.data_sum = stream_word_sum(it.payload);
            h.data_sum ^= it.data_sum_xor;
            const auto hb = encode_stream_hdr(h, it.hdr_sum_xor);
            out.insert(out.end(), hb.begin(), hb.end());
        }
        out.insert(out.end(), it.payload.begin(), it.payload.end());
    }

private:
    static StreamHdr hdr_for(const StreamFrame &f, uint32_t frlen, bool data_sum) {
        StreamHdr h;
        h.frlen = frlen;
        h.fridx = f.fridx;
        h.frfmt = f.frfmt;
        h.width = f.width;
        h.height = f.height;
        h.sensor_temp = f.sensor_temp;
        h.ib_temp = f.ib_temp;
        h.extra = f.extra;
        h.flags_b = data_sum ? kFlagDataSum : 0;
        return h;
    }

    uint16_t next_sidx_;
    std::vector<Item> items_;
};

}  // namespace vexa_test
