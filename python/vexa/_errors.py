# SPDX-License-Identifier: Apache-2.0
"""The exceptions of vexa. Every error the module raises is a vexa.Error."""

from typing import Optional


class Error(Exception):
    """A failure of the vexa library or of this module.

    ``message`` is the text, ``code`` the library's result (0 when it has none; negative
    capture error codes such as -5 for transfer time-outs), ``call`` the C function that
    failed, or None.
    """

    def __init__(self, message: str, code: int = 0, call: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.call = call

    def __reduce__(self):
        return (type(self), (self.message, self.code, self.call))


class NoCameraError(Error):
    """No camera was found (at the place asked for)."""


class NoPermissionError(Error):
    """A camera was found but this user may not open its USB device node; the message says
    how to fix it (the udev rules, group plugdev)."""


class OpenError(Error):
    """A camera was found but could not be opened (busy, silent, without a driver, or an EPC
    camera is open in this process already)."""


class ClosedError(Error):
    """The camera (or recording) has been closed."""


class SettingsError(Error, ValueError):
    """A setting's value that this module or the camera refused."""


class CaptureError(Error):
    """The stream failed; ``code`` is the capture error (-5 time-outs, -7 stalls, -10 other
    transfer failures such as an unplug). Start a new stream to go on."""


class FrameTimeoutError(Error):
    """No frame came within the time limit."""


class ConversionError(Error):
    """A frame could not be converted (the driver cannot decode it, or has no lens parameters
    for its size)."""


class RecordingError(Error):
    """A recording could not be written or read."""


__all__ = [
    "Error",
    "NoCameraError",
    "NoPermissionError",
    "OpenError",
    "ClosedError",
    "SettingsError",
    "CaptureError",
    "FrameTimeoutError",
    "ConversionError",
    "RecordingError",
]
