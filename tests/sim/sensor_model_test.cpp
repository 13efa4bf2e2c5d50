// SPDX-License-Identifier: Apache-2.0
// The virtual sensor's register file: power-on values, and the clock, integration-time and
// window decoding checked against the way the host programs and reads those registers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sim/camera_firmware.h"
#include "sim/sensor_model.h"

namespace {

using vexa_sim::sensor_regs;
namespace reg = vexa_sim::sensor_reg;

// The host's frequency table from registers 130 and 129: entry 0 is fixed, entry i is the
// base clock / (4 x 2^(i-1)).
uint32_t host_table_entry(const sensor_regs &r, int i) {
    const uint32_t base = (((r[130] & 0x1F) + 1) * 4000) >> ((r[129] >> 4) & 3);
    return i == 0 ? 36000u : base / (4u << (i - 1));
}

// The host's encoding of an integration time into the multiplier and counter registers.
void host_program_intg(sensor_regs &r, double t3d_us, double thdr_us) {
    const uint32_t base = (((r[130] & 0x1F) + 1) * 4000) >> ((r[129] >> 4) & 3);
    const double p = 1000000.0 / (static_cast<double>(base) / ((r[133] & 0x1F) + 1));
    const double u = p * 65536 / 1000;
    const auto m = static_cast<uint16_t>(
        std::max(static_cast<int64_t>(t3d_us / u + 1), static_cast<int64_t>(thdr_us / u + 1)));
    const auto counter = [&](double t) {
        return t > 0 ? static_cast<uint16_t>(t / m * 1000 / p - 1) : uint16_t{0};
    };
    const auto put = [&](uint32_t at, uint16_t v) {
        r[at] = v >> 8;
        r[at + 1] = v & 0xFF;
    };
    put(reg::kIntgMult, m);
    put(reg::kIntg3d, counter(t3d_us));
    put(reg::kIntgHdr, counter(thdr_us));
}

TEST(SensorModel, PowerOnDecodesToTheStartUpConfiguration) {
    const sensor_regs r = vexa_sim::sensor_power_on_file();
    const vexa_sim::sensor_state s = vexa_sim::sensor_decode(r);
    EXPECT_EQ(s.base_clock_khz, 80000u);
    EXPECT_EQ(s.mod_clock_khz, 40000u);
    EXPECT_EQ(s.mod_freq_khz, 10000u);
    EXPECT_TRUE(s.abs);
    EXPECT_FALSE(s.hdr);
    EXPECT_EQ(s.roi_x0, 4);
    EXPECT_EQ(s.roi_x1, 323);
    EXPECT_EQ(s.roi_y0, 6);
    EXPECT_EQ(s.roi_y1, 125);
    EXPECT_EQ(s.width(), 320u);
    EXPECT_EQ(s.height(), 240u);
    EXPECT_DOUBLE_EQ(s.intg_3d_us, 700.0);
    EXPECT_DOUBLE_EQ(s.intg_hdr_us, 700.0);
    // The host's table from these registers.
    const uint32_t want[7] = {36000, 20000, 10000, 5000, 2500, 1250, 625};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(host_table_entry(r, i), want[i]) << i;
}

// Each frequency mode as the host programs it (divider code to 133, 63 or 127 to 128) makes
// the sensor modulate at the host's table entry for that mode, at several base clocks.
TEST(SensorModel, ProgrammedModeGivesTheHostsTableFrequency) {
    struct mode_prog {
        int mode;
        uint32_t code;
        uint32_t r128;
        int entry;
    };
    const mode_prog modes[] = {{0, 0, 127, 0}, {1, 0, 63, 1},  {2, 1, 63, 2}, {3, 3, 63, 3},
                               {4, 7, 63, 4},  {5, 15, 63, 5}, {6, 31, 63, 6}};
    const uint32_t pll[][2] = {{0x13, 0x00}, {0x13, 0x10}, {0x09, 0x00}, {0x1F, 0x20}};
    for (const auto &p : pll) {
        sensor_regs r = vexa_sim::sensor_power_on_file();
        r[reg::kPllMul] = p[0];
        r[reg::kPllPost] = p[1];
        for (const mode_prog &m : modes) {
            r[reg::kModDivider] = m.code;
            r[reg::kModSource] = m.r128;
            EXPECT_EQ(vexa_sim::sensor_mod_freq_khz(r), host_table_entry(r, m.entry))
                << "mode " << m.mode << " pll " << p[0] << "/" << p[1];
        }
    }
}

// Times the host encodes come back at most one counter step (multiplier x clock period)
// below what was asked; HDR and 3D counters share the multiplier.
TEST(SensorModel, IntegrationTimesRoundTripThroughTheCounters) {
    struct intg_case {
        uint32_t divider_code;
        double t3d_us;
        double thdr_us;
    };
    const intg_case cases[] = {{1, 700, 700},   {1, 4000, 100},  {0, 1500, 50},
                               {31, 1000, 250}, {7, 3999, 3999}, {3, 1, 2}};
    for (const intg_case &c : cases) {
        sensor_regs r = vexa_sim::sensor_power_on_file();
        r[reg::kModDivider] = c.divider_code;
        host_program_intg(r, c.t3d_us, c.thdr_us);
        const auto s = vexa_sim::sensor_decode(r);
        const double step_us = s.intg_mult * 1e3 / s.mod_clock_khz;
        EXPECT_LE(s.intg_3d_us, c.t3d_us + 1e-9) << c.t3d_us;
        EXPECT_GT(s.intg_3d_us, c.t3d_us - step_us) << c.t3d_us;
        EXPECT_LE(s.intg_hdr_us, c.thdr_us + 1e-9) << c.thdr_us;
        EXPECT_GT(s.intg_hdr_us, c.thdr_us - step_us) << c.thdr_us;
    }
    sensor_regs r = vexa_sim::sensor_power_on_file();
    host_program_intg(r, 500, 0);
    EXPECT_EQ(vexa_sim::sensor_decode(r).intg_hdr_us, 0.0);  // the host writes 0 for none
}

// HDR and ABS follow the host's read-modify-write patterns, which also carry the upper
// register bits along (only the low byte counts).
TEST(SensorModel, HdrAndAbsFollowTheHostsBitPatterns) {
    sensor_regs r = vexa_sim::sensor_power_on_file();
    const uint32_t hdr_nibbles[4] = {0, 5, 10, 15};
    const uint32_t abs_regs[4] = {reg::kAbs0, reg::kAbs1, reg::kAbs2, reg::kAbs3};
    r[reg::kHdrCtl0] |= 0x80;
    r[reg::kHdrCtl1] |= 0x08;
    for (int i = 0; i < 4; ++i)
        r[abs_regs[i]] = (r[abs_regs[i]] & 0xF0) | hdr_nibbles[i];
    auto s = vexa_sim::sensor_decode(r);
    EXPECT_TRUE(s.hdr);
    EXPECT_TRUE(s.abs);
    r[reg::kAbs2] &= ~0x30u;  // one DCS without ABS: not ABS any more
    r[reg::kHdrCtl0] = 0xFFFFFF00u | (r[reg::kHdrCtl0] & 0x7F);
    s = vexa_sim::sensor_decode(r);
    EXPECT_FALSE(s.abs);
    EXPECT_FALSE(s.hdr);
}

TEST(SensorModel, WindowDecodesTheHostsSixBytes) {
    sensor_regs r{};
    const uint32_t bytes[6] = {0, 10, 1, 49, 20, 79};  // x 10..305, y 20..79
    for (uint32_t i = 0; i < 6; ++i)
        r[reg::kRoi + i] = bytes[i];
    const auto s = vexa_sim::sensor_decode(r);
    EXPECT_EQ(s.width(), 296u);
    EXPECT_EQ(s.height(), 120u);
}

// The firmware powers its sensor space on with the model's values, and a sensor reset
// brings them back over whatever the host wrote.
TEST(SensorModel, FirmwarePowersOnAndResetsToTheModel) {
    vexa_sim::camera_firmware fw;
    EXPECT_EQ(fw.sensor_registers(), vexa_sim::sensor_power_on_file());
    EXPECT_EQ(fw.reg(1, 130), 0x13u);
    fw.set_reg(1, reg::kModDivider, 7);
    fw.set_reg(1, reg::kHdrCtl0, 0x80);
    EXPECT_EQ(vexa_sim::sensor_mod_freq_khz(fw.sensor_registers()), 2500u);
    // Reset command for target 1 (the sensor).
    uint8_t target[4] = {1, 0, 0, 0};
    const vexa_sim::usb_setup reset{0x22, 0xC0, 0, 0, 4};
    ASSERT_EQ(fw.control(reset, target).what, vexa_sim::usb_reply::kind::done);
    EXPECT_EQ(fw.resets(1), 1u);
    EXPECT_EQ(fw.sensor_registers(), vexa_sim::sensor_power_on_file());
}

}  // namespace
