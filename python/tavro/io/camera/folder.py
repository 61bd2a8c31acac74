"""``folder``: the image files of a folder replayed in name order, once or looping, at a set rate.

Keys: ``path`` (the folder, required), ``loop`` (false: stop after the last file), ``rate`` (frames
per second; 0, the default, delivers a file whenever the line asks for one), ``grey`` (false: read
files as BGR colour; true: as grey). Files with the suffixes in ``SUFFIXES`` are read; others are
skipped. ``frame_id`` counts frames from 1; the frame's ``meta`` names the file.

A file that cannot be read or decoded (damaged, empty, a format OpenCV cannot turn into 8-bit
pixels) is delivered as a frame without an image, which the line records as one ERROR result naming
the file; the camera then goes on with the next file. Opened again after a failure, the camera goes
on after the last file it delivered instead of starting over.
"""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any, Mapping

import cv2
import numpy as np

from tavro.io.camera.base import Camera, CameraError, CameraOptionError, EndOfStream, Frame, Pacer
from tavro.options import reject_unknown, take

SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".webp")


def image_files(folder: Path) -> list[Path]:
    """The image files of ``folder`` (not of its sub-folders), in name order."""
    return sorted((p for p in folder.iterdir() if p.is_file() and p.suffix.lower() in SUFFIXES),
                  key=lambda p: p.name)


def read_image(path: Path, grey: bool = False):
    """An 8-bit BGR (or grey) array of an image file; CameraError naming the file otherwise."""
    try:
        data = np.fromfile(str(path), dtype=np.uint8)  # also for names cv2.imread cannot open
        image = cv2.imdecode(data, cv2.IMREAD_GRAYSCALE if grey else cv2.IMREAD_COLOR) if data.size else None
    except (OSError, ValueError, cv2.error) as exc:
        raise CameraError(f"{path}: cannot be read ({exc})") from None
    if image is None or image.dtype != np.uint8:
        raise CameraError(f"{path}: not a readable image; remove it from the folder or convert it")
    return image


class FolderCamera(Camera):
    driver = "folder"
    _keys = ("path", "loop", "rate", "grey")

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        reject_unknown(options, cls._keys)
        path = take(options, "path", str, what="the folder of image files")
        if not path:
            raise CameraOptionError("path", "must name the folder of image files")
        return {
            "path": path,
            "loop": take(options, "loop", bool, False),
            "rate": take(options, "rate", float, 0.0, low=0.0, high=10000.0, what="frames per second"),
            "grey": take(options, "grey", bool, False),
        }

    def __init__(self, options: Mapping[str, Any]) -> None:
        super().__init__(self.check_options(options))
        self._files: list[Path] = []
        self._pos = 0
        self._count = 0
        self._last_name: str | None = None
        self._pacer = Pacer(self.options["rate"])
        self.realtime = self.options["rate"] > 0

    def open(self) -> None:
        folder = Path(self.options["path"]).expanduser()
        if not folder.is_dir():
            raise CameraError(f"camera folder {folder} does not exist; set [io.camera] path to a folder of images")
        files = image_files(folder)
        if not files:
            raise CameraError(f"camera folder {folder} holds no image files ({', '.join(SUFFIXES)})")
        self._files = files
        # Opened again (after a failure): go on after the last file delivered, not from the first.
        self._pos = sum(1 for p in files if p.name <= self._last_name) if self._last_name is not None else 0
        self._pacer.restart()

    def grab(self, timeout: float) -> Frame | None:
        if not self._files:
            self.open()
        if self._pos >= len(self._files):
            if not self.options["loop"]:
                raise EndOfStream()
            self._pos = 0
        if not self._pacer.wait(timeout):
            return None
        path = self._files[self._pos]
        self._pos += 1
        self._last_name = path.name
        self._count += 1
        meta: dict[str, Any] = {"file": path.name}
        try:
            image = read_image(path, self.options["grey"])
        except CameraError as exc:
            image = None
            meta["error"] = str(exc)
        return Frame(image=image, frame_id=self._count, grabbed_at=time.monotonic(), meta=meta)

    def describe(self) -> str:
        o = self.options
        mode = "looping" if o["loop"] else "once"
        pace = f", {o['rate']:g} frames/s" if o["rate"] else ""
        return f"folder {o['path']} ({len(self._files) or '?'} files, {mode}{pace})"
