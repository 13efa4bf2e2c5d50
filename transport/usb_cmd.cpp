// SPDX-License-Identifier: Apache-2.0
// The USB command protocol: one control transfer per command on endpoint 0, the status
// request that asks the camera about its last command, and the register and parameter
// commands built on the two.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "core/le_bytes.h"
#include "core/log.h"
#include "transport/cmd_limits.h"
#include "transport/usb_priv.h"

namespace vexa {

std::atomic<uint32_t> g_usb_busy_limit_ms{60000};

}  // namespace vexa

namespace {

constexpr int kSetupBytes = 8;
constexpr int kStatusBytes = 63;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr int kHostWaitTicks = 100;  // the host waits 100 x 10 ms for a completion,
constexpr auto kHostWaitTick = std::chrono::milliseconds(10);  // whatever the transfer's
                                                               // own time-out is
constexpr int kRegBlockHdr = 7;                                // target, first register, byte count
constexpr int kRegReadChunk = 16;                              // registers per read exchange
constexpr int kParamGetChunk = 3;                              // items per parameter read exchange
constexpr uint8_t kValParamSet = 3, kValParamGet = 4;
constexpr uint8_t kValRegWrite = 0, kValRegRead = 1;

// One command transfer, shared by the calling thread and the completion callback on the
// event thread. Whoever drops the last reference frees the transfer (and with it the
// buffer): a caller that gave up on a late camera returns at once, and the transfer, its
// buffer and the completion word live on until the cancelled transfer's callback has run.
struct cmd_ctx {
    std::atomic<int> refs{2};
    std::mutex mutex;
    std::condition_variable done_cv;
    std::atomic<int32_t> done{0};  // the completion word: set once by the callback
    libusb_transfer *xfer = nullptr;
    usb_ll_dev_priv *priv = nullptr;
};

void _cmd_ctx_release(cmd_ctx *c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    libusb_free_transfer(c->xfer);
    delete c;
}

void LIBUSB_CALL _usb_ll_on_cmd_finish(libusb_transfer *transfer) {
    auto *c = static_cast<cmd_ctx *>(transfer->user_data);
    ZQ_TRC("[%s] tx actual_len = %d, status  = %d\n", "_usb_ll_on_cmd_finish",
           transfer->actual_length, static_cast<int>(transfer->status));
    usb_ll_dev_priv *priv = c->priv;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->done.store(1, std::memory_order_release);
    }
    c->done_cv.notify_all();
    _cmd_ctx_release(c);
    priv->cmd_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

// The result of a finished command transfer: data bytes moved, or a negative libusb code.
int _transfer_result(const libusb_transfer *t) {
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return t->actual_length;
        case LIBUSB_TRANSFER_ERROR:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_IO;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
    }
    ZQ_WRN("[%s] unrecognised status code %d", "usb_ll_exe_cmd", static_cast<int>(t->status));
    return LIBUSB_ERROR_OTHER;
}

// Waits up to the host's bound for the callback; true once it ran.
bool _wait_done(cmd_ctx *c) {
    std::unique_lock<std::mutex> lock(c->mutex);
    for (int tick = 0; tick < kHostWaitTicks; ++tick) {
        if (c->done.load(std::memory_order_acquire) != 0) return true;
        c->done_cv.wait_for(lock, kHostWaitTick);
    }
    return c->done.load(std::memory_order_acquire) != 0;
}

// One command transfer with the bytes it moved: for camera-to-host commands, the received
// bytes are in data (up to len). Returns the data bytes moved or a negative libusb code, and
// logs as a failed command when that is not len.
int _exe_cmd(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value, uint8_t *data,
             uint16_t len, uint32_t timeout_ms) {
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr || priv->handle == nullptr) {
        ZQ_ERR("[%s]  USB handler Is NULL!\r\n", "usb_ll_exe_cmd");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    auto *c = new (std::nothrow) cmd_ctx;
    libusb_transfer *t = c != nullptr ? libusb_alloc_transfer(0) : nullptr;
    if (t == nullptr) {
        ZQ_ERR("[%s] no memory\n", "usb_ll_exe_cmd");
        delete c;
        return LIBUSB_ERROR_NO_MEM;
    }
    auto *buf = static_cast<uint8_t *>(std::calloc(1, kSetupBytes + size_t{len}));
    if (buf == nullptr) {
        ZQ_ERR("[%s] no memory\n", "usb_ll_exe_cmd");
        libusb_free_transfer(t);
        delete c;
        return LIBUSB_ERROR_NO_MEM;
    }
    const uint8_t request_type = dir == 1 ? 0x22 : 0xA2;
    libusb_fill_control_setup(buf, request_type, request, value, 0, len);
    if (dir == 1 && len > 0) std::memcpy(buf + kSetupBytes, data, len);
    c->xfer = t;
    c->priv = priv;
    libusb_fill_control_transfer(t, priv->handle, buf, _usb_ll_on_cmd_finish, c, timeout_ms);
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;

    priv->cmd_in_flight.fetch_add(1, std::memory_order_acq_rel);
    if (libusb_submit_transfer(t) != 0) {
        priv->cmd_in_flight.fetch_sub(1, std::memory_order_acq_rel);
        ZQ_ERR("[%s] libusb_submit_transfer failed\n", "usb_ll_exe_cmd");
        libusb_free_transfer(t);
        delete c;
        return LIBUSB_ERROR_IO;
    }

    int result = LIBUSB_ERROR_TIMEOUT;
    bool done = _wait_done(c);
    const bool gave_up = !done;
    if (!done) {
        ZQ_WRN("[%s] contrl trans timeout , cancel it\n", "usb_ll_exe_cmd");
        libusb_cancel_transfer(t);
        done = c->done.load(std::memory_order_acquire) != 0;
        if (!done) {
            ZQ_ERR("[%s] control transfer timeout !\n", "usb_ll_exe_cmd");
            done = c->done.load(std::memory_order_acquire) != 0;
        }
    }
    if (done) {
        if (dir == 0 && t->actual_length > 0) {
            const size_t got = static_cast<size_t>(t->actual_length) < len
                                   ? static_cast<size_t>(t->actual_length)
                                   : size_t{len};
            std::memcpy(data, libusb_control_transfer_get_data(t), got);
        }
        // The cancellation of a transfer the wait gave up on may complete before the status
        // is read: the command still timed out, whichever comes first.
        result = gave_up && t->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_ERROR_TIMEOUT
                                                                   : _transfer_result(t);
    }
    _cmd_ctx_release(c);
    // A short transfer leaves a positive byte count, which is no libusb error code (and
    // libusb would name small counts after transfer states).
    if (result != len)
        ZQ_ERR("[%s] exe usb cmd failed: %s\n", "usb_ll_exe_cmd",
               result < 0 ? libusb_error_name(result) : "**UNKNOWN**");
    return result;
}

}  // namespace

bool usb_cmd_checked(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint8_t value, uint8_t *data,
                     uint16_t len) {
    if (_exe_cmd(dev, dir, request, value, data, len, kUsbCmdTimeout_ms) != len) return false;
    return usb_ll_check_last_cmd(dev, request, value) == 1;
}

uint8_t usb_ll_exe_cmd(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value,
                       uint8_t *data, uint16_t len, uint32_t timeout_ms) {
    return _exe_cmd(dev, dir, request, value, data, len, timeout_ms) == len ? 1 : 0;
}

uint8_t usb_ll_check_last_cmd(vexa_ll_dev *dev, uint8_t request, uint8_t value) {
    const int64_t start_ms = vexa::monotonic_ms();
    for (;;) {
        uint8_t reply[kStatusBytes] = {};
        if (_exe_cmd(dev, 0, kReqStatus, 0, reply, sizeof reply, kUsbCmdTimeout_ms) != kStatusBytes)
            return 0;
        if (reply[1] != request || reply[2] != value) {
            ZQ_WRN("[%s]  last cmd (t=%u,v=%u) is not as expect(t=%u,v=%u)\r\n",
                   "usb_ll_check_last_cmd", unsigned{reply[1]}, unsigned{reply[2]},
                   unsigned{request}, unsigned{value});
            return 0;
        }
        if (reply[0] == kStatusFailed) {
            // The text may fill the reply without its terminating zero.
            char text[kStatusBytes - 3 + 1] = {};
            std::memcpy(text, reply + 3, kStatusBytes - 3);
            ZQ_ERR("[%s] %s\n", "usb_ll_check_last_cmd", text);
            return 0;
        }
        if (reply[0] != kStatusBusy) return 1;
        // A camera that stays busy forever must not hold the caller forever; a flash erase
        // is the longest legitimate wait.
        const uint32_t limit_ms = vexa::g_usb_busy_limit_ms.load(std::memory_order_relaxed);
        if (vexa::monotonic_ms() - start_ms > static_cast<int64_t>(limit_ms)) {
            ZQ_ERR("[%s] camera still busy with cmd (t=%u,v=%u) after %u ms\n",
                   "usb_ll_check_last_cmd", unsigned{request}, unsigned{value}, limit_ms);
            return 0;
        }
    }
}

uint8_t usb_ll_reg_write(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                         const uint32_t *values, uint16_t count) {
    // The whole batch is one transfer whose length field has 16 bits.
    const size_t block_bytes = kRegBlockHdr + size_t{4} * count;
    if (block_bytes > vexa::kCmdMaxBytes) {
        ZQ_ERR("[%s] too many registers for one write: %u\n", "usb_ll_reg_write", unsigned{count});
        return 0;
    }
    auto *block = static_cast<uint8_t *>(std::malloc(block_bytes));
    if (block == nullptr) {
        ZQ_ERR("[%s] malloc failed\n", "usb_ll_reg_write");
        return 0;
    }
    std::span<uint8_t> b(block, block_bytes);
    b[0] = target;
    vexa::le::put_u32(b, 1, reg_base);
    vexa::le::put_u16(b, 5, static_cast<uint16_t>(4 * count));
    for (uint16_t i = 0; i < count; ++i)
        vexa::le::put_u32(b, kRegBlockHdr + 4 * size_t{i}, values[i]);
    const bool ok = usb_cmd_checked(dev, 1, kReqStream, kValRegWrite, block,
                                    static_cast<uint16_t>(block_bytes));
    std::free(block);
    return ok ? 1 : 0;
}

uint8_t usb_ll_reg_read(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                        uint16_t count) {
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t chunk = remaining < kRegReadChunk ? remaining : kRegReadChunk;
        uint8_t hdr[kRegBlockHdr];
        hdr[0] = target;
        vexa::le::put_u32(hdr, 1, reg_base);
        vexa::le::put_u16(hdr, 5, static_cast<uint16_t>(4 * chunk));
        if (!usb_cmd_checked(dev, 1, kReqStream, kValRegRead, hdr, sizeof hdr)) {
            ZQ_ERR("[%s] write phase failed\n", "usb_ll_reg_read");
            return 0;
        }
        // Whatever whole values arrived are kept, even from a reply that came up short.
        uint8_t raw[4 * kRegReadChunk];
        const auto want = static_cast<uint16_t>(4 * chunk);
        const int got = _exe_cmd(dev, 0, kReqStream, kValRegRead, raw, want, kUsbCmdTimeout_ms);
        const uint32_t whole = got > 0 ? static_cast<uint32_t>(got) / 4 : 0;
        for (uint32_t i = 0; i < whole && i < chunk; ++i)
            values[i] = vexa::le::get_u32(raw, 4 * size_t{i});
        if (got != want || usb_ll_check_last_cmd(dev, kReqStream, kValRegRead) != 1) {
            ZQ_ERR("[%s] read phase failed\n", "usb_ll_reg_read");
            return 0;
        }
        reg_base += chunk;
        values += chunk;
        remaining -= chunk;
    }
    return 1;
}

uint8_t usb_ll_param_set(vexa_ll_dev *dev, const uint8_t *items, int32_t count) {
    // All items travel in one transfer whose length field has 16 bits.
    if (count < 0 || count > vexa::kMaxParamItems) {
        ZQ_ERR("[%s] wrong item count for one transfer: %d\n", "usb_ll_param_set", count);
        return 0;
    }
    return usb_cmd_checked(dev, 1, kReqDevice, kValParamSet, const_cast<uint8_t *>(items),
                           static_cast<uint16_t>(VEXA_PARAM_ITEM_BYTES * count))
               ? 1
               : 0;
}

uint8_t usb_ll_param_get(vexa_ll_dev *dev, uint8_t *items, int32_t count) {
    if (count <= 0) return 1;
    for (int32_t i = 0; i < count; ++i)
        std::memset(items + size_t{VEXA_PARAM_ITEM_BYTES} * i + 1, 0, VEXA_PARAM_ITEM_BYTES - 1);
    for (int32_t done = 0; done < count;) {
        const int32_t chunk = count - done < kParamGetChunk ? count - done : kParamGetChunk;
        uint8_t *at = items + size_t{VEXA_PARAM_ITEM_BYTES} * done;
        const auto bytes = static_cast<uint16_t>(VEXA_PARAM_ITEM_BYTES * chunk);
        if (!usb_cmd_checked(dev, 1, kReqDevice, kValParamGet, at, bytes)) {
            ZQ_ERR("[%s] write phase failed\n", "usb_ll_param_get");
            return 0;
        }
        if (!usb_cmd_checked(dev, 0, kReqDevice, kValParamGet, at, bytes)) {
            ZQ_ERR("[%s] read phase failed\n", "usb_ll_param_get");
            return 0;
        }
        done += chunk;
    }
    return 1;
}
