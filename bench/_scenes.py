"""Realistic synthetic products for the presence benchmarks.

A scene is a textured carrier (a printed board with traces, marks and grain)
on a textured background, with parts of 0.3 % to 3 % of the frame: parts that
differ from the carrier in grey, parts that differ only in colour (the same
grey level, another hue), faint parts (below half the image's spread, reported
but not judged by the goals) and shiny parts with a glint whose strength
changes from shot to shot. A faulty shot lacks one part, painted out with the
carrier under it.

Every shot varies as shots on a line do, within a ``Variation``: the product
lies shifted and rotated, the lighting is brighter or darker, the camera's
gamma changes, a lighting gradient runs across the frame in a random
direction, the focus softens, the sensor adds noise and the shot is stored as
JPEG. ``FULL`` is the whole range a line must stand, ``MILD`` the everyday
range (+-3 px, +-1 degree, +-12 % brightness and gamma).

    scene = Scene(seed=3)
    shot = scene.shot(7, FULL)                  # a good shot
    shot = scene.shot(8, FULL, missing="p4")    # a shot lacking part p4
    shot.image, shot.truth                      # BGR uint8 and what was done to it
    scene.parts                                 # sizes, kinds and contrasts
"""

from __future__ import annotations

from dataclasses import dataclass, field

import cv2
import numpy as np

GREY_WEIGHTS = np.float32([0.114, 0.587, 0.299])  # B, G, R as in BGR-to-grey


@dataclass(frozen=True)
class Variation:
    """Largest departures of a shot from the nominal one (each drawn uniformly within +-)."""

    shift: float = 8.0  # pixels, x and y
    rotation: float = 2.0  # degrees
    brightness: float = 0.25  # share
    gamma: float = 0.20  # share
    gradient: float = 0.15  # share of brightness across the frame
    blur: float = 1.2  # largest Gaussian sigma, pixels
    noise: tuple[float, float] = (1.5, 4.0)  # sensor noise sigma, grey levels
    jpeg: tuple[int, int] = (50, 95)  # JPEG quality range


FULL = Variation()
MILD = Variation(shift=3.0, rotation=1.0, brightness=0.12, gamma=0.12, gradient=0.075)


@dataclass(frozen=True)
class Part:
    name: str
    kind: str  # "grey", "colour", "faint" or "shiny"
    box: tuple[int, int, int, int]  # x, y, w, h in the nominal frame
    area_fraction: float
    grey_contrast: float  # |mean grey change| / grey spread of the frame
    colour_contrast: float  # largest |mean channel change| / grey spread of the frame

    @property
    def visible(self) -> bool:
        """Whether the goals require the part to be seen (contrast >= 0.5 of the spread)."""
        return max(self.grey_contrast, self.colour_contrast) >= 0.5


@dataclass
class Shot:
    image: np.ndarray
    missing: str | None
    truth: dict = field(default_factory=dict)


class Scene:
    """One seeded product at ``size`` (width, height)."""

    MARGIN = 48

    def __init__(self, seed: int, size: tuple[int, int] = (1280, 1024), n_parts: int = 12) -> None:
        self.seed = int(seed)
        self.size = (int(size[0]), int(size[1]))
        self._rng = np.random.default_rng([self.seed, 101])
        self._canvas, self._glints, self._under = self._layout(n_parts)
        self._renders: dict[str | None, np.ndarray] = {}
        self.parts = tuple(self._measure())
        self._noise = np.random.default_rng([self.seed, 202]).standard_normal(
            (self.size[1] + 64, self.size[0] + 64, 3)).astype(np.float32)

    # -- the nominal product ------------------------------------------------

    def _texture(self, rng, h, w, scales=((64, 1.0), (16, 0.6), (3, 0.5))):
        out = np.zeros((h, w), np.float32)
        for cell, weight in scales:
            small = rng.standard_normal((h // cell + 2, w // cell + 2)).astype(np.float32)
            out += weight * cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)
        return out / np.float32(np.sqrt(sum(wt * wt for _, wt in scales)))

    def _layout(self, n_parts):
        rng = self._rng
        width, height = self.size
        m = self.MARGIN
        cw, ch = width + 2 * m, height + 2 * m
        # Background: a woven, cloudy surface in a random tint.
        tint = rng.uniform(0.7, 1.3, 3).astype(np.float32)
        bg = 90 + 25 * self._texture(rng, ch, cw)
        yy, xx = np.mgrid[0:ch, 0:cw].astype(np.float32)
        weave = 6 * np.sin(xx * 0.9) * np.sin(yy * 0.9)
        canvas = np.dstack([(bg + weave) * t for t in tint]).astype(np.float32)
        # The carrier: a board in a random colour with grain, traces and printed marks.
        x0, y0 = m + int(0.06 * width), m + int(0.06 * height)
        x1, y1 = m + int(0.94 * width), m + int(0.94 * height)
        board = rng.uniform(50, 170, 3).astype(np.float32)
        grain = self._texture(rng, y1 - y0, x1 - x0, ((40, 1.0), (4, 0.8), (1, 0.6)))
        canvas[y0:y1, x0:x1] = board + 12 * grain[:, :, None]
        trace = tuple(float(v) for v in np.clip(board * rng.uniform(0.6, 1.5, 3), 0, 255))
        for _ in range(int(rng.integers(10, 20))):
            if rng.random() < 0.5:
                y = int(rng.uniform(y0, y1))
                cv2.line(canvas, (x0, y), (x1, y), trace, int(rng.integers(2, 6)))
            else:
                x = int(rng.uniform(x0, x1))
                cv2.line(canvas, (x, y0), (x, y1), trace, int(rng.integers(2, 6)))
        for _ in range(int(rng.integers(20, 40))):  # small printed marks and holes
            cx, cy = int(rng.uniform(x0, x1)), int(rng.uniform(y0, y1))
            colour = tuple(float(v) for v in rng.uniform(20, 235, 3))
            cv2.circle(canvas, (cx, cy), int(rng.integers(2, 7)), colour, -1, cv2.LINE_AA)
        under = canvas.copy()  # what a missing part reveals
        glints = {}
        self._part_specs = []
        area = width * height
        fractions = np.exp(rng.uniform(np.log(0.003), np.log(0.03), n_parts))
        fractions[0], fractions[1] = 0.003, 0.03
        kinds = ["grey", "colour", "grey", "colour", "faint", "shiny"]
        taken = np.zeros((ch, cw), bool)
        for i, frac in enumerate(fractions):
            kind = kinds[i % len(kinds)] if i >= 2 else ("colour" if i == 0 else "grey")
            side = np.sqrt(frac * area)
            aspect = rng.uniform(0.6, 1.7)
            w, h = max(6, int(side * np.sqrt(aspect))), max(6, int(side / np.sqrt(aspect)))
            for _ in range(200):
                px, py = int(rng.uniform(x0 + 10, x1 - w - 10)), int(rng.uniform(y0 + 10, y1 - h - 10))
                if not taken[py - 12:py + h + 12, px - 12:px + w + 12].any():
                    break
            taken[py:py + h, px:px + w] = True
            region = under[py:py + h, px:px + w]
            base = region.reshape(-1, 3).mean(axis=0)
            spread = 40.0  # nominal grey spread; the true contrast is measured afterwards
            if kind == "colour":
                # Same grey level, another hue: move along a direction with no grey component.
                d = rng.standard_normal(3).astype(np.float32)
                d -= GREY_WEIGHTS * (d @ GREY_WEIGHTS) / (GREY_WEIGHTS @ GREY_WEIGHTS)
                d /= np.abs(d).max()
                colour = base + d * rng.uniform(0.8, 1.4) * spread
                colour += (float(base @ GREY_WEIGHTS) - float(colour @ GREY_WEIGHTS))
            elif kind == "faint":
                colour = base + np.float32(rng.choice([-1, 1]) * rng.uniform(0.15, 0.3) * spread)
            else:
                colour = base + np.float32(rng.choice([-1, 1]) * rng.uniform(0.8, 2.0) * spread)
            colour = np.clip(colour, 15, 240).astype(np.float32)
            tex = self._texture(rng, h, w, ((8, 1.0), (2, 0.5)))
            patch = colour + 5 * tex[:, :, None]
            if rng.random() < 0.5:  # a rounded part
                mask = np.zeros((h, w), np.float32)
                cv2.ellipse(mask, (w // 2, h // 2), (w // 2, h // 2), 0, 0, 360, 1.0, -1, cv2.LINE_AA)
            else:
                mask = np.ones((h, w), np.float32)
                cv2.rectangle(patch, (w // 6, h // 6), (w - w // 6, h - h // 6),
                              tuple(float(c) * 0.85 for c in colour), max(1, min(w, h) // 20))
            canvas[py:py + h, px:px + w] = mask[:, :, None] * patch + (1 - mask[:, :, None]) * region
            name = f"p{i}"
            if kind == "shiny":
                g = np.zeros((h, w), np.float32)
                cv2.circle(g, (w // 3, h // 3), max(3, min(w, h) // 5), 1.0, -1)
                glints[name] = (py, py + h, px, px + w, cv2.GaussianBlur(g, (0, 0), max(2, min(w, h) / 10)) * mask)
            self._part_specs.append((name, kind, (px - m, py - m, w, h), frac))
        return canvas, glints, under

    def _render(self, missing: str | None) -> np.ndarray:
        hit = self._renders.get(missing)
        if hit is not None:
            return hit
        canvas = self._canvas.copy()
        if missing is not None:
            spec = next(s for s in self._part_specs if s[0] == missing)
            x, y, w, h = spec[2]
            m = self.MARGIN
            canvas[y + m:y + m + h, x + m:x + m + w] = self._under[y + m:y + m + h, x + m:x + m + w]
        self._renders[missing] = canvas
        return canvas

    def _measure(self):
        m = self.MARGIN
        width, height = self.size
        full = self._render(None)[m:m + height, m:m + width]
        grey = full @ GREY_WEIGHTS
        spread = float(grey.std())
        for name, kind, (x, y, w, h), frac in self._part_specs:
            without = self._render(name)[m + y:m + y + h, m + x:m + x + w]
            with_ = full[y:y + h, x:x + w]
            dc = np.abs(with_.reshape(-1, 3).mean(0) - without.reshape(-1, 3).mean(0))
            dg = abs(float((with_ @ GREY_WEIGHTS).mean() - (without @ GREY_WEIGHTS).mean()))
            self._renders.pop(name, None)
            yield Part(name, kind, (x, y, w, h), w * h / (width * height), dg / spread, float(dc.max()) / spread)

    # -- shots ----------------------------------------------------------------

    def shot(self, i: int, variation: Variation = FULL, missing: str | None = None) -> Shot:
        """The i-th shot (good, or lacking part ``missing``) under ``variation``; the same i, the same shot."""
        rng = np.random.default_rng([self.seed, 303 if missing is None else 404, int(i),
                                     0 if missing is None else int(missing[1:]) + 1])
        width, height = self.size
        m = self.MARGIN
        v = variation
        dx, dy = (float(t) for t in rng.uniform(-v.shift, v.shift, 2))
        angle = float(rng.uniform(-v.rotation, v.rotation))
        canvas = self._render(missing)
        strengths = {name: float(rng.uniform(0, 80)) for name in self._glints}
        if any(name != missing for name in self._glints):
            canvas = canvas.copy()
            for name, (y0, y1, x0, x1, glint) in self._glints.items():
                if name != missing:
                    canvas[y0:y1, x0:x1] += glint[:, :, None] * np.float32(strengths[name])
        # The frame at (x, y) sees the canvas rotated about the frame's centre and shifted.
        centre = (m + width / 2.0, m + height / 2.0)
        rot = cv2.getRotationMatrix2D(centre, angle, 1.0)
        rot[0, 2] += dx - m
        rot[1, 2] += dy - m
        view = cv2.warpAffine(canvas, rot, (width, height), flags=cv2.INTER_LINEAR,
                              borderMode=cv2.BORDER_REFLECT)
        # Lighting: brightness and a gradient across the frame in a random direction.
        gain = 1 + float(rng.uniform(-v.brightness, v.brightness))
        slope = float(rng.uniform(-v.gradient, v.gradient))
        direction = float(rng.uniform(0, 2 * np.pi))
        ramp = (np.cos(direction) * (np.arange(width, dtype=np.float32) / width - 0.5))[None, :] + \
               (np.sin(direction) * (np.arange(height, dtype=np.float32) / height - 0.5))[:, None]
        light = np.float32(gain) * (1 + np.float32(2 * slope) * ramp)
        view *= light[:, :, None]
        sigma = float(rng.uniform(0, v.blur))
        if sigma > 0.3:
            view = cv2.GaussianBlur(view, (0, 0), sigma)
        # Camera response: gamma on the normalised signal, then noise, 8 bits and JPEG.
        gamma = 1 + float(rng.uniform(-v.gamma, v.gamma))
        np.clip(view, 0, 255, out=view)
        view = cv2.pow(view * np.float32(1 / 255.0), gamma) * np.float32(255.0)
        noise_sd = float(rng.uniform(*v.noise))
        ox, oy = (int(t) for t in rng.integers(0, 64, 2))
        view += self._noise[oy:oy + height, ox:ox + width] * np.float32(noise_sd)
        image = np.clip(view, 0, 255).astype(np.uint8)
        quality = int(rng.integers(v.jpeg[0], v.jpeg[1] + 1))
        ok, buf = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])
        image = cv2.imdecode(buf, cv2.IMREAD_COLOR)
        self.last_jpeg = buf.tobytes()
        truth = {"dx": dx, "dy": dy, "rotation": angle, "gain": gain, "gradient": slope, "gamma": gamma,
                 "blur": sigma, "noise": noise_sd, "jpeg": quality}
        return Shot(image, missing, truth)
