// SPDX-License-Identifier: Apache-2.0
// What the usbfs emulation's three parts share: the device state behind every usbfs_device
// (served by the URB engine, usbfs_urb.cpp), the descriptor and sysfs helpers
// (usbfs_sysfs.cpp) and the testbed's internals (usbfs.cpp). Private to sim/usbfs*.cpp.
#pragma once

#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/usbfs.h"

namespace vexa_sim {

namespace usbfs_detail {

// ---------------------------------------------------------------------------------------------
// Small utilities

// VEXA_SIM_DEBUG: every ioctl and transfer on stderr. Set when the testbed is created.
inline std::atomic<bool> g_trace{false};
// Host connections (clients that issued an ioctl and have not vanished) to any device of the
// process; umockdev's worker must keep answering while one is open.
inline std::atomic<int> g_connections{0};

[[gnu::format(printf, 1, 2)]] void trace(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] std::string strf(const char *fmt, ...);

// An owned reference to a GObject.
template <class T>
class gref {
public:
    gref() = default;
    explicit gref(T *adopt) : p_(adopt) {}
    gref(const gref &) = delete;
    gref &operator=(const gref &) = delete;
    gref(gref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    gref &operator=(gref &&o) noexcept {
        reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    ~gref() { reset(); }
    void reset(T *adopt = nullptr) {
        T *old = std::exchange(p_, adopt);
        if (old) g_object_unref(old);
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

using data_ref = gref<UMockdevIoctlData>;

inline constexpr size_t kFifoChunk = 4096;  ///< bytes; one pipe page
inline constexpr size_t kPoolMax = 32;      ///< staging buffers kept for reuse

inline int ep_bit_index(uint8_t ep) {
    return (ep & 0x0f) | ((ep & 0x80) ? 16 : 0);
}
inline uint32_t ep_bit(uint8_t ep) {
    return 1u << ep_bit_index(ep);
}

// ---------------------------------------------------------------------------------------------
// Descriptors and sysfs records (usbfs_sysfs.cpp)

struct endpoint_info {
    uint8_t addr = 0;
    uint8_t type = 0;  ///< USB_ENDPOINT_XFER_*
    uint16_t max_packet = 0;
};

struct config_info {
    uint8_t value = 0;  ///< bConfigurationValue
    size_t offset = 0;  ///< bytes from the start of the descriptor blob
    size_t length = 0;  ///< wTotalLength
    uint8_t n_interfaces = 0;
    std::vector<std::pair<uint8_t, uint8_t>> alts;  ///< (interface number, alt setting)
    std::vector<endpoint_info> endpoints;
};

// Splits a device's descriptor blob (device descriptor, then its configuration descriptors)
// into configurations; false with a reason in *why when it is malformed.
bool parse_descriptors(std::span<const uint8_t> d, std::vector<config_info> *out, std::string *why);
// String descriptor of an 8-bit text (each byte one UTF-16 code unit), cut to 255 bytes.
size_t string_descriptor(const std::string &s, std::span<uint8_t> out);
// The sysfs directory (below /sys) of bus `bus`'s root hub, parent of the bus's devices.
std::string hub_dir(unsigned bus);
// umockdev records (its text format) of the root hub of `bus`, and of a device at sysfs name
// `name` ("<bus>-<port>") with node `devnode` and the given active configuration.
std::string root_hub_record(unsigned bus);
std::string device_record(const usbfs_config &cfg, const std::string &name,
                          const std::string &devnode, uint8_t active_config,
                          std::span<const config_info> configs);

// ---------------------------------------------------------------------------------------------
// Refused nodes (usbfs_open.cpp)

// Marks (or unmarks) `devnode` ("/dev/bus/usb/BBB/DDD") so that open() of it fails with
// EACCES. Any thread.
void refuse_open(const std::string &devnode, bool on);

// ---------------------------------------------------------------------------------------------
// Transfers and clients

struct stage_buf {
    std::unique_ptr<uint8_t[]> p;
    size_t cap = 0;
};

enum class offer : uint8_t {
    fresh,    ///< never shown to the model
    waiting,  ///< the model said wait(0): shown again at pump()
    held      ///< the model holds it (wait(n > 0), or a control wait()): only a discard ends it
};

class dev_core;
struct client_state;
struct urb_rec;
using urb_list = std::list<std::unique_ptr<urb_rec>>;

// One submitted URB. Results are staged here and copied into the client's memory only when
// the client reaps it: client memory may only be touched while the client is inside an ioctl,
// and writing into the resolved copies before that makes umockdev flush them a second time.
struct urb_rec {
    client_state *owner = nullptr;
    data_ref urb;      ///< copy of the client's struct usbdevfs_urb
    data_ref buf;      ///< control: setup + data resolved at submit; bulk IN: data at reap
    gulong addr = 0;   ///< the URB's address in the client (DISCARDURB's argument)
    uint8_t ep = 0;    ///< endpoint address; 0 for control
    uint8_t type = 0;  ///< USBDEVFS_URB_TYPE_*
    bool dir_in = false;
    bool short_not_ok = false;
    bool in_model = false;  ///< being offered to the model right now
    offer state = offer::fresh;
    int32_t len = 0;  ///< data bytes: buffer_length (bulk) or wLength (control)
    usb_setup setup{};
    int32_t status = 0;
    int32_t actual = 0;
    stage_buf stage;  ///< IN data until reaped
    urb_list::iterator self;
};

// What we keep per open file of the node (one UMockdevIoctlClient each). Owned by the
// UMockdevIoctlClient (object data); fields guarded by the device lock.
struct client_state {
    std::shared_ptr<dev_core> core;
    UMockdevIoctlClient *obj = nullptr;  ///< not referenced: it owns us
    std::deque<std::unique_ptr<urb_rec>> completed;
    uint32_t claimed = 0;              ///< bit per interface number
    gref<UMockdevIoctlClient> waiter;  ///< inside a blocking REAPURB
    data_ref waiter_ptr;               ///< its struct usbdevfs_urb ** argument
    bool deliver_scheduled = false;
    bool gone = false;
};

// The device lock: recursive, and able to tell whether the calling thread holds it (unplug
// must not touch the testbed from inside a model callback).
class dev_mutex {
public:
    void lock() {
        m_.lock();
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
    bool held_here() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::recursive_mutex m_;
    int depth_ = 0;  ///< under m_
    std::atomic<std::thread::id> owner_{};
};

using lock_guard = std::lock_guard<dev_mutex>;

}  // namespace usbfs_detail

// ---------------------------------------------------------------------------------------------
// The testbed's internals (usbfs.cpp), which the URB engine reaches for deferred removals.

struct testbed::impl {
    UMockdevTestbed *tb = nullptr;
    std::string root;

    // Serialises the calls that change the tree (umockdev's testbed is not thread safe).
    // Lock order: tb_mu before any device lock.
    std::mutex tb_mu;
    std::set<unsigned> hubs;                        ///< buses whose root hub exists; under tb_mu
    std::vector<usbfs_detail::dev_core *> devices;  ///< live usbfs_device cores; under tb_mu

    // Deferred removals (unplug from a model callback or umockdev's worker) run on a thread
    // of their own, started at the first one.
    std::mutex job_mu;
    std::condition_variable job_cv;
    std::deque<std::function<void()>> jobs;  ///< under job_mu
    bool job_running = false;                ///< under job_mu
    bool stopping = false;                   ///< under job_mu
    std::thread janitor;                     ///< started under job_mu

    void post(std::function<void()> job) {
        std::lock_guard<std::mutex> l(job_mu);
        jobs.push_back(std::move(job));
        if (!janitor.joinable()) janitor = std::thread([this] { run_jobs(); });
        job_cv.notify_all();
    }

    void run_jobs() {
        std::unique_lock<std::mutex> l(job_mu);
        for (;;) {
            job_cv.wait(l, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job_running = true;
            l.unlock();
            job();
            l.lock();
            job_running = false;
            job_cv.notify_all();
        }
    }

    // Waits until every deferred removal has run (a re-plug must not race its predecessor's
    // removal of the same sysfs entry).
    void flush() {
        std::unique_lock<std::mutex> l(job_mu);
        job_cv.wait(l, [this] { return jobs.empty() && !job_running; });
    }

    // The device leaves the tree: "remove" uevent first (it is built from the entry's
    // properties), then the entry and the node.
    void remove_entry(const std::string &syspath, const std::string &devnode) {
        std::lock_guard<std::mutex> l(tb_mu);
        usbfs_detail::trace("remove %s (%s)", syspath.c_str(), devnode.c_str());
        umockdev_testbed_uevent(tb, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(tb, syspath.c_str());
        unlink((root + devnode).c_str());
    }
};

namespace usbfs_detail {

// ---------------------------------------------------------------------------------------------
// The device state shared by the usbfs_device, umockdev's signal closures and the clients, so
// that it outlives the usbfs_device while libusb still has the node open.

class dev_core final : public std::enable_shared_from_this<dev_core> {
public:
    // Immutable after creation.
    testbed::impl *bed = nullptr;  ///< valid while the usbfs_device exists
    usbfs_config cfg;
    std::vector<config_info> configs;
    std::string devnode, syspath;
    mutable dev_mutex mu;
    std::atomic<bool> plugged{false};

    // Guarded by mu.
    usb_device_model *model = nullptr;
    bool unplugged = false;       ///< ioctls fail with ENODEV from now on
    bool destroyed = false;       ///< the usbfs_device is gone; the model detached
    bool in_model = false;        ///< a model callback is running (callbacks never nest)
    bool repump = false;          ///< pump() was asked for while a callback was running
    bool hold_at_unplug = false;  ///< fault: unplug leaves pending transfers to a discard
    uint8_t active_config = 0;
    uint32_t halted = 0;  ///< ep_bit() per halted endpoint
    urb_list pending;     ///< submitted, not completed, in submission order
    std::vector<client_state *> clients;
    std::vector<stage_buf> pool;
    int fifo_fd = -1;
    bool fifo_ready = false;  ///< the FIFO polls writable
    // The page moved into and out of the FIFO. One per device: devices pump on threads of
    // their own, each under its own lock.
    std::array<uint8_t, kFifoChunk> fifo_page{};
    size_t n_ready = 0;  ///< completed URBs not yet reaped, all clients
    usbfs_stats stats;
    GMainContext *worker_ctx = nullptr;

    ~dev_core() {
        if (fifo_fd >= 0) close(fifo_fd);
        if (worker_ctx) g_main_context_unref(worker_ctx);
    }

    // --- lookups (lock held) ---

    const config_info *active() const {
        for (const auto &c : configs)
            if (c.value == active_config && active_config != 0) return &c;
        return nullptr;
    }

    const endpoint_info *find_ep(uint8_t ep) const {
        const config_info *c = active();
        if (!c) return nullptr;
        for (const auto &e : c->endpoints)
            if (e.addr == ep) return &e;
        return nullptr;
    }

    bool has_interface(unsigned ifc) const {
        const config_info *c = active();
        if (!c) return false;
        return std::any_of(c->alts.begin(), c->alts.end(),
                           [ifc](const auto &a) { return a.first == ifc; });
    }

    // --- poll emulation ---
    //
    // A regular file always polls ready, which makes libusb's event loop spin on
    // REAPURBNDELAY. The node is a FIFO instead that we keep full (not writable) while nothing
    // is reapable and drain by one page (writable) while something is.
    void fifo_update() {
        if (fifo_fd < 0) return;
        bool want = n_ready > 0;
        if (want == fifo_ready) return;
        ssize_t r = want ? read(fifo_fd, fifo_page.data(), fifo_page.size())
                         : write(fifo_fd, fifo_page.data(), fifo_page.size());
        if (r != static_cast<ssize_t>(fifo_page.size()))
            trace("fifo %s failed: %zd (%s)", want ? "drain" : "fill", r, std::strerror(errno));
        fifo_ready = want;
    }

    // --- staging buffers ---

    stage_buf stage_get(size_t n) {
        for (auto it = pool.begin(); it != pool.end(); ++it) {
            if (it->cap >= n) {
                stage_buf b = std::move(*it);
                pool.erase(it);
                return b;
            }
        }
        size_t cap = std::max<size_t>(n, 64);
        return {std::make_unique_for_overwrite<uint8_t[]>(cap), cap};
    }

    void stage_put(stage_buf b) {
        if (b.p && pool.size() < kPoolMax) pool.push_back(std::move(b));
    }

    // Returns the staging buffer to the pool; the umockdev copies go with u, unlocked.
    void release(std::unique_ptr<urb_rec> u) {
        if (!u) return;
        lock_guard l(mu);
        stage_put(std::move(u->stage));
    }

    // --- completion (lock held, any thread) ---

    void finish(urb_rec *u, int status, int actual);
    void fail_endpoint(uint8_t ep, int status);
    void advance_endpoint(uint8_t ep, bool pumping);
    void advance_control();
    void advance_all(bool pumping);
    void settle() {
        if (repump && !in_model) advance_all(false);
    }
    void offer_bulk(urb_rec *u);
    usb_reply standard_control(const usb_setup &s, std::span<uint8_t> data);
    usb_reply run_control(const usb_setup &s, std::span<uint8_t> data);
    void clear_halt(uint8_t ep);
    void set_halt(uint8_t ep);
    void client_gone(client_state *c);
    void give_back_held(client_state *c, UMockdevIoctlData *arg);
    void schedule_waiter(client_state *c);

    // --- port operations ---

    void pump();
    void halt(uint8_t ep);
    void unplug();

    // --- ioctl handling (umockdev's worker thread) ---

    // Answers one ioctl through the handler of its request (kIoctls in usbfs_urb.cpp). Every
    // handler below completes the ioctl itself and has the same signature.
    gboolean handle_ioctl(UMockdevIoctlClient *client);
    client_state *client_for(UMockdevIoctlClient *client);
    void deliver(UMockdevIoctlClient *client, UMockdevIoctlData *ptr, std::unique_ptr<urb_rec> u);

    void submit(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                unsigned long req);
    // REAPURB (blocking) and REAPURBNDELAY
    void reap(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
              unsigned long req);
    // DISCARDURB
    void discard(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                 unsigned long req);
    void set_configuration(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                           unsigned long req);
    // CLAIMINTERFACE, RELEASEINTERFACE, DISCONNECT_CLAIM
    void claim(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
               unsigned long req);
    // CONTROL (synchronous control transfer)
    void sync_control(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                      unsigned long req);
    void get_capabilities(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                          unsigned long req);
    void get_driver(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                    unsigned long req);
    // IOCTL (kernel driver connect/disconnect)
    void driver_ioctl(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                      unsigned long req);
    // CLEAR_HALT, RESETEP
    void reset_endpoint(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                        unsigned long req);
    void set_interface(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                       unsigned long req);
    void get_speed(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                   unsigned long req);
    void connect_info(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                      unsigned long req);
    void connect_info_ex(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                         unsigned long req);
    // RESET
    void reset_device(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                      unsigned long req);
    // DROP_PRIVILEGES, FORBID_SUSPEND, ALLOW_SUSPEND: answered 0, nothing to do
    void accept(client_state *c, UMockdevIoctlClient *client, UMockdevIoctlData *arg,
                unsigned long req);
};

// Signal trampolines of the usbfs_device's ioctl handler (usbfs_urb.cpp). Each closure owns a
// reference to the core, so the core lives as long as umockdev may still call the handler
// (after the usbfs_device is gone, too).
using core_ref = std::shared_ptr<dev_core>;
gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data);
void on_client_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data);
void drop_core_ref(gpointer data, GClosure *);

}  // namespace usbfs_detail

}  // namespace vexa_sim
