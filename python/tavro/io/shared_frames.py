"""Frame images in memory that the line's worker processes map too, so a frame reaches a worker
as a few numbers (where it lies) instead of a copy of its pixels.

A segment is an anonymous memory file (``memfd``) of this process, mapped here; a worker opens it
through ``/proc/<pid>/fd/<fd>`` the first time a frame in it arrives and keeps the mapping until it
is told the segment is gone. Two kinds of users:

- a source whose images are made once and shown many times (the synthetic camera's shots) makes
  them with ``shared_empty`` / ``shared_copy``: its frames are then passed without any copy;
- any other frame is copied into a slot of a ``SlotRing`` as it is handed to a worker, and the slot
  is given back when its result has come back.

``where(image)`` tells whether an array lies in a segment of this process, and where.
"""

from __future__ import annotations

import itertools
import mmap
import os
import threading
import weakref
from typing import Any, NamedTuple

import numpy as np

_lock = threading.Lock()
_serials = itertools.count(1)
# serial -> (start address, size, descriptor) of the live segments; no reference to the mapping,
# which lives as long as the arrays over it
_live: dict[int, tuple[int, int, int]] = {}
# Called with the serial of each segment that goes away (the worker pools, to tell their workers).
_on_gone: "weakref.WeakSet[Any]" = weakref.WeakSet()


class Place(NamedTuple):
    """Where an image lies: in segment ``serial`` (``fd`` of process ``pid``, ``size`` bytes), at
    ``offset``, with this shape, dtype and strides."""

    pid: int
    fd: int
    serial: int
    size: int
    offset: int
    shape: tuple[int, ...]
    dtype: str
    strides: tuple[int, ...]


class Segment:
    """One memory file mapped in this process. Closed when ``close`` is called and, at the latest,
    when the last array over it is gone."""

    def __init__(self, size: int, name: str = "tavro-frames") -> None:
        size = max(int(size), 1)
        fd = os.memfd_create(name, os.MFD_CLOEXEC)
        try:
            os.ftruncate(fd, size)
            self.map = mmap.mmap(fd, size)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        self.size = size
        self.serial = next(_serials)
        self.address = np.frombuffer(self.map, dtype=np.uint8, count=1).__array_interface__["data"][0]
        with _lock:
            _live[self.serial] = (self.address, size, fd)
        # The descriptor and the mapping live as long as some array over the map does.
        weakref.finalize(self.map, _forget, self.serial, fd)

    def array(self, shape: tuple[int, ...], dtype: Any = np.uint8, offset: int = 0) -> np.ndarray:
        return np.ndarray(shape, dtype=dtype, buffer=self.map, offset=offset)

    def close(self) -> None:
        """Forgets the segment; its memory goes once no array uses it any more."""
        with _lock:
            _live.pop(self.serial, None)
        _announce_gone(self.serial)


def _forget(serial: int, fd: int) -> None:
    with _lock:
        known = _live.pop(serial, None)
    try:
        os.close(fd)
    except OSError:
        pass
    if known is not None:
        _announce_gone(serial)


def _announce_gone(serial: int) -> None:
    for listener in list(_on_gone):
        try:
            listener.segment_gone(serial)
        except Exception:
            pass


def watch_segments(listener: Any) -> None:
    """``listener.segment_gone(serial)`` is called for each segment that goes away."""
    _on_gone.add(listener)


def shared_empty(shape: tuple[int, ...], dtype: Any = np.uint8) -> np.ndarray:
    """A new array in a segment of its own."""
    dtype = np.dtype(dtype)
    size = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    return Segment(size).array(tuple(shape), dtype)


def shared_copy(image: np.ndarray) -> np.ndarray:
    """``image`` copied into a segment of its own (C order)."""
    out = shared_empty(image.shape, image.dtype)
    np.copyto(out, image)
    return out


class FramePool:
    """``count`` frame buffers of ``slot_bytes`` each in one segment, for a camera that copies
    each frame out of its driver's buffer anyway: copied into one of these, the frame reaches the
    workers without another copy. ``array`` hands a buffer out; it comes back by itself once the
    last array over it is gone. The buffer used last is handed out first, so a line that needs few
    keeps few in memory."""

    def __init__(self, count: int, slot_bytes: int) -> None:
        self.count = max(1, int(count))
        self.slot_bytes = max(64, -(-int(slot_bytes) // 64) * 64)
        self.segment = Segment(self.count * self.slot_bytes, "tavro-camera")
        self._free = list(range(self.count - 1, -1, -1))
        self._lock = threading.Lock()

    def array(self, shape: tuple[int, ...], dtype: Any = np.uint8) -> np.ndarray | None:
        """An array of ``shape`` in a free buffer, None when it does not fit or none is free."""
        dtype = np.dtype(dtype)
        if int(np.prod(shape, dtype=np.int64)) * dtype.itemsize > self.slot_bytes:
            return None
        with self._lock:
            if not self._free:
                return None
            slot = self._free.pop()
        out = self.segment.array(tuple(shape), dtype, slot * self.slot_bytes)
        weakref.finalize(out, self._release, slot)
        return out

    def _release(self, slot: int) -> None:
        with self._lock:
            self._free.append(slot)

    def free(self) -> int:
        with self._lock:
            return len(self._free)


#: Memory the camera frame buffers of one frame size may take (at least ``FRAME_BUFFERS_MIN`` of
#: them, at most ``FRAME_BUFFERS_MAX``): enough for a full frame queue and the frames the workers
#: have; beyond that a frame is copied once more as it is handed to a worker.
FRAME_BUFFERS_BYTES = 256 * 1024 * 1024
FRAME_BUFFERS_MIN = 8
FRAME_BUFFERS_MAX = 48
_pool: FramePool | None = None
_pool_lock = threading.Lock()


def frame_buffer(shape: tuple[int, ...], dtype: Any = np.uint8) -> np.ndarray:
    """An empty array for a camera's next frame: in shared memory when a buffer is free (see
    ``FramePool``), else in ordinary memory."""
    global _pool
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    with _pool_lock:
        pool = _pool
        if pool is None or pool.slot_bytes < nbytes or pool.slot_bytes > 2 * nbytes + 4096:
            if pool is not None:
                pool.segment.close()  # its buffers still in use stay valid; where() forgets them
            count = min(FRAME_BUFFERS_MAX, max(FRAME_BUFFERS_MIN, FRAME_BUFFERS_BYTES // max(nbytes, 1)))
            try:
                pool = _pool = FramePool(count, nbytes)
            except OSError:  # no shared memory here: ordinary buffers
                pool = None
    out = pool.array(shape, dtype) if pool is not None else None
    return out if out is not None else np.empty(shape, dtype)


# The places of the arrays asked about last (a camera showing the same shots again and again):
# id -> (weak reference to the array, its place)
_known: dict[int, tuple[Any, Place]] = {}
_KNOWN_MAX = 256


def where(image: np.ndarray) -> Place | None:
    """The place of ``image`` when all of it lies in one live segment of this process."""
    known = _known.get(id(image))
    if known is not None and known[0]() is image and known[1].serial in _live:
        return known[1]
    place = _where(image)
    if place is not None:
        if len(_known) >= _KNOWN_MAX:
            _known.clear()
        _known[id(image)] = (weakref.ref(image), place)
    return place


def _where(image: np.ndarray) -> Place | None:
    if not isinstance(image, np.ndarray) or image.size == 0:
        return None
    start = image.__array_interface__["data"][0]
    low, high = start, start + image.itemsize
    for n, s in zip(image.shape, image.strides):
        if s >= 0:
            high += (n - 1) * s
        else:
            low += (n - 1) * s
    with _lock:
        for serial, (address, size, fd) in _live.items():
            if address <= low and high <= address + size:
                return Place(os.getpid(), fd, serial, size, start - address, tuple(image.shape),
                             image.dtype.str, tuple(image.strides))
    return None


class SlotRing:
    """``count`` slots of ``slot_bytes`` each in one segment, for frames that do not lie in one.

    ``put(image)`` waits for a free slot (until ``timeout``; None on time-out), copies the image in
    and returns the slot and the copy; ``release(slot)`` gives it back. A frame larger than a slot
    gets a new, larger ring (the caller makes it; ``fits`` tells)."""

    def __init__(self, count: int, slot_bytes: int) -> None:
        self.count = max(1, int(count))
        self.slot_bytes = max(64, -(-int(slot_bytes) // 64) * 64)
        self.segment = Segment(self.count * self.slot_bytes, "tavro-slots")
        self._free = list(range(self.count))
        self._cond = threading.Condition()

    def fits(self, image: np.ndarray) -> bool:
        return image.nbytes <= self.slot_bytes

    def put(self, image: np.ndarray, timeout: float | None = None) -> tuple[int, np.ndarray] | None:
        with self._cond:
            if not self._cond.wait_for(lambda: self._free, timeout):
                return None
            slot = self._free.pop()
        out = self.segment.array(image.shape, image.dtype, slot * self.slot_bytes)
        np.copyto(out, image)
        return slot, out

    def release(self, slot: int) -> None:
        with self._cond:
            self._free.append(slot)
            self._cond.notify()

    def in_use(self) -> int:
        with self._cond:
            return self.count - len(self._free)

    def close(self) -> None:
        self.segment.close()


class Mappings:
    """The worker's side: the segments of the line's process, mapped on first use."""

    def __init__(self) -> None:
        self._maps: dict[int, mmap.mmap] = {}

    def image(self, place: Place) -> np.ndarray:
        m = self._maps.get(place.serial)
        if m is None:
            fd = os.open(f"/proc/{place.pid}/fd/{place.fd}", os.O_RDONLY)
            try:
                m = mmap.mmap(fd, place.size, prot=mmap.PROT_READ)
            finally:
                os.close(fd)
            self._maps[place.serial] = m
        image = np.ndarray(place.shape, dtype=np.dtype(place.dtype), buffer=m, offset=place.offset,
                           strides=place.strides)
        return image

    def drop(self, serial: int) -> None:
        m = self._maps.pop(serial, None)
        if m is not None:
            try:
                m.close()
            except BufferError:  # an array over it is still about: the mapping goes with it
                pass

    def __len__(self) -> int:
        return len(self._maps)
