// SPDX-License-Identifier: Apache-2.0
// Deframer log lines: the exact texts, levels and reporting names that operators grep for.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <vexa/vexa_log.h>
#include "stream_test_util.h"
#include "support/library_fixture.h"

namespace {

using namespace vexa_test;

// Feeds small hand-built packets to a deframer and searches the log it writes for exact message
// texts. A table row supplies a frame limit, a function that feeds one stream and the lines this
// must produce; the parameterised test creates the stream, runs the function and then reads the
// log. Packets come from a header helper and a builder helper, and are joined where several must
// arrive in one input. Two further tests check that a message is absent, so they depend on the log
// level and on frames really being processed.
StreamHdr hdr(uint32_t frlen, uint16_t fridx, bool start, uint16_t sidx = 0) {
    StreamHdr h;
    h.sidx = sidx;
    h.frlen = frlen;
    h.fridx = fridx;
    h.frfmt = 5;
    h.flags_a = start ? kFlagFrameStart : 0;
    return h;
}

// The payload length is independent of h.frlen: a shorter payload leaves the frame incomplete, a
// longer one holds several frames. The XOR value is set on the stored item before bytes()
// serialises it, and 0 leaves the checksum as computed.
std::vector<uint8_t> packet(const StreamHdr &h, size_t payload_len, uint32_t data_sum_xor = 0) {
    StreamBuilder b(h.sidx);
    const auto payload = pattern_bytes(payload_len, h.fridx);
    b.packet(h, payload).data_sum_xor = data_sum_xor;
    return b.bytes();
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct LogCase {
    const char *name;
    uint32_t max_frames;
    std::function<void(zq_stream *)> run;
    std::vector<std::string> lines;  // each must appear (after the time stamp) in the log
};

const LogCase kLogCases[] = {
    {"raw_bytes_and_header_in_one_input",
     4,
     [](zq_stream *s) { feed(s, packet(hdr(64, 2, true, 7), 64)); },
     {"[TRC] [zq_stream_feed_input] 100 raw bytes\n",
      "[TRC] [_sync_stream_hdr] HDR found: idx/len=7/64 (frlen:64,fridx=2,frfmt=5)\n",
      "[TRC] [zq_stream_feed_input] Add 64 bytes to frlist\n"}},
    {"header_across_inputs",
     4,
     [](zq_stream *s) {
         // The header takes 36 bytes, so the first input ends inside it and the second brings the
         // other 26 plus the payload.
         const auto p = packet(hdr(64, 2, true, 7), 64);
         feed(s, std::span(p).first(10));
         feed(s, std::span(p).subspan(10));
     },
     {"[TRC] [zq_stream_feed_input] partial stream hdr found: 10 bytes, need more bytes.\n",
      "[TRC] [_sync_stream_hdr] HDR found: idx/len=7/64(frlen:64,fridx=2,frfmt=5)\n"}},
    {"trailing_sync_byte",
     4,
     [](zq_stream *s) {
         // Only the final 0xFB can begin a header, so the message counts 1 byte, not 3.
         const uint8_t b[] = {1, 2, 0xFB};
         feed(s, b);
     },
     {"[TRC] [zq_stream_feed_input] partial stream hdr found: 1 bytes, need more bytes.\n"}},
    {"bytes_before_header",
     4,
     [](zq_stream *s) {
         feed(s, cat({{1, 2, 3, 4, 5}, packet(hdr(8, 0, true), 8)}));
     },
     {"[TRC] [zq_stream_feed_input] sync hdr: skip 5 bytes\n"}},
    {"no_header",
     4,
     [](zq_stream *s) {
         const std::vector<uint8_t> junk(40, 0x33);
         // The first input without a header starts discarding; the second arrives in that state.
         feed(s, junk);
         feed(s, junk);
     },
     {"[DBG] [zq_stream_feed_input] discard frame: stream hdr verify failed\n",
      "[DBG] [zq_stream_feed_input] not find hdr: skip 40 bytes\n"}},
    {"frame_bound_met",
     4,
     [](zq_stream *s) {
         // Frame 3 has only 10 of its 64 bytes when the start flag of frame 4 arrives.
         feed(s, cat({packet(hdr(64, 3, true), 10), packet(hdr(8, 4, true), 8)}));
     },
     {"[DBG] [zq_stream_feed_input] discard frame: frame bound met, prev not complete\n",
      "[DBG] [_discard_cur_frame] discard frame: idx = 3\n"}},
    {"frame_idx_not_consist",
     4,
     [](zq_stream *s) {
         // The sidx values are consecutive and the second packet has no start flag, which leaves
         // the changed frame index as the mismatch.
         feed(s, cat({packet(hdr(64, 3, true, 1), 10), packet(hdr(64, 4, false, 2), 10)}));
     },
     {"[DBG] [zq_stream_feed_input] discard frame: frame idx not consist (prev=3, cur=4)\n"}},
    {"sidx_not_correct",
     4,
     [](zq_stream *s) {
         // Here the frame index stays 3 and sidx 11 is left out.
         feed(s, cat({packet(hdr(64, 3, true, 10), 10), packet(hdr(64, 3, false, 12), 10)}));
     },
     {"[DBG] [zq_stream_feed_input] discard frame: stream hdr idx not correct (prev=10, "
      "cur=12)\n",
      "[DBG] [_discard_cur_frame] discard frame: idx = 3\n"}},
    {"jumping_frame_idx",
     4,
     [](zq_stream *s) {
         // After frame 3 the expected index is 4, which the message prints as prev.
         feed(s, cat({packet(hdr(8, 2, true), 8), packet(hdr(8, 3, true), 8),
                      packet(hdr(8, 6, true), 8)}));
     },
     {"[DBG] [zq_stream_feed_input] missing frame: jumpping frame idx (prev=4, cur=6)\n"}},
    {"data_checksum_failed",
     4,
     [](zq_stream *s) {
         StreamHdr h = hdr(16, 1, true, 21);
         // hdr() doesn't set flags_b, and the checksum is compared only for packets that carry
         // this flag.
         h.flags_b = kFlagDataSum;
         feed(s, packet(h, 16, 1));
     },
     {"[TRC] [zq_stream_feed_input] check data checksum: sidx=21\n",
      "[DBG] [zq_stream_feed_input] discard frame: verify data checksum failed: sidx=21\n"}},
    {"buffer_full",
     2,
     [](zq_stream *s) {
         // Nothing fetches, so with a limit of 2, frame 2 pushes out frame 0 and frame 3 pushes
         // out frame 1.
         feed(s, cat({packet(hdr(8, 0, true), 8), packet(hdr(8, 1, true), 8),
                      packet(hdr(8, 2, true), 8), packet(hdr(8, 3, true), 8)}));
     },
     {"[DBG] [_fr_list_refresh] discard frames: frame buffer is full (1/1)\n",
      "[DBG] [_fr_list_refresh] discard frame: idx = 0\n",
      "[DBG] [_fr_list_refresh] discard frames: frame buffer is full (1/2)\n",
      "[DBG] [_fr_list_refresh] discard frame: idx = 1\n"}},
};

void PrintTo(const LogCase &c, std::ostream *os) {
    *os << c.name;
}

// Each case logs everything from trace level up into its own file, nothing to the console.
using StreamLogFile = LibraryTest;

// LibraryTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StreamLog : public StreamLogFile, public ::testing::WithParamInterface<LogCase> {};

TEST_P(StreamLog, WritesTheExactLines) {
    const LogCase &c = GetParam();
    auto s = make_stream(c.max_frames);
    c.run(s.get());
    const std::string log = this->log();
    // Order, repeats and extra lines are not checked. The newline ending each text pins the end of
    // the line.
    for (const std::string &line : c.lines)
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Messages, StreamLog, ::testing::ValuesIn(kLogCases),
                         [](const auto &tpi) { return std::string(tpi.param.name); });

// A frame index that follows on from a packet of three frames is not reported as a jump.
TEST_F(StreamLogFile, NoJumpAfterMultiFramePacket) {
    auto s = make_stream(8);
    // With frlen 8, the 24 payload bytes make frames 7, 8 and 9, so 10 is the next index and four
    // frames are done.
    StreamHdr three = hdr(8, 7, true);
    feed(s.get(), cat({packet(three, 24), packet(hdr(8, 10, true), 8)}));
    const std::string log = this->log();
    EXPECT_EQ(log.find("missing frame"), std::string::npos);
    EXPECT_EQ(state_of(s.get()).frames_done, 4u);
}

// With tracing off, a feed writes no trace line at all.
TEST_F(StreamLogFile, TraceOffWritesNothingPerPacket) {
    set_log_level(ZQ_LOG_DBG);
    auto s = make_stream(8);
    feed(s.get(), packet(hdr(8, 0, true), 8));
    EXPECT_EQ(log().find("[TRC]"), std::string::npos);
}

}  // namespace
