/* SPDX-License-Identifier: Apache-2.0 */
/* Exporting images and point clouds into files that other programs open: 16-bit PNG depth
 * and amplitude images, false-colour PNG images, and binary PLY and PCD point clouds. Beside
 * the library's own image files (vexa_image_io.h), which keep whole recordings.
 *
 * Every exporter writes the whole file under a temporary name in the target's directory and
 * renames it over path when it is complete: a failed export (refused arguments, a full disk,
 * a directory without write permission) leaves no file, and no half file, under path; a file
 * that was there before stays as it was. Arguments are checked before anything is created.
 * New files get the permissions 0666 less the process's umask. The exporters keep no state
 * and use no process-wide setting (the colour export has a colour map of its own): any thread
 * may call them, also for several files at once. */
#ifndef VEXA_EXPORT_FILES_H
#define VEXA_EXPORT_FILES_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Writes a distance image as a 16-bit grayscale PNG of whole millimetres: a pixel with a
 *  distance d of 0 < d < 60 metres (the pixels that give a point, vexa_pcl.h) becomes d x 1000
 *  rounded to the nearest millimetre; every other pixel (0, negative, NaN, the status codes
 *  65.3 and 65.5) becomes 0, as depth images mark "no measurement".
 *  @param path      file name; the file is replaced as a whole
 *  @param dist      width x height distances in metres, row 0 first
 *  @param dist_len  number of floats at dist, at least width x height
 *  @param width     pixels, 1 .. 65535
 *  @param height    pixels, 1 .. 65535, with width x height at most 64 Mi
 *  @return 1; 0 (logged at ERR, nothing written) for a null path or dist, a size outside the
 *          bounds, a dist_len below width x height, and when the file cannot be created or
 *          written (logged with the system's reason).
 *  Any thread. */
VEXA_API int32_t vexa_export_png_depth16(const char *path, const float *dist, int32_t dist_len,
                                         int32_t width, int32_t height);

/** Writes an amplitude image (raw sensor units) as a 16-bit grayscale PNG: each value rounded
 *  to the nearest whole unit and held to 0 .. 65535; NaN becomes 0.
 *  Parameters, results and threads as vexa_export_png_depth16, with amp / amp_len. */
VEXA_API int32_t vexa_export_png_amp16(const char *path, const float *amp, int32_t amp_len,
                                       int32_t width, int32_t height);

/** Writes a distance image as an 8-bit RGB PNG in the library's false colours: the palette
 *  of vexa_cmap_float spread over min_m .. max_m (near red, far blue), the status codes
 *  65.3 black, 65.4 pink and 65.5 violet, everything outside the range black. The result is
 *  the picture vexa_cmap_float gives for that range, but through a colour map of the call's
 *  own: the shared map of vexa_init is neither needed nor changed.
 *  @param min_m, max_m  the range in metres, finite, min_m below max_m
 *  Other parameters, results and threads as vexa_export_png_depth16; a range that is not
 *  finite or not increasing is refused (0, logged). */
VEXA_API int32_t vexa_export_png_color(const char *path, const float *dist, int32_t dist_len,
                                       int32_t width, int32_t height, float min_m, float max_m);

/** Writes a point cloud as a binary little-endian PLY file: one vertex element with float
 *  properties x, y, z (the unit of the cloud, metres for the library's clouds) and, when
 *  amplitude is given, a float property "amplitude".
 *  Points whose x, y or z is NaN are left out, so an organised cloud
 *  (vexa_frame_get_pcl_organized) goes in as it is, with the amplitude image beside it, and
 *  the file holds its valid pixels in pixel order; a packed cloud (vexa_frame_get_pcl) is
 *  written whole.
 *  @param path           file name; the file is replaced as a whole
 *  @param points         points of `stride` floats each, x y z first (a fourth value of a
 *                        stride-4 cloud is not written)
 *  @param points_len     number of floats at points: a multiple of stride, 0 or more
 *  @param stride         3 or 4
 *  @param amplitude      one value per point (points_len / stride of them), or null for a
 *                        file of x y z only
 *  @param amplitude_len  number of floats at amplitude (ignored when it is null)
 *  @return the number of points written (0 or more: a cloud without a valid point is a
 *          valid file with none); -1 (logged at ERR, nothing written) for a null path, a null
 *          points with a points_len above 0, a stride other than 3 or 4, a points_len that is
 *          negative or not whole points, an amplitude_len other than the number of points,
 *          and when the file cannot be created or written.
 *  Any thread. */
VEXA_API int32_t vexa_export_ply(const char *path, const float *points, int32_t points_len,
                                 int32_t stride, const float *amplitude, int32_t amplitude_len);

/** Writes a point cloud as a binary PCD file (version 0.7, as the Point Cloud Library reads
 *  it): fields x y z, and "intensity" with the amplitude when it is given, all 4-byte floats,
 *  WIDTH the number of points, HEIGHT 1, viewpoint at the origin.
 *  Points, parameters, results and threads as vexa_export_ply. */
VEXA_API int32_t vexa_export_pcd(const char *path, const float *points, int32_t points_len,
                                 int32_t stride, const float *amplitude, int32_t amplitude_len);

VEXA_END_DECLS

#endif /* VEXA_EXPORT_FILES_H */
