// SPDX-License-Identifier: Apache-2.0
// The library's diagnostic log (console and file sinks with separate thresholds, the
// console's destination), the log configuration entry points and the library's millisecond
// time of day.
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include <vexa/vexa_log_sink.h>

namespace {

// Thresholds indexed by sink: console, file, reserved. Read on every message from any
// thread (application threads and every camera's event thread), so they are atomics;
// written only by the configuration calls.
std::atomic<uint32_t> g_threshold[3] = {ZQ_LOG_WRN, ZQ_LOG_DBG, ZQ_LOG_SILENT};

// The open log file. Opened, switched and closed only by vexa_init, vexa_uninit and
// vexa_log_cfg, which run while no other library call is in progress; stdio serialises the
// writes of concurrent loggers on the stream itself.
std::atomic<FILE *> g_file{nullptr};

// Path of the file last opened (malloc'd, owned here). Only the configuration calls touch it.
char *g_file_path = nullptr;

// Destination of the console sink (enum vexa_log_console). Read on every console message
// from any thread; changed by vexa_log_console_set under g_callback_mutex.
std::atomic<int32_t> g_console{VEXA_LOG_CONSOLE_STDOUT};

// The application's callback and its user data. Written by vexa_log_console_set and read by
// every delivery, both under this mutex, which also serialises the deliveries: once a switch
// has taken it, no thread is inside the previous callback and none can enter it again.
std::mutex g_callback_mutex;
vexa_log_callback g_callback = nullptr;
void *g_callback_user = nullptr;

// Set while this thread runs the callback: a message the callback makes the library log is
// not fed back into it (that would wait for the mutex this thread holds).
thread_local bool t_in_callback = false;

// A callback's text is formatted here first; longer messages get a buffer of their own.
constexpr size_t kCallbackText = 512;

struct local_now {
    struct tm tm;
    uint32_t ms;
};

local_now _now_local() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    local_now now{};
    now.ms = static_cast<uint32_t>(ts.tv_nsec / 1000000);
    localtime_r(&ts.tv_sec, &now.tm);
    return now;
}

bool _console_wants(uint32_t level) noexcept {
    return level >= g_threshold[ZQ_LOG_SINK_CONSOLE].load(std::memory_order_relaxed);
}

FILE *_file_wanting(uint32_t level) noexcept {
    if (level < g_threshold[ZQ_LOG_SINK_FILE].load(std::memory_order_relaxed)) return nullptr;
    return g_file.load(std::memory_order_acquire);
}

// Writes to a stdio stream: the prefix (null for a raw message) and the message. On standard
// error both go out under the stream's lock, so concurrent lines stay whole; standard output
// keeps the separate writes it has always had.
VEXA_PRINTF(4, 0)
void _write_stream(std::FILE *out, const char *stamp, const char *tag, const char *fmt,
                   va_list ap) {
    const bool locked = out == stderr;
    if (locked) flockfile(out);
    if (stamp != nullptr) std::fprintf(out, "%s[%s] ", stamp, tag);
    std::vfprintf(out, fmt, ap);
    if (locked) funlockfile(out);
}

// Formats the message and hands it to the callback; ap is left unread for the caller.
// Returns the destination the message must go to instead when the callback was switched away
// before the mutex was had, else VEXA_LOG_CONSOLE_CALLBACK (delivered).
VEXA_PRINTF(3, 0)
int32_t _deliver(uint32_t level, const char *tag, const char *fmt, va_list ap) {
    char small[kCallbackText];
    va_list cp;
    va_copy(cp, ap);
    const int needed = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    const char *text = small;
    std::unique_ptr<char[]> large;
    if (needed >= static_cast<int>(sizeof small)) {
        // Without the memory the message goes out cut at the small buffer's end.
        large.reset(new (std::nothrow) char[static_cast<size_t>(needed) + 1]);
        if (large != nullptr) {
            va_copy(cp, ap);
            std::vsnprintf(large.get(), static_cast<size_t>(needed) + 1, fmt, cp);
            va_end(cp);
            text = large.get();
        }
    } else if (needed < 0) {
        small[0] = '\0';
    }

    const std::lock_guard<std::mutex> lock(g_callback_mutex);
    const int32_t target = g_console.load(std::memory_order_relaxed);
    if (target != VEXA_LOG_CONSOLE_CALLBACK || g_callback == nullptr) return target;
    t_in_callback = true;
    g_callback(level, tag, text, g_callback_user);
    t_in_callback = false;
    return VEXA_LOG_CONSOLE_CALLBACK;
}

// The console sink's write of one message (stamp null for a raw one, whose tag is "").
VEXA_PRINTF(4, 0)
void _console_write(uint32_t level, const char *stamp, const char *tag, const char *fmt,
                    va_list ap) {
    int32_t target = g_console.load(std::memory_order_acquire);
    if (target == VEXA_LOG_CONSOLE_CALLBACK)
        target = t_in_callback ? VEXA_LOG_CONSOLE_STDERR : _deliver(level, tag, fmt, ap);
    if (target == VEXA_LOG_CONSOLE_CALLBACK) return;
    _write_stream(target == VEXA_LOG_CONSOLE_STDERR ? stderr : stdout, stamp, tag, fmt, ap);
}

}  // namespace

namespace vexa {

bool log_wanted(uint32_t level) noexcept {
    return _console_wants(level) || _file_wanting(level) != nullptr;
}

int64_t monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vexa

extern "C" {

void zq_log(uint32_t level, const char *tag, const char *fmt, ...) {
    // Trace lines are issued per packet on the event thread: decide before any formatting.
    const bool to_console = _console_wants(level);
    FILE *file = _file_wanting(level);
    if ((!to_console && file == nullptr) || fmt == nullptr) return;
    if (tag == nullptr) tag = "";

    const local_now now = _now_local();
    char stamp[48];
    snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u.%03u[%u]",
             static_cast<unsigned>(now.tm.tm_year + 1900), static_cast<unsigned>(now.tm.tm_mon + 1),
             static_cast<unsigned>(now.tm.tm_mday), static_cast<unsigned>(now.tm.tm_hour),
             static_cast<unsigned>(now.tm.tm_min), static_cast<unsigned>(now.tm.tm_sec), now.ms,
             static_cast<unsigned>(gettid()));

    va_list ap;
    va_start(ap, fmt);
    if (to_console) {
        // The console is left to stdio's own buffering; only the file is flushed per line.
        va_list cp;
        va_copy(cp, ap);
        _console_write(level, stamp, tag, fmt, cp);
        va_end(cp);
    }
    if (file != nullptr) {
        fprintf(file, "%s[%s] ", stamp, tag);
        vfprintf(file, fmt, ap);
        fflush(file);
    }
    va_end(ap);
}

void zq_log_raw(uint32_t level, const char *fmt, ...) {
    const bool to_console = _console_wants(level);
    FILE *file = _file_wanting(level);
    if ((!to_console && file == nullptr) || fmt == nullptr) return;

    va_list ap;
    va_start(ap, fmt);
    if (to_console) {
        va_list cp;
        va_copy(cp, ap);
        _console_write(level, nullptr, "", fmt, cp);
        va_end(cp);
    }
    if (file != nullptr) {
        vfprintf(file, fmt, ap);
        fflush(file);
    }
    va_end(ap);
}

int32_t zq_log_enable(uint32_t sink, uint32_t level, const char *path) {
    if (sink > ZQ_LOG_SINK_RESERVED) return 0;
    g_threshold[sink].store(level, std::memory_order_relaxed);
    if (sink != ZQ_LOG_SINK_FILE) return 1;

    FILE *open_file = g_file.load(std::memory_order_acquire);
    if (path == nullptr) {
        if (open_file != nullptr) return 1;
        path = "zq.log";
    } else if (open_file != nullptr && g_file_path != nullptr &&
               std::strcmp(path, g_file_path) == 0) {
        return 1;
    }
    if (open_file != nullptr) {
        g_file.store(nullptr, std::memory_order_release);
        fclose(open_file);
    }

    // Copy before freeing: the caller may hand back the very text we remembered.
    char *copy = strdup(path);
    std::free(g_file_path);
    g_file_path = copy;

    FILE *f = fopen(path, "ab");
    if (f == nullptr) {
        fprintf(stderr, "cannot open file %s for write\n", path);
        return 0;
    }
    g_file.store(f, std::memory_order_release);
    return 1;
}

int32_t zq_log_disable(void) {
    for (auto &t : g_threshold)
        t.store(ZQ_LOG_SILENT, std::memory_order_relaxed);
    FILE *f = g_file.exchange(nullptr, std::memory_order_acq_rel);
    if (f == nullptr) return 0;
    return fclose(f);
}

int32_t vexa_log_console_set(int32_t target, vexa_log_callback callback, void *user) {
    if (target != VEXA_LOG_CONSOLE_STDOUT && target != VEXA_LOG_CONSOLE_STDERR &&
        target != VEXA_LOG_CONSOLE_CALLBACK)
        return 0;
    if (target == VEXA_LOG_CONSOLE_CALLBACK && callback == nullptr) return 0;
    // The calling thread holds the mutex already while it runs the callback.
    if (t_in_callback) return 0;
    const std::lock_guard<std::mutex> lock(g_callback_mutex);
    if (target == VEXA_LOG_CONSOLE_CALLBACK) {
        g_callback = callback;
        g_callback_user = user;
    } else {
        g_callback = nullptr;
        g_callback_user = nullptr;
    }
    g_console.store(target, std::memory_order_release);
    return 1;
}

int32_t vexa_log_console_get(void) {
    return g_console.load(std::memory_order_acquire);
}

void vexa_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level) {
    zq_log_enable(ZQ_LOG_SINK_CONSOLE, console_level, nullptr);
    zq_log_enable(ZQ_LOG_SINK_FILE, file_level, nullptr);
    vexa_ll_set_debug(usb_level);
}

int32_t vexa_gettimeofday(vexa_timeval *tv, void *zone) {
    (void)zone;
    if (tv == nullptr) return 0;
    local_now now = _now_local();
    // Local broken-down time back to calendar time, as the time stamps of the log show it.
    const time_t sec = mktime(&now.tm);
    tv->tv_sec = static_cast<int32_t>(sec);
    tv->tv_usec = static_cast<int32_t>(now.ms * 1000);
    return 0;
}

}  // extern "C"
