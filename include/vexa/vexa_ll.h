/* SPDX-License-Identifier: Apache-2.0 */
/* Low-level transport seam: the per-camera transport record, the 17-slot operation table,
 * its USB instance ll_op_usb and the vexa_ll_* wrappers that dispatch through it. */
#ifndef VEXA_LL_H
#define VEXA_LL_H

#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

struct vexa_ll_op;

/** Bytes of one parameter item on the wire: id, length, 18 value bytes. */
#define VEXA_PARAM_ITEM_BYTES 20

/** Transport-level record of one camera: an entry of the device list, and the head
 *  (first member) of an open camera's internal record. The block fd..reserved (44 bytes)
 *  has the same order and widths as in vexa_device and must not be reordered. */
typedef struct vexa_ll_dev {
    void *priv;                   /**< transport's private record; null while not open */
    uint32_t fd;                  /**< must be 0 for USB */
    uint8_t bus;                  /**< USB bus number */
    uint8_t port;                 /**< port on the parent hub */
    uint8_t addr;                 /**< device address on the bus */
    uint8_t speed;                /**< libusb speed code */
    uint8_t reserved[36];         /**< never read by the transport */
    const struct vexa_ll_op *ops; /**< table serving this record; null until listed/opened */
    uint8_t located;              /**< 1: bus and port name a particular camera */
} vexa_ll_dev;

/** Capture event codes passed to vexa_ll_cap_cb. */
enum vexa_ll_cap_event {
    VEXA_LL_CAP_DATA = 0,       /**< transfer completed (full buffer or short packet) */
    VEXA_LL_CAP_CANCELLED = -3, /**< transfer cancelled */
    VEXA_LL_CAP_TIMEOUT = -5,   /**< no completion within the transfer time-out */
    VEXA_LL_CAP_STALL = -7,     /**< stall on the endpoint */
    VEXA_LL_CAP_FAILED = -10    /**< any other status (error, no device, overflow) */
};

/** Capture callback: called on the transport's event thread for every completed bulk
 *  transfer with the camera, an event code, the transfer buffer, the bytes received and the
 *  registered argument. Its result is ignored. It may call vexa_ll_cap_abort. */
typedef int32_t (*vexa_ll_cap_cb)(vexa_ll_dev *dev, int32_t event, uint8_t *data, int32_t len,
                                  void *arg);

/** Transport operation table. Booleans are uint8_t, 1 success and 0 failure. Every slot
 *  runs in the calling thread unless said otherwise; callers never run two command
 *  sequences on one camera at once. A null slot makes its wrapper fail (0 / no effect). */
typedef struct vexa_ll_op {
    /** 0: library start-up (vexa_init). USB: returns 1, nothing else. */
    uint8_t (*init)(void);
    /** 1: library shut-down (vexa_uninit). USB: does nothing. */
    void (*uninit)(void);
    /** 2: transport verbosity, library scale 0..5; takes effect at the next open. */
    void (*set_debug)(uint32_t level);
    /** 3: opens the camera the record describes (located: at its bus and port, else the
     *  first one) and fills in the description. Returns dev, or null. */
    vexa_ll_dev *(*dev_open)(vexa_ll_dev *dev);
    /** 4: opens by an existing system handle in fd. Returns dev, or null. */
    vexa_ll_dev *(*dev_open_by_fd)(vexa_ll_dev *dev);
    /** 5: ends the connection and joins the event thread; priv becomes null. */
    void (*dev_close)(vexa_ll_dev *dev);
    /** 6: fills up to capacity records with the cameras found; returns their number. */
    int32_t (*dev_list)(vexa_ll_dev *list, int32_t capacity);
    /** 7: one control request; dir 1 host to camera, 0 camera to host. */
    uint8_t (*exe_cmd)(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value,
                       uint8_t *data, uint16_t len, uint32_t timeout_ms);
    /** 8: reads the camera's status reply and checks it echoes request and value. */
    uint8_t (*check_last_cmd)(vexa_ll_dev *dev, uint8_t request, uint8_t value);
    /** 9: stops resubmitting capture transfers; safe inside the capture callback. */
    void (*cap_abort)(vexa_ll_dev *dev);
    /** 10: queues the capture transfers, then starts the stream; cb runs on the event thread. */
    uint8_t (*cap_start)(vexa_ll_dev *dev, uint32_t start_arg, vexa_ll_cap_cb cb, void *cb_arg);
    /** 11: cancels the transfers in flight (each reaches cb as -3) and stops the stream. */
    uint8_t (*cap_stop)(vexa_ll_dev *dev);
    /** 12: resets target (3: the USB interface, closed and reopened; others: the camera). */
    uint8_t (*dev_reset)(vexa_ll_dev *dev, uint8_t target);
    /** 13: writes count 32-bit register values from reg_base on, in one transfer. */
    uint8_t (*reg_write)(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                         const uint32_t *values, uint16_t count);
    /** 14: reads count 32-bit register values from reg_base on. */
    uint8_t (*reg_read)(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                        uint16_t count);
    /** 15: sets count parameter items (VEXA_PARAM_ITEM_BYTES each). */
    uint8_t (*param_set)(vexa_ll_dev *dev, const uint8_t *items, int32_t count);
    /** 16: gets count parameter items; each item carries its id in byte 0 on the way in. */
    uint8_t (*param_get)(vexa_ll_dev *dev, uint8_t *items, int32_t count);
} vexa_ll_op;

/** The USB transport's table (constant data). */
VEXA_API extern const vexa_ll_op ll_op_usb;

/** Starts the transport (slot 0 of ll_op_usb); logs and returns 0 on failure. */
VEXA_API uint8_t vexa_ll_init(void);
/** Ends the transport (slot 1 of ll_op_usb). */
VEXA_API void vexa_ll_uninit(void);
/** Sets the transport verbosity (slot 2 of ll_op_usb), library scale 0..5. */
VEXA_API void vexa_ll_set_debug(uint32_t level);
/** Opens dev through its table, or ll_op_usb when it has none. dev must not be null. */
VEXA_API vexa_ll_dev *vexa_ll_dev_open(vexa_ll_dev *dev);
/** Opens dev by system handle through its table, or ll_op_usb. dev must not be null. */
VEXA_API vexa_ll_dev *vexa_ll_dev_open_by_fd(vexa_ll_dev *dev);
/** Closes dev; no effect on a null record. */
VEXA_API void vexa_ll_dev_close(vexa_ll_dev *dev);
/** Lists cameras through ll_op_usb; 0 without touching list when capacity <= 0. */
VEXA_API int32_t vexa_ll_dev_list(vexa_ll_dev *list, int32_t capacity);
/** One control request; 0 on a null record. */
VEXA_API uint8_t vexa_ll_exe_cmd(vexa_ll_dev *dev, uint8_t dir, uint8_t request, uint16_t value,
                                 uint8_t *data, uint16_t len, uint32_t timeout_ms);
/** Status check of the last command; 0 on a null record. */
VEXA_API uint8_t vexa_ll_check_last_cmd(vexa_ll_dev *dev, uint8_t request, uint8_t value);
/** Stops resubmission of capture transfers; no effect on a null record. Event thread too. */
VEXA_API void vexa_ll_cap_abort(vexa_ll_dev *dev);
/** Starts the stream; 0 on a null record. */
VEXA_API uint8_t vexa_ll_cap_start(vexa_ll_dev *dev, uint32_t start_arg, vexa_ll_cap_cb cb,
                                   void *cb_arg);
/** Stops the stream; 0 on a null record. */
VEXA_API uint8_t vexa_ll_cap_stop(vexa_ll_dev *dev);
/** Resets a target; 0 on a null record. */
VEXA_API uint8_t vexa_ll_dev_reset(vexa_ll_dev *dev, uint8_t target);
/** Register write; 0 on a null record. */
VEXA_API uint8_t vexa_ll_reg_write(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                                   const uint32_t *values, uint16_t count);
/** Register read; 0 on a null record. */
VEXA_API uint8_t vexa_ll_reg_read(vexa_ll_dev *dev, uint8_t target, uint32_t reg_base,
                                  uint32_t *values, uint16_t count);
/** Parameter set of count items; 0 on a null record. */
VEXA_API uint8_t vexa_ll_param_set(vexa_ll_dev *dev, const uint8_t *items, int32_t count);
/** Parameter get of count items; 0 on a null record. */
VEXA_API uint8_t vexa_ll_param_get(vexa_ll_dev *dev, uint8_t *items, int32_t count);

/** Writes a firmware or data image file into the camera's flash (no busy handling).
 *  Returns 1 on success, -1 on failure. */
VEXA_API int32_t vexa_ll_firmware_upgrade(vexa_ll_dev *dev, uint8_t type, uint16_t version,
                                          const char *file_name);
/** The flash write flow on a transport record. 1 or -1. */
VEXA_API int32_t vexa_bin_data_write(vexa_ll_dev *dev, uint8_t type, uint16_t version,
                                     uint32_t extra, const char *file_name);
/** The flash read flow on a transport record (file_name null: "calib.bin"). 1 or -1. */
VEXA_API int32_t vexa_bin_data_read(vexa_ll_dev *dev, uint8_t type, const char *file_name);

VEXA_END_DECLS

#endif /* VEXA_LL_H */
