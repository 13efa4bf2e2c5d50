// The USB transport's operation table ll_op_usb and its process-wide operations (start, end,
// libusb verbosity).
#include "transport/usb_ll.h"

std::atomic<uint32_t> g_usb_debug_level{0};

// A libusb context is created per camera at open, so there is nothing to set up here.
uint8_t usb_ll_init(void) {
    return 1;
}

void usb_ll_uninit(void) {}

void usb_ll_set_debug(uint32_t level) {
    // Library scale 0 trace .. 4 error, 5 silent onto libusb's 4 debug .. 1 error, 0 none.
    static constexpr uint32_t k_usb_level[5] = {4, 4, 3, 2, 1};
    const uint32_t usb_level = level < 5 ? k_usb_level[level] : 0;
    g_usb_debug_level.store(usb_level, std::memory_order_relaxed);
}

extern "C" {

const vexa_ll_op ll_op_usb = {
    .init = usb_ll_init,
    .uninit = usb_ll_uninit,
    .set_debug = usb_ll_set_debug,
    // The connection (dev_open .. dev_list), command (exe_cmd, check_last_cmd, dev_reset,
    // reg_*, param_*) and capture (cap_*) slots are filled by the USB transport.
    .dev_open = nullptr,
    .dev_open_by_fd = nullptr,
    .dev_close = nullptr,
    .dev_list = nullptr,
    .exe_cmd = nullptr,
    .check_last_cmd = nullptr,
    .cap_abort = nullptr,
    .cap_start = nullptr,
    .cap_stop = nullptr,
    .dev_reset = nullptr,
    .reg_write = nullptr,
    .reg_read = nullptr,
    .param_set = nullptr,
    .param_get = nullptr,
};

}  // extern "C"
