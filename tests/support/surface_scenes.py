"""Shots of real surfaces with surface defects, for the anomaly inspection's tests and benchmarks.

A scene is a photograph from scikit-image's sample data (brick, gravel, coffee,
a cat's fur, ...) brought to the frame size; each shot of it varies as shots on
a line do (a shift of a few pixels, a fraction of a degree of rotation,
brightness, sensor noise). A faulty shot carries one surface defect of a kind
the presence inspection is not made for: a thin scratch, a stain, a small
foreign object (a piece of another photograph) or a patch of changed texture
(the surface's own grain, coarser), always where it changes the surface
visibly. Everything is drawn from the seed, so a shot is the same on every
machine.

    scene = SurfaceScene("brick", seed=1)
    scene.shot(3)                     # a good shot, BGR uint8
    scene.shot(4, defect="scratch")   # a faulty one
    SurfaceScene("gravel", travel=0.5)   # every piece shows another part of the surface
"""

from __future__ import annotations

import math

import cv2
import numpy as np

PHOTOS = ("brick", "gravel", "coffee", "chelsea", "grass", "rocket")
DEFECTS = ("scratch", "stain", "foreign", "texture")
SIZE = (1280, 1024)  # width, height


def photo(name: str, size: tuple[int, int] = SIZE) -> np.ndarray:
    """A sample photograph as BGR uint8 of ``size`` (cropped to the aspect, then resized)."""
    import skimage.data

    img = np.asarray(getattr(skimage.data, name)())
    if img.ndim == 2:
        img = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    else:
        img = cv2.cvtColor(img[..., :3], cv2.COLOR_RGB2BGR)
    h, w = img.shape[:2]
    want = size[0] / size[1]
    if w / h > want:
        cw = int(h * want)
        img = img[:, (w - cw) // 2:(w - cw) // 2 + cw]
    else:
        ch = int(w / want)
        img = img[(h - ch) // 2:(h - ch) // 2 + ch]
    return cv2.resize(img, size, interpolation=cv2.INTER_CUBIC)


class SurfaceScene:
    def __init__(self, name: str, seed: int = 0, size: tuple[int, int] = SIZE, shift: float = 4.0,
                 rotation: float = 0.5, brightness: float = 0.08, noise: float = 2.0, travel: float = 0.0) -> None:
        self.name, self.seed, self.size = name, seed, size
        # With ``travel``, each piece shows another part of a larger surface (the photograph at
        # 1 + travel times the frame), as pieces of one material differ in their grain.
        self.travel = travel
        self.base = photo(name, (int(size[0] * (1 + travel)), int(size[1] * (1 + travel))))
        others = [p for p in PHOTOS if p != name]
        self.other = photo(others[seed % len(others)], size)
        self.shift, self.rotation, self.brightness, self.noise = shift, rotation, brightness, noise

    def shot(self, index: int, defect: str | None = None) -> np.ndarray:
        rng = np.random.default_rng([self.seed, index, DEFECTS.index(defect) + 1 if defect else 0])
        w, h = self.size
        bh, bw = self.base.shape[:2]
        ox, oy = int(rng.integers(0, bw - w + 1)), int(rng.integers(0, bh - h + 1))
        img = self.base[oy:oy + h, ox:ox + w].copy()
        if defect:
            img = _defect(img, self.other, defect, rng)
        angle = rng.uniform(-self.rotation, self.rotation)
        m = cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0)
        m[:, 2] += rng.uniform(-self.shift, self.shift, 2)
        img = cv2.warpAffine(img, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
        gain = 1.0 + rng.uniform(-self.brightness, self.brightness)
        out = img.astype(np.float32) * gain + rng.normal(0.0, self.noise, img.shape).astype(np.float32)
        return np.clip(out, 0, 255).astype(np.uint8)


def _soft_mask(h: int, w: int, draw, blur: float) -> np.ndarray:
    mask = np.zeros((h, w), np.float32)
    draw(mask)
    if blur > 0:
        mask = cv2.GaussianBlur(mask, (0, 0), blur)
    return np.clip(mask, 0, 1)[..., None]


#: A defect must change the pixels it covers by this many grey levels on average (mean absolute
#: change over its mask, weighted by the mask), or it is drawn again elsewhere: a smear on a
#: smooth region or a stain on black changes nothing that any inspection could see.
VISIBLE = 15.0


def _defect(img: np.ndarray, other: np.ndarray, kind: str, rng: np.random.Generator) -> np.ndarray:
    for _ in range(50):
        out, mask = _draw(img, other, kind, rng)
        change = np.abs(out.astype(np.float32) - img).mean(axis=2, keepdims=True)
        if float((change * mask).sum() / max(float(mask.sum()), 1e-6)) >= VISIBLE:
            return out
    return out


def _draw(img: np.ndarray, other: np.ndarray, kind: str, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    h, w = img.shape[:2]
    margin = 120
    cx, cy = int(rng.uniform(margin, w - margin)), int(rng.uniform(margin, h - margin))
    f = img.astype(np.float32)
    if kind == "scratch":
        # A thin, slightly curved line, lighter or darker than the surface.
        length, angle = rng.uniform(90, 180), rng.uniform(0, math.pi)
        bend = rng.uniform(-15, 15)
        pts = []
        for t in np.linspace(-0.5, 0.5, 12):
            x = cx + t * length * math.cos(angle) - (1 - 4 * t * t) * bend * math.sin(angle)
            y = cy + t * length * math.sin(angle) + (1 - 4 * t * t) * bend * math.cos(angle)
            pts.append((int(x), int(y)))
        width = int(rng.integers(4, 7))
        mask = _soft_mask(h, w, lambda m: cv2.polylines(m, [np.int32(pts)], False, 1.0, width, cv2.LINE_AA), 0.8)
        target = 235.0 if rng.random() < 0.5 else 25.0
        f = f * (1 - 0.75 * mask) + target * 0.75 * mask
    elif kind == "stain":
        ax, ay = rng.uniform(22, 45, 2)
        mask = _soft_mask(h, w, lambda m: cv2.ellipse(m, (cx, cy), (int(ax), int(ay)), rng.uniform(0, 180), 0, 360,
                                                       1.0, -1), 6.0)
        tint = np.float32(rng.uniform(0.45, 0.7, 3))
        f = f * (1 - mask) + f * tint * mask
    elif kind == "foreign":
        r = int(rng.uniform(18, 32))
        ox, oy = int(rng.uniform(r, w - r)), int(rng.uniform(r, h - r))
        piece = np.zeros_like(f)
        piece[cy - r:cy + r, cx - r:cx + r] = other[oy - r:oy + r, ox - r:ox + r]
        mask = _soft_mask(h, w, lambda m: cv2.circle(m, (cx, cy), r, 1.0, -1), 2.0)
        f = f * (1 - mask) + piece * mask
    elif kind == "texture":
        # The surface's own texture, coarser: the neighbourhood enlarged 2.5 times.
        r = int(rng.uniform(40, 60))
        big = cv2.resize(img, None, fx=2.5, fy=2.5, interpolation=cv2.INTER_LINEAR).astype(np.float32)
        piece = np.zeros_like(f)
        bx, by = int(cx * 2.5), int(cy * 2.5)
        piece[cy - r:cy + r, cx - r:cx + r] = big[by - r:by + r, bx - r:bx + r]
        mask = _soft_mask(h, w, lambda m: cv2.circle(m, (cx, cy), r, 1.0, -1), 4.0)
        f = f * (1 - mask) + piece * mask
    else:
        raise ValueError(f"unknown defect {kind!r}")
    return np.clip(f, 0, 255).astype(np.uint8), mask
