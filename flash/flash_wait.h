// SPDX-License-Identifier: Apache-2.0
// The clock and the sleep that the flash flows wait with. The product sleeps for real; tests
// replace both so that the 20 s and 7 s settling waits and the erase bound pass at once.
#pragma once

#include <cstdint>

namespace vexa::flash {

using sleep_hook = void (*)(uint32_t ms);
using clock_hook = int64_t (*)();

// Replaces the sleep and the clock (null: the real ones). Tests only; call while no flash
// flow runs.
void set_wait_hooks(sleep_hook sleep, clock_hook clock) noexcept;

// Blocks the calling thread for ms milliseconds (or hands them to the test's hook).
void wait_ms(uint32_t ms) noexcept;

// Milliseconds on a monotonic clock (or the test's clock).
int64_t clock_ms() noexcept;

}  // namespace vexa::flash
