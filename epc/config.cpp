// SPDX-License-Identifier: Apache-2.0
// The core's sensor configuration: the process-wide record, the start of the core on a
// camera, configInit and the register encodings of frequency, integration time, ABS and HDR.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "core/float_to_int.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "epc/epc_core.h"

extern "C" {

// Keeps the processing core's settings in one global record and turns them into sensor register
// writes and camera parameters. With a device, epc_adapter_init reads the chip IDs into the record
// and runs configure_camera, which calls configInit and then applies the start settings. The
// setters keep a copy of what they program, so the getters answer from memory without a bus
// access. configInit has to fill the frequency table before a mode is selected, and the HDR
// counters have to be rewritten after a divider change because they are computed from it. Nothing
// here locks, so callers must serialise their calls.
VEXA_API epc_config g_epc_config = {
    .chip_type = 0,
    .ic_version = 0,
    .part_type = 0,
    .part_version = 0,
    .wafer_id = 0,
    .chip_id = 0,
    .sequencer_version = 0,
    .dev_addr = 0,
    .current_mode = 0,
    .mod_freq_mode = 2,
    .mod_freq_khz = 12000,
    .mod_freqs_khz = {},
    .intg_time_2d_us = 700,
    .intg_time_3d_us = 700,
    .intg_time_3d_hdr_us = 700,
    .n_dcs_tof = 4,
    .abs_enabled = 1,
    .flim_mode = 0,
    .correction_bg_mode = 0,
    .drnu_enabled = 0,
    .drnu2_enabled = 0,
    .grayscale_enabled = 0,
    .temperature_enabled = 0,
    .ambient_light_enabled = 0,
    .print_level = 0,
    .g_x = 0,
    .g_y = 0,
    .g_m = 0,
    .g_c = 0,
    .g_l = 0,
    .g_z = 0,
    .roi_top_left_x = 0,
    .roi_bottom_right_x = 0,
    .roi_top_left_y = 0,
    .roi_bottom_right_y = 0,
    .width = 0,
    .height = 0,
    .n_cols = 0,
    .n_rows_per_half = 0,
    .n_halves = 0,
    .col_reduction = 1,
    .row_reduction = 1,
    .n_dcs = 0,
    .min_amplitude = 0,
    .image = nullptr,
    .image_new = 0,
    .calc_pi_delay = 0,
    .calc_dual_mgx = 0,
    .calc_pn = 0,
    .calc_hdr = 0,
    .offset_phase = 0,
    .default_offset_phase = 0,
    .default_offset_enabled = 1,
    .adc_overflow_min = 0,
    .adc_overflow_max = 0,
    .adc_overflow_enabled = 0,
    .sensor_temp_dC = 0,
    .ib_temp_dC = 0,
};

// Camera the parameters go to. It is null before a start, after epc_adapter_uninit and after a
// failed start.
VEXA_API vexa_device *g_zq_dev = nullptr;
// Read while a camera is configured, where nonzero selects frequency mode 0 and distance-image set
// 0 instead of mode 2 and set 1.
VEXA_API uint8_t g_epc_ext_mod = 0;

}  // extern "C"

namespace {

// Alias of the exported record, not a copy: a change made through either name is seen through the
// other at once.
epc_config &cfg = g_epc_config;

// Set by a stand-alone start (epc_adapter_init without a device): the core then owns the
// library start and the camera, and epc_adapter_uninit ends both.
bool g_standalone = false;

// 20 nominal frames: the ready list a stand-alone caller captures into.
constexpr uint32_t kStandaloneFrameBuffer = 6144000;

// Start-up settings applied by epc_adapter_init after configInit.
constexpr int32_t kStartDefaultOffsetPhase = -6600;
constexpr int32_t kStartMinAmplitude = 30;
constexpr int32_t kStartHysteresis = 20;

// Sensor registers.
constexpr uint32_t kRegModClkSel = 128;   // 0x80
constexpr uint32_t kRegModClkC = 129;     // 0x81
constexpr uint32_t kRegModClkB = 130;     // 0x82
constexpr uint32_t kRegModDivider = 133;  // 0x85
constexpr uint32_t kRegDemodDelay = 139;  // 0x8B
constexpr uint32_t kRegDll = 174;         // 0xAE
constexpr uint32_t kRegIntgMult = 160;    // 0xA0
constexpr uint32_t kRegIntg3D = 162;      // 0xA2
constexpr uint32_t kRegIntgHdr = 158;     // 0x9E
constexpr uint32_t kRegHdrMode = 148;     // 0x94
constexpr uint32_t kRegHdrSeq = 146;      // 0x92
// Sequencer slots whose low bits select the DCS phase and bits 0x30 the ABS mode.
constexpr uint32_t kRegSeq[4] = {34, 37, 40, 43};  // 0x22, 0x25, 0x28, 0x2B

// The 2D integration time goes to the camera only while it is plausible.
constexpr uint32_t kMax2DTime = 1000000;

// Divider code per frequency mode; the frequency is table entry `mode`.
constexpr uint8_t kDividerCode[EPC_MOD_FREQ_COUNT] = {0, 0, 1, 3, 7, 15, 31};

// Writes a 16-bit value high byte first into reg and the register after it. For example 27999 is
// 0x6D5F, so register 162 gets 0x6D and 163 gets 0x5F. Bits above the low 16 are dropped.
void _send_2bytes(uint32_t reg, uint32_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    vexa::epc::reg_write(cfg.dev_addr, reg, b, 2);
}

}  // namespace

namespace vexa::epc {

void send_intg_time(uint32_t time_us) noexcept {
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_INTG_TIME;
    e.param_len = 2;
    vexa::le::put_u16(e.param_val, 0, static_cast<uint16_t>(time_us));
    vexa_param_batch_set(g_zq_dev, &e, 1);
}

}  // namespace vexa::epc

namespace {

// Sends the 3D integration time where it takes effect: the HDR counters while HDR is on,
// the camera's parameter in 3D mode, nothing otherwise.
void _apply_intg_time_3d() {
    if (cfg.calc_hdr != 0)
        configSetIntegrationTimesHDR();
    else if (cfg.current_mode == 1)
        vexa::epc::send_intg_time(cfg.intg_time_3d_us);
}

}  // namespace

namespace vexa::epc {

// configInit comes first because it fills the frequency table that apiSetModulationFrequency picks
// from, and because it resets the default offset phase that the next call sets. The device address
// in the record must already be EPC_DEV_ADDR, since the HDR counters are sent to the recorded
// address and not to an argument.
void configure_camera() noexcept {
    configInit(EPC_DEV_ADDR);
    calibrationSetDefaultOffsetPhase(kStartDefaultOffsetPhase);
    apiEnableDefaultOffset(1);
    apiEnableABS(1, EPC_DEV_ADDR);
    apiEnableAdcOverflow(1);
    apiSetModulationFrequency(g_epc_ext_mod != 0 ? 0 : 2, EPC_DEV_ADDR);
    apiSetMinAmplitude(kStartMinAmplitude);
    // Both ends are inclusive: 4..323 gives 320 columns and 6..125 gives 120 rows.
    apiSetROI(4, 323, 6, 125, EPC_DEV_ADDR);
    // Must follow apiSetMinAmplitude, because the thresholds are built from the minimum amplitude
    // read back here. With 30 and 20 a pixel turns valid at a squared amplitude of 30 * 30 = 900
    // and invalid below (30 - 20)^2 = 100; in between it keeps its state.
    apiSetHysteresis(kStartHysteresis);
}

}  // namespace vexa::epc

extern "C" {

// Two starts in one call. A null dev opens a camera through the library and stops there: no chip
// info is read and no register is written. With a device the chip is identified and fully
// configured. Returns 0 on failure and nonzero on success.
int32_t epc_adapter_init(vexa_device *dev) {
    if (dev == nullptr) {
        // A repeated stand-alone start ends the previous one first, closing the camera before the
        // library is shut down, so that neither is started twice.
        if (g_standalone) {
            g_standalone = false;
            std::puts("close dev..");
            vexa_dev_close(g_zq_dev);
            vexa_uninit();
            std::puts("uninit done..");
            g_zq_dev = nullptr;
        }
        vexa_init(nullptr);
        vexa_log_cfg(1, 1, 5);
        g_zq_dev = vexa_dev_open(nullptr);
        // The library start is undone here because g_standalone is still false, so
        // epc_adapter_uninit would not do it.
        if (g_zq_dev == nullptr) {
            vexa_uninit();
            return 0;
        }
        vexa_cap_set_frame_buffer(g_zq_dev, nullptr, kStandaloneFrameBuffer);
        g_standalone = true;
        return 1;
    }

    g_zq_dev = dev;
    configSetPartType(EPC_PART_TYPE_DEFAULT);

    // The IDs have to be in the record before configure_camera, since configInit builds the name
    // of the grayscale file from the wafer and chip ID and prints both.
    vexa_param_entry chip{};
    chip.param_id = VEXA_PARAM_CHIP_INFO;
    const uint8_t ok = vexa_param_batch_get(dev, &chip, 1);
    if (ok == 0) {
        std::puts("Get chip info failed");
        std::fflush(stdout);
        g_zq_dev = nullptr;
        return 0;
    }
    // The reply holds three 16-bit words: version at byte 0, chip ID at 2 and wafer ID at 4. The
    // one version word serves as both part version and IC version.
    const uint16_t version = vexa::le::get_u16(chip.param_val, 0);
    configSetPartVersion(version);
    configSetIcVersion(version);
    configSetChipID(vexa::le::get_u16(chip.param_val, 2));
    configSetWaferID(vexa::le::get_u16(chip.param_val, 4));
    configSetDeviceAddress(EPC_DEV_ADDR);

    vexa::epc::configure_camera();
    return ok;
}

// Closes the camera and the library only after a stand-alone start; otherwise it just forgets the
// pointer and leaves the device open for its owner. A second call finds the flag cleared and
// closes nothing.
void epc_adapter_uninit(void) {
    if (g_standalone) {
        g_standalone = false;
        std::puts("close dev..");
        vexa_dev_close(g_zq_dev);
        vexa_uninit();
        std::puts("uninit done..");
    }
    g_zq_dev = nullptr;
}

// Only stores the flag. A running camera keeps its frequency mode and distance-image set until it
// is configured again, so call this before epc_adapter_init.
void epcSetExtModEnable(uint8_t flag) {
    g_epc_ext_mod = flag;
}

uint8_t epcgetExtModEnable(void) {
    return g_epc_ext_mod;
}

// Register failures do not stop it and the result is 0 in any case; a missing calibration file
// shows only in the enable flags of the record. The 12000 kHz set here is provisional and holds
// until a frequency mode is selected.
int32_t configInit(int32_t address) {
    // Demodulation delay, then the delay-locked loop bypassed: the loop-locking procedure
    // is not part of the library, so the sensor must never wait for a lock.
    vexa::epc::reg_write1(address, kRegDemodDelay, 2);
    vexa::epc::reg_write1(address, kRegDll, 1);
    vexa::epc::reg_update(address, kRegDll, 0xFF, 0x01);

    // The image size and, further down, the number of distances are set before
    // calibrationLoadDistanceImages, because the file is read with these dimensions.
    calibrateSetWidth(EPC_CALIB_IMG_W);
    calibrateSetHeight(EPC_CALIB_IMG_H);

    cfg.g_x = 0x10;
    cfg.g_y = 0x39;
    cfg.g_m = 0x34;
    cfg.g_c = 0x8D;
    cfg.sequencer_version = 9;
    cfg.g_z = -268;
    cfg.g_l = 0;
    cfg.flim_mode = 0;
    cfg.mod_freq_khz = 12000;

    // Entry 0 is the fixed 36 MHz mode; the others halve down from the base clock / 4.
    const uint8_t b = vexa::epc::reg_read1(address, kRegModClkB);
    const uint8_t c = vexa::epc::reg_read1(address, kRegModClkC);
    // With b = 19 and bits 4 and 5 of c clear, the base is 20 * 4000 = 80000 kHz, and entries 1 to
    // 6 become 20000, 10000, 5000, 2500, 1250 and 625. The largest possible base, 128000, gives
    // 32000 in entry 1, so 16 bits are enough. If both reads fail and give 0, the base is 4000 and
    // mode 2 means 500 kHz.
    const int32_t base = vexa::epc::mod_base_khz(b, c);
    cfg.mod_freqs_khz[0] = 36000;
    for (int i = 1; i < EPC_MOD_FREQ_COUNT; ++i)
        cfg.mod_freqs_khz[i] = static_cast<uint16_t>(base / (4 << (i - 1)));

    calibrateSetNumDistances(EPC_DRNU_MAX_DISTANCES);
    // The temperatures come with every frame header (ADC channels 2 and 4 of the sensor's
    // readout), so the temperature set-up needs no register access.
    pruInit();

    cfg.grayscale_enabled = vexa::epc::load_grayscale_gain_offset() ? 1 : 0;

    cfg.drnu_enabled = 1;
    calibrationLoadDRNU_LUT();
    cfg.ambient_light_enabled = 0;
    configLoadParameters();

    cfg.drnu2_enabled = 1;
    // The set matches the frequency mode that configure_camera selects: set 0 for mode 0, set 1
    // for mode 2. Without distance images both DRNU flags are cleared, so the parameters loaded
    // above do not lead to a correction without its tables.
    if (calibrationLoadDistanceImages(g_epc_ext_mod != 0 ? 0 : 1) != 0) {
        cfg.drnu2_enabled = 0;
        cfg.drnu_enabled = 0;
    }
    if (cfg.drnu2_enabled == 1) {
        calculationSetEnableDRNU(2);
        cfg.temperature_enabled = 1;
        calculationSetEnableTemperature(1);
    }

    printChipParam();
    atan2lut_Init();
    return 0;
}

// Sets fixed values and reads no file, so calling it again discards changes made to these
// coefficients and to the print level.
int32_t configLoadParameters(void) {
    constexpr const char *kName = "configLoadParameters";
    vexa::epc::calib_state &cal = vexa::epc::g_calib;
    constexpr double kAmbientBase = 250.0;
    ZQ_DBG("[%s] ambientLightFactor = %2.4f\n", kName, kAmbientBase);
    ZQ_DBG("[%s] print = %d\n", kName, 0);
    cfg.print_level = 0;
    cal.diff_temp = 7;
    ZQ_DBG("[%s] diffTemp = %d\n", kName, cal.diff_temp);
    cal.drnu_delay = 5000;
    ZQ_DBG("[%s] drnuDelay = %d\n", kName, cal.drnu_delay);
    cal.num_averaged_frames = 25;
    ZQ_DBG("[%s] numAveragedFrames = %d\n", kName, cal.num_averaged_frames);
    // The second argument is a part type, not an index: 4 falls into the epc635 coefficient group,
    // the default type into the other one.
    calibrateSetTempCoef(1.56131, 4);
    ZQ_DBG("[%s] epc635_TemperatureCoeff = %2.6f\n", kName, calibrateGetTempCoef(4));
    calibrateSetTempCoef(1.7, EPC_PART_TYPE_DEFAULT);
    ZQ_DBG("[%s] epc660_TemperatureCoeff = %2.6f\n", kName,
           calibrateGetTempCoef(EPC_PART_TYPE_DEFAULT));
    calibrateSetSpeedOfLightDiv2(149896229.0);
    ZQ_DBG("[%s] speed of light div 2 = %2.2f\n", kName, calibrateGetSpeedOfLightDiv2());
    calibrateSetIbTempCoef(0.33765, EPC_PART_TYPE_DEFAULT);
    ZQ_DBG("[%s] epc660_IbTemperatureCoeff = %2.6f\n", kName,
           calibrateGetIbTempCoef(EPC_PART_TYPE_DEFAULT));
    // Scaled by the integration time for the ambient-light correction, which stays off on
    // every path of the library; kept for the calibration tooling.
    cal.ambient_light_factor =
        cfg.intg_time_3d_us > 0 ? kAmbientBase / cfg.intg_time_3d_us : kAmbientBase;
    return 0;
}

// Needs the table from configInit; before that the entries are 0 and so is the recorded frequency.
// The stored mode is the one after the fallback, so configGetModFreqMode may differ from the
// argument.
void configSetModulationFrequency(int32_t mode, int32_t address) {
    // An unknown mode falls back to mode 2 (10 MHz); only mode 0 selects the 36 MHz clock.
    const int32_t m = (mode >= 0 && mode < EPC_MOD_FREQ_COUNT) ? mode : 2;
    cfg.mod_freq_mode = m;
    cfg.mod_freq_khz = cfg.mod_freqs_khz[m];
    // The code is the divisor less one: mode 3 writes 3, which divides the base by 4. Modes 0 and
    // 1 share code 0 and differ only in the clock selection below.
    vexa::epc::reg_write1(address, kRegModDivider, kDividerCode[m]);
    vexa::epc::reg_write1(address, kRegModClkSel, mode == 0 ? 127 : 63);

    // The integration times are sent again after the divider is written, because the HDR counters
    // count periods of the divided clock and would otherwise stand for a different time.
    if (cfg.intg_time_2d_us <= kMax2DTime && cfg.current_mode == 0)
        vexa::epc::send_intg_time(cfg.intg_time_2d_us);
    if (cfg.intg_time_3d_us <= EPC_INTG_TIME_MAX_US) _apply_intg_time_3d();
}

// Returns the recorded value in kHz; the sensor is not asked.
int32_t configGetModulationFrequency(int32_t address) {
    (void)address;
    if (cfg.print_level > 0)
        ZQ_DBG("[%s] ---- modulation frequency = %i ----\n", "configGetModulationFrequency",
               cfg.mod_freq_khz);
    return cfg.mod_freq_khz;
}

int32_t configGetModFreqMode(void) {
    return cfg.mod_freq_mode;
}

int32_t configGetModFreqCount(void) {
    return EPC_MOD_FREQ_COUNT;
}

// A time above the maximum is refused with -1 and the old one stays. A result of 0 means stored,
// not necessarily sent: with HDR off and another mode active, the value waits in the record for a
// later call that applies it.
int32_t configSetIntegrationTime3D(uint32_t time_us) {
    if (time_us > EPC_INTG_TIME_MAX_US) return -1;
    cfg.intg_time_3d_us = time_us;
    _apply_intg_time_3d();
    return 0;
}

uint32_t configGetIntegrationTime3D(void) {
    return cfg.intg_time_3d_us;
}

// Turns both exposure times into 16-bit counters that share one multiplier. The divider and base
// clock are read back from the sensor, so the frequency must be programmed first. The registers
// are those of the recorded device address.
void configSetIntegrationTimesHDR(void) {
    const int32_t addr = cfg.dev_addr;
    const uint8_t a = vexa::epc::reg_read1(addr, kRegModDivider);
    const uint8_t b = vexa::epc::reg_read1(addr, kRegModClkB);
    const uint8_t c = vexa::epc::reg_read1(addr, kRegModClkC);
    // Modulation clock period in ns, and the counter unit in microseconds (65536 periods).
    // The base clock is at least 500 kHz and the divider at most 32, so p stays finite.
    const double clock_khz = static_cast<double>(vexa::epc::mod_base_khz(b, c)) / ((a & 0x1F) + 1);
    // For a base of 80000 kHz and divider code 1 the clock is 40000 kHz, so p is 25 ns and u is
    // 1638.4 microseconds, the longest time a counter covers at multiplier 1.
    const double p = 1000000.0 / clock_khz;
    const double u = p * 65536.0 / 1000.0;
    const uint32_t t3d = cfg.intg_time_3d_us;
    const uint32_t thdr = cfg.intg_time_3d_hdr_us;
    // The longer exposure decides, as there is one multiplier for both. At u = 1638.4, a time of
    // 700 gives trunc(1.43) = 1 and 4000 gives trunc(3.44) = 3. The result is above t / u for both
    // times, which is what keeps each counter within 16 bits.
    const int32_t m = std::max(vexa::trunc_i32_saturating(t3d / u + 1.0),
                               vexa::trunc_i32_saturating(thdr / u + 1.0));
    auto counter = [&](uint32_t t) -> uint32_t {
        if (t == 0) return 0;
        // Periods per multiplier step, less one. With p = 25, 700 microseconds at m = 1 gives
        // 28000 - 1 = 27999, and 4000 at m = 3 gives 53332. A very short time truncates to 0
        // rather than going negative.
        const int32_t v = vexa::trunc_i32_saturating(static_cast<double>(t) / m * 1000.0 / p - 1.0);
        return static_cast<uint16_t>(v);
    };
    _send_2bytes(kRegIntgMult, static_cast<uint32_t>(m));
    _send_2bytes(kRegIntg3D, counter(t3d));
    _send_2bytes(kRegIntgHdr, counter(thdr));
}

// Touches only bits 0x30 of the four slots and keeps the DCS phase below them: 0x04 becomes 0x34
// when switched on and 0x04 again when switched off.
void configEnableABS(int32_t flag, int32_t address) {
    for (uint32_t reg : kRegSeq) {
        if (flag != 0)
            vexa::epc::reg_update(address, reg, 0xFF, 0x30);
        else
            vexa::epc::reg_update(address, reg, static_cast<uint8_t>(~0x30), 0);
    }
    cfg.abs_enabled = flag;
}

// Replaces the low four bits of each slot and keeps the upper ones, so the ABS setting survives:
// slot 0 goes from 0x34 to 0x30 when HDR is switched on with ABS active. Pass the recorded device
// address, as the counters written at the end go there whatever the argument is.
int32_t configEnableHDR(int32_t flag, int32_t address) {
    const bool on = flag != 0;
    vexa::epc::reg_update(address, kRegHdrMode, 0x7F, on ? 0x80 : 0);
    // DCS phase slots of the sequencer: HDR takes them in pairs of short and long exposure.
    constexpr uint8_t kPhaseOn[4] = {0, 5, 10, 15};
    constexpr uint8_t kPhaseOff[4] = {4, 1, 14, 11};
    for (int i = 0; i < 4; ++i)
        vexa::epc::reg_update(address, kRegSeq[i], 0xF0, on ? kPhaseOn[i] : kPhaseOff[i]);
    vexa::epc::reg_update(address, kRegHdrSeq, static_cast<uint8_t>(~0x08), on ? 0x08 : 0);
    // This flag also steers later integration time changes, which go to the HDR counters while it
    // is nonzero.
    cfg.calc_hdr = on ? 1 : 0;
    configSetIntegrationTimesHDR();
    return on ? 1 : 0;
}

void configSetDeviceAddress(int32_t address) {
    cfg.dev_addr = address;
}

int32_t configGetDeviceAddress(void) {
    return cfg.dev_addr;
}

// chip_type is rebuilt here and in configSetPartVersion from both parts, so the two may be called
// in either order. Part type 4 with version 7 gives 47.
void configSetPartType(int32_t part_type) {
    cfg.part_type = part_type;
    cfg.chip_type = cfg.part_version + part_type * 10;
}

int32_t configGetPartType(void) {
    return cfg.part_type;
}

void configSetPartVersion(int32_t part_version) {
    cfg.part_version = part_version;
    cfg.chip_type = part_version + cfg.part_type * 10;
}

void configSetIcVersion(int32_t ic_version) {
    cfg.ic_version = ic_version;
}

int32_t configGetIcVersion(void) {
    return cfg.ic_version;
}

void configSetWaferID(uint16_t wafer_id) {
    cfg.wafer_id = wafer_id;
}

uint16_t configGetWaferID(void) {
    return cfg.wafer_id;
}

void configSetChipID(uint16_t chip_id) {
    cfg.chip_id = chip_id;
}

uint16_t configGetChipID(void) {
    return cfg.chip_id;
}

int32_t configIsFLIM(void) {
    return cfg.flim_mode;
}

// Prints the record and reads no register. When configInit calls it, no mode has been selected yet
// in that run, so the frequency shown is the provisional 12000.
void printChipParam(void) {
    constexpr const char *n = "printChipParam";
    ZQ_DBG("[%s] *** device type and IDs: \n", n);
    ZQ_DBG("[%s] chip_type: %d \n", n, cfg.chip_type);
    ZQ_DBG("[%s] icType: %d \n", n, cfg.ic_version);
    ZQ_DBG("[%s] partVersion: %d \n", n, cfg.part_version);
    ZQ_DBG("[%s] waferID: %d \n", n, cfg.wafer_id);
    ZQ_DBG("[%s] chipID: %d \n", n, cfg.chip_id);
    ZQ_DBG("[%s] sequencerVersion: %d \n", n, cfg.sequencer_version);
    ZQ_DBG("[%s] devAddress: 0x%x \n", n, static_cast<unsigned>(cfg.dev_addr));
    ZQ_DBG("[%s] currentMode: %d \n", n, cfg.current_mode);
    ZQ_DBG("[%s] currentFreq: %d \n", n, cfg.mod_freq_mode);
    ZQ_DBG("[%s] modulationFrequency: %d \n", n, cfg.mod_freq_khz);
    for (int i = 0; i < EPC_MOD_FREQ_COUNT; ++i)
        ZQ_DBG("[%s] modulationFrequencies[%d]: %d \n", n, i, cfg.mod_freqs_khz[i]);
    ZQ_DBG("[%s] *** runtime settings: \n", n);
    ZQ_DBG("[%s] integrationTime2D: %d \n", n, static_cast<int>(cfg.intg_time_2d_us));
    ZQ_DBG("[%s] integrationTime3D: %d \n", n, static_cast<int>(cfg.intg_time_3d_us));
    ZQ_DBG("[%s] integrationTime3DHDR: %d \n", n, static_cast<int>(cfg.intg_time_3d_hdr_us));
    ZQ_DBG("[%s] nDCSTOF: %d \n", n, cfg.n_dcs_tof);
    ZQ_DBG("[%s] absEnabled: %d \n", n, cfg.abs_enabled);
    ZQ_DBG("[%s] isFLIM: %d \n", n, cfg.flim_mode);
    ZQ_DBG("[%s] *** calibration/correction settings: \n", n);
    ZQ_DBG("[%s] correctionBGMode: %d \n", n, cfg.correction_bg_mode);
    ZQ_DBG("[%s] enabledDRNU: %d \n", n, cfg.drnu_enabled);
    ZQ_DBG("[%s] enabledDRNU2: %d \n", n, cfg.drnu2_enabled);
    ZQ_DBG("[%s] enabledGrayscale: %d \n", n, cfg.grayscale_enabled);
    ZQ_DBG("[%s] enabledTemperatureCorrection: %d \n", n, cfg.temperature_enabled);
    ZQ_DBG("[%s] enabledAmbientLightCorrection: %d \n", n, cfg.ambient_light_enabled);
    ZQ_DBG("[%s] *** Print level: \n", n);
    ZQ_DBG("[%s] gPrint: %d \n", n, cfg.print_level);
    ZQ_DBG("[%s] *** trimming values for temperature readout level: \n", n);
    ZQ_DBG("[%s] gX: 0x%x \n", n, cfg.g_x);
    ZQ_DBG("[%s] gY: 0x%x \n", n, cfg.g_y);
    ZQ_DBG("[%s] gM: %d \n", n, cfg.g_m);
    ZQ_DBG("[%s] gC: %d \n", n, cfg.g_c);
    ZQ_DBG("[%s] gL: %d \n", n, cfg.g_l);
    ZQ_DBG("[%s] gZ: %d \n", n, cfg.g_z);
}

// Stricter than configSetModulationFrequency: an unknown mode is refused with -1 and nothing
// changes, instead of falling back to mode 2. The calibration is updated last so that the record
// already holds the new frequency.
int32_t apiSetModulationFrequency(int32_t mode, int32_t address) {
    if (mode < 0 || mode >= EPC_MOD_FREQ_COUNT) return -1;
    configSetModulationFrequency(mode, address);
    calibrationUpdateFrequency();
    return 0;
}

void apiEnableABS(int32_t flag, int32_t address) {
    configEnableABS(flag, address);
}

void apiEnableAdcOverflow(int32_t flag) {
    cfg.adc_overflow_enabled = flag;
}

void apiEnableDefaultOffset(int32_t flag) {
    calibrationEnableDefaultOffset(flag);
}

// Expects two words, the sensor temperature and then the illumination board's. A null pointer
// keeps the last values.
void temperatureSetTemperatureByFrameHeader(const uint16_t *words) {
    if (words == nullptr) return;
    // The sensor word is signed, so 0xFFF6 is stored as -10; the board word below stays unsigned.
    cfg.sensor_temp_dC = static_cast<int16_t>(words[0]);
    cfg.ib_temp_dC = words[1];
}

int16_t temperatureGetTemperatureByFrameHeader(void) {
    return cfg.sensor_temp_dC;
}

uint16_t temperatureGetIbTemperatureByFrameHeader(void) {
    return cfg.ib_temp_dC;
}

void calculationEnablePiDelay(int32_t flag) {
    cfg.calc_pi_delay = flag;
}

void calculationEnableDualMGX(int32_t flag) {
    cfg.calc_dual_mgx = flag;
}

void calculationEnablePN(int32_t flag) {
    cfg.calc_pn = flag;
}

// Changes only the record and leaves the sequencer registers alone, unlike configEnableHDR. It
// still redirects later 3D integration times to the HDR counters.
void calculationEnableHDR(int32_t flag) {
    cfg.calc_hdr = flag;
}

int32_t calculationIsHDR(void) {
    return cfg.calc_hdr;
}

int32_t calculationIsDualMGX(void) {
    return cfg.calc_dual_mgx;
}

}  // extern "C"
