// SPDX-License-Identifier: Apache-2.0
// The ring of capture transfers on the stream endpoint: delivery of every completion to the
// capture callback on the event thread, resubmission, stop, abort and failed starts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <vexa/vexa_ll.h>
#include "support/camera_fixture.h"
#include "transport/usb_priv.h"

namespace {

using namespace std::chrono_literals;

struct delivery {
    int32_t event;
    int32_t len;
    uint8_t cap_stop;    // the stop flag as the transport saw it at this delivery
    const uint8_t *buf;  // names the transfer: each has its own buffer
};

// Collects deliveries from the event thread; `hook` runs inside the callback.
class recorder {
public:
    static int32_t callback(vexa_ll_dev *dev, int32_t event, uint8_t *buf, int32_t len, void *arg) {
        auto *self = static_cast<recorder *>(arg);
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            index = self->got_.size();
            self->got_.push_back({event, len, usb_priv(dev)->cap_stop.load(), buf});
        }
        if (self->hook) self->hook(dev, index, event);
        self->cv_.notify_all();
        return 0;
    }

    bool wait_for(size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    }

    std::vector<delivery> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

    std::function<void(vexa_ll_dev *, size_t, int32_t)> hook;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<delivery> got_;
};

class UsbCap : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        cam_ = &add_camera(at(1, 3, 5));
        vexa_sim::stream_options o;
        o.fps = 0;  // as fast as the host takes the stream
        o.follow_frame_rate_param = false;
        fw().set_stream_options(o);
        ASSERT_EQ(vexa_ll_dev_open(&dev_), &dev_);
    }
    void TearDown() override {
        vexa_ll_cap_stop(&dev_);
        usb_wait_xfers_idle(usb_priv(&dev_), 5000);
        vexa_ll_dev_close(&dev_);
        vexa::g_usb_close_drain_ms.store(1000);
        CameraTest::TearDown();
    }
    vexa_sim::camera_firmware &fw() { return cam_->firmware(); }
    void pace(uint32_t fps) {
        vexa_sim::stream_options o = fw().stream_opts();
        o.fps = fps;
        fw().set_stream_options(o);
    }
    bool start() { return vexa_ll_cap_start(&dev_, 0, recorder::callback, &rec_) == 1; }
    // True once every transfer has had its last delivery.
    bool drained() { return usb_wait_xfers_idle(usb_priv(&dev_), 10000); }

    vexa_sim::virtual_camera *cam_ = nullptr;
    vexa_ll_dev dev_{};
    recorder rec_;
};

TEST_F(UsbCap, ShortCompletionIsDeliveredAndResubmittedAtFullLength) {
    fw().fault_short_bulk(4096, 1);
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(kUsbXferCount + 1));
    const auto got = rec_.got();
    EXPECT_EQ(got[0].event, VEXA_LL_CAP_DATA);
    EXPECT_EQ(got[0].len, 4096);
    // The first transfer comes round again after the other fifteen; had it gone back with
    // the short length it could not carry a full buffer now.
    EXPECT_EQ(got[kUsbXferCount].event, VEXA_LL_CAP_DATA);
    EXPECT_EQ(got[kUsbXferCount].len, kUsbXferBytes);
    EXPECT_EQ(fw().start_arg(), 0u);
}

TEST_F(UsbCap, TimedOutTransferIsDeliveredWithItsBytesAndResubmitted) {
    fw().fault_bulk_hang(1, 1000);
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(kUsbXferCount + 1));
    const auto got = rec_.got();
    EXPECT_EQ(got[0].event, VEXA_LL_CAP_TIMEOUT);
    EXPECT_EQ(got[0].len, 1000);
    EXPECT_EQ(log_count("[on_usb_trans_event] trans[0] timeout (last_tx=1000)"), 1u);
    // The stream goes on in the resubmitted transfers.
    ASSERT_TRUE(rec_.wait_for(2 * kUsbXferCount + 1));
    EXPECT_EQ(rec_.got().back().event, VEXA_LL_CAP_DATA);
}

TEST_F(UsbCap, StallIsClearedAndCaptureGoesOn) {
    fw().fault_bulk_stall(1);
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(2 * kUsbXferCount));
    const auto got = rec_.got();
    EXPECT_EQ(got[0].event, VEXA_LL_CAP_STALL);
    EXPECT_EQ(got.back().event, VEXA_LL_CAP_DATA);
    ASSERT_NE(cam_->device(), nullptr);
    EXPECT_GE(cam_->device()->stats().clear_halts, 2u);  // at start and after the stall
    EXPECT_GE(log_count("[on_usb_trans_event] trans[0] stall (last_tx=0)"), 1u);
}

TEST_F(UsbCap, StopCancelsEveryTransferWithoutResubmission) {
    pace(20);  // most transfers are still waiting for data at the stop
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(4));
    EXPECT_EQ(vexa_ll_cap_stop(&dev_), 1);
    ASSERT_TRUE(drained());
    const auto got = rec_.got();
    const auto stopped =
        std::find_if(got.begin(), got.end(), [](const delivery &d) { return d.cap_stop == 1; });
    ASSERT_NE(stopped, got.end());
    size_t cancelled = 0;
    for (auto d = stopped; d != got.end(); ++d) {
        EXPECT_EQ(d->cap_stop, 1);
        EXPECT_TRUE(d->event == VEXA_LL_CAP_CANCELLED || d->event == VEXA_LL_CAP_DATA);
        cancelled += d->event == VEXA_LL_CAP_CANCELLED ? 1 : 0;
    }
    EXPECT_GE(cancelled, 1u);
    EXPECT_FALSE(fw().streaming());
    EXPECT_EQ(cam_->device()->pending(), 0);
}

TEST_F(UsbCap, AbortInsideTheCallbackEndsEachTransferAfterItsNextDelivery) {
    rec_.hook = [](vexa_ll_dev *dev, size_t index, int32_t) {
        if (index == 5) vexa_ll_cap_abort(dev);
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(drained());
    // Delivery 5 is not resubmitted; each of the other fifteen completes once more.
    EXPECT_EQ(rec_.got().size(), 6u + (kUsbXferCount - 1));
    for (const delivery &d : rec_.got())
        EXPECT_EQ(d.event, VEXA_LL_CAP_DATA);
    EXPECT_TRUE(fw().streaming());  // abort sends nothing to the camera
}

TEST_F(UsbCap, RejectedStartCancelsAllSixteen) {
    fw().fault_fail_command(0xC2, 4, "sensor not ready");
    // Like the capture layer, answer a cancelled delivery with an abort.
    rec_.hook = [](vexa_ll_dev *dev, size_t, int32_t event) {
        if (event == VEXA_LL_CAP_CANCELLED) vexa_ll_cap_abort(dev);
    };
    EXPECT_FALSE(start());
    ASSERT_TRUE(drained());
    const auto got = rec_.got();
    ASSERT_EQ(got.size(), static_cast<size_t>(kUsbXferCount));
    for (const delivery &d : got)
        EXPECT_EQ(d.event, VEXA_LL_CAP_CANCELLED);
    EXPECT_EQ(log_count("[usb_ll_cap_start] vexa_ll_cap_start failed"), 1u);
}

TEST_F(UsbCap, StartAfterStopReusesTheSameTransfers) {
    usb_ll_dev_priv *priv = usb_priv(&dev_);
    std::vector<libusb_transfer *> xfers(priv->xfer, priv->xfer + kUsbXferCount);
    std::vector<uint8_t *> bufs(priv->xfer_buf, priv->xfer_buf + kUsbXferCount);

    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(3));
    ASSERT_EQ(vexa_ll_cap_stop(&dev_), 1);
    ASSERT_TRUE(drained());
    const size_t before = rec_.got().size();

    ASSERT_TRUE(start());
    EXPECT_EQ(std::vector<libusb_transfer *>(priv->xfer, priv->xfer + kUsbXferCount), xfers);
    EXPECT_EQ(std::vector<uint8_t *>(priv->xfer_buf, priv->xfer_buf + kUsbXferCount), bufs);
    ASSERT_TRUE(rec_.wait_for(before + kUsbXferCount + 1));
    EXPECT_EQ(fw().capture_starts(), 2u);
    EXPECT_EQ(log_count("issue failed"), 0u);
}

TEST_F(UsbCap, UnplugMidStreamReportsFailures) {
    pace(20);  // transfers are waiting for data when the camera goes
    ASSERT_TRUE(start());
    ASSERT_TRUE(rec_.wait_for(2));
    cam_->unplug();
    ASSERT_TRUE(rec_.wait_for(3));
    // Resubmission fails on a vanished device, so the ring runs dry by itself.
    ASSERT_TRUE(drained());
    const auto got = rec_.got();
    EXPECT_EQ(got.back().event, VEXA_LL_CAP_FAILED);
}

// The host controller has not given the transfers back when the camera goes (they go back only
// when discarded), so close finds them still in flight after its drain limit. It must end them
// all before it frees them: a transfer freed in flight leaves libusb's URB array behind, which
// the leak checker of the ASan build reports at exit.
TEST_F(UsbCap, CloseAfterUnplugEndsEveryTransferStillInFlight) {
    vexa::g_usb_close_drain_ms.store(20);  // nothing completes by itself; no need to wait long
    pace(20);                              // transfers are waiting for data when the camera goes
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        cam_->device()->fault_hold_at_unplug(true);
        recorder rec;
        ASSERT_EQ(vexa_ll_cap_start(&dev_, 0, recorder::callback, &rec), 1);
        ASSERT_TRUE(rec.wait_for(1));
        cam_->unplug();
        vexa_ll_dev_close(&dev_);
        // Every transfer had a last delivery after which it was not resubmitted: one seen with
        // the stop flag set, or the failure that reports a resubmission refused.
        std::map<const uint8_t *, delivery> last;
        for (const delivery &d : rec.got())
            last[d.buf] = d;
        size_t ended = 0;
        for (const auto &[buf, d] : last)
            ended += d.cap_stop == 1 || d.event == VEXA_LL_CAP_FAILED ? 1 : 0;
        ASSERT_EQ(ended, static_cast<size_t>(kUsbXferCount));
        std::string error;
        ASSERT_TRUE(cam_->replug(&error)) << error;
        ASSERT_EQ(vexa_ll_dev_open(&dev_), &dev_);
    }
    EXPECT_EQ(log_count("[usb_ll_dev_close] transfers still in flight at close"), 100u);
}

}  // namespace
