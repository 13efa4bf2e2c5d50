// SPDX-License-Identifier: Apache-2.0
// The EPC driver's set-up and release against the virtual camera: its state after open, the
// external-modulation flag from the firmware version text, a failed set-up and the clean
// failures after it, one EPC camera at a time, the frame information and the periodic
// temperature report on an injected clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include "drivers/epc_state.h"
#include "sim/sensor_model.h"
#include "support/camera_fixture.h"
#include "support/wait.h"

namespace {

using vexa::epc_drv::epc_state;
using vexa::epc_drv::state_of;

constexpr uint8_t kReqDevice = 0xC0;  // parameters and resets
constexpr uint8_t kParamGet = 4;      // command value of a parameter read

// The injected time of day, whole seconds.
int32_t g_fake_sec = 0;
// Stands in for vexa_gettimeofday behind the g_time_of_day hook. It ignores the second argument
// and returns 0 for success, so a test moves time only by writing g_fake_sec.
int32_t _fake_time(vexa_timeval *tv, void *) {
    tv->tv_sec = g_fake_sec;
    tv->tv_usec = 0;
    return 0;
}

// The version text becomes the tail of the product name, which is where the driver gets it from.
// The address follows the port, so cameras on different ports also differ in address: port 3 gives
// address 5, port 4 gives 6.
vexa_sim::camera_options epc_camera(const std::string &version_text, uint8_t port = 3) {
    vexa_sim::camera_options o;
    o.port = port;
    o.addr = static_cast<uint8_t>(port + 2);
    o.id.product = "VX-E2-" + version_text;
    return o;
}

// Builds a frame header without checking the length against the geometry, so cases can pass
// mismatched values on purpose. Temperatures are in tenths of a degree: 341 is reported as 34.10.
// The index 7 is what FrameInformation expects back.
zq_raw_frame_info raw_frame(uint16_t fmt, uint32_t len, uint16_t w, uint16_t h) {
    zq_raw_frame_info r{};
    r.frlen = len;
    r.fridx = 7;
    r.frfmt = fmt;
    r.width = w;
    r.height = h;
    r.sensor_temp = 361;
    r.ib_temp = 341;
    return r;
}

// Shared set-up for tests that open EPC cameras. Camera records live in the fixture so that a test
// stopped by a failed ASSERT still has its cameras closed, which matters because the driver's
// state and g_zq_dev are process-wide and would block the next test's open.
class EpcDriver : public vexa_test::CameraTest {
protected:
    void TearDown() override {
        // Relies on ctx being null in records never opened or already closed. The cameras must be
        // closed before the base class tears down.
        for (vexa_device &d : devs_)
            if (d.ctx != nullptr) vexa_dev_close(&d);
        // The hook is a global, so a fake clock left in place would carry over into later tests.
        vexa::epc_drv::g_time_of_day = vexa_gettimeofday;
        CameraTest::TearDown();
    }

    // Opens the camera at `port` into one of the test's records.
    vexa_device *open_at(uint8_t port) {
        // Each call uses up a record, even when the open is refused. There are three, so a test
        // that opens more often must set next_ back to 0, and only once the record being reused is
        // closed, because the next line wipes it.
        vexa_device &d = devs_[next_++];
        d = vexa_device{};
        d.bus = 1;
        d.port = port;
        d.located = 1;
        return vexa_dev_open(&d);
    }

    // A fixed array keeps the addresses stable: the driver and g_zq_dev hold pointers to these
    // records while a camera is open.
    vexa_device devs_[3]{};
    size_t next_ = 0;
};

TEST_F(EpcDriver, OpenSetsUpTheDriverStateAndTheCore) {
    add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    ASSERT_NE(drv, nullptr);
    EXPECT_STREQ(drv->code, "E2");
    const epc_state *st = state_of(drv);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(drv->dev, dev);
    EXPECT_EQ(g_zq_dev, dev);
    EXPECT_EQ(st->calib_sel, 2);
    EXPECT_EQ(st->min_amp_on, 1);
    EXPECT_EQ(st->min_amp, 0);
    EXPECT_EQ(st->temp_mon_on, 1);
    EXPECT_EQ(st->temp_mon_val, 75);
    // One check for seven switches: with no negative values, the sum is 0 only if each of them is
    // 0.
    EXPECT_EQ(st->sat_ratio + st->calib_on + st->lens_on + st->auto_intg_on + st->sync_on +
                  st->sync_flag + st->hdr_on,
              0);
    EXPECT_EQ(st->len_map.built, 1);
    EXPECT_EQ(st->len_map.width, 320);
    EXPECT_EQ(log_count("[epc_init] FW_VER:288"), 1u);  // version word 1 of the camera, 0x0120

    vexa_dev_close(dev);
    // The driver record is still readable after the close; only its links to the state and the
    // device are cleared.
    EXPECT_EQ(drv->priv, nullptr);
    EXPECT_EQ(drv->dev, nullptr);
    EXPECT_EQ(g_zq_dev, nullptr);
}

TEST_F(EpcDriver, FirmwareVersionTextSetsExternalModulation) {
    struct tc {
        const char *text;
        uint8_t ext_mod;
    };
    // The text is matched from its first character and not as a number: "2.01" and "2.0b" set the
    // flag, while "02.0" does not, although its value equals 2.0.
    const tc cases[] = {{"2.0", 1}, {"2.00", 1}, {"2.01", 1}, {"2.0b", 1}, {"1.9", 0}, {"02.0", 0}};
    uint8_t port = 3;
    for (const tc &c : cases) {
        SCOPED_TRACE(c.text);
        add_camera(epc_camera(c.text, port));
        // Starts from the opposite value, so a flag left over from the previous case cannot pass
        // for one set by the open.
        epcSetExtModEnable(c.ext_mod == 0 ? 1 : 0);
        vexa_device *dev = open_at(port);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(g_epc_ext_mod, c.ext_mod);
        vexa_dev_close(dev);
        // Six cases outnumber the three records, so the record just closed is used again. The port
        // still advances because the earlier cameras remain attached.
        next_ = 0;
        ++port;
    }
}

TEST_F(EpcDriver, SetUpWithoutVersionTextLeavesNothingBehind) {
    vexa_driver drv{"EPC chip driver", "E2", &g_vexa_driver_op_epc, nullptr, nullptr};
    vexa_device dev{};
    // The product name ends before any version part, so the set-up has no text to read and must
    // return 0 without publishing state or device.
    std::strcpy(dev.product, "VX-E2");
    EXPECT_EQ(epc_init(&drv, &dev), 0);
    EXPECT_EQ(drv.priv, nullptr);
    EXPECT_EQ(g_zq_dev, nullptr);
}

// The open does not look at the set-up's result: a camera whose core could not start stays
// open without driver state, and every EPC operation then fails cleanly.
TEST_F(EpcDriver, FailedSetUpLeavesOperationsFailingCleanly) {
    vexa_sim::virtual_camera &cam = add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    // Set the camera up again while it cannot tell its chip identity.
    drv->ops->uninit(drv);
    // The fault stays active until fault_clear, so the parameter read fails for the whole set-up.
    cam.firmware().fault_fail_command(kReqDevice, kParamGet, "no chip info", -1);
    // The core prints its message to standard output while the driver writes to the log, hence two
    // separate checks. The exact comparison also shows that nothing else was printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv->ops->init(drv, dev), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get chip info failed\n");
    cam.firmware().fault_clear();
    EXPECT_EQ(log_count("[epc_init] epc_adapter_init failed!"), 1u);
    EXPECT_EQ(drv->priv, nullptr);
    EXPECT_EQ(g_zq_dev, nullptr);

    vexa_frame_meta info{};
    info.frame_size = 99;
    const zq_raw_frame_info raw = raw_frame(2, 8 * 320 * 240, 320, 240);
    EXPECT_EQ(drv->ops->frame_get_info(drv, &info, &raw), 0);
    std::vector<float> dst(76800);
    std::vector<uint8_t> src(8 * 76800);
    // A consistent description of 320 x 240 = 76800 pixels at 8 bytes, 614400 in all, with room
    // for one float per pixel in the output. The missing state is then the reason for the failure,
    // not a bad size.
    info = vexa_frame_meta{8 * 76800, 2, 0, 320, 240, 8, 0, 0};
    EXPECT_LT(drv->ops->frame_decode(drv, dst.data(), 4 * 76800, VEXA_DECODE_DISTANCE, src.data(),
                                     static_cast<uint32_t>(src.size()), &info),
              0);
    // Failure looks different per operation: -1 or another negative value here and for decoding
    // and loading, but 0 in the low byte for the two filter calls.
    EXPECT_EQ(drv->ops->calib_reinit(drv, nullptr, 5, 2), -1);
    uint8_t sel = 1;
    EXPECT_EQ(drv->ops->filter_enable(drv, VEXA_FILTER_CALIB, &sel, 1) & 0xFF, 0);
    EXPECT_EQ(drv->ops->filter_disable(drv, VEXA_FILTER_HDR) & 0xFF, 0);
    // Without state the flag reads as 1, and setting it must simply return.
    EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
    epc_adapater_set_frame_valid(0);
    EXPECT_LT(drv->ops->calib_load(drv, nullptr, 0, 2), 0);

    // Captured frames still arrive, with zeroed information.
    ASSERT_EQ(vexa_cap_start(dev), 1);
    std::vector<uint8_t> buf(320 * 240 * 2);
    vexa_frame_meta got{};
    // Starts non-zero, so the 0 expected below proves that the information was overwritten.
    got.frame_size = 1;
    ASSERT_TRUE(vexa_test::wait_frames_ready(dev, 1));
    EXPECT_EQ(vexa_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &got), 1);
    EXPECT_EQ(got.frame_size, 0u);
    EXPECT_GE(log_count("driver frame_get_info failed!"), 1u);
    vexa_dev_close(dev);
    EXPECT_EQ(drv->dev, nullptr);
}

TEST_F(EpcDriver, SecondEpcCameraIsRefusedWhileOneIsOpen) {
    add_camera(epc_camera("1.5", 3));
    vexa_sim::camera_options other = epc_camera("1.5", 4);
    other.id.product = "VX-E1-1.5";  // another EPC entry: the same processing core
    add_camera(other);
    vexa_device *a = open_at(3);
    ASSERT_NE(a, nullptr);
    const epc_state *a_state = state_of(vexa_dev_get_drv(a));
    ASSERT_NE(a_state, nullptr);

    // The refusal crosses driver entries, E2 against E1, and must leave the open camera's state
    // and g_zq_dev as they were.
    EXPECT_EQ(open_at(4), nullptr);
    EXPECT_EQ(log_count("EPC chip driver already serves an open camera"), 1u);
    EXPECT_EQ(state_of(vexa_dev_get_drv(a)), a_state);
    EXPECT_EQ(g_zq_dev, a);

    vexa_dev_close(a);
    // Opening the same camera now succeeds, so the refusal lasted only as long as the first one
    // was open.
    vexa_device *b = open_at(4);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(vexa_dev_get_drv(b)->code, "E1");
    EXPECT_NE(state_of(vexa_dev_get_drv(b)), nullptr);
}

// A camera whose set-up failed holds no state, so another EPC camera may open; closing the
// first must leave the second's state alone.
TEST_F(EpcDriver, CloseOfAFailedCameraKeepsAnotherCamerasState) {
    vexa_sim::virtual_camera &cam_a = add_camera(epc_camera("1.5", 3));
    add_camera(epc_camera("1.5", 4));
    vexa_device *a = open_at(3);
    ASSERT_NE(a, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(a);
    drv->ops->uninit(drv);
    cam_a.firmware().fault_fail_command(kReqDevice, kParamGet, "no chip info", -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(drv->ops->init(drv, a), 0);
    testing::internal::GetCapturedStdout();
    cam_a.firmware().fault_clear();

    vexa_device *b = open_at(4);
    ASSERT_NE(b, nullptr);
    const epc_state *b_state = state_of(vexa_dev_get_drv(b));
    ASSERT_NE(b_state, nullptr);
    // At this point g_zq_dev already belongs to b, so closing a must not clear it.
    vexa_dev_close(a);
    EXPECT_EQ(state_of(vexa_dev_get_drv(b)), b_state);
    EXPECT_EQ(vexa_dev_get_drv(b)->dev, b);
    EXPECT_EQ(g_zq_dev, b);
}

TEST_F(EpcDriver, FrameInformation) {
    add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    struct tc {
        const char *what;
        zq_raw_frame_info raw;
        int32_t ok;
        uint32_t w, h;
        uint8_t pixel_bytes;
    };
    // The length divided by the pixel count gives the bytes per pixel: 614400 / 76800 = 8, and
    // 153600 / 76800 = 2. The binned frame also has 153600 bytes but only 19200 pixels, so it gets
    // 8. 1000 bytes do not divide evenly and are rejected, except for format 171, which reports 0
    // bytes per pixel.
    const tc cases[] = {
        {"no geometry: the default size", raw_frame(2, 8 * 320 * 240, 0, 0), 1, 320, 240, 8},
        {"calibration data of any length", raw_frame(171, 1000, 320, 240), 1, 320, 240, 0},
        {"length not a whole image", raw_frame(2, 1000, 320, 240), 0, 0, 0, 0},
        {"binned frame", raw_frame(2, 8 * 160 * 120, 160, 120), 1, 160, 120, 8},
        {"one sample per pixel", raw_frame(0, 2 * 320 * 240, 320, 240), 1, 320, 240, 2},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared first, so the 1 expected afterwards must come from the call, even when the frame
        // is rejected.
        epc_adapater_set_frame_valid(0);
        vexa_frame_meta info{};
        // The fill pattern exposes fields the call leaves unwritten; a rejected frame must come
        // back zeroed, not untouched.
        std::memset(&info, 0xA5, sizeof info);
        EXPECT_EQ(epc_frame_get_info(drv, &info, &c.raw), c.ok);
        EXPECT_EQ(epc_adapater_get_frame_valid(), 1);
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_EQ(info.pixel_bytes, c.pixel_bytes);
        EXPECT_EQ(info.frame_size, c.ok != 0 ? c.raw.frlen : 0u);
        EXPECT_EQ(info.frame_format, c.ok != 0 ? c.raw.frfmt : 0u);
        EXPECT_EQ(info.frame_idx, c.ok != 0 ? 7u : 0u);
        EXPECT_EQ(info.reserved0 + info.reserved1, 0);
        // The core is told the size the frame is described with, in half-images.
        const int32_t w = c.raw.width != 0 ? c.raw.width : 320;
        const int32_t h = c.raw.height != 0 ? c.raw.height : 240;
        EXPECT_EQ(pruGetNCols(), w);
        // 240 rows give 120 per half and the binned 120 give 60. The rejected frame updates the
        // core's size and temperatures too.
        EXPECT_EQ(pruGetNRowsPerHalf(), h / 2);
        EXPECT_EQ(temperatureGetTemperatureByFrameHeader(), 361);
        EXPECT_EQ(temperatureGetIbTemperatureByFrameHeader(), 341);
    }
}

TEST_F(EpcDriver, TemperatureReportAtMostEveryNinetySeconds) {
    add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    vexa::epc_drv::g_time_of_day = _fake_time;
    zq_raw_frame_info raw = raw_frame(2, 8 * 320 * 240, 320, 240);
    // A negative value with a fraction checks sign and decimals together: -52 must print as -5.20.
    raw.sensor_temp = -52;
    vexa_frame_meta info{};
    // The interval counts from the last report, not from the last frame: 1179 is 89 s after the
    // report at 1090, so it stays quiet.
    const int32_t seconds[] = {1000, 1001, 1089, 1090, 1179, 1181};
    for (int32_t s : seconds) {
        g_fake_sec = s;
        ASSERT_EQ(epc_frame_get_info(drv, &info, &raw), 1);
    }
    // 1000 (first ever), 1090 (90 s on), 1181 (91 s on); 89 s is not enough.
    EXPECT_EQ(log_count("[epc_temperature_moniter] INTERV:"), 3u);
    EXPECT_EQ(log_count("INTERV:90, IBtemp:34.10, Tsensor:-5.20, FPS:30"), 1u);
    EXPECT_EQ(log_count("INTERV:91, IBtemp:34.10"), 1u);
    EXPECT_EQ(log_count("[epc_temperature_moniter] intg_time:"), 3u);

    vexa_dev_close(dev);
    // The report's time survives close and reopen: a frame 10 s later stays quiet.
    dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    g_fake_sec = 1191;
    ASSERT_EQ(epc_frame_get_info(vexa_dev_get_drv(dev), &info, &raw), 1);
    EXPECT_EQ(log_count("[epc_temperature_moniter] INTERV:"), 3u);
}

TEST_F(EpcDriver, TemperatureReportOffWithTheMonitor) {
    add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    // Opening switches the monitor on, so the test turns it off directly in the state. The frame
    // itself must still be accepted.
    state_of(drv)->temp_mon_on = 0;
    const zq_raw_frame_info raw = raw_frame(2, 8 * 320 * 240, 320, 240);
    vexa_frame_meta info{};
    ASSERT_EQ(epc_frame_get_info(drv, &info, &raw), 1);
    EXPECT_EQ(log_count("[epc_temperature_moniter] INTERV:"), 0u);
    EXPECT_EQ(log_count("[epc_frame_get_info] Temp monitor not enable"), 1u);
}

TEST_F(EpcDriver, CalibrationReinitRunsTheSensorSetUpForModeTwoOnly) {
    vexa_sim::virtual_camera &cam = add_camera(epc_camera("1.5"));
    vexa_device *dev = open_at(3);
    ASSERT_NE(dev, nullptr);
    vexa_driver *drv = vexa_dev_get_drv(dev);
    // Opening the camera already sent commands; dropping them leaves only those of calib_reinit to
    // be counted.
    cam.firmware().clear_requests();
    // On success the third argument comes back unchanged in either mode, so only the recorded
    // commands tell whether the sensor was set up.
    EXPECT_EQ(drv->ops->calib_reinit(drv, nullptr, 17, 1), 17);
    EXPECT_TRUE(vexa_test::commands(cam.firmware()).empty());
    EXPECT_EQ(drv->ops->calib_reinit(drv, nullptr, 17, 2), 17);
    EXPECT_FALSE(vexa_test::commands(cam.firmware()).empty());
    // The core and the sensor agree afterwards: the start-up frequency, not configInit's 12 MHz.
    EXPECT_EQ(configGetModulationFrequency(EPC_DEV_ADDR), 10000);
    // Read from the virtual sensor's registers, in kHz, to compare what reached the camera with
    // what the core believes.
    EXPECT_EQ(vexa_sim::sensor_mod_freq_khz(cam.firmware().sensor_registers()), 10000u);
}

}  // namespace
