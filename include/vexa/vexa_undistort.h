/* SPDX-License-Identifier: Apache-2.0 */
/* Lens undistortion: a precomputed per-pixel source map built from the pinhole and
 * radial-tangential lens model, and the nearest-neighbour lookup that corrects an image. */
#ifndef VEXA_UNDISTORT_H
#define VEXA_UNDISTORT_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Threading: a map is built in one thread (camera open, lens filter enable) and read by the
 * decoding thread, with no lock; it must not be rebuilt or released while an image is
 * being undistorted with it. Distinct maps are independent.
 * ---------------------------------------------------------------------------------------- */

/** Undistortion map. For every pixel of the corrected image (row-major) the position in the
 *  raw image it is taken from. A record is unbuilt (built 0, tables null) when zero-filled;
 *  zero-fill it before its first zq_calib_len_init_map. The map owns map_x and map_y. */
typedef struct zq_calib_len_map {
    float *map_x;   /**< width x height raw columns, pixels (fractional) */
    float *map_y;   /**< width x height raw rows, pixels (fractional) */
    int32_t count;  /**< width x height */
    int32_t width;  /**< pixels: img_w of the lens parameters it was built from */
    int32_t height; /**< pixels: img_h of the lens parameters */
    int32_t roi[4]; /**< x, y, width, height (pixels) of the all-valid region of the corrected
                         image */
    uint8_t built;  /**< 1 while both tables are allocated and filled */
} zq_calib_len_map;

/** Finds the rectangles that the undistorted image covers: a 9 x 9 grid over the image
 *  (far edges included) is undistorted (5 fixed-point iterations) and mapped through P.
 *  K: camera matrix, 9 doubles read row by row (fx 0 cx / 0 fy cy / 0 0 1). dist: 5 doubles
 *  k1, k2, p1, p2, k3. P: 3 x 3 matrix read row by row, or null for the identity. width,
 *  height: image size, pixels. inner: 4 floats x, y, width, height of the largest rectangle
 *  inside the covered area; outer: 4 floats of the bounding box; both in the coordinates P
 *  maps to (normalised camera coordinates when P is null).
 *  Building block of zq_calib_len_init_map; no state, any thread. */
VEXA_API void zq_calib_len_rects(const double *K, const double *dist, const double *P,
                                 int32_t width, int32_t height, float *inner, float *outer);

/** Builds map from lens (replacing the tables of a built map): chooses the new camera matrix
 *  that keeps the whole raw image in view, sets roi, and fills both tables with the distorted
 *  raw position of every corrected pixel.
 *  map: zero-filled or previously used with these functions. lens: intrinsics (pixels) and
 *  distortion coefficients for img_w x img_h.
 *  Returns width x height; 0 when img_w or img_h is not positive or a table cannot be
 *  allocated, with the map left unbuilt. Threading as above. */
VEXA_API int32_t zq_calib_len_init_map(zq_calib_len_map *map, const vexa_lens_param *lens);

/** Releases both tables of a built map and clears built; an unbuilt map is left alone, so a
 *  second call does nothing. Threading as above. */
VEXA_API void zq_calib_len_uninit_map(zq_calib_len_map *map);

/** Corrects one image by nearest-neighbour lookup through map. A source smaller than the map
 *  by a whole factor (binned readout) samples every rx-th / ry-th map entry with the
 *  coordinates scaled down.
 *  dst: output, dst_len floats capacity (w x h written). src: w x h input floats (a buffer
 *  distinct from dst). w, h: source size, pixels; map width and height must be whole
 *  multiples of them. fill: value of pixels whose source lies outside the image.
 *  Returns 1 on success; 0 on a parameter error (size mismatch, w x h above dst_len, or an
 *  unbuilt map), logged, with dst untouched. Threading as above. */
VEXA_API int32_t zq_calib_len_undistort(const zq_calib_len_map *map, float *dst, int32_t dst_len,
                                        const float *src, int32_t w, int32_t h, float fill);

/** The intrinsics of the corrected image that zq_calib_len_init_map builds from lens (its new
 *  camera matrix: focal lengths and principal point of an ideal pinhole camera, pixels), for
 *  point clouds of undistorted images: a distance image corrected by the lens-undistortion
 *  filter has these intrinsics, not those of lens, so hand them to vexa_frame_get_pcl.
 *  lens: intrinsics (pixels) and distortion coefficients for img_w x img_h. out: receives cx,
 *  cy, fx, fy for an image of img_w x img_h (scale them like lens for a binned image) and
 *  scale 1.
 *  Returns 1 when out was filled; 0 for a null argument, an image size below 2 x 2 or lens
 *  parameters without a finite corrected matrix (out left alone). No state, any thread. */
VEXA_API int32_t vexa_lens_undistorted_intrinsics(const vexa_lens_param *lens,
                                                  vexa_pcl_intrinsics *out);

VEXA_END_DECLS

#endif /* VEXA_UNDISTORT_H */
