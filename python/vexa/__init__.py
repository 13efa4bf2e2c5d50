# SPDX-License-Identifier: Apache-2.0
"""vexa: USB 2.0 time-of-flight depth cameras from Python, with NumPy arrays.

Open a camera and take frames::

    import vexa

    with vexa.open() as cam:            # the first camera found
        cam.frame_rate = 30
        for frame in cam.stream(frames=10):
            d = frame.distance          # float32 metres, height x width, no copy
            ok = frame.valid            # where d holds a measurement
            pts = frame.points()        # float32 N x 3, metres

``vexa.cameras()`` lists the cameras; ``vexa.open(place)`` opens one of them. A frame's
``distance`` and ``amplitude`` arrays are views of the frame's own buffers, kept alive by the
frame (the array's ``base``). Waits release the GIL and end on Ctrl-C. Errors are
``vexa.Error`` subclasses carrying the library's message and code.

Record and replay::

    with vexa.open() as cam, cam.record("session.vxr"):
        cam.capture(30)
    with vexa.open_recording("session.vxr") as rec:   # a Camera, no hardware needed
        for frame in rec.stream():                    # ends when the recording has played
            ...

Without a camera, ``python3 -m vexa.virtual script.py`` runs a script with a virtual camera.

Logging: ``set_log_levels``, ``set_log_console``, ``set_log_file``.
"""

import atexit as _atexit

from ._errors import (
    CaptureError,
    ClosedError,
    ConversionError,
    Error,
    FrameTimeoutError,
    NoCameraError,
    NoPermissionError,
    OpenError,
    RecordingError,
    SettingsError,
)
from ._vexa import (
    STATUS_HIGH,
    STATUS_LOW,
    STATUS_RESERVED,
    VALID_MAX_M,
    Calibration,
    Camera,
    CameraInfo,
    CameraPlace,
    ChipInfo,
    Frame,
    FrameInfo,
    LensParameters,
    Params,
    PlaybackPosition,
    Recording,
    RecordingInfo,
    RecordingStats,
    Stream,
    cameras,
    library_version,
    log_levels,
    open,
    open_recording,
    path_prefix,
    recording_info,
    set_log_console,
    set_log_file,
    set_log_levels,
    set_path_prefix,
)
from . import _vexa

__version__ = library_version()

# Cameras still open at interpreter exit are closed while the interpreter still runs, before
# the module and the objects that own them go.
_atexit.register(_vexa._shutdown)

__all__ = [
    "STATUS_HIGH",
    "STATUS_LOW",
    "STATUS_RESERVED",
    "VALID_MAX_M",
    "Calibration",
    "Camera",
    "CameraInfo",
    "CameraPlace",
    "CaptureError",
    "ChipInfo",
    "ClosedError",
    "ConversionError",
    "Error",
    "Frame",
    "FrameInfo",
    "FrameTimeoutError",
    "LensParameters",
    "NoCameraError",
    "NoPermissionError",
    "OpenError",
    "Params",
    "PlaybackPosition",
    "Recording",
    "RecordingError",
    "RecordingInfo",
    "RecordingStats",
    "SettingsError",
    "Stream",
    "cameras",
    "library_version",
    "log_levels",
    "open",
    "open_recording",
    "path_prefix",
    "recording_info",
    "set_log_console",
    "set_log_file",
    "set_log_levels",
    "set_path_prefix",
]
