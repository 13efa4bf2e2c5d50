// SPDX-License-Identifier: Apache-2.0
// The seam between the generic usbfs emulation (usbfs_device) and a device's firmware model:
// what the emulation asks of the model, and what the model may ask of its port.
#pragma once

#include <cstdint>
#include <span>

namespace vexa_sim {

// Standard 8-byte USB setup packet, fields in host byte order.
struct usb_setup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;  ///< bytes of the data stage
};

// A model's answer to one transfer.
struct usb_reply {
    enum class kind : uint8_t {
        done,     ///< the transfer completes now with `bytes` bytes
        pending,  ///< no answer yet (see usb_device_model::bulk_in and ::control)
        error     ///< the transfer completes now with status -`error`
    };
    kind what = kind::done;
    int32_t bytes = 0;  ///< done: bytes transferred; pending: bytes already placed (bulk only)
    int32_t error = 0;  ///< positive errno for kind::error, e.g. EPIPE (stall), EPROTO

    static usb_reply ok(int32_t n) { return {kind::done, n, 0}; }
    static usb_reply wait(int32_t partial = 0) { return {kind::pending, partial, 0}; }
    static usb_reply fail(int32_t err) { return {kind::error, 0, err}; }
};

// What a model may call on the device that presents it. Every call is thread safe and may be
// made from inside a model callback (the emulation's lock is recursive) or from any thread the
// model runs itself, as long as the model holds none of its own locks while calling.
class usb_port {
public:
    // Offers every pending IN transfer to the model again (new data became available).
    virtual void pump() = 0;
    // Halts an endpoint from the device side: its pending and future transfers fail with
    // EPIPE until the host clears the halt.
    virtual void halt(uint8_t ep) = 0;
    // The device disappears from the bus: pending transfers complete with ESHUTDOWN (libusb:
    // no device), later requests fail with ENODEV, sysfs entry and device node go away. Safe
    // from inside a callback; the removal itself may complete a moment later.
    virtual void unplug() = 0;

protected:
    ~usb_port() = default;
};

// A device's firmware as the usbfs emulation sees it. Callbacks run on umockdev's worker
// thread (or on the thread that called usb_port::pump) with the emulation's lock held, one
// at a time per device; they must not block.
class usb_device_model {
public:
    virtual ~usb_device_model() = default;

    // Called once when the device is created, before any transfer; `port` stays valid until
    // the device is destroyed (detach(nullptr) is called then).
    virtual void attach(usb_port *port) = 0;

    // A class or vendor control request (the emulation answers the standard ones itself).
    // IN (request_type bit 7 set): write up to setup.length bytes into data and return
    // ok(count); fewer bytes make a short reply. OUT: data holds setup.length bytes; return
    // ok(setup.length). fail(EPIPE) stalls the request. wait() leaves the transfer unanswered
    // until the host cancels it (libusb time-out or cancel): a control transfer that never
    // completes.
    virtual usb_reply control(const usb_setup &setup, std::span<uint8_t> data) = 0;

    // A bulk or interrupt IN transfer on `ep` with room for buf.size() bytes. ok(n) completes
    // it with n bytes (n < size: a short packet ended it). wait(0): no data yet, the transfer
    // stays queued and is offered again at the next pump(). wait(n > 0): n bytes are in buf
    // but the transfer will not complete; it is not offered again and, when the host cancels
    // it (its time-out), completes with those n bytes. fail(EPIPE) halts the endpoint (this
    // and all queued transfers fail until the host clears the halt); other errors complete
    // just this transfer with that status.
    virtual usb_reply bulk_in(uint8_t ep, std::span<uint8_t> buf) = 0;

    // The host cleared a halt on `ep` (CLEAR_HALT or CLEAR_FEATURE(ENDPOINT_HALT)).
    virtual void halt_cleared(uint8_t /*ep*/) {}
};

}  // namespace vexa_sim
