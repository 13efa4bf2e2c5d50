// SPDX-License-Identifier: Apache-2.0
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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "sim/usbfs_priv.h"

namespace vexa_sim::usbfs_detail {

namespace {

// Every open() of the process passes here, a sanitizer's own ones too (its symbolizer
// opens libraries while it holds its internal locks, from any thread). So the check takes no
// lock, allocates nothing and calls nothing: refused nodes are kept as keys (bus << 8 |
// address, never 0) in a small table of atomic words. Constant-initialised, since open()
// runs before any static constructor of the process.
constexpr int kRefusedSlots = 16;
constinit std::atomic<uint32_t> g_refused[kRefusedSlots]{};
constinit std::atomic<int> g_refused_count{0};  ///< keys in g_refused; 0: nothing to check

// The key of "/dev/bus/usb/BBB/DDD", 0 for any other path.
uint32_t node_key(const char *path) {
    static constexpr char kPrefix[] = "/dev/bus/usb/";
    size_t i = 0;
    for (; kPrefix[i] != '\0'; ++i)
        if (path[i] != kPrefix[i]) return 0;
    uint32_t bus = 0, addr = 0;
    for (size_t j = 0; j < 7; ++j) {
        const char ch = path[i + j];
        if (j == 3) {
            if (ch != '/') return 0;
            continue;
        }
        if (ch < '0' || ch > '9') return 0;
        uint32_t &part = j < 3 ? bus : addr;
        part = part * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (path[i + 7] != '\0' || bus == 0 || bus > 255 || addr > 255) return 0;
    return bus << 8 | addr;
}

// `path` exactly as the caller passed it: libusb names the node /dev/bus/usb/BBB/DDD, and
// umockdev only redirects it to the testbed further down.
bool is_refused(const char *path) {
    if (g_refused_count.load(std::memory_order_acquire) == 0 || path == nullptr) return false;
    const uint32_t key = node_key(path);
    if (key == 0) return false;
    return std::any_of(std::begin(g_refused), std::end(g_refused),
                       [key](const std::atomic<uint32_t> &slot) {
                           return slot.load(std::memory_order_acquire) == key;
                       });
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
    const uint32_t key = node_key(devnode.c_str());
    if (key == 0) return;
    // Only the device of the node changes its key, so no two calls race for the same one;
    // calls for different nodes may (a camera replugs on its own thread).
    if (!on) {
        for (std::atomic<uint32_t> &slot : g_refused) {
            uint32_t expected = key;
            if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
                g_refused_count.fetch_sub(1, std::memory_order_acq_rel);
        }
        return;
    }
    for (const std::atomic<uint32_t> &slot : g_refused)
        if (slot.load(std::memory_order_acquire) == key) return;
    for (std::atomic<uint32_t> &slot : g_refused) {
        uint32_t expected = 0;
        if (slot.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
            g_refused_count.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
    }
    std::abort();  // more refused nodes at once than any test needs
}

}  // namespace vexa_sim::usbfs_detail

using vexa_sim::usbfs_detail::mode_argument;
using vexa_sim::usbfs_detail::refuse_or_pass;

namespace {

using open_fn = int (*)(const char *, int, ...);
using open_2_fn = int (*)(const char *, int);
constinit std::atomic<open_fn> g_next_open{nullptr};
constinit std::atomic<open_2_fn> g_next_open_2{nullptr};

// Found at load time, so that no later open (a sanitizer's, inside its report) has to ask
// the dynamic linker; refuse_or_pass still finds them if an earlier constructor opens a file.
[[gnu::constructor]] void resolve_next_definitions() {
    g_next_open.store(reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open")),
                      std::memory_order_release);
    g_next_open_2.store(reinterpret_cast<open_2_fn>(dlsym(RTLD_NEXT, "__open_2")),
                        std::memory_order_release);
}

}  // namespace

extern "C" {

// The fortified C library's entry for an open without a mode argument, which libusb's open
// of a usbfs node is. libusb reaches no other variant on a 64-bit system (open64 is open).
int __open_2(const char *path, int flags);

// The parameters carry the C library's own names, as its declaration in <fcntl.h> does.
int open(const char *__file, int __oflag, ...) {
    va_list ap;
    va_start(ap, __oflag);
    const mode_t mode = mode_argument(__oflag, ap);
    va_end(ap);
    return refuse_or_pass(g_next_open, "open", __file, __oflag, mode);
}

int __open_2(const char *path, int flags) {
    return refuse_or_pass(g_next_open_2, "__open_2", path, flags);
}

}  // extern "C"
