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


class CameraOptionError(ValueError):
    """A bad key of the ``[io.camera]`` table; ``message`` says what is allowed."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(f"{key}: {message}")
        self.key = key
        self.message = message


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


# -- shared option checks ----------------------------------------------------------------------

_MISSING = object()


def take(options: Mapping[str, Any], key: str, kind: type | tuple[type, ...], default: Any = _MISSING,
         *, low: float | None = None, high: float | None = None, what: str = "") -> Any:
    """``options[key]`` checked for type and range, or ``default`` when absent."""
    if options.get(key) is None:  # absent (TOML has no null; a checked table keeps None for "not set")
        if default is _MISSING:
            raise CameraOptionError(key, f"is required ({what or _kind_name(kind)})")
        return default
    value = options[key]
    kinds = kind if isinstance(kind, tuple) else (kind,)
    if isinstance(value, bool) and bool not in kinds:
        ok = False
    elif float in kinds and isinstance(value, int) and not isinstance(value, bool):
        value, ok = float(value), True
    else:
        ok = isinstance(value, kinds)
    if not ok:
        raise CameraOptionError(key, f"must be {what or _kind_name(kind)} (got {value!r})")
    if (low is not None and value < low) or (high is not None and value > high):
        bound = f"at least {low}" if high is None else f"from {low} to {high}"
        raise CameraOptionError(key, f"must be {bound} (got {value!r})")
    return value


def _kind_name(kind: type | tuple[type, ...]) -> str:
    names = {str: "a text", int: "a whole number", float: "a number", bool: "true or false"}
    kinds = kind if isinstance(kind, tuple) else (kind,)
    return " or ".join(names.get(k, k.__name__) for k in kinds)


def reject_unknown(options: Mapping[str, Any], allowed: tuple[str, ...]) -> None:
    for key in options:
        if key not in allowed:
            raise CameraOptionError(key, f"unknown key; allowed: {', '.join(allowed)}")
