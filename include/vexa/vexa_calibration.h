/* SPDX-License-Identifier: Apache-2.0 */
/* Calibration state of an open camera: which calibration files its chip driver looked for in
 * the path prefix, found, retrieved from the camera and loaded when the camera was opened, and
 * why its distances are not calibrated when they are not. */
#ifndef VEXA_CALIBRATION_H
#define VEXA_CALIBRATION_H

#include <stdint.h>

#include <vexa/vexa.h>
#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/** Bytes of a path in vexa_calib_status: the path prefix (at most 255 characters) and a
 *  calibration file name, NUL included. */
#define VEXA_CALIB_PATH_BYTES 320

/** Overall state, vexa_calib_status.state. An open that leaves an EPC camera not calibrated
 *  logs at WRN "[calib_load] calibration not applied (<reason text>): distances are not
 *  calibrated"; the open itself succeeds. */
enum vexa_calib_state {
    VEXA_CALIB_NOT_APPLICABLE = 0, /**< the camera's driver uses no calibration files (the TI
                                        stub of the test-pattern cameras) */
    VEXA_CALIB_CALIBRATED = 1,     /**< the distance tables were loaded: distances are
                                        corrected */
    VEXA_CALIB_NOT_CALIBRATED = 2  /**< no tables were loaded: distances are not calibrated;
                                        reason says why */
};

/** Why a camera's distances are not calibrated, vexa_calib_status.reason. */
enum vexa_calib_reason {
    VEXA_CALIB_REASON_NONE = 0,             /**< calibrated, or not applicable */
    VEXA_CALIB_REASON_DRIVER_SETUP = 1,     /**< the driver's set-up failed at open, so no
                                                 file was looked for */
    VEXA_CALIB_REASON_CAMERA_EXCHANGE = 2,  /**< the files were missing and the camera did not
                                                 hand over its package: the mode switch, the
                                                 package description or its capture failed */
    VEXA_CALIB_REASON_NO_PACKAGE = 3,       /**< the files were missing and the camera holds
                                                 no valid calibration package */
    VEXA_CALIB_REASON_PACKAGE_REFUSED = 4,  /**< the camera's package is larger than the
                                                 library accepts, or no memory for it */
    VEXA_CALIB_REASON_PACKAGE_UNUSABLE = 5, /**< the package was captured but holds no usable
                                                 calibration member (not valid, not a ZIP
                                                 archive, not extractable, no member) */
    VEXA_CALIB_REASON_NOT_WRITABLE = 6,     /**< a file of the retrieval could not be created
                                                 in the path prefix */
    VEXA_CALIB_REASON_FILES_UNREADABLE = 7  /**< the distance-images file is there (found or
                                                 just written) but holds no whole table:
                                                 empty, or shorter than its images */
};

/** What the chip driver did about calibration when the camera was opened. All zero (state
 *  VEXA_CALIB_NOT_APPLICABLE, empty paths) for a driver without calibration files. */
typedef struct vexa_calib_status {
    int32_t state;         /**< enum vexa_calib_state */
    int32_t reason;        /**< enum vexa_calib_reason; NONE unless NOT_CALIBRATED */
    int32_t set;           /**< calibration set looked for, 0 or 1; -1 when not applicable */
    int32_t num_distances; /**< calibration distances in the loaded tables; 0 when none */
    uint8_t found;         /**< 1: the distance-images file was in the prefix before the open
                                (no retrieval) */
    uint8_t downloaded;    /**< 1: the camera sent its calibration package at this open */
    uint8_t param_found;   /**< 1: the set's DRNU parameter file is a regular file in the
                                prefix after the open; 0: built-in defaults stand in */
    uint8_t reserved;      /**< 0 */
    char images_path[VEXA_CALIB_PATH_BYTES]; /**< prefix + distance-images file name */
    char param_path[VEXA_CALIB_PATH_BYTES];  /**< prefix + DRNU parameter file name */
} vexa_calib_status;

/** The calibration state of an open camera, as left by vexa_dev_open (and refreshed when the
 *  driver's calib_reinit operation reloads the files). The correction switches may change
 *  later (filter VEXA_FILTER_CALIB, calculationSetEnableDRNU of vexa_epc.h); this tells what
 *  the open achieved.
 *  @param dev  an open camera
 *  @param out  receives the whole record
 *  @return 1 when out was filled; 0 when dev is not open or out is null (logged, out left
 *          as it was).
 *  Any application thread. Not concurrently with vexa_dev_open of the same record: until
 *  the open has run the driver's calibration loading the state reads as not applicable. A
 *  vexa_dev_close on another thread waits for the copy. */
VEXA_API int32_t vexa_dev_get_calib_status(vexa_device *dev, vexa_calib_status *out);

/** A short English text for a vexa_calib_reason (for example "no calibration package in the
 *  camera"), "unknown reason" for other values. The text is constant. Any thread. */
VEXA_API const char *vexa_calib_reason_text(int32_t reason);

VEXA_END_DECLS

#endif /* VEXA_CALIBRATION_H */
