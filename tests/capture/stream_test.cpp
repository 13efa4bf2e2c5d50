// SPDX-License-Identifier: Apache-2.0
// Deframer behaviour: frames out of randomly chunked streams in several packetisations,
// with and without corruption, and the edge cases of headers, checksums and fetching.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/word_sum.h"
#include "stream_test_util.h"
#include "support/kernel_paths.h"

namespace {

using namespace vexa_test;

using ItemRange = std::pair<size_t, size_t>;  // builder items [first, last) of one frame

enum class Packing {
    split,  // each frame over packets of at most max_payload bytes
    multi,  // per_packet whole frames in one packet
    mixed,  // alternately one split frame and one packet of two frames
};

struct Plan {
    size_t frames = 0;
    uint32_t frlen = 0;
    Packing packing = Packing::split;
    size_t max_payload = 0;
    size_t per_packet = 1;
    bool data_sum = false;
    uint16_t first_fridx = 0;
    uint16_t first_sidx = 0;
};

struct Built {
    std::vector<StreamFrame> frames;
    StreamBuilder builder;
    std::vector<ItemRange> items_of_frame;  // split frames only; multi frames share one item
};

Built build(const Plan &p) {
    Built b{make_frames(p.frames, p.frlen, p.first_fridx), StreamBuilder(p.first_sidx), {}};
    b.items_of_frame.resize(p.frames);
    for (size_t i = 0; i < p.frames;) {
        const bool split =
            p.packing == Packing::split || (p.packing == Packing::mixed && i % 3 == 0);
        if (split) {
            b.items_of_frame[i] = b.builder.frame_split(b.frames[i], p.max_payload, p.data_sum);
            ++i;
            continue;
        }
        const size_t per = p.packing == Packing::mixed ? 2 : p.per_packet;
        const size_t n = std::min(per, p.frames - i);
        // The frames of one packet share its header: only their indices differ.
        for (size_t j = 1; j < n; ++j) {
            StreamFrame &f = b.frames[i + j];
            const StreamFrame &f0 = b.frames[i];
            f.frfmt = f0.frfmt;
            f.width = f0.width;
            f.height = f0.height;
            f.sensor_temp = f0.sensor_temp;
            f.ib_temp = f0.ib_temp;
            f.extra = f0.extra;
        }
        const size_t item = b.builder.frames_multi(std::span(b.frames).subspan(i, n), p.data_sum);
        for (size_t j = 0; j < n; ++j)
            b.items_of_frame[i + j] = {item, item + 1};
        i += n;
    }
    return b;
}

// ---------------------------------------------------------------------------------------
// Clean streams: every frame comes out once, intact and in order, however the stream is cut.

struct RoundTripCase {
    const char *name;
    Plan plan;
    size_t chunk_lo, chunk_hi;
};

// Streams with a data checksum are cut on word boundaries only (the checksum is summed per
// input chunk); the others at any byte.
const RoundTripCase kRoundTrip[] = {
    {"split_sum_wrapping_idx", {40, 1000, Packing::split, 300, 1, true, 65520, 65500}, 4, 700},
    {"split_odd_len_no_sum", {40, 997, Packing::split, 256, 1, false, 0, 0}, 1, 600},
    {"split_bytewise", {12, 100, Packing::split, 40, 1, false, 3, 9}, 1, 1},
    {"multi3_sum", {42, 240, Packing::multi, 0, 3, true, 65530, 1}, 4, 1000},
    {"multi4_no_sum", {40, 333, Packing::multi, 0, 4, false, 100, 0}, 1, 2000},
    // Frame bounds inside a packet off the checksum's word grid.
    {"multi4_odd_frlen_sum", {40, 241, Packing::multi, 0, 4, true, 0, 0}, 4, 1500},
    {"one_frame_per_packet", {20, 5000, Packing::split, 5000, 1, true, 0, 65535}, 4096, 20000},
    {"mixed_sum", {45, 400, Packing::mixed, 152, 1, true, 65000, 0}, 4, 900},
    {"mixed_no_sum", {45, 401, Packing::mixed, 150, 1, false, 7, 7}, 1, 900},
};

void PrintTo(const RoundTripCase &c, std::ostream *os) {
    *os << c.name;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, uint32_t>> {};

TEST_P(RoundTrip, EveryFrameOnceIntactInOrder) {
    const auto &[c, seed] = GetParam();
    Built b = build(c.plan);
    const std::vector<uint8_t> bytes = b.builder.bytes();
    auto s = make_stream(static_cast<uint32_t>(c.plan.frames));
    ASSERT_NE(s, nullptr);

    std::vector<Fetched> got;
    feed_chunked(s.get(), bytes, seed, c.chunk_lo, c.chunk_hi, c.plan.data_sum ? 4 : 1, &got);

    ASSERT_EQ(got.size(), b.frames.size());
    for (size_t i = 0; i < got.size(); ++i)
        expect_frame(got[i], b.frames[i]);
    const zq_stream_state st = state_of(s.get());
    EXPECT_EQ(st.frames_done, c.plan.frames);
    EXPECT_EQ(st.frames_queued, c.plan.frames);
    EXPECT_EQ(st.frames_discarded, 0u);
    EXPECT_EQ(st.frames_dropped, 0u);
    EXPECT_EQ(st.frames_ready, 0u);
    EXPECT_EQ(st.bytes_skipped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Packetisations, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kRoundTrip),
                                            ::testing::Values(1u, 2u, 3u, 4u, 5u)),
                         [](const auto &tpi) {
                             return std::string(std::get<0>(tpi.param).name) + "_seed" +
                                    std::to_string(std::get<1>(tpi.param));
                         });

// ---------------------------------------------------------------------------------------
// Corrupted streams: the affected frames are thrown away, the rest comes out intact.

using Corruption = void (*)(Built &);

void bad_hdr_sum(Built &b, size_t frame, size_t packet) {
    b.builder.items()[b.items_of_frame[frame].first + packet].hdr_sum_xor = 0x0101;
}
void bad_data_sum(Built &b, size_t frame, size_t packet) {
    b.builder.items()[b.items_of_frame[frame].first + packet].data_sum_xor = 0x10;
}
void erase_packet(Built &b, size_t frame, size_t packet) {
    auto &items = b.builder.items();
    items.erase(items.begin() + static_cast<ptrdiff_t>(b.items_of_frame[frame].first + packet));
}
void insert_junk(Built &b, size_t frame) {
    StreamBuilder::Item junk;
    junk.raw = true;
    junk.payload = pattern_bytes(20, static_cast<uint32_t>(frame));
    auto &items = b.builder.items();
    items.insert(items.begin() + static_cast<ptrdiff_t>(b.items_of_frame[frame].first), junk);
}

struct CorruptCase {
    const char *name;
    Corruption corrupt;
    std::vector<uint16_t> lost;  // fridx of the frames that must not come out
    uint32_t discarded_lo, discarded_hi;
    uint32_t frames_done;
    uint32_t max_frames = 100;
    bool drain_each = true;
    uint32_t dropped = 0;
    std::optional<uint32_t> bytes_skipped = std::nullopt;
};

// 12 frames of 1000 bytes in packets of 300, 300, 300 and 100 payload bytes, data checksum
// on. Where a case allows a range of discards, whether an incomplete frame exists at the
// moment of the discard depends on where the input is cut.
const CorruptCase kCorrupt[] = {
    {"bad_hdr_sum_continuation", [](Built &b) { bad_hdr_sum(b, 3, 1); }, {3}, 1, 1, 11},
    {"bad_hdr_sum_frame_start", [](Built &b) { bad_hdr_sum(b, 5, 0); }, {5}, 0, 1, 11},
    {"bad_hdr_sum_last_packet", [](Built &b) { bad_hdr_sum(b, 6, 3); }, {6}, 1, 1, 11},
    {"bad_data_sum_continuation", [](Built &b) { bad_data_sum(b, 4, 2); }, {4}, 1, 1, 11},
    {"bad_data_sum_frame_start", [](Built &b) { bad_data_sum(b, 6, 0); }, {6}, 0, 1, 11},
    {"lost_packet_skips_sidx", [](Built &b) { erase_packet(b, 2, 1); }, {2}, 1, 1, 11},
    {"sidx_jump",
     [](Built &b) { b.builder.items()[b.items_of_frame[7].first + 2].hdr.sidx += 1; },
     {7},
     1,
     1,
     11},
    {"frame_start_inside_incomplete", [](Built &b) { erase_packet(b, 8, 3); }, {8}, 1, 1, 11},
    {"junk_between_frames",
     [](Built &b) {
         insert_junk(b, 9);
         insert_junk(b, 5);
     },
     {},
     0,
     0,
     12,
     100,
     true,
     0,
     std::nullopt},
    {"buffer_full",
     [](Built &) {},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     0,
     0,
     12,
     2,
     false,
     10,
     10 * 1000},
    {"several",
     [](Built &b) {
         erase_packet(b, 10, 3);  // back to front, so earlier item ranges stay valid
         bad_data_sum(b, 7, 1);
         erase_packet(b, 4, 2);
         bad_hdr_sum(b, 1, 2);
     },
     {1, 4, 7, 10},
     4,
     4,
     8},
};

void PrintTo(const CorruptCase &c, std::ostream *os) {
    *os << c.name;
}

class Corrupted : public ::testing::TestWithParam<std::tuple<CorruptCase, uint32_t>> {};

TEST_P(Corrupted, AffectedFramesGoRestIntact) {
    const auto &[c, seed] = GetParam();
    Built b = build({12, 1000, Packing::split, 300, 1, true, 0, 0});
    c.corrupt(b);
    const std::vector<uint8_t> bytes = b.builder.bytes();
    auto s = make_stream(c.max_frames);
    ASSERT_NE(s, nullptr);

    std::vector<Fetched> got;
    feed_chunked(s.get(), bytes, seed, 4, 700, 4, c.drain_each ? &got : nullptr);
    drain(s.get(), got);

    std::vector<const StreamFrame *> want;
    for (const StreamFrame &f : b.frames)
        if (std::find(c.lost.begin(), c.lost.end(), f.fridx) == c.lost.end()) want.push_back(&f);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        expect_frame(got[i], *want[i]);

    const zq_stream_state st = state_of(s.get());
    EXPECT_EQ(st.frames_done, c.frames_done);
    EXPECT_EQ(st.frames_queued, c.frames_done);
    EXPECT_GE(st.frames_discarded, c.discarded_lo);
    EXPECT_LE(st.frames_discarded, c.discarded_hi);
    EXPECT_EQ(st.frames_dropped, c.dropped);
    EXPECT_EQ(st.frames_ready, 0u);
    if (c.bytes_skipped) {
        EXPECT_EQ(st.bytes_skipped, *c.bytes_skipped);
    }
    EXPECT_LE(st.bytes_skipped, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Corruptions, Corrupted,
                         ::testing::Combine(::testing::ValuesIn(kCorrupt),
                                            ::testing::Values(11u, 12u, 13u, 14u, 15u)),
                         [](const auto &tpi) {
                             return std::string(std::get<0>(tpi.param).name) + "_seed" +
                                    std::to_string(std::get<1>(tpi.param));
                         });

// ---------------------------------------------------------------------------------------
// Headers.

std::vector<uint8_t> one_packet(StreamHdr h, std::span<const uint8_t> payload) {
    StreamBuilder b(h.sidx);
    b.packet(h, payload);
    return b.bytes();
}

StreamHdr start_hdr(uint32_t frlen, uint16_t fridx = 0) {
    StreamHdr h;
    h.frlen = frlen;
    h.fridx = fridx;
    h.flags_a = kFlagFrameStart;
    return h;
}

struct SplitCase {
    const char *name;
    std::vector<uint8_t> lead;  // bytes before the packet
    size_t cut;                 // the first input ends this many bytes into the packet
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

class HeaderAcrossInputs : public ::testing::TestWithParam<SplitCase> {};

// A header begun at the end of one input is completed from the next; the trailing-0xFB case
// keeps exactly that byte even with junk before it.
TEST_P(HeaderAcrossInputs, IsCompletedAndItsFrameComesOut) {
    const SplitCase &c = GetParam();
    const std::vector<uint8_t> payload = pattern_bytes(64, 1);
    std::vector<uint8_t> bytes = c.lead;
    const auto pkt = one_packet(start_hdr(64, 9), payload);
    bytes.insert(bytes.end(), pkt.begin(), pkt.end());
    const size_t cut = c.lead.size() + c.cut;

    auto s = make_stream(4);
    EXPECT_EQ(feed(s.get(), std::span(bytes).first(cut)), 0);
    EXPECT_EQ(feed(s.get(), std::span(bytes).subspan(cut)), 1);
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.fridx, 9);
    EXPECT_TRUE(got[0].data == payload);
    EXPECT_EQ(state_of(s.get()).frames_discarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, HeaderAcrossInputs,
                         ::testing::Values(SplitCase{"lone_sync_byte", {}, 1},
                                           SplitCase{"junk_then_lone_sync_byte", {1, 2, 3}, 1},
                                           SplitCase{"sync_pair", {}, 2},
                                           SplitCase{"ten_bytes", {}, 10},
                                           SplitCase{"all_but_one", {}, 35},
                                           SplitCase{"header_then_payload", {}, 36},
                                           SplitCase{"inside_payload", {7}, 50}),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

struct InvalidHdrCase {
    const char *name;
    void (*mutate)(StreamHdr &);
};

void PrintTo(const InvalidHdrCase &c, std::ostream *os) {
    *os << c.name;
}

class InvalidHeader : public ::testing::TestWithParam<InvalidHdrCase> {};

// A refused header starts discarding: the continuation packet after it is skipped (an
// accepted header would have made it a frame), the next frame-start packet is taken.
TEST_P(InvalidHeader, IsRefusedAndTheStreamRecovers) {
    StreamHdr bad = start_hdr(16, 1);
    bad.len = 16;
    GetParam().mutate(bad);
    StreamBuilder b;
    const std::vector<uint8_t> junk_payload(16, 0x11);
    b.packet(bad, junk_payload).auto_len = false;
    StreamHdr cont = start_hdr(16, 1);
    cont.flags_a = 0;
    const auto tail = pattern_bytes(16, 1);
    b.packet(cont, tail);
    const auto good = pattern_bytes(16, 2);
    b.packet(start_hdr(16, 2), good);
    const std::vector<uint8_t> bytes = b.bytes();

    auto s = make_stream(4);
    const size_t bad_packet = kStreamHdrBytes + junk_payload.size();
    EXPECT_EQ(feed(s.get(), std::span(bytes).first(bad_packet)), 0);
    EXPECT_EQ(feed(s.get(), std::span(bytes).subspan(bad_packet)), 1);
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.fridx, 2);
    EXPECT_TRUE(got[0].data == good);
    const zq_stream_state st = state_of(s.get());
    EXPECT_EQ(st.frames_done, 1u);
    EXPECT_EQ(st.frames_discarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, InvalidHeader,
    ::testing::Values(InvalidHdrCase{"frlen_zero", [](StreamHdr &h) { h.frlen = 0; }},
                      InvalidHdrCase{"len_over_limit", [](StreamHdr &h) { h.len = 0x100000; }},
                      InvalidHdrCase{"frlen_over_limit", [](StreamHdr &h) { h.frlen = 0x8000000; }},
                      InvalidHdrCase{"frfmt_over_limit", [](StreamHdr &h) { h.frfmt = 0x400; }},
                      InvalidHdrCase{"len_all_ones", [](StreamHdr &h) { h.len = 0xFFFFFFFF; }},
                      InvalidHdrCase{"frlen_all_ones", [](StreamHdr &h) { h.frlen = 0xFFFFFFFF; }}),
    [](const auto &tpi) { return std::string(tpi.param.name); });

TEST(StreamHeader, LimitsThemselvesAreValid) {
    const uint32_t frlen = 0xFFFFF;
    StreamHdr h = start_hdr(frlen, 4);
    h.frfmt = 0x3FF;
    const std::vector<uint8_t> payload = pattern_bytes(frlen, 3);
    const auto bytes = one_packet(h, payload);
    auto s = make_stream(2);
    EXPECT_EQ(feed(s.get(), bytes), 1);
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.frfmt, 0x3FF);
    EXPECT_TRUE(got[0].data == payload);
}

// The largest frame length a header may announce is allocated when its payload begins and
// released when the frame turns out incomplete.
TEST(StreamHeader, LargestFrlenIsAssembledAndDiscarded) {
    StreamBuilder b;
    const auto part = pattern_bytes(1000, 4);
    b.packet(start_hdr(0x7FFFFFF, 1), part);
    const auto next = pattern_bytes(8, 5);
    b.packet(start_hdr(8, 2), next);
    const auto bytes = b.bytes();
    auto s = make_stream(2);
    feed(s.get(), bytes);
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.fridx, 2);
    const zq_stream_state st = state_of(s.get());
    EXPECT_EQ(st.frames_discarded, 1u);
    EXPECT_EQ(st.bytes_skipped, 1000u);
}

// ---------------------------------------------------------------------------------------
// Sequence rules.

// One packet of three frames yields three consecutive indices; the next frame start is
// expected three on.
TEST(StreamSequence, PacketOfThreeFramesYieldsConsecutiveIndices) {
    auto frames = make_frames(4, 50, 65534);
    StreamBuilder b;
    b.frames_multi(std::span(frames).first(3), true);
    b.frame_split(frames[3], 50, true);
    auto s = make_stream(8);
    feed(s.get(), b.bytes());
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 4u);
    // The three frames of one packet carry the header's fields but their own index.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].info.fridx, static_cast<uint16_t>(65534 + i));
        EXPECT_EQ(got[i].info.frfmt, frames[0].frfmt);
        EXPECT_TRUE(got[i].data == frames[i].data);
    }
    expect_frame(got[3], frames[3]);
}

// A continuation packet of another frame throws the incomplete frame away; its own payload
// starts a new frame.
TEST(StreamSequence, ContinuationOfAnotherFrameStartsANewOne) {
    StreamBuilder b;
    const auto first = pattern_bytes(30, 6);
    b.packet(start_hdr(60, 1), first);
    StreamHdr cont = start_hdr(60, 2);
    cont.flags_a = 0;
    const auto whole = pattern_bytes(60, 7);
    b.packet(cont, whole);
    auto s = make_stream(8);
    feed(s.get(), b.bytes());
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.fridx, 2);
    EXPECT_TRUE(got[0].data == whole);
    const zq_stream_state st = state_of(s.get());
    EXPECT_EQ(st.frames_discarded, 1u);
    EXPECT_EQ(st.bytes_skipped, 30u);
}

// A skipped frame index is only reported; the frame is taken.
TEST(StreamSequence, JumpingFrameIndexKeepsTheFrame) {
    auto frames = make_frames(3, 20, 0);
    frames[2].fridx = 9;
    StreamBuilder b;
    for (const auto &f : frames)
        b.frame_split(f, 20, false);
    auto s = make_stream(8);
    feed(s.get(), b.bytes());
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), 3u);
    expect_frame(got[2], frames[2]);
    EXPECT_EQ(state_of(s.get()).frames_discarded, 0u);
}

// The data checksum is summed per input chunk: only the whole words at the start of each
// chunk's piece of payload count.
struct DataSumCase {
    const char *name;
    size_t payload_len;
    size_t first_piece;  // payload bytes in the first input; 0: header and payload together
    bool sum_first_word_only;
    bool delivered;
};

void PrintTo(const DataSumCase &c, std::ostream *os) {
    *os << c.name;
}

class DataChecksum : public ::testing::TestWithParam<DataSumCase> {};

TEST_P(DataChecksum, IsSummedPerChunk) {
    const DataSumCase &c = GetParam();
    const std::vector<uint8_t> payload = pattern_bytes(c.payload_len, 8);
    StreamHdr h = start_hdr(static_cast<uint32_t>(c.payload_len), 3);
    h.flags_b = kFlagDataSum;
    StreamBuilder b;
    auto &it = b.packet(h, payload);
    if (c.sum_first_word_only) {
        it.auto_data_sum = false;
        it.hdr.data_sum = stream_word_sum(std::span(payload).first(4));
    }
    const auto bytes = b.bytes();
    auto s = make_stream(2);
    if (c.first_piece == 0) {
        feed(s.get(), bytes);
    } else {
        const size_t cut = kStreamHdrBytes + c.first_piece;
        feed(s.get(), std::span(bytes).first(cut));
        feed(s.get(), std::span(bytes).subspan(cut));
    }
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
        EXPECT_TRUE(got[0].data == payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, DataChecksum,
    ::testing::Values(DataSumCase{"whole_words_one_input", 8, 0, false, true},
                      DataSumCase{"trailing_bytes_not_summed", 10, 0, false, true},
                      DataSumCase{"word_aligned_cut", 8, 4, false, true},
                      DataSumCase{"cut_inside_word_loses_it", 8, 6, false, false},
                      DataSumCase{"cut_inside_word_matches_partial_sum", 8, 6, true, true},
                      DataSumCase{"wrong_sum", 8, 0, true, false}),
    [](const auto &tpi) { return std::string(tpi.param.name); });

// The word sum behind the data checksum: the copy that sums while it copies gives an exact
// copy and the plain little-endian sum on the portable path, and the AVX2 path gives the
// same bytes and sum bit for bit. Lengths around the vector step (32 words) and the SSE2
// step (16 words), offsets off every alignment, and a bulk transfer's worth.
struct WordSumCase {
    const char *name;
    size_t words;
    size_t src_off, dst_off;  // bytes past the start of the buffers
};

void PrintTo(const WordSumCase &c, std::ostream *os) {
    *os << c.name;
}

struct CopySum {
    std::vector<uint8_t> dst;  // the whole destination buffer, guard bytes included
    uint32_t sum;
};

class WordSum : public ::testing::TestWithParam<WordSumCase> {};

TEST_P(WordSum, CopyAndSumAgreeOnBothPaths) {
    const WordSumCase &c = GetParam();
    constexpr size_t kGuard = 8;
    const std::vector<uint8_t> src = pattern_bytes(c.src_off + 4 * c.words + kGuard, 29);
    const uint8_t *in = src.data() + c.src_off;
    uint32_t want = 0;
    for (size_t w = 0; w < c.words; ++w)
        want += static_cast<uint32_t>(in[4 * w]) | static_cast<uint32_t>(in[4 * w + 1]) << 8 |
                static_cast<uint32_t>(in[4 * w + 2]) << 16 |
                static_cast<uint32_t>(in[4 * w + 3]) << 24;
    auto run = [&] {
        CopySum r{std::vector<uint8_t>(c.dst_off + 4 * c.words + kGuard, 0xEE), 0};
        r.sum = vexa::capture::copy_sum_words(r.dst.data() + c.dst_off, in, c.words);
        return r;
    };

    EXPECT_EQ(vexa::capture::sum_words(in, c.words), want);
    {
        OnPath on(KernelPath::portable);
        const CopySum p = run();
        EXPECT_EQ(p.sum, want);
        EXPECT_TRUE(std::equal(in, in + 4 * c.words, p.dst.begin() + c.dst_off));
        const auto untouched = [](uint8_t b) { return b == 0xEE; };
        EXPECT_TRUE(std::all_of(p.dst.begin(), p.dst.begin() + c.dst_off, untouched));
        EXPECT_TRUE(std::all_of(p.dst.end() - kGuard, p.dst.end(), untouched));
    }
    VEXA_SKIP_WITHOUT_AVX2();
    const auto [p, a] = on_both_paths(run);
    EXPECT_EQ(a.sum, p.sum);
    EXPECT_TRUE(a.dst == p.dst);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WordSum,
                         ::testing::Values(WordSumCase{"none", 0, 0, 0},
                                           WordSumCase{"one_word", 1, 1, 2},
                                           WordSumCase{"below_a_vector_step", 31, 3, 1},
                                           WordSumCase{"one_vector_step", 32, 0, 0},
                                           WordSumCase{"step_and_sse_tail", 32 + 16 + 5, 2, 3},
                                           WordSumCase{"many_steps_unaligned", 4099, 1, 2},
                                           WordSumCase{"bulk_transfer", 38400, 0, 0}),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// A packet's last piece is appended only when the packet's checksum matches: here it would
// complete the second and third frame of the packet.
class LastPiece : public ::testing::TestWithParam<bool> {};

TEST_P(LastPiece, IsAppendedOnlyWithAMatchingChecksum) {
    const bool sum_ok = GetParam();
    auto frames = make_frames(3, 40, 5);
    StreamBuilder b;
    b.frames_multi(frames, true);
    if (!sum_ok) b.items()[0].data_sum_xor = 0x100;
    const auto bytes = b.bytes();
    auto s = make_stream(8);
    const size_t cut = kStreamHdrBytes + 60;  // frame 0 and half of frame 1
    feed(s.get(), std::span(bytes).first(cut));
    feed(s.get(), std::span(bytes).subspan(cut));
    std::vector<Fetched> got;
    drain(s.get(), got);
    const zq_stream_state st = state_of(s.get());
    if (sum_ok) {
        ASSERT_EQ(got.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(got[i].data == frames[i].data);
        EXPECT_EQ(st.frames_done, 3u);
        EXPECT_EQ(st.frames_discarded, 0u);
        EXPECT_EQ(st.bytes_skipped, 0u);
    } else {
        ASSERT_EQ(got.size(), 1u);  // completed by the first piece, before the check
        EXPECT_TRUE(got[0].data == frames[0].data);
        EXPECT_EQ(st.frames_done, 1u);
        EXPECT_EQ(st.frames_discarded, 1u);
        EXPECT_EQ(st.bytes_skipped, 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(Checksum, LastPiece, ::testing::Bool(),
                         [](const auto &tpi) { return tpi.param ? "matching" : "failing"; });

// ---------------------------------------------------------------------------------------
// The ready list and fetching.

class ReadyList : public ::testing::Test {
protected:
    // Feeds `count` complete frames of 32 bytes, fridx 0.., one packet each.
    void feed_frames(size_t count, uint16_t first_fridx = 0) {
        frames_ = make_frames(count, 32, first_fridx);
        StreamBuilder b(sidx_);
        for (const auto &f : frames_)
            b.frame_split(f, 32, true);
        sidx_ = static_cast<uint16_t>(sidx_ + count);
        feed(s_.get(), b.bytes());
    }

    StreamPtr s_ = make_stream(10);
    std::vector<StreamFrame> frames_;
    uint16_t sidx_ = 0;
};

TEST_F(ReadyList, OverflowDropsTheOldest) {
    zq_stream_cfg cfg{2};
    zq_stream_set_cfg(s_.get(), &cfg);
    feed_frames(3);
    zq_stream_state st = state_of(s_.get());
    EXPECT_EQ(st.frames_ready, 2u);
    EXPECT_EQ(st.frames_dropped, 1u);
    EXPECT_EQ(st.frames_queued, 3u);
    EXPECT_EQ(st.bytes_skipped, 32u);
    std::vector<Fetched> got;
    drain(s_.get(), got);
    ASSERT_EQ(got.size(), 2u);
    expect_frame(got[0], frames_[1]);
    expect_frame(got[1], frames_[2]);
}

// A smaller limit applies at the next capacity check, not at once.
TEST_F(ReadyList, NewLimitTakesEffectWithTheNextFrame) {
    feed_frames(5);
    zq_stream_cfg cfg{2};
    zq_stream_set_cfg(s_.get(), &cfg);
    zq_stream_cfg out{};
    EXPECT_EQ(zq_stream_get_cfg(s_.get(), &out), &out);
    EXPECT_EQ(out.max_frames, 2u);
    EXPECT_EQ(state_of(s_.get()).frames_ready, 5u);
    feed_frames(1, 5);
    const zq_stream_state st = state_of(s_.get());
    EXPECT_EQ(st.frames_ready, 2u);
    EXPECT_EQ(st.frames_dropped, 4u);
}

TEST_F(ReadyList, PeekLeavesFramesInPlace) {
    feed_frames(3);
    std::vector<uint8_t> buf(64, 0);
    zq_raw_frame_info info{};
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), nullptr, 0, 5, &info, 1), 3u);
    EXPECT_EQ(info.frlen, 0u) << "a count-only peek copies nothing";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), 64, 2, &info, 1), 2u);
        EXPECT_EQ(info.fridx, 0);
        EXPECT_TRUE(std::equal(frames_[0].data.begin(), frames_[0].data.end(), buf.begin()));
        EXPECT_TRUE(std::equal(frames_[1].data.begin(), frames_[1].data.end(), buf.begin() + 32));
        EXPECT_EQ(state_of(s_.get()).frames_ready, 3u);
    }
}

TEST_F(ReadyList, FetchOfNothingCopiesNothing) {
    std::vector<uint8_t> buf(64, 0xEE);
    zq_raw_frame_info info{};
    info.fridx = 77;
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), 64, 4, &info, 0), 0u);
    feed_frames(2);
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), 64, 0, &info, 0), 0u);
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), 64, 0, &info, 1), 0u);
    EXPECT_EQ(info.fridx, 77);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xEE; }));
    EXPECT_EQ(state_of(s_.get()).frames_ready, 2u);
}

// Frames are copied one after another, truncated where the buffer ends, and all walked
// frames are removed.
struct SmallBufCase {
    const char *name;
    int32_t dst_len;
    uint32_t max_frames;
    uint32_t walked;
};

void PrintTo(const SmallBufCase &c, std::ostream *os) {
    *os << c.name;
}

class FetchInto : public ReadyList, public ::testing::WithParamInterface<SmallBufCase> {};

TEST_P(FetchInto, CopiesWhatFitsAndRemovesTheFrames) {
    const SmallBufCase &c = GetParam();
    feed_frames(3);
    std::vector<uint8_t> buf(200, 0xEE);
    zq_raw_frame_info info{};
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), c.dst_len, c.max_frames, &info, 0),
              c.walked);
    EXPECT_EQ(info.fridx, 0);
    std::vector<uint8_t> want;
    for (uint32_t i = 0; i < c.walked; ++i)
        want.insert(want.end(), frames_[i].data.begin(), frames_[i].data.end());
    want.resize(std::min<size_t>(want.size(), static_cast<size_t>(std::max(c.dst_len, 0))));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    EXPECT_EQ(buf[want.size()], 0xEE) << "wrote past dst_len";
    EXPECT_EQ(state_of(s_.get()).frames_ready, 3u - c.walked);
    std::vector<Fetched> rest;
    drain(s_.get(), rest);
    ASSERT_EQ(rest.size(), 3u - c.walked);
    if (!rest.empty()) expect_frame(rest[0], frames_[c.walked]);
}

INSTANTIATE_TEST_SUITE_P(Buffers, FetchInto,
                         ::testing::Values(SmallBufCase{"smaller_than_frame", 10, 1, 1},
                                           SmallBufCase{"ends_inside_second", 40, 2, 2},
                                           SmallBufCase{"exactly_two", 64, 2, 2},
                                           SmallBufCase{"more_asked_than_ready", 200, 9, 3},
                                           SmallBufCase{"zero_length", 0, 2, 2},
                                           SmallBufCase{"negative_length", -5, 1, 1}),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

TEST_F(ReadyList, ResetForgetsFramesAndStatistics) {
    zq_stream_cfg cfg{7};
    zq_stream_set_cfg(s_.get(), &cfg);
    feed_frames(3);
    // Leave a frame half assembled and a header half received.
    StreamBuilder b(sidx_);
    const auto half = pattern_bytes(16, 9);
    b.packet(start_hdr(32, 3), half);
    auto bytes = b.bytes();
    bytes.insert(bytes.end(), {0xFB, 0x98, 0x01});
    feed(s_.get(), bytes);

    zq_stream_reset(s_.get());
    zq_stream_state st = state_of(s_.get());
    EXPECT_EQ(st.frames_ready, 0u);
    EXPECT_EQ(st.frames_done, 0u);
    EXPECT_EQ(st.frames_queued, 0u);
    EXPECT_EQ(st.bytes_skipped, 0u);
    EXPECT_NE(st.start_sec, 0u);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(zq_stream_fetch_frames(s_.get(), buf.data(), 64, 4, nullptr, 0), 0u);
    zq_stream_cfg out{};
    EXPECT_EQ(zq_stream_get_cfg(s_.get(), &out)->max_frames, 7u);

    // The next capture starts clean.
    feed_frames(2, 40);
    std::vector<Fetched> got;
    drain(s_.get(), got);
    ASSERT_EQ(got.size(), 2u);
    expect_frame(got[0], frames_[0]);
    expect_frame(got[1], frames_[1]);
    st = state_of(s_.get());
    EXPECT_EQ(st.frames_done, 2u);
    EXPECT_EQ(st.frames_discarded, 0u);
}

// A reset keeps the discarding state: a continuation packet right after it is skipped, where
// a fresh deframer would take it as a frame of its own.
class ResetDiscarding : public ::testing::TestWithParam<bool> {};

TEST_P(ResetDiscarding, SurvivesReset) {
    const bool discarding = GetParam();
    auto s = make_stream(4);
    if (discarding) {
        const std::vector<uint8_t> junk(50, 0x22);
        feed(s.get(), junk);  // no header at all: discarding starts
    }
    zq_stream_reset(s.get());
    StreamHdr cont = start_hdr(24, 5);
    cont.flags_a = 0;
    const auto payload = pattern_bytes(24, 10);
    feed(s.get(), one_packet(cont, payload));
    EXPECT_EQ(state_of(s.get()).frames_ready, discarding ? 0u : 1u);
    // A frame start ends discarding either way.
    const auto next = pattern_bytes(24, 11);
    feed(s.get(), one_packet(start_hdr(24, 6), next));
    std::vector<Fetched> got;
    drain(s.get(), got);
    ASSERT_EQ(got.size(), discarding ? 1u : 2u);
    EXPECT_EQ(got.back().info.fridx, 6);
    EXPECT_TRUE(got.back().data == next);
}

INSTANTIATE_TEST_SUITE_P(Flag, ResetDiscarding, ::testing::Bool());

TEST(StreamApi, NullAndEmptyArgumentsAreHarmless) {
    const zq_stream_cfg cfg{3};
    EXPECT_EQ(zq_stream_create(nullptr), nullptr);
    zq_stream_destroy(nullptr);
    zq_stream_reset(nullptr);
    zq_stream_set_cfg(nullptr, &cfg);
    EXPECT_EQ(zq_stream_feed_input(nullptr, nullptr, 10), 0);
    EXPECT_EQ(zq_stream_fetch_frames(nullptr, nullptr, 0, 1, nullptr, 0), 0u);
    zq_stream_state st{};
    EXPECT_EQ(zq_stream_get_state(nullptr, &st), &st);

    auto s = make_stream(3);
    ASSERT_NE(s, nullptr);
    const uint8_t byte = 0;
    EXPECT_EQ(zq_stream_feed_input(s.get(), nullptr, 10), 0);
    EXPECT_EQ(zq_stream_feed_input(s.get(), &byte, 0), 0);
    EXPECT_EQ(zq_stream_feed_input(s.get(), &byte, -1), 0);
    zq_stream_set_cfg(s.get(), nullptr);
    zq_stream_cfg out{};
    EXPECT_EQ(zq_stream_get_cfg(s.get(), &out)->max_frames, 3u);
}

// One producer thread feeding while a consumer thread fetches: every frame arrives once, in
// order. Run under ThreadSanitizer for the lock and the shared counters.
TEST(StreamThreads, ProducerAndConsumerRunTogether) {
    constexpr size_t kFrames = 200;
    const Plan plan{kFrames, 700, Packing::split, 256, 1, true, 0, 0};
    Built b = build(plan);
    const auto bytes = b.builder.bytes();
    auto s = make_stream(kFrames);

    std::atomic<bool> fed{false};
    std::thread producer([&] {
        feed_chunked(s.get(), bytes, 99, 4, 512, 4, nullptr);
        fed = true;
    });
    std::vector<Fetched> got;
    while (!fed) {
        drain(s.get(), got);
        std::this_thread::yield();
    }
    producer.join();
    drain(s.get(), got);
    ASSERT_EQ(got.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i)
        expect_frame(got[i], b.frames[i]);
}

}  // namespace
