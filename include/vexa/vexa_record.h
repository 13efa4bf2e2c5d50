/* SPDX-License-Identifier: Apache-2.0 */
/* Recordings: a camera session written into one file (every raw frame as the deframer
 * delivered it, the camera's identification, settings and calibration files, every write made
 * during the session), and a recording opened again as a camera that replays it bit for bit.
 * The file format is described in docs/recording-format.md.
 *
 * A recording opened with vexa_rec_open is a vexa_device like a live camera: open, driver
 * set-up, capture, decode, point clouds, colour maps, filters and image files work on it
 * unchanged. It is a read-only device: parameter and register reads are answered from the
 * recorded state (the state when the recording started, updated by the writes recorded up to
 * the frame the playback has reached, a write counting from the first frame received after
 * it; once the last frame has been sent, by every recorded write, also those made after the
 * last frame came, so that the capture ends with the state the recording ended with);
 * parameter and register writes and resets are accepted (result 1) and logged, but change
 * neither that state nor the recorded frames.
 * Commands that need the camera itself (flash transfer, raw control requests) fail. The end
 * of a recording (without looping) ends the capture like a camera that stopped sending: the
 * last frames are delivered, then the capture ends with VEXA_PLAY_ERR_END, which the error
 * callback receives and vexa_cap_get_frames / _get_frame return while it is pending (a
 * vexa_cap_get_frames already waiting when the end comes returns 0, the next call the code). */
#ifndef VEXA_RECORD_H
#define VEXA_RECORD_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Capture error code of a playback that reached the end of its recording (not looping). */
#define VEXA_PLAY_ERR_END (-20)

/** Newest file format version this library reads and the one it writes. */
#define VEXA_REC_FORMAT_VERSION 1

/** Options of a recording; a null options pointer means all defaults (the zero record). */
typedef struct vexa_rec_options {
    uint8_t compress;      /**< 1: frame payloads compressed losslessly with zstd; 0: raw */
    int8_t compress_level; /**< zstd level 1..19; 0: 1 (fastest) */
    uint16_t reserved;     /**< 0 */
    uint32_t queue_frames; /**< frames the writer's queue holds; 0: 64. A frame completed
                                while it is full is dropped from the recording only */
    uint32_t max_frames;   /**< frames after this many are not recorded (the recording
                                stays open until stopped); 0: no limit */
} vexa_rec_options;

/** Counters of a recording. */
typedef struct vexa_rec_stats {
    uint32_t frames_seen;    /**< frames the camera delivered while recording */
    uint32_t frames_written; /**< frames in the file */
    uint32_t frames_dropped; /**< frames left out: the writer's queue was full */
    uint32_t events_written; /**< parameter, register, reset and filter events in the file */
    uint64_t bytes_written;  /**< file bytes written so far */
    uint64_t raw_bytes;      /**< frame bytes before compression */
    uint64_t stored_bytes;   /**< frame bytes as stored (after compression) */
    uint64_t writer_cpu_ns;  /**< CPU time of the writer thread */
    int32_t write_error;     /**< 0, or the errno that stopped the recording */
    uint8_t running;         /**< 1 while the recording accepts frames */
    uint8_t reserved[3];     /**< 0 */
} vexa_rec_stats;

/** Playback pace. */
typedef int32_t vexa_play_pace;
enum {
    VEXA_PLAY_PACE_RECORDED = 0, /**< frames at the intervals they were received (default) */
    VEXA_PLAY_PACE_MAX = 1,      /**< as fast as the application takes them: the next frame
                                      is sent whenever the ready list has room, none dropped */
    VEXA_PLAY_PACE_STEP = 2      /**< one frame per vexa_play_step credit */
};

/** Options of a playback; a null options pointer means all defaults (the zero record). */
typedef struct vexa_play_options {
    vexa_play_pace pace;   /**< VEXA_PLAY_PACE_* */
    uint8_t loop;          /**< 1: start again at frame 0 after the last frame */
    uint8_t keep_filters;  /**< 1: do not re-apply the recorded filter switches; 0 (default):
                                the filter settings of the recording's start are applied at
                                open and every recorded switch when its next frame is fetched */
    uint16_t reserved;     /**< 0 */
    const char *calib_dir; /**< folder the recorded calibration files are written into and
                                read from by the driver's set-up (created if missing); null:
                                a new private folder under $TMPDIR (or /tmp), removed at
                                close. Never the library's path prefix unless given so */
    vexa_device *record;   /**< a record of the caller's (not open) to open the playback in;
                                it stays the caller's and is not freed at close. Null: one the
                                library allocates and vexa_dev_close releases */
} vexa_play_options;

/** Where a playback stands. */
typedef struct vexa_play_position {
    uint32_t next_frame;   /**< index of the frame the playback sends next */
    uint32_t last_fetched; /**< index of the frame fetched last; 0xFFFFFFFF: none yet */
    uint32_t frame_count;  /**< frames in the recording */
    uint32_t loops;        /**< times the playback started again at frame 0 */
    uint64_t position_ns;  /**< receive time of next_frame after the first frame's */
    uint64_t duration_ns;  /**< receive time of the last frame after the first frame's */
    uint32_t bad_chunks;   /**< chunks skipped for a bad CRC, at open and since */
    uint32_t reserved;     /**< 0 */
} vexa_play_position;

/** A recording's metadata, read without opening it as a camera. */
typedef struct vexa_rec_info {
    uint32_t format_version; /**< version in the file header */
    uint32_t frame_count;    /**< whole frame chunks */
    uint32_t event_count;    /**< whole event chunks */
    uint32_t bad_chunks;     /**< chunks with a bad CRC (skipped) */
    uint64_t duration_ns;    /**< last frame's receive time after the first frame's */
    uint64_t start_time_ns;  /**< wall-clock time the recording started, ns since 1970 */
    uint64_t file_bytes;     /**< size of the file */
    uint64_t lost_bytes;     /**< bytes after the last whole chunk (a cut file) */
    uint8_t indexed;         /**< 1: the index at the end was intact; 0: the file was cut
                                  or its index damaged, the chunks were scanned */
    uint8_t compressed;      /**< 1: at least one frame is stored compressed */
    uint8_t calib_files;     /**< calibration files in the recording */
    uint8_t reserved;        /**< 0 */
    uint32_t frame_rate;     /**< parameter 12 when the recording started; 0: not recorded */
    uint32_t intg_time_us;   /**< parameter 13 when the recording started; 0: not recorded */
    uint32_t width;          /**< first frame's width as its header gave it (0: default) */
    uint32_t height;         /**< first frame's height as its header gave it */
    uint32_t frame_format;   /**< first frame's format code */
    char product[32];        /**< parameter 3 of the recorded camera */
    char param2_text[32];    /**< parameter 2 */
    uint8_t param5_raw[32];  /**< parameter 5 */
    uint16_t version[4];     /**< parameter 6 */
} vexa_rec_info;

/** Starts recording an open camera (capturing or not) into a new file at path (replaced if
 *  it exists). Writes the identification, the settings in force (parameters 0, 12, 13, 17
 *  and the other readable ones, the sensor registers, the filter settings) and the driver's
 *  calibration files first, then every frame the camera delivers and every parameter write,
 *  register write, reset and filter switch made on the camera, each with its time. The
 *  writing happens on a thread of the recording behind a bounded queue: the camera's event
 *  thread never waits for the disk; a frame that finds the queue full is left out of the
 *  recording (never out of the live stream) and counted. A write error (disk full, file-size
 *  limit) stops the recording with an ERR line, leaving a file that replays up to that point;
 *  live capture goes on.
 *  @param dev   an open camera that is neither recording nor a playback
 *  @param path  the file to write
 *  @param opts  options, or null for the defaults
 *  @return 1 when recording; 0 for a null or not open dev, a camera already recording, a
 *          playback, a null path, a file that cannot be created or whose first chunks cannot
 *          be written (logged).
 *  Application thread; not concurrently with other commands on the same camera (the
 *  settings are read from it). */
VEXA_API uint8_t vexa_rec_start(vexa_device *dev, const char *path, const vexa_rec_options *opts);

/** Stops the recording of dev: the frames already queued are written, then the index, and
 *  the file is closed. Logs the counters at INF (and at WRN when frames were dropped).
 *  vexa_dev_close does the same for a camera still recording.
 *  @param dev        a recording camera
 *  @param stats_out  receives the final counters, when not null
 *  @return 1 when the recording ended and its file is complete; 0 for a dev that is not
 *          recording, or when the index could not be written (the file then replays as a
 *          cut file; stats_out is filled all the same).
 *  Application thread; waits for the writer. */
VEXA_API uint8_t vexa_rec_stop(vexa_device *dev, vexa_rec_stats *stats_out);

/** The counters of a running recording.
 *  @param dev        a recording camera
 *  @param stats_out  receives the counters
 *  @return 1; 0 for a dev that is not recording or a null stats_out.
 *  Any application thread. */
VEXA_API uint8_t vexa_rec_get_stats(vexa_device *dev, vexa_rec_stats *stats_out);

/** Opens a recording as a camera. Reads and checks the file (a cut file opens with a WRN
 *  saying how much was lost, a chunk with a bad CRC is skipped with a WRN and counted, a
 *  newer format version is refused with an ERR), writes the recorded calibration files into
 *  the playback's folder (opts->calib_dir) and opens the device as vexa_dev_open does, the
 *  driver's set-up reading its files from that folder. No camera, USB or virtual camera is
 *  involved. Close it with vexa_dev_close.
 *  @param path  the recording
 *  @param opts  options, or null for the defaults
 *  @return the open device (allocated; vexa_dev_close releases it); null when the file cannot
 *          be read or is refused, the folder cannot be written, or the recorded camera has
 *          no driver or its driver serves another open camera (logged).
 *  Application thread. The path prefix is not changed; only the open itself, on the calling
 *  thread, sees the playback's folder as the prefix. */
VEXA_API vexa_device *vexa_rec_open(const char *path, const vexa_play_options *opts);

/** Moves a playback to frame index (0-based); the next frame sent is that one. Frames
 *  already in the ready list stay there. The recorded state (parameters, registers) becomes
 *  the one at that frame.
 *  @param dev    a playback
 *  @param index  frame index below the frame count
 *  @return 1; 0 for a dev that is not a playback or an index out of range.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_seek_frame(vexa_device *dev, uint32_t index);

/** Moves a playback to the first frame received at or after time_ns after the first frame
 *  (the last frame when time_ns is past it).
 *  @param dev      a playback
 *  @param time_ns  nanoseconds after the first frame's receive time
 *  @return 1; 0 for a dev that is not a playback or a recording without frames.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_seek_time(vexa_device *dev, uint64_t time_ns);

/** Where a playback stands.
 *  @param dev  a playback
 *  @param out  receives the whole record
 *  @return 1; 0 for a dev that is not a playback or a null out.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_get_position(vexa_device *dev, vexa_play_position *out);

/** Sets the pace of a playback; takes effect with the next frame.
 *  @param dev   a playback
 *  @param pace  VEXA_PLAY_PACE_*
 *  @return 1; 0 for a dev that is not a playback or an unknown pace.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_set_pace(vexa_device *dev, vexa_play_pace pace);

/** Switches looping of a playback on (1) or off (0).
 *  @return 1; 0 for a dev that is not a playback.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_set_loop(vexa_device *dev, uint8_t loop);

/** Lets a playback in VEXA_PLAY_PACE_STEP send `frames` more frames (credits add up).
 *  @return 1; 0 for a dev that is not a playback.
 *  Any application thread. */
VEXA_API uint8_t vexa_play_step(vexa_device *dev, uint32_t frames);

/** Reads a recording's metadata without opening it as a camera.
 *  @param path      the recording
 *  @param info_out  receives the whole record
 *  @return 1; 0 when the file cannot be read or is refused (logged) or info_out is null.
 *  Any thread. */
VEXA_API uint8_t vexa_rec_info_read(const char *path, vexa_rec_info *info_out);

VEXA_END_DECLS

#endif /* VEXA_RECORD_H */
