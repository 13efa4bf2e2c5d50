// SPDX-License-Identifier: Apache-2.0
// What the command protocol can carry: the length of every command travels in the 16-bit
// length field of its control setup.
#pragma once

#include <cstdint>

#include <vexa/vexa_ll.h>

namespace vexa {

inline constexpr uint32_t kCmdMaxBytes = 0xFFFF;  // data bytes of one command

// Parameter items of one batch. A parameter set carries all its items in one command, so
// 3276 items of 20 bytes are the most; a parameter get (three items per exchange) is held to
// the same number so that both directions take the same batches.
inline constexpr int32_t kMaxParamItems = kCmdMaxBytes / VEXA_PARAM_ITEM_BYTES;
static_assert(kMaxParamItems * VEXA_PARAM_ITEM_BYTES <= kCmdMaxBytes &&
                  (kMaxParamItems + 1) * VEXA_PARAM_ITEM_BYTES > kCmdMaxBytes,
              "the largest batch whose items fit one command");

}  // namespace vexa
