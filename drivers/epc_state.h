// SPDX-License-Identifier: Apache-2.0
// The EPC driver's private state per bound camera, its process-wide clock, and the
// operations its source files share (set-up, decode, calibration retrieval, filters).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_log.h>
#include <vexa/vexa_undistort.h>

namespace vexa::epc_drv {

inline constexpr int32_t kNameBytes = 256;  // one calibration file name, NUL included

// Allocated zero-filled by epc_init and pointed to by the driver entry's priv; released by
// the driver's uninit. EPC-serial: the decode, the filter switches and frame_get_info run in
// application threads one after another. frame_valid is the exception: frame_get_info sets
// it inside the capture calls while another application thread may be decoding, so it is an
// atomic word.
struct epc_state {
    zq_calib_len_map len_map;  // first member; built from g_epc_lens_param
    uint8_t calib_sel;         // calibration set selector of the calibration filter; 2 at open
    int32_t min_amp;           // raw amplitude units, applied before each decode
    uint16_t sat_ratio;        // automatic integration time: bad-sample threshold, per mille
    uint16_t sync_val;         // sent with VEXA_PARAM_17 by the DCS check
    uint16_t temp_mon_val;     // stored by the temperature-monitor filter, read by nothing
    uint16_t t_sensor;         // last frame's sensor temperature, tenths of a degree Celsius
    uint16_t t_ib;             // last frame's illumination board, tenths of a degree Celsius
    std::atomic<uint8_t> frame_valid;
    uint8_t calib_on;
    uint8_t lens_on;
    uint8_t min_amp_on;
    uint8_t auto_intg_on;
    uint8_t sync_on;
    uint8_t sync_flag;
    uint8_t temp_mon_on;
    uint8_t hdr_on;
    // File names (no path prefix) of calibration sets 0 and 1; filled by calib_load.
    char drnu_images_name[EPC_CALIB_SET_COUNT][kNameBytes];
    char drnu_param_name[EPC_CALIB_SET_COUNT][kNameBytes];
};

// The driver's state behind an entry, or null: an entry whose epc_init failed (or never ran)
// has none, and every operation then fails cleanly instead of touching one.
inline epc_state *state_of(const vexa_driver *drv) noexcept {
    return drv == nullptr ? nullptr : static_cast<epc_state *>(drv->priv);
}

// Time of day behind the driver's process-wide timestamps (temperature monitor, automatic
// integration time, DCS-check re-sends). vexa_gettimeofday unless a test installs its own
// clock; set it only while no EPC operation runs.
using time_of_day_fn = int32_t (*)(vexa_timeval *tv, void *zone);
extern time_of_day_fn g_time_of_day;

inline vexa_timeval now() noexcept {
    vexa_timeval tv{};
    g_time_of_day(&tv, nullptr);
    return tv;
}

// Operations behind g_vexa_driver_op_epc that have no public declaration.
void epc_release(vexa_driver *drv);
int32_t calib_reinit(vexa_driver *drv, void *data, int32_t len, int32_t mode);
int32_t calib_load(vexa_driver *drv, void *data, int32_t len, int32_t mode);
int32_t filter_enable(vexa_driver *drv, int32_t filter_id, void *param, int32_t param_size);
int32_t filter_disable(vexa_driver *drv, int32_t filter_id);

// Completes status from the configuration that ran last (tables loaded or not, distances,
// the parameter file's presence; a missing reason becomes FILES_UNREADABLE), stores it as
// the calibration state of the entry's camera and logs the WRN of an uncalibrated one under
// the name who. status carries set, paths, found, downloaded and the retrieval's reason.
// EPC-serial, application thread.
void report_calib_status(vexa_driver *drv, vexa_calib_status status, const char *who);

// HDR row-pair merge of the decode on 16-bit phase or amplitude images of width x height
// (only the whole rows inside `bytes` of src and dst): both rows of every pair (2k, 2k+1)
// get one value, a last row without a partner is copied. Exposed for tests.
void hdr_merge_rows(uint16_t *dst, const uint16_t *src, size_t bytes, uint32_t width,
                    uint32_t height) noexcept;

}  // namespace vexa::epc_drv
