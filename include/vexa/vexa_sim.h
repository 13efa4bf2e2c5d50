/* SPDX-License-Identifier: Apache-2.0 */
/* vexa virtual cameras for an application's own test programs (libvexa-sim.so.1).
 *
 * A virtual camera is the camera's firmware model behind the real libusb: the program's
 * code, libvexa and libusb run unchanged, and see the camera on a virtual USB bus made by
 * umockdev (a fake /sys and /dev tree and the usbfs ioctls of its device nodes).
 *
 * Order rules (vexa_sim_testbed_create checks them and fails with a message otherwise):
 *  1. The umockdev preload library is in the process from its start: link the program with
 *     libvexa-sim's link flags (pkg-config vexa-sim, or the CMake target vexa::sim), which
 *     put -lumockdev-preload with --no-as-needed on the link line, or start it with
 *     LD_PRELOAD=libumockdev-preload.so.0.
 *  2. The testbed is created before anything in the process initialises libusb (vexa_init,
 *     vexa_dev_list, libusb_init) and before the program starts threads of its own: it
 *     sets UMOCKDEV_DIR in the environment, and libusb bound to the real /sys keeps it.
 *  3. At most one testbed at a time per process, and none in a program that already runs
 *     under vexa-sim-run (which made the process's testbed itself).
 *
 * Lifetimes: cameras and the testbed may be destroyed in any order, from any thread, at
 * exit (atexit handlers, destructors of static objects), with libvexa still open or already
 * closed. A camera whose testbed is gone is a husk: every call on it fails, and
 * vexa_sim_camera_destroy frees it. libvexa sees a destroyed camera as unplugged.
 *
 * All functions may be called from any thread. Booleans are 1 success, 0 failure; a
 * failing function leaves a one-line reason for vexa_sim_last_error on the calling thread. */
#ifndef VEXA_SIM_H
#define VEXA_SIM_H

#include <stddef.h>
#include <stdint.h>

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

typedef struct vexa_sim_testbed vexa_sim_testbed;
typedef struct vexa_sim_camera vexa_sim_camera;

/** What a virtual camera is. */
typedef int32_t vexa_sim_product;
enum {
    VEXA_SIM_PRODUCT_EPC = 0,    /**< an EPC depth camera showing a scene, calibration in flash */
    VEXA_SIM_PRODUCT_PATTERN = 1 /**< a test-pattern camera (frames whose bytes can be checked) */
};

/** Frame rates a virtual camera accepts, frames per second (configuration and parameter 12
 *  written by the host; the camera refuses others through its status reply). */
#define VEXA_SIM_MIN_FPS 1
#define VEXA_SIM_MAX_FPS 60
#define VEXA_SIM_DEFAULT_FPS 30

/** A camera's configuration. Fill it with vexa_sim_camera_config_init, then change fields:
 *  the size field lets later versions of the library add fields. */
typedef struct vexa_sim_camera_config {
    uint32_t size;            /**< sizeof(vexa_sim_camera_config), set by the init function */
    uint8_t bus;              /**< 1..255; default 1 */
    uint8_t port;             /**< 1..255 on the root hub; 0 (default): the lowest free port */
    uint8_t full_speed;       /**< 1: a full-speed port (64-byte bulk packets); default 0 */
    uint8_t free_running;     /**< 1: streams as fast as the host takes frames; default 0 */
    vexa_sim_product product; /**< default VEXA_SIM_PRODUCT_EPC */
    const char *scene;        /**< EPC scene name ("demo", "banded", "physical"); null: "demo" */
    uint32_t fps;             /**< frame rate reported and streamed from the first frame */
} vexa_sim_camera_config;

/** A parameter the camera received from the host, as it travelled. */
typedef struct vexa_sim_param_write {
    uint8_t id;        /**< parameter id (8 bits on the wire) */
    uint8_t len;       /**< the item's length byte */
    uint8_t value[18]; /**< all 18 value bytes, whatever the length byte says */
} vexa_sim_param_write;

/** A register the camera received from the host (one per register of a block write). */
typedef struct vexa_sim_reg_write {
    uint8_t target; /**< register space; 1 is the sensor */
    uint32_t reg;   /**< register number */
    uint32_t value; /**< the value written */
} vexa_sim_reg_write;

/** The reason for the last failure of a vexa_sim_* call on this thread ("" if none). The
 *  text stays valid until the next vexa_sim_* call on the thread. Any thread. */
VEXA_API const char *vexa_sim_last_error(void);

/** Creates the process's virtual USB bus (bus 1, empty) after checking the order rules.
 *  @return the testbed, or null (vexa_sim_last_error says which rule was broken or what
 *          failed). Any thread, before libusb is initialised in the process. */
VEXA_API vexa_sim_testbed *vexa_sim_testbed_create(void);

/** Destroys the testbed: every camera still on it leaves the bus first (its handle stays
 *  valid as a husk until vexa_sim_camera_destroy), then the tree is removed.
 *  @param tb  a testbed or null (nothing happens). Any thread. */
VEXA_API void vexa_sim_testbed_destroy(vexa_sim_testbed *tb);

/** Fills a configuration with the defaults (EPC camera, scene "demo", 30 fps, high speed,
 *  bus 1, the lowest free port). Any thread. */
VEXA_API void vexa_sim_camera_config_init(vexa_sim_camera_config *cfg);

/** Adds a camera and plugs it in.
 *  @param tb   the testbed
 *  @param cfg  a configuration from vexa_sim_camera_config_init, or null for the defaults
 *  @return the camera, or null (a bad configuration, the port is taken, the testbed failed).
 *  Any thread. */
VEXA_API vexa_sim_camera *vexa_sim_camera_add(vexa_sim_testbed *tb,
                                              const vexa_sim_camera_config *cfg);

/** Unplugs the camera (if plugged) and frees the handle. Null does nothing. Any thread. */
VEXA_API void vexa_sim_camera_destroy(vexa_sim_camera *cam);

/** Pulls the camera off the bus: libvexa's transfers end with "no device", the camera
 *  disappears from listings. @return 1, or 0 when already unplugged or a husk. */
VEXA_API int32_t vexa_sim_camera_unplug(vexa_sim_camera *cam);

/** Plugs an unplugged camera in again at its port, with a new address, powered on afresh
 *  (streaming stopped). @return 1, or 0 when plugged, a husk, or the bus refused it. */
VEXA_API int32_t vexa_sim_camera_replug(vexa_sim_camera *cam);

/** 1 while the camera is on the bus, 0 otherwise (unplugged, husk, null). Any thread. */
VEXA_API int32_t vexa_sim_camera_plugged(vexa_sim_camera *cam);

/** Where the camera is: bus, port and its current address (any pointer may be null).
 *  @return 1, or 0 for a husk. */
VEXA_API int32_t vexa_sim_camera_place(vexa_sim_camera *cam, uint8_t *bus, uint8_t *port,
                                       uint8_t *addr);

/** Arms a fault for the next `count` occasions (count < 0: until cleared).
 *  @param name  "busy" (status replies say busy), "stall" (stream transfers stall),
 *               "hang-control", "hang-stream", "short-status", "corrupt-header",
 *               "corrupt-data", "skip-sequence" (see docs/virtual-camera.md). Stream faults
 *               act only while the camera streams.
 *  @return 1, or 0 for an unknown name, a count of 0 or a husk. */
VEXA_API int32_t vexa_sim_camera_set_fault(vexa_sim_camera *cam, const char *name, int32_t count);

/** Disarms every fault of the camera. @return 1, or 0 for a husk. */
VEXA_API int32_t vexa_sim_camera_clear_faults(vexa_sim_camera *cam);

/** Copies the parameter writes the camera received (oldest first, the newest 16384).
 *  @param out  room for max records, or null with max 0 to count them
 *  @return the number of writes received (may exceed max: only max were copied), or -1
 *          for a husk. */
VEXA_API int32_t vexa_sim_camera_param_writes(vexa_sim_camera *cam, vexa_sim_param_write *out,
                                              int32_t max);

/** Copies the register writes the camera received, one record per register (oldest first,
 *  from the camera's newest 16384 control requests).
 *  @return as vexa_sim_camera_param_writes. */
VEXA_API int32_t vexa_sim_camera_reg_writes(vexa_sim_camera *cam, vexa_sim_reg_write *out,
                                            int32_t max);

/** Forgets the parameter and register writes received so far. @return 1, or 0 for a husk. */
VEXA_API int32_t vexa_sim_camera_clear_writes(vexa_sim_camera *cam);

/** The frames whose last byte went out to the host since the camera was added, or -1 for a
 *  husk. */
VEXA_API int64_t vexa_sim_camera_frames_sent(vexa_sim_camera *cam);

VEXA_END_DECLS

#endif /* VEXA_SIM_H */
