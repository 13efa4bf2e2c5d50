/* SPDX-License-Identifier: Apache-2.0 */
/* vexa: cameras that come and go. Arrival and departure events, and the reconnect of an open
 * camera: a camera that goes away (cable pulled, hub reset) is reopened when it comes back,
 * with the application's settings and its capture restored. */
#ifndef VEXA_HOTPLUG_H
#define VEXA_HOTPLUG_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/* ------------------------------------------------------------------------------------------
 * Codes of the reconnect. They reach the application through the reconnect state callback
 * (vexa_reconnect_cfg.on_state) and as results of the capture calls (see
 * vexa_dev_set_reconnect). Distinct from the capture error codes of vexa.h.
 * ---------------------------------------------------------------------------------------- */

/** The camera went away; the library waits for it to come back. Also the result of
 *  vexa_cap_get_frames (when no frame came within its time limit) and vexa_cap_get_frame
 *  (when none was ready) while the camera is away. */
#define VEXA_ERR_CAP_UNPLUGGED (-22)
/** The time limit of the wait passed (or the reconnect was switched off while waiting): the
 *  library stopped waiting for good. The capture has ended, as by a fatal transfer error:
 *  this code is pending like one (vexa.h) until the camera is closed. */
#define VEXA_ERR_CAP_GAVE_UP (-23)
/** The camera is back: reopened, set up again, and capturing again if it was. */
#define VEXA_CAP_RECONNECTED 4

/** The returned text names a reconnect code ("VEXA_ERR_CAP_UNPLUGGED", ...) or is
 *  "**UNKNOWN**". Any thread. */
VEXA_API const char *vexa_hotplug_code_name(int32_t code);

/* ------------------------------------------------------------------------------------------
 * Arrival and departure events
 *
 * The library watches the USB buses while at least one callback is registered: through
 * libusb's hotplug support where libusb reports it (libusb_has_capability with
 * LIBUSB_CAP_HAS_HOTPLUG), by polling the device list otherwise, or when
 * vexa_hotplug_set_polling asks for it. Only cameras the library serves are reported.
 *
 * Callbacks run on the library's watcher thread, one event at a time, in the order the
 * watcher saw the changes, with no library lock held. They may call any vexa_* function that
 * is allowed on any thread and vexa_hotplug_deregister (also of their own registration); they
 * should return soon (the next event waits for them). Opening a camera from the callback
 * works but holds up the events behind it; better hand the event to an application thread.
 * ---------------------------------------------------------------------------------------- */

/** Kinds of event. */
#define VEXA_HOTPLUG_ARRIVED 1
#define VEXA_HOTPLUG_LEFT 2

/** One arrival or departure. */
typedef struct vexa_hotplug_event {
    int32_t change;   /**< VEXA_HOTPLUG_ARRIVED or VEXA_HOTPLUG_LEFT */
    uint8_t bus;      /**< USB bus number */
    uint8_t port;     /**< port on the parent hub */
    uint8_t addr;     /**< device address on the bus (new at every plug-in) */
    uint8_t speed;    /**< libusb speed code */
    char product[32]; /**< product text (parameter 3) when known, else empty; NUL-terminated.
                           Known for the departure of a camera open in this process; an
                           arriving camera is not opened to find it. */
} vexa_hotplug_event;

/** Arrival or departure callback; event is valid only during the call. */
typedef void (*vexa_hotplug_cb)(const vexa_hotplug_event *event, void *arg);

/** Registers a callback for arrivals and departures; the watcher starts with the first
 *  registration. Cameras present at registration are not reported; every change after this
 *  returns is.
 *  @param callback  the callback, not null
 *  @param arg       handed to every call of callback
 *  @return a handle above 0; 0 for a null callback or when the buses cannot be watched
 *          (logged). Any thread, also a hotplug callback. */
VEXA_API int32_t vexa_hotplug_register(vexa_hotplug_cb callback, void *arg);

/** Deregisters a callback. When this returns, the callback is not running and is not called
 *  again; called from the callback itself, the running call is its last. The watcher ends
 *  with the last registration (and the library's own use, by a reconnect).
 *  @param handle  a handle vexa_hotplug_register returned
 *  @return 1 when the handle was registered, 0 otherwise. Any thread, also a callback. */
VEXA_API uint8_t vexa_hotplug_deregister(int32_t handle);

/** Chooses how the watcher finds changes: interval_ms 0 (the default) uses libusb's hotplug
 *  events where available and polls every 500 ms otherwise; above 0 always polls the device
 *  list interval_ms milliseconds apart. Takes effect when the watcher next starts (no
 *  registration and no reconnecting camera in between). Any thread. */
VEXA_API void vexa_hotplug_set_polling(uint32_t interval_ms);

/** How the watcher finds changes now.
 *  @return 0 it does not run, 1 libusb hotplug events, 2 polling. Any thread. */
VEXA_API int32_t vexa_hotplug_method(void);

/* ------------------------------------------------------------------------------------------
 * Reconnect
 *
 * Off by default; switched on per open camera. While it is on, the library watches the
 * camera's place. When the camera goes away (its capture transfers fail, or the watcher sees
 * it leave), the library:
 *  1. closes the connection, drops the frames not yet taken, tells the state callback
 *     VEXA_ERR_CAP_UNPLUGGED once and keeps the vexa_device valid; no frames are delivered;
 *  2. waits for the camera to come back (rule below), ignoring other cameras;
 *  3. reopens it, re-runs the chip driver's set-up (calibration files already present are
 *     not downloaded again), applies again what the application set through the library
 *     since the open, in the order it set them (see below), restarts the capture if it was
 *     capturing, and tells the state callback VEXA_CAP_RECONNECTED. The restart is a capture
 *     start: the frame index of the stream starts again, the ready list and the capture's
 *     counters, pending error and refusal of the error callback are cleared.
 *
 * Which camera is taken back:
 *  - a camera at the same bus and port (any address) whose product text and parameter 2
 *    text are those read at the open; a different product at that place is not adopted;
 *  - a camera at another place only when it arrived after the camera went away and its
 *    whole identification (product, param2_text, param5_raw, version) is the one read at
 *    the open.
 *  A candidate is opened to read its identification and closed again when it does not fit.
 *  The record's place (bus, port, addr, speed) is updated before VEXA_CAP_RECONNECTED is
 *  told; read it from the state callback or after it.
 *
 * What is applied again: every parameter write of vexa_param_batch_set (frame rate,
 * integration time, device mode, any other id; also those made by the public functions of
 * vexa_epc.h), and every vexa_filter_enable (with its argument) and vexa_filter_disable, as
 * the camera or driver confirmed them. Only the last write of each parameter id and the last
 * switch of each filter are kept, in the order of those last changes. Writes the library's
 * own driver makes (its set-up, its automatic integration time) are not the application's
 * and are not kept. Register writes are not applied again. The ready-list capacity, the
 * callbacks and the capture start argument stay as they were.
 *
 * During the gap: vexa_cap_get_frames waits up to its time limit and returns
 * VEXA_ERR_CAP_UNPLUGGED when no frame came; vexa_cap_get_frame returns it when none is
 * ready; vexa_cap_wait keeps waiting (frames come again after the reconnect);
 * vexa_cap_is_ongoing stays 1; vexa_cap_stop succeeds (no restart then); commands and
 * vexa_cap_start fail as for a camera that does not answer and are not kept. While the
 * library closes or reopens the connection (a short time at each end of the gap), the calls
 * that need the camera or the chip driver's state (commands, filters, decoding, point clouds
 * without intrinsics) fail at once instead. vexa_dev_close during the gap returns at once.
 *
 * One EPC camera at a time still holds: the reconnect sets the camera up again in its own
 * driver entry, and no other camera can take that entry while it waits.
 * ---------------------------------------------------------------------------------------- */

/** State callback of a reconnecting camera: code VEXA_ERR_CAP_UNPLUGGED, VEXA_CAP_RECONNECTED
 *  or VEXA_ERR_CAP_GAVE_UP. Runs on the camera's reconnect thread, with no library lock held.
 *  It may call everything allowed on any thread, the register and parameter batches and the
 *  capture calls of this camera (a fetch call would wait on this thread and hold up the
 *  reconnect), but not vexa_dev_close or vexa_dev_set_reconnect of this camera. */
typedef void (*vexa_reconnect_cb)(vexa_device *dev, int32_t code, void *arg);

/** Reconnect settings of one camera. */
typedef struct vexa_reconnect_cfg {
    uint8_t enable;             /**< 1 on, 0 off */
    uint32_t give_up_ms;        /**< longest wait for the camera, milliseconds; 0: for ever */
    vexa_reconnect_cb on_state; /**< state callback, or null */
    void *arg;                  /**< handed to on_state */
} vexa_reconnect_cfg;

/** Switches the reconnect of an open camera on or off, or changes its settings.
 *  Switching it off while the camera is away ends the wait as its time limit would
 *  (VEXA_ERR_CAP_GAVE_UP). A camera given up stays given up until it is closed.
 *  @param dev  an open camera
 *  @param cfg  the settings; null: off
 *  @return 1 when set; 0 for a null dev, a record that is not open, or when the watcher or
 *          the reconnect thread cannot start (logged). Application thread; not from the
 *          camera's state callback. */
VEXA_API uint8_t vexa_dev_set_reconnect(vexa_device *dev, const vexa_reconnect_cfg *cfg);

/** The reconnect state of a camera.
 *  @param dev              a camera
 *  @param reconnects_out   receives how often the camera was reconnected since the open, when
 *                          not null
 *  @return 0 connected (or reconnect off), VEXA_ERR_CAP_UNPLUGGED away, VEXA_ERR_CAP_GAVE_UP
 *          given up; -1 for a null dev or a record that is not open. Any thread. */
VEXA_API int32_t vexa_dev_get_link_state(vexa_device *dev, uint32_t *reconnects_out);

VEXA_END_DECLS

#endif /* VEXA_HOTPLUG_H */
