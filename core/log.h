// SPDX-License-Identifier: Apache-2.0
// Internal shorthands for the library's log calls: each passes the level and the tag of
// its row together, as every caller of zq_log must.
#pragma once

#include <vexa/vexa_log.h>

#define ZQ_TRC(...) zq_log(ZQ_LOG_TRC, "TRC", __VA_ARGS__)
#define ZQ_DBG(...) zq_log(ZQ_LOG_DBG, "DBG", __VA_ARGS__)
#define ZQ_INF(...) zq_log(ZQ_LOG_INF, "INF", __VA_ARGS__)
#define ZQ_WRN(...) zq_log(ZQ_LOG_WRN, "WRN", __VA_ARGS__)
#define ZQ_ERR(...) zq_log(ZQ_LOG_ERR, "ERR", __VA_ARGS__)

namespace vexa {

// True when a message of this level would reach at least one sink. Lets hot paths skip
// building arguments for trace lines nobody reads.
bool log_wanted(uint32_t level) noexcept;

// Milliseconds on a monotonic clock, for measuring waits where wall-clock jumps must not
// matter. Deadlines the application can observe use vexa_gettimeofday.
int64_t monotonic_ms() noexcept;

}  // namespace vexa
