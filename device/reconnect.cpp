// SPDX-License-Identifier: Apache-2.0
// The reconnect of an open camera: a thread per camera that, once the camera is gone, closes
// its connection, waits for it to come back at its place (or elsewhere with the same
// identification), reopens it, sets its driver up again, applies the application's settings
// again and restarts its capture. Reaches the camera only through the vexa_ll_* wrappers and
// the driver only through its operation table.
#include "device/reconnect.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <vexa/vexa_driver.h>
#include <vexa/vexa_hotplug.h>
#include <vexa/vexa_stream.h>
#include "capture/capture_priv.h"
#include "core/log.h"
#include "core/settings_journal.h"
#include "transport/ll_hotplug.h"

namespace {

using clock_type = std::chrono::steady_clock;
using vexa::ll_change;
using vexa::ll_place;

// How often a waiting reconnect looks again at cameras it could not open yet (a camera may
// refuse the first open while it starts up); changes themselves wake it at once.
constexpr auto kRetryEvery = std::chrono::milliseconds(500);

// What a candidate turned out to be.
enum class probe : uint8_t { adopted, other_camera, not_opened };

bool _same_place(const ll_place &a, uint8_t bus, uint8_t port) noexcept {
    return a.bus == bus && a.port == port;
}

bool _same_node(const ll_place &a, const ll_place &b) noexcept {
    return a.bus == b.bus && a.port == b.port && a.addr == b.addr;
}

// One camera's reconnect. Threads: application threads (switching, closing, the state query),
// the reconnect thread, the watcher's thread (on_change) and the camera's event thread
// (on_link_lost). Everything under mu but the atomics and what only the reconnect thread
// touches (noted).
struct reconnect_rec {
    vexa_device *dev = nullptr;
    vexa_dev_ctx *ctx = nullptr;

    std::mutex mu;
    std::condition_variable cv;
    vexa_reconnect_cfg cfg{};
    bool armed = false;              // switched on (and not given up)
    bool quit = false;               // the close ends the thread
    bool lost = false;               // the camera is gone (or its capture failed): reconnect it
    bool woken = false;              // a change came in since the thread last looked
    ll_place place;                  // where the camera is (was)
    std::vector<ll_place> arrivals;  // cameras that arrived since the camera went away

    std::atomic<int32_t> state{0};  // 0, VEXA_ERR_CAP_UNPLUGGED or VEXA_ERR_CAP_GAVE_UP
    std::atomic<uint32_t> reconnects{0};
    uint32_t listener = 0;  // watcher listener id; application threads only
    std::thread thread;

    // The identification read at open; written before the thread starts, then only read.
    vexa_device id{};

    void run();
    void handle_loss();
    probe try_adopt(const ll_place &c);
    void reapply() const;
    void give_up();
    void tell(int32_t code);
    bool waiting_ends(clock_type::time_point deadline, bool limited);
};

void _on_change(ll_change what, const ll_place &where, void *arg) {
    auto *r = static_cast<reconnect_rec *>(arg);
    std::lock_guard lk(r->mu);
    if (!r->armed) return;
    if (what == ll_change::left && !r->lost && _same_node(where, r->place)) {
        r->lost = true;
    } else if (what == ll_change::arrived && r->lost) {
        r->arrivals.push_back(where);
    }
    r->woken = true;
    r->cv.notify_all();
}

void _on_link_lost(vexa_dev_ctx *ctx) {
    auto *r = static_cast<reconnect_rec *>(ctx->reconnect.load());
    std::lock_guard lk(r->mu);
    r->lost = true;
    r->woken = true;
    r->cv.notify_all();
}

void reconnect_rec::tell(int32_t code) {
    vexa_reconnect_cb cb = nullptr;
    void *arg = nullptr;
    {
        std::lock_guard lk(mu);
        cb = cfg.on_state;
        arg = cfg.arg;
    }
    ZQ_INF("[%s] camera %s: %s\n", "vexa_reconnect", id.product, vexa_hotplug_code_name(code));
    if (cb != nullptr) cb(dev, code, arg);
}

void reconnect_rec::run() {
    for (;;) {
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [this] { return quit || lost; });
            if (quit) return;
        }
        handle_loss();
    }
}

// The wait for a change, a retry or the end; true when the wait is over for good (closing,
// switched off, time limit passed).
bool reconnect_rec::waiting_ends(clock_type::time_point deadline, bool limited) {
    std::unique_lock lk(mu);
    const auto until = limited ? std::min(deadline, clock_type::now() + kRetryEvery)
                               : clock_type::now() + kRetryEvery;
    cv.wait_until(lk, until, [this] { return quit || !armed || woken; });
    woken = false;
    return quit || !armed || (limited && clock_type::now() >= deadline);
}

void reconnect_rec::handle_loss() {
    ctx->link_away.store(1, std::memory_order_release);
    {
        // Waits for the calls on the connection to leave; the capture's transfers end with it.
        const vexa::link_hold hold(ctx);
        if (ctx->ll.priv != nullptr) vexa_ll_dev_close(&ctx->ll);
        // No frame is delivered after the camera went away, not even one it sent before:
        // the event thread has ended, nothing feeds the deframer.
        zq_stream_reset(ctx->stream);
    }
    state.store(VEXA_ERR_CAP_UNPLUGGED, std::memory_order_release);
    tell(VEXA_ERR_CAP_UNPLUGGED);
    uint32_t give_up_ms = 0;
    {
        std::lock_guard lk(mu);
        give_up_ms = cfg.give_up_ms;
    }
    const bool limited = give_up_ms != 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(give_up_ms);
    std::vector<ll_place> refused;  // cameras that are not this one (reconnect thread only)
    for (;;) {
        std::vector<ll_place> candidates;
        {
            std::lock_guard lk(mu);
            if (quit) return;
            if (!armed) break;
            const std::vector<ll_place> present = vexa::ll_hotplug_present();
            // The camera's own place first, then the cameras that arrived elsewhere since.
            for (const ll_place &p : present)
                if (_same_place(p, place.bus, place.port)) candidates.push_back(p);
            for (const ll_place &a : arrivals)
                for (const ll_place &p : present)
                    if (_same_node(a, p) && !_same_place(p, place.bus, place.port))
                        candidates.push_back(p);
        }
        for (const ll_place &c : candidates) {
            bool known = false;
            for (const ll_place &x : refused)
                known = known || _same_node(x, c);
            if (known) continue;
            const probe p = try_adopt(c);
            if (p == probe::adopted) {
                // Told without the gate held: the callback may use the camera.
                tell(VEXA_CAP_RECONNECTED);
                return;
            }
            if (p == probe::other_camera) refused.push_back(c);
        }
        if (waiting_ends(deadline, limited)) {
            std::lock_guard lk(mu);
            if (quit) return;
            break;
        }
    }
    give_up();
}

void reconnect_rec::give_up() {
    {
        std::lock_guard lk(mu);
        armed = false;
        lost = false;
    }
    ctx->reconnect_armed.store(0, std::memory_order_release);
    state.store(VEXA_ERR_CAP_GAVE_UP, std::memory_order_release);
    // The capture ends as by a fatal transfer error: fetch calls return the code.
    ctx->err_data.store(0, std::memory_order_relaxed);
    ctx->err_code.store(VEXA_ERR_CAP_GAVE_UP, std::memory_order_release);
    ctx->stop_req.store(1, std::memory_order_release);
    vexa::capture::signal_waiters(ctx);
    tell(VEXA_ERR_CAP_GAVE_UP);
}

bool _same_identity(const vexa_device &a, const vexa_device &b, bool whole) {
    if (std::strncmp(a.product, b.product, sizeof a.product) != 0 ||
        std::strncmp(a.param2_text, b.param2_text, sizeof a.param2_text) != 0)
        return false;
    return !whole || (std::memcmp(a.param5_raw, b.param5_raw, sizeof a.param5_raw) == 0 &&
                      std::memcmp(a.version, b.version, sizeof a.version) == 0);
}

// The settings in the order of their last change, straight to the camera and the driver: the
// public calls would journal them again.
void reconnect_rec::reapply() const {
    if (ctx->journal == nullptr) return;
    vexa_driver *drv = ctx->drv;
    for (const vexa::journal_entry &e : ctx->journal->entries()) {
        using kind = vexa::journal_entry::kind;
        bool ok = true;
        if (e.what == kind::param) {
            ok = vexa_ll_param_set(&ctx->ll, e.bytes.data(), 1) == 1;
        } else if (drv == nullptr || drv->ops == nullptr) {
            ok = false;
        } else if (e.what == kind::filter_on && drv->ops->filter_enable != nullptr) {
            // A filter without argument bytes still gets a pointer when it had one.
            uint8_t none[1] = {};
            std::vector<uint8_t> arg = e.bytes;
            void *p = !e.has_arg ? nullptr : (arg.empty() ? none : arg.data());
            ok = static_cast<uint8_t>(drv->ops->filter_enable(drv, e.id, p, e.arg_size)) == 1;
        } else if (e.what == kind::filter_off && drv->ops->filter_disable != nullptr) {
            ok = static_cast<uint8_t>(drv->ops->filter_disable(drv, e.id)) == 1;
        }
        if (!ok)
            ZQ_WRN("[%s] setting %d (kind %d) not applied again\n", "vexa_reconnect", e.id,
                   static_cast<int>(e.what));
    }
}

probe reconnect_rec::try_adopt(const ll_place &c) {
    const vexa::link_hold hold(ctx);
    const vexa::internal_scope internal;
    vexa_ll_dev &ll = ctx->ll;
    const vexa_ll_dev before = ll;
    ll.bus = c.bus;
    ll.port = c.port;
    ll.addr = c.addr;
    ll.located = 1;
    if (vexa_ll_dev_open(&ll) == nullptr) {
        ll = before;
        return probe::not_opened;
    }
    vexa_device found{};
    const bool same_place = _same_place(c, place.bus, place.port);
    if (!vexa::read_identity(&ll, found)) {
        vexa_ll_dev_close(&ll);
        ll = before;
        return probe::not_opened;
    }
    if (!_same_identity(found, id, !same_place)) {
        ZQ_WRN("[%s] camera %s at %d-%d is not the one that went away (%s)\n", "vexa_reconnect",
               found.product, c.bus, c.port, id.product);
        vexa_ll_dev_close(&ll);
        ll = before;
        return probe::other_camera;
    }
    // The record's description follows the camera to its new address (or place).
    dev->bus = ll.bus;
    dev->port = ll.port;
    dev->addr = ll.addr;
    dev->speed = ll.speed;
    dev->located = 1;

    vexa_driver *drv = ctx->drv;
    if (drv != nullptr && drv->ops != nullptr) {
        // The camera's own entry: its state was kept through the gap, so no other camera
        // could take it; it is built again for the reopened camera.
        const std::lock_guard setup(vexa::driver_setup_mutex());
        if (drv->dev == dev && drv->ops->uninit != nullptr) drv->ops->uninit(drv);
        if (drv->ops->init != nullptr) drv->ops->init(drv, dev);
        // Calibration files already present are loaded, not fetched from the camera again.
        if (drv->ops->calib_load != nullptr && drv->ops->calib_load(drv, nullptr, 0, 2) < 0)
            ZQ_ERR("[%s] Load calibration data failed\n", "vexa_reconnect");
    }
    reapply();
    {
        std::lock_guard lk(mu);
        place = {ll.bus, ll.port, ll.addr, ll.speed};
        arrivals.clear();
        lost = false;
    }
    vexa::registry_put(ctx, *dev);
    // Not away any more before the stream starts: a failure of the new stream reconnects again.
    ctx->link_away.store(0, std::memory_order_release);
    if (vexa::capture::capturing(ctx) && vexa::capture::start_stream(dev, ctx) == 0) {
        ZQ_ERR("[%s] capture restart failed\n", "vexa_reconnect");
        ctx->link_away.store(1, std::memory_order_release);
        vexa_ll_dev_close(&ll);
        std::lock_guard lk(mu);
        lost = true;
        return probe::not_opened;
    }
    reconnects.fetch_add(1, std::memory_order_relaxed);
    state.store(0, std::memory_order_release);
    ZQ_INF("[%s] camera %s back at %d-%d address %d\n", "vexa_reconnect", id.product, ll.bus,
           ll.port, ll.addr);
    return probe::adopted;
}

}  // namespace

namespace vexa {

void reconnect_end(vexa_dev_ctx *ctx) {
    auto *r = static_cast<reconnect_rec *>(ctx->reconnect.load());
    if (r == nullptr) return;
    ctx->reconnect_armed.store(0, std::memory_order_release);
    {
        std::lock_guard lk(r->mu);
        r->armed = false;
        r->quit = true;
        r->cv.notify_all();
    }
    if (r->thread.joinable()) r->thread.join();
    ll_hotplug_remove(r->listener);
    r->listener = 0;
}

void reconnect_free(vexa_dev_ctx *ctx) {
    delete static_cast<reconnect_rec *>(ctx->reconnect.exchange(nullptr));
}

}  // namespace vexa

extern "C" {

uint8_t vexa_dev_set_reconnect(vexa_device *dev, const vexa_reconnect_cfg *cfg) {
    if (dev == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_dev_set_reconnect");
        return 0;
    }
    const vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_dev_set_reconnect");
        return 0;
    }
    const bool on = cfg != nullptr && cfg->enable != 0;
    auto *r = static_cast<reconnect_rec *>(ctx->reconnect.load());
    if (r == nullptr) {
        if (!on) return 1;
        r = new (std::nothrow) reconnect_rec;
        if (r == nullptr) return 0;
        r->dev = dev;
        r->ctx = ctx;
        std::memcpy(r->id.product, dev->product, sizeof dev->product);
        std::memcpy(r->id.param2_text, dev->param2_text, sizeof dev->param2_text);
        std::memcpy(r->id.param5_raw, dev->param5_raw, sizeof dev->param5_raw);
        std::memcpy(r->id.version, dev->version, sizeof dev->version);
        r->place = {dev->bus, dev->port, dev->addr, dev->speed};
        // The watcher's context, held while it runs, also keeps libusb's device monitor open
        // across the reconnect's many short-lived contexts.
        r->listener = vexa::ll_hotplug_add(_on_change, r);
        if (r->listener == 0) {
            ZQ_ERR("[%s] cannot watch the buses\n", "vexa_dev_set_reconnect");
            delete r;
            return 0;
        }
        ctx->on_link_lost = _on_link_lost;
        ctx->reconnect = r;
        try {
            r->thread = std::thread([r] { r->run(); });
        } catch (const std::system_error &) {
            ZQ_ERR("[%s] cannot start the reconnect thread\n", "vexa_dev_set_reconnect");
            vexa::ll_hotplug_remove(r->listener);
            ctx->reconnect = nullptr;
            delete r;
            return 0;
        }
    }
    {
        std::lock_guard lk(r->mu);
        if (cfg != nullptr) r->cfg = *cfg;
        r->cfg.enable = on ? 1 : 0;
        r->armed = on && r->state.load(std::memory_order_acquire) != VEXA_ERR_CAP_GAVE_UP;
        ctx->reconnect_armed.store(r->armed ? 1 : 0, std::memory_order_release);
        r->cv.notify_all();
    }
    ZQ_DBG("[%s] reconnect %s (give up after %u ms)\n", "vexa_dev_set_reconnect", on ? "on" : "off",
           cfg != nullptr ? cfg->give_up_ms : 0U);
    return 1;
}

int32_t vexa_dev_get_link_state(vexa_device *dev, uint32_t *reconnects_out) {
    if (dev == nullptr) return -1;
    const vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) return -1;
    const auto *r = static_cast<const reconnect_rec *>(ctx->reconnect.load());
    if (reconnects_out != nullptr)
        *reconnects_out = r != nullptr ? r->reconnects.load(std::memory_order_relaxed) : 0;
    return r != nullptr ? r->state.load(std::memory_order_acquire) : 0;
}

}  // extern "C"
