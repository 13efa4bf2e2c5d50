// SPDX-License-Identifier: Apache-2.0
// Internal state of the EPC processing core that its files share: the DRNU tables and
// calibration values, the hysteresis thresholds and states, and small helpers.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <vexa/vexa_epc.h>
#include "core/float_to_int.h"

namespace vexa::epc {

// Parameter record of one calibration set as read from its DRNU parameter file.
struct drnu_param_slot {
    int32_t offset_drnu = 0;     // phase units
    int32_t temp_cal_dC = 0;     // sensor at calibration, tenths of a degree Celsius
    int32_t ib_temp_cal_dC = 0;  // illumination board at calibration, tenths of a degree
    double step_cal_mm = 0.0;    // distance between two calibration images, millimetres
};

// Process-wide calibration values and tables. EPC-serial like everything in the core: loads
// run during open and filter changes, the calculation reads them while decoding, never both
// at once.
struct calib_state {
    // Active values, taken from a parameter slot.
    int32_t num_distances = EPC_DRNU_MAX_DISTANCES;  // N, 1 .. 30
    double step_cal_mm = 0.0;
    int32_t temp_cal_dC = 0;
    int32_t ib_temp_cal_dC = 0;
    int32_t offset_drnu = 0;
    std::array<drnu_param_slot, EPC_CALIB_SET_COUNT> slots{};
    // Calibration image size the distance-images file is read with; configInit sets
    // 320 x 240. The loader refuses sizes whose pixels exceed the tables.
    int32_t width = EPC_CALIB_IMG_W;
    int32_t height = EPC_CALIB_IMG_H;
    // Table set the calculation reads: the one whose images were last loaded.
    int32_t table_set = 1;
    // Coefficients; index 0 for part types 4 and 5 (epc635), 1 for all others. They start
    // at the values configLoadParameters sets, so that a DRNU parameter load before it (as
    // configInit does) already derives its offsets from the right speed of light.
    double speed_of_light_div2 = 149896229.0;  // metres per second
    std::array<double, 2> temp_coef{1.56131, 1.7};
    std::array<double, 2> ib_temp_coef{0.0, 0.33765};
    // Values configLoadParameters records for the calibration tooling of the core.
    double ambient_light_factor = 250.0;
    int32_t diff_temp = 7;
    int32_t drnu_delay = 5000;
    int32_t num_averaged_frames = 25;
};

extern calib_state g_calib;

// DRNU tables of both sets, pixel-major: entry k of pixel p at p * N + k, so one pixel's
// phases are adjacent for the calculation. Bounds are the smallest and largest of a
// pixel's N phases, computed at load.
using drnu_table = std::array<uint16_t, size_t{EPC_READOUT_PIXELS} * EPC_DRNU_MAX_DISTANCES>;
using bound_table = std::array<uint16_t, EPC_READOUT_PIXELS>;
extern std::array<drnu_table, EPC_CALIB_SET_COUNT> g_drnu;
extern std::array<bound_table, EPC_CALIB_SET_COUNT> g_drnu_lo;
extern std::array<bound_table, EPC_CALIB_SET_COUNT> g_drnu_hi;

// Amplitude hysteresis: thresholds on the squared amplitude and one state per readout pixel.
struct hysteresis_state {
    uint32_t upper = 0;  // min_amplitude^2
    uint32_t lower = 0;  // (min_amplitude - hysteresis)^2
    int32_t hysteresis = 0;
    std::array<uint8_t, EPC_READOUT_PIXELS> valid{};
};

extern hysteresis_state g_hyst;

// Arctangent table of the first octant (atan2lut_Init).
extern std::array<uint16_t, EPC_ATAN2_LUT_SIZE> g_atan2_lut;

// Table set index for a set argument: 0 stays 0, anything else is set 1.
inline int32_t set_index(int32_t set) noexcept {
    return set == 0 ? 0 : 1;
}

// Coefficient group of a part type: 0 for the epc635 types 4 and 5, 1 for all others.
inline size_t coef_group(int32_t part_type) noexcept {
    return (part_type == 4 || part_type == 5) ? 0 : 1;
}

// The unambiguous range in centimetres at the current modulation frequency, truncated and
// kept in 16 bits as the sensor firmware does; 0 when there is no usable frequency (before
// the frequency table is read) or the range does not reach a centimetre.
uint16_t range_cm() noexcept;

// Phase units of 29.5 cm at a range of cm centimetres, less the DRNU offset: the offset
// phase the DRNU correction starts from. cm must be above 0.
inline int32_t offset_lsb(uint16_t cm, int32_t offset_drnu) noexcept {
    return trunc_i32_saturating(885000.0 / cm - offset_drnu);
}

// Sensor register writes and reads of `count` bytes through i2c at device address addr.
// Failures are printed by i2c and otherwise ignored, as the sensor set-up goes on with
// whatever it has: a failed read leaves the buffer as it was (reg_read1 then gives 0).
void reg_write(int32_t addr, uint32_t first, const uint8_t *bytes, uint32_t count) noexcept;
void reg_read(int32_t addr, uint32_t first, uint8_t *bytes, uint32_t count) noexcept;
void reg_write1(int32_t addr, uint32_t reg, uint8_t value) noexcept;
uint8_t reg_read1(int32_t addr, uint32_t reg) noexcept;
// Read-modify-write of one register: (value AND keep) OR set.
void reg_update(int32_t addr, uint32_t reg, uint8_t keep, uint8_t set) noexcept;

// Sends VEXA_PARAM_INTG_TIME (two bytes) to g_zq_dev; the result only matters to the log.
void send_intg_time(uint32_t time_us) noexcept;

// Modulation base clock in kHz from registers 130 (b) and 129 (c).
inline int32_t mod_base_khz(uint8_t b, uint8_t c) noexcept {
    return (((b & 0x1F) + 1) * 4000) >> ((c >> 4) & 3);
}

// configInit(EPC_DEV_ADDR) followed by the settings the core starts a camera with (default
// offset phase -6600, ABS and ADC-overflow detection on, frequency mode 0 or 2 by
// g_epc_ext_mod, minimum amplitude 30, readout window x 4..323 y 6..125, hysteresis 20).
// configInit alone resets part of them in the core only (the frequency to 12 MHz, the
// default offset phase, the processing unit) while the sensor keeps running as programmed,
// so every configInit of a started camera goes through here.
void configure_camera() noexcept;

// Loads the grayscale gain and offset text file of the chip from the working directory;
// returns true when it could be opened.
bool load_grayscale_gain_offset() noexcept;

}  // namespace vexa::epc
