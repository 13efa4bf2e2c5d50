// SPDX-License-Identifier: Apache-2.0
// USB connection management: recognising cameras on the buses, opening one into its own
// libusb context with a claimed interface and an event thread, closing it, and the device
// reset, whose USB-interface target closes the camera and reopens it at the same bus and port.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vexa/vexa_access.h>
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/open_denial.h"
#include "transport/usb_ll.h"
#include "transport/usb_priv.h"
#include "vexa_udev.h"
#include "vexa_usb_ids.h"

namespace vexa {

std::atomic<uint32_t> g_usb_close_drain_ms{1000};

}  // namespace vexa

namespace {

constexpr int kEvtWait_us = 200000;        // one event wait of the event thread
constexpr int kReopenAttempts = 15;        // USB-interface reset: reopen tries ...
constexpr unsigned kReopenPause_ms = 200;  // ... this far apart
constexpr int kEndWait_ms = 5000;          // close: how long cancelled capture transfers may take
constexpr uint8_t kValReset = 0;           // device command value of a reset
constexpr uint8_t kResetIfTarget = 3;      // the reset target that is the USB interface

bool _is_camera(const libusb_device_descriptor &desc) noexcept {
    return desc.idVendor == VEXA_USB_VENDOR_ID && desc.idProduct == VEXA_USB_PRODUCT_ID;
}

usb_ll_dev_priv *_usb_ll_dev_priv_alloc() {
    auto *priv = new (std::nothrow) usb_ll_dev_priv{};
    if (priv == nullptr) {
        ZQ_ERR("[%s] malloc failed\n", "_usb_ll_dev_priv_alloc");
        std::exit(-2);
    }
    for (int i = 0; i < kUsbXferCount; ++i) {
        priv->xfer[i] = libusb_alloc_transfer(0);
        priv->xfer_buf[i] = static_cast<uint8_t *>(std::malloc(kUsbXferBytes));
        if (priv->xfer[i] == nullptr || priv->xfer_buf[i] == nullptr) {
            ZQ_ERR("[%s] malloc failed!\n", "_usb_ll_dev_priv_alloc");
            std::exit(-1);
        }
    }
    return priv;
}

// Everything the record owns goes. The event thread must have ended. Idle transfers go
// first: libusb reaches their context through the handle they were last filled with, so
// they must be freed while that handle is still open. A transfer still in flight (not even
// its cancellation came back in time) may only be freed once closing the handle has detached
// it, which leaves libusb's URB array of it behind: the last resort.
void _usb_ll_dev_priv_free(vexa_ll_dev *dev) {
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr) return;
    for (int i = 0; i < kUsbXferCount; ++i) {
        if (priv->xfer_queued[i].load(std::memory_order_acquire) != 0) continue;
        libusb_free_transfer(priv->xfer[i]);
        priv->xfer[i] = nullptr;
    }
    if (priv->handle != nullptr) {
        // Whichever of the two was claimed; releasing the other fails harmlessly.
        libusb_release_interface(priv->handle, 0);
        libusb_release_interface(priv->handle, 1);
        libusb_close(priv->handle);
        priv->handle = nullptr;
    }
    for (libusb_transfer *&t : priv->xfer) {
        libusb_free_transfer(t);
        t = nullptr;
    }
    if (priv->ctx != nullptr) libusb_exit(priv->ctx);
    for (uint8_t *&buf : priv->xfer_buf) {
        std::free(buf);
        buf = nullptr;
    }
    delete priv;
    dev->priv = nullptr;
}

void _ll_event_loop(usb_ll_dev_priv *priv) {
    ZQ_TRC("[%s] Enter ll event loop...\n", "_ll_event_loop");
    // libusb reads the completion word as a plain int under its own event lock.
    int *completed = reinterpret_cast<int *>(&priv->evt_stop);
    for (;;) {
        timeval tv{0, kEvtWait_us};
        const int r = libusb_handle_events_timeout_completed(priv->ctx, &tv, completed);
        if (r >= 0) {
            if (priv->evt_stop.load(std::memory_order_acquire) != 0) break;
            continue;
        }
        ZQ_ERR("[%s] libusb reports error: %s\n", "_ll_event_loop", libusb_error_name(r));
        if (r == LIBUSB_ERROR_INTERRUPTED) {
            ZQ_WRN("[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", "_ll_event_loop");
            break;
        }
        if (r == LIBUSB_ERROR_TIMEOUT) {
            ZQ_WRN("[%s] libusb_handle_events timeout \n", "_ll_event_loop");
            break;
        }
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_OVERFLOW) {
            if (priv->evt_stop.load(std::memory_order_acquire) != 0) break;
            continue;
        }
        break;
    }
    ZQ_TRC("[%s] Exit ll event loop...\n", "_ll_event_loop");
}

void *_usb_ll_evt_thread(void *arg) {
    auto *dev = static_cast<vexa_ll_dev *>(arg);
    ZQ_DBG("[%s] enter\n", "_usb_ll_evt_thread");
    _ll_event_loop(usb_priv(dev));
    ZQ_DBG("[%s] exit\n", "_usb_ll_evt_thread");
    return nullptr;
}

// Waits (bounded) until every submitted transfer has had its completion callback, while the
// event thread still runs: a transfer still in flight when the handle closes would never
// see its callback, and command contexts are released by their callback.
void _wait_in_flight(usb_ll_dev_priv *priv) {
    const int drain_ms =
        static_cast<int>(vexa::g_usb_close_drain_ms.load(std::memory_order_relaxed));
    const bool xfers_idle = usb_wait_xfers_idle(priv, drain_ms);
    for (int waited_ms = 0; waited_ms < drain_ms; ++waited_ms) {
        if (priv->cmd_in_flight.load(std::memory_order_acquire) == 0) break;
        usleep(1000);
    }
    if (!xfers_idle || priv->cmd_in_flight.load(std::memory_order_acquire) != 0)
        ZQ_WRN("[%s] transfers still in flight at close\n", "usb_ll_dev_close");
    // Capture transfers are not left to the close of the handle, which would only detach
    // them: freed in flight, each would leave libusb's URB array behind. Cancelled, they come
    // back from a camera that hangs or still streams, and a vanished camera's late ones get
    // more time.
    if (!xfers_idle) usb_cap_end_in_flight(priv, kEndWait_ms);
}

// The device descriptor of list entry `i`; false (logged under `who`) when unreadable.
bool _read_desc(libusb_device *udev, ssize_t i, const char *who, libusb_device_descriptor &desc) {
    desc = libusb_device_descriptor{};
    if (libusb_get_device_descriptor(udev, &desc) == 0) return true;
    ZQ_ERR("[%s]   Failed to get device desc of device %d\n", who, static_cast<int>(i));
    return false;
}

void _take_place(vexa_ll_dev *dev, libusb_device *udev) {
    dev->located = 1;
    dev->fd = 0;
    dev->port = libusb_get_port_number(udev);
    dev->bus = libusb_get_bus_number(udev);
    dev->addr = libusb_get_device_address(udev);
    dev->speed = static_cast<uint8_t>(libusb_get_device_speed(udev));
}

// The first directory udev reads rules from that holds ours, or null.
const char *_installed_rules_dir() {
    static constexpr const char *kUdevDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    for (const char *dir : kUdevDirs) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/%s", dir, VEXA_UDEV_RULES_NAME);
        if (access(path, F_OK) == 0) return dir;
    }
    return nullptr;
}

// libusb found the camera at bus/addr but may not open its node (the node's mode and group
// keep this user out). The advice goes to the log and to the thread's note that
// vexa_dev_open_denied reads. udev sets a node's group and mode only when the camera is
// plugged in, so rules installed while it was plugged take effect at the next plug-in.
void _report_no_access(int bus, int addr) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, addr);
    char advice[VEXA_ACCESS_ADVICE_BYTES];
    if (const char *dir = _installed_rules_dir(); dir != nullptr) {
        std::snprintf(advice, sizeof advice,
                      "no permission to open %s: %s is installed in %s/, so replug the camera, "
                      "or add the user to group plugdev",
                      node, VEXA_UDEV_RULES_NAME, dir);
    } else if (VEXA_UDEV_RULES_INSTALL_DIR_READ != 0) {
        std::snprintf(advice, sizeof advice,
                      "no permission to open %s: install the shipped %s in %s/ and replug the "
                      "camera, or add the user to group plugdev",
                      node, VEXA_UDEV_RULES_NAME, VEXA_UDEV_RULES_INSTALL_DIR);
    } else {
        // udev does not read rules below an install prefix such as /usr/local.
        std::snprintf(advice, sizeof advice,
                      "no permission to open %s: copy the shipped %s from %s/ to "
                      "/etc/udev/rules.d/ and replug the camera, or add the user to group "
                      "plugdev",
                      node, VEXA_UDEV_RULES_NAME, VEXA_UDEV_RULES_INSTALL_DIR);
    }
    ZQ_ERR("[%s] %s\n", "usb_ll_dev_open", advice);
    vexa::open_denial_set(advice);
}

// Scans the device list for the camera the record wants (located) or for any camera, and
// opens it into priv->handle. Returns true when a camera was opened.
bool _scan_and_open(vexa_ll_dev *dev, usb_ll_dev_priv *priv, libusb_device **list, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device *udev = list[i];
        libusb_device_descriptor desc;
        if (!_read_desc(udev, i, "usb_ll_dev_open", desc)) continue;
        const int speed = libusb_get_device_speed(udev);
        const int port = libusb_get_port_number(udev);
        const int bus = libusb_get_bus_number(udev);
        const int addr = libusb_get_device_address(udev);
        if (dev->located == 1) {
            ZQ_TRC("[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", "usb_ll_dev_open",
                   static_cast<int>(i), desc.idVendor, desc.idProduct, speed, port, bus, addr);
            // The address is not compared: it changes whenever the camera re-enumerates.
            if (!_is_camera(desc) || static_cast<uint8_t>(bus) != dev->bus ||
                static_cast<uint8_t>(port) != dev->port)
                continue;
            ZQ_DBG("[%s] open vexa device @ %03d:%03d:%03d\n", "usb_ll_dev_open", dev->port,
                   dev->bus, dev->addr);
            const int r = libusb_open(udev, &priv->handle);
            if (r == 0) {
                _take_place(dev, udev);  // same bus and port; address and speed may be new
                return true;
            }
            priv->handle = nullptr;
            ZQ_WRN("[%s] failed to open this device: %s\n", "usb_ll_dev_open",
                   libusb_error_name(r));
            if (r == LIBUSB_ERROR_ACCESS) _report_no_access(bus, addr);
            continue;
        }
        if (!_is_camera(desc)) continue;
        ZQ_DBG("[%s] found vexa device (speed=%d) @ %03d:%03d:%03d\n", "usb_ll_dev_open", speed,
               port, bus, addr);
        if (speed < LIBUSB_SPEED_HIGH)
            ZQ_WRN("[%s] found vexa device not in HS mode (speed=%d) @ %03d:%03d:%03d\n",
                   "usb_ll_dev_open", speed, port, bus, addr);
        const int r = libusb_open(udev, &priv->handle);
        if (r == 0) {
            _take_place(dev, udev);
            return true;
        }
        priv->handle = nullptr;
        ZQ_WRN("[%s]   failed to open this device: %s, try next ...\n", "usb_ll_dev_open",
               libusb_error_name(r));
        if (r == LIBUSB_ERROR_ACCESS) _report_no_access(bus, addr);
    }
    return false;
}

}  // namespace

int32_t usb_ll_dev_list(vexa_ll_dev *list, int32_t capacity) {
    if (list == nullptr || capacity <= 0) return 0;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 0;
    std::memset(list, 0, sizeof(vexa_ll_dev) * static_cast<size_t>(capacity));

    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) {
        ZQ_ERR("[%s]   enum usb device failed: %d \n", "usb_ll_dev_list", static_cast<int>(n));
        libusb_exit(ctx);
        return 0;
    }
    ZQ_DBG("[%s] probe vexa device (max=%d) in %d usb device\n", "usb_ll_dev_list", capacity,
           static_cast<int>(n));

    int32_t found = 0;
    for (ssize_t i = 0; i < n && found < capacity; ++i) {
        libusb_device *udev = devs[i];
        libusb_device_descriptor desc;
        if (!_read_desc(udev, i, "usb_ll_dev_list", desc)) continue;
        ZQ_TRC("[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", "usb_ll_dev_list", static_cast<int>(i),
               desc.idVendor, desc.idProduct, libusb_get_port_number(udev),
               libusb_get_bus_number(udev), libusb_get_device_address(udev));
        if (!_is_camera(desc)) continue;
        vexa_ll_dev &e = list[found];
        e = vexa_ll_dev{};
        _take_place(&e, udev);
        e.ops = &ll_op_usb;
        ZQ_DBG("[%s]   VEXA device (speed=%d) found @ %03d:%03d:%03d, %p\n", "usb_ll_dev_list",
               e.speed, e.port, e.bus, e.addr, static_cast<void *>(&e));
        ++found;
    }
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return found;
}

vexa_ll_dev *usb_ll_dev_open(vexa_ll_dev *dev) {
    vexa::open_denial_clear();
    if (dev == nullptr || dev->fd != 0) return nullptr;
    if (dev->priv == nullptr) dev->priv = _usb_ll_dev_priv_alloc();
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv->handle != nullptr) return nullptr;  // already open on this record

    if (priv->ctx == nullptr) {
        ZQ_DBG("[%s]  create usb context\n", "_usb_ll_dev_open");
        const int r = libusb_init(&priv->ctx);
        if (r != 0) {
            ZQ_ERR("[%s]  create usb context failed: %s\n", "_usb_ll_dev_open",
                   libusb_error_name(r));
            priv->ctx = nullptr;
            _usb_ll_dev_priv_free(dev);
            return nullptr;
        }
        libusb_set_option(priv->ctx, LIBUSB_OPTION_LOG_LEVEL,
                          static_cast<int>(g_usb_debug_level.load(std::memory_order_relaxed)));
    }

    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(priv->ctx, &devs);
    if (n < 0) {
        ZQ_ERR("[%s]   enum libusb device failed: %d \n", "usb_ll_dev_open", static_cast<int>(n));
        _usb_ll_dev_priv_free(dev);
        return nullptr;
    }
    ZQ_TRC("[%s]   %d usb device found \n", "usb_ll_dev_open", static_cast<int>(n));
    const bool opened = _scan_and_open(dev, priv, devs, n);
    libusb_free_device_list(devs, 1);
    if (!opened) {
        // Nothing keeps a context and 2.4 MB of transfer buffers alive for a record that may
        // be dropped now; the next attempt creates them again.
        _usb_ll_dev_priv_free(dev);
        return nullptr;
    }

    dev->fd = 0;
    int r = libusb_set_configuration(priv->handle, 1);
    if (r != 0) {
        ZQ_ERR("[%s] libusb_set_configuration failed: %s\n", "usb_ll_dev_open",
               libusb_error_name(r));
        _usb_ll_dev_priv_free(dev);
        return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(priv->handle, 1);
    r = libusb_claim_interface(priv->handle, 0);
    if (r != 0) {
        r = libusb_claim_interface(priv->handle, 1);
        if (r != 0) {
            ZQ_ERR("[%s] libusb_claim_interface failed: %s\n", "usb_ll_dev_open",
                   libusb_error_name(r));
            _usb_ll_dev_priv_free(dev);
            return nullptr;
        }
    }

    priv->evt_stop.store(0, std::memory_order_release);
    if (pthread_create(&priv->evt_thread, nullptr, _usb_ll_evt_thread, dev) != 0) {
        ZQ_ERR("[%s]  create evt thread failed\n", "usb_ll_dev_open");
        _usb_ll_dev_priv_free(dev);
        return nullptr;
    }
    priv->evt_running = true;
    dev->ops = &ll_op_usb;
    vexa::open_denial_clear();  // another camera refused, but this one opened
    return dev;
}

// The open creates the private record itself when the record has none (allocating it here
// first would leave it behind on a record the open refuses).
vexa_ll_dev *usb_ll_dev_open_by_fd(vexa_ll_dev *dev) {
    return usb_ll_dev_open(dev);
}

void usb_ll_dev_close(vexa_ll_dev *dev) {
    if (dev == nullptr || dev->fd != 0) return;
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr || priv->ctx == nullptr || priv->handle == nullptr) {
        ZQ_WRN("[%s] device no need to closed!\n", "usb_ll_dev_close");
        return;
    }
    if (priv->evt_running) {
        _wait_in_flight(priv);
        if (priv->evt_stop.load(std::memory_order_acquire) == 0) {
            ZQ_DBG("[%s] stop evt thread...\n", "usb_ll_dev_close");
            priv->evt_stop.store(1, std::memory_order_release);
            // Ends the current event wait now instead of at its 200 ms time-out.
            libusb_interrupt_event_handler(priv->ctx);
        }
        pthread_join(priv->evt_thread, nullptr);
        priv->evt_running = false;
    }
    _usb_ll_dev_priv_free(dev);
}

namespace {

uint8_t _reset_usb_if(vexa_ll_dev *dev) {
    ZQ_TRC("[%s] Reset usb if (timeout = %d ms) ...\n", "usb_ll_dev_reset",
           kReopenAttempts * static_cast<int>(kReopenPause_ms));
    // The camera drops off the bus on this command, so neither its transfer result nor a
    // status reply can be expected.
    uint8_t word[4];
    vexa::le::put_u32(word, 0, kResetIfTarget);
    usb_ll_exe_cmd(dev, 1, kReqDevice, kValReset, word, sizeof word, kUsbCmdTimeout_ms);
    usb_ll_dev_close(dev);
    for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
        usleep(kReopenPause_ms * 1000);
        if (usb_ll_dev_open(dev) != nullptr) {
            ZQ_TRC("[%s] Reset usb if end. \n", "usb_ll_dev_reset");
            return 1;
        }
    }
    ZQ_WRN("[%s] reopen device failed!\n", "usb_ll_dev_reset");
    ZQ_TRC("[%s] Reset usb if end. \n", "usb_ll_dev_reset");
    return 0;
}

}  // namespace

uint8_t usb_ll_dev_reset(vexa_ll_dev *dev, uint8_t target) {
    ZQ_TRC("[%s] rest device (target=%d)\n", "usb_ll_dev_reset", target);
    if (target == kResetIfTarget) return _reset_usb_if(dev);
    uint8_t word[4];
    vexa::le::put_u32(word, 0, target);
    return usb_cmd_checked(dev, 1, kReqDevice, kValReset, word, sizeof word) ? 1 : 0;
}
