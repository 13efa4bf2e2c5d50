// SPDX-License-Identifier: Apache-2.0
// Firmware and data transfer against the virtual camera's flash: writes finished by data
// type, refusals and every failure exit of the handshake, the bounded erase, reads in
// pieces, and the single actions. The settling waits and the erase clock are the test's.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/dev_ctx.h"
#include "core/le_bytes.h"
#include "flash/action_list.h"
#include "flash/flash_wait.h"
#include "sim/flash_model.h"
#include "support/camera_fixture.h"
#include "support/stand_in.h"

namespace {

namespace fl = vexa::flash;
using vexa_sim::ack_stage;
using vexa_sim::chunk_ack_fault;
using vexa_sim::flash_model;

// The flows run on the test's thread, so these need no lock.
std::vector<uint32_t> g_sleeps;
// Holds one sample of the busy flag for each fake sleep taken while a device is watched, so it
// lines up entry by entry with g_sleeps during a test.
std::vector<uint8_t> g_busy_during_sleep;
// Not owned: it points at the fixture's rec_ between SetUp and TearDown and is null otherwise,
// which fake_sleep checks before reading through it.
const vexa_device *g_watch = nullptr;
// Shared by both hooks: a sleep moves it by the time asked for, a clock reading by the step below.
int64_t g_now_ms = 0;
int64_t g_clock_step_ms = 0;  // every clock reading moves time on by this much

// Stands in for the settling wait and returns at once. The request is recorded and added to the
// clock, so code that sleeps and then reads the time sees it pass.
void fake_sleep(uint32_t ms) {
    g_sleeps.push_back(ms);
    g_now_ms += ms;
    if (g_watch != nullptr) g_busy_during_sleep.push_back(g_watch->busy);
}

// The step is added before the value is returned, so with a step of 5000 the first reading is
// 5000, not 0. With a step of 0 time moves only through fake_sleep.
int64_t fake_clock() {
    return g_now_ms += g_clock_step_ms;
}

// Equal n and seed give equal bytes on every platform, because the output sequence of std::mt19937
// is fixed by the C++ standard. A failing case can therefore be repeated exactly.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    // Opening an ofstream this way truncates an existing file, so tests can reuse a name such as
    // img.bin for a shorter image. The destructor closes the stream, which flushes the content
    // before the caller goes on to read it.
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Going from char to uint8_t wraps modulo 256, so bytes from 0x80 up come back unchanged even
// where char is signed.
std::vector<uint8_t> read_bytes(const std::string &name) {
    const std::string s = vexa_test::read_file(name);
    return {s.begin(), s.end()};
}

// Gives each test one opened virtual camera, fake waits and empty records. Tests drive the library
// through rec_ or ll() and then check what the camera model stored, which commands it received,
// what was logged and how long the flow wanted to sleep.
class Flash : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before a camera is added to a half-built fixture.
        if (HasFatalFailure()) return;
        cam_ = &add_camera();
        ASSERT_EQ(vexa_dev_open(&rec_), &rec_);
        // Set only once the open has been asserted. GoogleTest runs TearDown even after a fatal
        // failure in SetUp, and this flag keeps it from closing a device that never opened.
        open_ = true;
        g_sleeps.clear();
        g_busy_during_sleep.clear();
        g_watch = &rec_;
        g_now_ms = 0;
        g_clock_step_ms = 0;
        // From here on no test really waits: a 20000 ms settling time costs nothing and shows up
        // as an entry in g_sleeps.
        fl::set_wait_hooks(fake_sleep, fake_clock);
        // Drops whatever was recorded up to this point, so that index 0 of the commands and
        // actions is the first one caused by the test itself.
        cam_->firmware().clear_requests();
        flash().clear_actions();
    }

    // Hooks, progress callback and g_watch are process-wide, so they are reset here or they would
    // leak into the next test. The device is closed before the base class takes its own fixture
    // down.
    void TearDown() override {
        fl::set_wait_hooks(nullptr, nullptr);
        vexa_flash_set_progress_cb(nullptr, nullptr);
        g_watch = nullptr;
        if (open_) vexa_dev_close(&rec_);
        CameraTest::TearDown();
    }

    // Needs cam_, so it may be called only after SetUp has added the camera.
    flash_model &flash() { return cam_->firmware().flash(); }
    // Goes through rec_.ctx and therefore needs an open device. The low-level calls take this
    // handle where the public ones take rec_.
    vexa_ll_dev *ll() { return &rec_.ctx->ll; }

    // An image file of n bytes; returns its content.
    std::vector<uint8_t> image_file(const std::string &name, size_t n, uint32_t seed = 1) {
        auto bytes = pattern(n, seed);
        write_file(name, bytes);
        return bytes;
    }

    // Commands of request 0xCC the camera received (no status requests).
    std::vector<vexa_sim::control_record> flash_commands() const {
        std::vector<vexa_sim::control_record> out;
        // Arrival order is kept, and tests rely on it when they index the result.
        for (const auto &r : vexa_test::commands(cam_->firmware()))
            if (r.request == fl::kReqFlash) out.push_back(r);
        return out;
    }

    // The `next` of each acknowledgement read that followed a chunk.
    std::vector<uint32_t> chunk_acks() {
        std::vector<uint32_t> out;
        // Armed by a chunk and disarmed by the first acknowledgement read after it. Reads that
        // belong to the announcement or the erase come before any chunk and are skipped, and each
        // chunk contributes at most one entry.
        bool after_chunk = false;
        for (const auto &a : flash().actions()) {
            if (a.action == fl::kActChunk && !a.in) after_chunk = true;
            if (a.action == fl::kActAck && a.in && after_chunk) {
                // The acknowledgement record starts with the index of the chunk the camera wants
                // next, as a 32-bit little-endian number. After chunk 0 a good answer is 1.
                out.push_back(vexa::le::get_u32(a.data, 0));
                after_chunk = false;
            }
        }
        return out;
    }

    // Acknowledgement reads between the erase record and the first chunk.
    size_t erase_ack_reads() {
        size_t n = 0;
        bool erased = false;
        // Reads before the erase record answer the announcement and are not counted, and the first
        // chunk ends the scan. If no chunk was ever sent, every read after the erase counts, which
        // the test of the endless erase uses.
        for (const auto &a : flash().actions()) {
            if (a.action == fl::kActErase && !a.in) erased = true;
            if (a.action == fl::kActChunk) break;
            if (erased && a.action == fl::kActAck && a.in) ++n;
        }
        return n;
    }

    size_t logged(const std::string &text) const { return log_count(text); }

    vexa_sim::virtual_camera *cam_ = nullptr;
    // Value-initialised, so all its fields start at zero before vexa_dev_open is given its
    // address.
    vexa_device rec_{};
    bool open_ = false;
};

constexpr const char *kWrite = "[vexa_bin_data_write] ";
// Logged once by a transfer that breaks off after it has begun. A version refused by the host and
// a file that cannot be opened end without it, and the tests check both sides.
constexpr const char *kFailed = "[vexa_bin_data_write] data upgrade failed!\n";
// Expected exactly once when the data type has a settling wait and not at all otherwise.
constexpr const char *kDoNotReset =
    "[vexa_bin_data_write] !!! DO NOT RESET or POWER OFF the board until return !!!!\n";
constexpr const char *kWaitReset = "[vexa_bin_data_write]  * Wait board to reset...\n";

// --- writing, finished by data type ------------------------------------------------------

struct finish_case {
    uint8_t type;
    uint32_t resets;              // board resets (target 0) after the last chunk
    std::vector<uint32_t> waits;  // settling waits, ms
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// finish_case. The cast to int makes the type print as a number, where a uint8_t would print as a
// character.
void PrintTo(const finish_case &c, std::ostream *os) {
    *os << "type " << int{c.type};
}

class FlashFinish : public Flash, public ::testing::WithParamInterface<finish_case> {};

// Follows one whole successful write: information exchange, announcement, erase, chunks, then the
// reset and wait that depend on the type. The size of 5000 gives four full chunks of 1018,
// together 4072, and a last one of 928.
TEST_P(FlashFinish, FiveChunkImageThenResetAndWaitByType) {
    const finish_case &c = GetParam();
    const auto image = image_file("fw.bin", 5000);
    flash().set_erase_acks(3);

    EXPECT_EQ(vexa_firmware_upgrade(&rec_, c.type, 7, "fw.bin"), 1);

    EXPECT_EQ(flash().chunk_lengths(), (std::vector<uint32_t>{1018, 1018, 1018, 1018, 928}));
    // Each acknowledgement names the next chunk, so five chunks numbered 0 to 4 are answered with
    // 1 to 5.
    EXPECT_EQ(chunk_acks(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // Status 4 three times, then 1: the chunks follow the fourth acknowledgement read.
    EXPECT_EQ(erase_ack_reads(), 4u);
    const auto stored = flash().image(c.type);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->version, 7);
    EXPECT_EQ(stored->content, image);

    EXPECT_EQ(cam_->firmware().resets(0), c.resets);
    EXPECT_EQ(g_sleeps, c.waits);
    // The flow sleeps inside the public call, which marks the camera busy throughout.
    EXPECT_EQ(g_busy_during_sleep, std::vector<uint8_t>(c.waits.size(), 1));
    // The busy mark has to be gone once the public call returns, or the device would stay blocked
    // for later users.
    EXPECT_EQ(rec_.busy, 0);
    EXPECT_EQ(logged(std::string(kWrite) + "Data transfer finished.\n"), 1u);
    // The reset message goes with the reset itself, so the number of resets is also the number of
    // lines: 1 for types 0 and 1, 0 for the rest.
    EXPECT_EQ(logged(kWaitReset), c.resets);
    EXPECT_EQ(logged(kDoNotReset), c.waits.empty() ? 0u : 1u);
    EXPECT_EQ(logged(kFailed), 0u);
    // The information request asks about type 0 whatever the image's type.
    const auto cmds = flash_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0].value, fl::kActDataInfo);
    EXPECT_EQ(cmds[0].data, std::vector<uint8_t>(16, 0));
}

// Types 0 and 1 reset the board and wait 20 s, types 2 and 3 wait 7 s without a reset, and type 9
// does neither. That is why most other tests here write type 9: no finishing step gets in the way.
INSTANTIATE_TEST_SUITE_P(ByType, FlashFinish,
                         ::testing::Values(finish_case{0, 1, {20000}}, finish_case{1, 1, {20000}},
                                           finish_case{2, 0, {7000}}, finish_case{3, 0, {7000}},
                                           finish_case{9, 0, {}}),
                         [](const auto &p) { return "Type" + std::to_string(p.param.type); });

// The sizes sit on the edges of the cut: a single byte, exactly one chunk, exactly two with no
// empty chunk after them, and 2037, which is 2 * 1018 + 1 and leaves one byte for a third.
TEST_F(Flash, ImagesAreCutIntoChunksOf1018) {
    const struct {
        size_t size;
        std::vector<uint32_t> chunks;
    } cases[] = {{1, {1}}, {1018, {1018}}, {2036, {1018, 1018}}, {2037, {1018, 1018, 1}}};
    // Goes up with each case because the camera keeps the image of the previous one and refuses an
    // announcement with a version below the stored one.
    uint16_t version = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        flash().clear_actions();
        const auto image = image_file("img.bin", c.size, static_cast<uint32_t>(c.size));
        EXPECT_EQ(vexa_data_download(&rec_, "img.bin", 9, version, 0xDEADBEEF), 1);
        EXPECT_EQ(flash().chunk_lengths(), c.chunks);
        // image() returns an optional, so this must be fatal: the lines below dereference it.
        ASSERT_TRUE(flash().image(9).has_value());
        EXPECT_EQ(flash().image(9)->content, image);
        EXPECT_EQ(flash().image(9)->version, version);
        ++version;
    }
}

TEST_F(Flash, EveryWriteEntryPointRunsTheSameFlow) {
    // Two entries take the public device and two the low-level handle, with the arguments in
    // differing order. The wrappers bring them to one signature so that a single loop can hold
    // them to the same result.
    const std::function<int32_t(uint16_t)> writes[] = {
        [&](uint16_t v) { return vexa_data_download(&rec_, "img.bin", 9, v, 0); },
        [&](uint16_t v) { return vexa_firmware_upgrade(&rec_, 9, v, "img.bin"); },
        [&](uint16_t v) { return vexa_ll_firmware_upgrade(ll(), 9, v, "img.bin"); },
        [&](uint16_t v) { return vexa_bin_data_write(ll(), 9, v, 5, "img.bin"); },
    };
    uint16_t version = 1;
    for (const auto &write : writes) {
        SCOPED_TRACE(version);
        // The version doubles as the seed, so every round has different content. An entry point
        // that wrote nothing would leave the previous image in place and fail the comparison.
        const auto image = image_file("img.bin", 1500, version);
        EXPECT_EQ(write(version), 1);
        EXPECT_EQ(flash().image(9)->content, image);
        EXPECT_EQ(flash().image(9)->version, version);
        EXPECT_EQ(rec_.busy, 0);
        ++version;
    }
}

TEST_F(Flash, CameraChecksEveryChunkOfRandomImages) {
    std::mt19937 rng(7);
    for (uint16_t version = 1; version <= 6; ++version) {
        // Gives 1 to 6000 bytes, never 0, since an empty file is refused before anything is sent.
        // The generator has a fixed seed, so the sizes are the same on each run.
        const size_t size = 1 + rng() % 6000;
        SCOPED_TRACE(size);
        const auto image = image_file("img.bin", size, static_cast<uint32_t>(rng()));
        ASSERT_EQ(vexa_data_download(&rec_, "img.bin", 9, version, 0), 1);
        EXPECT_EQ(flash().image(9)->content, image);
    }
    // The same sums computed by the host's bitwise and the camera's table-driven code.
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 1018, which covers the empty input and a full chunk.
        const auto data = pattern(rng() % 1019, static_cast<uint32_t>(i));
        ASSERT_EQ(al_data_calc_crc(data.data(), static_cast<uint16_t>(data.size())),
                  vexa_sim::flash_crc16(data));
    }
}

// --- refusals and failure exits --------------------------------------------------------------

TEST_F(Flash, VersionNotAboveTheStoredOneIsRefusedAfterTheInformationExchange) {
    // The host compares the new version with the one stored under type 0, so the image with
    // version 5 has to be placed there.
    flash().store(0, {5, 0, pattern(100, 3)});
    image_file("fw.bin", 5000);
    // An equal version is refused just like a lower one. Only something above 5 would pass.
    for (uint16_t version : {5, 4}) {
        SCOPED_TRACE(version);
        cam_->firmware().clear_requests();
        EXPECT_EQ(vexa_firmware_upgrade(&rec_, 0, version, "fw.bin"), -1);
        const auto cmds = flash_commands();
        ASSERT_EQ(cmds.size(), 2u);  // the information request and its answer, nothing else
        EXPECT_EQ(cmds[0].value, fl::kActDataInfo);
        EXPECT_EQ(cmds[1].value, fl::kActDataInfo);
        // The text contains the version tried, so each round looks for a line of its own and
        // expects one, though the log is not cleared in between.
        EXPECT_EQ(logged(std::string(kWrite) +
                         "Wrong version(Target:5,Now:" + std::to_string(version) + ")\n"),
                  1u);
    }
    EXPECT_EQ(logged(kFailed), 0u);
    EXPECT_EQ(cam_->firmware().resets(0), 0u);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(flash().image(0)->version, 5);
}

// One way for a transfer to break off. The fault is armed in the camera model before the upgrade
// starts, and chunks_sent includes the chunk at which the flow stopped.
struct failure_case {
    const char *name;
    std::function<void(flash_model &)> arm;
    std::string message;  // logged under vexa_bin_data_write before the failure line
    size_t chunks_sent;
};

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.name;
}

class FlashFailure : public Flash, public ::testing::WithParamInterface<failure_case> {};

// Checks what all these exits share: the result is -1, the specific message and the general
// failure line each appear once, the board is neither reset nor waited for, and the busy mark is
// taken back.
TEST_P(FlashFailure, EndsWithoutResetOrWait) {
    const failure_case &c = GetParam();
    image_file("fw.bin", 5000);
    c.arm(flash());

    EXPECT_EQ(vexa_firmware_upgrade(&rec_, 0, 7, "fw.bin"), -1);

    EXPECT_EQ(logged(std::string(kWrite) + c.message), 1u);
    EXPECT_EQ(logged(kFailed), 1u);
    EXPECT_EQ(flash().chunk_lengths().size(), c.chunks_sent);
    EXPECT_EQ(cam_->firmware().resets(0), 0u);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(logged(kDoNotReset), 0u);
    EXPECT_EQ(rec_.busy, 0);
}

// Fault indexes count chunks from 0, so a fault on chunk 1 shows after two chunks were sent and
// one on chunk 3 after four. After chunk 1 the flow expects next=2: an answer of 1 ends in exit A
// and an answer of 3 in exit B. The last two cases fail before the first chunk, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Exits, FlashFailure,
    ::testing::Values(
        failure_case{"A_AckNamesTheChunkJustSent",
                     [](flash_model &f) { f.fault_chunk_ack(1, chunk_ack_fault::same_index); },
                     "Data transfer failed A.indx1, 1\n", 2},
        failure_case{"B_AckSkipsAhead",
                     [](flash_model &f) { f.fault_chunk_ack(1, chunk_ack_fault::wrong_next, 3); },
                     "Data transfer failed B.\n", 2},
        failure_case{"C_AckReadFails",
                     [](flash_model &f) { f.fault_chunk_ack(2, chunk_ack_fault::fail); },
                     "Data transfer failed C.\n", 3},
        failure_case{"D_ChunkRejectedForItsChecksum",
                     [](flash_model &f) { f.fault_corrupt_chunk(3); }, "Data transfer failed D.\n",
                     4},
        failure_case{"AnnouncementAnsweredWithABadStatus",
                     [](flash_model &f) { f.fault_ack_status(ack_stage::announce, 5); },
                     "Wrong version(Target:0,Now:7)\n", 0},
        failure_case{"EraseEndsWithABadStatus",
                     [](flash_model &f) { f.fault_ack_status(ack_stage::erase, 2); },
                     "Download.....\n", 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Flash, AnnouncementOfAnOlderImageOfTheTypeIsRefusedByTheCamera) {
    // The host compares with type 0 only; the camera knows better for type 9.
    flash().store(9, {8, 0, pattern(10, 1)});
    image_file("img.bin", 300);
    // Version 7 passes the host's check because type 0 holds nothing, but it is below the 8 stored
    // for type 9. The camera reports this as status 2 in the acknowledgement.
    EXPECT_EQ(vexa_data_download(&rec_, "img.bin", 9, 7, 0), -1);
    EXPECT_EQ(logged(std::string(kWrite) + "read ack: next=0, status=2\n"), 1u);
    EXPECT_EQ(logged(kFailed), 1u);
    EXPECT_EQ(flash().image(9)->version, 8);
}

TEST_F(Flash, EraseThatNeverEndsIsGivenUp) {
    image_file("fw.bin", 5000);
    flash().fault_erase_forever();
    // Erase polling does not go through the sleep hook, as the empty g_sleeps below confirms, so
    // time must pass by reading the clock. Without a step the limit of 60000 ms would never be
    // reached and the test would hang.
    g_clock_step_ms = 5000;

    EXPECT_EQ(vexa_firmware_upgrade(&rec_, 0, 7, "fw.bin"), -1);

    EXPECT_EQ(logged(std::string(kWrite) + "flash erase not finished after 60000 ms\n"), 1u);
    EXPECT_EQ(logged(kFailed), 1u);
    EXPECT_TRUE(flash().chunk_lengths().empty());
    // About 60 s of the test's clock at 5 s per look, not an endless loop.
    EXPECT_GE(erase_ack_reads(), 12u);
    EXPECT_LE(erase_ack_reads(), 14u);
    EXPECT_EQ(cam_->firmware().resets(0), 0u);
    EXPECT_TRUE(g_sleeps.empty());
}

// A FIFO without a writer and a directory are refused like a missing file, without waiting
// for a writer that never comes.
TEST_F(Flash, FileProblemsEndBeforeAnythingIsSent) {
    // This file opens normally and is refused for its size, so it is the one case that also logs
    // the general failure line.
    write_file("empty.bin", {});
    ASSERT_TRUE(vexa_test::place("fifo.bin", vexa_test::stand_in::fifo));
    ASSERT_TRUE(vexa_test::place("dir.bin", vexa_test::stand_in::directory));
    const struct {
        const char *file;
        const char *message;
        size_t failed_lines;
    } cases[] = {
        {"missing.bin", "File open failed\n", 0}, {nullptr, "File open failed\n", 0},
        {"empty.bin", "File size:0\n", 1},        {"fifo.bin", "File open failed\n", 0},
        {"dir.bin", "File open failed\n", 0},     {".", "File open failed\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "(null)");
        // Several cases log the same text into one log, so each is judged by the increase over the
        // count taken just before the call.
        const size_t failed_before = logged(kFailed);
        const std::string message = std::string(kWrite) + c.message;
        const size_t message_before = logged(message);
        EXPECT_EQ(vexa_data_download(&rec_, c.file, 9, 1, 0), -1);
        EXPECT_EQ(logged(message), message_before + 1);
        EXPECT_EQ(logged(kFailed), failed_before + c.failed_lines);
    }
    // The file is checked before the information exchange, so not a single command reaches the
    // camera in any of the cases.
    EXPECT_TRUE(vexa_test::commands(cam_->firmware()).empty());
    EXPECT_EQ(rec_.busy, 0);
}

// --- reading -------------------------------------------------------------------------------

TEST_F(Flash, ReadsTheStoredSizeInPiecesOf450) {
    // 1000 is read as 450 + 450 + 100, while 900 ends after two full pieces with no empty third. A
    // stored image of size 0 is still a successful read: nothing is requested and the output file
    // is empty.
    const struct {
        uint32_t size;
        std::vector<uint32_t> pieces;
    } cases[] = {{900, {450, 450}}, {1000, {450, 450, 100}}, {450, {450}}, {1, {1}}, {0, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const auto content = pattern(c.size, c.size);
        flash().store(4, {3, 0, content});
        flash().clear_actions();
        EXPECT_EQ(vexa_data_upload(&rec_, 4, "out.bin"), 1);
        EXPECT_EQ(flash().piece_requests(), c.pieces);
        // The same output name is used for every case, so a shorter read after a longer one also
        // shows that old content does not remain.
        EXPECT_EQ(read_bytes("out.bin"), content);
        const auto acts = flash().actions();
        ASSERT_FALSE(acts.empty());
        EXPECT_EQ(acts[0].action, fl::kActDataInfo);
        EXPECT_EQ(acts[0].data[0], 4);  // the read asks about its own type
    }
    EXPECT_EQ(rec_.busy, 0);
}

TEST_F(Flash, ReadWithoutAFileNameWritesCalibBin) {
    const auto content = pattern(700, 2);
    flash().store(8, {1, 0, content});
    EXPECT_EQ(vexa_data_upload(&rec_, 8, nullptr), 1);
    EXPECT_EQ(read_bytes("calib.bin"), content);
}

// Nothing was ever stored for type 6, which differs from a stored image of size 0: here the read
// fails. The output file is opened only after the camera has reported data, so none may exist.
TEST_F(Flash, ReadOfAnEmptyTypeCreatesNoFile) {
    EXPECT_EQ(vexa_data_upload(&rec_, 6, "out.bin"), -1);
    EXPECT_EQ(logged("[vexa_bin_data_read] No valid data to read, please check\n"), 1u);
    EXPECT_FALSE(std::filesystem::exists("out.bin"));
    EXPECT_TRUE(flash().piece_requests().empty());
}

TEST_F(Flash, ReadStopsAtTheFirstMissingPieceKeepingWhatArrived) {
    const auto content = pattern(1000, 9);
    const struct {
        const char *name;
        std::function<void(flash_model &)> arm;
        // Only whole pieces that arrived are in the file. With 1000 bytes stored and 2000 claimed,
        // the pieces at 0 and 450 succeed, the one at 900 would run to 1350 and fails, and 900
        // bytes stay. The 100 valid bytes after them are not fetched.
        size_t kept;
    } cases[] = {
        {"second piece fails", [](flash_model &f) { f.fault_fail_piece(1); }, 450},
        // The camera claims more than it holds: the third piece runs past its data.
        {"size overstated", [](flash_model &f) { f.fault_report_size(2000); }, 900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flash().store(4, {3, 0, content});
        c.arm(flash());
        const size_t before = logged("[al_get_data_payload] read phase failed\n");
        EXPECT_EQ(vexa_data_upload(&rec_, 4, "out.bin"), -1);
        EXPECT_EQ(logged("[al_get_data_payload] read phase failed\n"), before + 1);
        const auto got = read_bytes("out.bin");
        EXPECT_EQ(got, std::vector<uint8_t>(content.begin(),
                                            content.begin() + static_cast<ptrdiff_t>(c.kept)));
    }
}

TEST_F(Flash, ReadFailsWhenTheInformationExchangeFails) {
    flash().store(4, {3, 0, pattern(100, 1)});
    // The exchange has a write phase and a read phase. Failing the command stops it in the first,
    // which the logged message confirms, and no output file is created.
    cam_->firmware().fault_fail_command(fl::kReqFlash, fl::kActDataInfo, "no info", 1);
    EXPECT_EQ(vexa_data_upload(&rec_, 4, "out.bin"), -1);
    EXPECT_EQ(logged("[al_get_data_info] write phase failed\n"), 1u);
    EXPECT_FALSE(std::filesystem::exists("out.bin"));
}

TEST_F(Flash, ProgressIsReportedPerChunkAndPerPiece) {
    // Static so that the lambda can use it without a capture: only a captureless lambda converts
    // to the plain function pointer the callback needs. It outlives the test, so it is cleared
    // before use.
    static std::vector<std::pair<uint32_t, uint32_t>> seen;
    seen.clear();
    vexa_flash_set_progress_cb(
        [](uint32_t done, uint32_t total, void *) { seen.emplace_back(done, total); }, nullptr);
    image_file("img.bin", 5000);
    ASSERT_EQ(vexa_data_download(&rec_, "img.bin", 9, 1, 0), 1);
    // The first number is the running total, not the size of the chunk, and the last report equals
    // the full size: 4072 + 928 = 5000.
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {1018, 5000}, {2036, 5000}, {3054, 5000}, {4072, 5000}, {5000, 5000}}));
    seen.clear();
    flash().store(4, {3, 0, pattern(1000, 1)});
    ASSERT_EQ(vexa_data_upload(&rec_, 4, "out.bin"), 1);
    EXPECT_EQ(seen,
              (std::vector<std::pair<uint32_t, uint32_t>>{{450, 1000}, {900, 1000}, {1000, 1000}}));
}

// --- the public calls on a camera that is not open ------------------------------------------

TEST_F(Flash, PublicCallsRefuseADeviceThatIsNotOpen) {
    image_file("img.bin", 100);
    vexa_dev_close(&rec_);
    // The device is closed by hand here, so TearDown must be told not to close it a second time.
    open_ = false;
    cam_->firmware().clear_requests();
    vexa_device listed{};
    // Three kinds of device that are not open: a null pointer, a record that was never opened and
    // one that was opened and closed again. Each public call refuses all three, which gives the
    // count of 3 for each message below.
    for (vexa_device *dev : {static_cast<vexa_device *>(nullptr), &listed, &rec_}) {
        EXPECT_EQ(vexa_data_download(dev, "img.bin", 9, 1, 0), -1);
        EXPECT_EQ(vexa_firmware_upgrade(dev, 9, 1, "img.bin"), -1);
        EXPECT_EQ(vexa_data_upload(dev, 9, "out.bin"), -1);
    }
    EXPECT_EQ(logged("[vexa_data_download] Wrong params\n"), 3u);
    EXPECT_EQ(logged("[vexa_firmware_upgrade] Wrong params\n"), 3u);
    EXPECT_EQ(logged("[vexa_data_upload] Wrong params\n"), 3u);
    EXPECT_TRUE(vexa_test::commands(cam_->firmware()).empty());
    EXPECT_FALSE(std::filesystem::exists("out.bin"));
}

// --- single actions ----------------------------------------------------------------------------

TEST_F(Flash, AnnouncementAndEraseTravelByteForByte) {
    std::array<uint8_t, fl::kAnnounceBytes> announce{};
    // 1000000 is 0x0F4240, so it travels in little-endian order as 40 42 0F 00. The type and the
    // version take two bytes each in this record.
    fl::encode(fl::al_announce{2, 7, 1000000}, announce);
    ASSERT_EQ(al_data_send_action_info(ll(), fl::kActAnnounce, announce), 1);
    std::array<uint8_t, fl::kAckBytes> ack{};
    ASSERT_EQ(al_data_read_action_info(ll(), fl::kActAck, ack), 1);
    // The status byte follows the four bytes that name the next chunk.
    EXPECT_EQ(ack[4], fl::kAckAnnounced);
    std::array<uint8_t, fl::kEraseBytes> erase{};
    // Here the type takes a single byte, unlike in the announcement, so the size starts at offset
    // 1. The chunk size 1018 is 0x03FA and travels as FA 03 00 00.
    fl::encode(fl::al_erase{2, 1000000, fl::kChunkBytes}, erase);
    ASSERT_EQ(al_data_send_action_info(ll(), fl::kActErase, erase), 1);

    const auto cmds = flash_commands();
    // Two sends make one command each, and the acknowledgement makes two: a request record written
    // to the camera and the read that fetches the answer.
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].request_type, 0x22);
    EXPECT_EQ(cmds[0].value, fl::kActAnnounce);
    EXPECT_EQ(cmds[0].data, (std::vector<uint8_t>{0x02, 0x00, 0x07, 0x00, 0x40, 0x42, 0x0F, 0x00,
                                                  0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(cmds[1].value, fl::kActAck);  // the zero-filled request record
    EXPECT_EQ(cmds[1].data, std::vector<uint8_t>(13, 0));
    // Bit 7 of the USB request type gives the direction: 0x22 goes to the camera, 0xA2 is the same
    // request coming back to the host.
    EXPECT_EQ(cmds[2].request_type, 0xA2);
    EXPECT_EQ(cmds[2].value, fl::kActAck);
    EXPECT_EQ(cmds[3].value, fl::kActErase);
    EXPECT_EQ(cmds[3].data, (std::vector<uint8_t>{0x02, 0x40, 0x42, 0x0F, 0x00, 0xFA, 0x03, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(logged("[al_data_send_action_info] type = 2, version = 7, size = 1000000\n"), 1u);
}

TEST_F(Flash, RefusedActionsSendNothing) {
    std::array<uint8_t, fl::kChunkHdrBytes> hdr{};
    const std::array<uint8_t, 16> data{};
    std::array<uint8_t, fl::kAckBytes> rec{};
    std::array<uint8_t, 8> small{};
    // The header claims n bytes while the data handed in is always 16, so the claimed length is
    // what gets refused.
    const auto chunk = [&](uint32_t n) {
        fl::encode(fl::al_chunk_hdr{0, n}, hdr);
        return al_data_send_action_info(ll(), fl::kActChunk, hdr, data);
    };
    EXPECT_EQ(chunk(0), -1);
    EXPECT_EQ(chunk(17), -1);    // more than the data handed in
    EXPECT_EQ(chunk(1019), -1);  // more than a chunk holds
    EXPECT_EQ(al_data_send_action_info(ll(), 2, rec), -1);
    EXPECT_EQ(al_data_send_action_info(ll(), fl::kActAnnounce, small), -1);  // short record
    // An action the read does not know returns 1 without touching the bus, while a record that is
    // too small returns 0. Refused sends return -1, so the two functions cannot share one check of
    // their result.
    EXPECT_EQ(al_data_read_action_info(ll(), 9, rec), 1);
    EXPECT_EQ(al_data_read_action_info(ll(), fl::kActAck, small), 0);
    EXPECT_EQ(al_get_data_payload(ll(), small, 4), 0);  // shorter than the request record
    std::array<uint8_t, 100> piece{};
    // Asking for 101 bytes into a buffer of 100 is refused before the request is sent, and so is
    // 17 into 16 below.
    EXPECT_EQ(al_get_data_payload(ll(), piece, 101), 0);
    std::array<uint8_t, 16> info{};
    EXPECT_EQ(al_get_data_info(ll(), 0, info, 17), 0);
    // Looks at every recorded request rather than just the flash commands, so a stray status
    // request would be noticed as well.
    EXPECT_TRUE(cam_->firmware().requests().empty());
}

TEST_F(Flash, ShortStatusRecordIsReadInTwoPhases) {
    std::array<uint8_t, fl::kShortBytes> rec{};
    EXPECT_EQ(al_data_read_action_info(ll(), fl::kActShort, rec), 1);
    const auto cmds = flash_commands();
    ASSERT_EQ(cmds.size(), 2u);
    // The first phase writes a zero-filled record as long as the answer, and the second reads
    // those 9 bytes back.
    EXPECT_EQ(cmds[0].data, std::vector<uint8_t>(9, 0));
    EXPECT_EQ(cmds[1].length, 9);

    // With the write phase failing, the read reports 0 and names that phase in the log.
    cam_->firmware().fault_fail_command(fl::kReqFlash, fl::kActShort, "no", 1);
    EXPECT_EQ(al_data_read_action_info(ll(), fl::kActShort, rec), 0);
    EXPECT_EQ(logged("[al_data_read_action_info] Write phase failed\n"), 1u);
}

}  // namespace
