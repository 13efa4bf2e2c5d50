/* SPDX-License-Identifier: Apache-2.0 */
/* Diagnostic log of the library: five levels, a console sink and a file sink, and the
 * library's own time of day used for time stamps, deadlines and durations. */
#ifndef VEXA_LOG_H
#define VEXA_LOG_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Message levels; a sink writes a message whose level is at least its threshold.
 *  A threshold of ZQ_LOG_SILENT or more silences the sink. */
enum zq_log_level {
    ZQ_LOG_TRC = 0, /**< tag "TRC": per-transfer and per-frame detail */
    ZQ_LOG_DBG = 1, /**< tag "DBG": configuration steps, discarded frames */
    ZQ_LOG_INF = 2, /**< tag "INF": start line, time-outs of waits */
    ZQ_LOG_WRN = 3, /**< tag "WRN": recoverable trouble */
    ZQ_LOG_ERR = 4, /**< tag "ERR": failed operations */
    ZQ_LOG_SILENT = 5
};

/** Sinks addressed by zq_log_enable. */
enum zq_log_sink {
    ZQ_LOG_SINK_CONSOLE = 0,
    ZQ_LOG_SINK_FILE = 1,
    ZQ_LOG_SINK_RESERVED = 2 /**< threshold kept, nothing written */
};

/** Writes one message prefixed with the local time stamp, the thread id and the tag.
 *  By convention fmt begins with "[%s] " and the first argument is the caller's name.
 *  Any thread; takes no lock, so lines of different threads may interleave. */
VEXA_API void zq_log(uint32_t level, const char *tag, const char *fmt, ...) VEXA_PRINTF(3, 4);

/** Writes the formatted text with no prefix under the same threshold rules. Any thread. */
VEXA_API void zq_log_raw(uint32_t level, const char *fmt, ...) VEXA_PRINTF(2, 3);

/** Sets the threshold of sink 0..2. For the file sink, opens path for appending (null: keep
 *  the open file, or open "zq.log" when none is open). Returns 1 on success, 0 on failure
 *  (a sink above 2 changes nothing). Call only while no other library call runs. */
VEXA_API int32_t zq_log_enable(uint32_t sink, uint32_t level, const char *path);

/** Silences all sinks and closes the log file. Returns the close result, 0 if none was open. */
VEXA_API int32_t zq_log_disable(void);

/** Seconds and microseconds since the epoch as two 32-bit words. */
typedef struct vexa_timeval {
    int32_t tv_sec;  /**< seconds */
    int32_t tv_usec; /**< microseconds, a multiple of 1000 */
} vexa_timeval;

/** Fills tv from the local wall-clock time with millisecond resolution (local broken-down
 *  time converted with mktime, milliseconds x 1000). zone is ignored. Returns 0. Any thread.
 *  Deliberately not named gettimeofday: that name would interpose the C library's. */
VEXA_API int32_t vexa_gettimeofday(vexa_timeval *tv, void *zone);

VEXA_END_DECLS

#endif /* VEXA_LOG_H */
