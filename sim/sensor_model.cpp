// SPDX-License-Identifier: Apache-2.0
// The virtual sensor's register file: power-on values and the decoding of the clock,
// integration, HDR, ABS and readout-window settings the host programs.
#include "sim/sensor_model.h"

namespace vexa_sim {

namespace {

constexpr uint32_t kFixedModKhz = 36000;
constexpr uint32_t kDcsPerPeriod = 4;
constexpr uint8_t kModSourceFixed = 0x40;
constexpr uint8_t kAbsBits = 0x30;

uint8_t byte_at(std::span<const uint32_t, kSensorRegCount> regs, uint32_t r) {
    return static_cast<uint8_t>(regs[r]);
}

uint16_t be16_at(std::span<const uint32_t, kSensorRegCount> regs, uint32_t r) {
    return static_cast<uint16_t>((byte_at(regs, r) << 8) | byte_at(regs, r + 1));
}

uint32_t base_clock_khz(std::span<const uint32_t, kSensorRegCount> regs) {
    const uint32_t mul = (byte_at(regs, sensor_reg::kPllMul) & 0x1Fu) + 1u;
    const uint32_t shift = (byte_at(regs, sensor_reg::kPllPost) >> 4) & 3u;
    return (mul * 4000u) >> shift;
}

uint32_t mod_clock_khz(std::span<const uint32_t, kSensorRegCount> regs) {
    return base_clock_khz(regs) / ((byte_at(regs, sensor_reg::kModDivider) & 0x1Fu) + 1u);
}

}  // namespace

std::map<uint32_t, uint32_t> sensor_power_on_registers() {
    using namespace sensor_reg;
    // Integration counters for 700 us: the 10 MHz mode runs the counters at 40 MHz (25 ns),
    // so one unit of multiplier 1 is 25 ns and 700 us is 28000 units (counter 27999).
    constexpr uint16_t kCounter700us = 27999;
    return {
        // ABS (bits 4-5) on; low nibbles as the host programs them with HDR off.
        {kAbs0, 0x34},
        {kAbs1, 0x31},
        {kAbs2, 0x3E},
        {kAbs3, 0x3B},
        {kModSource, 0x3F},
        {kPllPost, 0x00},
        {kPllMul, 0x13},  // (19 + 1) x 4000 kHz = 80 MHz
        {kModDivider, 0x01},
        {kRoi + 0, 0},
        {kRoi + 1, 4},
        {kRoi + 2, 1},
        {kRoi + 3, 67},  // x1 = 323
        {kRoi + 4, 6},
        {kRoi + 5, 125},
        {kIntgHdr + 0, kCounter700us >> 8},
        {kIntgHdr + 1, kCounter700us & 0xFF},
        {kIntgMult + 0, 0},
        {kIntgMult + 1, 1},
        {kIntg3d + 0, kCounter700us >> 8},
        {kIntg3d + 1, kCounter700us & 0xFF},
    };
}

sensor_regs sensor_power_on_file() {
    sensor_regs regs{};
    for (const auto &[r, v] : sensor_power_on_registers())
        regs[r] = v;
    return regs;
}

uint32_t sensor_mod_freq_khz(std::span<const uint32_t, kSensorRegCount> regs) {
    if (base_clock_khz(regs) == 0) return 0;
    if ((byte_at(regs, sensor_reg::kModSource) & kModSourceFixed) != 0) return kFixedModKhz;
    return mod_clock_khz(regs) / kDcsPerPeriod;
}

double sensor_intg_time_us(std::span<const uint32_t, kSensorRegCount> regs, uint32_t counter_reg) {
    const uint32_t clock_khz = mod_clock_khz(regs);
    const uint16_t mult = be16_at(regs, sensor_reg::kIntgMult);
    const uint16_t counter = be16_at(regs, counter_reg);
    // The host writes a counter of 0 for an integration time of 0.
    if (clock_khz == 0 || mult == 0 || counter == 0) return 0.0;
    const double period_ns = 1e6 / clock_khz;
    return (counter + 1.0) * mult * period_ns / 1000.0;
}

sensor_state sensor_decode(std::span<const uint32_t, kSensorRegCount> regs) {
    using namespace sensor_reg;
    sensor_state s;
    s.base_clock_khz = base_clock_khz(regs);
    s.mod_clock_khz = mod_clock_khz(regs);
    s.mod_freq_khz = sensor_mod_freq_khz(regs);
    s.hdr = (byte_at(regs, kHdrCtl0) & 0x80) != 0;
    s.abs = true;
    for (uint32_t r : {kAbs0, kAbs1, kAbs2, kAbs3})
        s.abs = s.abs && (byte_at(regs, r) & kAbsBits) == kAbsBits;
    s.roi_x0 = be16_at(regs, kRoi);
    s.roi_x1 = be16_at(regs, kRoi + 2);
    s.roi_y0 = byte_at(regs, kRoi + 4);
    s.roi_y1 = byte_at(regs, kRoi + 5);
    s.intg_mult = be16_at(regs, kIntgMult);
    s.intg_3d_us = sensor_intg_time_us(regs, kIntg3d);
    s.intg_hdr_us = sensor_intg_time_us(regs, kIntgHdr);
    return s;
}

}  // namespace vexa_sim
