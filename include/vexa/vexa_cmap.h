/* SPDX-License-Identifier: Apache-2.0 */
/* Colour maps: a precomputed jet-style palette over a range of integer millimetres, and the
 * library's shared map used by vexa_cmap_float and pseudo-colour point clouds. */
#ifndef VEXA_CMAP_H
#define VEXA_CMAP_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Pixel-status codes (millimetre values) that get fixed colours. */
#define ZQ_CMAP_STATUS_LOW 65300u  /**< amplitude too low / below calibrated range: black */
#define ZQ_CMAP_STATUS_MID 65400u  /**< 0x8000FF */
#define ZQ_CMAP_STATUS_HIGH 65500u /**< saturated / above calibrated range: 0xFF0EA9 */

/** A colour map. Colour words: bits 0-7 red, 8-15 green, 16-23 blue, 24-31 zero. */
typedef struct zq_cmap {
    int32_t size;      /**< palette entries */
    int32_t range_min; /**< millimetres */
    int32_t range_max; /**< millimetres */
    float color_scale; /**< palette entries per millimetre */
    float gray_scale;  /**< gray levels per millimetre */
    uint32_t *palette; /**< size colour words, owned by the map; null if not built */
} zq_cmap;

/** The shared map: built by vexa_init (30000 entries, 0..4000 mm), released by
 *  vexa_uninit. Unguarded: applications serialise calls that use it. */
VEXA_API extern zq_cmap g_vexa_cmap;

/** Builds a map of size entries over 0..4000 mm. Returns 1, or 0 when the palette cannot be
 *  allocated (the map then has size 0 and no palette, and colours everything black). */
VEXA_API int32_t zq_cmap_init(zq_cmap *cmap, int32_t size);
/** Releases the palette and clears the pointer. */
VEXA_API void zq_cmap_uninit(zq_cmap *cmap);
/** Sets the range from a and b millimetres, in either order; a == b keeps the range. */
VEXA_API void zq_cmap_set_range(zq_cmap *cmap, int32_t a, int32_t b);
/** Colour word of a millimetre value. */
VEXA_API uint32_t zq_cmap_get_color(const zq_cmap *cmap, int32_t value);
/** Gray colour word (three equal channels) of a millimetre value. */
VEXA_API uint32_t zq_cmap_get_gray(const zq_cmap *cmap, int32_t value);

VEXA_END_DECLS

#endif /* VEXA_CMAP_H */
