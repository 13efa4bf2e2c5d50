// SPDX-License-Identifier: Apache-2.0
// What each fuzz harness declares to show that its inputs reach the code under test, and
// the log set-up every harness shares. The replay program (tests/fuzz) feeds a harness its
// corpus and fails when one of these signs never shows: a harness whose inputs stop at a
// wrong path or an early refusal makes no noise of its own while coverage stays flat.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include <vexa/vexa_log.h>

namespace vexa_fuzz {

// One sign that a parser did its work. Either a line of the library log (at trace level
// and up) matches log_pattern (ECMAScript regular expression, searched in the line), or
// the harness's counter grew during the input: counters count results that only the
// parser can produce, such as frames decoded or a table loaded.
struct reach_sign {
    const char *what;  // shown in the replay's table
    const char *log_pattern;
    const std::atomic<uint64_t> *counter;
};

// Defined by each harness: its signs. Every sign must be met by at least one input of the
// harness's seed corpus.
std::span<const reach_sign> reach_signs();

// A counter of a reach sign. Relaxed: the harnesses run one input at a time on one thread;
// atomic only so that a sign can point at it as const.
inline void count(std::atomic<uint64_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Log lines are formatted while fuzzing, into /dev/null: a silent log skips the arguments
// of every line, and a line may print text whose owner is already gone (a member's libzip
// error text once was). Trace lines stay off, since they come per chunk and per packet and
// would cost most of a run; the replay formats them too when it looks for the signs.
inline void log_to_null() {
    zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr);
    zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "/dev/null");
}

// An in-memory file holding the input, for harnesses of file readers; -1 when none can be
// made. The position is left at the end of the data.
inline int memfd_with(const uint8_t *data, size_t size) {
    const int fd = memfd_create("vexa-fuzz", 0);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t ret = write(fd, data + done, size - done);
        if (ret <= 0) break;
        done += static_cast<size_t>(ret);
    }
    return fd;
}

}  // namespace vexa_fuzz
