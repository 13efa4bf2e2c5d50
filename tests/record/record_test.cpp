// SPDX-License-Identifier: Apache-2.0
// Recordings end to end through the virtual EPC camera: a recorded session played back
// equals what the live capture delivered (raw bytes, frame information, decoded distances,
// identification and settings), damaged files open or are refused as documented, and the
// playback controls (step, seek, position, read-only writes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include <vexa/vexa_record.h>
#include "core/le_bytes.h"
#include "support/recording_fixture.h"

namespace {

using vexa_test::delivered_frame;

// How many frames the live side fetches. The recording may hold more, so frames_written is
// compared with at least this number.
constexpr uint32_t kLiveFrames = 10;

// Reads one parameter as a batch of one. A failed read is reported without ending the test, and
// the entry comes back with only what the call left in it.
vexa_param_entry get_param(vexa_device *dev, uint32_t id) {
    vexa_param_entry e{};
    e.param_id = id;
    EXPECT_EQ(vexa_param_batch_get(dev, &e, 1), 1);
    return e;
}

class RecordPlayback : public vexa_test::RecordingTest,
                       public ::testing::WithParamInterface<uint8_t> {};

// Keeps copies of what the live device reported and delivered, closes the camera, then opens the
// file and compares. The parameter runs the whole sequence once with 0 and once with 1 in
// opts.compress.
TEST_P(RecordPlayback, PlaybackDeliversWhatLiveDelivered) {
    ASSERT_NE(open_camera(), nullptr);
    // A copy of the whole device, because the identity strings are compared after close_camera().
    const vexa_device identity = *dev_;
    // Read before record_live(), whose session contains a parameter write. A freshly opened
    // playback has to answer these earlier values.
    const vexa_param_entry fps = get_param(dev_, VEXA_PARAM_FRAME_RATE);
    const vexa_param_entry intg = get_param(dev_, VEXA_PARAM_INTG_TIME);
    const vexa_param_entry chip = get_param(dev_, VEXA_PARAM_CHIP_INFO);
    vexa_calib_status live_calib{};
    ASSERT_EQ(vexa_dev_get_calib_status(dev_, &live_calib), 1);

    vexa_rec_options opts{};
    opts.compress = GetParam();
    vexa_rec_stats stats{};
    const std::string file = path("session.vxr");
    const std::vector<delivered_frame> live = record_live(file, kLiveFrames, opts, stats);
    ASSERT_EQ(live.size(), kLiveFrames);
    EXPECT_EQ(stats.frames_dropped, 0u);
    EXPECT_GE(stats.frames_written, kLiveFrames);
    EXPECT_GE(stats.events_written, 2u);  // the parameter write and the filter switch
    // Only the compressed run promises fewer stored than raw bytes.
    if (GetParam() != 0) {
        EXPECT_LT(stats.stored_bytes, stats.raw_bytes);
    }
    close_camera();

    vexa_rec_info info{};
    ASSERT_EQ(vexa_rec_info_read(file.c_str(), &info), 1);
    EXPECT_EQ(info.frame_count, stats.frames_written);
    EXPECT_EQ(info.indexed, 1);
    EXPECT_EQ(info.compressed, GetParam());
    EXPECT_STREQ(info.product, identity.product);
    EXPECT_EQ(info.frame_rate, vexa::le::get_u32(fps.param_val, 0));
    EXPECT_GE(info.calib_files, 2);

    vexa_play_options popts{};
    popts.pace = VEXA_PLAY_PACE_MAX;
    vexa_device *play = vexa_rec_open(file.c_str(), &popts);
    ASSERT_NE(play, nullptr);
    EXPECT_STREQ(play->product, identity.product);
    EXPECT_STREQ(play->param2_text, identity.param2_text);
    EXPECT_EQ(std::memcmp(play->param5_raw, identity.param5_raw, sizeof identity.param5_raw), 0);
    EXPECT_EQ(std::memcmp(play->version, identity.version, sizeof identity.version), 0);
    // Must run before play_all(): once the playback passes the recorded write, the integration
    // time reads 800 instead of the value kept in intg.
    for (const vexa_param_entry &e : {fps, intg, chip}) {
        const vexa_param_entry p = get_param(play, e.param_id);
        EXPECT_EQ(p.param_len, e.param_len) << "parameter " << e.param_id;
        EXPECT_EQ(std::memcmp(p.param_val, e.param_val, sizeof e.param_val), 0)
            << "parameter " << e.param_id;
    }
    vexa_calib_status play_calib{};
    ASSERT_EQ(vexa_dev_get_calib_status(play, &play_calib), 1);
    EXPECT_EQ(play_calib.state, live_calib.state);
    EXPECT_EQ(play_calib.num_distances, live_calib.num_distances);
    EXPECT_EQ(play_calib.found, 1);  // from the recording, no retrieval
    // The recorded calibration went into the playback's own folder, not the prefix.
    EXPECT_NE(std::string(play_calib.images_path), std::string(live_calib.images_path));

    int32_t end = 0;
    const std::vector<delivered_frame> played = play_all(play, end);
    EXPECT_EQ(end, VEXA_PLAY_ERR_END);
    EXPECT_EQ(played.size(), stats.frames_written);
    // Live frames may be a subset of the played ones, so they are matched by frame index and not
    // by position. The map points into played, which must stay unchanged while the map is used.
    std::map<uint32_t, const delivered_frame *> by_index;
    for (const delivered_frame &f : played)
        by_index[f.info.frame_idx] = &f;
    for (const delivered_frame &l : live) {
        const auto it = by_index.find(l.info.frame_idx);
        // Fatal, because the iterator is dereferenced next.
        ASSERT_NE(it, by_index.end()) << "frame " << l.info.frame_idx << " not played";
        const delivered_frame &p = *it->second;
        EXPECT_EQ(p.raw, l.raw) << "raw bytes of frame " << l.info.frame_idx;
        EXPECT_EQ(std::memcmp(&p.info, &l.info, sizeof l.info), 0)
            << "information of frame " << l.info.frame_idx;
        // Compares the floats by bit pattern: a NaN equals the same NaN, while +0 and -0 differ.
        EXPECT_EQ(
            std::memcmp(p.distance.data(), l.distance.data(), l.distance.size() * sizeof(float)), 0)
            << "distances of frame " << l.info.frame_idx;
    }
    // The state read back has moved with the recorded write.
    const vexa_param_entry later = get_param(play, VEXA_PARAM_INTG_TIME);
    EXPECT_EQ(vexa::le::get_u16(later.param_val, 0), 800);
    vexa_dev_close(play);
}

// 0 records raw frames and 1 compressed ones; the same number is expected back in info.compressed.
INSTANTIATE_TEST_SUITE_P(Compression, RecordPlayback, ::testing::Values(0, 1));

using RecordedState = vexa_test::RecordingTest;

// Writes made while the live fetch lags the whole recording (every frame recorded, none
// fetched): they come after the last recorded frame, so no frame's state has them, but once
// the playback has passed the last frame they are the state read back.
TEST_F(RecordedState, WritesAfterTheLastFrameAreTheEndState) {
    constexpr uint32_t kFrames = 3;
    constexpr uint32_t kReg = 0x90;
    constexpr uint16_t kIntgAfter_us = 800;
    ASSERT_NE(open_camera(), nullptr);
    const uint16_t intg_before_us =
        vexa::le::get_u16(get_param(dev_, VEXA_PARAM_INTG_TIME).param_val, 0);
    // Old and new values have to differ, otherwise the checks below could not tell the two states
    // apart.
    ASSERT_NE(intg_before_us, kIntgAfter_us);
    uint32_t reg_before = 0;
    ASSERT_EQ(vexa_reg_batch_read(dev_, 1, kReg, &reg_before, 1), 1);
    // XOR with a nonzero mask gives a different value whatever the register held: 0 becomes
    // 0x5A5A, and 0x5A5A becomes 0.
    const uint32_t reg_after = reg_before ^ 0x5A5Au;

    vexa_rec_options opts{};
    // Stops the recording at three frames, so no frame can be written after the parameter and
    // register writes below.
    opts.max_frames = kFrames;
    const std::string file = path("late_writes.vxr");
    ASSERT_EQ(vexa_rec_start(dev_, file.c_str(), &opts), 1);
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    // The writes have to wait until the third frame is in the file; made earlier, they could land
    // before a recorded frame and belong to its state. Nothing is fetched meanwhile, which is what
    // makes the live side lag.
    ASSERT_TRUE(vexa_test::wait_until([&] {
        vexa_rec_stats s{};
        return vexa_rec_get_stats(dev_, &s) == 1 && s.frames_written == kFrames;
    }));
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_INTG_TIME;
    e.param_len = 2;
    vexa::le::put_u16(e.param_val, 0, kIntgAfter_us);
    ASSERT_EQ(vexa_param_batch_set(dev_, &e, 1), 1);
    ASSERT_EQ(vexa_reg_batch_write(dev_, 1, kReg, &reg_after, 1), 1);
    vexa_cap_stop(dev_);
    ASSERT_EQ(vexa_rec_stop(dev_, nullptr), 1);
    close_camera();

    vexa_play_options o{};
    // Stepping lets the test hold the playback at a chosen frame while it reads the state back.
    o.pace = VEXA_PLAY_PACE_STEP;
    vexa_device *play = vexa_rec_open(file.c_str(), &o);
    ASSERT_NE(play, nullptr);
    // Checks the parameter and the register together, since both were written after the last frame
    // and have to change at the same point of the playback.
    const auto expect_state = [play](uint16_t intg_us, uint32_t reg, const char *where) {
        EXPECT_EQ(vexa::le::get_u16(get_param(play, VEXA_PARAM_INTG_TIME).param_val, 0), intg_us)
            << where;
        uint32_t value = 0;
        EXPECT_EQ(vexa_reg_batch_read(play, 1, kReg, &value, 1), 1) << where;
        EXPECT_EQ(value, reg) << where;
    };
    expect_state(intg_before_us, reg_before, "at open");
    ASSERT_EQ(vexa_cap_start(play), 1);
    ASSERT_EQ(vexa_play_step(play, 1), 1);
    delivered_frame first;
    ASSERT_EQ(vexa_test::fetch_and_decode(play, first), 1);
    expect_state(intg_before_us, reg_before, "at the first frame");
    // Asks for three frames while only two are left, so the playback runs past the last one and
    // fetch_to_end() can meet the end code.
    ASSERT_EQ(vexa_play_step(play, kFrames), 1);
    int32_t end = 0;
    EXPECT_EQ(fetch_to_end(play, end).size(), kFrames - 1);
    EXPECT_EQ(end, VEXA_PLAY_ERR_END);
    expect_state(kIntgAfter_us, reg_after, "after the last frame");
    // Going back has to undo the late writes as well, so the state is that of the target frame and
    // not simply the newest one applied.
    ASSERT_EQ(vexa_play_seek_frame(play, 0), 1);
    expect_state(intg_before_us, reg_before, "sought back to the first frame");
    vexa_cap_stop(play);
    vexa_dev_close(play);
}

// One recording of a few frames, then damaged copies of it.
class DamagedRecording : public vexa_test::RecordingTest {
protected:
    // One chunk as byte offsets in the file: at is its first byte, end is one past its last, which
    // is also where the next chunk starts.
    struct chunk {
        size_t at;
        size_t end;
        uint32_t type;
    };

    // Records one undamaged file of four frames, loads it into bytes_ and maps its chunks, so the
    // tests can aim damage at a chunk by type.
    void SetUp() override {
        RecordingTest::SetUp();
        // A fatal failure in the base SetUp() only leaves that function, so it has to be checked
        // here before going on.
        if (HasFatalFailure()) return;
        ASSERT_NE(open_camera(), nullptr);
        vexa_rec_options opts{};
        opts.max_frames = kFrames;
        file_ = path("whole.vxr");
        ASSERT_EQ(vexa_rec_start(dev_, file_.c_str(), &opts), 1);
        ASSERT_EQ(vexa_cap_start(dev_), 1);
        ASSERT_TRUE(vexa_test::wait_until([&] {
            vexa_rec_stats s{};
            return vexa_rec_get_stats(dev_, &s) == 1 && s.frames_written == kFrames;
        }));
        vexa_cap_stop(dev_);
        ASSERT_EQ(vexa_rec_stop(dev_, nullptr), 1);
        close_camera();
        bytes_ = vexa_test::read_bytes(file_);
        // Chunks follow the 16-byte file header. Each has a 4-byte type, a 4-byte payload length,
        // the payload and 4 closing bytes, so 12 bytes come on top of the length: a chunk at 16
        // with a payload of 100 ends at 128.
        for (size_t at = 16; at + 12 <= bytes_.size();) {
            const uint32_t type = vexa::le::get_u32(bytes_, at);
            const size_t end = at + 12 + vexa::le::get_u32(bytes_, at + 4);
            chunks_.push_back({at, end, type});
            at = end;
        }
        // The walk has to land exactly on the end of the file; otherwise the offsets the tests
        // damage would be wrong.
        ASSERT_EQ(chunks_.back().end, bytes_.size());
    }

    // Puts the first character in the lowest byte, as get_u32() reads the type from the file:
    // "FRAM" gives 0x4D415246.
    static uint32_t type(const char *t) {
        return uint32_t{static_cast<uint8_t>(t[0])} | uint32_t{static_cast<uint8_t>(t[1])} << 8 |
               uint32_t{static_cast<uint8_t>(t[2])} << 16 |
               uint32_t{static_cast<uint8_t>(t[3])} << 24;
    }

    // Counts the frame chunks that lie wholly before the cut. A chunk ending exactly at the cut
    // still counts.
    size_t frames_before(size_t cut) const {
        size_t n = 0;
        for (const chunk &c : chunks_)
            n += c.type == type("FRAM") && c.end <= cut ? 1 : 0;
        return n;
    }

    // Plays a damaged copy as a camera: the frames it delivers before the end code.
    size_t play_count(const std::vector<uint8_t> &copy) {
        const std::string p = path("damaged.vxr");
        vexa_test::write_bytes(p, copy);
        vexa_play_options o{};
        o.pace = VEXA_PLAY_PACE_MAX;
        vexa_device *play = vexa_rec_open(p.c_str(), &o);
        // A copy that does not open counts as no frames; the caller's expected number turns that
        // into a failure.
        if (play == nullptr) return 0;
        int32_t end = 0;
        const size_t n = play_all(play, end).size();
        EXPECT_EQ(end, VEXA_PLAY_ERR_END);
        vexa_dev_close(play);
        return n;
    }

    // Overwrites the same damaged.vxr that play_count() uses and leaves it on disk, so a test can
    // open the last copy again by its path.
    bool info_of(const std::vector<uint8_t> &copy, vexa_rec_info &info) {
        const std::string p = path("damaged.vxr");
        vexa_test::write_bytes(p, copy);
        return vexa_rec_info_read(p.c_str(), &info) == 1;
    }

    static constexpr uint32_t kFrames = 4;
    std::string file_;
    std::vector<uint8_t> bytes_;
    std::vector<chunk> chunks_;
};

TEST_F(DamagedRecording, CutFilesOpenUpToTheirLastWholeChunk) {
    const size_t head_end = chunks_.front().end;  // the session header is the first chunk
    // 0, 8 and 15 cut inside the file header, 16 right after it, and 17 one byte into the first
    // chunk. None leaves a whole session header.
    std::vector<size_t> cuts = {0, 8, 15, 16, 17};
    // Three cuts per chunk: on its closing boundary, inside its length field, and halfway through.
    for (const chunk &c : chunks_) {
        cuts.push_back(c.end);
        cuts.push_back(c.at + 5);
        cuts.push_back((c.at + c.end) / 2);
    }
    for (size_t cut : cuts) {
        if (cut > bytes_.size()) continue;
        const std::vector<uint8_t> copy(bytes_.begin(), bytes_.begin() + cut);
        vexa_rec_info info{};
        const bool ok = info_of(copy, info);
        // Without a complete session header there is nothing to open, so these cuts are refused
        // instead of being reported as empty recordings.
        if (cut < head_end) {
            EXPECT_FALSE(ok) << "cut at " << cut;
            continue;
        }
        ASSERT_TRUE(ok) << "cut at " << cut;
        EXPECT_EQ(info.frame_count, frames_before(cut)) << "cut at " << cut;
        // Even a cut on a chunk boundary counts as not indexed; only the complete file keeps its
        // index.
        EXPECT_EQ(info.indexed, cut == bytes_.size() ? 1 : 0) << "cut at " << cut;
        // Finds the last chunk boundary at or before the cut, starting from the end of the file
        // header. With a boundary at 100 and a cut at 105, five bytes are lost.
        size_t whole = 16;
        for (const chunk &c : chunks_)
            if (c.end <= cut) whole = c.end;
        EXPECT_EQ(info.lost_bytes, cut == bytes_.size() ? 0 : cut - whole) << "cut at " << cut;
    }
    EXPECT_TRUE(logged("bytes after the last whole chunk lost"));

    // As a camera: a file cut inside its last frame replays the frames before it.
    size_t last_frame_at = 0;
    for (const chunk &c : chunks_)
        if (c.type == type("FRAM")) last_frame_at = c.at;
    // The cut falls 100 bytes into the last frame's chunk, so three of the four frames remain
    // playable.
    EXPECT_EQ(play_count({bytes_.begin(), bytes_.begin() + last_frame_at + 100}), kFrames - 1);
}

TEST_F(DamagedRecording, FlippedBytesAreSkippedOrRefused) {
    struct expectation {
        const char *type;
        bool opens;
        uint8_t indexed;
        uint32_t bad_chunks;  // at open
    };
    // A damaged head makes the file unreadable. Damage to parameters, registers, filters or files
    // costs that chunk and keeps the index. Damage to INDX or END costs the index, yet all four
    // frames are still found.
    const expectation table[] = {
        {"HEAD", false, 0, 0}, {"PARM", true, 1, 1}, {"REGS", true, 1, 1}, {"FILT", true, 1, 1},
        {"FILE", true, 1, 1},  {"INDX", true, 0, 1}, {"END ", true, 0, 1},
    };
    for (const expectation &e : table) {
        for (const chunk &c : chunks_) {
            if (c.type != type(e.type)) continue;
            std::vector<uint8_t> copy = bytes_;
            // The payload lies between at + 8 and end - 4, and this is its middle: for a chunk
            // from 100 to 200 it is byte 152. With an empty payload it would be the first of the
            // four closing bytes. XOR with a nonzero value changes the byte whatever it held.
            copy[(c.at + 8 + c.end - 4) / 2] ^= 0x5A;  // inside the payload
            vexa_rec_info info{};
            ASSERT_EQ(info_of(copy, info), e.opens) << e.type;
            // A refused file leaves no information to compare.
            if (!e.opens) break;
            EXPECT_EQ(info.indexed, e.indexed) << e.type;
            EXPECT_EQ(info.bad_chunks, e.bad_chunks) << e.type;
            EXPECT_EQ(info.frame_count, kFrames) << e.type;
            break;
        }
    }
    // A damaged frame is found when it is played: skipped with a WRN, the others play.
    for (const chunk &c : chunks_) {
        if (c.type != type("FRAM")) continue;
        std::vector<uint8_t> copy = bytes_;
        copy[c.end - 100] ^= 0x01;
        EXPECT_EQ(play_count(copy), kFrames - 1);
        EXPECT_TRUE(logged("bad CRC, skipped"));
        break;
    }
    // A flipped frame length (the chunk no longer lines up) in a file without index.
    for (const chunk &c : chunks_) {
        if (c.type != type("FRAM")) continue;
        // Ending 30 bytes before the last chunk drops that chunk and the tail of the one before,
        // so the reader has to find the frames by walking the chunks.
        std::vector<uint8_t> copy(bytes_.begin(), bytes_.begin() + chunks_.back().at - 30);
        // Byte 6 is the third byte of the little-endian length, so flipping 0x40 moves the length
        // by 0x400000, about four million bytes.
        copy[c.at + 6] ^= 0x40;
        vexa_rec_info info{};
        EXPECT_TRUE(info_of(copy, info));
        // How many frames survive is left open; the test only needs some to be lost while the file
        // still opens.
        EXPECT_LT(info.frame_count, kFrames);
        break;
    }
}

TEST_F(DamagedRecording, NewerVersionIsRefused) {
    std::vector<uint8_t> copy = bytes_;
    // Byte 8 holds the low byte of the format version, which becomes 2 here.
    copy[8] = VEXA_REC_FORMAT_VERSION + 1;
    vexa_rec_info info{};
    EXPECT_FALSE(info_of(copy, info));
    EXPECT_TRUE(logged("format version 2 (this library reads up to 1)"));
    // Opens the copy info_of() left on disk, so this has to come before the next info_of() call
    // overwrites it.
    EXPECT_EQ(vexa_rec_open(path("damaged.vxr").c_str(), nullptr), nullptr);
    std::vector<uint8_t> not_one = bytes_;
    not_one[0] = 'X';
    EXPECT_FALSE(info_of(not_one, info));
    EXPECT_TRUE(logged("not a vexa recording"));
}

TEST_F(DamagedRecording, StepSeekPositionAndReadOnlyWrites) {
    vexa_play_options o{};
    o.pace = VEXA_PLAY_PACE_STEP;
    vexa_device *play = vexa_rec_open(file_.c_str(), &o);
    ASSERT_NE(play, nullptr);
    vexa_play_position pos{};
    ASSERT_EQ(vexa_play_get_position(play, &pos), 1);
    EXPECT_EQ(pos.frame_count, kFrames);
    EXPECT_EQ(pos.next_frame, 0u);
    // 0xFFFFFFFF stands for no frame fetched yet, since 0 is a valid frame number.
    EXPECT_EQ(pos.last_fetched, 0xFFFFFFFFu);
    vexa_rec_info info{};
    ASSERT_EQ(vexa_rec_info_read(file_.c_str(), &info), 1);
    EXPECT_EQ(pos.duration_ns, info.duration_ns);
    EXPECT_GT(pos.duration_ns, 0u);

    ASSERT_EQ(vexa_cap_start(play), 1);
    delivered_frame first;
    EXPECT_EQ(vexa_test::frames_ready(play), 0u);  // nothing without a step
    ASSERT_EQ(vexa_play_step(play, 1), 1);
    ASSERT_EQ(vexa_test::fetch_and_decode(play, first), 1);
    // Frame numbers count from 0, so 3 is the last of the four, and the next step delivers it.
    ASSERT_EQ(vexa_play_seek_frame(play, 3), 1);
    ASSERT_EQ(vexa_play_step(play, 1), 1);
    delivered_frame fourth;
    ASSERT_EQ(vexa_test::fetch_and_decode(play, fourth), 1);
    // The cast keeps the difference right when the 16-bit index wraps between the two frames: 1 -
    // 0xFFFE gives 3.
    EXPECT_EQ(static_cast<uint16_t>(fourth.info.frame_idx - first.info.frame_idx), 3);
    ASSERT_EQ(vexa_play_get_position(play, &pos), 1);
    EXPECT_EQ(pos.last_fetched, 3u);
    // With the last frame fetched, next_frame equals the frame count and names no frame.
    EXPECT_EQ(pos.next_frame, 4u);
    EXPECT_EQ(pos.position_ns, pos.duration_ns);

    // A frame number past the end is refused, whereas a time past the end, further down, goes to
    // the last frame.
    EXPECT_EQ(vexa_play_seek_frame(play, kFrames), 0);
    ASSERT_EQ(vexa_play_seek_time(play, 1), 1);  // the first frame after the first one
    ASSERT_EQ(vexa_play_get_position(play, &pos), 1);
    EXPECT_EQ(pos.next_frame, 1u);
    ASSERT_EQ(vexa_play_seek_time(play, ~uint64_t{0}), 1);
    ASSERT_EQ(vexa_play_get_position(play, &pos), 1);
    EXPECT_EQ(pos.next_frame, kFrames - 1);
    EXPECT_EQ(vexa_play_set_pace(play, 7), 0);

    // Read-only: writes are accepted and logged, reads keep answering the recorded state.
    const vexa_param_entry before = get_param(play, VEXA_PARAM_FRAME_RATE);
    vexa_param_entry e = before;
    e.param_val[0] ^= 0x0F;
    EXPECT_EQ(vexa_param_batch_set(play, &e, 1), 1);
    const vexa_param_entry after = get_param(play, VEXA_PARAM_FRAME_RATE);
    EXPECT_EQ(std::memcmp(after.param_val, before.param_val, sizeof before.param_val), 0);
    EXPECT_TRUE(logged("read-only playback: parameter 12 not set"));
    const uint32_t word = 0x55;
    EXPECT_EQ(vexa_reg_batch_write(play, 1, 0x20, &word, 1), 1);
    // A raw command is refused outright, unlike the parameter and register writes above, which
    // report success and change nothing.
    EXPECT_EQ(vexa_ll_exe_cmd(&play->ctx->ll, 1, 0xCC, 0, nullptr, 0, 100), 0);
    // A playback cannot itself be recorded.
    EXPECT_EQ(vexa_rec_start(play, path("again.vxr").c_str(), nullptr), 0);
    vexa_cap_stop(play);
    vexa_dev_close(play);

    // Calls on something that is no playback.
    EXPECT_EQ(vexa_play_step(nullptr, 1), 0);
    EXPECT_EQ(vexa_rec_open(path("missing.vxr").c_str(), nullptr), nullptr);
    EXPECT_EQ(vexa_rec_stop(nullptr, nullptr), 0);
}

}  // namespace

namespace {

// The Python reader, written from docs/recording-format.md alone, reads the same frames from
// the file as the library plays back.
TEST_F(DamagedRecording, FormatDocumentSufficesForAReader) {
    vexa_play_options o{};
    o.pace = VEXA_PLAY_PACE_MAX;
    vexa_device *play = vexa_rec_open(file_.c_str(), &o);
    ASSERT_NE(play, nullptr);
    int32_t end = 0;
    const std::vector<delivered_frame> played = play_all(play, end);
    // The played frames hold their own bytes, so the device can be closed before they are written
    // out.
    vexa_dev_close(play);
    ASSERT_EQ(played.size(), kFrames);
    std::string lines;
    std::vector<uint8_t> blob;
    // Writes one text line per frame with index, size, width, height and format, and appends the
    // raw bytes in the same order, so line n describes the nth block of the binary file.
    for (const delivered_frame &f : played) {
        lines += std::to_string(f.info.frame_idx) + " " + std::to_string(f.info.frame_size) + " " +
                 std::to_string(f.info.width) + " " + std::to_string(f.info.height) + " " +
                 std::to_string(f.info.frame_format) + "\n";
        blob.insert(blob.end(), f.raw.begin(), f.raw.end());
    }
    vexa_test::write_bytes(path("expected.txt"), std::vector<uint8_t>(lines.begin(), lines.end()));
    vexa_test::write_bytes(path("expected.bin"), blob);
    const std::string cmd = std::string(VEXA_PYTHON3) + " " + VEXA_REC_READER + " " + file_ + " " +
                            path("expected.txt") + " " + path("expected.bin");
    // The script has to exit with 0. The command is printed on a failure so that it can be
    // repeated by hand.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
