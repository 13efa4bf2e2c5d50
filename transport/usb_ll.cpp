// SPDX-License-Identifier: Apache-2.0
// The USB transport's operation table ll_op_usb and its process-wide operations (start, end,
// libusb verbosity).
#include "transport/usb_ll.h"

#include "transport/usb_priv.h"

std::atomic<uint32_t> g_usb_debug_level{0};

// A libusb context is created per camera at open, so there is nothing to set up here.
uint8_t usb_ll_init() {
    return 1;
}

void usb_ll_uninit() {}

void usb_ll_set_debug(uint32_t level) {
    // Library scale 0 trace .. 4 error, 5 silent onto libusb's 4 debug .. 1 error, 0 none.
    static constexpr uint32_t kUsbLevel[5] = {4, 4, 3, 2, 1};
    const uint32_t usb_level = level < 5 ? kUsbLevel[level] : 0;
    g_usb_debug_level.store(usb_level, std::memory_order_relaxed);
}

extern "C" {

const vexa_ll_op ll_op_usb = {
    .init = usb_ll_init,
    .uninit = usb_ll_uninit,
    .set_debug = usb_ll_set_debug,
    .dev_open = usb_ll_dev_open,
    .dev_open_by_fd = usb_ll_dev_open_by_fd,
    .dev_close = usb_ll_dev_close,
    .dev_list = usb_ll_dev_list,
    .exe_cmd = usb_ll_exe_cmd,
    .check_last_cmd = usb_ll_check_last_cmd,
    .cap_abort = usb_ll_cap_abort,
    .cap_start = usb_ll_cap_start,
    .cap_stop = usb_ll_cap_stop,
    .dev_reset = usb_ll_dev_reset,
    .reg_write = usb_ll_reg_write,
    .reg_read = usb_ll_reg_read,
    .param_set = usb_ll_param_set,
    .param_get = usb_ll_param_get,
};

}  // extern "C"
