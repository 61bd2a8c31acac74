"""``synthetic``: the seeded synthetic product as a camera, for demos, tests and benchmarks.

Keys: ``seed`` (7), ``width`` (1280), ``height`` (1024), ``rate`` (frames per second; 0, the
default, delivers a frame whenever the line asks for one), ``ng_share`` (share of frames that lack a
part, 0.2). Frames are drawn from a pool of distinct shots made once at ``open`` (24 good ones and 12
with a part missing), kept in shared memory so that the line's worker processes read them without a
copy; which shot frame k shows depends only on the seed and k (a hash of the two, no generator per
frame), so ``truth(k)`` tells afterwards what frame k really showed.
"""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Mapping

import numpy as np

from tavro.io.camera.base import Camera, Frame, Pacer
from tavro.io.shared_frames import shared_copy
from tavro.options import reject_unknown, take
from tavro.synthetic import SyntheticProduct

POOL_GOOD, POOL_NG = 24, 12
# Good shots 0..TEACH_SHOTS-1 are kept for teaching; the stream's pool starts after them.
TEACH_SHOTS = 10


class SyntheticCamera(Camera):
    driver = "synthetic"
    _keys = ("seed", "width", "height", "rate", "ng_share")

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        reject_unknown(options, cls._keys)
        return {
            "seed": take(options, "seed", int, 7),
            "width": take(options, "width", int, 1280, low=64, high=16384),
            "height": take(options, "height", int, 1024, low=64, high=16384),
            "rate": take(options, "rate", float, 0.0, low=0.0, high=10000.0, what="frames per second"),
            "ng_share": take(options, "ng_share", float, 0.2, low=0.0, high=1.0),
        }

    def __init__(self, options: Mapping[str, Any], *, teaching: bool = False) -> None:
        super().__init__(self.check_options(options))
        self._teaching = teaching
        self._product: Any = None
        self._good: list[np.ndarray] = []
        self._ng: list[Any] = []
        self._count = 0
        self._pacer = Pacer(self.options["rate"])
        self.realtime = self.options["rate"] > 0

    def for_teaching(self) -> "SyntheticCamera":
        return SyntheticCamera(self.options, teaching=True)

    def open(self) -> None:
        if self._product is not None:
            return
        o = self.options
        self._product = SyntheticProduct(seed=o["seed"], size=(o["width"], o["height"]))
        if not self._teaching:
            self._good = [shared_copy(self._product.good(TEACH_SHOTS + i).image) for i in range(POOL_GOOD)]
            self._ng = [dataclasses.replace(shot, image=shared_copy(shot.image))
                        for shot in (self._product.missing_part(i) for i in range(POOL_NG))]
        self._pacer.restart()

    def truth(self, frame_id: int) -> str | None:
        """The part missing in frame ``frame_id`` (None for a good frame)."""
        kind, index = self._pick(frame_id)
        if kind == "good":
            return None
        if self._ng:
            return self._ng[index].missing
        return self._product.missing_part(index).missing if self._product else None

    def _pick(self, frame_id: int) -> tuple[str, int]:
        if self._teaching:
            return "good", frame_id - 1
        h = _mix(_mix(self.options["seed"] * 0x9E3779B97F4A7C15 + 5) ^ int(frame_id))
        if (h >> 11) / float(1 << 53) < self.options["ng_share"]:
            return "ng", _mix(h) % POOL_NG
        return "good", _mix(h) % POOL_GOOD

    def grab(self, timeout: float) -> Frame | None:
        if self._product is None:
            self.open()
        if not self._pacer.wait(timeout):
            return None
        self._count += 1
        kind, index = self._pick(self._count)
        if self._teaching:
            image = self._product.good(index).image
        elif kind == "good":
            image = self._good[index]
        else:
            image = self._ng[index].image
        return Frame(image=image, frame_id=self._count, grabbed_at=time.monotonic(),
                     meta={"missing": self.truth(self._count)} if kind == "ng" else {})

    def close(self) -> None:
        pass

    def describe(self) -> str:
        o = self.options
        pace = f"{o['rate']:g} frames/s" if o["rate"] else "free-running"
        return f"synthetic product seed {o['seed']}, {o['width']} x {o['height']}, {pace}"


_MASK = (1 << 64) - 1


def _mix(x: int) -> int:
    """SplitMix64's finaliser: a well-spread 64-bit hash of ``x``."""
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _MASK
    return x ^ (x >> 31)
