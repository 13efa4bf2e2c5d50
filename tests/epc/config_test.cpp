// SPDX-License-Identifier: Apache-2.0
// The core's sensor configuration against the virtual camera: what start-up, configInit and
// the setters leave in the sensor's registers and parameters, the frequency, integration
// time, HDR and ABS encodings, the readout window rules and i2c's refusals and messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"
#include "support/camera_fixture.h"

namespace {

using vexa_test::commands;

constexpr uint8_t kReqStream = 0xC2;  // register batches
constexpr uint8_t kReqDevice = 0xC0;  // parameters and resets

// Register values of a sensor fresh from power-on as these tests need them: registers 130
// and 129 give the base clock 80 MHz (the frequency table 36000, 20000, 10000, ... 625 kHz);
// the sequencer slots carry high bits that the setters must keep.
const std::map<uint32_t, uint32_t> kPowerOn = {{130, 19},  {129, 0},   {34, 0x44},  {37, 0x41},
                                               {40, 0x4E}, {43, 0x4B}, {146, 0x01}, {148, 0x01},
                                               {113, 9},   {114, 9},   {115, 9},    {174, 0x10}};

// Fixture with one virtual camera, opened but not yet handed to the core. Tests call start(), or
// epc_adapter_init themselves when the start-up is what they check or when something must be
// prepared before it.
class EpcConfig : public vexa_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        cam_ = &add_camera();
        // Must precede the adapter's start, which derives the frequency table and the sequencer
        // values from these registers.
        fw().set_power_on_regs(1, kPowerOn);
        dev_ = vexa_dev_open(nullptr);
        ASSERT_NE(dev_, nullptr);
        // External modulation is a library-wide switch that one test turns on; it is put back
        // before each test because the next start-up reads it.
        epcSetExtModEnable(0);
    }
    void TearDown() override {
        // The core lets go of the device before it is closed. dev_ is null after the stand-alone
        // test, which closes it itself.
        epc_adapter_uninit();
        if (dev_ != nullptr) vexa_dev_close(dev_);
        CameraTest::TearDown();
    }

    vexa_sim::camera_firmware &fw() { return cam_->firmware(); }
    // Looks into the virtual sensor directly, not through the library, so a check sees what really
    // arrived there.
    uint32_t reg(uint32_t r) { return fw().reg(1, r); }
    // Register and parameter commands since the last clear.
    size_t traffic() { return commands(fw()).size(); }

    // Starts the core and drops the start-up requests, so that traffic() counts only what the test
    // itself causes.
    void start() {
        ASSERT_EQ(epc_adapter_init(dev_), 1);
        fw().clear_requests();
    }

    // The 16-bit value of parameter 13 as the camera holds it.
    uint32_t intg_param() {
        // Low byte first: 700 (0x02BC) is held as BC 02. If the parameter is shorter than two
        // bytes the result is 0xFFFFFFFF, which no 16-bit time can equal.
        const std::vector<uint8_t> v = fw().param(VEXA_PARAM_INTG_TIME);
        return v.size() >= 2 ? static_cast<uint32_t>(v[0] | (v[1] << 8)) : 0xFFFFFFFF;
    }

    vexa_sim::virtual_camera *cam_ = nullptr;
    vexa_device *dev_ = nullptr;
};

TEST_F(EpcConfig, StartUpReadsTheChipAndProgramsTheSensor) {
    ASSERT_EQ(epc_adapter_init(dev_), 1);
    EXPECT_EQ(g_zq_dev, dev_);
    // Parameter 7 of the virtual camera: version 0x0635, chip id 0x1234, wafer id 0x42.
    EXPECT_EQ(configGetPartType(), 2);
    EXPECT_EQ(g_epc_config.part_version, 0x0635);
    EXPECT_EQ(configGetIcVersion(), 0x0635);
    // The chip type is derived from the version: 0x0635 is 1589, so 1609.
    EXPECT_EQ(g_epc_config.chip_type, 0x0635 + 20);
    EXPECT_EQ(configGetChipID(), 0x1234);
    EXPECT_EQ(configGetWaferID(), 0x42);
    EXPECT_EQ(configGetDeviceAddress(), 32);

    EXPECT_EQ(reg(139), 2u);
    EXPECT_EQ(reg(174), 1u);  // DLL bypassed, no DRNU files
    const uint16_t table[7] = {36000, 20000, 10000, 5000, 2500, 1250, 625};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(g_epc_config.mod_freqs_khz[i], table[i]) << i;
    EXPECT_EQ(configGetModFreqMode(), 2);
    EXPECT_EQ(configGetModulationFrequency(32), 10000);
    EXPECT_EQ(reg(133), 1u);
    EXPECT_EQ(reg(128), 63u);
    EXPECT_EQ(intg_param(), 700u);  // the 2D time, sent in mode 0
    // ABS is on after start-up, which sets bits 0x30 in each of the four sequencer slots; the
    // other bits stay, so 0x44 becomes 0x74.
    for (uint32_t r : {34u, 37u, 40u, 43u})
        EXPECT_EQ(reg(r) & 0x30, 0x30u) << r;
    EXPECT_EQ(reg(34), 0x74u);
    // Each x coordinate takes two registers, high byte first, and each y one: 0, 4 is 4; 1, 67 is
    // 256 + 67 = 323; then rows 6 and 125.
    const uint32_t roi[6] = {0, 4, 1, 67, 6, 125};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(reg(150 + i), roi[i]) << i;
    EXPECT_EQ(readOutGetTopLeftX(), 4);
    EXPECT_EQ(readOutGetBottomRightX(), 323);
    EXPECT_EQ(readOutGetTopLeftY(), 6);
    // Both ends of the window count: 323 - 4 + 1 = 320 columns and 125 - 6 + 1 = 120 rows in each
    // of the two halves.
    EXPECT_EQ(pruGetNCols(), 320);
    EXPECT_EQ(pruGetNRowsPerHalf(), 120);
    EXPECT_EQ(pruGetNumberOfHalves(), 2);
    EXPECT_EQ(apiGetMinAmplitude(), 30);
    EXPECT_EQ(vexa::epc::g_hyst.upper, 900u);
    EXPECT_EQ(vexa::epc::g_hyst.lower, 100u);
    EXPECT_EQ(g_epc_config.adc_overflow_enabled, 1);
    EXPECT_EQ(g_epc_config.abs_enabled, 1);
    EXPECT_EQ(calibrationIsDefaultEnabled(), 1);
    EXPECT_EQ(calibrationGetOffsetPhase(), -6600);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    EXPECT_EQ(calculationGetEnableTemperature(), 0);
    EXPECT_EQ(g_epc_config.grayscale_enabled, 0);
    EXPECT_EQ(g_epc_config.g_z, -268);
    EXPECT_EQ(g_epc_config.sequencer_version, 9);
    EXPECT_EQ(vexa::epc::g_atan2_lut[4095], 3750);
    // Ids are printed in decimal, in the log as in file names: 0x1234 is 4660 and wafer 0x42 is
    // 66, hence W066_C4660.
    EXPECT_EQ(log_count("[printChipParam] chipID: 4660 \n"), 1u);
    EXPECT_EQ(log_count("[configLoadParameters] speed of light div 2 = 149896229.00\n"), 1u);
    EXPECT_EQ(log_count("[calculateLoadGrayscaleGainOffset] Could not open "
                        "./grayscale660_gain_offset_W066_C4660.txt file.\n"),
              1u);

    // TearDown calls this again, so ending an already ended adapter has to be harmless. A device
    // passed in by the caller stays open; the fixture closes it.
    epc_adapter_uninit();
    EXPECT_EQ(g_zq_dev, nullptr);
}

TEST_F(EpcConfig, ExternalModulationStartsAt36MHz) {
    // Has to be set before the start, which then chooses mode 0 instead of mode 2; the register
    // values below are those of mode 0 in ModulationFrequencyModes.
    epcSetExtModEnable(1);
    EXPECT_EQ(epcgetExtModEnable(), 1);
    ASSERT_EQ(epc_adapter_init(dev_), 1);
    EXPECT_EQ(configGetModulationFrequency(32), 36000);
    EXPECT_EQ(reg(133), 0u);
    EXPECT_EQ(reg(128), 127u);
}

TEST_F(EpcConfig, CalibrationFilesSwitchDrnuAndTemperatureOn) {
    // Set 1 files of wafer 0x42, chip 0x1234 in the path prefix (the working directory).
    std::vector<uint8_t> images(20 * 320 * 240 * 2, 0x10);
    // Start-up decides on DRNU from the files it finds, so they are written first. Twenty images
    // of 320 x 240 make the distance count 20.
    std::ofstream("qrm_ex_images_drnu_W066_C4660_10.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(images.data()),
               static_cast<std::streamsize>(images.size()));
    // The 16-byte layout, low byte first: offset 0x64 = 100, temperature 0x012C = 300, and the
    // double 0x4059000000000000 = 100.0. It has no board temperature, so that one is taken from
    // the sensor's 300.
    const uint8_t param[16] = {0x64, 0, 0, 0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x59, 0x40};
    std::ofstream("qrm_ex_drnu_param_W066_C4660_10.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(param), sizeof param);

    // With this file present start-up turns the grayscale correction on; without it the flag stays
    // 0, as in StartUpReadsTheChipAndProgramsTheSensor.
    std::ofstream("grayscale660_gain_offset_W066_C4660.txt") << "1.0 1.1 1.2\n0 1 2\n";
    // The parameter file follows the frequency mode of the previous start-up: 2 in a fresh
    // process.
    g_epc_config.mod_freq_mode = 2;
    ASSERT_EQ(epc_adapter_init(dev_), 1);
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    EXPECT_EQ(calculationGetEnableTemperature(), 1);
    EXPECT_EQ(g_epc_config.drnu2_enabled, 1);
    EXPECT_EQ(g_epc_config.grayscale_enabled, 1);
    EXPECT_EQ(calibrateGetNumDistances(), 20);
    EXPECT_EQ(calibrationGetOffsetDRNU(), 100);
    EXPECT_EQ(calibrateGetTempCalib(), 300);
    EXPECT_EQ(calibrateGetIbTempCalib(), 300);
    EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), 100.0);
    // With DRNU on, register 174 gets 4 instead of the bypass value 1, and registers 113 to 115 go
    // from their power-on 9 to 0.
    EXPECT_EQ(reg(174), 4u);
    EXPECT_EQ(reg(113), 0u);
    EXPECT_EQ(reg(114), 0u);
    EXPECT_EQ(reg(115), 0u);
    // The frequency change at start-up re-derives the offsets at 10 MHz (1498 cm).
    const int32_t v = static_cast<int32_t>(885000.0 / 1498 - 100);
    // 590.79 - 100 = 490.79, cut to 490. The fixed -6600 of a start without files is not used
    // here.
    EXPECT_EQ(calibrationGetOffsetPhase(), v);
    EXPECT_EQ(g_epc_config.default_offset_phase, v);
}

TEST_F(EpcConfig, StandAloneStartOpensTheFirstCameraItself) {
    vexa_dev_close(dev_);  // the stand-alone start takes the default record
    // Keeps TearDown from closing the same device a second time.
    dev_ = nullptr;
    ASSERT_EQ(epc_adapter_init(nullptr), 1);
    ASSERT_NE(g_zq_dev, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(vexa_cap_get_frame_buffer(g_zq_dev, nullptr, &size), 1);
    EXPECT_EQ(size, 6144000u);
    EXPECT_EQ(traffic() > 0, true);
    // No sensor configuration on this path.
    EXPECT_EQ(reg(139), 0u);

    // A second stand-alone start ends the first one before opening again. (The stand-alone
    // log thresholds put the library's own lines on the console too.)
    auto ends_and_closes = [](const std::string &said) {
        // rfind with position 0 can match only at the very start, so the close message must come
        // first, while the end message may follow after other lines.
        return said.rfind("close dev..\n", 0) == 0 &&
               said.find("uninit done..\n") != std::string::npos;
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(epc_adapter_init(nullptr), 1);
    EXPECT_TRUE(ends_and_closes(testing::internal::GetCapturedStdout()));
    // The output is captured once more because ending by hand must print the same messages as the
    // end hidden in the second start.
    testing::internal::CaptureStdout();
    epc_adapter_uninit();
    EXPECT_TRUE(ends_and_closes(testing::internal::GetCapturedStdout()));
    EXPECT_EQ(g_zq_dev, nullptr);
    // The library was ended with the camera; the fixture's end runs on a stopped library.
    vexa_init(vexa_test::kLogFile);
}

TEST_F(EpcConfig, StartFailsWhenTheChipIdentityCannotBeRead) {
    // Makes the parameter read that delivers the chip identity fail.
    fw().fault_fail_command(kReqDevice, 4, "no chip info", -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(epc_adapter_init(dev_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get chip info failed\n");
    // A failed start leaves no device behind, so later transfers fail cleanly instead of using a
    // half-configured camera.
    EXPECT_EQ(g_zq_dev, nullptr);
}

TEST_F(EpcConfig, ModulationFrequencyModes) {
    start();
    struct tc {
        int32_t mode;
        uint32_t code, clk_sel;
        int32_t khz;
    };
    // From mode 1 on the code is a divider less one: 20000 / (code + 1), so code 31 gives 20000 /
    // 32 = 625 kHz. Mode 0 shares code 0 with mode 1 and differs only in the clock selection, 127
    // against 63.
    const tc cases[] = {{0, 0, 127, 36000}, {1, 0, 63, 20000}, {2, 1, 63, 10000}, {3, 3, 63, 5000},
                        {4, 7, 63, 2500},   {5, 15, 63, 1250}, {6, 31, 63, 625}};
    for (const tc &c : cases) {
        // Cleared before each change, so finding 700 afterwards proves that every frequency change
        // sends the integration time again.
        fw().set_param(VEXA_PARAM_INTG_TIME, {0, 0});
        EXPECT_EQ(apiSetModulationFrequency(c.mode, 32), 0);
        EXPECT_EQ(reg(133), c.code) << c.mode;
        EXPECT_EQ(reg(128), c.clk_sel) << c.mode;
        EXPECT_EQ(configGetModulationFrequency(32), c.khz) << c.mode;
        EXPECT_EQ(configGetModFreqMode(), c.mode);
        EXPECT_EQ(intg_param(), 700u) << c.mode;
    }
    EXPECT_EQ(configGetModFreqCount(), 7);

    // Out-of-range modes: the api refuses without traffic, the config setter acts as mode 2.
    fw().clear_requests();
    EXPECT_EQ(apiSetModulationFrequency(7, 32), -1);
    EXPECT_EQ(apiSetModulationFrequency(-1, 32), -1);
    EXPECT_EQ(traffic(), 0u);
    // The refused calls left the state alone: 6 is the mode of the last table entry.
    EXPECT_EQ(configGetModFreqMode(), 6);
    configSetModulationFrequency(9, 32);
    EXPECT_EQ(configGetModFreqMode(), 2);
    EXPECT_EQ(configGetModulationFrequency(32), 10000);
    EXPECT_EQ(reg(133), 1u);
    EXPECT_EQ(reg(128), 63u);
}

TEST_F(EpcConfig, IntegrationTime3DLimitsAndModes) {
    start();
    // 4000 is the largest time accepted. A refused value leaves the 700 from start-up and sends
    // nothing.
    EXPECT_EQ(configSetIntegrationTime3D(4001), -1);
    EXPECT_EQ(configGetIntegrationTime3D(), 700u);
    EXPECT_EQ(traffic(), 0u);
    // Mode 0 keeps the 3D time local.
    EXPECT_EQ(configSetIntegrationTime3D(4000), 0);
    EXPECT_EQ(configGetIntegrationTime3D(), 4000u);
    EXPECT_EQ(traffic(), 0u);
    // In mode 1 the camera gets it as parameter 13.
    g_epc_config.current_mode = 1;
    EXPECT_EQ(configSetIntegrationTime3D(1234), 0);
    EXPECT_EQ(intg_param(), 1234u);
    // The mode is global and outlives the test; others rely on mode 0, where the 3D time is not
    // sent.
    g_epc_config.current_mode = 0;
}

TEST_F(EpcConfig, HdrProgramsSequencerAndCounters) {
    start();
    // Set before HDR goes on, because enabling encodes the time in force at that moment. 4000 us
    // needs more than one unit and so exercises the multiplier.
    configSetIntegrationTime3D(4000);
    // Any count in the argument is reduced to a flag: 5 returns 1.
    EXPECT_EQ(configEnableHDR(5, 32), 1);
    EXPECT_EQ(calculationIsHDR(), 1);
    // HDR adds bit 0x80 here and keeps the power-on 0x01.
    EXPECT_EQ(reg(148), 0x81u);
    // Only the low four bits of the slots change, to 0, 5, A and F. The high 7 is the power-on 4
    // together with the ABS bits 0x30, which must survive the switch.
    EXPECT_EQ(reg(34), 0x70u);
    EXPECT_EQ(reg(37), 0x75u);
    EXPECT_EQ(reg(40), 0x7Au);
    EXPECT_EQ(reg(43), 0x7Fu);
    EXPECT_EQ(reg(146), 0x09u);
    // 10 MHz mode: 40 MHz clock, 25 ns; unit 1638.4 us; m = 3 for 4000 us; counters
    // 4000 / 3 x 40 - 1 = 53332 and 700 / 3 x 40 - 1 = 9332, high byte first.
    EXPECT_EQ(reg(160), 0u);
    // The unit is what 16 bits can count at 40 MHz: 65536 x 25 ns = 1638.4 us. 4000 us would need
    // 159999, so it is split: 4000 / 1638.4 = 2.44, rounded up to 3. Both counters are divided by
    // the same multiplier.
    EXPECT_EQ(reg(161), 3u);
    EXPECT_EQ(reg(162), 53332u >> 8);
    EXPECT_EQ(reg(163), 53332u & 0xFF);
    EXPECT_EQ(reg(158), 9332u >> 8);
    EXPECT_EQ(reg(159), 9332u & 0xFF);
    // With HDR on, a new 3D time re-encodes the counters.
    EXPECT_EQ(configSetIntegrationTime3D(700), 0);
    // 700 us fits in one unit, so the multiplier drops to 1 and the counter is 700 x 40 - 1 =
    // 27999.
    EXPECT_EQ(reg(161), 1u);
    EXPECT_EQ((reg(162) << 8) | reg(163), 27999u);

    // Switching off brings the low four bits back to 4, 1, E and B and removes the added bits in
    // registers 148 and 146; the ABS bits remain.
    EXPECT_EQ(configEnableHDR(0, 32), 0);
    EXPECT_EQ(calculationIsHDR(), 0);
    EXPECT_EQ(reg(148), 0x01u);
    EXPECT_EQ(reg(34), 0x74u);
    EXPECT_EQ(reg(37), 0x71u);
    EXPECT_EQ(reg(40), 0x7Eu);
    EXPECT_EQ(reg(43), 0x7Bu);
    EXPECT_EQ(reg(146), 0x01u);
}

TEST_F(EpcConfig, AbsSetsAndClearsBits0x30) {
    start();
    // Start-up left ABS on, so this clears the bits and the slots return to their power-on values.
    apiEnableABS(0, 32);
    EXPECT_EQ(g_epc_config.abs_enabled, 0);
    EXPECT_EQ(reg(34), 0x44u);
    EXPECT_EQ(reg(37), 0x41u);
    EXPECT_EQ(reg(40), 0x4Eu);
    EXPECT_EQ(reg(43), 0x4Bu);
    configEnableABS(1, 32);
    EXPECT_EQ(g_epc_config.abs_enabled, 1);
    EXPECT_EQ(reg(40), 0x7Eu);
}

TEST_F(EpcConfig, ReadoutWindowRules) {
    start();
    struct tc {
        int32_t x0, x1, y0, y1;
        const char *said;  // null: accepted
    };
    // x0 and y0 must be even, x1 and y1 odd, with 327 and 125 as the last valid ends. In 10..9 and
    // 8..7 the parity is right, so only the order refuses them. Columns 0..3 and 2..5 are both
    // four wide, but the first already fails the x check and only the second reaches the size
    // check.
    const tc cases[] = {
        {4, 323, 6, 125, nullptr},
        {0, 5, 0, 1, nullptr},
        {0, 327, 0, 125, nullptr},
        {4, 328, 6, 125, "bad x coordinates\n"},
        {5, 323, 6, 125, "bad x coordinates\n"},
        {4, 322, 6, 125, "bad x coordinates\n"},
        {0, 3, 6, 125, "bad x coordinates\n"},
        {-2, 323, 6, 125, "bad x coordinates\n"},
        {10, 9, 6, 125, "bad x coordinates\n"},
        {4, 323, 7, 125, "bad y coordinates\n"},
        {4, 323, 6, 126, "bad y coordinates\n"},
        {4, 323, 6, 127, "bad y coordinates\n"},
        {4, 323, 8, 7, "bad y coordinates\n"},
        {2, 5, 0, 1, "size too small: min size = 6 x 2\n"},
    };
    for (const tc &c : cases) {
        // Cleared for every case, so that the zero traffic expected below concerns this call
        // alone.
        fw().clear_requests();
        testing::internal::CaptureStdout();
        const int32_t r = apiSetROI(c.x0, c.x1, c.y0, c.y1, 32);
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.said == nullptr) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(said, "");
            // An accepted window is written as given: 323 goes out as 1 and 67. The y values fit
            // in one register each.
            EXPECT_EQ(reg(150), static_cast<uint32_t>(c.x0) >> 8);
            EXPECT_EQ(reg(151), static_cast<uint32_t>(c.x0) & 0xFF);
            EXPECT_EQ(reg(152), static_cast<uint32_t>(c.x1) >> 8);
            EXPECT_EQ(reg(153), static_cast<uint32_t>(c.x1) & 0xFF);
            EXPECT_EQ(reg(154), static_cast<uint32_t>(c.y0));
            EXPECT_EQ(reg(155), static_cast<uint32_t>(c.y1));
            EXPECT_EQ(pruGetNCols(), c.x1 - c.x0 + 1);
            EXPECT_EQ(pruGetNRowsPerHalf(), c.y1 - c.y0 + 1);
        } else {
            EXPECT_EQ(r, -1) << c.x0 << " " << c.x1 << " " << c.y0 << " " << c.y1;
            EXPECT_EQ(said, c.said);
            // All rules are checked before the first write, so a refused window leaves the sensor
            // untouched.
            EXPECT_EQ(traffic(), 0u);
        }
    }
}

TEST_F(EpcConfig, I2cRefusesBadArgumentsWithoutTraffic) {
    start();
    struct tc {
        uint32_t addr;
        char op;
        uint32_t first, count;
        int32_t result;
        const char *said;
    };
    // Addresses end at 127 and registers at 255; the last case shows 127 still accepted. Operation
    // 'l' only prints its message and yet returns 0. Operation 'd' is answered without asking the
    // camera.
    const tc cases[] = {
        {128, 'r', 0, 1, -1, "Device address is out of range.\n"},
        {32, 'w', 256, 1, -1, "Register address is out of range.\n"},
        {32, 'r', 0, 258, -1, "rw much data: 258"},
        {32, 'q', 0, 1, -1,
         "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
         "reset) are allowed.\n"},
        {32, 'l', 0, 1, 0, "uncompleted function : <i2c device reload>!\n"},
        {127, 'd', 0, 2, 0, ""},
    };
    for (const tc &c : cases) {
        // Larger than the refused count of 258, so the count itself is what the call objects to.
        uint8_t bytes[300] = {};
        uint8_t *p = bytes;
        testing::internal::CaptureStdout();
        EXPECT_EQ(i2c(c.addr, c.op, c.first, c.count, &p), c.result) << c.op;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(traffic(), 0u) << c.op;
        // The list starts with the configured device address, 32, followed by 255.
        if (c.op == 'd') {
            EXPECT_EQ(bytes[0], 32);
            EXPECT_EQ(bytes[1], 255);
        }
    }
}

TEST_F(EpcConfig, I2cCarriesRegisterBatchesAndResets) {
    start();
    uint8_t out[3] = {0x11, 0x22, 0x33};
    // i2c takes the address of the buffer pointer, so the caller needs a pointer variable and sets
    // it again before reading into another buffer.
    uint8_t *p = out;
    // The bytes go to consecutive registers, 200 to 202.
    EXPECT_EQ(i2c(32, 'w', 200, 3, &p), 0);
    EXPECT_EQ(reg(200), 0x11u);
    EXPECT_EQ(reg(202), 0x33u);
    fw().set_reg(1, 201, 0x1A5);  // only the low byte reaches the caller
    uint8_t in[3] = {};
    p = in;
    EXPECT_EQ(i2c(32, 'r', 200, 3, &p), 0);
    EXPECT_EQ(in[0], 0x11);
    EXPECT_EQ(in[1], 0xA5);
    EXPECT_EQ(in[2], 0x33);
    // Checked before the reset below, which travels as a device request and would not match.
    for (const auto &r : commands(fw()))
        EXPECT_EQ(r.request, kReqStream);

    // A reset needs no register or count. Afterwards the sensor holds its power-on values again,
    // such as 19 in register 130.
    EXPECT_EQ(i2c(32, 's', 0, 0, &p), 0);
    EXPECT_EQ(fw().resets(1), 1u);
    EXPECT_EQ(reg(130), 19u);
}

TEST_F(EpcConfig, I2cReportsFailedTransfers) {
    start();
    uint8_t b[2] = {1, 2};
    uint8_t *p = b;
    struct tc {
        uint8_t request, value;
        char op;
        const char *said;
    };
    // Each operation has its own request and value, so the fault hits exactly that one. The texts
    // are compared to the letter, spelling included.
    const tc cases[] = {{kReqStream, 0, 'w', "reg write fail!\n"},
                        {kReqStream, 1, 'r', "reg read faild!\n"},
                        {kReqDevice, 0, 's', "reset qel device failed!\n"}};
    for (const tc &c : cases) {
        fw().fault_fail_command(c.request, c.value, "refused", 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(i2c(32, c.op, 10, 2, &p), -1) << c.op;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
    }
    // Without a camera every transfer fails.
    epc_adapter_uninit();
    testing::internal::CaptureStdout();
    // The device itself is still open, but the adapter no longer holds it; the caller sees the
    // same result and message as for a failed transfer.
    EXPECT_EQ(i2c(32, 'r', 10, 2, &p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "reg read faild!\n");
}

}  // namespace
