"""Cameras: the camera interface (``base``), its drivers ``gentl`` (GenICam cameras over GenTL),
``folder`` (image files) and ``synthetic``, and the native discovery of installed GenTL producers
(``producer_scan``)."""

from tavro.io.camera.base import (
    CAMERA_DRIVERS, Camera, CameraError, CameraLost, CameraOptionError, EndOfStream, Frame, camera_class,
    make_camera,
)

__all__ = [
    "CAMERA_DRIVERS", "Camera", "CameraError", "CameraLost", "CameraOptionError", "EndOfStream", "Frame",
    "camera_class", "make_camera",
]
