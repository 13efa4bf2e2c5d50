// Operation table of the epc635/epc660-family chip driver (entries "E1", "E2", "E3").
#include <cstdint>

#include "drivers/driver_table.h"
#include "vexa_driver.h"

extern "C" {

// init, uninit, frame_get_info, frame_decode, lens_param_get, calib_reinit, calib_load,
// filter_enable and filter_disable are filled in by the EPC driver's own sources; until
// they exist those slots are null. Slots 11..15 stay empty.
const vexa_driver_op g_vexa_driver_op_epc = {
    .init = nullptr,
    .uninit = nullptr,
    .frame_get_info = nullptr,
    .frame_decode = nullptr,
    .lens_param_get = nullptr,
    .reserved_a = vexa::drv_reserved_a,
    .calib_reinit = nullptr,
    .calib_load = nullptr,
    .reserved_b = vexa::drv_reserved_b,
    .filter_enable = nullptr,
    .filter_disable = nullptr,
    .unused = {},
};

}  // extern "C"
