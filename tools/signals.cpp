// SPDX-License-Identifier: Apache-2.0
// Stop signals: a flag for the first, an immediate exit for the second.
#include "signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace vexa_tool {

namespace {

// Written by the handler, read by the command's loop.
std::atomic<int> g_stops{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free words");

constexpr int kExitInterrupted = 130;

void on_stop(int) {
    if (g_stops.fetch_add(1) >= 1) {
        // The command did not get to its end after the first request: leave now.
        constexpr char kMsg[] = "\nvexa: interrupted again, exiting at once\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
        ::_exit(kExitInterrupted);
    }
}

}  // namespace

void install_stop_signals() {
    g_stops.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns and the loop looks at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() {
    return g_stops.load() > 0;
}

}  // namespace vexa_tool
