"""Camera drivers of the line: ``gentl`` (GenICam cameras), ``folder`` (image files), ``synthetic``."""

from tavro.line.cameras.base import (
    CAMERA_DRIVERS, Camera, CameraError, CameraLost, CameraOptionError, EndOfStream, Frame, camera_class,
    make_camera,
)

__all__ = [
    "CAMERA_DRIVERS", "Camera", "CameraError", "CameraLost", "CameraOptionError", "EndOfStream", "Frame",
    "camera_class", "make_camera",
]
