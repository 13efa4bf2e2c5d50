// SPDX-License-Identifier: Apache-2.0
// Capture control and frame delivery through the virtual camera and the real libusb: frame
// buffer sizing, polling and waiting for frames, snapshots, callbacks served by
// vexa_cap_wait, the fatal transfer conditions, and closing while frames stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_stream.h>
#include <vexa/vexa_wait.h>
#include "core/capture_info.h"
#include "core/dev_ctx.h"
#include "sim/frame_source.h"
#include "support/camera_fixture.h"
#include "support/wait.h"
#include "transport/usb_priv.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFrameBytes = 320 * 240 * 2;  // the test pattern's frame
constexpr uint32_t kUnit = 307200;

// The test pattern for the first `frames` frames, then nothing more.
class finite_source final : public vexa_sim::frame_source {
public:
    explicit finite_source(uint32_t frames) : frames_(frames) {}
    bool next(uint32_t index, vexa_sim::sim_frame &out) override {
        return index < frames_ && pattern_.next(index, out);
    }

private:
    uint32_t frames_;
    vexa_sim::test_pattern_source pattern_;
};

// The test pattern for the next `frames` frames it is asked for, whatever their index, then
// nothing more.
class next_frames_source final : public vexa_sim::frame_source {
public:
    explicit next_frames_source(uint32_t frames) : frames_(frames) {}
    bool next(uint32_t index, vexa_sim::sim_frame &out) override {
        if (served_ == frames_) return false;
        ++served_;
        return pattern_.next(index, out);
    }

private:
    uint32_t frames_;
    uint32_t served_ = 0;
    vexa_sim::test_pattern_source pattern_;
};

// Index of the first byte of `data` that differs from test-pattern frame `index`, or -1.
long pattern_mismatch(const uint8_t *data, uint32_t bytes, uint32_t index) {
    for (uint32_t i = 0; i < bytes; ++i)
        if (data[i] != vexa_sim::test_pattern_byte(index, i)) return static_cast<long>(i);
    return -1;
}

// What the application's callbacks saw. The callbacks receive only the camera record, so the
// one recorder of a case is reached through a global.
struct recorder {
    std::mutex mutex;
    std::vector<uint16_t> frames;  // frame index of each frame-ready call
    std::vector<std::pair<int32_t, uint32_t>> errors;
    std::atomic<size_t> frame_count{0};
    std::atomic<size_t> bad_frames{0};
    uint8_t error_answer = 1;
};
recorder *g_rec = nullptr;

void on_frame(vexa_device *, vexa_frame *f) {
    if (f->data == nullptr || f->info.frame_size != kFrameBytes ||
        pattern_mismatch(f->data, kFrameBytes, f->info.frame_idx) != -1)
        ++g_rec->bad_frames;
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->frames.push_back(f->info.frame_idx);
    ++g_rec->frame_count;
}

uint8_t on_error(vexa_device *, int32_t code, uint32_t data) {
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->errors.emplace_back(code, data);
    return g_rec->error_answer;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    return vexa_test::wait_until(pred, limit);
}

class Capture : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        g_rec = &rec_;
        cam_ = &add_camera(at(1, 3, 5));
        pace(200);
        dev_ = vexa_dev_open(nullptr);
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        vexa::g_usb_cap_timeout_ms.store(6000);
        g_rec = nullptr;
        CameraTest::TearDown();
    }

    vexa_sim::camera_firmware &fw() { return cam_->firmware(); }
    void pace(uint32_t fps) {
        vexa_sim::stream_options o = fw().stream_opts();
        o.fps = fps;
        o.follow_frame_rate_param = false;
        fw().set_stream_options(o);
    }
    uint32_t frames_ready() {
        zq_stream_state st{};
        zq_stream_get_state(dev_->ctx->stream, &st);
        return st.frames_ready;
    }
    void use_callbacks() {
        vexa_cap_set_callback_on_frame_ready(dev_, on_frame);
        vexa_cap_set_callback_on_error(dev_, on_error);
    }
    std::vector<std::pair<int32_t, uint32_t>> errors() {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        return rec_.errors;
    }
    // Serves the callbacks in another thread until capture ends (timeout_ms 0: no limit; a
    // limit lets a case fail instead of hanging when capture does not end, and is far above
    // what any case takes on a loaded machine).
    std::thread serve(std::atomic<int> &result, int32_t timeout_ms = 60000) {
        return std::thread(
            [this, &result, timeout_ms] { result = vexa_cap_wait(dev_, timeout_ms); });
    }

    recorder rec_;
    vexa_sim::virtual_camera *cam_ = nullptr;
    vexa_device *dev_ = nullptr;
};

struct BufferCase {
    uint32_t bytes;
    uint32_t frames;
    uint8_t starts;
};

void PrintTo(const BufferCase &c, std::ostream *os) {
    *os << c.bytes << " bytes";
}

class CaptureBuffer : public Capture, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(CaptureBuffer, CapacityIsCountedInWholeNominalFrames) {
    const BufferCase c = GetParam();
    ASSERT_EQ(vexa_cap_set_frame_buffer(dev_, nullptr, c.bytes), 1);
    void *buffer = &rec_;
    uint32_t size = 0;
    ASSERT_EQ(vexa_cap_get_frame_buffer(dev_, &buffer, &size), 1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, c.frames * kUnit);
    EXPECT_EQ(log_count("[vexa_cap_set_frame_buffer] frame buffer: " + std::to_string(c.frames) +
                        " frames\n"),
              1u);
    EXPECT_EQ(vexa_cap_start(dev_), c.starts);
    EXPECT_EQ(log_count("[_vexa_cap_start]  capture buffer not set or size is not correct \n"),
              c.starts ? 0u : 1u);
    EXPECT_EQ(fw().capture_starts(), c.starts ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureBuffer,
                         ::testing::Values(BufferCase{2 * kUnit - 1, 1, 0},
                                           BufferCase{2 * kUnit, 2, 1}, BufferCase{0, 0, 0}));

TEST_F(Capture, FreshCameraHoldsTenFramesAndRefusesResizingWhileCapturing) {
    uint32_t size = 0;
    ASSERT_EQ(vexa_cap_get_frame_buffer(dev_, nullptr, &size), 1);
    EXPECT_EQ(size, 3072000u);
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    EXPECT_EQ(vexa_cap_set_frame_buffer(dev_, nullptr, 4 * kUnit), 0);
    EXPECT_EQ(log_count("Set frame buffer is not allowed when device is not open or is "
                        "capturing"),
              1u);
    // A second start would reset the deframer under the feeding event thread.
    EXPECT_EQ(vexa_cap_start(dev_), 0);
    EXPECT_EQ(log_count("[vexa_cap_start] capture is already running\n"), 1u);
    EXPECT_EQ(fw().capture_starts(), 1u);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 1);
    EXPECT_EQ(vexa_cap_stop(dev_), 1);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);
    EXPECT_FALSE(fw().streaming());
}

TEST_F(Capture, PollingTakesTheOldestFramesOneAfterAnotherAndLeavesTheRest) {
    fw().set_frame_source(std::make_unique<finite_source>(5));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(eventually([&] { return frames_ready() == 5; }));

    std::vector<uint8_t> buf(2 * kFrameBytes);
    vexa_frame_meta info{};
    ASSERT_EQ(vexa_cap_get_frames(dev_, 2, buf.data(), buf.size(), &info), 2);
    EXPECT_EQ(info.frame_idx, 0);
    EXPECT_EQ(info.frame_size, kFrameBytes);
    EXPECT_EQ(info.width, 320u);  // from the stub driver's frame_get_info
    EXPECT_EQ(pattern_mismatch(buf.data(), kFrameBytes, 0), -1);
    EXPECT_EQ(pattern_mismatch(buf.data() + kFrameBytes, kFrameBytes, 1), -1);
    EXPECT_EQ(frames_ready(), 3u);

    ASSERT_EQ(vexa_cap_get_frame(dev_, buf.data(), buf.size(), &info), 1);
    EXPECT_EQ(info.frame_idx, 2);
    EXPECT_EQ(frames_ready(), 2u);
}

TEST_F(Capture, FrameThatDoesNotFitIsCutAndTheRequestDoesNotAdvance) {
    fw().set_frame_source(std::make_unique<finite_source>(3));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(eventually([&] { return frames_ready() == 3; }));

    // Room for one frame and 100 bytes; guard bytes behind the caller's buffer.
    constexpr uint32_t kRoom = kFrameBytes + 100;
    constexpr uint8_t kGuard = 0xA5;
    std::vector<uint8_t> buf(kRoom + 4096, kGuard);
    ASSERT_EQ(vexa_cap_get_frames(dev_, 3, buf.data(), kRoom, nullptr), 3);
    EXPECT_EQ(pattern_mismatch(buf.data(), kFrameBytes, 0), -1);
    // Frames 1 and 2 were both cut into the same 100 bytes; the last one stays there.
    EXPECT_EQ(pattern_mismatch(buf.data() + kFrameBytes, 100, 2), -1);
    EXPECT_TRUE(std::all_of(buf.begin() + kRoom, buf.end(), [](uint8_t b) { return b == kGuard; }));
}

// A null buffer with a size is refused before a frame is taken; with size 0 it is the
// explicit way to take frames without copying them.
TEST_F(Capture, NullBufferWithASizeIsRefusedBeforeAFrameIsTaken) {
    fw().set_frame_source(std::make_unique<finite_source>(3));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(eventually([&] { return frames_ready() == 3; }));
    struct call_case {
        const char *name;
        int32_t (*call)(vexa_device *dev, uint32_t buf_size);
        int32_t refused;
        const char *line;
    };
    const call_case cases[] = {
        {"get_frames",
         [](vexa_device *d, uint32_t n) { return vexa_cap_get_frames(d, 1, nullptr, n, nullptr); },
         -1, "[ERR] [_vexa_cap_get_frames] null buffer of 1000 bytes\n"},
        {"get_frame",
         [](vexa_device *d, uint32_t n) { return vexa_cap_get_frame(d, nullptr, n, nullptr); }, -1,
         "[ERR] [_vexa_cap_get_frames] null buffer of 1000 bytes\n"},
        {"snapshot",
         [](vexa_device *d, uint32_t n) {
             return static_cast<int32_t>(vexa_cap_snapshot(d, nullptr, n, nullptr));
         },
         0, "[ERR] [vexa_cap_snapshot] null buffer of 1000 bytes\n"},
    };
    uint32_t ready = 3;
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t lines = log_count(c.line);
        EXPECT_EQ(c.call(dev_, 1000), c.refused);
        EXPECT_EQ(log_count(c.line), lines + 1);
        EXPECT_EQ(frames_ready(), ready);
        EXPECT_EQ(c.call(dev_, 0), 1);  // taken and counted, copied nowhere
        EXPECT_EQ(frames_ready(), --ready);
    }
}

TEST_F(Capture, FrameBytesOfAStoppedCameraCapturesAroundOneLook) {
    uint32_t bytes = 0;
    ASSERT_EQ(vexa_cap_frame_bytes(dev_, &bytes, 10000), 1);
    EXPECT_EQ(bytes, kFrameBytes);
    EXPECT_EQ(fw().capture_starts(), 1u);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);
    EXPECT_FALSE(fw().streaming());
    EXPECT_EQ(dev_->ctx->frame_info.frame_size, 0u);  // no frame was handed out

    // A camera that sends nothing: no frame within the limit, capture stopped again.
    fw().set_frame_source(std::make_unique<finite_source>(0));
    bytes = 7;
    EXPECT_EQ(vexa_cap_frame_bytes(dev_, &bytes, 300), 0);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);
    EXPECT_EQ(log_count("[WRN] [vexa_cap_frame_bytes] no frame within 300 ms\n"), 1u);
}

TEST_F(Capture, FrameBytesWhileCapturingLeavesTheFrameInTheReadyList) {
    constexpr uint32_t kOdd = 1000;  // a camera whose frames are not the nominal size
    vexa_sim::test_pattern_source::options o;
    o.bytes = kOdd;
    fw().set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(o));
    ASSERT_EQ(vexa_cap_set_frame_buffer(dev_, nullptr, VEXA_MIN_FRAME_BUFFER_BYTES), 1);
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    uint32_t bytes = 0;
    ASSERT_EQ(vexa_cap_frame_bytes(dev_, &bytes, 10000), 1);
    EXPECT_EQ(bytes, kOdd);
    ASSERT_TRUE(eventually([&] { return frames_ready() == 2; }));
    ASSERT_EQ(vexa_cap_frame_bytes(dev_, &bytes, 10000), 1);
    EXPECT_EQ(frames_ready(), 2u);
    std::vector<uint8_t> buf(kOdd);
    vexa_frame_meta info{};
    ASSERT_EQ(vexa_cap_get_frame(dev_, buf.data(), bytes, &info), 1);
    EXPECT_EQ(info.frame_size, kOdd);
    EXPECT_EQ(pattern_mismatch(buf.data(), kOdd, info.frame_idx), -1);
}

TEST_F(Capture, FrameBytesRefusesWrongParameters) {
    uint32_t bytes = 0;
    vexa_device closed{};
    EXPECT_EQ(vexa_cap_frame_bytes(nullptr, &bytes, 100), -1);
    EXPECT_EQ(vexa_cap_frame_bytes(&closed, &bytes, 100), -1);
    EXPECT_EQ(vexa_cap_frame_bytes(dev_, nullptr, 100), -1);
    EXPECT_EQ(vexa_cap_frame_bytes(dev_, &bytes, 0), -1);
    EXPECT_EQ(vexa_cap_frame_bytes(dev_, &bytes, -1), -1);
    EXPECT_EQ(log_count("[ERR] [vexa_cap_frame_bytes] Wrong params\n"), 5u);
    EXPECT_EQ(fw().capture_starts(), 0u);
}

TEST_F(Capture, WaitFrameSeesAReadyFrameAndLeavesItToTheFetch) {
    const auto ample = static_cast<int32_t>(vexa_test::kAmpleWait.count());
    EXPECT_EQ(vexa_cap_wait_frame(dev_, ample), -2);  // not capturing: at once
    fw().set_frame_source(std::make_unique<finite_source>(1));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_EQ(vexa_cap_wait_frame(dev_, ample), 1);
    EXPECT_EQ(vexa_cap_wait_frame(dev_, 0), 1);  // the same frame, still there
    EXPECT_EQ(frames_ready(), 1u);
    std::vector<uint8_t> buf(kFrameBytes);
    vexa_frame_meta info{};
    ASSERT_EQ(vexa_cap_get_frame(dev_, buf.data(), buf.size(), &info), 1);
    EXPECT_EQ(pattern_mismatch(buf.data(), kFrameBytes, info.frame_idx), -1);
    // Nothing more comes: a look says so at once, a wait once its time is up.
    EXPECT_EQ(vexa_cap_wait_frame(dev_, 0), 0);
    EXPECT_EQ(vexa_cap_wait_frame(dev_, 20), 0);
}

TEST_F(Capture, WaitFrameRefusesWrongParameters) {
    vexa_device closed{};
    EXPECT_EQ(vexa_cap_wait_frame(nullptr, 0), -1);
    EXPECT_EQ(vexa_cap_wait_frame(&closed, 0), -1);
    EXPECT_EQ(vexa_cap_wait_frame(dev_, -1), -1);
    EXPECT_EQ(log_count("[ERR] [vexa_cap_wait_frame] Wrong params\n"), 3u);
}

enum class wait_end { stop, close };

void PrintTo(wait_end e, std::ostream *os) {
    *os << (e == wait_end::stop ? "stop" : "close");
}

class CaptureWaitFrameEnd : public Capture, public ::testing::WithParamInterface<wait_end> {};

// Several threads wait beside a fetch, which keeps its fetch slot: none of them is a second
// fetch, and all of them wake when capture ends.
TEST_P(CaptureWaitFrameEnd, WakesEveryWaiterAndTheFetch) {
    fw().set_frame_source(std::make_unique<finite_source>(0));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    constexpr int kWaiters = 3;
    std::array<std::atomic<int32_t>, kWaiters> waited{};
    std::atomic<int32_t> fetched{99};
    std::vector<std::thread> threads;
    for (std::atomic<int32_t> &w : waited) {
        w = 99;
        threads.emplace_back([this, &w] {
            w = vexa_cap_wait_frame(dev_, static_cast<int32_t>(vexa_test::kAmpleWait.count()));
        });
    }
    std::vector<uint8_t> buf(kFrameBytes);
    threads.emplace_back(
        [&] { fetched = vexa_cap_get_frames(dev_, 1, buf.data(), buf.size(), nullptr); });
    ASSERT_TRUE(eventually([&] { return dev_->ctx->calls.load() == kWaiters + 1; }));
    if (GetParam() == wait_end::stop) {
        EXPECT_EQ(vexa_cap_stop(dev_), 1);
    } else {
        vexa_dev_close(dev_);
        dev_ = nullptr;
    }
    for (std::thread &t : threads)
        t.join();
    for (const std::atomic<int32_t> &w : waited)
        EXPECT_EQ(w.load(), -2);
    EXPECT_EQ(fetched.load(), -2);
    EXPECT_EQ(log_count("refused: another fetch"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, CaptureWaitFrameEnd,
                         ::testing::Values(wait_end::stop, wait_end::close));

TEST_F(Capture, WaitingForFramesHasATimeLimitFromTheFrameRate) {
    vexa_sim::camera_firmware &f = fw();
    // Before any start the frame rate is unknown: 20 fps is assumed.
    g_vexa_fps.store(0);
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(vexa_cap_get_frames(dev_, 3, buf.data(), buf.size(), nullptr), -2);
    EXPECT_EQ(log_count("[_vexa_cap_get_frames] frame_num = 3, timeout_msec=2450\n"), 1u);
    EXPECT_EQ(g_vexa_fps.load(), 20u);

    f.set_param(VEXA_PARAM_FRAME_RATE, {25, 0, 0, 0});
    f.set_frame_source(std::make_unique<finite_source>(0));  // the camera sends nothing
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    EXPECT_EQ(g_vexa_fps.load(), 25u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vexa_cap_get_frames(dev_, 3, buf.data(), buf.size(), nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2400ms);
    EXPECT_EQ(log_count("[_vexa_cap_get_frames] frame_num = 3, timeout_msec=2420\n"), 1u);
    EXPECT_EQ(log_count("[_vexa_cap_get_frames]  timeout ... (Connection timed out)\n"), 1u);
}

TEST_F(Capture, GetFramesReceivesAPacedStream) {
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    // The request's own limit (2.6 s for four frames) is short for a starved virtual camera.
    ASSERT_TRUE(eventually([&] { return frames_ready() >= 4; }));
    std::vector<uint8_t> buf(4 * kFrameBytes);
    vexa_frame_meta info{};
    ASSERT_EQ(vexa_cap_get_frames(dev_, 4, buf.data(), buf.size(), &info), 4);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(pattern_mismatch(buf.data() + k * kFrameBytes, kFrameBytes, info.frame_idx + k),
                  -1)
            << "frame " << k;
}

TEST_F(Capture, SnapshotOfAStoppedCameraStartsTakesOneFrameAndStops) {
    // The snapshot's wait follows the frame rate the camera reports: the slowest one gives
    // the longest limit (3.1 s) while the stream stays paced at 200 fps.
    fw().set_param(VEXA_PARAM_FRAME_RATE, {1, 0, 0, 0});
    std::vector<uint8_t> buf(kFrameBytes);
    vexa_frame_meta info{};
    ASSERT_EQ(vexa_cap_snapshot(dev_, buf.data(), buf.size(), &info), 1);
    EXPECT_EQ(info.frame_size, kFrameBytes);
    EXPECT_EQ(pattern_mismatch(buf.data(), kFrameBytes, info.frame_idx), -1);
    EXPECT_EQ(fw().capture_starts(), 1u);
    EXPECT_FALSE(fw().streaming());
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);

    fw().set_frame_source(std::make_unique<finite_source>(0));
    EXPECT_EQ(vexa_cap_snapshot(dev_, buf.data(), buf.size(), &info), 0);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);
}

TEST_F(Capture, WaitServesFrameReadyUntilAStopFromAnotherThread) {
    // As many frames as the ready list holds: a callback thread slower than the camera (a
    // loaded machine) makes none of them drop, so every index arrives.
    fw().set_frame_source(std::make_unique<finite_source>(10));
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited, 0);
    EXPECT_TRUE(eventually([&] { return rec_.frame_count >= 10; }));
    EXPECT_EQ(waited.load(), -1);  // still serving
    EXPECT_EQ(vexa_cap_stop(dev_), 1);
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(rec_.bad_frames.load(), 0u);
    std::lock_guard<std::mutex> lock(rec_.mutex);
    for (size_t i = 1; i < rec_.frames.size(); ++i)
        EXPECT_EQ(static_cast<uint16_t>(rec_.frames[i - 1] + 1), rec_.frames[i]);
    EXPECT_GE(log_count("[_cap_handle_rdy_data] frdy cb ("), 10u);
}

TEST_F(Capture, WaitWithATimeLimitReturnsZeroWhileCaptureGoesOn) {
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    // A frame is there for the wait to take, however slowly the camera starts.
    ASSERT_TRUE(eventually([&] { return frames_ready() >= 1; }));
    EXPECT_EQ(vexa_cap_wait(dev_, 100), 0);
    EXPECT_EQ(log_count("[vexa_cap_wait]  timeout ...\n"), 1u);
    // Without a frame-ready callback the frames are taken out and thrown away.
    zq_stream_state st{};
    zq_stream_get_state(dev_->ctx->stream, &st);
    EXPECT_GT(st.frames_queued, st.frames_ready);
    ASSERT_EQ(vexa_cap_stop(dev_), 1);
    EXPECT_EQ(vexa_cap_wait(dev_, 100), 0);
    EXPECT_EQ(log_count("[vexa_cap_wait] device is not capturing\n"), 1u);
}

TEST_F(Capture, DiscardedFramesAreReportedWithTheirTotalAndDeliveryGoesOn) {
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited);
    ASSERT_TRUE(eventually([&] { return rec_.frame_count >= 2; }));
    fw().fault_corrupt_data(2);
    ASSERT_TRUE(eventually([&] {
        const auto e = errors();
        return !e.empty() && e.back().second == 2;
    }));
    const size_t seen = rec_.frame_count;
    EXPECT_TRUE(eventually([&] { return rec_.frame_count >= seen + 3; }));
    EXPECT_EQ(waited.load(), -1);  // not fatal
    vexa_cap_stop(dev_);
    waiter.join();
    for (const auto &[code, data] : errors()) {
        EXPECT_EQ(code, VEXA_ERR_CAP_FRAME_DISCARD);
        EXPECT_GE(data, 1u);
    }
    EXPECT_EQ(rec_.bad_frames.load(), 0u);
}

TEST_F(Capture, ErrorCallbackRefusingStopsDeliveryUntilTheNextStart) {
    use_callbacks();
    rec_.error_answer = 0;
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited);
    ASSERT_TRUE(eventually([&] { return rec_.frame_count >= 1; }));
    fw().fault_corrupt_data(1);
    waiter.join();  // the refusal ends the wait
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(log_count("[_cap_handle_rdy_data] error cb return false to stop capture\n"), 1u);

    const size_t seen = rec_.frame_count;
    EXPECT_EQ(vexa_cap_wait(dev_, 0), 1);  // at once
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(vexa_cap_wait(dev_, 1000), 1);
    EXPECT_EQ(rec_.frame_count.load(), seen);
    EXPECT_EQ(vexa_cap_is_ongoing(dev_), 1);  // only a stop ends capturing

    ASSERT_EQ(vexa_cap_stop(dev_), 1);
    rec_.error_answer = 1;
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    EXPECT_TRUE(
        eventually([&] { return vexa_cap_wait(dev_, 50) == 0 && rec_.frame_count > seen; }));
}

TEST_F(Capture, TransferTimeOutsEndTheCaptureAndAreReportedOnce) {
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(eventually([&] { return vexa_cap_wait(dev_, 20) == 0 && rec_.frame_count >= 1; }));
    // Short time-outs only from here (resubmitted transfers take them): with them from the
    // start, transfers queued ahead of a slow start command could use up the 32 time-outs
    // before the first frame.
    vexa::g_usb_cap_timeout_ms.store(30);
    fw().fault_bulk_hang(-1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited);
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(errors(), (std::vector<std::pair<int32_t, uint32_t>>{{VEXA_ERR_CAP_TIMEOUT, 0}}));
    EXPECT_EQ(log_count("[on_capture_event] trans timeout -> stop\n"), 1u);
    EXPECT_GT(dev_->ctx->timeout_cnt.load(), 32u);
    fw().fault_clear();
}

TEST_F(Capture, PendingErrorIsReturnedByGetFramesWithoutAnErrorCallback) {
    vexa::g_usb_cap_timeout_ms.store(30);
    fw().set_frame_source(std::make_unique<finite_source>(0));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    fw().fault_bulk_hang(-1);
    ASSERT_TRUE(eventually([&] { return dev_->ctx->err_code.load() != 0; }));
    // A wait reports the pending error and leaves it to the fetch.
    EXPECT_EQ(vexa_cap_wait_frame(dev_, 0), VEXA_ERR_CAP_TIMEOUT);
    std::vector<uint8_t> buf(kFrameBytes);
    EXPECT_EQ(vexa_cap_get_frames(dev_, 1, buf.data(), buf.size(), nullptr), VEXA_ERR_CAP_TIMEOUT);
    EXPECT_EQ(vexa_cap_get_frame(dev_, buf.data(), buf.size(), nullptr), VEXA_ERR_CAP_TIMEOUT);
    fw().fault_clear();
}

TEST_F(Capture, StallsEndTheCaptureOnlyWhenMoreThanSixteenComeInARow) {
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    ASSERT_TRUE(eventually([&] { return vexa_cap_wait(dev_, 20) == 0 && rec_.frame_count >= 1; }));
    // A stall halts the endpoint: every queued transfer (16) fails with it, which is still
    // not more than 16. Two such runs with completed transfers in between: the count restarts.
    for (int run = 0; run < 2; ++run) {
        const uint64_t halts = cam_->device()->stats().clear_halts;
        fw().fault_bulk_stall(1);
        ASSERT_TRUE(eventually([&] {
            return vexa_cap_wait(dev_, 20) == 0 && cam_->device()->stats().clear_halts > halts;
        }));
        const size_t seen = rec_.frame_count;
        ASSERT_TRUE(eventually([&] {
            return vexa_cap_wait(dev_, 20) == 0 && rec_.frame_count > seen + 1;
        })) << "run "
            << run << ": " << errors().size() << " errors, first "
            << (errors().empty() ? 0 : errors().front().first);
    }
    EXPECT_TRUE(errors().empty());

    fw().fault_bulk_stall(-1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited);
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(errors(), (std::vector<std::pair<int32_t, uint32_t>>{{VEXA_ERR_CAP_STALL, 0}}));
    EXPECT_EQ(log_count("[on_capture_event] trans stall -> stop\n"), 1u);
    fw().fault_clear();
}

TEST_F(Capture, UnplugEndsTheCaptureWithATransferFailure) {
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited);
    ASSERT_TRUE(eventually([&] { return rec_.frame_count >= 2; }));
    cam_->unplug();
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    const auto e = errors();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.front(), (std::pair<int32_t, uint32_t>{VEXA_ERR_CAP_UNKNOWN, 0}));
    // The stop command cannot reach a camera that is gone; the close still ends cleanly.
    vexa_dev_close(dev_);
    dev_ = nullptr;
}

TEST_F(Capture, CloseStopsTheStreamAndEndsAWaitInAnotherThread) {
    use_callbacks();
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int> waited{-1};
    std::thread waiter = serve(waited, 0);
    ASSERT_TRUE(eventually([&] { return rec_.frame_count >= 3; }));
    vexa_dev_close(dev_);
    dev_ = nullptr;
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_FALSE(fw().streaming());
    EXPECT_EQ(log_count("stop capture failed"), 0u);
    EXPECT_EQ(log_count("api wait timeout"), 0u);
}

TEST_F(Capture, CloseWhileFramesStreamWithGetFramesWaitingInAnotherThread) {
    fw().set_frame_source(std::make_unique<finite_source>(2));
    ASSERT_EQ(vexa_cap_start(dev_), 1);
    std::atomic<int32_t> got{99};
    std::thread taker([&] {
        std::vector<uint8_t> buf(kFrameBytes);
        got = vexa_cap_get_frames(dev_, 50, buf.data(), buf.size(), nullptr);
    });
    // Both frames are in and the request is waiting for more. The camera's count of frames
    // sent runs ahead of the host's: only the ready list, emptied by the request, tells that
    // the request has taken both.
    ASSERT_TRUE(eventually([&] {
        zq_stream_state st{};
        zq_stream_get_state(dev_->ctx->stream, &st);
        return st.frames_queued >= 2 && st.frames_ready == 0 &&
               std::atomic_ref<uint8_t>(dev_->busy).load() != 0;
    }));
    std::this_thread::sleep_for(20ms);
    vexa_dev_close(dev_);
    dev_ = nullptr;
    taker.join();
    // The stop ends the request without its 50 frames: a waiter that wakes (on a cancelled
    // transfer's signal) while the stop is still under way counts the two frames it has, one
    // that wakes after it finds capture stopped.
    EXPECT_TRUE(got.load() == 2 || got.load() == -2) << got.load();
    EXPECT_EQ(log_count("api wait timeout"), 0u);
}

// One fetch per camera at a time: while one fetch call waits (the camera sends nothing, and
// a request for 1000 frames has a time limit of minutes), every other fetch call is refused
// at once, and the first one goes on receiving.
enum class first_fetch { get_frames, wait };

void PrintTo(first_fetch f, std::ostream *os) {
    *os << (f == first_fetch::get_frames ? "get_frames" : "wait");
}

class CaptureSecondFetch : public Capture, public ::testing::WithParamInterface<first_fetch> {};

TEST_P(CaptureSecondFetch, IsRefusedWhileTheFirstWaitsAndTheFirstGoesOn) {
    const bool by_wait = GetParam() == first_fetch::wait;
    if (by_wait) use_callbacks();
    fw().set_frame_source(std::make_unique<finite_source>(0));
    ASSERT_EQ(vexa_cap_start(dev_), 1);

    constexpr uint32_t kFirstFrames = 3;
    std::vector<uint8_t> first_buf(kFirstFrames * kFrameBytes);
    std::atomic<int32_t> first_result{99};
    vexa_frame_meta first_info{};
    std::thread first([&] {
        first_result = by_wait ? vexa_cap_wait(dev_, 0)
                               : vexa_cap_get_frames(dev_, 1000, first_buf.data(),
                                                     kFirstFrames * kFrameBytes, &first_info);
    });
    // A failed check must not leave the first fetch waiting behind the test.
    const auto end_first = [&] {
        if (!first.joinable()) return;
        vexa_cap_stop(dev_);
        first.join();
    };
    struct at_exit {
        decltype(end_first) &f;
        ~at_exit() { f(); }
    } guard{end_first};
    ASSERT_TRUE(eventually([&] { return dev_->ctx->fetching.load() != 0; }));

    struct second_call {
        const char *name;
        int32_t refused;
        int32_t (*call)(vexa_device *dev, uint8_t *buf, uint32_t size);
    };
    static constexpr second_call kSecond[] = {
        {"vexa_cap_get_frames", -1,
         [](vexa_device *d, uint8_t *b, uint32_t n) {
             return vexa_cap_get_frames(d, 1, b, n, nullptr);
         }},
        {"vexa_cap_get_frame", -1,
         [](vexa_device *d, uint8_t *b, uint32_t n) {
             return vexa_cap_get_frame(d, b, n, nullptr);
         }},
        {"vexa_cap_snapshot", 0,
         [](vexa_device *d, uint8_t *b, uint32_t n) {
             return int32_t{vexa_cap_snapshot(d, b, n, nullptr)};
         }},
        {"vexa_cap_wait", 0,
         [](vexa_device *d, uint8_t *, uint32_t) { return int32_t{vexa_cap_wait(d, 0)}; }},
    };
    std::vector<uint8_t> second_buf(kFrameBytes);
    for (const second_call &c : kSecond) {
        EXPECT_EQ(c.call(dev_, second_buf.data(), kFrameBytes), c.refused) << c.name;
        EXPECT_EQ(log_count(std::string("[") + c.name +
                            "] refused: another fetch is running on this camera\n"),
                  1u)
            << c.name;
    }
    EXPECT_EQ(first_result.load(), 99);  // still waiting

    // The first fetch takes the frames that come now.
    fw().set_frame_source(std::make_unique<next_frames_source>(kFirstFrames));
    ASSERT_TRUE(eventually([&] {
        zq_stream_state st{};
        zq_stream_get_state(dev_->ctx->stream, &st);
        return st.frames_queued == kFirstFrames && st.frames_ready == 0;
    }));
    ASSERT_EQ(vexa_cap_stop(dev_), 1);
    end_first();
    if (by_wait) {
        EXPECT_EQ(first_result.load(), 1);
        EXPECT_EQ(rec_.frame_count.load(), kFirstFrames);
        EXPECT_EQ(rec_.bad_frames.load(), 0u);
    } else {
        // Woken by a cancelled transfer's signal during the stop it counts its frames; woken
        // after the stop it finds capture ended.
        EXPECT_TRUE(first_result.load() == 3 || first_result.load() == -2) << first_result.load();
        for (uint32_t k = 0; k < kFirstFrames; ++k)
            EXPECT_EQ(pattern_mismatch(first_buf.data() + k * kFrameBytes, kFrameBytes,
                                       first_info.frame_idx + k),
                      -1)
                << "frame " << k;
    }
    // The fetch is free again.
    EXPECT_EQ(dev_->ctx->fetching.load(), 0);
    EXPECT_EQ(vexa_cap_get_frames(dev_, 1, second_buf.data(), kFrameBytes, nullptr), -2);
}

INSTANTIATE_TEST_SUITE_P(First, CaptureSecondFetch,
                         ::testing::Values(first_fetch::get_frames, first_fetch::wait));

// Calls on other threads while vexa_dev_close runs: each either runs on the open camera or
// fails cleanly, and a close does not free the camera under a call (TSan and ASan watch the
// rest). The racers keep calling until the camera reads as closed, so that the close does not
// wait for their calls on a camera it is closing.
TEST_F(Capture, CallsRacingACloseRunOnTheOpenCameraOrFailCleanly) {
    struct racer {
        const char *name;
        std::vector<int32_t> allowed;
        int32_t (*call)(vexa_device *dev, std::vector<uint8_t> &buf);
    };
    // get_frames, get_frame and wait share the one fetch: -1 (0 for wait) also answers the
    // refusal of a second fetch.
    const std::vector<racer> racers = {
        {"vexa_cap_get_frames",
         {1, 0, -1, -2},
         [](vexa_device *d, std::vector<uint8_t> &b) {
             vexa_frame_meta info{};
             const int32_t n = vexa_cap_get_frames(d, 1, b.data(), kFrameBytes, &info);
             if (n == 1 && pattern_mismatch(b.data(), kFrameBytes, info.frame_idx) != -1)
                 return int32_t{100};  // corrupt frame
             return n;
         }},
        {"vexa_cap_get_frame",
         {1, 0, -1, -2},
         [](vexa_device *d, std::vector<uint8_t> &b) {
             vexa_frame_meta info{};
             const int32_t n = vexa_cap_get_frame(d, b.data(), kFrameBytes, &info);
             if (n == 1 && pattern_mismatch(b.data(), kFrameBytes, info.frame_idx) != -1)
                 return int32_t{100};
             return n;
         }},
        {"vexa_cap_wait",
         {0, 1},
         [](vexa_device *d, std::vector<uint8_t> &) { return int32_t{vexa_cap_wait(d, 20)}; }},
        {"vexa_cap_is_ongoing",
         {0, 1},
         [](vexa_device *d, std::vector<uint8_t> &) { return int32_t{vexa_cap_is_ongoing(d)}; }},
        {"vexa_cap_get_frame_buffer",
         {0, 1},
         [](vexa_device *d, std::vector<uint8_t> &) {
             uint32_t size = 0;
             const uint8_t r = vexa_cap_get_frame_buffer(d, nullptr, &size);
             return r == 1 && size != 3072000u ? int32_t{100} : int32_t{r};
         }},
        // The one thread that sends commands (the transport takes one command at a time per
        // camera); the device calls register like the capture calls.
        {"vexa_param_batch_get",
         {0, 1},
         [](vexa_device *d, std::vector<uint8_t> &) {
             vexa_param_entry e{};
             e.param_id = VEXA_PARAM_FRAME_RATE;
             return int32_t{vexa_param_batch_get(d, &e, 1)};
         }},
        {"vexa_dev_get_drv",
         {0, 1},
         [](vexa_device *d, std::vector<uint8_t> &) {
             return vexa_dev_get_drv(d) != nullptr ? int32_t{1} : int32_t{0};
         }},
    };

    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0) {
            dev_ = vexa_dev_open(nullptr);
            ASSERT_NE(dev_, nullptr) << "round " << round;
        }
        ASSERT_EQ(vexa_cap_start(dev_), 1) << "round " << round;
        vexa_device *dev = dev_;
        std::vector<std::atomic<int>> calls(racers.size());
        std::vector<std::vector<int32_t>> results(racers.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < racers.size(); ++i)
            threads.emplace_back([&, i] {
                std::vector<uint8_t> buf(kFrameBytes);
                do {
                    results[i].push_back(racers[i].call(dev, buf));
                    ++calls[i];
                } while (vexa::is_open(dev));
            });
        // Every racer is under way before the close begins.
        ASSERT_TRUE(eventually([&] {
            return std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c >= 2; });
        })) << "round "
            << round;
        vexa_dev_close(dev);
        dev_ = nullptr;
        for (std::thread &t : threads)
            t.join();

        for (size_t i = 0; i < racers.size(); ++i)
            for (const int32_t r : results[i])
                EXPECT_NE(std::find(racers[i].allowed.begin(), racers[i].allowed.end(), r),
                          racers[i].allowed.end())
                    << racers[i].name << " returned " << r << " in round " << round;
        // After the close every call fails cleanly.
        std::vector<uint8_t> buf(kFrameBytes);
        EXPECT_EQ(dev->ctx, nullptr);
        EXPECT_EQ(vexa_cap_get_frames(dev, 1, buf.data(), kFrameBytes, nullptr), -1);
        EXPECT_EQ(vexa_cap_get_frame(dev, buf.data(), kFrameBytes, nullptr), -1);
        EXPECT_EQ(vexa_cap_wait(dev, 10), 0);
        EXPECT_EQ(vexa_cap_is_ongoing(dev), 0);
        EXPECT_EQ(vexa_cap_get_frame_buffer(dev, nullptr, nullptr), 0);
        EXPECT_EQ(dev->busy, 0);
    }
    EXPECT_EQ(log_count("api wait timeout"), 0u);
    EXPECT_FALSE(fw().streaming());
}

TEST_F(Capture, ManyOpenStartReceiveStopCloseCycles) {
    vexa_dev_close(dev_);
    dev_ = nullptr;
    constexpr int kCycles = 200;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        vexa_device *dev = vexa_dev_open(nullptr);
        ASSERT_NE(dev, nullptr) << "cycle " << cycle;
        vexa_cap_set_callback_on_frame_ready(dev, on_frame);
        vexa_cap_set_callback_on_error(dev, on_error);
        ASSERT_EQ(vexa_cap_start(dev), 1) << "cycle " << cycle;
        const size_t before = rec_.frame_count;
        ASSERT_TRUE(eventually([&] {
            return vexa_cap_wait(dev, 20) == 0 && rec_.frame_count > before;
        })) << "cycle "
            << cycle;
        ASSERT_EQ(vexa_cap_stop(dev), 1) << "cycle " << cycle;
        vexa_dev_close(dev);
    }
    EXPECT_EQ(rec_.bad_frames.load(), 0u);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(fw().capture_starts(), static_cast<uint32_t>(kCycles));
}

TEST_F(Capture, CallsOnAClosedCameraAreRefused) {
    vexa_dev_close(dev_);
    dev_ = nullptr;
    vexa_device closed{};
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(vexa_cap_start(&closed), 0);
    EXPECT_EQ(vexa_cap_stop(&closed), 0);
    EXPECT_EQ(vexa_cap_get_frames(&closed, 1, buf.data(), buf.size(), nullptr), -1);
    EXPECT_EQ(vexa_cap_get_frame(&closed, buf.data(), buf.size(), nullptr), -1);
    EXPECT_EQ(vexa_cap_snapshot(&closed, buf.data(), buf.size(), nullptr), 0);
    EXPECT_EQ(vexa_cap_wait(&closed, 10), 0);
    EXPECT_EQ(vexa_cap_set_frame_buffer(&closed, nullptr, kUnit * 4), 0);
    EXPECT_EQ(vexa_cap_get_frame_buffer(&closed, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_cap_is_ongoing(&closed), 0);
    EXPECT_EQ(vexa_cap_start(nullptr), 0);
    EXPECT_EQ(vexa_cap_get_frames(nullptr, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(log_count("[vexa_cap_start]  Device handler Is NULL!\r\n"), 2u);
    EXPECT_EQ(log_count("[vexa_cap_snapshot] wrong parameters\n"), 1u);
}

}  // namespace
