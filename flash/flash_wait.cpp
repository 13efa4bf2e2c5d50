// SPDX-License-Identifier: Apache-2.0
// The flash flows' sleep and clock, replaceable by tests.
#include "flash/flash_wait.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/log.h"

namespace vexa::flash {

namespace {

// Written by tests between flows, read by the flow's thread: atomics keep that defined.
std::atomic<sleep_hook> g_sleep{nullptr};
std::atomic<clock_hook> g_clock{nullptr};

}  // namespace

void set_wait_hooks(sleep_hook sleep, clock_hook clock) noexcept {
    g_sleep.store(sleep, std::memory_order_release);
    g_clock.store(clock, std::memory_order_release);
}

void wait_ms(uint32_t ms) noexcept {
    if (sleep_hook hook = g_sleep.load(std::memory_order_acquire); hook != nullptr) {
        hook(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t clock_ms() noexcept {
    if (clock_hook hook = g_clock.load(std::memory_order_acquire); hook != nullptr) return hook();
    return vexa::monotonic_ms();
}

}  // namespace vexa::flash
