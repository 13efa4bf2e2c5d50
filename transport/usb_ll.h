// SPDX-License-Identifier: Apache-2.0
// Internal declarations of the USB transport shared between its source files.
#pragma once

#include <atomic>
#include <cstdint>

#include <vexa/vexa_ll.h>

// libusb log level (0 none .. 4 debug) applied to every libusb context created from now on;
// an open camera keeps the level its context was created with. Written by set_debug on an
// application thread, read at open.
extern std::atomic<uint32_t> g_usb_debug_level;

uint8_t usb_ll_init();
void usb_ll_uninit();
void usb_ll_set_debug(uint32_t level);
