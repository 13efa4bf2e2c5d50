// SPDX-License-Identifier: Apache-2.0
// The process-wide watcher of cameras arriving and leaving: its own libusb context, held for
// as long as anyone listens, and a thread that either serves libusb's hotplug events or polls
// the device list, and tells the listeners of every change, one at a time, holding no lock.
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "transport/ll_hotplug.h"
#include "transport/usb_ll.h"
#include "vexa_usb_ids.h"

namespace {

using vexa::ll_change;
using vexa::ll_place;

constexpr int kEvtWait_us = 200000;        // one event wait of the watcher's thread
constexpr uint32_t kDefaultPoll_ms = 500;  // polling where libusb has no hotplug events

struct listener {
    uint32_t id;
    vexa::ll_hotplug_fn fn;
    void *arg;
};

struct change {
    ll_change what;
    ll_place where;
};

bool _same(const ll_place &a, const ll_place &b) noexcept {
    return a.bus == b.bus && a.port == b.port && a.addr == b.addr;
}

ll_place _place_of(libusb_device *udev) {
    ll_place p;
    p.bus = libusb_get_bus_number(udev);
    p.port = libusb_get_port_number(udev);
    p.addr = libusb_get_device_address(udev);
    p.speed = static_cast<uint8_t>(libusb_get_device_speed(udev));
    return p;
}

// Lock order: start_mu before mu; dispatch_mu alone (mu is never held while listeners run,
// and dispatch_mu is taken only by the watcher's thread around one change and by a removal
// waiting for that change).
struct watcher {
    std::mutex start_mu;  // serialises starting and stopping the thread
    std::mutex mu;        // guards everything below but the thread's own words
    std::condition_variable poll_cv;
    std::vector<listener> listeners;
    std::vector<ll_place> present;
    std::vector<change> pending;  // hotplug callbacks' changes, taken by the thread
    uint32_t next_id = 1;
    uint32_t poll_ms = 0;                    // as set; 0: libusb hotplug when available
    int32_t method = 0;                      // of the running watcher
    uint32_t interval_ms = kDefaultPoll_ms;  // of the running watcher, when it polls
    bool priming = false;  // the callbacks of the hotplug registration fill `present` only

    std::mutex dispatch_mu;  // held by the thread while it tells one change
    std::thread thread;
    std::atomic<std::thread::id> thread_id;  // of the running thread
    libusb_context *ctx = nullptr;
    libusb_hotplug_callback_handle cb_handle = 0;
    std::atomic<int32_t> stop{0};  // also libusb's completion word for the event wait

    ~watcher() { stop_thread(); }

    bool start_thread();  // start_mu held
    void stop_thread();   // start_mu held, or at exit
    void run();
    void poll_once();
    void tell(const std::vector<change> &changes);
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int), "stop is libusb's completion word");

watcher g_watch;

int LIBUSB_CALL _on_hotplug(libusb_context *, libusb_device *udev, libusb_hotplug_event event,
                            void *arg) {
    auto *w = static_cast<watcher *>(arg);
    const change c{
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? ll_change::arrived : ll_change::left,
        _place_of(udev)};
    std::lock_guard lk(w->mu);
    if (w->priming) {
        if (c.what == ll_change::arrived) w->present.push_back(c.where);
    } else {
        w->pending.push_back(c);
    }
    return 0;
}

// The cameras in the context's device list now.
std::vector<ll_place> _scan(libusb_context *ctx) {
    std::vector<ll_place> out;
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    if (n < 0) return out;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(devs[i], &desc) != 0) continue;
        if (desc.idVendor != VEXA_USB_VENDOR_ID || desc.idProduct != VEXA_USB_PRODUCT_ID) continue;
        out.push_back(_place_of(devs[i]));
    }
    libusb_free_device_list(devs, 1);
    return out;
}

bool watcher::start_thread() {
    if (thread.joinable()) return true;
    if (libusb_init(&ctx) != 0) {
        ctx = nullptr;
        ZQ_ERR("[%s] create usb context failed\n", "vexa_hotplug");
        return false;
    }
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL,
                      static_cast<int>(g_usb_debug_level.load(std::memory_order_relaxed)));
    uint32_t interval = 0;
    {
        std::lock_guard lk(mu);
        interval = poll_ms;
        present.clear();
        pending.clear();
        priming = true;
    }
    const bool hotplug = interval == 0 && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    bool ok = true;
    if (hotplug) {
        // The registration reports the cameras present now, on this thread, before it returns.
        ok = libusb_hotplug_register_callback(
                 ctx,
                 static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                   LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                 LIBUSB_HOTPLUG_ENUMERATE, VEXA_USB_VENDOR_ID, VEXA_USB_PRODUCT_ID,
                 LIBUSB_HOTPLUG_MATCH_ANY, _on_hotplug, this, &cb_handle) == LIBUSB_SUCCESS;
    } else {
        std::vector<ll_place> now = _scan(ctx);
        std::lock_guard lk(mu);
        present = std::move(now);
    }
    {
        std::lock_guard lk(mu);
        priming = false;
        method = hotplug ? 1 : 2;
        interval_ms = interval != 0 ? interval : kDefaultPoll_ms;
    }
    if (!ok) {
        ZQ_ERR("[%s] libusb hotplug registration failed\n", "vexa_hotplug");
        libusb_exit(ctx);
        ctx = nullptr;
        std::lock_guard lk(mu);
        method = 0;
        return false;
    }
    stop.store(0, std::memory_order_release);
    thread = std::thread([this] { run(); });
    thread_id.store(thread.get_id());
    ZQ_DBG("[%s] watching cameras (%s)\n", "vexa_hotplug", hotplug ? "libusb hotplug" : "polling");
    return true;
}

void watcher::stop_thread() {
    if (!thread.joinable()) return;
    stop.store(1, std::memory_order_release);
    {
        std::lock_guard lk(mu);
        poll_cv.notify_all();
    }
    libusb_interrupt_event_handler(ctx);
    thread.join();
    thread_id.store(std::thread::id{});
    int32_t was = 0;
    {
        std::lock_guard lk(mu);
        was = method;
        method = 0;
        present.clear();
        pending.clear();
    }
    if (was == 1) libusb_hotplug_deregister_callback(ctx, cb_handle);
    libusb_exit(ctx);
    ctx = nullptr;
}

void watcher::tell(const std::vector<change> &changes) {
    for (const change &c : changes) {
        std::lock_guard d(dispatch_mu);
        std::vector<listener> now;
        {
            std::lock_guard lk(mu);
            if (c.what == ll_change::arrived) {
                present.push_back(c.where);
            } else {
                std::erase_if(present, [&](const ll_place &p) { return _same(p, c.where); });
            }
            now = listeners;
        }
        for (const listener &l : now) {
            {
                // A listener removed while an earlier one ran is not told any more.
                std::lock_guard lk(mu);
                if (std::none_of(listeners.begin(), listeners.end(),
                                 [&](const listener &x) { return x.id == l.id; }))
                    continue;
            }
            l.fn(c.what, c.where, l.arg);
        }
    }
}

void watcher::poll_once() {
    const std::vector<ll_place> now = _scan(ctx);
    std::vector<change> changes;
    {
        std::lock_guard lk(mu);
        for (const ll_place &p : present)
            if (std::none_of(now.begin(), now.end(),
                             [&](const ll_place &q) { return _same(p, q); }))
                changes.push_back({ll_change::left, p});
        for (const ll_place &q : now)
            if (std::none_of(present.begin(), present.end(),
                             [&](const ll_place &p) { return _same(p, q); }))
                changes.push_back({ll_change::arrived, q});
    }
    tell(changes);
}

void watcher::run() {
    int32_t how = 0;
    uint32_t interval = 0;
    {
        std::lock_guard lk(mu);
        how = method;
        interval = interval_ms;
    }
    int *completed = reinterpret_cast<int *>(&stop);
    while (stop.load(std::memory_order_acquire) == 0) {
        if (how == 1) {
            timeval tv{0, kEvtWait_us};
            libusb_handle_events_timeout_completed(ctx, &tv, completed);
            std::vector<change> changes;
            {
                std::lock_guard lk(mu);
                changes.swap(pending);
            }
            tell(changes);
        } else {
            {
                std::unique_lock lk(mu);
                poll_cv.wait_for(lk, std::chrono::milliseconds(interval),
                                 [this] { return stop.load(std::memory_order_acquire) != 0; });
            }
            if (stop.load(std::memory_order_acquire) == 0) poll_once();
        }
    }
}

}  // namespace

namespace vexa {

uint32_t ll_hotplug_add(ll_hotplug_fn fn, void *arg) {
    if (fn == nullptr) return 0;
    std::lock_guard s(g_watch.start_mu);
    if (!g_watch.start_thread()) return 0;
    std::lock_guard lk(g_watch.mu);
    const uint32_t id = g_watch.next_id++;
    g_watch.listeners.push_back({id, fn, arg});
    return id;
}

void ll_hotplug_remove(uint32_t id) {
    if (id == 0) return;
    const bool on_watcher = std::this_thread::get_id() == g_watch.thread_id.load();
    bool last = false;
    {
        std::lock_guard lk(g_watch.mu);
        std::erase_if(g_watch.listeners, [&](const listener &l) { return l.id == id; });
        last = g_watch.listeners.empty();
    }
    if (on_watcher) return;  // the running call is the listener's last; the thread stays
    // A change being told may be running the listener right now: it ends before this returns.
    { std::lock_guard d(g_watch.dispatch_mu); }
    if (!last) return;
    std::lock_guard s(g_watch.start_mu);
    bool still_last = false;
    {
        std::lock_guard lk(g_watch.mu);
        still_last = g_watch.listeners.empty();
    }
    if (still_last) g_watch.stop_thread();
}

std::vector<ll_place> ll_hotplug_present() {
    std::lock_guard lk(g_watch.mu);
    return g_watch.present;
}

void ll_hotplug_set_poll_ms(uint32_t ms) {
    std::lock_guard lk(g_watch.mu);
    g_watch.poll_ms = ms;
}

int32_t ll_hotplug_method() {
    std::lock_guard lk(g_watch.mu);
    return g_watch.method;
}

}  // namespace vexa
