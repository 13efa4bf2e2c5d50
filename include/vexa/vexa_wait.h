/* SPDX-License-Identifier: Apache-2.0 */
/* vexa: waiting for a camera's next frame without taking it, for loops that fetch with
 * vexa_cap_get_frame and must stay responsive (a signal, a stop flag, a second camera): one
 * wake-up per frame and a time limit of the caller's choosing, where vexa_cap_get_frames
 * waits up to its own fixed limit. */
#ifndef VEXA_WAIT_H
#define VEXA_WAIT_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Waits until the camera has a frame ready to be fetched, or until timeout_ms passes. Takes
 *  no frame, runs no callback and clears no pending error: the next fetch call does those.
 *  Not a fetch call: it does not hold the camera's fetch, so it may run on several threads
 *  at once and beside a fetch call on another thread (which may take the frame first: a 1
 *  says a frame was ready at that moment, and a vexa_cap_get_frame made then may still find
 *  none).
 *  @param dev         an open, capturing camera
 *  @param timeout_ms  the longest wait, milliseconds; 0: only look
 *  @return 1 when a frame is ready; 0 when none came within timeout_ms (also while a
 *          reconnecting camera is away, see vexa_hotplug.h, until the time limit passes,
 *          when the result is VEXA_ERR_CAP_UNPLUGGED); -1 for a null dev, a record that is
 *          not open or a negative timeout_ms; -2 when the camera is not capturing or capture
 *          stopped during the wait (vexa_cap_stop, vexa_dev_close on another thread); or the
 *          negative capture error code (VEXA_ERR_CAP_*) that is pending, at once, which the
 *          next fetch call reports.
 *  Application threads, any number at once; never from a callback of the same camera. */
VEXA_API int32_t vexa_cap_wait_frame(vexa_device *dev, int32_t timeout_ms);

VEXA_END_DECLS

#endif /* VEXA_WAIT_H */
