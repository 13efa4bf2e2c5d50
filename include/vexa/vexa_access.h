/* SPDX-License-Identifier: Apache-2.0 */
/* Why a camera could not be opened: a found camera whose USB device node this process has
 * no permission to open, and the advice that fixes it. */
#ifndef VEXA_ACCESS_H
#define VEXA_ACCESS_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Room that always holds the whole advice text of vexa_dev_open_denied, terminating NUL
 *  included. */
#define VEXA_ACCESS_ADVICE_BYTES 512

/** Tells whether the last vexa_dev_open on the calling thread (or the last reopen attempt of
 *  a USB-interface reset, vexa_dev_reset target 3) failed because it found a camera whose
 *  USB device node this process has no permission to open. The library has then logged the
 *  advice at level ZQ_LOG_ERR: the node (/dev/bus/usb/BBB/DDD) and the fix, installing the
 *  shipped udev rules 60-vexa.rules (where they go) and replugging the camera, or adding the
 *  user to group plugdev.
 *  The note belongs to the calling thread, like errno: each open replaces it, so ask right
 *  after the open that failed. It does not depend on the record, which a failed open may
 *  have released (free_on_close).
 *  @param advice    null, or room for capacity bytes: receives that advice as one line
 *                   without a line end ("no permission to open /dev/bus/usb/BBB/DDD: ..."),
 *                   NUL-terminated and cut to fit; "" when the result is 0
 *  @param capacity  bytes at advice; 0 or less writes nothing
 *  @return 1 when that open returned null and a camera it found refused it for lack of
 *          permission; 0 when it succeeded, failed for another reason (no camera, camera
 *          busy or silent, no driver), or no open has run on this thread.
 *  Any thread; reads only the calling thread's note. */
VEXA_API uint8_t vexa_dev_open_denied(char *advice, int32_t capacity);

VEXA_END_DECLS

#endif /* VEXA_ACCESS_H */
