/* SPDX-License-Identifier: Apache-2.0 */
/* Where the console sink of the library's log writes: standard output (the default), standard
 * error, or a function of the application that receives each message. */
#ifndef VEXA_LOG_SINK_H
#define VEXA_LOG_SINK_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Destinations of the console sink. The console threshold (zq_log_enable with
 *  ZQ_LOG_SINK_CONSOLE, vexa_log_cfg) decides which messages reach it whatever the
 *  destination; the file sink is never affected. */
enum vexa_log_console {
    VEXA_LOG_CONSOLE_STDOUT = 0,  /**< standard output, left to stdio's buffering (default) */
    VEXA_LOG_CONSOLE_STDERR = 1,  /**< standard error; a line's prefix and text are written
                                       under stdio's stream lock, so lines of different
                                       threads do not interleave */
    VEXA_LOG_CONSOLE_CALLBACK = 2 /**< the application's vexa_log_callback */
};

/** Receives one console message.
 *  @param level  0 trace .. 4 error (enum zq_log_level of vexa_log.h)
 *  @param tag    "TRC", "DBG", "INF", "WRN" or "ERR"; "" for a zq_log_raw message
 *  @param text   the message as formatted by the library, without the time stamp, thread
 *                id and tag prefix, and with the line end the library wrote ("\n", a few
 *                "\r\n"; a zq_log_raw message has whatever its format has). Valid only
 *                during the call.
 *  @param user   the pointer given to vexa_log_console_set
 *  Runs on the thread that logs the message: an application thread inside a library call,
 *  or a camera's event thread while it captures. Calls are serialised: no two run at once,
 *  so the callback needs no lock of its own for what only it touches. It must return
 *  promptly (the event thread waits for it), must not throw, and must not call the library
 *  (most calls log): a message the library logs while the callback runs on that thread goes
 *  to standard error instead, and vexa_log_console_set called from inside it is refused. */
typedef void (*vexa_log_callback)(uint32_t level, const char *tag, const char *text, void *user);

/** Chooses the destination of the console sink.
 *  @param target    VEXA_LOG_CONSOLE_STDOUT, VEXA_LOG_CONSOLE_STDERR or
 *                   VEXA_LOG_CONSOLE_CALLBACK
 *  @param callback  the function for VEXA_LOG_CONSOLE_CALLBACK; ignored for the others
 *  @param user      handed to every call of callback; ignored for the other targets
 *  @return 1 when the destination is in force; 0 (nothing changed) for an unknown target,
 *          a null callback with VEXA_LOG_CONSOLE_CALLBACK, or a call from inside the
 *          callback itself.
 *  The choice lasts for the process (vexa_init, vexa_uninit and zq_log_disable keep it)
 *  until the next call. Any thread, also while other threads log: once the call returns, the
 *  previous callback is not running and is never called again, so its user data may be
 *  released. */
VEXA_API int32_t vexa_log_console_set(int32_t target, vexa_log_callback callback, void *user);

/** The destination in force, one of enum vexa_log_console. Any thread. */
VEXA_API int32_t vexa_log_console_get(void);

VEXA_END_DECLS

#endif /* VEXA_LOG_SINK_H */
