// SPDX-License-Identifier: Apache-2.0
// The EPC driver's filter switches: the settings they keep in the driver state and their
// side effects on the lens parameters, the correction switches and the sensor's HDR mode.
#include <cstdint>
#include <cstring>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "core/filter_args.h"
#include "core/log.h"
#include "drivers/epc_state.h"
#include "drivers/lens.h"

namespace vexa::epc_drv {

namespace {

// Arguments as the application handed them, read byte-wise (param need not be aligned).
// filter_enable has checked that param holds the bytes read.
int32_t _arg_i32(const void *param) {
    int32_t v = 0;
    std::memcpy(&v, param, sizeof v);
    return v;
}

uint16_t _arg_u16(const void *param) {
    uint16_t v = 0;
    std::memcpy(&v, param, sizeof v);
    return v;
}

uint8_t _arg_u8(const void *param) {
    return *static_cast<const uint8_t *>(param);
}

// An argument the filter would read past (or through a null param) is refused. A
// param_size of 0 or less states no size: the argument is then taken to have the form the
// filter reads, as the application promised by passing it.
bool _arg_fits(int32_t filter_id, const void *param, int32_t param_size) {
    const int32_t need = vexa::filter_arg_bytes(filter_id);
    if (need == 0) return true;
    if (param == nullptr) {
        ZQ_ERR("[%s] filter %d reads a %d-byte argument: param is null\n", "vexa_filter_enable",
               filter_id, need);
        return false;
    }
    if (param_size > 0 && param_size < need) {
        ZQ_ERR("[%s] filter %d reads a %d-byte argument: param_size is %d\n", "vexa_filter_enable",
               filter_id, need, param_size);
        return false;
    }
    return true;
}

// Ids without a filter are accepted without effect, which the application is told.
int32_t _no_filter(const char *who, int32_t filter_id) {
    ZQ_WRN("[%s] no filter %d: accepted without effect\n", who, filter_id);
    return 1;
}

// Selector 0 or 1 is taken; anything else is answered by writing 1 back into the caller's
// byte while the stored selector (2 after open, which examines set 1) stays in use.
int32_t _enable_calib(epc_state &st, void *param) {
    st.calib_on = 1;
    const uint8_t sel = _arg_u8(param);
    if (sel == 0 || sel == 1)
        st.calib_sel = sel;
    else
        *static_cast<uint8_t *>(param) = 1;
    if (calibrationDataFileCheck(st.calib_sel) != 0) return 0;
    calculationSetEnableDRNU(2);
    calculationSetEnableTemperature(1);
    return 1;
}

}  // namespace

int32_t filter_enable(vexa_driver *drv, int32_t filter_id, void *param, int32_t param_size) {
    epc_state *st = state_of(drv);
    if (st == nullptr) return 0;
    if (!_arg_fits(filter_id, param, param_size)) return 0;
    switch (filter_id) {
        case VEXA_FILTER_LENS_UNDISTORT:
            st->lens_on = 1;
            _zq_update_len_param(drv->dev);
            zq_calib_len_init_map(&st->len_map, &g_epc_lens_param);
            return 1;
        case VEXA_FILTER_CALIB:
            return _enable_calib(*st, param);
        case VEXA_FILTER_MIN_AMP:
            st->min_amp_on = 1;
            st->min_amp = _arg_i32(param);
            return 1;
        case VEXA_FILTER_AUTO_INTG:
            st->auto_intg_on = 1;
            st->sat_ratio = _arg_u16(param);
            return 1;
        case VEXA_FILTER_DCS_CHECK:
            st->sync_on = 1;
            st->sync_val = _arg_u16(param);
            // The flag is the argument's first byte in memory, its low byte.
            st->sync_flag = _arg_u8(param) != 0 ? 1 : 0;
            return 1;
        case VEXA_FILTER_TEMP_MONITOR:
            st->temp_mon_on = 1;
            st->temp_mon_val = _arg_u16(param);
            return 1;
        case VEXA_FILTER_HDR:
            st->hdr_on = 1;
            configEnableHDR(1, configGetDeviceAddress());
            return 1;
        default:
            return _no_filter("vexa_filter_enable", filter_id);  // ids 2, 3 and unknown ones
    }
}

int32_t filter_disable(vexa_driver *drv, int32_t filter_id) {
    epc_state *st = state_of(drv);
    if (st == nullptr) return 0;
    switch (filter_id) {
        case VEXA_FILTER_LENS_UNDISTORT:
            st->lens_on = 0;  // map and lens parameters stay for the next enable
            return 1;
        case VEXA_FILTER_CALIB:
            st->calib_on = 0;
            calculationSetEnableDRNU(0);
            calculationSetEnableTemperature(0);
            return 1;
        case VEXA_FILTER_MIN_AMP:
            st->min_amp_on = 0;
            return 1;
        case VEXA_FILTER_AUTO_INTG:
            st->auto_intg_on = 0;
            st->sat_ratio = 0;
            return 1;
        case VEXA_FILTER_DCS_CHECK:
            st->sync_on = 0;
            return 1;
        case VEXA_FILTER_TEMP_MONITOR:
            st->temp_mon_on = 0;
            return 1;
        case VEXA_FILTER_HDR:
            st->hdr_on = 0;
            configEnableHDR(0, configGetDeviceAddress());
            return 1;
        default:
            return _no_filter("vexa_filter_disable", filter_id);
    }
}

}  // namespace vexa::epc_drv
