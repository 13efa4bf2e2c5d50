// The usbfs emulation's refusal of device nodes: open() of a node marked refused fails with
// EACCES, as for a user whom the node's mode and group keep out. Device tests run as root,
// where no file mode stops an open, and umockdev's preload opens the testbed's node file as
// the process itself; so the refusal sits in front of the preload instead. This file
// defines open() (and the fortified variant libusb reaches) in the executable that links the
// virtual camera: the dynamic linker searches the executable first, before any preloaded or
// linked library, and every call not aimed at a refused node goes on to the next definition
// (umockdev's preload, a sanitizer's interceptor or the C library) unchanged.
#undef _FORTIFY_SOURCE  // its inline open() wrappers would clash with the definitions here
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usbfs_priv.h"

namespace vexa_sim::usbfs_detail {

namespace {

// Constant-initialised: open() runs before any static constructor of the process.
constinit std::atomic<int> g_refused_count{0};  ///< entries in refused(); 0: nothing to check
constinit std::mutex g_refused_mu;

std::vector<std::string> &refused() {  // guarded by g_refused_mu
    static std::vector<std::string> nodes;
    return nodes;
}

// `path` exactly as the caller passed it: libusb names the node /dev/bus/usb/BBB/DDD, and
// umockdev only redirects it to the testbed further down.
bool is_refused(const char *path) {
    if (g_refused_count.load(std::memory_order_acquire) == 0 || path == nullptr) return false;
    std::lock_guard<std::mutex> l(g_refused_mu);
    for (const std::string &node : refused())
        if (node == path) return true;
    return false;
}

// Refuses a marked node, else hands the call on to the next definition of `name` (found
// once; a race only finds the same address twice).
template <class Fn, class... Args>
int refuse_or_pass(std::atomic<Fn> &next, const char *name, const char *path, Args... args) {
    if (is_refused(path)) {
        errno = EACCES;
        return -1;
    }
    Fn fn = next.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        next.store(fn, std::memory_order_release);
    }
    return fn(path, args...);
}

mode_t mode_argument(int flags, va_list ap) {
    // O_TMPFILE includes O_DIRECTORY's bit, so only all its bits together ask for a mode.
    const bool needs_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needs_mode ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

void refuse_open(const std::string &devnode, bool on) {
    std::lock_guard<std::mutex> l(g_refused_mu);
    std::vector<std::string> &nodes = refused();
    const auto it = std::find(nodes.begin(), nodes.end(), devnode);
    if (on && it == nodes.end()) nodes.push_back(devnode);
    if (!on && it != nodes.end()) nodes.erase(it);
    g_refused_count.store(static_cast<int>(nodes.size()), std::memory_order_release);
}

}  // namespace vexa_sim::usbfs_detail

using vexa_sim::usbfs_detail::mode_argument;
using vexa_sim::usbfs_detail::refuse_or_pass;

namespace {

using open_fn = int (*)(const char *, int, ...);
using open_2_fn = int (*)(const char *, int);
constinit std::atomic<open_fn> g_next_open{nullptr};
constinit std::atomic<open_2_fn> g_next_open_2{nullptr};

}  // namespace

extern "C" {

// The fortified C library's entry for an open without a mode argument, which libusb's open
// of a usbfs node is. libusb reaches no other variant on a 64-bit system (open64 is open).
int __open_2(const char *path, int flags);

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return refuse_or_pass(g_next_open, "open", path, flags, mode);
}

int __open_2(const char *path, int flags) {
    return refuse_or_pass(g_next_open_2, "__open_2", path, flags);
}

}  // extern "C"
