// SPDX-License-Identifier: Apache-2.0
// The usbfs emulation's testbed: the umockdev tree of the process, the devices added to it
// (sysfs entry, device node and the ioctl handler that the URB engine answers), and their
// removal at unplug.
#include "sim/usbfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "sim/usbfs_priv.h"

namespace vexa_sim {

using namespace usbfs_detail;

// ---------------------------------------------------------------------------------------------
// Small utilities

namespace usbfs_detail {

// Formats into a fixed 512-byte buffer, so a longer message is cut at 511 characters. The newline
// is added here; callers pass none.
[[gnu::format(printf, 1, 2)]] void trace(const char *fmt, ...) {
    if (!g_trace.load(std::memory_order_relaxed)) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "usbfs: %s\n", line);
}

// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size. A formatting error or an empty result gives an empty string.
[[gnu::format(printf, 1, 2)]] std::string strf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass consumes ap, so the writing pass needs its own copy, taken beforehand.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own. "%u-%u" with 1 and 3
    // measures 3, and this call may write 4 bytes.
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

}  // namespace usbfs_detail

namespace {

// Only one testbed may exist per process (it owns UMOCKDEV_DIR).
std::atomic<bool> g_testbed_alive{false};

// Traces the reason even when the caller passed no error string. The trace must come first, since
// the move empties why.
void set_error(std::string *error, std::string why) {
    trace("%s", why.c_str());
    if (error) *error = std::move(why);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// usbfs_device

struct usbfs_device::impl {
    std::shared_ptr<dev_core> core;
    UMockdevIoctlBase *handler = nullptr;  ///< our reference
    bool ioctl_attached = false;
    bool registered = false;
};

usbfs_device::usbfs_device(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

// Undoes add_device(), also for a device that failed halfway: plugged, ioctl_attached, handler and
// registered tell how far it got. The core itself may live on in signal closures and clients, so
// it is left marked destroyed, without model or testbed.
usbfs_device::~usbfs_device() {
    dev_core &d = *impl_->core;
    // Kept in a local because d.bed is cleared below while the testbed is still needed.
    testbed::impl *b = d.bed;
    if (d.plugged.load()) d.unplug();
    // Needed even when the device was never plugged: add_device() marks the node before it creates
    // it, and a mark left behind would hit the next device at this address.
    refuse_open(d.devnode, false);
    {
        lock_guard l(d.mu);
        d.unplugged = true;
        d.destroyed = true;
        if (d.model) {
            // Tells the core that a model callback is running, as callbacks must not nest.
            d.in_model = true;
            d.model->attach(nullptr);
            d.in_model = false;
        }
        d.model = nullptr;
        d.bed = nullptr;
        d.pool.clear();
    }
    // Taken only after the device lock is released, because the lock order is tb_mu before any
    // device lock.
    std::lock_guard<std::mutex> l(b->tb_mu);
    if (impl_->ioctl_attached) {
        GError *err = nullptr;
        if (!umockdev_testbed_detach_ioctl(b->tb, d.devnode.c_str(), &err) && err) {
            trace("detach %s: %s", d.devnode.c_str(), err->message);
        }
        if (err) g_error_free(err);
    }
    // Connections libusb still has open keep the handler; its closures keep the core.
    if (impl_->handler) g_object_unref(impl_->handler);
    if (impl_->registered)
        b->devices.erase(std::remove(b->devices.begin(), b->devices.end(), &d), b->devices.end());
}

void usbfs_device::pump() {
    impl_->core->pump();
}
void usbfs_device::halt(uint8_t ep) {
    impl_->core->halt(ep);
}
void usbfs_device::unplug() {
    refuse_open(impl_->core->devnode, false);
    impl_->core->unplug();
}
// Once the device is unplugged, a request to refuse is turned into an unmark, so that no mark
// outlives the device on a node name that may be used again.
void usbfs_device::fault_refuse_open(bool on) {
    refuse_open(impl_->core->devnode, on && impl_->core->plugged.load());
}
void usbfs_device::fault_hold_at_unplug(bool on) {
    lock_guard l(impl_->core->mu);
    impl_->core->hold_at_unplug = on;
}
bool usbfs_device::plugged() const {
    return impl_->core->plugged.load();
}

// Endpoint 0x81 has bit index 1 + 16 = 17, so its mask is 0x20000; OUT endpoint 0x01 uses bit 1.
bool usbfs_device::halted(uint8_t ep) const {
    lock_guard l(impl_->core->mu);
    return (impl_->core->halted & ep_bit(ep)) != 0;
}

int usbfs_device::pending() const {
    lock_guard l(impl_->core->mu);
    return static_cast<int>(impl_->core->pending.size());
}

// Returns a copy made under the device lock, so the counters belong to one moment.
usbfs_stats usbfs_device::stats() const {
    lock_guard l(impl_->core->mu);
    return impl_->core->stats;
}

// Needs no lock, as cfg does not change after creation. The reference points into the core, so
// don't keep it beyond the device's life.
const usbfs_config &usbfs_device::config() const {
    return impl_->core->cfg;
}
std::string usbfs_device::devnode() const {
    return impl_->core->devnode;
}
std::string usbfs_device::syspath() const {
    return impl_->core->syspath;
}

// ---------------------------------------------------------------------------------------------
// testbed

testbed::testbed(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

std::unique_ptr<testbed> testbed::create(std::string *error) {
    // The exchange tests and claims in one step, so of two concurrent calls only one goes on. The
    // failure path below gives the claim back.
    if (g_testbed_alive.exchange(true)) {
        set_error(error, "a testbed already exists in this process");
        return nullptr;
    }
    // Only the variable's presence counts; an empty value turns tracing on too.
    g_trace.store(std::getenv("VEXA_SIM_DEBUG") != nullptr);
    auto p = std::make_unique<impl>();
    // Sets UMOCKDEV_DIR; only from now on does the preload redirect /sys and /dev, and
    // umockdev_in_mock_environment() keeps its first answer, so ask only now.
    p->tb = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        g_object_unref(p->tb);
        g_testbed_alive.store(false);
        set_error(error, "not running under the umockdev preload library");
        return nullptr;
    }
    gchar *root = umockdev_testbed_get_root_dir(p->tb);
    p->root = root ? root : "";
    g_free(root);
    trace("testbed at %s", p->root.c_str());
    return std::unique_ptr<testbed>(new testbed(std::move(p)));
}

// The janitor finishes the queued removals before it returns, since run_jobs() leaves only on an
// empty queue. They use tb, so it is released after the join.
testbed::~testbed() {
    {
        std::lock_guard<std::mutex> l(impl_->job_mu);
        impl_->stopping = true;
        impl_->job_cv.notify_all();
    }
    // Not joinable if no removal was ever deferred, as post() starts the thread on first use.
    if (impl_->janitor.joinable()) impl_->janitor.join();
    g_object_unref(impl_->tb);
    g_testbed_alive.store(false);
}

bool testbed::add_bus(uint8_t bus, std::string *error) {
    if (bus < 1) {
        set_error(error, "bus 0 does not exist");
        return false;
    }
    std::lock_guard<std::mutex> tl(impl_->tb_mu);
    // A bus that already has its hub counts as success.
    if (!impl_->hubs.insert(bus).second) return true;
    GError *err = nullptr;
    const std::string rec = root_hub_record(bus);
    if (!umockdev_testbed_add_from_string(impl_->tb, rec.c_str(), &err)) {
        // Takes the bus out again, so that a later call retries instead of reporting a hub that is
        // not there.
        impl_->hubs.erase(bus);
        set_error(error, strf("cannot add bus %u: %s", bus, err ? err->message : "?"));
        if (err) g_error_free(err);
        return false;
    }
    return true;
}

int testbed::open_connections() {
    return g_connections.load();
}

std::string testbed::root_dir() const {
    return impl_->root;
}

std::unique_ptr<usbfs_device> testbed::add_device(const usbfs_config &cfg, usb_device_model &model,
                                                  std::string *error) {
    impl &b = *impl_;
    if (cfg.bus < 1 || cfg.port < 1 || cfg.addr < 2 || cfg.addr > 127) {
        set_error(error, strf("bad location: bus %u port %u address %u (2..127)", cfg.bus, cfg.port,
                              cfg.addr));
        return nullptr;
    }
    auto core = std::make_shared<dev_core>();
    std::string why;
    if (!parse_descriptors(cfg.descriptors, &core->configs, &why)) {
        set_error(error, why);
        return nullptr;
    }
    core->bed = &b;
    core->cfg = cfg;
    core->active_config = core->configs.front().value;
    // Bus 1, port 3, address 5 give /dev/bus/usb/001/005 and the name "1-3". The zero padding
    // matters: node_key() accepts exactly three digits for each part.
    core->devnode = strf("/dev/bus/usb/%03u/%03u", cfg.bus, cfg.addr);
    const std::string name = strf("%u-%u", cfg.bus, cfg.port);
    core->syspath = "/sys" + hub_dir(cfg.bus) + "/" + name;

    b.flush();  // a predecessor's deferred removal of this entry must be done
    // Locked only after flush(): a deferred removal takes tb_mu itself, so waiting for it with the
    // lock held would deadlock.
    std::unique_lock<std::mutex> tl(b.tb_mu);
    for (dev_core *o : b.devices) {
        if (o->cfg.bus != cfg.bus) continue;
        // An address stays taken until the old usbfs_device is destroyed, as its ioctl handler
        // remains attached to that node name. A port is free again at unplug.
        if (o->cfg.addr == cfg.addr) {
            set_error(error, strf("address %u on bus %u is taken", cfg.addr, cfg.bus));
            return nullptr;
        }
        if (o->cfg.port == cfg.port && o->plugged.load()) {
            set_error(error, strf("port %s is taken", name.c_str()));
            return nullptr;
        }
    }

    auto di = std::make_unique<usbfs_device::impl>();
    di->core = core;
    std::unique_ptr<usbfs_device> dev(new usbfs_device(std::move(di)));
    b.devices.push_back(core.get());
    dev->impl_->registered = true;
    {
        // Taking the device lock under tb_mu follows the lock order. The model sees plugged()
        // false during attach().
        lock_guard l(core->mu);
        core->model = &model;
        core->in_model = true;
        model.attach(dev.get());
        core->in_model = false;
    }

    // The handler is attached before the node exists: the "add" uevent may make a client
    // open it right away.
    // A half-made device is undone by its destructor, which takes tb_mu itself.
    auto fail = [&](std::string msg) -> std::unique_ptr<usbfs_device> {
        set_error(error, std::move(msg));
        tl.unlock();
        dev.reset();
        return nullptr;
    };
    UMockdevIoctlBase *h = umockdev_ioctl_base_new();
    dev->impl_->handler = h;
    // Each closure gets its own heap-allocated core_ref, which drop_core_ref is there to release.
    g_signal_connect_data(h, "handle-ioctl", G_CALLBACK(on_handle_ioctl), new core_ref(core),
                          drop_core_ref, GConnectFlags(0));
    g_signal_connect_data(h, "client-vanished", G_CALLBACK(on_client_vanished), new core_ref(core),
                          drop_core_ref, GConnectFlags(0));
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(b.tb, core->devnode.c_str(), h, &err)) {
        std::string msg =
            strf("cannot attach to %s: %s", core->devnode.c_str(), err ? err->message : "?");
        if (err) g_error_free(err);
        return fail(msg);
    }
    dev->impl_->ioctl_attached = true;

    // Before the node exists: the "add" uevent may make a client open it right away.
    if (cfg.refuse_open) refuse_open(core->devnode, true);
    std::string rec;
    // On a bus's first use the hub goes into the same text, ahead of the device whose parent it
    // is.
    if (b.hubs.insert(cfg.bus).second) rec = root_hub_record(cfg.bus) + "\n";
    rec += device_record(cfg, name, core->devnode, core->active_config, core->configs);
    if (!umockdev_testbed_add_from_string(b.tb, rec.c_str(), &err)) {
        std::string msg =
            strf("cannot add %s: %s", core->syspath.c_str(), err ? err->message : "?");
        if (err) g_error_free(err);
        return fail(msg);
    }
    // From here on a failure also has to take the entry out of the tree, which the destructor does
    // because plugged is set.
    core->plugged.store(true);

    if (cfg.poll_fifo) {
        const std::string path = b.root + core->devnode;
        // The FIFO takes the place of the node file, under its real path inside the testbed's
        // directory.
        unlink(path.c_str());
        int fd = -1;
        // O_RDWR holds both ends, so neither the open nor later writes need a peer. O_NONBLOCK
        // lets the filling loop end instead of blocking on a full pipe.
        if (mkfifo(path.c_str(), 0666) == 0)
            fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return fail(strf("fifo %s: %s", path.c_str(), std::strerror(errno)));
        }
        static const uint8_t junk[kFifoChunk] = {};
        // Fills the pipe until a whole page no longer fits. With Linux's usual 64 KiB capacity, 16
        // writes succeed and the 17th fails.
        while (write(fd, junk, sizeof junk) == static_cast<ssize_t>(sizeof junk)) {
        }
        lock_guard l(core->mu);
        // The core owns the descriptor from now on and closes it in its destructor. Until this
        // point fifo_update() does nothing, as fifo_fd is -1.
        core->fifo_fd = fd;
        core->fifo_ready = false;  // full: not writable until something is reapable
    }
    trace("added %s at %s", core->syspath.c_str(), core->devnode.c_str());
    return dev;
}

}  // namespace vexa_sim
