"""Fake parts of a line for the line's tests: a camera of listed frames, a slow inspector."""

from __future__ import annotations

import random
import threading
import time
from pathlib import Path

import numpy as np

from tavro.io.camera.base import Camera, Frame

def write_line_file(path: Path, text: str) -> Path:
    path.write_text(text, encoding="utf-8")
    return path


def synthetic_line(root: Path, *, workers: int = 2, rate: float = 0.0, extra: str = "", product: str = "board-a",
                   size: tuple[int, int] = (256, 192)) -> str:
    return f"""
[line]
product = "{product}"
workers = {workers}
data = "{root}"
{extra}
[io.camera]
driver = "synthetic"
width = {size[0]}
height = {size[1]}
rate = {rate}
"""


class ListCamera(Camera):
    """Frames from a list of images; ``realtime`` as asked; ``fail_at`` raises the given error once."""

    driver = "list"

    def __init__(self, images, *, realtime=False, interval=0.0, fail_at=None, error=None, refuse_opens=0):
        super().__init__({})
        self.images = list(images)
        self.realtime = realtime
        self.interval = interval
        self.fail_at = dict(fail_at or {})
        self.error = error
        self.refuse_opens = refuse_opens
        self.opens = 0
        self.closes = 0
        self.i = 0

    def open(self):
        self.opens += 1
        if self.opens > 1 and self.refuse_opens > 0:
            self.refuse_opens -= 1
            raise OSError("device not there yet")

    def grab(self, timeout):
        from tavro.io.camera.base import EndOfStream

        if self.i >= len(self.images):
            raise EndOfStream()
        if self.i in self.fail_at:
            raise self.fail_at.pop(self.i)
        if self.interval:
            time.sleep(self.interval)
        self.i += 1
        return Frame(image=self.images[self.i - 1], frame_id=self.i, grabbed_at=time.monotonic())

    def close(self):
        self.closes += 1


class SlowInspector:
    """Judges by the image's mean (bright = NG) after a random pause; raises for an all-zero image."""

    name = "fake"

    def __init__(self, pause=(0.0, 0.004), seed=0):
        self.pause = pause
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.calls = 0

    def inspect(self, image, model_state):
        from tavro.schemas.common import InspectionResult, Verdict

        with self.lock:
            self.calls += 1
            pause = self.rng.uniform(*self.pause)
        time.sleep(pause)
        mean = float(image.mean())
        if mean == 0:
            raise RuntimeError("black frame")
        verdict = Verdict.NG if mean > 128 else Verdict.OK
        return InspectionResult(verdict=verdict, score=mean, threshold=128.0, module="fake", details={"mean": mean})


def grey(value: int, size=(32, 24)) -> np.ndarray:
    return np.full((size[1], size[0]), value, np.uint8)
