// SPDX-License-Identifier: Apache-2.0
// libvexa-sim: the C API over the rig. Handles are shells around shared state, so that a
// camera outlives its testbed as a husk and nothing is freed twice whatever the order of
// destruction; the state of this file is immortal or trivially destructible, so that calls
// from atexit handlers and static destructors of the program find it intact.
#include <dirent.h>
#include <dlfcn.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <vexa/vexa_sim.h>
#include "core/le_bytes.h"
#include "sim/sim_rig.h"

// Lets a program create a virtual USB bus, put simulated cameras on it, plug and fault them, and
// read back what a host wrote to them. Creating a testbed first checks the process, then builds
// the rig and stores it in a state object that the testbed handle and its camera handles share.
// Camera calls lock that state, look the camera up by number and act on it, so a handle left over
// from a destroyed testbed gets an error instead of a stale pointer. Failures leave a text in a
// per-thread buffer, which the calls that can fail clear on entry.
static_assert(VEXA_SIM_MIN_FPS == vexa_sim::kMinFrameRate_fps);
// The public header and the rig each define these limits, so the build stops if one side changes
// without the other.
static_assert(VEXA_SIM_MAX_FPS == vexa_sim::kMaxFrameRate_fps);
static_assert(VEXA_SIM_DEFAULT_FPS == vexa_sim::kDefaultFrameRate_fps);

namespace {

constexpr size_t kErrorBytes = 512;
constexpr unsigned kUeventProtocol = 15;  // NETLINK_KOBJECT_UEVENT
constexpr uint8_t kRegRequest = 0xC2;
// One byte of target, four of first register and two of byte count: 1 + 4 + 2 = 7, so the values
// start at offset 7.
constexpr size_t kRegHdrBytes = 7;

// Trivially destructible: still usable from the program's static destructors.
thread_local char t_error[kErrorBytes];

// A text longer than 511 characters is cut, and vsnprintf still terminates it. The format
// attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t_error, sizeof t_error, fmt, ap);
    va_end(ap);
}

void clear_error() {
    t_error[0] = '\0';
}

// The inodes of the sockets this process holds open.
std::set<unsigned long> own_socket_inodes() {
    std::set<unsigned long> out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        char link[64];
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate its result, so one byte is held back for the zero written
        // below. The entries "." and ".." are not links, fail here and are skipped.
        const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long ino = 0;
        if (std::sscanf(link, "socket:[%lu]", &ino) == 1) out.insert(ino);
    }
    closedir(d);
    return out;
}

// True when the process holds a kernel uevent socket: a libusb context (its hotplug monitor)
// bound to the real /sys, which would never see the virtual bus.
bool uevent_monitor_open() {
    // The netlink table lists sockets of other processes too, such as udev's, so a row counts only
    // if its inode is among our own.
    const std::set<unsigned long> mine = own_socket_inodes();
    if (mine.empty()) return false;
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);  // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk;
        unsigned proto = 0;
        std::string skip;
        unsigned long ino = 0;
        f >> sk >> proto;
        // Steps over the seven columns from Pid to Drops, so that the next read lands on Inode. A
        // row that is too short leaves the stream failed and is rejected by the test on f.
        for (int i = 0; i < 7; ++i)
            f >> skip;
        f >> ino;
        if (f && proto == kUeventProtocol && mine.contains(ino)) return true;
    }
    return false;
}

// A testbed whose devices a host of the process still holds open (libvexa's cameras not yet
// closed) goes once the last connection closes: umockdev's worker answers those connections
// ("no device") until then, where destroying it would leave the host waiting for ever.
void destroy_when_unused(std::unique_ptr<vexa_sim::rig> r) {
    // Takes ownership either way: on this early return the parameter's destructor destroys the rig
    // before the caller goes on.
    if (vexa_sim::testbed::open_connections() == 0) return;  // r goes now
    // The detached thread now owns the rig and polls every 10 ms, so the caller never blocks on
    // connections that it may have to close itself. The lambda is mutable because it resets its
    // captured pointer.
    std::thread([r = std::move(r)]() mutable {
        while (vexa_sim::testbed::open_connections() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        r.reset();
    }).detach();
}

bool preload_loaded() {
    // RTLD_NOLOAD only asks whether the library is already mapped and never brings it in. A
    // successful answer still takes a reference, which dlclose gives back.
    void *h = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

}  // namespace

// Shared by a testbed handle and the handles of its cameras.
struct bed_state {
    // Guards both the rig and keep_monitor. It is not recursive, so code that runs under it must
    // not call back into an API function that locks the same testbed.
    std::mutex mu;
    std::unique_ptr<vexa_sim::rig> rig;  ///< null once the testbed is destroyed
    // libusb shares one hotplug monitor among its contexts and closes it with the last one;
    // a monitor closed while the testbed sends a plug event makes umockdev's sender abort
    // the process. The testbed holds one context for its whole life.
    libusb_context *keep_monitor = nullptr;
};

struct vexa_sim_testbed {
    std::shared_ptr<bed_state> s;
};

struct vexa_sim_camera {
    std::shared_ptr<bed_state> s;
    // The key for finding the camera in the rig, looked up afresh on each call, so no pointer to
    // the camera is kept between calls.
    int number = 0;
};

namespace {

// Runs f(camera) under the testbed's lock; false (husk) when the camera is gone.
template <class F>
bool with_camera(vexa_sim_camera *cam, F &&f) {
    if (cam == nullptr) {
        set_error("no camera (null)");
        return false;
    }
    std::lock_guard lk(cam->s->mu);
    vexa_sim::virtual_camera *vc = cam->s->rig ? cam->s->rig->camera(cam->number) : nullptr;
    if (vc == nullptr) {
        set_error("the camera's testbed has been destroyed");
        return false;
    }
    return f(*vc);
}

}  // namespace

extern "C" {

// The pointer refers to the calling thread's own buffer: another thread sees a different text, and
// the next call here that clears or sets an error overwrites it. Copy the text to keep it. It is
// empty when nothing failed.
VEXA_API const char *vexa_sim_last_error(void) {
    return t_error;
}

// The checks on the process come before anything is built, so a refusal leaves nothing to undo.
// Each failure returns null with its reason in the error text.
VEXA_API vexa_sim_testbed *vexa_sim_testbed_create(void) {
    clear_error();
    if (std::getenv("VEXA_SIM_RUN") != nullptr || std::getenv("UMOCKDEV_DIR") != nullptr) {
        set_error(
            "this process already runs on a virtual bus (%s is set: under vexa-sim-run "
            "or umockdev-wrapper); use the cameras it made",
            std::getenv("VEXA_SIM_RUN") != nullptr ? "VEXA_SIM_RUN" : "UMOCKDEV_DIR");
        return nullptr;
    }
    if (!preload_loaded()) {
        set_error(
            "the umockdev preload library is not in this process: link the program with "
            "`pkg-config --libs vexa-sim` (or the CMake target vexa::sim), or start it "
            "with LD_PRELOAD=libumockdev-preload.so.0");
        return nullptr;
    }
    if (uevent_monitor_open()) {
        set_error(
            "libusb is already initialised in this process (it watches the real USB "
            "buses): create the testbed before vexa_init, vexa_dev_list or libusb_init");
        return nullptr;
    }
    std::string error;
    auto r = vexa_sim::rig::create(&error);
    if (!r) {
        // A rig from an earlier testbed may still be waiting in destroy_when_unused, so the hint
        // is added only while connections are open.
        if (vexa_sim::testbed::open_connections() > 0)
            error +=
                " (a destroyed testbed waits until the program closes the cameras it "
                "opened on it)";
        set_error("cannot create the virtual bus: %s", error.c_str());
        return nullptr;
    }
    // On failure the local pointer destroys the half-built rig on return.
    if (!r->add_bus(1, &error)) {
        set_error("%s", error.c_str());
        return nullptr;
    }
    auto s = std::make_shared<bed_state>();
    s->rig = std::move(r);
    // Done once the rig exists, because a context started earlier would watch the real buses. A
    // failure is not fatal: the null pointer tells the destroy call that there is no context to
    // close.
    if (libusb_init(&s->keep_monitor) != 0) s->keep_monitor = nullptr;
    auto *tb = new (std::nothrow) vexa_sim_testbed{std::move(s)};
    if (tb == nullptr) set_error("out of memory");
    return tb;
}

// Camera handles stay valid memory afterwards and must still be destroyed by their owner; their
// calls then report that the testbed is gone. Null is accepted and does nothing.
VEXA_API void vexa_sim_testbed_destroy(vexa_sim_testbed *tb) {
    clear_error();
    if (tb == nullptr) return;
    // Both are moved out under the lock and dealt with after it, so camera calls on other threads
    // find a null rig at once and do not wait for the teardown.
    std::unique_ptr<vexa_sim::rig> r;
    libusb_context *keep = nullptr;
    {
        std::lock_guard lk(tb->s->mu);
        r = std::move(tb->s->rig);
        keep = std::exchange(tb->s->keep_monitor, nullptr);
        // Every camera leaves the bus while the monitor is still open.
        if (r)
            for (int n : r->numbers())
                r->remove(n);
    }
    // Must follow the removals above, since this may close the last hotplug monitor while unplug
    // events would still be on their way.
    if (keep != nullptr) libusb_exit(keep);
    destroy_when_unused(std::move(r));
    // The lock's scope has ended by now: this may drop the last reference to the state, and a
    // mutex must not be destroyed while held.
    delete tb;
}

VEXA_API void vexa_sim_camera_config_init(vexa_sim_camera_config *cfg) {
    if (cfg == nullptr) return;
    // Zeroing first gives each field not set below a defined value, including a null scene and
    // cleared flags.
    std::memset(cfg, 0, sizeof *cfg);
    cfg->size = sizeof *cfg;
    cfg->bus = 1;
    cfg->product = VEXA_SIM_PRODUCT_EPC;
    cfg->fps = VEXA_SIM_DEFAULT_FPS;
}

VEXA_API vexa_sim_camera *vexa_sim_camera_add(vexa_sim_testbed *tb,
                                              const vexa_sim_camera_config *cfg) {
    clear_error();
    if (tb == nullptr) {
        set_error("no testbed (null)");
        return nullptr;
    }
    vexa_sim_camera_config c;
    vexa_sim_camera_config_init(&c);
    if (cfg != nullptr) {
        // A caller that skipped the init function, or was built with a smaller structure, is
        // refused before the copy could read past its end. A larger size passes, and only the
        // fields known here are copied.
        if (cfg->size < sizeof c) {
            set_error("configuration of size %u: fill it with vexa_sim_camera_config_init",
                      cfg->size);
            return nullptr;
        }
        c = *cfg;
    }
    vexa_sim::rig_camera_config rc;
    rc.bus = c.bus;
    rc.port = c.port;
    rc.full_speed = c.full_speed != 0;
    rc.free_running = c.free_running != 0;
    rc.fps = c.fps;
    if (c.product == VEXA_SIM_PRODUCT_EPC) {
        rc.product = vexa_sim::product_kind::epc;
    } else if (c.product == VEXA_SIM_PRODUCT_PATTERN) {
        rc.product = vexa_sim::product_kind::pattern;
    } else {
        set_error("unknown product %d", c.product);
        return nullptr;
    }
    // With a null scene the rig's own default stays in place.
    if (c.scene != nullptr) rc.scene = c.scene;
    std::lock_guard lk(tb->s->mu);
    if (!tb->s->rig) {
        set_error("the testbed has been destroyed");
        return nullptr;
    }
    std::string error;
    const int n = tb->s->rig->add(rc, &error);
    // Zero is the rig's failure value, so a camera number is never zero.
    if (n == 0) {
        set_error("%s", error.c_str());
        return nullptr;
    }
    auto *cam = new (std::nothrow) vexa_sim_camera{tb->s, n};
    if (cam == nullptr) {
        // Without a handle nobody could unplug or destroy this camera, so it is taken off the bus
        // again.
        tb->s->rig->remove(n);
        set_error("out of memory");
    }
    return cam;
}

VEXA_API void vexa_sim_camera_destroy(vexa_sim_camera *cam) {
    clear_error();
    if (cam == nullptr) return;
    {
        // The inner block releases the lock before the handle is deleted, as the handle may hold
        // the last reference to the mutex. After the testbed is gone there is no camera to remove
        // and only the handle is freed.
        std::lock_guard lk(cam->s->mu);
        if (cam->s->rig) cam->s->rig->remove(cam->number);
    }
    delete cam;
}

VEXA_API int32_t vexa_sim_camera_unplug(vexa_sim_camera *cam) {
    clear_error();
    return with_camera(cam,
                       [](vexa_sim::virtual_camera &vc) {
                           // A null device means unplugged. The camera stays in the rig under its
                           // number, so it can be plugged in again.
                           if (vc.device() == nullptr) {
                               set_error("the camera is unplugged already");
                               return false;
                           }
                           vc.unplug();
                           return true;
                       })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_replug(vexa_sim_camera *cam) {
    clear_error();
    return with_camera(cam,
                       [](vexa_sim::virtual_camera &vc) {
                           std::string error;
                           if (vc.replug(&error)) return true;
                           set_error("%s", error.c_str());
                           return false;
                       })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_plugged(vexa_sim_camera *cam) {
    clear_error();
    // Zero stands both for an unplugged camera and for a failed call; the error text is empty in
    // the first case and set in the second.
    return with_camera(cam, [](vexa_sim::virtual_camera &vc) { return vc.device() != nullptr; })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_place(vexa_sim_camera *cam, uint8_t *bus, uint8_t *port,
                                       uint8_t *addr) {
    clear_error();
    return with_camera(cam,
                       [&](vexa_sim::virtual_camera &vc) {
                           // Each output may be null if it is not wanted. When the call fails none
                           // of them is written.
                           if (bus) *bus = vc.options().bus;
                           if (port) *port = vc.options().port;
                           if (addr) *addr = vc.address();
                           return true;
                       })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_set_fault(vexa_sim_camera *cam, const char *name, int32_t count) {
    clear_error();
    // Tested before the handle, so a null name is the error reported even if the camera is null
    // too.
    if (name == nullptr) {
        set_error("no fault name (null)");
        return 0;
    }
    return with_camera(cam,
                       [&](vexa_sim::virtual_camera &vc) {
                           std::string error;
                           if (vexa_sim::arm_named_fault(vc.firmware(), name, count, &error))
                               return true;
                           set_error("%s", error.c_str());
                           return false;
                       })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_clear_faults(vexa_sim_camera *cam) {
    clear_error();
    return with_camera(cam,
                       [](vexa_sim::virtual_camera &vc) {
                           vc.firmware().fault_clear();
                           return true;
                       })
               ? 1
               : 0;
}

VEXA_API int32_t vexa_sim_camera_param_writes(vexa_sim_camera *cam, vexa_sim_param_write *out,
                                              int32_t max) {
    clear_error();
    // Stays -1 if the callback never runs, which tells a failed call from a camera with no writes.
    int32_t total = -1;
    with_camera(cam, [&](vexa_sim::virtual_camera &vc) {
        const auto w = vc.firmware().param_writes();
        total = static_cast<int32_t>(w.size());
        // The result is the full count even when fewer entries fit. A null buffer or a max of zero
        // or less copies nothing, so a first call can ask for the size.
        const auto n = std::min<size_t>(w.size(), out != nullptr && max > 0 ? max : 0);
        for (size_t i = 0; i < n; ++i) {
            out[i].id = w[i].id;
            out[i].len = w[i].len;
            std::copy(w[i].value.begin(), w[i].value.end(), out[i].value);
        }
        return true;
    });
    return total;
}

VEXA_API int32_t vexa_sim_camera_reg_writes(vexa_sim_camera *cam, vexa_sim_reg_write *out,
                                            int32_t max) {
    clear_error();
    int32_t total = -1;
    with_camera(cam, [&](vexa_sim::virtual_camera &vc) {
        total = 0;
        const size_t room = out != nullptr && max > 0 ? static_cast<size_t>(max) : 0;
        for (const vexa_sim::control_record &r : vc.firmware().requests()) {
            // Block writes: target, u32 first register, u16 bytes, then u32 values.
            if (r.request_type & 0x80 || r.request != kRegRequest || r.value != 0) continue;
            if (r.data.size() < kRegHdrBytes) continue;
            const uint32_t first = vexa::le::get_u32(r.data, 1);
            // The count comes from the data actually received, not from the header's length field.
            // A request of 15 bytes gives (15 - 7) / 4 = 2 registers; with first register 0x100
            // they are 0x100 and 0x101, read at offsets 7 and 11.
            const size_t n = (r.data.size() - kRegHdrBytes) / 4;
            for (size_t i = 0; i < n; ++i, ++total) {
                // Counting goes on after the buffer is full, so the return value tells how much
                // room a complete list needs.
                if (static_cast<size_t>(total) >= room) continue;
                out[total].target = r.data[0];
                out[total].reg = first + static_cast<uint32_t>(i);
                out[total].value = vexa::le::get_u32(r.data, kRegHdrBytes + 4 * i);
            }
        }
        return true;
    });
    return total;
}

VEXA_API int32_t vexa_sim_camera_clear_writes(vexa_sim_camera *cam) {
    clear_error();
    return with_camera(cam,
                       [](vexa_sim::virtual_camera &vc) {
                           vc.firmware().clear_param_writes();
                           // Register writes are decoded from the request log, so emptying it
                           // resets them, along with the other control requests recorded there.
                           vc.firmware().clear_requests();
                           return true;
                       })
               ? 1
               : 0;
}

VEXA_API int64_t vexa_sim_camera_frames_sent(vexa_sim_camera *cam) {
    clear_error();
    // As with the write lists, -1 reports a failed call, while 0 means that no frame has been
    // sent.
    int64_t n = -1;
    with_camera(cam, [&](vexa_sim::virtual_camera &vc) {
        n = static_cast<int64_t>(vc.firmware().frames_sent());
        return true;
    });
    return n;
}

}  // extern "C"
