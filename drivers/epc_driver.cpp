// SPDX-License-Identifier: Apache-2.0
// EPC driver set-up and release, the description of every delivered frame with its periodic
// temperature report, the calibration re-run slot and the frame-valid accessors.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "core/le_bytes.h"
#include "core/log.h"
#include "drivers/epc_state.h"
#include "epc/epc_core.h"

namespace vexa::epc_drv {

time_of_day_fn g_time_of_day = vexa_gettimeofday;

namespace {

constexpr uint8_t kInitialCalibSel = 2;
constexpr uint16_t kInitialTempMonVal = 75;
// The report comes at most every 90 s: whole seconds since the last one must exceed this.
constexpr int64_t kMonitorQuietSec = 89;
constexpr int32_t kCalibReinitMode = 2;

// Process-wide: survives close and reopen. Zero means "never reported", so the first frame
// after process start always reports.
vexa_timeval g_last_report{};

// A parameter read for the report; the value is logged whatever the read's outcome, as the
// camera's answer (or the zeroed area) stands.
vexa_param_entry _read_param(uint32_t id) {
    vexa_param_entry e{};
    e.param_id = id;
    vexa_param_batch_get(g_zq_dev, &e, 1);
    return e;
}

void epc_temperature_moniter(const epc_state &st) {
    const vexa_timeval tv = now();
    const int64_t interval = int64_t{tv.tv_sec} - g_last_report.tv_sec;
    if (interval <= kMonitorQuietSec) return;
    const vexa_param_entry fps = _read_param(VEXA_PARAM_FRAME_RATE);
    ZQ_DBG("[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f, FPS:%d\n", "epc_temperature_moniter",
           static_cast<int32_t>(interval), st.t_ib / 10.0, static_cast<int16_t>(st.t_sensor) / 10.0,
           static_cast<int32_t>(vexa::le::get_u32(fps.param_val, 0)));
    const vexa_param_entry intg = _read_param(VEXA_PARAM_INTG_TIME);
    ZQ_DBG("[%s] intg_time:%d us\n", "epc_temperature_moniter",
           static_cast<int32_t>(vexa::le::get_u16(intg.param_val, 0)));
    g_last_report = tv;
}

void _free_state(vexa_driver *drv, epc_state *st) {
    zq_calib_len_uninit_map(&st->len_map);
    delete st;
    drv->priv = nullptr;
}

}  // namespace

void epc_release(vexa_driver *drv) {
    if (drv == nullptr) return;
    epc_state *st = state_of(drv);
    if (st != nullptr) {
        // The core serves the camera this entry was set up for; another camera's start
        // must not be ended here.
        if (g_zq_dev == drv->dev) epc_adapter_uninit();
        _free_state(drv, st);
    }
    drv->dev = nullptr;
}

int32_t calib_reinit(vexa_driver *drv, void *, int32_t len, int32_t mode) {
    if (state_of(drv) == nullptr) return -1;
    if (mode != kCalibReinitMode) return len;
    vexa::epc::configure_camera();
    // The files were loaded again: what the open found and retrieved stands, whether the
    // tables are in force is new.
    vexa_calib_status status{};
    if (vexa_dev_get_calib_status(drv->dev, &status) == 1)
        report_calib_status(drv, status, "calib_reinit");
    return len;
}

}  // namespace vexa::epc_drv

using vexa::epc_drv::epc_state;
using vexa::epc_drv::state_of;

extern "C" {

int32_t epc_init(vexa_driver *drv, vexa_device *dev) {
    if (drv == nullptr || dev == nullptr) return 0;
    drv->dev = dev;
    auto *st = new (std::nothrow) epc_state{};
    if (st == nullptr) return 0;
    drv->priv = st;

    zq_calib_len_init_map(&st->len_map, &g_epc_lens_param);

    st->calib_sel = vexa::epc_drv::kInitialCalibSel;
    st->min_amp_on = 1;
    st->min_amp = 0;
    st->sat_ratio = 0;
    st->temp_mon_on = 1;
    st->temp_mon_val = vexa::epc_drv::kInitialTempMonVal;

    char version_text[17] = {};
    if (std::sscanf(dev->product, "%*16[^-]-%*16[^-]-%16[^-]", version_text) != 1) {
        vexa::epc_drv::_free_state(drv, st);
        return 0;
    }
    epcSetExtModEnable(std::strncmp(version_text, "2.0", 3) == 0 ? 1 : 0);
    ZQ_DBG("[%s] FW_VER:%d\n", "epc_init", dev->version[1]);

    const int32_t rc = epc_adapter_init(dev);
    if (rc != 0) return rc;
    ZQ_ERR("[%s] epc_adapter_init failed!\n", "epc_init");
    vexa::epc_drv::_free_state(drv, st);
    return 0;
}

int32_t epc_frame_get_info(vexa_driver *drv, vexa_frame_meta *info, const zq_raw_frame_info *raw) {
    epc_state *st = state_of(drv);
    if (st == nullptr || info == nullptr || raw == nullptr) return 0;
    st->frame_valid.store(1, std::memory_order_relaxed);

    const uint16_t temps[2] = {static_cast<uint16_t>(raw->sensor_temp), raw->ib_temp};
    temperatureSetTemperatureByFrameHeader(temps);
    st->t_sensor = temps[0];
    st->t_ib = temps[1];
    if (st->temp_mon_on != 0)
        vexa::epc_drv::epc_temperature_moniter(*st);
    else
        ZQ_TRC("[%s] Temp monitor not enable\n", "epc_frame_get_info");

    *info = vexa_frame_meta{};
    const uint32_t w = raw->width != 0 ? raw->width : EPC_FRAME_DEFAULT_W;
    const uint32_t h = raw->height != 0 ? raw->height : EPC_FRAME_DEFAULT_H;
    // The core works on two half-images of the size the frame is described with: a header
    // without geometry stands for the default 320 x 240, and telling the core 0 x 0 would
    // leave such frames undecodable.
    pruSetSize(static_cast<int32_t>(w), static_cast<int32_t>(h / 2));
    ZQ_TRC("[%s] frame: fmt=%d, sz=%d, wxh = %dx%d\n", "epc_frame_get_info", raw->frfmt,
           static_cast<int32_t>(raw->frlen), static_cast<int32_t>(w), static_cast<int32_t>(h));
    const uint64_t px = uint64_t{w} * h;
    if (raw->frfmt != EPC_FRAME_FMT_CALIB_DATA && raw->frlen % px != 0) return 0;

    info->frame_size = raw->frlen;
    info->frame_format = raw->frfmt;
    info->frame_idx = raw->fridx;
    info->width = w;
    info->height = h;
    info->pixel_bytes = static_cast<uint8_t>(raw->frlen / w / h);
    return 1;
}

void epc_adapater_set_frame_valid(uint8_t flag) {
    if (g_zq_dev == nullptr) return;
    epc_state *st = state_of(vexa_dev_get_drv(g_zq_dev));
    if (st != nullptr) st->frame_valid.store(flag, std::memory_order_relaxed);
}

uint8_t epc_adapater_get_frame_valid(void) {
    if (g_zq_dev == nullptr) return 1;
    const epc_state *st = state_of(vexa_dev_get_drv(g_zq_dev));
    return st != nullptr ? st->frame_valid.load(std::memory_order_relaxed) : 1;
}

}  // extern "C"
