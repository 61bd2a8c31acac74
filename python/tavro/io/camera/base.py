"""The camera interface of the line: open, grab with a timeout, close, and a description.

A driver is one class in its own module, named in ``CAMERA_DRIVERS`` and imported only when a line
file uses it. It checks its ``[io.camera]`` keys in ``check_options`` (raising ``CameraOptionError``
naming the key and what is allowed) before anything is opened.

``grab(timeout)`` returns one ``Frame``, or ``None`` when no frame came within ``timeout`` seconds.
It raises ``CameraLost`` when the device went away (the engine then reopens it with back-off) and
``EndOfStream`` when a finite source (a folder played once) has no more frames.
"""

from __future__ import annotations

import importlib
import time
from dataclasses import dataclass, field
from typing import Any, Mapping

import numpy as np

from tavro.options import OptionError

__all__ = [
    "CAMERA_DRIVERS", "Camera", "CameraError", "CameraLost", "CameraOptionError", "EndOfStream", "Frame", "Pacer",
    "camera_class", "make_camera",
]


# A bad key of the ``[io.camera]`` table: the option error every option table raises.
CameraOptionError = OptionError


class CameraError(RuntimeError):
    """The camera could not be opened or configured; the message says what to do."""


class CameraLost(CameraError):
    """The device stopped answering; the engine closes it and opens it again."""


class EndOfStream(Exception):
    """A finite source has delivered its last frame."""


@dataclass
class Frame:
    """One grabbed image: BGR (height x width x 3) or grey (height x width), 8-bit."""

    image: np.ndarray
    frame_id: Any
    grabbed_at: float  # time.monotonic() when the frame was received
    meta: dict[str, Any] = field(default_factory=dict)


class Pacer:
    """Paces a source at ``rate`` frames per second; a rate of 0 does not pace at all."""

    def __init__(self, rate: float) -> None:
        self.rate = rate
        self._next_due = 0.0

    def restart(self) -> None:
        """The next frame is due now."""
        self._next_due = time.monotonic()

    def wait(self, timeout: float) -> bool:
        """Sleeps until the next frame is due and returns True; when it is not due within
        ``timeout`` seconds, sleeps ``timeout`` and returns False."""
        if self.rate <= 0:
            return True
        wait = self._next_due - time.monotonic()
        if wait > timeout:
            time.sleep(max(0.0, timeout))
            return False
        if wait > 0:
            time.sleep(wait)
        # A late reader does not get a burst: the schedule restarts from now.
        period = 1.0 / self.rate
        self._next_due = max(self._next_due, time.monotonic() - period) + period
        return True


# driver -> "module:Class"
CAMERA_DRIVERS: dict[str, str] = {
    "gentl": "tavro.io.camera.gentl:GenTLCamera",
    "folder": "tavro.io.camera.folder:FolderCamera",
    "synthetic": "tavro.io.camera.synthetic:SyntheticCamera",
}


class Camera:
    """Base of every driver."""

    driver: str = ""
    #: Options every driver accepts besides its own: none by default.
    options_allowed: tuple[str, ...] = ()
    #: True when frames come at the source's own pace and are lost if not taken in time (a real
    #: camera, a paced replay). False for a source that waits to be read: the engine then waits
    #: for room in its queue instead of dropping frames.
    realtime: bool = True

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        """Validated options with defaults filled in; ``CameraOptionError`` naming the bad key."""
        return dict(options)

    def __init__(self, options: Mapping[str, Any]) -> None:
        self.options = dict(options)

    def open(self) -> None:
        pass

    def grab(self, timeout: float) -> Frame | None:
        raise NotImplementedError

    def close(self) -> None:
        pass

    def describe(self) -> str:
        """One line for the status page: what is connected."""
        return self.driver

    def for_teaching(self) -> "Camera":
        """The camera to take good samples from; a synthetic source returns one without faults."""
        return self


def camera_class(driver: object) -> type[Camera]:
    target = CAMERA_DRIVERS.get(driver) if isinstance(driver, str) else None
    if target is None:
        raise CameraOptionError("driver", f"must be one of {', '.join(sorted(CAMERA_DRIVERS))} (got {driver!r})")
    modname, _, clsname = target.partition(":")
    return getattr(importlib.import_module(modname), clsname)


def make_camera(options: Mapping[str, Any]) -> Camera:
    """A camera made from a checked ``[io.camera]`` table (``driver`` plus the driver's keys)."""
    cls = camera_class(options.get("driver"))
    return cls({k: v for k, v in options.items() if k != "driver"})
