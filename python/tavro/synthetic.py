"""Seeded synthetic shots of a product, for benchmarks, demos and tests.

A product is a circuit-board-like carrier with several parts of different sizes
(from half a percent to eight percent of the image, one of them faint) on a
textured background.
``good(i)`` is the i-th shot of a complete product; ``missing_part(i)`` the i-th
shot of a product with one part missing. Every shot differs from the others as
shots on a line do: the product lies up to 3 pixels off (in x and y, sub-pixel),
the lighting is up to 20 % brighter or darker, and the sensor adds noise. The
same seed and index always give the same image::

    product = SyntheticProduct(seed=7)
    shot = product.missing_part(3, part="chip")
    shot.image            # BGR uint8, 1024 x 1280
    shot.missing          # "chip"
    shot.area_fraction    # share of the image that the missing part covered
"""

from __future__ import annotations

from dataclasses import dataclass

import cv2
import numpy as np

__all__ = ["Part", "Shot", "SyntheticProduct"]

#: Largest shift of the product in a shot, in pixels (x and y each).
MAX_SHIFT = 3.0
#: Largest change of the lighting, as a fraction (0.2: from 80 % to 120 %).
MAX_GAIN = 0.2
#: Standard deviation of the sensor noise, in grey levels.
NOISE = 3.0

_MARGIN = 8  # extra canvas around the image so that shifted shots stay filled


@dataclass(frozen=True)
class Part:
    """One part of the product: its name, shape, box (x, y, w, h) and share of the image."""

    name: str
    shape: str  # "rect" or "circle"
    box: tuple[int, int, int, int]
    area_fraction: float


@dataclass(frozen=True)
class Shot:
    """One generated image and the truth about it."""

    image: np.ndarray  # BGR uint8, height x width x 3
    missing: str | None  # name of the missing part; None for a good shot
    area_fraction: float  # share of the image the missing part covered (0 for good shots)
    shift: tuple[float, float]  # (dx, dy) of the product, pixels
    gain: float  # lighting factor

    @property
    def good(self) -> bool:
        return self.missing is None


# name, shape, share of the image, centre as a share of (width, height), colour (BGR)
_LAYOUT = [
    ("screw", "circle", 0.005, (0.18, 0.78), (150, 150, 160)),
    ("capacitor", "circle", 0.01, (0.82, 0.21), (60, 45, 35)),
    ("resistor", "rect", 0.015, (0.45, 0.82), (70, 120, 170)),
    ("chip", "rect", 0.02, (0.38, 0.55), (40, 40, 45)),
    ("connector", "rect", 0.03, (0.72, 0.70), (185, 180, 175)),
    ("label", "rect", 0.05, (0.30, 0.28), (205, 205, 200)),
    ("heatsink", "rect", 0.08, (0.62, 0.42), (120, 125, 135)),
    ("pad", "rect", 0.02, (0.21, 0.55), (85, 125, 80)),  # faint: about 20 grey levels above the board
]


class SyntheticProduct:
    """Seeded generator of good and faulty shots of one synthetic product.

    ``seed`` fixes the background texture, the colours of the board and the
    noise of every shot; ``size`` is the image size as (width, height).
    """

    def __init__(self, seed: int = 0, size: tuple[int, int] = (1280, 1024)) -> None:
        width, height = (int(v) for v in size)
        if width < 64 or height < 64:
            raise ValueError(f"image size must be at least 64 x 64, not {width} x {height}")
        self.seed = int(seed)
        self.size = (width, height)
        self.parts: tuple[Part, ...] = tuple(self._layout())
        self._renders: dict[str | None, np.ndarray] = {}

    # -- public -------------------------------------------------------------

    def good(self, i: int) -> Shot:
        """The i-th shot of a complete product."""
        return self._shot(i, None, kind=1)

    def missing_part(self, i: int, part: str | None = None) -> Shot:
        """The i-th shot of a product lacking one part.

        ``part`` names the missing part (see ``parts``); by default it is drawn
        from the seed and ``i``, so a run over many ``i`` covers every size.
        """
        if part is None:
            rng = np.random.default_rng([self.seed, 2, int(i)])
            part = self.parts[int(rng.integers(len(self.parts)))].name
        if part not in {p.name for p in self.parts}:
            raise ValueError(f"unknown part {part!r}; parts: {', '.join(p.name for p in self.parts)}")
        return self._shot(i, part, kind=3)

    # -- drawing ------------------------------------------------------------

    def _layout(self) -> list[Part]:
        width, height = self.size
        area = width * height
        parts = []
        for name, shape, fraction, (cx, cy), _ in _LAYOUT:
            if shape == "circle":
                r = int(round(np.sqrt(fraction * area / np.pi)))
                w = h = 2 * r
            else:
                aspect = {"resistor": 2.0, "connector": 2.5, "label": 1.6, "heatsink": 1.2}.get(name, 1.0)
                w = int(round(np.sqrt(fraction * area * aspect)))
                h = int(round(fraction * area / w))
            x, y = int(cx * width - w / 2), int(cy * height - h / 2)
            parts.append(Part(name, shape, (x, y, w, h), (w * h if shape == "rect" else np.pi * (w / 2) ** 2) / area))
        return parts

    def _render(self, missing: str | None) -> np.ndarray:
        """The product on its background, without shift, lighting or noise (float32 BGR canvas)."""
        cached = self._renders.get(missing)
        if cached is not None:
            return cached
        width, height = self.size
        cw, ch = width + 2 * _MARGIN, height + 2 * _MARGIN
        rng = np.random.default_rng([self.seed, 0])
        # Textured background: cloudy low-frequency shading plus fine grain.
        coarse = cv2.resize(rng.normal(0, 1, (ch // 32 + 2, cw // 32 + 2)).astype(np.float32), (cw, ch),
                            interpolation=cv2.INTER_CUBIC)
        grain = cv2.GaussianBlur(rng.normal(0, 1, (ch, cw)).astype(np.float32), (0, 0), 1.5)
        base = 95 + 14 * coarse + 22 * grain
        canvas = np.dstack([base * 0.95, base, base * 1.05]).astype(np.float32)
        # The board: a green carrier with a few traces.
        bx0, by0, bx1, by1 = int(0.1 * width), int(0.1 * height), int(0.9 * width), int(0.9 * height)
        board_colour = np.array([60, 110, 50], np.float32) + rng.uniform(-10, 10, 3).astype(np.float32)
        board = canvas[_MARGIN + by0:_MARGIN + by1, _MARGIN + bx0:_MARGIN + bx1]
        board[:] = board_colour + 0.25 * (board - board.mean())
        for k in range(12):
            y = int(rng.uniform(0.05, 0.95) * (by1 - by0))
            cv2.line(board, (0, y), (bx1 - bx0, y), (80, 150, 90), max(2, width // 400))
        # The parts, each with a little texture of its own.
        for part, (_, _, _, _, colour) in zip(self.parts, _LAYOUT):
            if part.name == missing:
                continue
            x, y, w, h = part.box
            x, y = x + _MARGIN, y + _MARGIN
            if part.shape == "circle":
                cv2.circle(canvas, (x + w // 2, y + h // 2), w // 2, colour, -1, cv2.LINE_AA)
                cv2.circle(canvas, (x + w // 2, y + h // 2), max(2, w // 5), tuple(c * 0.7 for c in colour), -1,
                           cv2.LINE_AA)
            else:
                cv2.rectangle(canvas, (x, y), (x + w, y + h), colour, -1)
                if part.name == "label":
                    for line in range(4):
                        ly = y + int((line + 1) * h / 5)
                        cv2.rectangle(canvas, (x + w // 10, ly - h // 30), (x + w - w // 4 - line * w // 12, ly),
                                      (40, 40, 40), -1)
                elif part.name == "heatsink":
                    for fin in range(1, 8):
                        fx = x + fin * w // 8
                        cv2.line(canvas, (fx, y), (fx, y + h), (80, 85, 95), max(2, w // 60))
                elif part.name == "chip":
                    for pin in range(1, 9):
                        py = y + pin * h // 9
                        cv2.line(canvas, (x - w // 12, py), (x, py), (190, 190, 190), max(2, h // 50))
                        cv2.line(canvas, (x + w, py), (x + w + w // 12, py), (190, 190, 190), max(2, h // 50))
        self._renders[missing] = canvas
        return canvas

    def _shot(self, i: int, missing: str | None, kind: int) -> Shot:
        width, height = self.size
        rng = np.random.default_rng([self.seed, kind, int(i)])
        dx, dy = (float(v) for v in rng.uniform(-MAX_SHIFT, MAX_SHIFT, 2))
        gain = float(rng.uniform(1 - MAX_GAIN, 1 + MAX_GAIN))
        shift = np.float32([[1, 0, _MARGIN + dx], [0, 1, _MARGIN + dy]])
        # The image at (x, y) shows the canvas at (x + margin + dx, y + margin + dy).
        view = cv2.warpAffine(self._render(missing), shift, (width, height),
                              flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REFLECT)
        view *= np.float32(gain)
        view += rng.standard_normal(view.shape, dtype=np.float32) * np.float32(NOISE)
        image = np.clip(view, 0, 255).astype(np.uint8)
        fraction = next((p.area_fraction for p in self.parts if p.name == missing), 0.0)
        return Shot(image, missing, fraction, (dx, dy), gain)
