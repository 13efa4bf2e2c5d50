// SPDX-License-Identifier: Apache-2.0
// The calling thread's note of its last camera open that failed for lack of permission on
// the camera's device node, read back through vexa_dev_open_denied (vexa_access.h). Written
// by the open path on the thread that opens; nothing is shared between threads.
#pragma once

namespace vexa {

// Forgets the note (an open begins, or one succeeded).
void open_denial_clear() noexcept;

// Notes a refusal with its advice line (no caller prefix, no line end); a later refusal of
// the same open replaces it.
void open_denial_set(const char *advice) noexcept;

}  // namespace vexa
