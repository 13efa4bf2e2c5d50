/* SPDX-License-Identifier: Apache-2.0 */
/* vexa: numbers an application needs beside the device API: the library's version, the
 * sizes to give the capture calls, and the status values and validity rule of distance
 * images. */
#ifndef VEXA_INFO_H
#define VEXA_INFO_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Version
 * ---------------------------------------------------------------------------------------- */

/** The version of the library that is running (not of the headers a program was built with).
 *  @param major  receives the major version when not null; a new major version may change
 *                the exported names or their meaning
 *  @param minor  receives the minor version when not null
 *  @param patch  receives the patch level when not null
 *  @return the version as the text "MAJOR.MINOR.PATCH" (the library's own constant; never
 *          null). Any thread, also before vexa_init. */
VEXA_API const char *vexa_version(int32_t *major, int32_t *minor, int32_t *patch);

/* ------------------------------------------------------------------------------------------
 * Capture sizes
 * ---------------------------------------------------------------------------------------- */

/** The smallest ready-list capacity, in bytes, with which vexa_cap_start starts: two
 *  nominal frames. vexa_cap_set_frame_buffer counts capacity in whole VEXA_NOMINAL_FRAME_BYTES
 *  whatever the camera's real frame size is. */
#define VEXA_MIN_FRAME_BUFFER_BYTES (2u * VEXA_NOMINAL_FRAME_BYTES)

/** Tells the length of the raw frames a camera sends, so that the buffers of
 *  vexa_cap_get_frames, vexa_cap_get_frame and vexa_cap_snapshot can be sized before the first
 *  fetch. Only the camera knows the length (it is in the stream header of every frame), so
 *  the call looks at a frame without taking it:
 *  - while the camera captures, at the oldest frame in the ready list, waiting for one to
 *    arrive when there is none;
 *  - on an open camera that does not capture, it starts capture, looks at the first frame
 *    and stops capture again (as vexa_cap_snapshot does, but without taking the frame); the
 *    frame is dropped by the next vexa_cap_start.
 *  The frame information of the last frame handed out (used by the decodes) is not changed,
 *  and no callback is run.
 *  @param dev         an open camera
 *  @param bytes_out   receives the frame length in bytes (vexa_frame_meta.frame_size of that
 *                     frame); left alone unless the result is 1
 *  @param timeout_ms  how long to wait for a frame, above 0
 *  @return 1 when a frame was seen; 0 when none arrived within timeout_ms, capture ended
 *          without one, or capture could not be started; -1 for a camera that is not open, a
 *          null bytes_out or a timeout_ms of 0 or less (logged).
 *  Application thread; not concurrently with the capture calls of the same camera. */
VEXA_API int32_t vexa_cap_frame_bytes(vexa_device *dev, uint32_t *bytes_out, int32_t timeout_ms);

/* ------------------------------------------------------------------------------------------
 * Distance images: status values and validity
 * ---------------------------------------------------------------------------------------- */

/** Pixel status values of distance images (vexa_frame_get_distance, image files), in metres.
 *  Every value of VEXA_DIST_STATUS_LOW or more is a marker, not a distance. The 16-bit forms
 *  (HDR processing, U16/U32 files, colour map) are these times 1000. */
/** Amplitude below the minimum amplitude, or (calibrated) phase at or below the range. */
#define VEXA_DIST_STATUS_LOW 65.3f
/** Produced by no decode of this library; the colour map and the image files know it. */
#define VEXA_DIST_STATUS_RESERVED 65.4f
/** A saturated or overflowing sample, or (calibrated) phase at or above the range. */
#define VEXA_DIST_STATUS_HIGH 65.5f

/** Distances at or above this many metres count as no measurement. */
#define VEXA_DIST_VALID_MAX_M 60.0f

/** The library's rule for a measured distance: greater than 0 and below VEXA_DIST_VALID_MAX_M
 *  (so 0, negative values, NaN and every status value fail). The point-cloud functions make a
 *  point of exactly the pixels that pass. Lens undistortion's fill value 30.0 passes.
 *  @param dist_m  a value of a distance image, metres
 *  @return 1 for a measured distance, 0 otherwise. Any thread. */
static inline uint8_t vexa_distance_is_valid(float dist_m) {
    return (uint8_t)(dist_m > 0.0f && dist_m < VEXA_DIST_VALID_MAX_M);
}

VEXA_END_DECLS

#endif /* VEXA_INFO_H */
