// SPDX-License-Identifier: Apache-2.0
// DRNU calibration of the core: the two calibration files in the path prefix, the tables
// and parameter slots loaded from them, and the switches and offsets the calculation reads.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "core/file_ptr.h"
#include "core/float_to_int.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/path.h"
#include "epc/epc_core.h"

namespace vexa::epc {

calib_state g_calib{};
std::array<drnu_table, EPC_CALIB_SET_COUNT> g_drnu{};
std::array<bound_table, EPC_CALIB_SET_COUNT> g_drnu_lo{};
std::array<bound_table, EPC_CALIB_SET_COUNT> g_drnu_hi{};

uint16_t range_cm() noexcept {
    const int32_t f = g_epc_config.mod_freq_khz;
    if (f <= 0) return 0;
    const double cm = g_calib.speed_of_light_div2 / (static_cast<double>(f) * 10.0);
    return static_cast<uint16_t>(trunc_i32_saturating(cm));
}

}  // namespace vexa::epc

namespace {

using vexa::epc::g_calib;
epc_config &cfg = g_epc_config;

// Defaults when the DRNU parameter file of a set cannot be read.
constexpr vexa::epc::drnu_param_slot kDefaultSlot = {
    .offset_drnu = 8364, .temp_cal_dC = 361, .ib_temp_cal_dC = 341, .step_cal_mm = 298.2};

// A parameter file of exactly this size starts with the calibration frequency.
constexpr long kParamWithFreqBytes = 24;
// Bytes of the longest parameter layout read.
constexpr size_t kParamMaxBytes = 24;

// Read buffer of a distance-images load: 30 images of the full readout window.
constexpr size_t kImagesBufferBytes =
    size_t{EPC_DRNU_MAX_DISTANCES} * EPC_READOUT_PIXELS * sizeof(uint16_t);
static_assert(kImagesBufferBytes == 4959360);

// With the 36 MHz mode only the first 20 calibration distances are unambiguous.
constexpr int32_t k36MHzKHz = 36000;
constexpr int32_t k36MHzDistances = 20;

const char *_suffix(int32_t set) {
    return set == 0 ? "_20.bin" : "_10.bin";
}

// Size of an open file in bytes, -1 when it cannot be told.
long _file_size(std::FILE *f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

int32_t _get_i32(std::span<const uint8_t> b, size_t off) {
    return static_cast<int32_t>(vexa::le::get_u32(b, off));
}

double _get_f64(std::span<const uint8_t> b, size_t off) {
    const uint64_t lo = vexa::le::get_u32(b, off);
    const uint64_t hi = vexa::le::get_u32(b, off + 4);
    return std::bit_cast<double>(lo | (hi << 32));
}

// Reads the parameter file into slot; false when it is too short for the three fields that
// every layout has (the slot is then left alone).
bool _read_param_file(std::FILE *f, vexa::epc::drnu_param_slot &slot) {
    constexpr const char *kName = "calibrationLoadDRNU_LUT";
    const long size = _file_size(f);
    uint8_t raw[kParamMaxBytes] = {};
    const size_t got = std::fread(raw, 1, sizeof raw, f);
    const std::span<const uint8_t> b(raw, got);
    size_t at = 0;
    if (size == kParamWithFreqBytes && got >= 4) {
        ZQ_DBG("[%s] Clib Freq:%d k\n", kName, static_cast<int>(vexa::le::get_u32(b, 0)));
        at = 4;
    }
    if (got < at + 16) return false;
    slot.offset_drnu = _get_i32(b, at);
    slot.temp_cal_dC = _get_i32(b, at + 4);
    slot.step_cal_mm = _get_f64(b, at + 8);
    slot.ib_temp_cal_dC = got >= at + 20 ? _get_i32(b, at + 16) : slot.temp_cal_dC;
    return true;
}

void _activate_slot(int32_t set) {
    const vexa::epc::drnu_param_slot &s = g_calib.slots[static_cast<size_t>(set)];
    g_calib.step_cal_mm = s.step_cal_mm;
    g_calib.temp_cal_dC = s.temp_cal_dC;
    g_calib.ib_temp_cal_dC = s.ib_temp_cal_dC;
    g_calib.offset_drnu = s.offset_drnu;
}

// Set of the DRNU parameters that belongs to the frequency mode in force.
int32_t _param_set_for_mode() {
    return cfg.mod_freq_mode == 2 ? 1 : 0;
}

// Writes the DRNU-related sensor registers: the on-chip correction stays off (113..115) and
// register 174 follows the DRNU switch.
void _write_drnu_regs() {
    const uint8_t zeros[3] = {0, 0, 0};
    vexa::epc::reg_write(cfg.dev_addr, 113, zeros, 3);
    vexa::epc::reg_write1(cfg.dev_addr, 174, cfg.drnu_enabled != 0 ? 4 : 1);
}

}  // namespace

extern "C" {

int32_t calibrationGetDistanceImagesName(char *buffer, int32_t set) {
    if (buffer != nullptr)
        std::snprintf(buffer, EPC_CALIB_NAME_BYTES, "qrm_ex_images_drnu_W%03i_C%03i%s",
                      cfg.wafer_id, cfg.chip_id, _suffix(set));
    return set;
}

int32_t calibrationGetParamName(char *buffer, int32_t set) {
    if (buffer != nullptr)
        std::snprintf(buffer, EPC_CALIB_NAME_BYTES, "qrm_ex_drnu_param_W%03i_C%03i%s", cfg.wafer_id,
                      cfg.chip_id, _suffix(set));
    return set;
}

int32_t calibrationDataFileCheck(int32_t set) {
    char name[EPC_CALIB_NAME_BYTES];
    calibrationGetDistanceImagesName(name, set);
    const std::string path = vexa::path_in_prefix(name);
    vexa::file_ptr f = vexa::open_regular_file(path.c_str());
    if (f == nullptr) {
        ZQ_DBG("[%s] Can not open %s file\n", "calibrationDataFileCheck", path.c_str());
        return -1;
    }
    ZQ_DBG("[%s] Find %s\n", "calibrationDataFileCheck", path.c_str());
    return 0;
}

int32_t calibrationLoadDRNU_LUT(void) {
    constexpr const char *kName = "calibrationLoadDRNU_LUT";
    const int32_t set = _param_set_for_mode();
    char name[EPC_CALIB_NAME_BYTES];
    calibrationGetParamName(name, set);
    const std::string path = vexa::path_in_prefix(name);

    vexa::epc::drnu_param_slot slot = kDefaultSlot;
    vexa::file_ptr f = vexa::open_regular_file(path.c_str());
    if (f != nullptr) {
        if (_read_param_file(f.get(), slot)) {
            ZQ_DBG("[%s] gOffsetDRNU_Temp0:%d\n", kName, slot.offset_drnu);
            ZQ_DBG("[%s] gTempCal0:%d\n", kName, slot.temp_cal_dC);
            ZQ_DBG("[%s] gTempCalIb0:%d\n", kName, slot.ib_temp_cal_dC);
            ZQ_DBG("[%s] gStepCalMM0:%2.4f\n", kName, slot.step_cal_mm);
        } else {
            // Too short for any layout: the values would be whatever the read left, so the
            // file counts as missing.
            ZQ_WRN("[%s] %s is too short, defaults used\n", kName, path.c_str());
            slot = kDefaultSlot;
        }
    }
    g_calib.slots[0] = slot;
    g_calib.slots[1] = slot;
    _activate_slot(set);

    const uint16_t cm = vexa::epc::range_cm();
    if (cm > 0) cfg.default_offset_phase = vexa::epc::offset_lsb(cm, g_calib.offset_drnu);
    return 0;
}

int32_t calibrationLoadDistanceImages(int32_t set) {
    constexpr const char *kName = "calibrationLoadDistanceImages";
    const size_t s = static_cast<size_t>(vexa::epc::set_index(set));
    char name[EPC_CALIB_NAME_BYTES];
    calibrationGetDistanceImagesName(name, set);
    const std::string path = vexa::path_in_prefix(name);

    // The tables and the read buffer hold EPC_READOUT_PIXELS pixels per image: a larger
    // (or empty) calibration size cannot be loaded at all.
    const int64_t pixels = int64_t{g_calib.width} * g_calib.height;
    if (g_calib.width <= 0 || g_calib.height <= 0 || pixels > EPC_READOUT_PIXELS) {
        ZQ_ERR("[%s] calibration size %d x %d does not fit the tables\n", kName, g_calib.width,
               g_calib.height);
        return -1;
    }
    const size_t px = static_cast<size_t>(pixels);
    const size_t image_bytes = px * sizeof(uint16_t);

    vexa::file_ptr f = vexa::open_regular_file(path.c_str());
    const long size = f != nullptr ? _file_size(f.get()) : -1;
    int32_t n = EPC_DRNU_MAX_DISTANCES;
    if (size >= 1) {
        const size_t whole = static_cast<size_t>(size) / image_bytes;
        n = whole < size_t{EPC_DRNU_MAX_DISTANCES} ? static_cast<int32_t>(whole)
                                                   : EPC_DRNU_MAX_DISTANCES;
    }
    if (cfg.mod_freq_khz == k36MHzKHz) n = k36MHzDistances;
    // A file without one whole image leaves the previous count: no table has 0 distances.
    if (n > 0) g_calib.num_distances = n;

    if (f == nullptr) {
        ZQ_DBG("[%s] Can not open %s file\n", kName, path.c_str());
        return -1;
    }
    ZQ_DBG("[%s] %s\n", kName, path.c_str());
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kImagesBufferBytes]);
    if (buf == nullptr) {
        ZQ_ERR("[%s] malloc failed\n", kName);
        std::exit(-3);
    }
    // n <= 30 and px <= EPC_READOUT_PIXELS, so the read stays inside the buffer.
    const size_t want = static_cast<size_t>(n) * image_bytes;
    if (n == 0 || std::fread(buf.get(), 1, want, f.get()) != want) {
        ZQ_ERR("[%s] Loading failed\n", kName);
        return -1;
    }

    const std::span<const uint8_t> b(buf.get(), want);
    vexa::epc::drnu_table &t = vexa::epc::g_drnu[s];
    vexa::epc::bound_table &lo = vexa::epc::g_drnu_lo[s];
    vexa::epc::bound_table &hi = vexa::epc::g_drnu_hi[s];
    const size_t nn = static_cast<size_t>(n);
    for (size_t p = 0; p < px; ++p) {
        uint16_t mn = 65535;
        uint16_t mx = 0;
        for (size_t k = 0; k < nn; ++k) {
            const uint16_t v = vexa::le::get_u16(b, (k * px + p) * 2);
            t[p * nn + k] = v;
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
        }
        lo[p] = mn;
        hi[p] = mx;
    }
    g_calib.table_set = static_cast<int32_t>(s);
    return 0;
}

void calculationSetEnableDRNU(int32_t value) {
    cfg.drnu_enabled = value;
    _write_drnu_regs();
    if (value == 0) {
        cfg.default_offset_phase = 0;
        return;
    }
    const uint16_t cm = vexa::epc::range_cm();
    if (cm == 0) return;
    const int32_t v = vexa::epc::offset_lsb(cm, g_calib.offset_drnu);
    cfg.default_offset_phase = v;
    cfg.offset_phase = v;
}

int32_t calculationGetEnableDRNU(void) {
    return cfg.drnu_enabled;
}

void calculationSetEnableTemperature(int32_t value) {
    cfg.temperature_enabled = value;
    _write_drnu_regs();
}

int32_t calculationGetEnableTemperature(void) {
    return cfg.temperature_enabled;
}

void calibrationUpdateFrequency(void) {
    if (cfg.drnu_enabled == 0) return;
    _activate_slot(_param_set_for_mode());
    const uint16_t cm = vexa::epc::range_cm();
    if (cm == 0) return;
    const int32_t v = vexa::epc::offset_lsb(cm, g_calib.offset_drnu);
    if (cfg.print_level >= 1) {
        std::printf(
            "offsetDRNU= %d  maxDistanceCM= %d  boxLSB= %2.4f newOffsetLSB= %d gStepCalMM = "
            "%2.4f\n",
            g_calib.offset_drnu, cm, 885000.0 / cm, v, g_calib.step_cal_mm);
        std::fflush(stdout);
    }
    cfg.offset_phase = v;
    cfg.default_offset_phase = v;
}

void calibrationEnableDefaultOffset(int32_t flag) {
    if (flag != 0) {
        cfg.offset_phase = cfg.default_offset_phase;
        cfg.default_offset_enabled = 1;
    } else {
        cfg.default_offset_enabled = 0;
    }
}

int32_t calibrationIsDefaultEnabled(void) {
    return cfg.default_offset_enabled;
}

void calibrationSetOffsetPhase(int32_t value) {
    cfg.offset_phase = value;
}

int32_t calibrationGetOffsetPhase(void) {
    return cfg.offset_phase;
}

void calibrationSetDefaultOffsetPhase(int32_t value) {
    cfg.default_offset_phase = value;
}

int32_t calibrationGetOffsetDRNU(void) {
    return g_calib.offset_drnu;
}

int32_t calibrateGetNumDistances(void) {
    return g_calib.num_distances;
}

void calibrateSetNumDistances(int32_t count) {
    // The tables have room for 30 distances per pixel; other counts would index past a
    // pixel's entries.
    if (count >= 1 && count <= EPC_DRNU_MAX_DISTANCES) g_calib.num_distances = count;
}

double calibrateGetStepCalMM(void) {
    return g_calib.step_cal_mm;
}

int32_t calibrateGetTempCalib(void) {
    return g_calib.temp_cal_dC;
}

int32_t calibrateGetIbTempCalib(void) {
    return g_calib.ib_temp_cal_dC;
}

double calibrateGetTempCoef(int32_t part_type) {
    return g_calib.temp_coef[vexa::epc::coef_group(part_type)];
}

void calibrateSetTempCoef(double value, int32_t part_type) {
    g_calib.temp_coef[vexa::epc::coef_group(part_type)] = value;
}

double calibrateGetIbTempCoef(int32_t part_type) {
    return g_calib.ib_temp_coef[vexa::epc::coef_group(part_type)];
}

void calibrateSetIbTempCoef(double value, int32_t part_type) {
    g_calib.ib_temp_coef[vexa::epc::coef_group(part_type)] = value;
}

double calibrateGetSpeedOfLightDiv2(void) {
    return g_calib.speed_of_light_div2;
}

void calibrateSetSpeedOfLightDiv2(double value) {
    g_calib.speed_of_light_div2 = value;
}

void calibrateSetWidth(int32_t width) {
    g_calib.width = width;
}

void calibrateSetHeight(int32_t height) {
    g_calib.height = height;
}

}  // extern "C"
