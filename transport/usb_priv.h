// SPDX-License-Identifier: Apache-2.0
// The USB transport's private record of one open camera and the declarations its source
// files share (connection, command protocol, capture transfers).
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <vexa/vexa_ll.h>

inline constexpr int kUsbXferCount = 16;       // capture transfers kept queued
inline constexpr int kUsbXferBytes = 153600;   // bytes of one capture transfer
inline constexpr uint8_t kUsbEpStream = 0x81;  // bulk IN endpoint of the image stream
inline constexpr unsigned kUsbCmdTimeout_ms = 1000;

// Request codes of the command groups on endpoint 0.
inline constexpr uint8_t kReqStatus = 0xB0;
inline constexpr uint8_t kReqDevice = 0xC0;  // device control and parameters
inline constexpr uint8_t kReqStream = 0xC2;  // registers and image streaming

// Created with the first open of a record and freed by close (or by the open that could not
// use it). Threads: the application thread that opens, commands, starts/stops capture and
// closes; the camera's event thread, which runs every completion callback.
struct usb_ll_dev_priv {
    libusb_context *ctx;                   // this camera's own libusb context
    libusb_device_handle *handle;          // null while no camera is open on the record
    libusb_transfer *xfer[kUsbXferCount];  // capture transfers, reused by every capture
    uint8_t *xfer_buf[kUsbXferCount];      // kUsbXferBytes each
    // 1 forbids resubmitting capture transfers. Written by start/stop (application thread)
    // and by abort (either thread); read on the event thread after every delivery.
    std::atomic<uint8_t> cap_stop;
    // Written by start before the first submission, read only on the event thread after.
    vexa_ll_cap_cb cap_cb;
    void *cap_cb_arg;
    pthread_t evt_thread;
    // Non-zero asks the event thread to end. Also libusb's completion word for its event
    // wait, which reads it as a plain int under its own lock.
    std::atomic<int32_t> evt_stop;
    bool evt_running;  // evt_thread was created and not yet joined (application thread)
    // Command transfers whose completion callback has yet to run: close waits for them so
    // that no callback is lost with the event thread (the callback releases their memory).
    std::atomic<int32_t> cmd_in_flight;
    // 1 while capture transfer i is submitted and its last delivery has not finished. Set by
    // start, cleared on the event thread; start and close wait for it before reusing or
    // freeing the transfer.
    std::atomic<uint8_t> xfer_queued[kUsbXferCount];
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int) &&
                  alignof(std::atomic<int32_t>) == alignof(int),
              "evt_stop is handed to libusb as an int completion word");

inline usb_ll_dev_priv *usb_priv(vexa_ll_dev *dev) {
    return dev != nullptr ? static_cast<usb_ll_dev_priv *>(dev->priv) : nullptr;
}

// Connection (usb_conn.cpp).
vexa_ll_dev *usb_ll_dev_open(vexa_ll_dev *dev);
vexa_ll_dev *usb_ll_dev_open_by_fd(vexa_ll_dev *dev);
void usb_ll_dev_close(vexa_ll_dev *dev);
int32_t usb_ll_dev_list(vexa_ll_dev *list, int32_t capacity);
uint8_t usb_ll_dev_reset(vexa_ll_dev *dev, uint8_t target);

// Command protocol (usb_cmd.cpp).
uint8_t usb_ll_exe_cmd(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value,
                       uint8_t *data, uint16_t len, uint32_t timeout_ms);
uint8_t usb_ll_check_last_cmd(vexa_ll_dev *dev, uint8_t request, uint8_t value);
// A command that carries (dir 1) or fetches (dir 0) exactly len bytes with the usual 1000 ms
// transfer time-out, followed by the status check for it. True when both succeed.
bool usb_cmd_checked(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint8_t value, uint8_t *data,
                     uint16_t len);
uint8_t usb_ll_reg_write(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                         const uint32_t *values, uint16_t count);
uint8_t usb_ll_reg_read(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                        uint16_t count);
uint8_t usb_ll_param_set(vexa_ll_dev *dev, const uint8_t *items, int32_t count);
uint8_t usb_ll_param_get(vexa_ll_dev *dev, uint8_t *items, int32_t count);

// Capture transfers (usb_cap.cpp).
void usb_ll_cap_abort(vexa_ll_dev *dev);
uint8_t usb_ll_cap_start(vexa_ll_dev *dev, uint32_t start_arg, vexa_ll_cap_cb cb, void *cb_arg);
uint8_t usb_ll_cap_stop(vexa_ll_dev *dev);
// Waits up to limit_ms for every capture transfer's last delivery; true when all are idle.
bool usb_wait_xfers_idle(usb_ll_dev_priv *priv, int limit_ms);
// Close, once its drain limit has passed: ends the capture transfers still in flight by
// cancelling them without resubmission, so that libusb completes each one (a transfer freed
// in flight leaves libusb's per-transfer URB array behind; closing the handle only detaches
// it). The event thread must run. True when all had their last delivery within limit_ms.
bool usb_cap_end_in_flight(usb_ll_dev_priv *priv, int limit_ms);

namespace vexa {

// How long the status check keeps asking while the camera answers busy (0xFE) before it
// gives up: long enough for a flash erase. Tests shorten it.
extern std::atomic<uint32_t> g_usb_busy_limit_ms;

// Time-out of each capture transfer (6000 ms): a camera that sends nothing for that long
// counts as one time-out. Tests shorten it.
extern std::atomic<uint32_t> g_usb_cap_timeout_ms;

// How long close waits for the completions of transfers still in flight (1000 ms) before it
// ends the capture transfers that are left. Tests shorten it.
extern std::atomic<uint32_t> g_usb_close_drain_ms;

}  // namespace vexa
