/* SPDX-License-Identifier: Apache-2.0 */
/* Chip drivers: the driver table entry, the 16-slot driver operation table, the two
 * operation tables and the lookup by the camera's product text. */
#ifndef VEXA_DRIVER_H
#define VEXA_DRIVER_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>
#include <vexa/vexa_stream.h>

VEXA_BEGIN_DECLS

struct vexa_driver_op;

/** One entry of the process-wide driver table. Entries are shared, not copied per camera:
 *  dev and priv belong to the camera set up through the entry last. */
typedef struct vexa_driver {
    const char *name;                 /**< display name */
    const char *code;                 /**< two-character code matched in the product text */
    const struct vexa_driver_op *ops; /**< operations serving the entry */
    vexa_device *dev;                 /**< camera served now; written by init */
    void *priv;                       /**< driver state; written by init, released by uninit */
} vexa_driver;

/** Driver operations. A null slot means the driver does not offer the operation; callers
 *  that may meet one test it first. Every operation receives the bound entry first and runs
 *  in the application's calling thread. */
typedef struct vexa_driver_op {
    /** 0: vexa_dev_open once the entry is bound. Non-zero on success (not examined). */
    int32_t (*init)(vexa_driver *drv, vexa_device *dev);
    /** 1: vexa_dev_close, before the deframer is destroyed; releases priv. */
    void (*uninit)(vexa_driver *drv);
    /** 2: the ready-frame handler, for every fetched frame: fills info from the deframer's
     *  frame information. Non-zero on success. */
    int32_t (*frame_get_info)(vexa_driver *drv, vexa_frame_meta *info,
                              const zq_raw_frame_info *raw);
    /** 3: frame value extraction: decodes src (src_len bytes) into dst (dst_bytes capacity)
     *  for kind 1 distance, 2 gray. Bytes written (multiple of 4, never above dst_bytes),
     *  negative on failure. */
    int32_t (*frame_decode)(vexa_driver *drv, float *dst, int32_t dst_bytes, int32_t kind,
                            const uint8_t *src, uint32_t src_len, const vexa_frame_meta *info);
    /** 4: point clouds without caller intrinsics: lens parameters scaled to width x height.
     *  1 success, 0 failure. */
    int32_t (*lens_param_get)(vexa_driver *drv, vexa_lens_param *out, int32_t width,
                              int32_t height);
    /** 5: no caller; 0 in both drivers. */
    int32_t (*reserved_a)(vexa_driver *drv);
    /** 6: no caller in the library; returns len. */
    int32_t (*calib_reinit)(vexa_driver *drv, void *data, int32_t len, int32_t mode);
    /** 7: vexa_dev_open right after init, with (null, 0, 2). Negative on failure. */
    int32_t (*calib_load)(vexa_driver *drv, void *data, int32_t len, int32_t mode);
    /** 8: no caller; 1 in both drivers. */
    int32_t (*reserved_b)(vexa_driver *drv);
    /** 9: vexa_filter_enable; the low 8 bits are the result. */
    int32_t (*filter_enable)(vexa_driver *drv, int32_t filter_id, void *param, int32_t param_size);
    /** 10: vexa_filter_disable; the low 8 bits are the result. */
    int32_t (*filter_disable)(vexa_driver *drv, int32_t filter_id);
    /** 11..15: empty. */
    void (*unused[5])(void);
} vexa_driver_op;

/** Operations of the epc635/epc660-family driver (entries "E1", "E2", "E3"). */
VEXA_API extern const vexa_driver_op g_vexa_driver_op_epc;
/** Operations of the TI OP8241 stub driver (entry "T0"). */
VEXA_API extern const vexa_driver_op g_vexa_driver_op_ti;

/** Returns the driver entry whose code equals the middle field of dev->product (fields
 *  separated by '-', at most 16 characters each), or null. */
VEXA_API vexa_driver *vexa_drv_find(vexa_device *dev);

VEXA_END_DECLS

#endif /* VEXA_DRIVER_H */
