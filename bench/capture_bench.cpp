// SPDX-License-Identifier: Apache-2.0
// Frames delivered to the application through the whole capture path (virtual camera ->
// libusb -> event thread -> deframer -> vexa_cap_get_frames), beside a bare libusb reader of
// the same emulated stream that only counts bytes: the emulation's own cost is the ceiling.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_stream.h>
#include "bench/bench_testbed.h"
#include "core/dev_ctx.h"
#include "sim/frame_source.h"
#include "sim/virtual_camera.h"
#include "transport/usb_priv.h"

namespace {

// Two benchmarks share one emulated camera, whose frame source hands out a prefilled buffer so
// that transport dominates the timing. Each iteration starts the stream, takes in 120 frames'
// worth of data and stops it again. One goes through the library and also charges the CPU time of
// its event thread; the other drives libusb transfers itself and keeps its state in a struct that
// the completion callback updates. Both fetch the shared rig before their first libusb call, so
// the testbed exists by then.
constexpr uint32_t kFrameBytes = 320 * 240 * 4 * 2;  // four DCS planes of 16-bit samples
constexpr uint32_t kFramesPerRun = 120;
constexpr int kTransfers = 16;
constexpr int kTransferBytes = 153600;
// 614400 + 36 = 614436 bytes, so a packet is four full transfers of 153600 bytes and 36 bytes
// more.
constexpr uint32_t kPacketBytes = kFrameBytes + 36;  // one packet per frame

// Frames of a fixed byte pattern: the content costs nothing to produce.
class flat_source final : public vexa_sim::frame_source {
public:
    bool next(uint32_t index, vexa_sim::sim_frame &out) override {
        out.frfmt = 2;
        out.width = 320;
        out.height = 240;
        out.sensor_temp_dC = 400;
        out.ib_temp_dC = 380;
        // The fill runs only when the buffer handed in has another size; a reused buffer costs one
        // byte write per frame.
        if (out.data.size() != kFrameBytes) out.data.assign(kFrameBytes, 0x11);
        // The low byte of the index makes neighbouring frames differ; it wraps, so frame 256
        // carries 0 again.
        out.data[0] = static_cast<uint8_t>(index);
        return true;
    }
};

// The process's one testbed and camera, made before anything touches libusb.
struct bench_rig {
    // Declared before cam, so it is destroyed after the camera that was created on it.
    std::unique_ptr<vexa_sim::testbed> tb;
    std::unique_ptr<vexa_sim::virtual_camera> cam;
    libusb_context *keep_monitor = nullptr;

    static bench_rig &get() {
        static bench_rig rig;
        return rig;
    }

private:
    bench_rig() {
        tb = vexa_bench::make_testbed(&keep_monitor);
        cam = vexa_bench::add_unpaced_camera(*tb, vexa_sim::camera_options{});
        cam->firmware().set_frame_source(std::make_unique<flat_source>());
        vexa_init("bench-capture.log");
        vexa_log_cfg(5, 5, 5);  // nothing logged: the log would dominate
    }
};

// Reads the CPU clock of another thread, which must still exist; a clock that cannot be obtained
// counts as 0 seconds.
double thread_cpu_s(pthread_t t) {
    clockid_t id{};
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_capture_whole_path(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    vexa_device *dev = vexa_dev_open(nullptr);
    if (dev == nullptr) {
        state.SkipWithError("open failed");
        return;
    }
    vexa_cap_set_frame_buffer(dev, nullptr, 64 * 307200);
    std::vector<uint8_t> buf(kFrameBytes);
    const pthread_t evt = static_cast<usb_ll_dev_priv *>(dev->ctx->ll.priv)->evt_thread;
    uint64_t frames = 0;
    uint64_t lost = 0;
    double evt_cpu_s = 0;
    for (auto _ : state) {
        if (vexa_cap_start(dev) != 1) {
            state.SkipWithError("start failed");
            break;
        }
        // Sampled after the start and before the stop, so the CPU figure covers streaming only,
        // while the benchmark's own time includes both calls.
        const double cpu0 = thread_cpu_s(evt);
        uint32_t got = 0;
        while (got < kFramesPerRun) {
            const int32_t n = vexa_cap_get_frames(dev, 1, buf.data(), kFrameBytes, nullptr);
            // A negative result ends this run early, and the frames received so far still count; 0
            // just polls again.
            if (n < 0) break;
            got += static_cast<uint32_t>(n);
        }
        evt_cpu_s += thread_cpu_s(evt) - cpu0;
        zq_stream_state st{};
        zq_stream_get_state(dev->ctx->stream, &st);
        lost += st.frames_dropped + st.frames_discarded;
        vexa_cap_stop(dev);
        frames += got;
    }
    vexa_dev_close(dev);
    (void)rig;
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * kFrameBytes);
    state.counters["lost_frames"] = static_cast<double>(lost);
    state.counters["evt_cpu_us/frame"] = frames ? evt_cpu_s * 1e6 / static_cast<double>(frames) : 0;
}

// The bare reader: 16 bulk transfers of the same size on the stream endpoint, resubmitted
// until the bytes of kFramesPerRun packets have arrived; the start and stop commands sent by
// hand. Nothing is parsed or copied.
struct bare_reader {
    libusb_device_handle *h = nullptr;
    std::atomic<uint64_t> bytes{0};
    uint64_t want = 0;
    std::atomic<int> in_flight{0};
    bool resubmit = true;

    // Runs on the benchmark's thread while libusb handles events. Each completion either puts the
    // transfer back in flight or lowers in_flight, so in_flight reaches 0 only when libusb holds
    // none of them.
    static void LIBUSB_CALL done(libusb_transfer *t) {
        auto *self = static_cast<bare_reader *>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            self->bytes.fetch_add(static_cast<uint64_t>(t->actual_length));
        if (self->resubmit && self->bytes.load() < self->want && libusb_submit_transfer(t) == 0)
            return;
        self->in_flight.fetch_sub(1);
    }
};

bool send_stream_cmd(libusb_device_handle *h, uint16_t value, uint8_t *data, uint16_t len) {
    // True only if all len bytes were transferred; libusb reports errors as negative values, which
    // never equal len.
    return libusb_control_transfer(h, 0x22, 0xC2, value, 0, data, len, 1000) == len;
}

void BM_bare_libusb_reader(benchmark::State &state) {
    bench_rig &rig = bench_rig::get();
    libusb_context *ctx = nullptr;
    libusb_init(&ctx);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vexa_sim::camera_vendor_id(),
                                                              vexa_sim::camera_product_id());
    if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
        state.SkipWithError("bare open failed");
        if (h != nullptr) libusb_close(h);
        libusb_exit(ctx);
        return;
    }
    std::vector<std::vector<uint8_t>> bufs(kTransfers, std::vector<uint8_t>(kTransferBytes));
    std::vector<libusb_transfer *> xfers(kTransfers);
    for (auto &t : xfers)
        t = libusb_alloc_transfer(0);
    bare_reader r;
    r.h = h;
    uint64_t frames = 0;
    for (auto _ : state) {
        r.bytes = 0;
        // 120 * 614436 = 73732320 bytes per iteration.
        r.want = uint64_t{kFramesPerRun} * kPacketBytes;
        r.resubmit = true;
        uint8_t start_arg[4] = {};
        for (int i = 0; i < kTransfers; ++i) {
            libusb_fill_bulk_transfer(xfers[i], h, 0x81, bufs[i].data(), kTransferBytes,
                                      bare_reader::done, &r, 6000);
            // Counting after the submit is sound because callbacks run only when this thread
            // handles events. The transfers are queued before the start command, so buffers are
            // waiting when data begins to flow.
            if (libusb_submit_transfer(xfers[i]) == 0) r.in_flight.fetch_add(1);
        }
        send_stream_cmd(h, 4, start_arg, 4);
        // The in_flight test ends the wait when no transfer could be resubmitted; without it the
        // loop would wait for bytes that cannot come.
        while (r.bytes.load() < r.want && r.in_flight.load() > 0)
            libusb_handle_events(ctx);
        uint8_t stop_arg = 0xC2;
        send_stream_cmd(h, 5, &stop_arg, 1);
        // Must precede the cancels: after a run that fell short of want, the callback would
        // otherwise resubmit cancelled transfers and the drain below might not finish.
        r.resubmit = false;
        for (auto *t : xfers)
            libusb_cancel_transfer(t);
        // Cancelling is asynchronous. The transfers and their buffers belong to libusb until each
        // callback has run, so they may be refilled or freed only after this drain.
        while (r.in_flight.load() > 0)
            libusb_handle_events(ctx);
        // Bytes that arrived during the drain count too, and the division drops a partial packet:
        // 73800000 bytes give 120 frames.
        frames += r.bytes.load() / kPacketBytes;
    }
    for (auto *t : xfers)
        libusb_free_transfer(t);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    (void)rig;
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * kFrameBytes);
}

// Rates use wall-clock time, since much of the work happens outside the benchmark's thread.
BENCHMARK(BM_bare_libusb_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_capture_whole_path)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
