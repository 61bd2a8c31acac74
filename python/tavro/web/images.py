"""The stored images of the journal as the page shows them: whole, or as small gallery tiles with the
fault marked.

A tile is the NG image reduced to ``TILE_SIDE`` pixels, with a box around the hottest region of its
heat-map: at tile size every board looks alike, the box shows where this one differs. The heat-map
is the picture the inspection module drew over the inspected view (the image as journaled, cropped
to the region of interest), so its coordinates, taken relative to its size, fall on the same place of
the image; an alignment of a few pixels does not matter at tile size. Tiles are made once and kept
in a small cache keyed by the files' identity (device, inode, size, change time), so a redrawn
gallery costs no decoding.
"""

from __future__ import annotations

import hashlib
import os
import stat
import threading
from collections import OrderedDict
from typing import Any

import cv2
import numpy as np

# Stored images the journal writes; nothing else of the log folder is served.
IMAGE_SUFFIXES = (".jpg",)
# Longest side of a gallery tile, in pixels (the page shows tiles about 150 px wide: twice that for
# high-density screens).
TILE_SIDE = 320
TILE_QUALITY = 80
# Tiles kept in memory (each about 10-20 KB).
TILE_CACHE = 512
# Colour of the box that marks the fault on a tile (BGR), and the edge it is drawn with.
MARK_COLOUR = (0, 0, 255)
MARK_EDGE = (255, 255, 255)


class Entry:
    """One stored file read whole from one open file: its bytes and the identity of that file."""

    def __init__(self, data: bytes, st: os.stat_result):
        self.data = data
        self.tag = f"{st.st_dev:x}-{st.st_ino:x}-{st.st_size:x}-{st.st_mtime_ns:x}"
        self.mtime = st.st_mtime


def read_entry(journal: Any, product_id: str, filename: str) -> Entry | None:
    """The stored image ``filename`` of the product, or None.

    Only a regular file that is an entry of the log folder itself is read: the name is opened in
    that folder without following a symbolic link, and the answer is read from that one open file,
    so an image that a concurrent deletion removes is either read whole or not found, never half.
    """
    found = journal.image_path(product_id, filename)
    if found is None or not found.name.lower().endswith(IMAGE_SUFFIXES):
        return None
    try:
        folder = os.open(found.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            # Non-blocking, so that a FIFO under an image's name cannot hold the worker.
            fd = os.open(found.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
        finally:
            os.close(folder)
        with open(fd, "rb") as image:
            st = os.fstat(image.fileno())
            if stat.S_ISREG(st.st_mode):
                return Entry(image.read(), st)
    except OSError:  # gone, a link (ELOOP), or unreadable
        pass
    return None


def hot_region(heatmap: np.ndarray) -> tuple[float, float, float, float] | None:
    """The hottest region of a heat-map as (x, y, w, h) in fractions of its size, or None when it has
    no clear hot spot.

    The heat-map tints cool places blue and hot ones red, so the heat of a pixel is how much redder
    than blue it is. The frame and the labels the module draws along the edges are left out, and the
    heat is smoothed so that thin strokes (text) do not count; the region is the blob around the
    hottest point where the heat stays above half of its peak.
    """
    if heatmap is None or heatmap.ndim != 3 or heatmap.shape[2] < 3:
        return None
    h, w = heatmap.shape[:2]
    if h < 16 or w < 16:
        return None
    b, _, r = cv2.split(heatmap[:, :, :3].astype(np.int16))
    heat = np.clip(r - b, 0, 255).astype(np.float32)
    # The verdict frame and the labels sit along the edges (the score on a filled box in the
    # verdict's colour at the top): keep them out.
    mx, my = max(2, w // 20), max(2, h // 8)
    heat[:my, :] = 0
    heat[h - my:, :] = 0
    heat[:, :mx] = 0
    heat[:, w - mx:] = 0
    heat = cv2.GaussianBlur(heat, (0, 0), max(2.0, min(w, h) / 40))
    _, peak, _, (px, py) = cv2.minMaxLoc(heat)
    if peak < 40:  # no region clearly hotter than the rest
        return None
    mask = (heat >= peak * 0.5).astype(np.uint8)
    _, labels, boxes, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
    x, y, bw, bh, _ = boxes[labels[py, px]]
    if bw * bh > 0.6 * w * h:  # the whole picture is "hot": nothing to point at
        return None
    return x / w, y / h, bw / w, bh / h


def make_tile(image_data: bytes, heatmap_data: bytes | None) -> bytes | None:
    """A small JPEG of the image with the heat-map's hottest region boxed; None if it cannot be read."""
    image = cv2.imdecode(np.frombuffer(image_data, np.uint8), cv2.IMREAD_COLOR)
    if image is None:
        return None
    h, w = image.shape[:2]
    scale = min(1.0, TILE_SIDE / max(h, w))
    if scale < 1.0:
        image = cv2.resize(image, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=cv2.INTER_AREA)
    h, w = image.shape[:2]
    if heatmap_data:
        heat = cv2.imdecode(np.frombuffer(heatmap_data, np.uint8), cv2.IMREAD_COLOR)
        region = hot_region(heat) if heat is not None else None
        if region is not None:
            fx, fy, fw, fh = region
            pad = max(3, min(w, h) // 40)
            x0, y0 = max(0, int(fx * w) - pad), max(0, int(fy * h) - pad)
            x1, y1 = min(w - 1, int((fx + fw) * w) + pad), min(h - 1, int((fy + fh) * h) + pad)
            edge = max(2, min(w, h) // 60)
            cv2.rectangle(image, (x0, y0), (x1, y1), MARK_EDGE, edge + 2, cv2.LINE_AA)
            cv2.rectangle(image, (x0, y0), (x1, y1), MARK_COLOUR, edge, cv2.LINE_AA)
    ok, encoded = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, TILE_QUALITY])
    return encoded.tobytes() if ok else None


class TileCache:
    """Tiles made so far, newest use last; at most ``size`` of them."""

    def __init__(self, size: int = TILE_CACHE):
        self._size = size
        self._lock = threading.Lock()
        self._tiles: OrderedDict[tuple[str, ...], bytes] = OrderedDict()

    def tile(self, product_id: str, image: Entry, heatmap: Entry | None) -> tuple[bytes, str] | None:
        """The tile of ``image`` (marked from ``heatmap``) and its entity tag; None if undecodable."""
        key = (product_id, image.tag, heatmap.tag if heatmap is not None else "")
        etag = '"' + hashlib.sha1("|".join(key).encode("utf-8", "surrogateescape")).hexdigest()[:20] + '"'
        with self._lock:
            data = self._tiles.get(key)
            if data is not None:
                self._tiles.move_to_end(key)
                return data, etag
        data = make_tile(image.data, heatmap.data if heatmap is not None else None)
        if data is None:
            return None
        with self._lock:
            self._tiles[key] = data
            while len(self._tiles) > self._size:
                self._tiles.popitem(last=False)
        return data, etag


def etag_of(entry: Entry) -> str:
    return f'"{entry.tag}"'


__all__ = ["Entry", "IMAGE_SUFFIXES", "TileCache", "etag_of", "hot_region", "make_tile", "read_entry"]
