/* SPDX-License-Identifier: Apache-2.0 */
/* vexa: application API for USB 2.0 time-of-flight depth cameras.
 * Records, ids and error codes shared with the application, and every vexa_* entry point. */
#ifndef VEXA_H
#define VEXA_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Error codes, ids and enumerations
 * ---------------------------------------------------------------------------------------- */

/** Capture error codes handed to the error callback and returned by the frame-fetching calls.
 *  The negative codes are the transport's capture event codes of the same meaning. */
enum vexa_cap_error {
    VEXA_OK = 0,
    VEXA_ERR_CAP_FRAME_DISCARD = 3, /**< frames were thrown away; err_data is the total */
    VEXA_ERR_CAP_TIMEOUT = -5,      /**< more than 32 transfer time-outs in one capture */
    VEXA_ERR_CAP_STALL = -7,        /**< more than 16 stalls without a completed transfer */
    VEXA_ERR_CAP_ERROR = -8,        /**< named, but produced by nothing in this library */
    VEXA_ERR_CAP_UNKNOWN = -10      /**< any other transfer failure (e.g. unplug) */
};

/** Device parameter ids used by the library; other ids pass through unchanged.
 *  Only the low 8 bits of an id travel to the camera. */
enum vexa_param_id {
    VEXA_PARAM_DEV_MODE = 0,    /**< 1 byte: 0 normal operation, 9 data upload */
    VEXA_PARAM_2 = 2,           /**< text, read at open into vexa_device.param2_text */
    VEXA_PARAM_PRODUCT = 3,     /**< text "a-CODE-version"; CODE selects the chip driver */
    VEXA_PARAM_5 = 5,           /**< raw bytes, read at open into vexa_device.param5_raw */
    VEXA_PARAM_VERSION = 6,     /**< four u16 words; word 1 is the firmware version */
    VEXA_PARAM_CHIP_INFO = 7,   /**< u16 words: part/IC version, chip id, wafer id */
    VEXA_PARAM_CALIB_INFO = 8,  /**< description of the calibration data in flash */
    VEXA_PARAM_FRAME_RATE = 12, /**< u32 frames per second */
    VEXA_PARAM_INTG_TIME = 13,  /**< u16 integration time in microseconds */
    VEXA_PARAM_17 = 17          /**< byte 0 a flag, bytes 1..2 a u16 value */
};

/** Device modes carried by VEXA_PARAM_DEV_MODE. */
enum vexa_dev_mode { VEXA_DEV_MODE_NORMAL = 0, VEXA_DEV_MODE_DATA_UP = 9 };

/** Frame filters switched by vexa_filter_enable / vexa_filter_disable. */
typedef int32_t vexa_filter_id;
enum {
    VEXA_FILTER_LENS_UNDISTORT = 0, /**< no argument */
    VEXA_FILTER_CALIB = 1,          /**< 1 byte: calibration set selector 0 or 1 */
    VEXA_FILTER_MIN_AMP = 4,        /**< int32 minimum amplitude */
    VEXA_FILTER_AUTO_INTG = 5,      /**< u16 bad-sample threshold, per mille */
    VEXA_FILTER_DCS_CHECK = 6,      /**< u16 value; low byte != 0 sets the flag */
    VEXA_FILTER_TEMP_MONITOR = 7,   /**< u16 value, stored only */
    VEXA_FILTER_HDR = 8             /**< no argument */
};

/** Pixel layouts written by vexa_cmap_float. */
typedef int32_t vexa_cmap_pix;
enum {
    VEXA_CMAP_PIX_RGB24 = 0,  /**< 3 bytes: red, green, blue */
    VEXA_CMAP_PIX_WORD32 = 1, /**< 4 bytes: little-endian colour word red, green, blue, 0 */
    VEXA_CMAP_PIX_BGR24 = 2   /**< 3 bytes: blue, green, red */
};

/** Sample formats of distance and gray image files. */
typedef int32_t vexa_file_fmt;
enum {
    VEXA_FILE_FMT_F32 = 0, /**< distance files: float metres */
    VEXA_FILE_FMT_U32 = 1, /**< distance files: u32 millimetres */
    VEXA_FILE_FMT_U16 = 2, /**< distance files: u16 millimetres; gray files: u16 amplitude */
    VEXA_FILE_FMT_U8 = 3   /**< gray files: u8 amplitude */
};

/** Decode kinds handed to a driver's frame_decode operation. */
enum vexa_decode_kind { VEXA_DECODE_DISTANCE = 1, VEXA_DECODE_GRAY = 2 };

/** Bytes of one parameter value. */
#define VEXA_PARAM_VAL_BYTES 18
/** Nominal size of one raw frame; frame buffer sizes in bytes are counted in these. */
#define VEXA_NOMINAL_FRAME_BYTES 307200u
/** Capacity of the path prefix buffer, terminating NUL included. */
#define VEXA_PATH_PREFIX_BYTES 256

/* ------------------------------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------------------------- */

struct vexa_dev_ctx;
struct vexa_driver;

/** Public record of one camera. Filled by vexa_dev_list, opened by vexa_dev_open, and
 *  used as the handle of every per-camera call. The block fd..reserved has the same order
 *  and widths as in vexa_ll_dev and is copied between the two unchanged. */
typedef struct vexa_device {
    struct vexa_dev_ctx *ctx; /**< internal record; null while not open */
    uint32_t fd;              /**< transport handle word; 0 for USB */
    uint8_t bus;              /**< USB bus number */
    uint8_t port;             /**< port on the parent hub */
    uint8_t addr;             /**< device address on the bus */
    uint8_t speed;            /**< libusb speed code: 0 unknown .. 4 super speed */
    uint8_t reserved[36];     /**< never read by the transport */
    char product[32];         /**< parameter 3, NUL-terminated */
    char param2_text[32];     /**< parameter 2, NUL-terminated */
    uint8_t param5_raw[32];   /**< parameter 5, raw value bytes */
    uint16_t version[4];      /**< parameter 6; version[1] is the firmware version */
    const char *path_prefix;  /**< the library's path prefix text (read only) */
    uint8_t located;          /**< bus and port name a particular camera */
    uint8_t free_on_close;    /**< release this record with free() at close or failed open */
    uint8_t busy;             /**< set while a public call works on the camera */
} vexa_device;

/** One device parameter as the application passes it. Arrays of entries are contiguous. */
typedef struct vexa_param_entry {
    uint32_t param_id;                       /**< only the low 8 bits travel */
    uint8_t param_len;                       /**< value length in bytes; set by reads */
    uint8_t param_val[VEXA_PARAM_VAL_BYTES]; /**< little-endian value bytes */
} vexa_param_entry;

/** Information on one raw frame (20 bytes), filled by the driver's frame_get_info. */
typedef struct vexa_frame_meta {
    uint32_t frame_size;   /**< raw frame length, bytes */
    uint16_t frame_format; /**< format code from the stream header */
    uint16_t frame_idx;    /**< frame index */
    uint32_t width;        /**< pixels */
    uint32_t height;       /**< pixels */
    uint8_t pixel_bytes;   /**< raw bytes per pixel */
    uint8_t reserved0;     /**< always 0 */
    uint16_t reserved1;    /**< always 0 */
} vexa_frame_meta;

/** The frame handed to the frame-ready callback; data is valid only during the callback. */
typedef struct vexa_frame {
    vexa_frame_meta info;
    uint8_t *data;
} vexa_frame;

/** Frame-ready callback, run on the application thread that waits in the capture calls. */
typedef void (*vexa_cap_frdy_cb)(vexa_device *dev, vexa_frame *frame);
/** Capture-error callback; returning 0 stops frame delivery until the next capture start. */
typedef uint8_t (*vexa_cap_err_cb)(vexa_device *dev, int32_t err_code, uint32_t err_data);

/** Lens intrinsics and distortion for an image of img_w x img_h pixels. */
typedef struct vexa_lens_param {
    double cx;        /**< principal point column, pixels */
    double cy;        /**< principal point row, pixels */
    double fx;        /**< focal length, pixels, horizontal */
    double fy;        /**< focal length, pixels, vertical */
    double dcoeff[5]; /**< k1, k2, p1, p2, k3 */
    int32_t img_w;    /**< pixels */
    int32_t img_h;    /**< pixels */
} vexa_lens_param;

/** Caller-supplied intrinsics for the point-cloud functions. */
typedef struct vexa_pcl_intrinsics {
    float cx;    /**< principal point column, pixels */
    float cy;    /**< principal point row, pixels */
    float fx;    /**< focal length, pixels, horizontal */
    float fy;    /**< focal length, pixels, vertical */
    float scale; /**< factor applied to every distance before projection */
} vexa_pcl_intrinsics;

/* ------------------------------------------------------------------------------------------
 * Library lifecycle, paths, errors, logging
 * Call vexa_init, vexa_uninit, vexa_path_cfg and vexa_log_cfg while no other library call
 * is in progress.
 * ---------------------------------------------------------------------------------------- */

/** Starts the library: console log threshold 3, log file log_file_name (null: the dated
 *  "vexa_YYYYMMDD.log" in the working directory) at threshold 1, path prefix ".\",
 *  transport and shared colour map. */
VEXA_API void vexa_init(const char *log_file_name);

/** Ends the library: releases the colour map, silences and closes the log, ends the transport. */
VEXA_API void vexa_uninit(void);

/** Sets the path prefix (at most 255 characters kept) and creates the directories it names;
 *  both '/' and '\' separate directories. Returns 0 when the directory exists or was
 *  created, -1 when creating it failed. */
VEXA_API int32_t vexa_path_cfg(const char *path);

/** Returns the path prefix (the library's own buffer; read only). Any thread. */
VEXA_API const char *vexa_path_get(void);

/** Returns the constant name of a capture error code, "**UNKNOWN**" for others. Any thread. */
VEXA_API const char *vexa_error_name(int32_t code);

/** Sets the console and file log thresholds (0 trace .. 4 error, 5 silent) and the USB
 *  library's verbosity on the same scale; opens "zq.log" when no log file is open. */
VEXA_API void vexa_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level);

/* ------------------------------------------------------------------------------------------
 * Device API. All functions run in the caller's thread; booleans are 1 success, 0 failure.
 * ---------------------------------------------------------------------------------------- */

/** Lists the cameras on the USB buses.
 *  @param list      array of list_num records; all list_num are zero-filled, then the first n
 *                   receive each camera's place (bus, port, address, speed, located = 1)
 *  @param list_num  capacity of list, above 0
 *  @return n, the number of cameras found (at most list_num); 0 for a null list or a
 *          capacity of 0 or less (logged) and when the buses cannot be enumerated.
 *  Any thread; may run while cameras are open. */
VEXA_API int32_t vexa_dev_list(vexa_device *list, int32_t list_num);

/** Opens a camera: the one at the record's bus and port when it is located (the address is
 *  not compared, so a re-enumerated camera is found again), else the first camera found.
 *  Reads the identification (product, param2_text, param5_raw, version), binds the chip
 *  driver by the product text and runs the driver's set-up and calibration loading. A record
 *  that is still open is closed first.
 *  @param dev  a listed or zero-filled record, or null for the library's default record
 *              (which serves one camera at a time)
 *  @return the opened record (dev or the default record), or null on failure (dev->ctx stays
 *          null; a record with free_on_close set has been released with free()).
 *  Application thread; not concurrently with other calls on the same record. */
VEXA_API vexa_device *vexa_dev_open(vexa_device *dev);

/** Opening by a system handle is not supported on this platform.
 *  @return always null (logged). */
VEXA_API vexa_device *vexa_dev_open_by_fd(int32_t fd);

/** Closes an open camera: stops capture, ends the connection (joining its event thread),
 *  waits up to 3 s for calls in progress on other threads (busy), then releases the driver
 *  state and the deframer. The record returns to the listed state (place, texts and located
 *  kept), or is released with free() when free_on_close is set. A record that is not open is
 *  left alone. Application thread; no callback of this camera may still be running. */
VEXA_API void vexa_dev_close(vexa_device *dev);

/** The chip driver bound to an open camera.
 *  @return its driver table entry, or null when dev is null or has no internal record. */
VEXA_API struct vexa_driver *vexa_dev_get_drv(vexa_device *dev);

/** Resets a part of the camera: 0 the board, 1 the sensor chip, 3 the USB interface (the
 *  connection is closed and reopened at the same bus and port, up to 15 tries 200 ms apart);
 *  other targets up to 8 are passed to the camera.
 *  @return 1 when the camera (or the reopen) confirmed it; 0 for a target above 8, a record
 *          that is not open, or a failed command. Application thread. */
VEXA_API uint8_t vexa_dev_reset(vexa_device *dev, uint8_t target);

/** Writes reg_cnt consecutive 32-bit register values from reg_base on in the register space
 *  `target` (1: the sensor chip) in one command. At most 16,382 registers per call.
 *  @return 1 when the camera confirmed the write, else 0. Application thread. */
VEXA_API uint8_t vexa_reg_batch_write(vexa_device *dev, uint8_t target, uint32_t reg_base,
                                      const uint32_t *values, uint16_t reg_cnt);

/** Reads reg_cnt consecutive 32-bit register values from reg_base on (16 per exchange).
 *  @return 1 when all were read (0 registers: 1 without traffic), else 0; values already
 *          read stay in the array. Application thread. */
VEXA_API uint8_t vexa_reg_batch_read(vexa_device *dev, uint8_t target, uint32_t reg_base,
                                     uint32_t *values, uint16_t reg_cnt);

/** Sets count device parameters in one command (only the low 8 bits of each id travel;
 *  at most 3,276 entries).
 *  @return 1 when the camera confirmed them, else 0. Application thread. */
VEXA_API uint8_t vexa_param_batch_set(vexa_device *dev, const vexa_param_entry *entries,
                                      int32_t count);

/** Gets count device parameters (3 per exchange): overwrites param_len and all 18 value bytes
 *  of each entry with the camera's answer; param_id is left as it was.
 *  @return 1 when all were read, else 0. Application thread. */
VEXA_API uint8_t vexa_param_batch_get(vexa_device *dev, vexa_param_entry *entries, int32_t count);

/* ------------------------------------------------------------------------------------------
 * Capture. All functions run in the caller's thread; booleans are 1 success, 0 failure.
 * The camera's event thread (one per open camera) receives the stream into the ready list
 * and wakes the fetch calls; no application callback ever runs on it.
 *
 * Fetch calls are vexa_cap_get_frames, vexa_cap_get_frame, vexa_cap_snapshot and
 * vexa_cap_wait. One of them runs per camera at a time: a fetch call made while another one
 * runs on the same camera (on another thread, or from a callback inside it) is refused at
 * once with an ERR line "[<function>] refused: another fetch is running on this camera",
 * takes no frame, and returns -1 (get_frames, get_frame) or 0 (snapshot, wait).
 * Fetch calls on different cameras do not meet.
 *
 * Results of vexa_cap_get_frames and vexa_cap_get_frame: the number of frames delivered;
 * -1 for wrong parameters (null dev, a record that is not open, frame_num 0) or a refused
 * second fetch; -2 when the camera is not capturing (also when capture was stopped during
 * the call, even after frames came); or the negative capture error code (VEXA_ERR_CAP_*)
 * that was pending when the call began.
 *
 * Callbacks: the frame-ready and error callbacks run inside a fetch call, on its thread, with
 * no library lock held. They may call the frame functions (vexa_frame_*; a null finfo there
 * means the frame being delivered), the register and parameter batches, vexa_cap_is_ongoing
 * and vexa_cap_stop. Fetch calls made from a callback are refused as above; vexa_dev_close
 * of the callback's own camera must not be called from it (the close would wait for the call
 * that runs the callback).
 * ---------------------------------------------------------------------------------------- */

/** Sets the capacity of the ready list, the frames buffered between the event thread and the
 *  fetch calls (the oldest is dropped when it is full), to size / 307200 frames. The library
 *  allocates the frames itself. A fresh camera holds 10 frames; capture needs at least 2
 *  (VEXA_MIN_FRAME_BUFFER_BYTES, vexa_info.h).
 *  @param dev     an open camera that is not capturing
 *  @param buffer  ignored (may be null)
 *  @param size    capacity in bytes, counted in whole VEXA_NOMINAL_FRAME_BYTES
 *  @return 1 when the capacity was set (also below 2 frames: vexa_cap_start then refuses);
 *          0 for a null dev, and for a record that is not open or a camera that is
 *          capturing (logged). Application thread. */
VEXA_API uint8_t vexa_cap_set_frame_buffer(vexa_device *dev, void *buffer, uint32_t size);

/** Reports the capacity of the ready list.
 *  @param buffer_out  receives null (the frames are the library's own), when not null
 *  @param size_out    receives the capacity in bytes (frames x 307200), when not null
 *  @return 1; 0 for a null dev or a record that is not open (nothing written).
 *  Application thread. */
VEXA_API uint8_t vexa_cap_get_frame_buffer(vexa_device *dev, void **buffer_out, uint32_t *size_out);

/** Stores the frame-ready callback. A fetch call runs it for every frame it takes: inside
 *  vexa_cap_wait for each ready frame (frame->data in a buffer of the library, frames
 *  larger than 4 MiB cut to it), inside vexa_cap_get_frames and _get_frame after the copy
 *  into the caller's buffer (frame->data points there; into the library's buffer when buf
 *  is null). frame->data is valid only during the call. See the section comment for what
 *  the callback may call.
 *  @param callback  the callback; null removes it
 *  Nothing happens for a null dev or a record that is not open. Application thread; set it
 *  while no fetch call runs on the camera. */
VEXA_API void vexa_cap_set_callback_on_frame_ready(vexa_device *dev, vexa_cap_frdy_cb callback);

/** Stores the capture-error callback. The next fetch call tells it of a pending capture
 *  error: a negative code that ended the capture (VEXA_ERR_CAP_TIMEOUT, _STALL, _UNKNOWN or
 *  another transfer failure; err_data 0) or VEXA_ERR_CAP_FRAME_DISCARD (err_data: frames
 *  discarded in this capture so far). Either answer clears the error; an answer of 0 also
 *  stops delivery until the next vexa_cap_start (waits return 1 at once, no frame reaches
 *  the frame-ready callback). Without an error callback a negative code stays pending, and
 *  vexa_cap_get_frames and _get_frame return it, until the next vexa_cap_start.
 *  @param callback  the callback; null removes it
 *  Nothing happens for a null dev or a record that is not open. Application thread; set it
 *  while no fetch call runs on the camera. */
VEXA_API void vexa_cap_set_callback_on_error(vexa_device *dev, vexa_cap_err_cb callback);

/** @return 1 from a successful vexa_cap_start until a successful vexa_cap_stop (also after a
 *          fatal transfer error or the error callback ended the stream: only a stop ends
 *          capturing); 0 otherwise, and for a null dev or a record that is not open.
 *  Any application thread. */
VEXA_API uint8_t vexa_cap_is_ongoing(vexa_device *dev);

/** Starts capture: reads the frame rate (parameter 12) for the fetch time limits, clears the
 *  capture's counters, pending error and refusal of the error callback, empties the ready
 *  list and has the camera stream into 16 bulk transfers that its event thread services.
 *  @return 1 when the camera streams; 0 for a null dev or a record that is not open, a ready
 *          list of fewer than 2 frames, a camera that is already capturing (logged; its
 *          stream is left alone) or a failed start command. Application thread. */
VEXA_API uint8_t vexa_cap_start(vexa_device *dev);

/** Stops capture: sends the stop command, cancels the transfers in flight and wakes every
 *  fetch call waiting on the camera (a wait returns 1, get_frames returns -2 or the frames it
 *  has).
 *  @return 1 when stopped or not capturing; 0 for a null dev or a record that is not open,
 *          and when the transport could not stop the stream (the camera then still counts as
 *          capturing). Application thread, also from a callback. */
VEXA_API uint8_t vexa_cap_stop(vexa_device *dev);

/** Waits for frame_num frames and copies them, oldest first, one after another into buf.
 *  Time limit, in unsigned 32-bit arithmetic: frame_num x 100 ms + frame_num x (1000 / fps)
 *  ms + 2000 ms, fps being the frame rate read by the last vexa_cap_start (before any start
 *  20 fps is assumed, 50 ms per frame, and kept as the frame rate).
 *  @param dev         an open, capturing camera
 *  @param frame_num   frames wanted, above 0
 *  @param buf         room for the frames; null with buf_size 0: the frames are taken and
 *                     counted but not copied (the frame-ready callback still sees each one;
 *                     without it they are dropped); null with buf_size above 0 is refused
 *                     (-1, logged) before a frame is taken
 *  @param buf_size    bytes at buf. A frame larger than the room left is copied cut to it,
 *                     taken out of the ready list and counted in the result all the same; its
 *                     remaining bytes are lost and the next frame is copied to the same place.
 *                     Compare each frame's frame_size (first_info, the frame-ready callback)
 *                     with the room; vexa_cap_frame_bytes (vexa_info.h) tells it beforehand.
 *  @param first_info  receives the information of the first frame delivered, when not null
 *  @return the frames delivered (fewer than frame_num when the time limit passed); -1 for a
 *          null dev, a record that is not open, frame_num 0, a null buf with buf_size above
 *          0, or another fetch call running on the camera (refused, see the section
 *          comment); -2 when the camera is not capturing or capture was stopped during the
 *          call; or the negative capture error code pending when the call began (the error
 *          callback, when set, is told of it in this call). The frame-ready callback, when
 *          set, also sees every frame.
 *  Application thread; one fetch call per camera at a time. */
VEXA_API int32_t vexa_cap_get_frames(vexa_device *dev, uint32_t frame_num, uint8_t *buf,
                                     uint32_t buf_size, vexa_frame_meta *first_info);

/** Takes the oldest ready frame without waiting for one (an event that is being signalled
 *  right now is let finish first).
 *  @param dev, buf, buf_size, first_info  as for vexa_cap_get_frames (a frame cut to
 *                                         buf_size still counts: 1)
 *  @return 1 when a frame was delivered, 0 when none was ready; -1, -2 or a pending negative
 *          capture error code as for vexa_cap_get_frames.
 *  Application thread; one fetch call per camera at a time. */
VEXA_API int32_t vexa_cap_get_frame(vexa_device *dev, uint8_t *buf, uint32_t buf_size,
                                    vexa_frame_meta *first_info);

/** Captures one frame: vexa_cap_get_frames(dev, 1, buf, buf_size, first_info) on a capturing
 *  camera; a camera that is not capturing is started first and stopped afterwards.
 *  @return 1 when a frame was delivered (also one cut to buf_size); 0 for a null dev or a
 *          record that is not open (logged), a null buf with buf_size above 0 (before
 *          capture is started), when no frame came within the time limit of one frame or
 *          capture could not start, or when another fetch call runs on the camera (refused,
 *          see the section comment).
 *  Application thread; one fetch call per camera at a time (held across its start and
 *  stop). */
VEXA_API uint8_t vexa_cap_snapshot(vexa_device *dev, uint8_t *buf, uint32_t buf_size,
                                   vexa_frame_meta *first_info);

/** Serves the callbacks until capture ends: waits for frames and hands every ready frame to
 *  the frame-ready callback (without one, ready frames are taken out and dropped), and tells
 *  the error callback of a pending error. Capture ends by vexa_cap_stop (from another thread,
 *  from a callback, or by vexa_dev_close on another thread), by a fatal transfer error, or by
 *  the error callback answering 0.
 *  @param timeout_ms  the longest wait, milliseconds; 0: no limit
 *  @return 1 when capture ended (at once when it had ended already or a negative error is
 *          pending); 0 when timeout_ms passed first, for a null dev or a record that is not
 *          open or not capturing, or when another fetch call runs on the camera (refused, see
 *          the section comment).
 *  Application thread; one fetch call per camera at a time. */
VEXA_API uint8_t vexa_cap_wait(vexa_device *dev, int32_t timeout_ms);

/* ------------------------------------------------------------------------------------------
 * Frame values, point clouds, colour maps, filters
 * ---------------------------------------------------------------------------------------- */

/** Decodes a raw frame into dst_len float distances in metres; invalid pixels carry 65.3
 *  or 65.5. finfo null: the last delivered frame's information. Returns floats written. */
VEXA_API int32_t vexa_frame_get_distance(vexa_device *dev, float *dst, int32_t dst_len,
                                         const uint8_t *src, uint32_t src_len,
                                         const vexa_frame_meta *finfo);

/** Decodes a raw frame into dst_len float amplitudes (raw units). Returns floats written. */
VEXA_API int32_t vexa_frame_get_gray(vexa_device *dev, float *dst, int32_t dst_len,
                                     const uint8_t *src, uint32_t src_len,
                                     const vexa_frame_meta *finfo);

/** Projects a distance image into packed points (x, y, z), metres in the camera's frame:
 *  origin at the optical centre, x right, y down, z forward. d, a pixel's distance, is the
 *  length of its ray. Default geometry: with a = (u - cx) / fx, b = (v - cy) / fy and
 *  D = d * scale, the point D * (a, b, 1) / sqrt(1 + a^2 + b^2) on the pixel's ray.
 *  vexa_pcl_set_geometry (vexa_pcl.h) selects the formula of earlier releases instead.
 *  Invalid pixels (d not in 0 < d < 60) are skipped, so points do not line up with pixels;
 *  vexa_frame_get_pcl_organized (vexa_pcl.h) gives one point per pixel.
 *  @param pcl_len       capacity of pcl in floats; the walk stops before a point that does
 *                       not fit whole
 *  @param dist_len      floats at dist, at least img_w * img_h
 *  @param p_intrinsics  the caller's cx, cy, fx, fy, scale; null: the open camera's driver
 *                       lens parameters for img_w x img_h, scale 1
 *  @return points written (not floats); 0 for no valid pixel and on failure (null record or
 *          buffers, a size of 0 or below, dist_len too small, without intrinsics a camera
 *          not open, a driver without lens parameters or a size they do not fit, no
 *          memory for the per-pixel ray table).
 *  Any thread, several cameras at once; not while vexa_filter_enable reloads the lens
 *  parameters the call reads without intrinsics. */
VEXA_API int32_t vexa_frame_get_pcl(vexa_device *dev, float *pcl, int32_t pcl_len,
                                    const float *dist, int32_t dist_len, int32_t img_w,
                                    int32_t img_h, const vexa_pcl_intrinsics *p_intrinsics);

/** As vexa_frame_get_pcl (same geometry, same skipping of invalid pixels) with a fourth
 *  value per point: D, or with pseudo_color the colour word of D's whole millimetres on the
 *  shared colour map, as a float. pcl_len counts floats, four per point. Returns points
 *  written, 0 as above. With pseudo_color not concurrently with vexa_cmap_float. */
VEXA_API int32_t vexa_frame_get_pcl_xyzd(vexa_device *dev, float *pcl, int32_t pcl_len,
                                         const float *dist, int32_t dist_len, int32_t img_w,
                                         int32_t img_h, uint8_t pseudo_color,
                                         const vexa_pcl_intrinsics *p_intrinsics);

/** Sets the shared colour map's range (metres) and converts src_len distances (metres) into
 *  dst (dst_len bytes) in layout outfmt. Returns pixels written. Not thread-safe. */
VEXA_API int32_t vexa_cmap_float(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                                 vexa_cmap_pix outfmt, float range_min, float range_max);

/** Switches a filter on with its argument. Returns 1 or 0, -1 when no driver serves it.
 *  param_size: the bytes at param. The EPC driver refuses (0, logged) a null param or a
 *  param_size from 1 up to below the argument's size for the filters that read one (sizes in
 *  the filter id list); a param_size of 0 or less states no size, and param is then read as
 *  an argument of the filter's form. Ids without a filter (2, 3, above 8, negative) are
 *  accepted without effect: 1, with a warning in the log. */
VEXA_API int32_t vexa_filter_enable(vexa_device *dev, vexa_filter_id filter_id, void *param,
                                    int32_t param_size);

/** Switches a filter off. Returns 1 or 0, -1 when no driver serves it. Ids without a filter
 *  are accepted without effect, as by vexa_filter_enable. */
VEXA_API int32_t vexa_filter_disable(vexa_device *dev, vexa_filter_id filter_id);

/* ------------------------------------------------------------------------------------------
 * Image files. The application opens the descriptor; the library writes and reads at its
 * current offset. A header line is written or parsed only at offset 0. Not thread-safe:
 * the loaders share one header memory per file kind (see vexa_frame_load_distance). To
 * read several files at once, or from several threads, use the handles of vexa_image_io.h.
 * ---------------------------------------------------------------------------------------- */

/** Appends every whole width x height frame of src to a distance file (fmt F32, U32, U16).
 *  Values after the last whole frame are not written. A src_len from 1 up to below one frame
 *  (or negative, or with a null src) is refused: 0, logged, nothing written. src_len 0
 *  writes no samples (only the header line when the file is empty) and returns 1.
 *  Returns 1 on success, 0 on failure. */
VEXA_API int32_t vexa_frame_save_distance(int32_t fd, vexa_file_fmt fmt, const float *src,
                                          int32_t src_len, int32_t width, int32_t height);

/** Appends one width x height frame of src to a gray file (fmt U16, U8). 1 or 0. Only the
 *  first frame of a longer src is written; a src_len below one frame is refused and src_len
 *  0 writes no samples, as for vexa_frame_save_distance. */
VEXA_API int32_t vexa_frame_save_gray(int32_t fd, vexa_file_fmt fmt, const float *src,
                                      int32_t src_len, int32_t width, int32_t height);

/** Reads the next frame of a distance file into dst (dst_len floats) and reports its size.
 *  At offset 0 the header line is parsed into one process-wide header memory for distance
 *  files; at any other offset the frame is read with the geometry of the last header any
 *  distance file gave, whichever descriptor it came from. So play back one distance file
 *  at a time, on one thread (vexa_image_io.h keeps a header per open file).
 *  Returns floats written; 0 at the end of the recording (nothing after the last frame,
 *  logged at DBG), and 0 on failure: an unreadable header, a frame cut off inside (logged at
 *  ERR), a failed allocation. A whole frame is always read: with dst_len below its width x
 *  height only the first dst_len values are written (the result says how many), and with a
 *  null dst or a dst_len of 0 or less the frame is read and dropped with the result 0. */
VEXA_API int32_t vexa_frame_load_distance(int32_t fd, float *dst, int32_t dst_len,
                                          int32_t *width_out, int32_t *height_out);

/** Reads the next frame of a gray file into dst (dst_len floats). Returns floats written.
 *  The same as vexa_frame_load_distance (a dst shorter than the frame included) with a
 *  header memory of its own, shared by all gray files: one gray playback at a time, on one
 *  thread. */
VEXA_API int32_t vexa_frame_load_gray(int32_t fd, float *dst, int32_t dst_len, int32_t *width_out,
                                      int32_t *height_out);

/* ------------------------------------------------------------------------------------------
 * Flash: firmware and data images. Results are 1 on success, -1 on failure.
 * ---------------------------------------------------------------------------------------- */

/** Writes the whole content of file_name into the camera's flash as data type type with
 *  version version (accepted only above the version the camera reports for type 0). After
 *  the last chunk, types 0 and 1 reset the board and wait 20 s, types 2 and 3 wait 7 s.
 *  extra is not used. Blocks the calling thread for the whole transfer; marks the camera
 *  busy meanwhile. Returns 1 on success, -1 on a closed camera ("Wrong params"), a file
 *  problem, a version not above the stored one or any failed step of the handshake. */
VEXA_API int32_t vexa_data_download(vexa_device *dev, const char *file_name, uint8_t type,
                                    uint16_t version, uint32_t extra);

/** The same write as vexa_data_download with extra 0. */
VEXA_API int32_t vexa_firmware_upgrade(vexa_device *dev, uint8_t type, uint16_t version,
                                       const char *file_name);

/** Reads the content stored under data type type into file_name (null: "calib.bin" in the
 *  working directory), created or truncated. Blocks the calling thread; marks the camera
 *  busy meanwhile. Returns 1 on success, -1 on a closed camera, when the camera holds
 *  nothing valid under type (no file is created), on a file problem, or when a piece does
 *  not arrive (the file then holds the pieces received before). */
VEXA_API int32_t vexa_data_upload(vexa_device *dev, uint8_t type, const char *file_name);

/** Progress of a flash transfer: done_bytes of total_bytes moved so far. A write reports
 *  after each chunk the camera acknowledged, a read after each piece it stored in the file.
 *  Runs on the thread that called the transfer, inside it; it must not call the library. */
typedef void (*vexa_flash_progress_cb)(uint32_t done_bytes, uint32_t total_bytes, void *arg);

/** Sets the process-wide flash progress callback and its argument (null: none). Call while
 *  no flash transfer runs. */
VEXA_API void vexa_flash_set_progress_cb(vexa_flash_progress_cb callback, void *arg);

VEXA_END_DECLS

#endif /* VEXA_H */
