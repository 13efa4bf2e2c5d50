/* SPDX-License-Identifier: Apache-2.0 */
/* Stream deframer: cuts the camera's bulk byte stream into frames by the 36-byte stream
 * header and keeps complete frames in a bounded ready list. */
#ifndef VEXA_STREAM_H
#define VEXA_STREAM_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Bytes of the stream header on the wire. */
#define ZQ_STREAM_HDR_BYTES 36

/** The header's bytes 8..27 as kept with each frame (20 bytes). */
typedef struct zq_raw_frame_info {
    uint32_t frlen;      /**< frame length, bytes */
    uint16_t fridx;      /**< the frame's own index */
    uint16_t frfmt;      /**< frame format code */
    uint16_t width;      /**< pixels; 0: the driver's default */
    uint16_t height;     /**< pixels; 0: the driver's default */
    int16_t sensor_temp; /**< tenths of a degree Celsius */
    uint16_t ib_temp;    /**< tenths of a degree Celsius */
    uint32_t extra;      /**< carried, not interpreted */
} zq_raw_frame_info;

/** Deframer configuration. */
typedef struct zq_stream_cfg {
    uint32_t max_frames; /**< most frames the ready list may hold */
} zq_stream_cfg;

/** Deframer statistics. */
typedef struct zq_stream_state {
    uint32_t frames_done;      /**< frames whose last byte arrived */
    uint32_t frames_queued;    /**< frames moved to the ready list */
    uint32_t frames_discarded; /**< incomplete frames thrown away */
    uint32_t frames_dropped;   /**< complete frames dropped because the ready list was full */
    uint32_t frames_ready;     /**< frames in the ready list now */
    uint32_t bytes_skipped;    /**< bytes thrown away */
    uint32_t start_sec;        /**< creation or last reset, seconds (vexa_gettimeofday) */
    uint32_t start_usec;       /**< creation or last reset, microseconds */
} zq_stream_state;

typedef struct zq_stream zq_stream;

/** Creates a deframer with cfg copied; null when memory is exhausted. */
VEXA_API zq_stream *zq_stream_create(const zq_stream_cfg *cfg);
/** Releases every frame, the lock and the deframer. Only while no feed can happen. */
VEXA_API void zq_stream_destroy(zq_stream *stream);
/** Replaces cfg; takes effect at the next capacity check. */
VEXA_API void zq_stream_set_cfg(zq_stream *stream, const zq_stream_cfg *cfg);
/** Copies cfg into cfg_out and returns cfg_out. */
VEXA_API zq_stream_cfg *zq_stream_get_cfg(zq_stream *stream, zq_stream_cfg *cfg_out);
/** Clears statistics, held header and all frames; cfg and the discarding state stay.
 *  Only while no feed can happen. */
VEXA_API void zq_stream_reset(zq_stream *stream);
/** Consumes len bytes of stream data (producer thread only). Returns 1 when the ready list
 *  holds at least one frame afterwards. */
VEXA_API uint8_t zq_stream_feed_input(zq_stream *stream, const uint8_t *data, int32_t len);
/** Copies up to max_frames of the oldest ready frames one after another into dst (dst_len
 *  bytes), the first frame's information into info_out; unless peek, removes them.
 *  Returns the number of frames walked. Any consumer thread. */
VEXA_API uint32_t zq_stream_fetch_frames(zq_stream *stream, uint8_t *dst, int32_t dst_len,
                                         uint32_t max_frames, zq_raw_frame_info *info_out,
                                         uint8_t peek);
/** Copies the statistics under the read lock and returns state_out. Any thread. */
VEXA_API zq_stream_state *zq_stream_get_state(zq_stream *stream, zq_stream_state *state_out);

VEXA_END_DECLS

#endif /* VEXA_STREAM_H */
