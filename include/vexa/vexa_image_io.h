/* SPDX-License-Identifier: Apache-2.0 */
/* Distance and gray image files through handles: a reader and writer beside the descriptor
 * calls of vexa.h (vexa_frame_save_* / vexa_frame_load_*). Each open file keeps its own
 * header, so any number of files can be open and read in any order; the bytes read and
 * written are exactly those of the descriptor calls (layout in docs/image-files.md).
 * Threads: a handle is used by one thread at a time; different handles, on the same file or
 * on others, may be used by different threads at once. No call keeps process-wide state. */
#ifndef VEXA_IMAGE_IO_H
#define VEXA_IMAGE_IO_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** An open image file. Opaque; made by vexa_image_open, vexa_image_create or
 *  vexa_image_open_append and released by vexa_image_close. */
typedef struct vexa_image_file vexa_image_file;

/** Kinds of image file: the first token of the header line. */
typedef int32_t vexa_image_kind;
enum vexa_image_kind_id {
    VEXA_IMAGE_ANY = 0,      /**< opening only: either kind, as the header says */
    VEXA_IMAGE_DISTANCE = 1, /**< "ZQ_DIST": distances in metres (formats F32, U32, U16) */
    VEXA_IMAGE_GRAY = 2      /**< "ZQ_GRAY": amplitudes (formats U16, U8) */
};

/** What the header line of an open file says, and where its frames lie. Frame k occupies
 *  frame_bytes bytes from offset header_bytes + k x frame_bytes. */
typedef struct vexa_image_header {
    vexa_image_kind kind; /**< VEXA_IMAGE_DISTANCE or VEXA_IMAGE_GRAY */
    vexa_file_fmt fmt;    /**< sample format, one of the kind's */
    int32_t width;        /**< pixels, above 0 */
    int32_t height;       /**< pixels, above 0; width x height is at most 64 Mi */
    int32_t sample_bytes; /**< bytes per sample: 4 (F32, U32), 2 (U16) or 1 (U8) */
    int32_t header_bytes; /**< length of the header line with its line feed: offset of frame 0 */
    int64_t frame_bytes;  /**< width x height x sample_bytes */
} vexa_image_header;

/** Opens an image file for reading and parses its header line the way vexa_frame_load_*
 *  does at offset 0 (the text up to the first line feed within the first 256 bytes).
 *  The open never waits: a FIFO, a device or a directory is refused like a missing file.
 *  @param path  file name
 *  @param kind  VEXA_IMAGE_DISTANCE or VEXA_IMAGE_GRAY to accept only that kind of file,
 *               VEXA_IMAGE_ANY for either
 *  @return the handle, or null (logged at ERR) for a null path, an unknown kind, a file that
 *          cannot be opened or is not a regular file, and a header line that is missing,
 *          unreadable, of the other kind, or announces no frame size (width or height 0 or
 *          less, or width x height above 64 Mi).
 *  Any thread. */
VEXA_API vexa_image_file *vexa_image_open(const char *path, vexa_image_kind kind);

/** Creates an image file (an existing regular file is truncated) and writes its header line,
 *  the same line vexa_frame_save_distance / vexa_frame_save_gray write into an empty file.
 *  The handle may read the frames it appended. Nothing is created at a FIFO or device.
 *  @param path    file name
 *  @param kind    VEXA_IMAGE_DISTANCE or VEXA_IMAGE_GRAY
 *  @param fmt     a sample format of that kind: VEXA_FILE_FMT_F32, _U32 or _U16 for
 *                 distances, VEXA_FILE_FMT_U16 or _U8 for gray images
 *  @param width   pixels, above 0
 *  @param height  pixels, above 0, with width x height at most 64 Mi (67,108,864)
 *  @return the handle, or null (logged at ERR) for a null path, a wrong kind, format or
 *          size (nothing is created then), a file that cannot be created, and a failed
 *          header write (the file is then left empty).
 *  Any thread. */
VEXA_API vexa_image_file *vexa_image_create(const char *path, vexa_image_kind kind,
                                            vexa_file_fmt fmt, int32_t width, int32_t height);

/** Opens an existing image file for reading and appending: its header is parsed as by
 *  vexa_image_open, and vexa_image_append adds frames of that header's format and size.
 *  @param path  file name
 *  @param kind  as for vexa_image_open
 *  @return the handle, or null (logged at ERR) in the cases of vexa_image_open, and for a
 *          header without a line feed in the first 256 bytes (frames added after it would be
 *          read as part of the header).
 *  Any thread. */
VEXA_API vexa_image_file *vexa_image_open_append(const char *path, vexa_image_kind kind);

/** Copies the header of an open file.
 *  @param file  an open handle
 *  @param out   receives the header
 *  @return 1, or 0 (logged at ERR) when file or out is null.
 *  The thread that uses the handle. */
VEXA_API int32_t vexa_image_get_header(const vexa_image_file *file, vexa_image_header *out);

/** Number of whole frames in the file now: (file size - header_bytes) / frame_bytes. Bytes
 *  after the last whole frame (a frame cut off by a crash) are not counted.
 *  @param file  an open handle
 *  @return the count (0 or more); -1 (logged at ERR) when file is null or the file's size
 *          cannot be read.
 *  The thread that uses the handle. */
VEXA_API int64_t vexa_image_frame_count(const vexa_image_file *file);

/** Reads frame index of the file into dst: min(dst_len, width x height) floats, distances
 *  in metres and gray values as stored, restored as vexa_frame_load_* restore them. Any
 *  frame may be read in any order; the file position of other handles is not involved.
 *  @param file     an open handle
 *  @param index    frame number, 0 first
 *  @param dst      receives the floats, row 0 first
 *  @param dst_len  capacity of dst in floats, above 0; a smaller capacity than the frame
 *                  reads the frame's first dst_len samples
 *  @return the number of floats written (above 0); 0 when index is at or past the end of
 *          the file (frame_count or more: the end of a playback, logged at DBG); -1 (logged
 *          at ERR) for a null file or dst, a dst_len of 0 or less, a negative index, or a
 *          failed or short read (the file was cut meanwhile).
 *  The thread that uses the handle. */
VEXA_API int32_t vexa_image_read_frame(const vexa_image_file *file, int64_t index, float *dst,
                                       int32_t dst_len);

/** Appends whole frames to a file opened by vexa_image_create or vexa_image_open_append,
 *  encoded as vexa_frame_save_* encode them (values that do not fit a sample wrap; see
 *  docs/image-files.md). The frames go after the last whole frame of the file, so a cut-off
 *  frame at its end is overwritten.
 *  @param file     a handle opened for writing
 *  @param src      src_len floats: one or more frames of the header's size, back to back
 *  @param src_len  a multiple of width x height, above 0
 *  @return the number of frames written (1 or more); -1 (logged at ERR) for a null file or
 *          src, a handle opened by vexa_image_open, a src_len that is not a positive
 *          multiple of the frame size (nothing is written), and a failed write (the file is
 *          cut back to the frames it had before the call).
 *  The thread that uses the handle. */
VEXA_API int32_t vexa_image_append(vexa_image_file *file, const float *src, int32_t src_len);

/** Closes the file and releases the handle, which must not be used again.
 *  @param file  an open handle, or null (nothing happens)
 *  @return 1, or 0 (logged at ERR) when the system reported an error on closing (the
 *          handle is released all the same).
 *  The thread that uses the handle. */
VEXA_API int32_t vexa_image_close(vexa_image_file *file);

VEXA_END_DECLS

#endif /* VEXA_IMAGE_IO_H */
