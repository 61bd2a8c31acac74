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
    """Bounded queue of grabbed frames; numbers frames in the order they leave it."""

    def __init__(self, capacity: int, on_drop: Callable[[], None]) -> None:
        self.capacity = max(1, int(capacity))
        self._items: collections.deque[Frame] = collections.deque()
        self._cond = threading.Condition()
        self._closed = False
        self._next_seq = 1
        self._idle = 0  # workers waiting in get()
        self._on_drop = on_drop

    def put(self, frame: Frame, wait: bool) -> None:
        with self._cond:
            if wait:
                while len(self._items) >= self.capacity:
                    self._cond.wait()
            elif len(self._items) >= self.capacity:
                self._items.popleft()
                self._on_drop()
            self._items.append(frame)
            self._cond.notify_all()

    def get(self) -> tuple[int, Frame] | None:
        """The next frame and its sequence number; None once closed and empty."""
        with self._cond:
            self._idle += 1
            try:
                while not self._items and not self._closed:
                    self._cond.wait()
            finally:
                self._idle -= 1
            return self._take() if self._items else None

    def get_nowait(self) -> tuple[int, Frame] | None:
        """The next frame and its sequence number, for a worker that has one already: only when
        more frames wait than there are workers waiting for one (an idle worker takes it first).
        None otherwise."""
        with self._cond:
            return self._take() if len(self._items) > self._idle else None

    def _take(self) -> tuple[int, Frame]:
        frame = self._items.popleft()
        seq = self._next_seq
        self._next_seq += 1
        self._cond.notify_all()
        return seq, frame

    def finished(self) -> bool:
        """True once closed and empty: no frame will come any more."""
        with self._cond:
            return self._closed and not self._items

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def depth(self) -> int:
        with self._cond:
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
