// SPDX-License-Identifier: Apache-2.0
// The usbfs emulation's URB engine: the answers to the usbfs ioctls libusb issues, the queues
// of submitted and completed transfers, their offer to the device's model, halts, unplug and
// the poll emulation of the device node.
#include <linux/usb/ch9.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "core/le_bytes.h"
#include "sim/usbfs_priv.h"

namespace vexa_sim::usbfs_detail {

namespace {

// umockdev serves every emulated ioctl of the process on one worker thread.
std::atomic<std::thread::id> g_worker{};

constexpr const char *kClientKey = "vexa-usbfs-client";

// Client memory behind a pointer in `parent` (READ_MEM over the ioctl socket). Only valid
// while the client is inside the ioctl being handled.
data_ref resolve(UMockdevIoctlData *parent, size_t off, size_t len) {
    GError *err = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(parent, off, len, &err);
    if (err) {
        trace("resolve of %zu bytes failed: %s", len, err->message);
        g_error_free(err);
        if (d) g_object_unref(d);
        return {};
    }
    return data_ref(d);
}

void complete(UMockdevIoctlClient *client, long res, int err) {
    umockdev_ioctl_client_complete(client, res, err);
}

// Reads an ioctl's argument of type T from client memory into *out, keeping umockdev's copy in
// *p (written back into the client when the ioctl completes). False, with the ioctl answered
// EFAULT, when the client's memory cannot be read.
template <class T>
bool read_arg(UMockdevIoctlClient *client, UMockdevIoctlData *arg, data_ref *p, T *out) {
    *p = resolve(arg, 0, sizeof(T));
    if (!*p) {
        complete(client, -1, EFAULT);
        return false;
    }
    std::memcpy(out, (*p)->data, sizeof(T));
    return true;
}

// DISCARDURB's argument: the URB pointer itself, which names the URB in the client.
gulong urb_addr(UMockdevIoctlData *arg) {
    gulong addr = 0;
    std::memcpy(&addr, arg->data, std::min(sizeof addr, static_cast<size_t>(arg->data_len)));
    return addr;
}

// Capabilities we claim: whole bulk transfers in one URB (no splitting by libusb), and
// reaping after disconnect so that unplug delivers the pending transfers' final status.
constexpr uint32_t kCaps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_CONNINFO_EX;

}  // namespace

// Moves a URB from the pending list to its owner's reap queue.
void dev_core::finish(urb_rec *u, int status, int actual) {
    std::unique_ptr<urb_rec> owned = std::move(*u->self);
    pending.erase(u->self);
    if (status == 0 && u->type != USBDEVFS_URB_TYPE_CONTROL && u->short_not_ok && actual < u->len)
        status = -EREMOTEIO;
    u->status = status;
    u->actual = actual;
    if (u->dir_in)
        stats.bytes_in += static_cast<uint64_t>(actual);
    else
        stats.bytes_out += static_cast<uint64_t>(actual);
    trace("complete urb %#lx ep %02x status %d actual %d/%d", u->addr, u->ep, status, actual,
          u->len);
    client_state *c = u->owner;
    c->completed.push_back(std::move(owned));
    ++n_ready;
    fifo_update();
    if (c->waiter) schedule_waiter(c);
}

// Fails the endpoint's queued transfers (except one the model is looking at right now; its
// offer finishes it).
void dev_core::fail_endpoint(uint8_t ep, int status) {
    for (auto it = pending.begin(); it != pending.end();) {
        urb_rec *u = (it++)->get();
        if (u->ep == ep && u->type != USBDEVFS_URB_TYPE_CONTROL && !u->in_model)
            finish(u, status, u->state == offer::held ? u->actual : 0);
    }
}

void dev_core::set_halt(uint8_t ep) {
    halted |= ep_bit(ep);
    fail_endpoint(ep, -EPIPE);
}

void dev_core::clear_halt(uint8_t ep) {
    halted &= ~ep_bit(ep);
    ++stats.clear_halts;
    if (model && !in_model) {
        in_model = true;
        model->halt_cleared(ep);
        in_model = false;
    }
    advance_endpoint(ep, false);
    settle();
}

// Offers one bulk/interrupt IN URB to the model and applies the answer.
void dev_core::offer_bulk(urb_rec *u) {
    if (!u->stage.p) u->stage = stage_get(static_cast<size_t>(u->len));
    usb_reply r = usb_reply::wait();
    if (model) {
        u->in_model = true;
        in_model = true;
        r = model->bulk_in(u->ep,
                           std::span<uint8_t>(u->stage.p.get(), static_cast<size_t>(u->len)));
        in_model = false;
        u->in_model = false;
    }
    // The model may have unplugged or halted from inside the callback.
    if (unplugged) return finish(u, -ESHUTDOWN, 0);
    if (halted & ep_bit(u->ep)) return finish(u, -EPIPE, 0);
    switch (r.what) {
        case usb_reply::kind::done:
            return finish(u, 0, std::clamp(r.bytes, 0, u->len));
        case usb_reply::kind::pending:
            if (r.bytes > 0) {
                u->state = offer::held;
                u->actual = std::min(r.bytes, u->len);
            } else {
                u->state = offer::waiting;
            }
            return;
        case usb_reply::kind::error:
            if (r.error == EPIPE) {
                halted |= ep_bit(u->ep);
                finish(u, -EPIPE, 0);
                fail_endpoint(u->ep, -EPIPE);
                return;
            }
            return finish(u, -(r.error > 0 ? r.error : EPROTO), 0);
    }
}

// Serves an IN endpoint's queue head first, one URB after the other while they complete.
// Only pump() shows a waiting URB again; a held one blocks the queue until discarded.
void dev_core::advance_endpoint(uint8_t ep, bool pumping) {
    if (!(ep & 0x80) || unplugged) return;
    for (;;) {
        urb_rec *head = nullptr;
        for (auto &p : pending)
            if (p->ep == ep && p->type != USBDEVFS_URB_TYPE_CONTROL) {
                head = p.get();
                break;
            }
        if (!head || head->in_model || head->state == offer::held) return;
        if (head->state == offer::waiting && !pumping) return;
        if (halted & ep_bit(ep)) return fail_endpoint(ep, -EPIPE);
        offer_bulk(head);
        // A completed head lets the next one through; anything else ends this round.
        bool still = false;
        for (auto &p : pending)
            if (p.get() == head) still = true;
        if (still) return;
    }
}

void dev_core::advance_all(bool pumping) {
    if (in_model) {
        repump = repump || pumping;
        return;
    }
    do {
        bool p = pumping || repump;
        repump = false;
        uint32_t seen = 0;
        std::vector<uint8_t> eps;
        for (auto &u : pending)
            if (u->type != USBDEVFS_URB_TYPE_CONTROL && (u->ep & 0x80) && !(seen & ep_bit(u->ep))) {
                seen |= ep_bit(u->ep);
                eps.push_back(u->ep);
            }
        for (uint8_t ep : eps)
            advance_endpoint(ep, p);
    } while (repump && !unplugged);
}

// Control transfers are served one at a time in submission order: one the model holds
// (wait()) delays the ones behind it until the host cancels it.
void dev_core::advance_control() {
    while (!unplugged) {
        urb_rec *head = nullptr;
        for (auto &p : pending)
            if (p->type == USBDEVFS_URB_TYPE_CONTROL) {
                head = p.get();
                break;
            }
        if (!head || head->state != offer::fresh || head->in_model) return;
        std::span<uint8_t> data;
        if (head->setup.request_type & USB_DIR_IN) {
            head->stage = stage_get(head->setup.length);
            data = std::span<uint8_t>(head->stage.p.get(), head->setup.length);
        } else {
            data = std::span<uint8_t>(head->buf->data + 8, head->setup.length);
        }
        head->in_model = true;
        usb_reply r = run_control(head->setup, data);
        head->in_model = false;
        if (unplugged) return finish(head, -ESHUTDOWN, 0);
        switch (r.what) {
            case usb_reply::kind::done:
                finish(head, 0, std::clamp<int32_t>(r.bytes, 0, head->setup.length));
                break;
            case usb_reply::kind::pending:
                head->state = offer::held;
                head->actual = 0;
                return;
            case usb_reply::kind::error:
                finish(head, -(r.error > 0 ? r.error : EPROTO), 0);
                break;
        }
    }
}

usb_reply dev_core::run_control(const usb_setup &s, std::span<uint8_t> data) {
    if ((s.request_type & USB_TYPE_MASK) == USB_TYPE_STANDARD) return standard_control(s, data);
    if (!model || in_model) return usb_reply::fail(EPIPE);
    in_model = true;
    usb_reply r = model->control(s, data);
    in_model = false;
    settle();
    return r;
}

// The standard requests, answered from the descriptors and our own state.
usb_reply dev_core::standard_control(const usb_setup &s, std::span<uint8_t> data) {
    const uint8_t rcpt = s.request_type & USB_RECIP_MASK;
    const std::span<const uint8_t> desc(cfg.descriptors);
    auto copy = [&](std::span<const uint8_t> src) {
        size_t n = std::min(src.size(), data.size());
        std::memcpy(data.data(), src.data(), n);
        return usb_reply::ok(static_cast<int32_t>(n));
    };
    switch (s.request) {
        case USB_REQ_GET_DESCRIPTOR: {
            const uint8_t type = s.value >> 8, idx = s.value & 0xff;
            if (type == USB_DT_DEVICE) return copy(desc.subspan(0, USB_DT_DEVICE_SIZE));
            if (type == USB_DT_CONFIG && idx < configs.size())
                return copy(desc.subspan(configs[idx].offset, configs[idx].length));
            if (type == USB_DT_STRING) {
                if (idx == 0) {
                    static const uint8_t langs[] = {4, USB_DT_STRING, 0x09, 0x04};
                    return copy(langs);
                }
                const std::string *str = idx == 1   ? &cfg.manufacturer
                                         : idx == 2 ? &cfg.product
                                         : idx == 3 ? &cfg.serial
                                                    : nullptr;
                if (str && !str->empty())
                    return usb_reply::ok(static_cast<int32_t>(string_descriptor(*str, data)));
            }
            return usb_reply::fail(EPIPE);
        }
        case USB_REQ_GET_STATUS: {
            uint8_t st[2] = {0, 0};
            if (rcpt == USB_RECIP_ENDPOINT) {
                uint8_t ep = s.index & 0xff;
                if (ep != 0 && !find_ep(ep)) return usb_reply::fail(EPIPE);
                st[0] = (halted & ep_bit(ep)) ? 1 : 0;
            }
            return copy(st);
        }
        case USB_REQ_GET_CONFIGURATION: {
            const uint8_t v[1] = {active_config};
            return copy(v);
        }
        case USB_REQ_GET_INTERFACE: {
            if (!has_interface(s.index)) return usb_reply::fail(EPIPE);
            const uint8_t v[1] = {0};
            return copy(v);
        }
        case USB_REQ_CLEAR_FEATURE:
        case USB_REQ_SET_FEATURE: {
            if (rcpt == USB_RECIP_ENDPOINT && s.value == USB_ENDPOINT_HALT) {
                uint8_t ep = s.index & 0xff;
                if (!find_ep(ep)) return usb_reply::fail(EPIPE);
                if (s.request == USB_REQ_CLEAR_FEATURE)
                    clear_halt(ep);
                else
                    set_halt(ep);
            }
            return usb_reply::ok(0);
        }
        case USB_REQ_SET_CONFIGURATION: {
            uint8_t v = s.value & 0xff;
            if (v != 0 && std::none_of(configs.begin(), configs.end(),
                                       [v](const config_info &c) { return c.value == v; }))
                return usb_reply::fail(EPIPE);
            active_config = v;
            halted = 0;
            return usb_reply::ok(0);
        }
        case USB_REQ_SET_INTERFACE: {
            const config_info *c = active();
            if (!c || std::none_of(c->alts.begin(), c->alts.end(), [&](const auto &a) {
                    return a.first == s.index && a.second == s.value;
                }))
                return usb_reply::fail(EPIPE);
            return usb_reply::ok(0);
        }
        default:
            return usb_reply::fail(EPIPE);
    }
}

// Thread safe; from inside a callback it is noted and run when the callback returns.
void dev_core::pump() {
    lock_guard l(mu);
    advance_all(true);
}

void dev_core::halt(uint8_t ep) {
    lock_guard l(mu);
    set_halt(ep);
}

void dev_core::unplug() {
    // From a model callback or umockdev's worker thread the testbed must not be touched (the
    // worker is inside an ioctl of ours); the removal then runs on the testbed's own thread.
    const bool defer = mu.held_here() || g_worker.load() == std::this_thread::get_id();
    testbed::impl *b = nullptr;
    {
        lock_guard l(mu);
        if (unplugged) return;
        unplugged = true;
        plugged.store(false);
        trace("unplug %s", syspath.c_str());
        for (auto it = pending.begin(); it != pending.end() && !hold_at_unplug;) {
            urb_rec *u = (it++)->get();
            if (!u->in_model) finish(u, -ESHUTDOWN, u->state == offer::held ? u->actual : 0);
        }
        // A blocking reap with nothing left to deliver learns of the disconnect.
        for (client_state *c : clients)
            if (c->waiter) schedule_waiter(c);
        b = bed;
    }
    if (!b) return;
    if (defer)
        b->post([b, sp = syspath, dn = devnode] { b->remove_entry(sp, dn); });
    else
        b->remove_entry(syspath, devnode);
}

// DISCARDURB after an unplug that held the pending transfers (fault_hold_at_unplug): the
// discarded one goes back with the disconnect status, reapable as usbfs allows after a
// disconnect. The ioctl's answer is the caller's.
void dev_core::give_back_held(client_state *c, UMockdevIoctlData *arg) {
    const gulong addr = urb_addr(arg);
    lock_guard l(mu);
    if (!unplugged) return;
    for (auto &p : pending) {
        urb_rec *u = p.get();
        if (u->owner != c || u->addr != addr || u->in_model) continue;
        trace("DISCARDURB %#lx after unplug: given back", addr);
        return finish(u, -ESHUTDOWN, u->state == offer::held ? u->actual : 0);
    }
}

// Drops a client's transfers (its file was closed or it is being finalised).
void dev_core::client_gone(client_state *c) {
    if (c->gone) return;
    c->gone = true;
    g_connections.fetch_sub(1);
    for (auto it = pending.begin(); it != pending.end();) {
        urb_rec *u = (it++)->get();
        if (u->owner == c && !u->in_model) {
            std::unique_ptr<urb_rec> owned = std::move(*u->self);
            pending.erase(u->self);
            stage_put(std::move(owned->stage));
        }
    }
    n_ready -= c->completed.size();
    for (auto &u : c->completed)
        stage_put(std::move(u->stage));
    c->completed.clear();
    clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
    fifo_update();
    c->waiter_ptr.reset();
    // The waiter reference may be the last one on the client object, whose finalisation frees
    // c: let it go last.
    gref<UMockdevIoctlClient> w = std::move(c->waiter);
}

namespace {
gboolean deliver_to_waiter(gpointer p);
}  // namespace

// A blocking REAPURB is answered on the worker thread, which owns the client's socket.
void dev_core::schedule_waiter(client_state *c) {
    if (c->deliver_scheduled || !worker_ctx) return;
    c->deliver_scheduled = true;
    g_main_context_invoke_full(worker_ctx, G_PRIORITY_DEFAULT, deliver_to_waiter,
                               g_object_ref(c->obj), g_object_unref);
}

namespace {

gboolean deliver_to_waiter(gpointer p) {
    auto *obj = static_cast<UMockdevIoctlClient *>(p);
    auto *c = static_cast<client_state *>(g_object_get_data(G_OBJECT(obj), kClientKey));
    if (!c) return G_SOURCE_REMOVE;
    std::shared_ptr<dev_core> d = c->core;
    std::unique_ptr<urb_rec> u;
    gref<UMockdevIoctlClient> w;
    data_ref ptr;
    {
        lock_guard l(d->mu);
        c->deliver_scheduled = false;
        if (!c->waiter) return G_SOURCE_REMOVE;
        if (!c->completed.empty()) {
            u = std::move(c->completed.front());
            c->completed.pop_front();
            --d->n_ready;
            d->fifo_update();
        } else if (!d->unplugged) {
            return G_SOURCE_REMOVE;
        }
        w = std::move(c->waiter);
        ptr = std::move(c->waiter_ptr);
    }
    if (u)
        d->deliver(w.get(), ptr.get(), std::move(u));
    else
        complete(w.get(), -1, ENODEV);
    return G_SOURCE_REMOVE;
}

}  // namespace

client_state *dev_core::client_for(UMockdevIoctlClient *client) {
    auto *c = static_cast<client_state *>(g_object_get_data(G_OBJECT(client), kClientKey));
    if (c) return c;
    c = new client_state;
    g_connections.fetch_add(1);
    c->core = shared_from_this();
    c->obj = client;
    {
        lock_guard l(mu);
        clients.push_back(c);
    }
    g_object_set_data_full(G_OBJECT(client), kClientKey, c, [](gpointer p) {
        auto *cs = static_cast<client_state *>(p);
        {
            lock_guard l(cs->core->mu);
            cs->core->client_gone(cs);
        }
        delete cs;
    });
    trace("new client %p on %s", static_cast<void *>(client), devnode.c_str());
    return c;
}

// Writes the staged result into umockdev's copies of the client's URB and buffer and points
// the client's reap argument at the URB; complete() flushes it all into the client.
void dev_core::deliver(UMockdevIoctlClient *client, UMockdevIoctlData *ptr,
                       std::unique_ptr<urb_rec> u) {
    if (u->dir_in && u->actual > 0 && u->stage.p) {
        const size_t n = static_cast<size_t>(u->actual);
        if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
            std::memcpy(u->buf->data + 8, u->stage.p.get(), n);
        } else {
            // Resolve just what was transferred: resolving always reads the client first.
            u->buf = resolve(u->urb.get(), offsetof(usbdevfs_urb, buffer), n);
            if (u->buf) std::memcpy(u->buf->data, u->stage.p.get(), n);
        }
    }
    int status = u->status, actual = u->actual;
    std::memcpy(u->urb->data + offsetof(usbdevfs_urb, status), &status, sizeof status);
    std::memcpy(u->urb->data + offsetof(usbdevfs_urb, actual_length), &actual, sizeof actual);
    umockdev_ioctl_data_set_ptr(ptr, 0, u->urb.get());
    complete(client, 0, 0);
    release(std::move(u));
}

void dev_core::submit(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                      unsigned long) {
    data_ref urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb) return complete(client, -1, EFAULT);
    usbdevfs_urb head;
    std::memcpy(&head, urb->data, sizeof head);
    auto u = std::make_unique<urb_rec>();
    u->owner = c;
    u->addr = urb->client_addr;
    u->ep = head.endpoint;
    u->type = head.type;
    u->dir_in = (head.endpoint & USB_DIR_IN) != 0;
    u->short_not_ok = (head.flags & USBDEVFS_URB_SHORT_NOT_OK) != 0;
    u->len = std::max(head.buffer_length, 0);
    trace("SUBMITURB %#lx type %u ep %02x len %d flags %#x", u->addr, head.type, head.endpoint,
          head.buffer_length, head.flags);

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Setup packet and OUT data must be read now, while the client is inside this ioctl.
        if ((u->ep & 0x7f) != 0 || u->len < 8 || !head.buffer) return complete(client, -1, EINVAL);
        u->buf = resolve(urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->len));
        if (!u->buf) return complete(client, -1, EFAULT);
        std::span<const uint8_t> sp(u->buf->data, 8);
        u->setup.request_type = sp[0];
        u->setup.request = sp[1];
        u->setup.value = vexa::le::get_u16(sp, 2);
        u->setup.index = vexa::le::get_u16(sp, 4);
        u->setup.length = vexa::le::get_u16(sp, 6);
        if (u->setup.length > u->len - 8) return complete(client, -1, EINVAL);
        u->dir_in = (u->setup.request_type & USB_DIR_IN) != 0;
        u->len = u->setup.length;
        u->urb = std::move(urb);
        bool gone = false;
        {
            lock_guard l(mu);
            gone = unplugged;  // see the bulk case below
            if (!gone) {
                ++stats.control_urbs;
                urb_rec *raw = u.get();
                pending.push_back(std::move(u));
                raw->self = std::prev(pending.end());
                if (!in_model) {
                    advance_control();
                    settle();
                }
            }
        }
        return gone ? complete(client, -1, ENODEV) : complete(client, 0, 0);
    }

    if (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_INTERRUPT)
        return complete(client, -1, EINVAL);  // isochronous transfers are not emulated
    u->urb = std::move(urb);
    int err = 0;
    {
        lock_guard l(mu);
        const endpoint_info *e = find_ep(u->ep);
        // The unplug may have come after handle_ioctl looked: its sweep of the pending list is
        // over, so a URB queued now would never complete.
        if (unplugged) {
            err = ENODEV;
        } else if (!e) {
            err = ENOENT;
        } else if ((e->type == USB_ENDPOINT_XFER_INT) != (u->type == USBDEVFS_URB_TYPE_INTERRUPT) ||
                   (e->type != USB_ENDPOINT_XFER_INT && e->type != USB_ENDPOINT_XFER_BULK)) {
            err = EINVAL;
        } else {
            ++stats.bulk_urbs;
            urb_rec *raw = u.get();
            pending.push_back(std::move(u));
            raw->self = std::prev(pending.end());
            if (halted & ep_bit(raw->ep)) {
                finish(raw, -EPIPE, 0);
            } else if (!raw->dir_in) {
                // OUT data is accepted and dropped without reading it from the client.
                finish(raw, 0, raw->len);
            } else if (!in_model) {
                advance_endpoint(raw->ep, false);
                settle();
            }
        }
    }
    complete(client, err ? -1 : 0, err);
}

void dev_core::reap(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                    unsigned long req) {
    const bool block = req == USBDEVFS_REAPURB;
    data_ref ptr = resolve(arg, 0, sizeof(void *));  // the client's struct usbdevfs_urb *
    if (!ptr) return complete(client, -1, EFAULT);
    std::unique_ptr<urb_rec> u;
    int err = EAGAIN;
    {
        lock_guard l(mu);
        if (unplugged) err = ENODEV;
        if (!c->completed.empty()) {
            u = std::move(c->completed.front());
            c->completed.pop_front();
            --n_ready;
            fifo_update();
        } else if (block && !unplugged) {
            // Answered later from the worker thread; the extra reference keeps umockdev from
            // finalising the client (and closing its socket) when this handler returns.
            c->waiter.reset(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
            c->waiter_ptr = std::move(ptr);
            return;
        } else {
            ++stats.reap_misses;
        }
    }
    if (!u) return complete(client, -1, err);
    deliver(client, ptr.get(), std::move(u));
}

void dev_core::discard(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                       unsigned long) {
    const gulong addr = urb_addr(arg);
    bool found = false;
    {
        lock_guard l(mu);
        for (auto &p : pending) {
            urb_rec *u = p.get();
            if (u->owner != c || u->addr != addr || u->in_model) continue;
            // Like usb_kill_urb(): done synchronously, reapable right away with -ENOENT and
            // whatever the model had already placed.
            const uint8_t ep = u->ep;
            const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL;
            ++stats.discarded;
            finish(u, -ENOENT, u->state == offer::held ? u->actual : 0);
            found = true;
            if (!in_model) {
                if (control)
                    advance_control();
                else
                    advance_endpoint(ep, false);
                settle();
            }
            break;
        }
    }
    trace("DISCARDURB %#lx -> %s", addr, found ? "ok" : "EINVAL");
    complete(client, found ? 0 : -1, found ? 0 : EINVAL);
}

void dev_core::set_configuration(client_state *, UMockdevIoctlClient *client,
                                 UMockdevIoctlData *arg, unsigned long) {
    data_ref p;
    int v{};
    if (!read_arg(client, arg, &p, &v)) return;
    lock_guard l(mu);
    if (unplugged || !bed) return complete(client, -1, ENODEV);
    if (v != -1 && v != 0 &&
        std::none_of(configs.begin(), configs.end(),
                     [v](const config_info &ci) { return ci.value == v; }))
        return complete(client, -1, EINVAL);
    // usbfs refuses while any interface is claimed, ours included.
    for (client_state *o : clients)
        if (o->claimed) return complete(client, -1, EBUSY);
    active_config = static_cast<uint8_t>(v < 0 ? 0 : v);
    halted = 0;
    // The entry exists while we hold the lock and are not unplugged (removal comes after).
    umockdev_testbed_set_attribute(bed->tb, syspath.c_str(), "bConfigurationValue",
                                   active_config ? strf("%u\n", active_config).c_str() : "\n");
    complete(client, 0, 0);
}

void dev_core::claim(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                     unsigned long req) {
    const size_t size =
        req == USBDEVFS_DISCONNECT_CLAIM ? sizeof(usbdevfs_disconnect_claim) : sizeof(unsigned int);
    data_ref p = resolve(arg, 0, size);
    if (!p) return complete(client, -1, EFAULT);
    unsigned int ifc = 0;  // first member of both argument types
    std::memcpy(&ifc, p->data, sizeof ifc);
    lock_guard l(mu);
    if (ifc >= 32 || !has_interface(ifc))
        return complete(client, -1, req == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
    const uint32_t bit = 1u << ifc;
    if (req == USBDEVFS_RELEASEINTERFACE) {
        const bool was = (c->claimed & bit) != 0;
        c->claimed &= ~bit;
        return complete(client, was ? 0 : -1, was ? 0 : EINVAL);
    }
    for (client_state *o : clients)
        if (o != c && (o->claimed & bit)) return complete(client, -1, EBUSY);
    c->claimed |= bit;
    complete(client, 0, 0);
}

// USBDEVFS_CONTROL: a synchronous control transfer (libusb uses it only without sysfs).
void dev_core::sync_control(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                            unsigned long) {
    data_ref p;
    usbdevfs_ctrltransfer ct{};
    if (!read_arg(client, arg, &p, &ct)) return;
    usb_setup s{ct.bRequestType, ct.bRequest, ct.wValue, ct.wIndex, ct.wLength};
    data_ref buf;
    if (ct.wLength > 0) {
        if (!ct.data) return complete(client, -1, EFAULT);
        buf = resolve(p.get(), offsetof(usbdevfs_ctrltransfer, data), ct.wLength);
        if (!buf) return complete(client, -1, EFAULT);
    }
    usb_reply r;
    {
        lock_guard l(mu);
        ++stats.control_urbs;
        r = run_control(s, buf ? std::span<uint8_t>(buf->data, ct.wLength) : std::span<uint8_t>());
        if (r.what == usb_reply::kind::done) {
            r.bytes = std::clamp<int32_t>(r.bytes, 0, ct.wLength);
            if (s.request_type & USB_DIR_IN)
                stats.bytes_in += static_cast<uint64_t>(r.bytes);
            else
                stats.bytes_out += static_cast<uint64_t>(r.bytes);
        }
    }
    switch (r.what) {
        case usb_reply::kind::done:
            return complete(client, r.bytes, 0);
        case usb_reply::kind::pending:
            return complete(client, -1, ETIMEDOUT);
        case usb_reply::kind::error:
            return complete(client, -1, r.error > 0 ? r.error : EPROTO);
    }
}

// --- the ioctls without a queue behind them ---

void dev_core::get_capabilities(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                                unsigned long) {
    data_ref p = resolve(arg, 0, sizeof(uint32_t));
    if (!p) return complete(client, -1, EFAULT);
    const uint32_t caps = kCaps;
    std::memcpy(p->data, &caps, sizeof caps);
    complete(client, 0, 0);
}

void dev_core::get_driver(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                          unsigned long) {
    data_ref p;
    usbdevfs_getdriver g{};
    if (!read_arg(client, arg, &p, &g)) return;
    bool ours = false;
    {
        lock_guard l(mu);
        for (client_state *o : clients)
            if (g.interface < 32 && (o->claimed & (1u << g.interface))) ours = true;
    }
    if (!ours) return complete(client, -1, ENODATA);  // no kernel driver is ever bound
    std::memset(g.driver, 0, sizeof g.driver);
    std::memcpy(g.driver, "usbfs", 5);
    std::memcpy(p->data, &g, sizeof g);
    complete(client, 0, 0);
}

// USBDEVFS_IOCTL: USBDEVFS_DISCONNECT / USBDEVFS_CONNECT of a kernel driver.
void dev_core::driver_ioctl(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                            unsigned long) {
    data_ref p;
    usbdevfs_ioctl io{};
    if (!read_arg(client, arg, &p, &io)) return;
    if (io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
        complete(client, -1, ENODATA);
    else if (io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
        complete(client, 0, 0);
    else
        complete(client, -1, ENOTTY);
}

// USBDEVFS_CLEAR_HALT and USBDEVFS_RESETEP.
void dev_core::reset_endpoint(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                              unsigned long req) {
    data_ref p;
    unsigned int ep{};
    if (!read_arg(client, arg, &p, &ep)) return;
    lock_guard l(mu);
    if (ep > 0xff || !find_ep(static_cast<uint8_t>(ep))) return complete(client, -1, ENOENT);
    // RESETEP only resets the host's toggle; the device keeps its halt.
    if (req == USBDEVFS_CLEAR_HALT) clear_halt(static_cast<uint8_t>(ep));
    complete(client, 0, 0);
}

void dev_core::set_interface(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                             unsigned long) {
    data_ref p;
    usbdevfs_setinterface si{};
    if (!read_arg(client, arg, &p, &si)) return;
    lock_guard l(mu);
    const config_info *ci = active();
    const bool ok = ci && std::any_of(ci->alts.begin(), ci->alts.end(), [&](const auto &a) {
                        return a.first == si.interface && a.second == si.altsetting;
                    });
    complete(client, ok ? 0 : -1, ok ? 0 : EINVAL);
}

void dev_core::get_speed(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *,
                         unsigned long) {
    complete(client, static_cast<long>(cfg.speed), 0);  // enum usb_device_speed matches ours
}

void dev_core::connect_info(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                            unsigned long) {
    data_ref p = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
    if (!p) return complete(client, -1, EFAULT);
    usbdevfs_connectinfo ci{};
    ci.devnum = cfg.addr;
    ci.slow = cfg.speed == usb_speed::low;
    std::memcpy(p->data, &ci, sizeof ci);
    complete(client, 0, 0);
}

// USBDEVFS_CONNINFO_EX(len): as much of the record as the client has room for.
void dev_core::connect_info_ex(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                               unsigned long req) {
    usbdevfs_conninfo_ex ci{};
    ci.size = sizeof ci;
    ci.busnum = cfg.bus;
    ci.devnum = cfg.addr;
    ci.speed = static_cast<uint32_t>(cfg.speed);
    ci.num_ports = 1;
    ci.ports[0] = cfg.port;
    const size_t len = std::min<size_t>(_IOC_SIZE(req), sizeof ci);
    data_ref p = resolve(arg, 0, len);
    if (!p) return complete(client, -1, EFAULT);
    std::memcpy(p->data, &ci, len);
    complete(client, 0, 0);
}

void dev_core::reset_device(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *,
                            unsigned long) {
    lock_guard l(mu);
    halted = 0;
    complete(client, 0, 0);
}

void dev_core::accept(client_state *, UMockdevIoctlClient *client, UMockdevIoctlData *,
                      unsigned long) {
    complete(client, 0, 0);
}

// --- dispatch ---

namespace {

// Every handler answers (completes) the ioctl itself, EFAULT when client memory cannot be read.
using ioctl_handler = void (dev_core::*)(client_state *c, UMockdevIoctlClient *client,
                                         UMockdevIoctlData *arg, unsigned long req);

struct ioctl_op {
    unsigned long req;
    const char *name;
    ioctl_handler run;  ///< null: known by name only, answered ENOTTY
};

#define VEXA_SIM_IOCTL(x, fn) \
    ioctl_op {                \
        x, #x, fn             \
    }
constexpr ioctl_op kIoctls[] = {
    VEXA_SIM_IOCTL(USBDEVFS_CONTROL, &dev_core::sync_control),
    VEXA_SIM_IOCTL(USBDEVFS_BULK, nullptr),
    VEXA_SIM_IOCTL(USBDEVFS_RESETEP, &dev_core::reset_endpoint),
    VEXA_SIM_IOCTL(USBDEVFS_SETINTERFACE, &dev_core::set_interface),
    VEXA_SIM_IOCTL(USBDEVFS_SETCONFIGURATION, &dev_core::set_configuration),
    VEXA_SIM_IOCTL(USBDEVFS_GETDRIVER, &dev_core::get_driver),
    VEXA_SIM_IOCTL(USBDEVFS_SUBMITURB, &dev_core::submit),
    VEXA_SIM_IOCTL(USBDEVFS_DISCARDURB, &dev_core::discard),
    VEXA_SIM_IOCTL(USBDEVFS_REAPURB, &dev_core::reap),
    VEXA_SIM_IOCTL(USBDEVFS_REAPURBNDELAY, &dev_core::reap),
    VEXA_SIM_IOCTL(USBDEVFS_CLAIMINTERFACE, &dev_core::claim),
    VEXA_SIM_IOCTL(USBDEVFS_RELEASEINTERFACE, &dev_core::claim),
    VEXA_SIM_IOCTL(USBDEVFS_CONNECTINFO, &dev_core::connect_info),
    VEXA_SIM_IOCTL(USBDEVFS_IOCTL, &dev_core::driver_ioctl),
    VEXA_SIM_IOCTL(USBDEVFS_RESET, &dev_core::reset_device),
    VEXA_SIM_IOCTL(USBDEVFS_CLEAR_HALT, &dev_core::reset_endpoint),
    VEXA_SIM_IOCTL(USBDEVFS_GET_CAPABILITIES, &dev_core::get_capabilities),
    VEXA_SIM_IOCTL(USBDEVFS_DISCONNECT_CLAIM, &dev_core::claim),
    VEXA_SIM_IOCTL(USBDEVFS_DROP_PRIVILEGES, &dev_core::accept),
    VEXA_SIM_IOCTL(USBDEVFS_GET_SPEED, &dev_core::get_speed),
    VEXA_SIM_IOCTL(USBDEVFS_FORBID_SUSPEND, &dev_core::accept),
    VEXA_SIM_IOCTL(USBDEVFS_ALLOW_SUSPEND, &dev_core::accept),
};
#undef VEXA_SIM_IOCTL

// USBDEVFS_CONNINFO_EX carries the size of its argument in the request word.
constexpr ioctl_op kConninfoEx{0, "USBDEVFS_CONNINFO_EX", &dev_core::connect_info_ex};

const ioctl_op *find_ioctl(unsigned long req) {
    for (const ioctl_op &op : kIoctls)
        if (op.req == req) return &op;
    if (_IOC_TYPE(req) == 'U' && _IOC_NR(req) == 32) return &kConninfoEx;
    return nullptr;
}

}  // namespace

gboolean dev_core::handle_ioctl(UMockdevIoctlClient *client) {
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    g_worker.store(std::this_thread::get_id());
    client_state *c = client_for(client);
    bool gone = false, reapable = false;
    {
        lock_guard l(mu);
        if (!worker_ctx) worker_ctx = g_main_context_ref_thread_default();
        gone = unplugged || c->gone;
        reapable = !c->completed.empty();
    }
    const ioctl_op *op = find_ioctl(req);
    if (req != USBDEVFS_REAPURBNDELAY && req != USBDEVFS_SUBMITURB)
        trace("ioctl %s (%#lx) on %s", op ? op->name : "?", req, devnode.c_str());
    // As usbfs after a disconnect: completed URBs can still be reaped, nothing else works.
    const bool is_reap = req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB;
    if (gone && !(is_reap && reapable)) {
        if (req == USBDEVFS_DISCARDURB) give_back_held(c, arg);
        complete(client, -1, ENODEV);
        return TRUE;
    }
    if (!op || !op->run) {
        trace("unhandled ioctl %#lx -> ENOTTY", req);
        complete(client, -1, ENOTTY);
        return TRUE;
    }
    (this->*op->run)(c, client, arg, req);
    return TRUE;
}

// --- signal trampolines ---

gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    return (*static_cast<core_ref *>(data))->handle_ioctl(client);
}

void on_client_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    dev_core &d = **static_cast<core_ref *>(data);
    auto *c = static_cast<client_state *>(g_object_get_data(G_OBJECT(client), kClientKey));
    trace("client %p on %s closed", static_cast<void *>(client), d.devnode.c_str());
    if (!c) return;
    lock_guard l(d.mu);
    d.client_gone(c);
}

void drop_core_ref(gpointer data, GClosure *) {
    delete static_cast<core_ref *>(data);
}

}  // namespace vexa_sim::usbfs_detail
