"""Acquisition: the thread that grabs frames from the camera and puts them in the frame queue.

A camera that delivers at its own pace (``Camera.realtime``) never waits: when the queue is full the
oldest waiting frame is dropped and counted. A source that waits to be read (a folder, the
free-running synthetic product) waits for room instead, so it loses nothing. A lost camera is closed
and opened again with growing back-off; a camera that delivers nothing for ``stall_after_s`` is
reported stalled (``check_stall``, called by the monitor).
"""

from __future__ import annotations

import collections
import logging
import os
import threading
import time
from typing import Any, Callable

from tavro.io.camera.base import Camera, CameraLost, EndOfStream, Frame
from tavro.line.backoff import Backoff

log = logging.getLogger("tavro.line")

GRAB_TIMEOUT_S = 0.5
BACKOFF_FIRST_S = 0.5
BACKOFF_MAX_S = 30.0


class FrameQueue:
    """Bounded queue of grabbed frames; numbers frames in the order they leave it.

    Consumers either wait in ``get`` (threads), or, for one consumer that waits on several things
    at once, take with ``take_nowait`` and wait on ``wake_fd`` after ``arm``: a frame put in or
    the queue closed after ``arm`` makes that descriptor readable."""

    def __init__(self, capacity: int, on_drop: Callable[[], None]) -> None:
        self.capacity = max(1, int(capacity))
        self._items: collections.deque[Frame] = collections.deque()
        self._lock = threading.Lock()
        # One waiter woken per event where one suffices: a frame put in wakes one consumer, a
        # frame taken out wakes the source waiting for room (never every thread of the line).
        self._not_empty = threading.Condition(self._lock)
        self._not_full = threading.Condition(self._lock)
        self._closed = False
        self._next_seq = 1
        self._on_drop = on_drop
        self._refill = self.capacity // 2
        self._wake: tuple[int, int] | None = None  # (read end, write end)
        self._armed = False
        self._armed_over = 0

    def put(self, frame: Frame, wait: bool) -> None:
        with self._lock:
            if wait:
                while len(self._items) >= self.capacity:
                    self._not_full.wait()
            elif len(self._items) >= self.capacity:
                self._items.popleft()
                self._on_drop()
            self._items.append(frame)
            self._not_empty.notify()
            if self._armed and len(self._items) > self._armed_over:
                self._ring()

    def get(self) -> tuple[int, Frame] | None:
        """The next frame and its sequence number; None once closed and empty."""
        with self._lock:
            while not self._items and not self._closed:
                self._not_empty.wait()
            return self._take() if self._items else None

    def take_nowait(self) -> tuple[int, Frame] | None:
        """The next frame and its sequence number if one waits, else None (never waits)."""
        with self._lock:
            return self._take() if self._items else None

    def wake_fd(self) -> int:
        """A descriptor that becomes readable when a frame is put in or the queue is closed after
        ``arm``; read it empty with ``clear_wake``."""
        with self._lock:
            if self._wake is None:
                r, w = os.pipe()
                os.set_blocking(r, False)
                os.set_blocking(w, False)
                self._wake = (r, w)
            return self._wake[0]

    def arm(self, waiting: int = 0) -> bool:
        """Asks for a word on ``wake_fd`` once a frame put in makes more than ``waiting`` frames
        wait (or at the close). False, asking nothing, when more than ``waiting`` wait already or
        the queue is closed: take one instead of waiting."""
        with self._lock:
            if len(self._items) > waiting or self._closed:
                return False
            self._armed = True
            self._armed_over = waiting
            return True

    def clear_wake(self) -> None:
        wake = self._wake
        if wake is not None:
            try:
                while os.read(wake[0], 4096):
                    pass
            except (BlockingIOError, OSError):
                pass

    def _ring(self) -> None:
        self._armed = False
        if self._wake is not None:
            try:
                os.write(self._wake[1], b"\0")
            except (BlockingIOError, OSError):  # full: a word waits already
                pass

    def _take(self) -> tuple[int, Frame]:
        frame = self._items.popleft()
        seq = self._next_seq
        self._next_seq += 1
        # A source waiting for room is woken once half the queue is free, not at every frame
        # taken: it then puts several frames for one wake-up, and the queue never runs dry.
        if len(self._items) <= self._refill:
            self._not_full.notify()
        return seq, frame

    def closed(self) -> bool:
        """True once closed (frames may still wait)."""
        with self._lock:
            return self._closed

    def finished(self) -> bool:
        """True once closed and empty: no frame will come any more."""
        with self._lock:
            return self._closed and not self._items

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._not_empty.notify_all()
            self._not_full.notify_all()
            self._ring()

    def release(self) -> None:
        """Closes the wake descriptor, once nobody waits on it any more."""
        with self._lock:
            wake, self._wake = self._wake, None
        if wake is not None:
            for fd in wake:
                os.close(fd)

    def depth(self) -> int:
        with self._lock:
            return len(self._items)


class Acquisition:
    """The camera's side of the line: grabbing, losing and reopening, and the camera's state
    ("closed", "connected", "stalled", "lost")."""

    def __init__(self, camera: Camera, queue: FrameQueue, max_frames: int | None = None, jobs: Any = None) -> None:
        self.camera = camera
        self.queue = queue
        self.max_frames = max_frames
        self.jobs = jobs  # a JobControl when the controller drives the line: grab only for its jobs
        self._lock = threading.Lock()  # the state below
        self.grabbed = 0
        self.state = "closed"
        self.losses = 0
        self.last_frame_at: float | None = None  # wall clock
        self._last_frame_mono: float | None = None

    def open(self) -> None:
        if self.jobs is not None and hasattr(self.camera, "use_jobs"):
            self.camera.use_jobs()  # its software trigger, where it has one
        self.camera.open()
        with self._lock:
            self.state = "connected"
            self._last_frame_mono = time.monotonic()

    def run(self, stop: threading.Event) -> None:
        """Grabs until ``stop`` is set, ``max_frames`` are grabbed or the source ends."""
        backoff = Backoff(BACKOFF_FIRST_S, BACKOFF_MAX_S)
        jobs = self.jobs
        job: Any = None
        armed = False  # a software trigger was sent and its frame has not come yet
        while not stop.is_set():
            if self.max_frames is not None and self.grabbed >= self.max_frames:
                break
            if self.state == "lost":
                if self._reopen():
                    backoff.reset()
                    armed = False
                elif jobs is None:
                    stop.wait(backoff.next())
                else:  # jobs past their deadline still end meanwhile
                    until = time.monotonic() + backoff.next()
                    while not stop.is_set() and time.monotonic() < until:
                        jobs.expire()
                        stop.wait(0.05)
                continue
            if jobs is not None:
                wanted = jobs.wait_for_demand(stop, GRAB_TIMEOUT_S)
                if wanted is None:
                    self._idle()
                    continue
                if wanted is not job:
                    job, armed = wanted, False
            try:
                trigger = getattr(self.camera, "software_trigger", None) if job is not None else None
                if trigger is not None and not armed:
                    trigger()
                    armed = True
                frame = self.camera.grab(GRAB_TIMEOUT_S if job is None else min(GRAB_TIMEOUT_S, jobs.remaining(job)))
            except EndOfStream:
                log.info("camera: end of the source after %d frames", self.grabbed)
                break
            except Exception as exc:  # CameraLost, or anything a driver raises
                self._lose(exc)
                continue
            if frame is None:
                continue
            armed = False
            with self._lock:
                self.grabbed += 1
                self.last_frame_at = time.time()
                self._last_frame_mono = frame.grabbed_at
                if self.state == "stalled":
                    log.info("camera: frames flow again")
                    self.state = "connected"
            if job is not None and not jobs.claim(job, frame):
                continue  # a frame no job asked for (it came before the start, or after the end)
            self.queue.put(frame, wait=not self.camera.realtime)
            if not self.camera.realtime:  # time spent waiting for room is not a stall
                with self._lock:
                    self._last_frame_mono = time.monotonic()

    def _idle(self) -> None:
        """No job wants a frame: a quiet camera is not stalled."""
        with self._lock:
            self._last_frame_mono = time.monotonic()
            if self.state == "stalled":
                self.state = "connected"

    def check_stall(self, stall_after_s: float) -> str:
        """The camera's state, marked "stalled" once a connected camera was quiet for too long."""
        now = time.monotonic()
        with self._lock:
            quiet = now - (self._last_frame_mono or now)
            if self.state == "connected" and quiet > stall_after_s:
                self.state = "stalled"
                log.warning("camera stalled: no frame for %.1f s", quiet)
            return self.state

    def close(self) -> None:
        try:
            self.camera.close()
        except Exception as exc:
            log.warning("closing the camera: %s", exc)
        with self._lock:
            self.state = "closed"

    def describe(self) -> str:
        try:
            return self.camera.describe()
        except Exception as exc:
            return f"{self.camera.driver} ({exc})"

    def stats(self) -> dict[str, Any]:
        """The camera's part of the engine's statistics."""
        with self._lock:
            state, losses, last = self.state, self.losses, self.last_frame_at
        return {"driver": self.camera.driver, "description": self.describe(), "state": state,
                "losses": losses, "last_frame_at": last}

    def _lose(self, exc: BaseException) -> None:
        with self._lock:
            self.losses += 1
            self.state = "lost"
        kind = "lost" if isinstance(exc, CameraLost) else "failed"
        log.warning("camera %s (%s: %s); reopening with back-off", kind, type(exc).__name__, exc)
        try:
            self.camera.close()
        except Exception as close_exc:
            log.debug("closing the lost camera: %s", close_exc)

    def _reopen(self) -> bool:
        try:
            self.camera.open()
        except Exception as exc:
            log.warning("camera still unavailable: %s", exc)
            try:
                self.camera.close()
            except Exception:
                pass
            return False
        with self._lock:
            self.state = "connected"
            self._last_frame_mono = time.monotonic()
        log.warning("camera reopened: %s", self.describe())
        return True
