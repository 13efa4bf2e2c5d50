// SPDX-License-Identifier: Apache-2.0
// The virtual camera's ToF sensor as the host sees it through register space 1: the power-on
// register file, and the decoding of what the host programmed (clocks, integration, window).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>

namespace vexa_sim {

// Register space 1 holds 256 eight-bit sensor registers, carried on the wire as 32-bit values;
// the sensor looks only at the low byte of each.
inline constexpr uint32_t kSensorRegCount = 256;
using sensor_regs = std::array<uint32_t, kSensorRegCount>;

// Register numbers the host's sensor set-up touches. Multi-byte fields are big-endian in the
// register file (high byte in the lower register).
namespace sensor_reg {
inline constexpr uint32_t kAbs0 = 34;  ///< DCS phase/ABS control; 37, 40, 43 likewise
inline constexpr uint32_t kAbs1 = 37;
inline constexpr uint32_t kAbs2 = 40;
inline constexpr uint32_t kAbs3 = 43;
inline constexpr uint32_t kDrnuCtl0 = 113;    ///< 113..115: on-chip correction, unused here
inline constexpr uint32_t kModSource = 128;   ///< bit 6: the fixed 36 MHz modulation
inline constexpr uint32_t kPllPost = 129;     ///< bits 4-5: base clock post-divider (shift)
inline constexpr uint32_t kPllMul = 130;      ///< bits 0-4: base clock multiplier - 1
inline constexpr uint32_t kModDivider = 133;  ///< bits 0-4: modulation clock divider - 1
inline constexpr uint32_t kDemodDelay = 139;
inline constexpr uint32_t kHdrCtl1 = 146;   ///< bit 3: HDR
inline constexpr uint32_t kHdrCtl0 = 148;   ///< bit 7: HDR
inline constexpr uint32_t kRoi = 150;       ///< 150..155: x0 (2), x1 (2), y0, y1
inline constexpr uint32_t kIntgHdr = 158;   ///< 158..159: HDR integration counter
inline constexpr uint32_t kIntgMult = 160;  ///< 160..161: integration multiplier
inline constexpr uint32_t kIntg3d = 162;    ///< 162..163: 3D integration counter
inline constexpr uint32_t kDllCtl = 174;    ///< bit 0: DLL bypass
}  // namespace sensor_reg

// Power-on values of the registers that have one (all others start at 0): a base clock of
// 80 MHz (modulation frequencies 36000, 20000, 10000, 5000, 2500, 1250 and 625 kHz), the
// 10 MHz modulation, ABS on and HDR off, the readout window x 4..323, y 6..125 (320 x 240
// image) and integration counters for 700 us at that clock.
std::map<uint32_t, uint32_t> sensor_power_on_registers();
sensor_regs sensor_power_on_file();

// What the programmed registers make the sensor do.
struct sensor_state {
    uint32_t base_clock_khz = 0;  ///< PLL output: ((130 & 0x1F) + 1) x 4000 >> (129 bits 4-5)
    uint32_t mod_clock_khz = 0;   ///< base / ((133 & 0x1F) + 1): clock of the counters
    uint32_t mod_freq_khz = 0;    ///< illumination modulation frequency
    bool hdr = false;             ///< rows alternate between the 3D and the HDR time
    bool abs = false;             ///< ABS (background suppression) on in all four DCS
    uint16_t roi_x0 = 0;          ///< first readout column
    uint16_t roi_x1 = 0;          ///< last readout column
    uint8_t roi_y0 = 0;           ///< first readout row of one half
    uint8_t roi_y1 = 0;           ///< last readout row of one half
    uint16_t intg_mult = 0;       ///< counter multiplier
    double intg_3d_us = 0.0;      ///< integration time from the 3D counter, microseconds
    double intg_hdr_us = 0.0;     ///< integration time from the HDR counter, microseconds
    uint32_t width() const { return roi_x1 >= roi_x0 ? roi_x1 - roi_x0 + 1u : 0u; }
    ///< both halves: twice the rows of the window
    uint32_t height() const { return roi_y1 >= roi_y0 ? 2u * (roi_y1 - roi_y0 + 1u) : 0u; }
};

// Modulation frequency in kHz: 36000 while register 128 selects the fixed modulation (bit 6),
// otherwise the modulation clock divided by 4 (four DCS phase steps per period). 0 when the
// base clock is 0.
uint32_t sensor_mod_freq_khz(std::span<const uint32_t, kSensorRegCount> regs);
// Integration time of one counter: (counter + 1) x multiplier x modulation clock period,
// microseconds (the host encodes a time t as t / multiplier / period - 1, truncated, so this
// is t rounded down to the counter's step). 0 when the counter's multiplier or clock is 0.
double sensor_intg_time_us(std::span<const uint32_t, kSensorRegCount> regs, uint32_t counter_reg);
sensor_state sensor_decode(std::span<const uint32_t, kSensorRegCount> regs);

}  // namespace vexa_sim
