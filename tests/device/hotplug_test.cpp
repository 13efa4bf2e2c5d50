// SPDX-License-Identifier: Apache-2.0
// Cameras that come and go, through the virtual camera and the real libusb: arrival and
// departure events (libusb hotplug and polling), and the reconnect of an open camera that
// is unplugged and plugged in again (settings back on the camera, capture resumed, frames
// decoding), that never comes back, that is replaced by another product, or that shares the
// buses with a camera that must not notice.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_hotplug.h>
#include "core/le_bytes.h"
#include "drivers/epc_state.h"
#include "support/epc_fixture.h"
#include "support/wait.h"

namespace {

using vexa_test::wait_until;

constexpr uint32_t kTiFrameBytes = 320 * 240 * 4;
constexpr uint32_t kEpcFrameBytes = 320 * 240 * 8;
constexpr uint32_t kEpcPixels = 320 * 240;

// What a state callback was told, in order. The callback runs on the reconnect thread.
class state_log {
public:
    static void on_state(vexa_device *, int32_t code, void *arg) {
        auto *self = static_cast<state_log *>(arg);
        std::lock_guard lk(self->mu_);
        self->codes_.push_back(code);
    }
    size_t count(int32_t code) const {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (int32_t c : codes_)
            n += c == code ? 1 : 0;
        return n;
    }
    std::vector<int32_t> codes() const {
        std::lock_guard lk(mu_);
        return codes_;
    }
    vexa_reconnect_cfg cfg(uint32_t give_up_ms = 0) {
        return vexa_reconnect_cfg{1, give_up_ms, on_state, this};
    }

private:
    mutable std::mutex mu_;
    std::vector<int32_t> codes_;
};

// Arrival and departure events as a callback received them (watcher thread).
class event_log {
public:
    static void on_event(const vexa_hotplug_event *ev, void *arg) {
        auto *self = static_cast<event_log *>(arg);
        std::lock_guard lk(self->mu_);
        self->events_.push_back(*ev);
    }
    std::vector<vexa_hotplug_event> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return events_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<vexa_hotplug_event> events_;
};

vexa_param_entry param_u32(uint32_t id, uint32_t v, uint8_t len) {
    vexa_param_entry e{};
    e.param_id = id;
    e.param_len = len;
    vexa::le::put_u32(e.param_val, 0, v);
    return e;
}

uint32_t fw_u32(const vexa_sim::camera_firmware &fw, uint8_t id) {
    std::vector<uint8_t> v = fw.param(id);
    v.resize(4, 0);
    return vexa::le::get_u32(v, 0);
}

// One frame of a capturing camera, awaited with the test's limit; false when none came.
bool next_frame(vexa_device *dev, std::vector<uint8_t> &buf, vexa_frame_meta &info) {
    if (!vexa_test::wait_frames_ready(dev, 1)) return false;
    return vexa_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &info) == 1;
}

// ------------------------------------------------------------------------------------------
// Arrival and departure events, served by libusb's hotplug events and by polling.

class HotplugEvents : public vexa_test::CameraTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        vexa_hotplug_set_polling(GetParam());
    }
    void TearDown() override {
        vexa_hotplug_set_polling(0);
        CameraTest::TearDown();
    }
};

TEST_P(HotplugEvents, PlugUnplugReplugInOrderAndNoneAfterDeregistering) {
    event_log first;
    event_log second;
    const int32_t h1 = vexa_hotplug_register(event_log::on_event, &first);
    ASSERT_GT(h1, 0);
    EXPECT_EQ(vexa_hotplug_method(), GetParam() == 0 ? 1 : 2);

    auto &cam = add_camera(at(1, 3, 5));
    ASSERT_TRUE(wait_until([&] { return first.size() == 1; }));
    // Open while it leaves: the departure names its product.
    vexa_device rec{};
    rec.bus = 1;
    rec.port = 3;
    rec.located = 1;
    vexa_device *dev = vexa_dev_open(&rec);
    ASSERT_NE(dev, nullptr);
    cam.unplug();
    ASSERT_TRUE(wait_until([&] { return first.size() == 2; }));
    vexa_dev_close(dev);
    std::string error;
    ASSERT_TRUE(cam.replug(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return first.size() == 3; }));

    const std::vector<vexa_hotplug_event> ev = first.events();
    struct want {
        int32_t change;
        uint8_t addr;
        const char *product;
    };
    const want wants[] = {{VEXA_HOTPLUG_ARRIVED, 5, ""},
                          {VEXA_HOTPLUG_LEFT, 5, "VX-T0-1.0"},
                          {VEXA_HOTPLUG_ARRIVED, cam.address(), ""}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].change, wants[i].change);
        EXPECT_EQ(ev[i].bus, 1);
        EXPECT_EQ(ev[i].port, 3);
        EXPECT_EQ(ev[i].addr, wants[i].addr);
        EXPECT_STREQ(ev[i].product, wants[i].product);
    }
    EXPECT_NE(cam.address(), 5);

    // The second registration sees what comes after the first one left.
    const int32_t h2 = vexa_hotplug_register(event_log::on_event, &second);
    ASSERT_GT(h2, 0);
    EXPECT_EQ(vexa_hotplug_deregister(h1), 1);
    EXPECT_EQ(vexa_hotplug_deregister(h1), 0);
    cam.unplug();
    ASSERT_TRUE(cam.replug(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return second.size() == 2; }));
    EXPECT_EQ(second.events()[0].change, VEXA_HOTPLUG_LEFT);
    EXPECT_EQ(second.events()[1].change, VEXA_HOTPLUG_ARRIVED);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(vexa_hotplug_deregister(h2), 1);
    EXPECT_EQ(vexa_hotplug_method(), 0);
}

TEST_P(HotplugEvents, RefusesANullCallback) {
    EXPECT_EQ(vexa_hotplug_register(nullptr, nullptr), 0);
    EXPECT_EQ(vexa_hotplug_deregister(12345), 0);
}

INSTANTIATE_TEST_SUITE_P(Method, HotplugEvents, ::testing::Values(0u, 20u),
                         [](const auto &param_info) {
                             return param_info.param == 0 ? std::string("LibusbHotplug")
                                                          : std::string("Polling");
                         });

// ------------------------------------------------------------------------------------------
// Reconnect of an EPC camera: ten unplugs and replugs at a new address in one capture.

class ReconnectEpc : public vexa_test::EpcCameraTest {
protected:
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        EpcCameraTest::TearDown();
    }
    vexa_device rec_{};
    vexa_device *dev_ = nullptr;
};

TEST_F(ReconnectEpc, TenUnplugsMidCaptureResumeWithTheSettings) {
    auto &cam = add_epc_camera();
    vexa_sim::camera_firmware &fw = cam.firmware();
    rec_.bus = 1;
    rec_.port = 3;
    rec_.located = 1;
    dev_ = vexa_dev_open(&rec_);
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(fw.package_uploads(), 1u);

    // The application's settings: frame rate, integration time, mode, filters.
    const vexa_param_entry settings[] = {param_u32(VEXA_PARAM_FRAME_RATE, 25, 4),
                                         param_u32(VEXA_PARAM_INTG_TIME, 700, 2),
                                         param_u32(VEXA_PARAM_DEV_MODE, 0, 1)};
    ASSERT_EQ(vexa_param_batch_set(dev_, settings, 3), 1);
    int32_t min_amp = 25;
    ASSERT_EQ(vexa_filter_enable(dev_, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp), 1);
    ASSERT_EQ(vexa_filter_disable(dev_, VEXA_FILTER_TEMP_MONITOR), 1);

    state_log states;
    vexa_reconnect_cfg cfg = states.cfg();
    ASSERT_EQ(vexa_dev_set_reconnect(dev_, &cfg), 1);
    ASSERT_EQ(vexa_cap_start(dev_), 1);

    std::vector<uint8_t> buf(kEpcFrameBytes);
    vexa_frame_meta info{};
    std::vector<float> reference(kEpcPixels);
    ASSERT_TRUE(next_frame(dev_, buf, info));
    ASSERT_EQ(vexa_frame_get_distance(dev_, reference.data(), kEpcPixels, buf.data(),
                                      kEpcFrameBytes, &info),
              int32_t{kEpcPixels});

    const uint32_t starts = fw.capture_starts();
    for (uint32_t cycle = 1; cycle <= 10; ++cycle) {
        SCOPED_TRACE(cycle);
        // Far into the stream, beyond what the ready list holds, so that a restarted index
        // is told apart from an old frame.
        uint16_t last_idx = 0;
        while (last_idx < 12) {
            ASSERT_TRUE(next_frame(dev_, buf, info));
            last_idx = info.frame_idx;
        }
        cam.unplug();
        ASSERT_TRUE(wait_until([&] { return states.count(VEXA_ERR_CAP_UNPLUGGED) == cycle; }));
        EXPECT_EQ(vexa_dev_get_link_state(dev_, nullptr), VEXA_ERR_CAP_UNPLUGGED);
        EXPECT_EQ(vexa_cap_is_ongoing(dev_), 1);
        // Plugged in again, the camera has forgotten what the host set.
        fw.set_param(VEXA_PARAM_FRAME_RATE, {30, 0, 0, 0});
        fw.set_param(VEXA_PARAM_INTG_TIME, {0xE8, 0x03});
        std::string error;
        ASSERT_TRUE(cam.replug(&error)) << error;
        ASSERT_TRUE(wait_until([&] { return states.count(VEXA_CAP_RECONNECTED) == cycle; }));

        uint32_t reconnects = 0;
        EXPECT_EQ(vexa_dev_get_link_state(dev_, &reconnects), 0);
        EXPECT_EQ(reconnects, cycle);
        EXPECT_EQ(dev_->addr, cam.address());
        EXPECT_EQ(fw_u32(fw, VEXA_PARAM_FRAME_RATE), 25u);
        EXPECT_EQ(fw_u32(fw, VEXA_PARAM_INTG_TIME) & 0xFFFF, 700u);
        EXPECT_EQ(fw.capture_starts(), starts + cycle);
        const auto *st = vexa::epc_drv::state_of(vexa_dev_get_drv(dev_));
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->min_amp, 25);
        EXPECT_EQ(st->temp_mon_on, 0);

        ASSERT_TRUE(next_frame(dev_, buf, info));
        EXPECT_LT(info.frame_idx, last_idx);
        std::vector<float> dist(kEpcPixels);
        ASSERT_EQ(vexa_frame_get_distance(dev_, dist.data(), kEpcPixels, buf.data(), kEpcFrameBytes,
                                          &info),
                  int32_t{kEpcPixels});
        size_t off = 0;
        for (size_t i = 0; i < kEpcPixels; ++i)
            off += std::abs(dist[i] - reference[i]) > 0.01f ? 1 : 0;
        EXPECT_EQ(off, 0u);
    }
    // The calibration files were there: no reconnect fetched them again.
    EXPECT_EQ(fw.package_uploads(), 1u);
    const std::vector<int32_t> codes = states.codes();
    ASSERT_EQ(codes.size(), 20u);
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], i % 2 == 0 ? VEXA_ERR_CAP_UNPLUGGED : VEXA_CAP_RECONNECTED) << i;
}

// ------------------------------------------------------------------------------------------
// Reconnect of TI cameras: the gap, the end of a wait, other cameras.

class ReconnectTi : public vexa_test::CameraTest {
protected:
    void TearDown() override {
        for (vexa_device *d : open_)
            vexa_dev_close(d);
        CameraTest::TearDown();
    }

    vexa_sim::virtual_camera &add_ti(uint8_t port, uint8_t addr, const char *product = nullptr) {
        vexa_sim::camera_options o = at(1, port, addr);
        if (product != nullptr) o.id.product = product;
        vexa_sim::virtual_camera &cam = add_camera(o);
        vexa_sim::stream_options s;
        s.fps = 30;
        cam.firmware().set_stream_options(s);
        return cam;
    }

    vexa_device *open_at(uint8_t port, state_log &states, uint32_t give_up_ms = 0) {
        recs_.emplace_back(std::make_unique<vexa_device>());
        vexa_device &rec = *recs_.back();
        rec.bus = 1;
        rec.port = port;
        rec.located = 1;
        vexa_device *dev = vexa_dev_open(&rec);
        if (dev == nullptr) return nullptr;
        open_.push_back(dev);
        vexa_reconnect_cfg cfg = states.cfg(give_up_ms);
        EXPECT_EQ(vexa_dev_set_reconnect(dev, &cfg), 1);
        EXPECT_EQ(vexa_cap_start(dev), 1);
        return dev;
    }

    // Opens the camera at cam's port with the reconnect on, unplugs it and waits until the
    // reconnect told of it.
    vexa_device *lose(vexa_sim::virtual_camera &cam, state_log &states, uint32_t give_up_ms = 0) {
        vexa_device *dev = open_at(cam.options().port, states, give_up_ms);
        if (dev == nullptr) return nullptr;
        cam.unplug();
        return wait_until([&] { return states.count(VEXA_ERR_CAP_UNPLUGGED) == 1; }) ? dev
                                                                                     : nullptr;
    }

    void close(vexa_device *dev) {
        std::erase(open_, dev);
        vexa_dev_close(dev);
    }

    std::vector<std::unique_ptr<vexa_device>> recs_;
    std::vector<vexa_device *> open_;
};

// Unplugged for ever: the gap answers, and a close returns at once, also waking a wait
// that serves the callbacks.
TEST_F(ReconnectTi, UnpluggedForEverThenClosed) {
    auto &cam = add_ti(3, 5);
    state_log states;
    vexa_device *dev = open_at(3, states);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> buf(kTiFrameBytes);
    vexa_frame_meta info{};
    ASSERT_TRUE(next_frame(dev, buf, info));

    cam.unplug();
    ASSERT_TRUE(wait_until([&] { return states.count(VEXA_ERR_CAP_UNPLUGGED) == 1; }));
    EXPECT_EQ(vexa_cap_get_frame(dev, buf.data(), kTiFrameBytes, &info), VEXA_ERR_CAP_UNPLUGGED);
    const vexa_param_entry fps = param_u32(VEXA_PARAM_FRAME_RATE, 12, 4);
    EXPECT_EQ(vexa_param_batch_set(dev, &fps, 1), 0);

    std::atomic<int> waited{-1};
    std::thread server([&] { waited = vexa_cap_wait(dev, 0); });
    // The wait holds the camera's fetch while it serves the callbacks.
    EXPECT_TRUE(wait_until([&] { return dev->ctx->fetching.load() == 1; }));
    const size_t log_before = log().size();
    close(dev);
    server.join();
    EXPECT_EQ(waited.load(), 1);
    EXPECT_EQ(log_count("api wait timeout", log_before), 0u);
    EXPECT_EQ(states.codes(), std::vector<int32_t>{VEXA_ERR_CAP_UNPLUGGED});
    EXPECT_EQ(vexa_hotplug_method(), 0);
}

// A time limit ends the wait with the final code, which the fetch calls then return.
TEST_F(ReconnectTi, GivesUpAfterItsTimeLimit) {
    auto &cam = add_ti(3, 5);
    state_log states;
    vexa_device *dev = lose(cam, states, 50);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(wait_until([&] { return states.count(VEXA_ERR_CAP_GAVE_UP) == 1; }));
    EXPECT_EQ(vexa_dev_get_link_state(dev, nullptr), VEXA_ERR_CAP_GAVE_UP);
    std::vector<uint8_t> buf(kTiFrameBytes);
    EXPECT_EQ(vexa_cap_get_frames(dev, 1, buf.data(), kTiFrameBytes, nullptr),
              VEXA_ERR_CAP_GAVE_UP);
    // Given up is final: the camera coming back is not taken.
    std::string error;
    ASSERT_TRUE(cam.replug(&error)) << error;
    EXPECT_EQ(states.codes(), (std::vector<int32_t>{VEXA_ERR_CAP_UNPLUGGED, VEXA_ERR_CAP_GAVE_UP}));
    EXPECT_EQ(vexa_cap_stop(dev), 1);
}

// Another product plugged in at the camera's place is tried and left alone; the camera
// itself, back later, is taken.
TEST_F(ReconnectTi, AnotherProductAtThePlaceIsNotAdopted) {
    auto &cam = add_ti(3, 5);
    state_log states;
    vexa_device *dev = lose(cam, states);
    ASSERT_NE(dev, nullptr);

    auto &other = add_ti(3, 9, "VX-T0-2.0");
    ASSERT_TRUE(wait_until([&] { return logged("is not the one that went away"); }));
    EXPECT_EQ(vexa_dev_get_link_state(dev, nullptr), VEXA_ERR_CAP_UNPLUGGED);
    EXPECT_STREQ(dev->product, "VX-T0-1.0");
    EXPECT_EQ(other.firmware().capture_starts(), 0u);

    other.unplug();
    std::string error;
    ASSERT_TRUE(cam.replug(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return states.count(VEXA_CAP_RECONNECTED) == 1; }));
    EXPECT_EQ(dev->addr, cam.address());
    std::vector<uint8_t> buf(kTiFrameBytes);
    vexa_frame_meta info{};
    EXPECT_TRUE(next_frame(dev, buf, info));
}

// Two cameras: while one is away and comes back, the other streams on without a gap and
// hears nothing.
TEST_F(ReconnectTi, TheOtherCameraStreamsOnUndisturbed) {
    auto &gone = add_ti(3, 5);
    auto &stays = add_ti(4, 7);
    state_log gone_states;
    state_log stay_states;
    vexa_device *a = open_at(3, gone_states);
    vexa_device *b = open_at(4, stay_states);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    std::vector<uint8_t> buf(kTiFrameBytes);
    vexa_frame_meta info{};
    ASSERT_TRUE(next_frame(b, buf, info));
    const uint32_t b_starts = stays.firmware().capture_starts();
    gone.unplug();
    ASSERT_TRUE(wait_until([&] { return gone_states.count(VEXA_ERR_CAP_UNPLUGGED) == 1; }));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(next_frame(b, buf, info)) << i;
    std::string error;
    ASSERT_TRUE(gone.replug(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return gone_states.count(VEXA_CAP_RECONNECTED) == 1; }));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(next_frame(b, buf, info)) << i;
    ASSERT_TRUE(next_frame(a, buf, info));

    EXPECT_TRUE(stay_states.codes().empty());
    EXPECT_EQ(stays.firmware().capture_starts(), b_starts);
    EXPECT_EQ(b->addr, 7);
    zq_stream_state st{};
    zq_stream_get_state(b->ctx->stream, &st);
    EXPECT_EQ(st.frames_discarded, 0u);
}

// Switched off while the camera is away: the wait ends as by its time limit.
TEST_F(ReconnectTi, SwitchedOffWhileAwayGivesUp) {
    auto &cam = add_ti(3, 5);
    state_log states;
    vexa_device *dev = lose(cam, states);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vexa_dev_set_reconnect(dev, nullptr), 1);
    ASSERT_TRUE(wait_until([&] { return states.count(VEXA_ERR_CAP_GAVE_UP) == 1; }));
    EXPECT_EQ(vexa_dev_set_reconnect(nullptr, nullptr), 0);
    EXPECT_EQ(vexa_dev_get_link_state(nullptr, nullptr), -1);
}

}  // namespace
