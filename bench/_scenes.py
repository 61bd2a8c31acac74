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

    def __init__(self, seed: int, size: tuple[int, int] = (1280, 1024), n_parts: int = 12,
                 margin: int | None = None) -> None:
        if margin is not None:
            self.MARGIN = int(margin)  # room around the frame for shifts; another margin, another scene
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


# -- products from photographs, white products, repeating print ---------------------------------------------


def _photo(name: str) -> np.ndarray:
    """A photograph from scikit-image's data as BGR float32 (grey ones given a faint tint)."""
    from skimage import data  # a bench dependency only

    image = np.asarray(getattr(data, name)())
    if image.ndim == 2:
        image = np.dstack([image * 0.97, image, image * 1.02])
    return np.ascontiguousarray(image[:, :, 2::-1]).astype(np.float32)


def _cover(image: np.ndarray, width: int, height: int) -> np.ndarray:
    """``image`` scaled to cover width x height, keeping its aspect, and cropped to the middle."""
    h, w = image.shape[:2]
    k = max(width / w, height / h)
    big = cv2.resize(image, (int(np.ceil(w * k)), int(np.ceil(h * k))), interpolation=cv2.INTER_CUBIC)
    y, x = (big.shape[0] - height) // 2, (big.shape[1] - width) // 2
    return np.ascontiguousarray(big[y:y + height, x:x + width])


def _text(canvas: np.ndarray, text: str, org: tuple[int, int], scale: float, ink: float, thickness: int) -> None:
    """Print ``text`` onto a float canvas (OpenCV prints only into 8-bit images): ink blended by coverage."""
    mask = np.zeros(canvas.shape[:2], np.uint8)
    cv2.putText(mask, text, org, cv2.FONT_HERSHEY_SIMPLEX, scale, 255, thickness, cv2.LINE_AA)
    cover = mask.astype(np.float32) / 255.0
    canvas *= 1 - cover
    canvas += np.float32(ink) * cover


class ProductScene(Scene):
    """A product with small parts: a photograph (``kind`` = a scikit-image data name), "white" or "print".

    * a photograph: the photo is the product; parts lie on it;
    * "white": a white moulded housing on a dark belt, for exposure drift (its
      brightest areas clip when the exposure rises);
    * "print": a page of one line of print repeated (a pattern that repeats
      every few dozen pixels), lying on a dark table.

    Parts: ``small`` faint films of 0.25-0.29 % of the frame whose grey
    contrast is 0.5-0.6 of the image's spread (the carrier's texture shows
    through them: only their level differs), ``text`` printed marks of about
    0.25 %, and ``grey`` opaque parts of 0.4-2 %. They lie within the middle
    80 % of the frame, so shifts of up to 64 pixels keep them in view.
    """

    def __init__(self, seed: int, kind: str, size: tuple[int, int] = (1280, 1024), margin: int = 112,
                 parts: tuple[str, ...] = ("small", "small", "small", "text", "text", "grey", "grey")) -> None:
        self.kind = kind
        self._kinds = parts
        super().__init__(seed, size, len(parts), margin)

    def _base(self, rng, cw: int, ch: int) -> np.ndarray:
        m = self.MARGIN
        width, height = self.size
        if self.kind == "white":
            canvas = np.dstack([70 + 12 * self._texture(rng, ch, cw)] * 3).astype(np.float32)
            x0, y0, x1, y1 = m + int(0.07 * width), m + int(0.06 * height), m + int(0.93 * width), m + int(0.94 * height)
            body = np.zeros((ch, cw), np.float32)
            cv2.rectangle(body, (x0, y0), (x1, y1), 1.0, -1)
            body = cv2.GaussianBlur(body, (0, 0), 6)
            yy, xx = np.mgrid[0:ch, 0:cw].astype(np.float32)
            shade = 226 + 10 * np.cos((xx - cw / 2) / cw * 2.0) + 4 * self._texture(rng, ch, cw, ((32, 1.0), (4, 0.4)))
            for _ in range(8):  # moulded ribs and recesses, a little darker
                cx, cy = int(rng.uniform(x0 + 40, x1 - 40)), int(rng.uniform(y0 + 40, y1 - 40))
                cv2.ellipse(shade, (cx, cy), (int(rng.uniform(20, 90)), int(rng.uniform(8, 40))), 0, 0, 360,
                            float(rng.uniform(195, 215)), 3, cv2.LINE_AA)
            _text(shade, "TAVRO", (x0 + 60, y1 - 60), 2.2, 120.0, 5)
            tint = np.float32([1.0, 0.995, 0.985])
            return canvas * (1 - body[:, :, None]) + (shade[:, :, None] * tint) * body[:, :, None]
        if self.kind == "print":
            canvas = np.dstack([55 + 10 * self._texture(rng, ch, cw)] * 3).astype(np.float32)
            x0, y0, x1, y1 = m + int(0.05 * width), m + int(0.05 * height), m + int(0.95 * width), m + int(0.95 * height)
            page = np.full((y1 - y0, x1 - x0), 214, np.float32) + 3 * self._texture(rng, y1 - y0, x1 - x0)
            line = "LOT 4711-A  EXP 09/27  BATCH 0815  "
            for k, y in enumerate(range(30, y1 - y0 - 10, 32)):
                _text(page, line * 4, (12 - 37 * (k % 2), y), 0.75, 60.0, 2)
            canvas[y0:y1, x0:x1] = page[:, :, None] * np.float32([0.98, 1.0, 1.0])
            return canvas
        return _cover(_photo(self.kind), cw, ch)

    def _layout(self, n_parts):
        rng = self._rng
        width, height = self.size
        m = self.MARGIN
        cw, ch = width + 2 * m, height + 2 * m
        canvas = self._base(rng, cw, ch)
        under = canvas.copy()
        grey = canvas[m:m + height, m:m + width] @ GREY_WEIGHTS
        spread = float(grey.std())
        bright = float(np.median(grey)) > 170
        area = width * height
        taken = np.zeros((ch, cw), bool)
        self._part_specs = []
        for i, kind in enumerate(self._kinds):
            frac = {"small": rng.uniform(0.0025, 0.0029), "text": rng.uniform(0.0026, 0.0029),
                    "grey": np.exp(rng.uniform(np.log(0.004), np.log(0.02)))}[kind]
            aspect = rng.uniform(0.7, 1.4) if kind != "text" else rng.uniform(3.0, 4.0)
            side = np.sqrt(frac * area)
            w, h = int(side * np.sqrt(aspect)), int(side / np.sqrt(aspect))
            for _ in range(300):
                px = int(rng.uniform(m + 0.1 * width, m + 0.9 * width - w))
                py = int(rng.uniform(m + 0.1 * height, m + 0.9 * height - h))
                if not taken[py - 16:py + h + 16, px - 16:px + w + 16].any():
                    break
            taken[py:py + h, px:px + w] = True
            region = canvas[py:py + h, px:px + w]
            level = float((region @ GREY_WEIGHTS).mean())
            sign = -1.0 if bright or level > 200 else (1.0 if level < 60 else float(rng.choice([-1, 1])))
            mask = np.zeros((h, w), np.float32)
            if kind == "text":
                # A printed code: strokes of ink, sized to fill the box.
                code = "".join(rng.choice(list("0123456789ABCDEFKLMNPRSTX"), 5))
                scale = h / 30.0
                (tw, th), _ = cv2.getTextSize(code, cv2.FONT_HERSHEY_SIMPLEX, scale, max(2, int(h / 10)))
                _text(mask, code, (max(0, (w - tw) // 2), (h + th) // 2), scale * min(1.0, w / max(tw, 1)), 1.0,
                      max(2, int(h / 10)))
                target = rng.uniform(0.55, 0.7) * spread / max(float(mask.mean()), 0.05)
                ink = np.clip(level + sign * target, 12, 243) - level
                patch = region + (mask * np.float32(ink))[:, :, None]
            else:
                cv2.ellipse(mask, (w // 2, h // 2), (w // 2 - 1, h // 2 - 1), 0, 0, 360, 1.0, -1, cv2.LINE_AA)
                if rng.random() < 0.5:
                    mask[:] = 0
                    cv2.rectangle(mask, (1, 1), (w - 2, h - 2), 1.0, -1)
                mask = cv2.GaussianBlur(mask, (0, 0), 1.0)
                if kind == "small":
                    # A film: the carrier shows through, only the level changes.
                    delta = sign * rng.uniform(0.53, 0.62) * spread / max(float(mask.mean()), 0.3)
                    patch = region + (mask * np.float32(delta))[:, :, None]
                else:
                    colour = np.clip(level + sign * rng.uniform(0.8, 1.6) * spread, 15, 240)
                    tex = self._texture(rng, h, w, ((8, 1.0), (2, 0.5)))
                    patch = region * (1 - mask[:, :, None]) + (colour + 5 * tex)[:, :, None] * mask[:, :, None]
            canvas[py:py + h, px:px + w] = np.clip(patch, 0, 255)
            self._part_specs.append((f"p{i}", kind, (px - m, py - m, w, h), w * h / area))
        return canvas, {}, under


def previous_detector(rev: str):
    """The presence detector as it was at git revision ``rev``, as a module (for before/after figures)."""
    import subprocess
    import sys
    import types
    from pathlib import Path

    root = Path(__file__).resolve().parent.parent
    source = subprocess.run(["git", "-C", str(root), "show", f"{rev}:python/tavro/inspection/modules/presence/detector.py"],
                            check=True, capture_output=True, text=True).stdout
    module = types.ModuleType(f"presence_detector_{rev}")
    module.__file__ = f"<{rev}>/detector.py"
    sys.modules[module.__name__] = module  # dataclasses look their module up
    exec(compile(source, module.__file__, "exec"), module.__dict__)
    return module
