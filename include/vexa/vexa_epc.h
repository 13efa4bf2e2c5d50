/* SPDX-License-Identifier: Apache-2.0 */
/* EPC processing core (epc635/epc660-family sensors): the sensor configuration state and its
 * register programming, the distance and amplitude calculation, the DRNU tables and
 * temperature compensation, and the EPC driver operations that run on top of them. */
#ifndef VEXA_EPC_H
#define VEXA_EPC_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_export.h>
#include <vexa/vexa_stream.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Threading
 *
 * Everything in this header is process-wide and unlocked: the configuration record, the
 * arctangent table, the hysteresis states, the DRNU tables, the lens parameters and the
 * external-modulation flag exist once per process. The library serves one EPC camera at a
 * time, and calls into the core, the EPC driver operations and the decode must not overlap
 * (they may come from different application threads, one after another). Functions marked
 * "EPC-serial" below follow this rule; none of them may run on a transport event thread.
 * Register and parameter traffic goes through the device API on g_zq_dev in the caller's
 * thread.
 * ---------------------------------------------------------------------------------------- */

/* ------------------------------------------------------------------------------------------
 * Constants
 * ---------------------------------------------------------------------------------------- */

/** Sensor device address used for every register access of the core (0x20). */
#define EPC_DEV_ADDR 32
/** Part type the EPC driver sets for its sensors (epc660 family). */
#define EPC_PART_TYPE_DEFAULT 2

/** Entries of the modulation frequency table; frequency modes are 0 .. EPC_MOD_FREQ_COUNT-1. */
#define EPC_MOD_FREQ_COUNT 7
/** Largest accepted 3D integration time, microseconds. */
#define EPC_INTG_TIME_MAX_US 4000

/** Phase units in one full modulation period; phases run 0 .. EPC_PHASE_PERIOD-1. */
#define EPC_PHASE_PERIOD 30000
/** Entries of the arctangent table (one octant, 3750 phase units at the last entry). */
#define EPC_ATAN2_LUT_SIZE 4096

/** 16-bit pixel status codes of the calculation; any value at or above 65300 is a code. */
#define EPC_PIX_STATUS_LOW 65300  /**< amplitude too low, or below the calibrated range */
#define EPC_PIX_STATUS_HIGH 65500 /**< saturated / ADC overflow, or above the calibrated range */
/** The same codes in metre results (code / 1000), single precision. */
#define EPC_PIX_STATUS_LOW_M 65.3f
#define EPC_PIX_STATUS_HIGH_M 65.5f

/** Full readout window: columns, rows and pixels. The hysteresis keeps one state per readout
 *  pixel and each DRNU table set holds this many pixels. */
#define EPC_READOUT_MAX_COLS 328
#define EPC_READOUT_MAX_ROWS 252
#define EPC_READOUT_PIXELS 82656

/** Image size the calibration files are made for, pixels. */
#define EPC_CALIB_IMG_W 320
#define EPC_CALIB_IMG_H 240
/** Frame size reported when the stream header gives none, pixels. */
#define EPC_FRAME_DEFAULT_W 320
#define EPC_FRAME_DEFAULT_H 240

/** Most calibration distances (images) per DRNU table. */
#define EPC_DRNU_MAX_DISTANCES 30
/** Calibration sets: 0 (external modulation) and 1. */
#define EPC_CALIB_SET_COUNT 2
/** Smallest buffer for a calibration file name without the path prefix, NUL included. */
#define EPC_CALIB_NAME_BYTES 64

/** Raw frame formats (frame_format of vexa_frame_meta) the EPC decode knows by name. */
#define EPC_FRAME_FMT_GRAY 0         /**< one sample per pixel; gray only */
#define EPC_FRAME_FMT_DCS4 2         /**< four DCS planes, 8 bytes per pixel */
#define EPC_FRAME_FMT_CALIB_DATA 171 /**< calibration package sent in data-upload mode */

/** Calculation modes of calcDefPiDelayGetDataSorted_opt. */
enum epc_calc_mode {
    EPC_CALC_PHASE_U16 = 0, /**< distance as 16-bit phase (or status code); uint16_t out */
    EPC_CALC_AMP_U16 = 1,   /**< amplitude, raw units; uint16_t out */
    EPC_CALC_DIST_M = 2,    /**< distance in metres (or 65.3 / 65.5); float out */
    EPC_CALC_AMP_F32 = 3    /**< amplitude, raw units; float out */
};

/* ------------------------------------------------------------------------------------------
 * Process-wide records
 * ---------------------------------------------------------------------------------------- */

/** The sensor configuration of the core: one instance, g_epc_config. Values in brackets are
 *  those before configInit first runs. Read and written through the config*, readOut*, pru*,
 *  calculation* and temperature* functions; exported for tools and tests. EPC-serial. */
typedef struct epc_config {
    /* chip identity */
    int32_t chip_type;          /**< part_version + part_type x 10 */
    int32_t ic_version;         /**< IC version */
    int32_t part_type;          /**< EPC_PART_TYPE_DEFAULT for the EPC driver */
    int32_t part_version;       /**< part version */
    uint16_t wafer_id;          /**< wafer id (names the calibration files) */
    uint16_t chip_id;           /**< chip id (names the calibration files) */
    uint16_t sequencer_version; /**< sequencer version */
    int32_t dev_addr;           /**< sensor device address, EPC_DEV_ADDR */
    /* operation */
    int32_t current_mode;                       /**< [0] */
    int32_t mod_freq_mode;                      /**< [2] index 0 .. 6 */
    int32_t mod_freq_khz;                       /**< [12000] kHz */
    uint16_t mod_freqs_khz[EPC_MOD_FREQ_COUNT]; /**< kHz, filled by configInit */
    uint32_t intg_time_2d_us;                   /**< [700] microseconds */
    uint32_t intg_time_3d_us;                   /**< [700] microseconds */
    uint32_t intg_time_3d_hdr_us;               /**< [700] microseconds */
    uint8_t n_dcs_tof;                          /**< [4] DCS per distance frame */
    int32_t abs_enabled;                        /**< [1] */
    int32_t flim_mode;                          /**< [0] */
    /* correction switches */
    int32_t correction_bg_mode;    /**< [0] background mode */
    int32_t drnu_enabled;          /**< [0] DRNU correction */
    int32_t drnu2_enabled;         /**< [0] second-stage DRNU */
    int32_t grayscale_enabled;     /**< [0] grayscale gain/offset correction */
    int32_t temperature_enabled;   /**< [0] temperature correction */
    int32_t ambient_light_enabled; /**< [0] ambient-light correction */
    int32_t print_level;           /**< [0] extra diagnostics above 0 */
    /* temperature readout trimming */
    uint8_t g_x; /**< gX */
    uint8_t g_y; /**< gY */
    uint8_t g_m; /**< gM */
    uint8_t g_c; /**< gC */
    uint8_t g_l; /**< gL */
    int32_t g_z; /**< gZ */
    /* readout window, sensor columns and rows */
    int32_t roi_top_left_x;
    int32_t roi_bottom_right_x;
    int32_t roi_top_left_y;
    int32_t roi_bottom_right_y;
    /* image geometry of the processing unit */
    int32_t width;           /**< pixels, as last given to pruSetSize */
    int32_t height;          /**< rows per half, as last given to pruSetSize */
    int32_t n_cols;          /**< width / col_reduction */
    int32_t n_rows_per_half; /**< height / row_reduction */
    int32_t n_halves;        /**< halves read out */
    int32_t col_reduction;   /**< [1] */
    int32_t row_reduction;   /**< [1] */
    int32_t n_dcs;           /**< DCS planes per frame (2 in FLIM mode) */
    int32_t min_amplitude;   /**< raw amplitude units */
    const vexa_frame *image; /**< last pruSetImage argument; borrowed, not owned */
    uint8_t image_new;       /**< set by pruSetImage */
    /* calculation switches; the distance calculation itself reads none of them */
    int32_t calc_pi_delay;
    int32_t calc_dual_mgx;
    int32_t calc_pn;
    int32_t calc_hdr;
    /* offsets, phase units */
    int32_t offset_phase;
    int32_t default_offset_phase;
    int32_t default_offset_enabled; /**< [1] */
    int32_t adc_overflow_min;
    int32_t adc_overflow_max;
    int32_t adc_overflow_enabled;
    /* last frame header temperatures */
    int16_t sensor_temp_dC; /**< tenths of a degree Celsius */
    uint16_t ib_temp_dC;    /**< illumination board, tenths of a degree Celsius */
} epc_config;

/** The core's configuration. EPC-serial. */
VEXA_API extern epc_config g_epc_config;

/** The camera on which the core does all its register and parameter traffic; set by
 *  epc_adapter_init, cleared by epc_adapter_uninit and by a failed start. Null: no camera
 *  (register calls then fail). EPC-serial. */
VEXA_API extern vexa_device *g_zq_dev;

/** External-modulation flag [0]: 1 when the camera's firmware version text begins with "2.0".
 *  Selects calibration set 0 (else 1) and start-up modulation frequency mode 0 (else 2).
 *  Written through epcSetExtModEnable. EPC-serial. */
VEXA_API extern uint8_t g_epc_ext_mod;

/** The EPC driver's lens parameters, shared by all EPC cameras: built-in defaults for
 *  320 x 240 until the lens-undistortion filter reloads "lens_param.txt" from the path
 *  prefix. EPC-serial. */
VEXA_API extern vexa_lens_param g_epc_lens_param;

/* ------------------------------------------------------------------------------------------
 * EPC driver operations. These are the functions behind g_vexa_driver_op_epc; the library
 * reaches them through the table and an application normally does too. EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Driver set-up for a camera being opened (slot init): allocates the driver state into
 *  drv->priv, stores dev in drv->dev, builds the undistortion map from g_epc_lens_param,
 *  derives g_epc_ext_mod from the firmware version text (third '-'-field of dev->product)
 *  and starts the core with epc_adapter_init.
 *  drv: the EPC driver entry. dev: the camera being opened, product and version read.
 *  Returns non-zero on success; 0 on failure, with drv->priv null and nothing left behind.
 *  EPC-serial. */
VEXA_API int32_t epc_init(vexa_driver *drv, vexa_device *dev);

/** Describes one delivered frame (slot frame_get_info): marks the frame valid, hands its
 *  header temperatures to the core, runs the periodic temperature report (every 90 s at
 *  most, when the monitor is on), tells the core the geometry (raw width, raw height / 2)
 *  and fills info. A raw width or height of 0 is reported as 320 or 240.
 *  info: cleared, then filled (frame_size bytes, format, index, width and height in
 *  pixels, pixel_bytes = frame_size / width / height). raw: the deframer's header fields.
 *  Returns 1; 0 with info all zero when the format is not EPC_FRAME_FMT_CALIB_DATA and the
 *  length is not a whole multiple of width x height. Runs inside the capture calls. EPC-serial. */
VEXA_API int32_t epc_frame_get_info(vexa_driver *drv, vexa_frame_meta *info,
                                    const zq_raw_frame_info *raw);

/** Decodes one raw frame into floats (slot frame_decode), applying the driver's minimum
 *  amplitude, automatic integration time, DCS consistency check, HDR row-pair merge and
 *  lens undistortion as switched on by the filters.
 *  dst: output, dst_bytes its capacity in bytes. kind: VEXA_DECODE_DISTANCE (metres, status
 *  pixels 65.3 / 65.5) or VEXA_DECODE_GRAY (raw amplitude units). src: the raw frame of
 *  little-endian 16-bit samples, src_len bytes. info: the frame's information; its
 *  frame_size also bounds the bytes used.
 *  Returns the bytes written (width x height x 4), or -1 (unsupported format or kind,
 *  calibration-data frame, sizes that do not fit, or a frame dropped by the DCS check) with
 *  dst untouched. Failed or inconsistent frames clear the driver's frame-valid flag.
 *  EPC-serial. */
VEXA_API int32_t epc_frame_decode(vexa_driver *drv, float *dst, int32_t dst_bytes, int32_t kind,
                                  const uint8_t *src, uint32_t src_len,
                                  const vexa_frame_meta *info);

/** Lens parameters for an image of width x height pixels (slot lens_param_get):
 *  g_epc_lens_param with cx, fx divided by img_w / width and cy, fy by img_h / height.
 *  drv: not consulted. out: filled on success; img_w, img_h become width, height.
 *  Returns 1, or 0 with out untouched when width or height does not divide the calibrated
 *  size (0 included). EPC-serial. */
VEXA_API int32_t epc_lens_param_get(vexa_driver *drv, vexa_lens_param *out, int32_t width,
                                    int32_t height);

/** Sets the frame-valid flag of the EPC driver bound to g_zq_dev; nothing while g_zq_dev is
 *  null or has no driver state. flag: 0 or 1. EPC-serial. */
VEXA_API void epc_adapater_set_frame_valid(uint8_t flag);

/** Returns the frame-valid flag of the EPC driver bound to g_zq_dev: 1 after each delivered
 *  frame, 0 after a failed or dropped decode; 1 while g_zq_dev is null. EPC-serial. */
VEXA_API uint8_t epc_adapater_get_frame_valid(void);

/* ------------------------------------------------------------------------------------------
 * Core start and end
 * ---------------------------------------------------------------------------------------- */

/** Starts the core on dev: sets g_zq_dev, reads the chip identity (VEXA_PARAM_CHIP_INFO),
 *  runs configInit(EPC_DEV_ADDR) and applies the start-up settings (default offset phase
 *  -6600, ABS and ADC-overflow detection on, frequency mode 0 or 2 by g_epc_ext_mod,
 *  minimum amplitude 30, readout window x 4..323 y 6..125, hysteresis 20).
 *  dev null: stand-alone start that starts the library and opens the first camera itself,
 *  without sensor configuration.
 *  Returns non-zero on success; 0 when the chip identity cannot be read (g_zq_dev cleared,
 *  "Get chip info failed" on standard output) or no camera opens. EPC-serial. */
VEXA_API int32_t epc_adapter_init(vexa_device *dev);

/** Ends the core: closes a stand-alone camera and the library if epc_adapter_init opened
 *  them, and clears g_zq_dev. The configuration and tables stay. EPC-serial. */
VEXA_API void epc_adapter_uninit(void);

/** Sets g_epc_ext_mod. flag: 0 or 1. EPC-serial. */
VEXA_API void epcSetExtModEnable(uint8_t flag);

/** Returns g_epc_ext_mod. EPC-serial. */
VEXA_API uint8_t epcgetExtModEnable(void);

/* ------------------------------------------------------------------------------------------
 * Sensor configuration. Register failures are printed by i2c and otherwise ignored: the
 * setters go on with whatever was read. address is the sensor device address (EPC_DEV_ADDR);
 * it is range-checked by i2c only. All EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Initialises the sensor and the core: demodulation delay, DLL bypass, trimming constants,
 *  modulation frequency table from registers 129/130, processing unit, grayscale gain and
 *  offset file, DRNU parameter file and distance images of the current calibration set
 *  (DRNU and temperature correction on only if the images load), arctangent table.
 *  Returns 0. EPC-serial. */
VEXA_API int32_t configInit(int32_t address);

/** Sets the fixed calculation parameters (speed of light / 2, temperature coefficients,
 *  DRNU constants) and logs them. Returns 0. EPC-serial. */
VEXA_API int32_t configLoadParameters(void);

/** Selects modulation frequency mode 0..6 (other values act as 2): programs the clock
 *  divider (registers 133, 128), stores mode and frequency, and re-sends the integration
 *  time or HDR counters as the current mode requires. EPC-serial. */
VEXA_API void configSetModulationFrequency(int32_t mode, int32_t address);

/** Returns the modulation frequency, kHz (logged when the print level is above 0). EPC-serial. */
VEXA_API int32_t configGetModulationFrequency(int32_t address);

/** Returns the modulation frequency mode, 0..6. EPC-serial. */
VEXA_API int32_t configGetModFreqMode(void);

/** Returns the number of modulation frequencies, always EPC_MOD_FREQ_COUNT. EPC-serial. */
VEXA_API int32_t configGetModFreqCount(void);

/** Sets the 3D integration time, microseconds; sends it to the camera in mode 1, or the
 *  HDR counters when HDR is on. Returns 0, or -1 (nothing changed) above
 *  EPC_INTG_TIME_MAX_US. EPC-serial. */
VEXA_API int32_t configSetIntegrationTime3D(uint32_t time_us);

/** Returns the 3D integration time, microseconds. EPC-serial. */
VEXA_API uint32_t configGetIntegrationTime3D(void);

/** Encodes the 3D and 3D-HDR integration times into the sensor's multiplier and counter
 *  registers (160, 162, 158) from the current modulation clock. EPC-serial. */
VEXA_API void configSetIntegrationTimesHDR(void);

/** Switches ABS on (flag 1) or off (flag 0) in registers 34, 37, 40, 43 and records it.
 *  EPC-serial. */
VEXA_API void configEnableABS(int32_t flag, int32_t address);

/** Switches HDR on (flag non-zero) or off: programs registers 148, 34, 37, 40, 43, 146, sets
 *  the HDR calculation switch and the integration time counters. Returns the flag as 0 or 1.
 *  EPC-serial. */
VEXA_API int32_t configEnableHDR(int32_t flag, int32_t address);

/** Stores the sensor device address used by the core's register calls. EPC-serial. */
VEXA_API void configSetDeviceAddress(int32_t address);

/** Returns the stored sensor device address. EPC-serial. */
VEXA_API int32_t configGetDeviceAddress(void);

/** Stores the part type and recomputes chip_type (part_version + part_type x 10).
 *  EPC-serial. */
VEXA_API void configSetPartType(int32_t part_type);

/** Returns the part type. EPC-serial. */
VEXA_API int32_t configGetPartType(void);

/** Stores the part version and recomputes chip_type. EPC-serial. */
VEXA_API void configSetPartVersion(int32_t part_version);

/** Stores the IC version. EPC-serial. */
VEXA_API void configSetIcVersion(int32_t ic_version);

/** Returns the IC version. EPC-serial. */
VEXA_API int32_t configGetIcVersion(void);

/** Stores the wafer id (part of the calibration file names). EPC-serial. */
VEXA_API void configSetWaferID(uint16_t wafer_id);

/** Returns the wafer id. EPC-serial. */
VEXA_API uint16_t configGetWaferID(void);

/** Stores the chip id (part of the calibration file names). EPC-serial. */
VEXA_API void configSetChipID(uint16_t chip_id);

/** Returns the chip id. EPC-serial. */
VEXA_API uint16_t configGetChipID(void);

/** Returns non-zero when the sensor runs in FLIM mode (never on the library's paths).
 *  EPC-serial. */
VEXA_API int32_t configIsFLIM(void);

/** Logs the whole configuration at level DBG. EPC-serial. */
VEXA_API void printChipParam(void);

/** Selects modulation frequency mode 0..6 and re-derives the DRNU offsets for it.
 *  Returns 0, or -1 without any register access for a mode outside 0..6. EPC-serial. */
VEXA_API int32_t apiSetModulationFrequency(int32_t mode, int32_t address);

/** Switches ABS on (1) or off (0) through configEnableABS. EPC-serial. */
VEXA_API void apiEnableABS(int32_t flag, int32_t address);

/** Switches the ADC-overflow detection flag on (1) or off (0). EPC-serial. */
VEXA_API void apiEnableAdcOverflow(int32_t flag);

/** Switches the default offset on (non-zero) or off through calibrationEnableDefaultOffset.
 *  EPC-serial. */
VEXA_API void apiEnableDefaultOffset(int32_t flag);

/* ------------------------------------------------------------------------------------------
 * Readout window and processing unit geometry. All EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Sets the readout window, sensor columns x0..x1 and rows y0..y1 of one half (inclusive).
 *  Requires x0 even, x1 odd, 0 <= x0 <= x1, 5 <= x1 <= 327; y0 even, y1 odd,
 *  0 <= y0 <= y1 <= 125, y1 >= 1; at least 6 x column reduction columns and 2 x row
 *  reduction rows. Then readOutSetROI and pruSetSize(x1-x0+1, y1-y0+1).
 *  Returns 0, or -1 with a message on standard output and no register access. EPC-serial. */
VEXA_API int32_t apiSetROI(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t address);

/** Stores the window and writes it to register 150 (x0 and x1 as two bytes each, high byte
 *  first, then y0 and y1 as one byte each). No argument check. EPC-serial. */
VEXA_API void readOutSetROI(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t address);

/** Returns the first column of the readout window. EPC-serial. */
VEXA_API int32_t readOutGetTopLeftX(void);

/** Returns the last column of the readout window. EPC-serial. */
VEXA_API int32_t readOutGetBottomRightX(void);

/** Returns the first row of the readout window. EPC-serial. */
VEXA_API int32_t readOutGetTopLeftY(void);

/** Resets the processing unit: 320 columns, 120 rows per half, 2 halves, no image, 4 DCS
 *  (2 in FLIM mode). EPC-serial. */
VEXA_API void pruInit(void);

/** Sets the processing geometry: width pixels per row and rows per half (0 allowed);
 *  columns = width / column reduction, rows per half = rows / row reduction. The EPC driver
 *  calls it for every delivered frame. EPC-serial. */
VEXA_API void pruSetSize(int32_t width, int32_t rows);

/** Records the decode's image description (frame information and raw sample pointer) and
 *  flags a new image. The pointer is stored, not copied; nothing dereferences it after the
 *  decode returns. EPC-serial. */
VEXA_API void pruSetImage(const vexa_frame *image);

/** Returns the columns of the processed image (width / column reduction). EPC-serial. */
VEXA_API int32_t pruGetNCols(void);

/** Returns the rows per sensor half (rows / row reduction). EPC-serial. */
VEXA_API int32_t pruGetNRowsPerHalf(void);

/** Returns the number of sensor halves read out (2). EPC-serial. */
VEXA_API int32_t pruGetNumberOfHalves(void);

/** Returns the column reduction factor (1: none). EPC-serial. */
VEXA_API int32_t pruGetColReduction(void);

/** Returns the row reduction factor (1: none). EPC-serial. */
VEXA_API int32_t pruGetRowReduction(void);

/** Stores the minimum amplitude, raw units, without touching the hysteresis (see
 *  apiSetMinAmplitude). EPC-serial. */
VEXA_API void pruSetMinAmplitude(int32_t min_amplitude);

/** Returns the stored minimum amplitude, raw units. EPC-serial. */
VEXA_API int32_t pruGetMinAmplitude(void);

/* ------------------------------------------------------------------------------------------
 * Frame header temperatures and calculation switches. All EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Stores the frame header's two temperature words, tenths of a degree Celsius:
 *  words[0] the sensor temperature (read as signed), words[1] the illumination board.
 *  EPC-serial. */
VEXA_API void temperatureSetTemperatureByFrameHeader(const uint16_t *words);

/** Returns the last sensor temperature, tenths of a degree Celsius. EPC-serial. */
VEXA_API int16_t temperatureGetTemperatureByFrameHeader(void);

/** Returns the last illumination-board temperature, tenths of a degree Celsius. EPC-serial. */
VEXA_API uint16_t temperatureGetIbTemperatureByFrameHeader(void);

/** Sets the pi-delay calculation switch (0 or 1); the decode sets it per frame format.
 *  EPC-serial. */
VEXA_API void calculationEnablePiDelay(int32_t flag);

/** Sets the dual-MGX calculation switch (0 or 1); the decode sets it per frame format.
 *  EPC-serial. */
VEXA_API void calculationEnableDualMGX(int32_t flag);

/** Sets the PN calculation switch (0 or 1); the decode sets it per frame format.
 *  EPC-serial. */
VEXA_API void calculationEnablePN(int32_t flag);

/** Sets the HDR calculation switch (0 or 1) without touching the sensor; configEnableHDR
 *  sets it together with the registers. EPC-serial. */
VEXA_API void calculationEnableHDR(int32_t flag);

/** Returns the HDR calculation switch; the decode skips the automatic integration time
 *  while it is on. EPC-serial. */
VEXA_API int32_t calculationIsHDR(void);

/** Returns the dual-MGX calculation switch. EPC-serial. */
VEXA_API int32_t calculationIsDualMGX(void);

/* ------------------------------------------------------------------------------------------
 * Register access
 * ---------------------------------------------------------------------------------------- */

/** Sensor register access, carried as register batches on g_zq_dev (register space 1), one
 *  byte per register. address: sensor device address, below 128. operation: 'r' read, 'w'
 *  write, 's' sensor reset, 'd' device list (buffer gets 32, 255), 'l' reload (no effect).
 *  first_register: below 256. count: registers (bytes at *buffer). buffer: pointer to the
 *  pointer to the byte buffer read into or written from.
 *  Returns 0, or -1 on a range error, an unknown operation or a failed transfer. All
 *  messages go to standard output. EPC-serial. */
VEXA_API int32_t i2c(uint32_t address, char operation, uint32_t first_register, uint32_t count,
                     uint8_t **buffer);

/* ------------------------------------------------------------------------------------------
 * Distance and amplitude calculation. All EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Converts one DCS frame into distances or amplitudes, reordering the two interleaved
 *  sensor halves into image rows, marking unusable pixels with the status codes and, when
 *  DRNU correction is on, correcting every distance with the pixel's DRNU table and the
 *  temperature drift.
 *  mode: an epc_calc_mode. out: pruGetNRowsPerHalf() x pruGetNumberOfHalves() x pruGetNCols()
 *  elements, uint16_t for modes 0 and 1, float for 2 and 3 (metres in mode 2); never more
 *  than n, so an out of n elements always suffices. src: 4 x n samples, plane after plane
 *  (DCS0..DCS3), host byte order, 2-byte aligned; only the low 12 bits count. n: samples
 *  per plane.
 *  Returns n. Returns -1 and writes nothing when the geometry does not fit (no columns or
 *  rows, an odd row count, more pixels than n or than EPC_READOUT_PIXELS), for a null
 *  pointer, n <= 0, an unknown mode, or a distance mode without a modulation frequency.
 *  Distance modes update the hysteresis states. EPC-serial. */
VEXA_API int32_t calcDefPiDelayGetDataSorted_opt(int32_t mode, void *out, const uint16_t *src,
                                                 int32_t n);

/** Distances in metres (mode EPC_CALC_DIST_M) with n = width x height. Returns n, or -1 as
 *  calcDefPiDelayGetDataSorted_opt (also for a width or height of 0 or less). EPC-serial. */
VEXA_API int32_t _epc_DCSxn_raw2dist(float *out, const uint16_t *src, int32_t width,
                                     int32_t height);

/** Builds the arctangent table (EPC_ATAN2_LUT_SIZE entries). Returns 0. EPC-serial. */
VEXA_API int32_t atan2lut_Init(void);

/** Angle of the vector (x, y) in phase units, 0 .. EPC_PHASE_PERIOD-1 (0 along +x, 7500
 *  along +y). Uses the table of atan2lut_Init; |x| and |y| below 2^19. EPC-serial. */
VEXA_API int32_t atan2_lut(int32_t y, int32_t x);

/** Amplitude hysteresis of one readout pixel. index: readout index, below
 *  EPC_READOUT_PIXELS. amplitude_sq: squared amplitude. Returns 1 (valid) at or above the
 *  upper threshold, 0 (invalid) below the lower one, the pixel's previous state between.
 *  EPC-serial. */
VEXA_API int32_t hysteresisUpdate(int32_t index, uint32_t amplitude_sq);

/** Sets the thresholds to min_amplitude^2 and (min_amplitude - hysteresis)^2 (raw units) and
 *  clears every pixel state to invalid. EPC-serial. */
VEXA_API void hysteresisSetThresholds(int32_t min_amplitude, int32_t hysteresis);

/** Sets the thresholds for a new minimum amplitude with the stored hysteresis and clears every
 *  pixel state. EPC-serial. */
VEXA_API void hysteresisUpdateThresholds(int32_t min_amplitude);

/** Stores the minimum amplitude (raw units) and re-derives the hysteresis thresholds, clearing
 *  every pixel state. Returns min_amplitude. EPC-serial. */
VEXA_API int32_t apiSetMinAmplitude(int32_t min_amplitude);

/** Returns the stored minimum amplitude, raw units. EPC-serial. */
VEXA_API int32_t apiGetMinAmplitude(void);

/** Sets the hysteresis (raw amplitude units) below the stored minimum amplitude and clears
 *  every pixel state. EPC-serial. */
VEXA_API void apiSetHysteresis(int32_t hysteresis);

/* ------------------------------------------------------------------------------------------
 * DRNU tables and temperature compensation. Calibration files live in the path prefix
 * (vexa_path_get). A set argument of 0 selects set 0, any other value set 1. All EPC-serial.
 * ---------------------------------------------------------------------------------------- */

/** Writes the distance-images file name of a calibration set ("qrm_ex_images_drnu_W%03i_C%03i"
 *  with "_20.bin" for set 0, "_10.bin" for set 1) into buffer, at least EPC_CALIB_NAME_BYTES
 *  bytes. Returns set. EPC-serial. */
VEXA_API int32_t calibrationGetDistanceImagesName(char *buffer, int32_t set);

/** Writes the DRNU parameter file name of a calibration set ("qrm_ex_drnu_param_W%03i_C%03i"
 *  with the same suffixes) into buffer, at least EPC_CALIB_NAME_BYTES bytes. Returns set.
 *  EPC-serial. */
VEXA_API int32_t calibrationGetParamName(char *buffer, int32_t set);

/** Returns 0 when the distance-images file of the set can be opened, -1 otherwise. EPC-serial. */
VEXA_API int32_t calibrationDataFileCheck(int32_t set);

/** Loads the DRNU parameter file of the set chosen by the current frequency mode (set 1 for
 *  mode 2, else 0) into both parameter slots, or the defaults when it is missing; makes the
 *  slot active and derives the default offset phase. Returns 0. EPC-serial. */
VEXA_API int32_t calibrationLoadDRNU_LUT(void);

/** Loads the distance-images file of a set into its DRNU table and bound tables.
 *  Returns 0, or -1 when the file is missing or short. Ends the process with status -3 if
 *  the read buffer cannot be allocated. EPC-serial. */
VEXA_API int32_t calibrationLoadDistanceImages(int32_t set);

/** Sets the DRNU correction switch (2 on, 0 off), writes registers 113..115 with 0 and
 *  register 174 with 4 (DRNU on) or 1, and re-derives the offset phases from the current
 *  frequency (0 when off). EPC-serial. */
VEXA_API void calculationSetEnableDRNU(int32_t value);

/** Returns the DRNU correction switch: 2 on, 0 off. EPC-serial. */
VEXA_API int32_t calculationGetEnableDRNU(void);

/** Sets the temperature correction switch (1 on, 0 off) and writes registers 113..115 and
 *  174 as calculationSetEnableDRNU does. EPC-serial. */
VEXA_API void calculationSetEnableTemperature(int32_t value);

/** Returns the temperature correction switch: 1 on, 0 off. EPC-serial. */
VEXA_API int32_t calculationGetEnableTemperature(void);

/** After a modulation frequency change: while DRNU is on, activates the parameter slot of
 *  the new mode and re-derives the offset phases. EPC-serial. */
VEXA_API void calibrationUpdateFrequency(void);

/** Default offset: flag non-zero sets the offset phase to the default offset phase and sets
 *  the default-offset flag; 0 clears the flag. While the flag is set the calculation adds
 *  885000 / (range in cm) instead of offset phase + DRNU offset. EPC-serial. */
VEXA_API void calibrationEnableDefaultOffset(int32_t flag);

/** Returns the default-offset flag (1 after start-up). EPC-serial. */
VEXA_API int32_t calibrationIsDefaultEnabled(void);

/** Sets the offset phase, phase units. EPC-serial. */
VEXA_API void calibrationSetOffsetPhase(int32_t value);

/** Returns the offset phase, phase units. EPC-serial. */
VEXA_API int32_t calibrationGetOffsetPhase(void);

/** Sets the default offset phase, phase units (-6600 at start-up). EPC-serial. */
VEXA_API void calibrationSetDefaultOffsetPhase(int32_t value);

/** Returns the active DRNU offset of the parameter file, phase units. EPC-serial. */
VEXA_API int32_t calibrationGetOffsetDRNU(void);

/** Returns the number of calibration distances N of the loaded tables,
 *  1 .. EPC_DRNU_MAX_DISTANCES. EPC-serial. */
VEXA_API int32_t calibrateGetNumDistances(void);

/** Sets the number of calibration distances, 1 .. EPC_DRNU_MAX_DISTANCES. EPC-serial. */
VEXA_API void calibrateSetNumDistances(int32_t count);

/** Returns the active calibration step between two calibration distances, millimetres.
 *  EPC-serial. */
VEXA_API double calibrateGetStepCalMM(void);

/** Returns the active sensor temperature at calibration, tenths of a degree Celsius.
 *  EPC-serial. */
VEXA_API int32_t calibrateGetTempCalib(void);

/** Returns the active illumination-board temperature at calibration, tenths of a degree
 *  Celsius. EPC-serial. */
VEXA_API int32_t calibrateGetIbTempCalib(void);

/** Returns the sensor temperature coefficient, millimetres per tenth of a degree Celsius
 *  above the calibration temperature (one value for part types 4 and 5, one for all
 *  others; 1.7 for part type 2). EPC-serial. */
VEXA_API double calibrateGetTempCoef(int32_t part_type);

/** Sets the sensor temperature coefficient of part_type's group, millimetres per tenth of a
 *  degree Celsius. EPC-serial. */
VEXA_API void calibrateSetTempCoef(double value, int32_t part_type);

/** Returns the illumination-board temperature coefficient, millimetres per tenth of a
 *  degree Celsius (0.33765 for part type 2). EPC-serial. */
VEXA_API double calibrateGetIbTempCoef(int32_t part_type);

/** Sets the illumination-board temperature coefficient of part_type's group, millimetres per
 *  tenth of a degree Celsius. EPC-serial. */
VEXA_API void calibrateSetIbTempCoef(double value, int32_t part_type);

/** Returns the speed of light / 2, metres per second (149896229.0 after
 *  configLoadParameters). EPC-serial. */
VEXA_API double calibrateGetSpeedOfLightDiv2(void);

/** Sets the speed of light / 2, metres per second. EPC-serial. */
VEXA_API void calibrateSetSpeedOfLightDiv2(double value);

/** Sets the calibration image width, pixels (EPC_CALIB_IMG_W after configInit); width x
 *  height must not exceed EPC_READOUT_PIXELS. EPC-serial. */
VEXA_API void calibrateSetWidth(int32_t width);

/** Sets the calibration image height, pixels (EPC_CALIB_IMG_H after configInit).
 *  EPC-serial. */
VEXA_API void calibrateSetHeight(int32_t height);

VEXA_END_DECLS

#endif /* VEXA_EPC_H */
