// SPDX-License-Identifier: Apache-2.0
// USB capture transfers: the ring of bulk transfers on the stream endpoint that keeps the
// camera's image stream flowing into the host, and the capture start and stop commands.
#include <unistd.h>

#include "core/le_bytes.h"
#include "core/log.h"
#include "transport/usb_priv.h"

namespace vexa {

std::atomic<uint32_t> g_usb_cap_timeout_ms{6000};

}  // namespace vexa

namespace {

constexpr uint8_t kValCapStart = 4;
constexpr uint8_t kValCapStop = 5;
constexpr int kXferIdleWait_ms = 1000;

int32_t _event_code(libusb_transfer *t, int tag, usb_ll_dev_priv *priv) {
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return VEXA_LL_CAP_DATA;
        case LIBUSB_TRANSFER_CANCELLED:
            ZQ_TRC("[%s] trans[%d] cancelled (last_tx=%d)\n", "on_usb_trans_event", tag,
                   t->actual_length);
            return VEXA_LL_CAP_CANCELLED;
        case LIBUSB_TRANSFER_TIMED_OUT:
            ZQ_DBG("[%s] trans[%d] timeout (last_tx=%d)\n", "on_usb_trans_event", tag,
                   t->actual_length);
            return VEXA_LL_CAP_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            ZQ_WRN("[%s] trans[%d] stall (last_tx=%d)\n", "on_usb_trans_event", tag,
                   t->actual_length);
            if (libusb_clear_halt(priv->handle, kUsbEpStream) != 0)
                ZQ_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", "on_usb_trans_event",
                       unsigned{kUsbEpStream});
            return VEXA_LL_CAP_STALL;
        default:
            ZQ_WRN("[%s] trans[%d] error (%d) (last_tx=%d)\n", "on_usb_trans_event", tag,
                   static_cast<int>(t->status), t->actual_length);
            return VEXA_LL_CAP_FAILED;
    }
}

// Runs on the event thread for every capture transfer. The buffer is handed to the callback
// on loan and goes back into the queue right after it returns.
void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t) {
    auto *dev = static_cast<vexa_ll_dev *>(t->user_data);
    usb_ll_dev_priv *priv = usb_priv(dev);
    const int tag = static_cast<int>(libusb_transfer_get_stream_id(t));
    ZQ_TRC("[%s] trans[%d]: txlen=%d, status = %d\n", "on_usb_trans_event", tag, t->actual_length,
           static_cast<int>(t->status));
    const int32_t event = _event_code(t, tag, priv);
    if (priv->cap_cb != nullptr)
        priv->cap_cb(dev, event, t->buffer, t->actual_length, priv->cap_cb_arg);

    // The callback has had its say first: an abort from inside it already counts here.
    if (t->length > 0 && priv->cap_stop.load(std::memory_order_acquire) == 0) {
        ZQ_TRC("[%s] trans[%d] issue: size=%d \n", "on_usb_trans_event", tag, t->length);
        t->timeout = vexa::g_usb_cap_timeout_ms.load(std::memory_order_relaxed);
        const int r = libusb_submit_transfer(t);
        if (r == 0) return;
        ZQ_ERR("[%s] Unable to submit URB. libusb error code: %d\n", "on_usb_trans_event", r);
        // The transfer leaves the ring for good (a camera that is gone refuses it). Told as
        // a failure, the capture layer ends the stream instead of waiting for deliveries
        // that can no longer come.
        if (priv->cap_cb != nullptr)
            priv->cap_cb(dev, VEXA_LL_CAP_FAILED, t->buffer, 0, priv->cap_cb_arg);
    }
    priv->xfer_queued[tag].store(0, std::memory_order_release);
}

void _cancel_all(usb_ll_dev_priv *priv, const char *who) {
    for (int i = 0; i < kUsbXferCount; ++i) {
        // The status of a transfer in flight is written on the event thread; it is only
        // worth reading (racily, for the message) when somebody reads trace lines.
        if (vexa::log_wanted(ZQ_LOG_TRC))
            ZQ_TRC("[%s] trans[%d] cancel: status=%d\n", who, i,
                   static_cast<int>(priv->xfer[i]->status));
        // A transfer that is not in flight (never submitted, or idle) answers NOT_FOUND.
        libusb_cancel_transfer(priv->xfer[i]);
    }
}

}  // namespace

bool usb_wait_xfers_idle(usb_ll_dev_priv *priv, int limit_ms) {
    for (int waited_ms = 0;; ++waited_ms) {
        bool idle = true;
        for (const auto &q : priv->xfer_queued)
            idle = idle && q.load(std::memory_order_acquire) == 0;
        if (idle) return true;
        if (waited_ms >= limit_ms) return false;
        usleep(1000);
    }
}

bool usb_cap_end_in_flight(usb_ll_dev_priv *priv, int limit_ms) {
    priv->cap_stop.store(1, std::memory_order_release);
    for (int waited_ms = 0;; ++waited_ms) {
        bool idle = true;
        for (int i = 0; i < kUsbXferCount; ++i) {
            if (priv->xfer_queued[i].load(std::memory_order_acquire) == 0) continue;
            idle = false;
            // Every round: a callback that read the stop flag just before it was set puts its
            // transfer back once more. One already being cancelled answers NOT_FOUND.
            libusb_cancel_transfer(priv->xfer[i]);
        }
        if (idle) return true;
        if (waited_ms >= limit_ms) return false;
        usleep(1000);
    }
}

void usb_ll_cap_abort(vexa_ll_dev *dev) {
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr) return;
    priv->cap_stop.store(1, std::memory_order_release);
}

uint8_t usb_ll_cap_start(vexa_ll_dev *dev, uint32_t start_arg, vexa_ll_cap_cb cb, void *cb_arg) {
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr || priv->handle == nullptr) {
        ZQ_ERR("[%s]  USB handler Is NULL!\r\n", "usb_ll_cap_start");
        return 0;
    }
    priv->cap_stop.store(0, std::memory_order_release);
    if (libusb_clear_halt(priv->handle, kUsbEpStream) != 0)
        ZQ_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", "usb_ll_cap_start",
               unsigned{kUsbEpStream});
    priv->cap_cb = cb;
    priv->cap_cb_arg = cb_arg;

    // Queued before the start command so that the first bytes already find buffers. The
    // cancelled deliveries of a stop just before may still be on their way: a transfer is
    // refilled only once its last delivery is done.
    usb_wait_xfers_idle(priv, kXferIdleWait_ms);
    for (int i = 0; i < kUsbXferCount; ++i) {
        libusb_transfer *t = priv->xfer[i];
        if (priv->xfer_queued[i].load(std::memory_order_acquire) != 0) {
            ZQ_ERR("[%s] trans[%d] issue failed\n", "usb_ll_cap_start", i);
            continue;
        }
        libusb_fill_bulk_transfer(t, priv->handle, kUsbEpStream, priv->xfer_buf[i], kUsbXferBytes,
                                  on_usb_trans_event, dev,
                                  vexa::g_usb_cap_timeout_ms.load(std::memory_order_relaxed));
        t->flags = 0;
        libusb_transfer_set_stream_id(t, static_cast<uint32_t>(i));
        priv->xfer_queued[i].store(1, std::memory_order_release);
        if (libusb_submit_transfer(t) != 0) {
            priv->xfer_queued[i].store(0, std::memory_order_release);
            ZQ_ERR("[%s] trans[%d] issue failed\n", "usb_ll_cap_start", i);
            continue;
        }
        ZQ_TRC("[%s] trans[%d] issue: txlen=%d\n", "usb_ll_cap_start", i, kUsbXferBytes);
    }
    ZQ_TRC("[%s] Enter\n", "usb_ll_cap_start");

    uint8_t arg[4];
    vexa::le::put_u32(arg, 0, start_arg);
    if (usb_cmd_checked(dev, 1, kReqStream, kValCapStart, arg, sizeof arg)) return 1;

    // The camera refused the stream: no transfer may go back into the queue, including one
    // that completes with data before its cancellation takes effect.
    priv->cap_stop.store(1, std::memory_order_release);
    ZQ_WRN("[%s] vexa_ll_cap_start failed\n", "usb_ll_cap_start");
    _cancel_all(priv, "usb_ll_cap_start");
    usb_wait_xfers_idle(priv, kXferIdleWait_ms);
    return 0;
}

uint8_t usb_ll_cap_stop(vexa_ll_dev *dev) {
    usb_ll_dev_priv *priv = usb_priv(dev);
    if (priv == nullptr || priv->handle == nullptr) {
        ZQ_ERR("[%s]  USB handler Is NULL!\r\n", "usb_ll_cap_stop");
        return 0;
    }
    priv->cap_stop.store(1, std::memory_order_release);
    _cancel_all(priv, "usb_ll_cap_stop");
    uint8_t arg = kReqStream;
    const bool stopped = usb_cmd_checked(dev, 1, kReqStream, kValCapStop, &arg, 1);
    // The cancelled deliveries reach the callback on the event thread. Once stop returns the
    // caller may reset or release what the callback feeds, so none may still be on its way.
    if (!usb_wait_xfers_idle(priv, kXferIdleWait_ms))
        ZQ_WRN("[%s] transfers still in flight after stop\n", "usb_ll_cap_stop");
    return stopped ? 1 : 0;
}
