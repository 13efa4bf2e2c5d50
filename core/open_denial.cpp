// SPDX-License-Identifier: Apache-2.0
// The per-thread note behind vexa_dev_open_denied: an open runs entirely on the calling
// thread, so the reason of its failure is kept where errno is, not in the record (whose
// layout is fixed and which a failed open may release).
#include "core/open_denial.h"

#include <cstdio>

#include <vexa/vexa_access.h>

namespace {

struct open_denial {
    bool denied;
    char advice[VEXA_ACCESS_ADVICE_BYTES];
};

thread_local open_denial t_note{};

}  // namespace

namespace vexa {

void open_denial_clear() noexcept {
    t_note.denied = false;
    t_note.advice[0] = '\0';
}

void open_denial_set(const char *advice) noexcept {
    t_note.denied = true;
    std::snprintf(t_note.advice, sizeof t_note.advice, "%s", advice != nullptr ? advice : "");
}

}  // namespace vexa

extern "C" {

uint8_t vexa_dev_open_denied(char *advice, int32_t capacity) {
    if (advice != nullptr && capacity > 0)
        std::snprintf(advice, static_cast<size_t>(capacity), "%s",
                      t_note.denied ? t_note.advice : "");
    return t_note.denied ? 1 : 0;
}

}  // extern "C"
