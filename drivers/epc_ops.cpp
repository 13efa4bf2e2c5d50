// SPDX-License-Identifier: Apache-2.0
// Operation table of the epc635/epc660-family chip driver (entries "E1", "E2", "E3").
#include <cstdint>

#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include "drivers/driver_table.h"
#include "drivers/epc_state.h"

extern "C" {

// Slots 11..15 stay empty.
const vexa_driver_op g_vexa_driver_op_epc = {
    .init = epc_init,
    .uninit = vexa::epc_drv::epc_release,
    .frame_get_info = epc_frame_get_info,
    .frame_decode = epc_frame_decode,
    .lens_param_get = epc_lens_param_get,
    .reserved_a = vexa::drv_reserved_a,
    .calib_reinit = vexa::epc_drv::calib_reinit,
    .calib_load = vexa::epc_drv::calib_load,
    .reserved_b = vexa::drv_reserved_b,
    .filter_enable = vexa::epc_drv::filter_enable,
    .filter_disable = vexa::epc_drv::filter_disable,
    .unused = {},
};

}  // extern "C"
