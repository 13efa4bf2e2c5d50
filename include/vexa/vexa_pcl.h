/* SPDX-License-Identifier: Apache-2.0 */
/* Point clouds: the geometry switch of the point-cloud functions and the organised clouds
 * (one point per pixel) beside the packed ones of vexa_frame_get_pcl / _xyzd in vexa.h. */
#ifndef VEXA_PCL_H
#define VEXA_PCL_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Coordinates, for every point-cloud function: metres (or the unit of the distances handed
 * in, times scale), origin at the optical centre, x right (growing with the column), y down
 * (growing with the row), z forward along the optical axis. The distance d of a pixel is the
 * length of the pixel's ray from the optical centre to the target, as a time-of-flight
 * camera measures it, not the depth z. A pixel is valid when 0 < d < 60 (the unscaled
 * value): zero, negative, NaN, infinite and status distances (65.3, 65.5) are not.
 * ---------------------------------------------------------------------------------------- */

/** How a pixel's distance becomes a point. With a = (u - cx) / fx and b = (v - cy) / fy for
 *  pixel (u, v) and D = d * scale:
 *  - VEXA_PCL_GEOMETRY_RAY (the default): the pinhole back-projection of a ray length,
 *    (x, y, z) = D * (a, b, 1) / sqrt(1 + a^2 + b^2). The point lies on the pixel's ray at
 *    distance D from the optical centre; a flat wall comes out flat.
 *  - VEXA_PCL_GEOMETRY_LEGACY: the formula of releases before this option, x = a * D,
 *    y = b * D, z = sqrt(D^2 - x^2 - y^2), NaN where x^2 + y^2 > D^2, computed exactly as those
 *    releases did (bit for bit). It bends flat surfaces into bowls; only for applications that
 *    must reproduce earlier outputs. */
typedef int32_t vexa_pcl_geometry;
enum {
    VEXA_PCL_GEOMETRY_RAY = 0,   /**< pinhole back-projection of the ray length */
    VEXA_PCL_GEOMETRY_LEGACY = 1 /**< x = a D, y = b D, z = sqrt(D^2 - x^2 - y^2) */
};

/** Selects the geometry of every point-cloud function in the process (vexa_frame_get_pcl,
 *  vexa_frame_get_pcl_xyzd and the organised variants below). The setting lasts until the
 *  next call or the end of the process; vexa_init and vexa_uninit do not change it.
 *  @param geometry  VEXA_PCL_GEOMETRY_RAY or VEXA_PCL_GEOMETRY_LEGACY
 *  @return the geometry that was selected before; -1 for any other value (the setting is
 *          then left as it was).
 *  Any thread, any time, also without vexa_init. A point-cloud call reads the setting once,
 *  at its start, and finishes with that geometry; a change made meanwhile applies from the
 *  next call on. */
VEXA_API int32_t vexa_pcl_set_geometry(vexa_pcl_geometry geometry);

/** The geometry point-cloud calls starting now will use.
 *  @return VEXA_PCL_GEOMETRY_RAY or VEXA_PCL_GEOMETRY_LEGACY.
 *  Any thread, any time. */
VEXA_API vexa_pcl_geometry vexa_pcl_get_geometry(void);

/** Projects a distance image into an organised cloud: one point (x, y, z) per pixel, in
 *  pixel order, so that point v * img_w + u belongs to pixel (u, v), as point-cloud libraries
 *  lay out an "organized" cloud. An invalid pixel's point is three quiet NaNs (0x7FC00000);
 *  with VEXA_PCL_GEOMETRY_LEGACY a valid pixel may also get a NaN z (see above).
 *  @param dev           a camera record; it need not be open when p_intrinsics is given
 *                       (only its busy flag is used then)
 *  @param pcl           output, 3 * img_w * img_h floats are written
 *  @param pcl_len       capacity of pcl in floats, at least 3 * img_w * img_h
 *  @param dist          img_w * img_h distances in row order (row 0 first)
 *  @param dist_len      number of floats at dist, at least img_w * img_h
 *  @param img_w, img_h  image size in pixels, above 0
 *  @param p_intrinsics  the caller's cx, cy, fx, fy (pixels) and scale; null: the lens
 *                       parameters of the open camera's driver for this size, scale 1
 *  @return the number of valid pixels (0 .. img_w * img_h; 0 is an image without a valid
 *          pixel, whose cloud is all NaN); -1, with nothing written, for a null dev, pcl or
 *          dist, a size of 0 or below, dist_len or pcl_len too small (logged), without
 *          intrinsics a camera that is not open, a driver without lens parameters (logged)
 *          or a size the lens calibration does not fit, and when the per-pixel ray table
 *          cannot be allocated (logged).
 *  Any thread, also for different cameras at once; see vexa_frame_get_pcl for the state it
 *  shares with the decode (the driver's lens parameters). */
VEXA_API int32_t vexa_frame_get_pcl_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                              const float *dist, int32_t dist_len, int32_t img_w,
                                              int32_t img_h,
                                              const vexa_pcl_intrinsics *p_intrinsics);

/** As vexa_frame_get_pcl_organized with a fourth value per point (x, y, z, w): w is D, or
 *  with pseudo_color the colour word of D's whole millimetres on the shared colour map (as a
 *  float; see vexa_frame_get_pcl_xyzd). An invalid pixel's point is four quiet NaNs, also
 *  with pseudo_color.
 *  @param pcl           output, 4 * img_w * img_h floats are written
 *  @param pcl_len       capacity of pcl in floats, at least 4 * img_w * img_h
 *  @param pseudo_color  0: w is the distance; otherwise the colour word (needs vexa_init,
 *                       which creates the shared colour map)
 *  Other parameters, results and threads as vexa_frame_get_pcl_organized; with pseudo_color
 *  not concurrently with vexa_cmap_float, which changes the shared map's range. */
VEXA_API int32_t vexa_frame_get_pcl_xyzd_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                                   const float *dist, int32_t dist_len,
                                                   int32_t img_w, int32_t img_h,
                                                   uint8_t pseudo_color,
                                                   const vexa_pcl_intrinsics *p_intrinsics);

VEXA_END_DECLS

#endif /* VEXA_PCL_H */
