"""The run engine: camera -> bounded frame queue -> inspection workers -> journal and sinks in order.

Threads, each with one job:

- acquisition: grabs frames and puts them in the frame queue. A camera that delivers at its own
  pace (``Camera.realtime``) never waits: when the queue is full the oldest waiting frame is
  dropped and counted. A source that waits to be read (a folder, the free-running synthetic
  product) waits for room instead, so it loses nothing. A lost camera is closed and opened again
  with growing back-off; a camera that delivers nothing for ``stall_after_s`` is reported stalled.
- ``workers`` inspection threads: take the next frame (its sequence number is given as it leaves the
  queue, so numbers are gapless), run the module's ``inspect``, and complete the result with
  ``inspected_at``, ``frame_id``, ``elapsed_ms`` and ``roi``. An exception becomes an ERROR result;
  a frame taken from the queue always yields a result.
- dispatcher: hands results on in sequence order: journal first (its record is what every other
  sink and the live event stream receive), then ``put`` on the other sinks, then ``events``.
- monitor: stall detection, the heartbeat (beating while frames flow), and ``update_state`` on the
  sinks about once a second.

Stop (``request_stop``): grabbing stops, every frame already grabbed is inspected and journaled, the
sinks are flushed and closed, the heartbeat stops and the camera is closed; then ``wait`` returns.
"""

from __future__ import annotations

import collections
import importlib
import logging
import math
import threading
import time
from typing import Any, Callable

from tavro.line.cameras.base import Camera, CameraLost, EndOfStream, Frame, make_camera
from tavro.line.config import LineConfig
from tavro.line.events import Broadcaster, ResultEvent

log = logging.getLogger("tavro.line")

GRAB_TIMEOUT_S = 0.5
BACKOFF_FIRST_S = 0.5
BACKOFF_MAX_S = 30.0
STATE_EVERY_S = 1.0
FLUSH_TIMEOUT_S = 10.0
# Inspection modules whose image module tells where each shot sat (``last_registration``).
POSITION_READERS = {"presence": "tavro.inspection.modules.presence.detector"}


def inspector_class(name: str) -> type:
    """The inspection module registered as ``name`` (its package is imported when needed)."""
    from tavro.inspection import registry

    try:
        return registry.get(name)
    except KeyError:
        pass
    candidates = ["tavro.inspection.modules.presence.inspector"]
    if isinstance(name, str) and name.isidentifier():
        candidates.insert(0, f"tavro.inspection.modules.{name}.inspector")
    for modname in candidates:
        try:
            importlib.import_module(modname)
        except ImportError:
            continue
    try:
        return registry.get(name)
    except KeyError:
        raise LookupError(f"unknown inspection module {name!r}; available: {', '.join(registry.names()) or 'none'}") from None


class FrameQueue:
    """Bounded queue of grabbed frames; numbers frames in the order they leave it."""

    def __init__(self, capacity: int, on_drop: Callable[[], None]) -> None:
        self.capacity = max(1, int(capacity))
        self._items: collections.deque[Frame] = collections.deque()
        self._cond = threading.Condition()
        self._closed = False
        self._next_seq = 1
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
            while not self._items and not self._closed:
                self._cond.wait()
            if not self._items:
                return None
            frame = self._items.popleft()
            seq = self._next_seq
            self._next_seq += 1
            self._cond.notify_all()
            return seq, frame

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def depth(self) -> int:
        with self._cond:
            return len(self._items)


class _Counts:
    """Counters of one minute of the last hour."""

    __slots__ = ("minute", "frames", "ok", "ng", "error", "dropped")

    def __init__(self, minute: int) -> None:
        self.minute = minute
        self.frames = self.ok = self.ng = self.error = self.dropped = 0


class Engine:
    """One line: ``start``, then ``wait`` (or ``run`` for both); ``request_stop`` from anywhere."""

    def __init__(self, config: LineConfig, *, camera: Camera | None = None, inspector: Any = None,
                 model_state: Any = None, max_frames: int | None = None, sinks: list | None = None) -> None:
        from tavro.line.sinks import make_sink
        from tavro.line.sinks.journal import JournalSink
        from tavro.line.store import ProductNotTaught, ProductStore, teach_hint

        self.config = config
        self.root = config.root
        if model_state is None:
            try:
                model_state = ProductStore(self.root).load(config.product)
            except ProductNotTaught as exc:
                raise ProductNotTaught(f"{exc}; teach it first: {teach_hint(config.product, config.path)}") from None
        self.model_state = model_state
        self.inspector = inspector if inspector is not None else inspector_class(config.module)()
        self.camera = camera if camera is not None else make_camera(config.camera)
        self.max_frames = max_frames
        if sinks is None:
            sinks = []
            for options in config.sinks:
                if options.get("type") == "journal":
                    sinks.append(JournalSink(options, product=config.product, line=config.name, root=self.root))
                else:
                    sinks.append(make_sink(options, product=config.product, line=config.name))
        if not sinks or not isinstance(sinks[0], JournalSink):
            sinks.insert(0, JournalSink({"type": "journal"}, product=config.product, line=config.name, root=self.root))
        self.journal: JournalSink = sinks[0]
        self.sinks = sinks
        self.events = Broadcaster()

        self._queue = FrameQueue(config.queue, self._count_drop)
        self._stop = threading.Event()
        self._done = threading.Event()
        self._running = False
        self._started_at: float | None = None
        self._threads: list[threading.Thread] = []
        self._workers: list[threading.Thread] = []
        self._lock = threading.Lock()  # the counters below
        self._grabbed = 0
        self._frames = self._ok = self._ng = self._error = self._dropped = 0
        self._latencies: collections.deque[float] = collections.deque(maxlen=4096)
        self._recent: collections.deque[float] = collections.deque(maxlen=4096)  # dispatch times
        self._hour: collections.deque[_Counts] = collections.deque()
        self._camera_state = "closed"
        self._losses = 0
        self._last_frame_at: float | None = None  # wall clock
        self._last_frame_mono: float | None = None
        self._ready: dict[int, tuple[Any, Frame]] = {}
        self._ready_cond = threading.Condition()
        self._workers_left = 0
        self._heartbeat: Any = None
        self._beats = 0
        self._inspect_overlay = self._accepts_overlay(self.inspector)
        self.error: BaseException | None = None

    # -- public ---------------------------------------------------------------------------------
    def start(self) -> None:
        """Opens the camera and starts every thread; raises (and starts nothing) if the camera fails."""
        from tavro.runtime.heartbeat import Heartbeat

        if self._running or self._done.is_set() or self._threads:
            raise RuntimeError("an engine runs once; make a new one")
        self.camera.open()
        started: list[Any] = []
        try:
            for sink in self.sinks:
                sink.start()
                started.append(sink)
        except BaseException:
            for sink in started:
                try:
                    sink.close(1.0)
                except Exception as exc:
                    log.error("closing sink %s: %s", sink.name, exc)
            self.camera.close()
            raise
        self._camera_state = "connected"
        self._last_frame_mono = time.monotonic()
        self._started_at = time.time()
        self._running = True
        self._heartbeat = Heartbeat(self.config.heartbeat_s, self._beat)
        self._heartbeat.start()
        self._push_state()
        self._workers_left = self.config.workers
        self._workers = [threading.Thread(target=self._work, name=f"tavro-inspect-{i + 1}", daemon=True)
                         for i in range(self.config.workers)]
        self._threads = [
            threading.Thread(target=self._dispatch, name="tavro-dispatch", daemon=True),
            threading.Thread(target=self._monitor, name="tavro-monitor", daemon=True),
            *self._workers,
            threading.Thread(target=self._acquire, name="tavro-acquire", daemon=True),
        ]
        for t in self._threads:
            t.start()

    def request_stop(self) -> None:
        """Stops grabbing; what was grabbed is still inspected and journaled. Safe from any thread."""
        self._stop.set()

    def wait(self, timeout: float | None = None) -> bool:
        """True once the engine has finished (every grabbed frame journaled, sinks closed)."""
        return self._done.wait(timeout)

    def run(self) -> dict[str, Any]:
        self.start()
        self.wait()
        return self.stats()

    def stop(self, timeout: float | None = None) -> bool:
        self.request_stop()
        return self.wait(timeout)

    def is_running(self) -> bool:
        return self._running

    def stats(self) -> dict[str, Any]:
        now_mono = time.monotonic()
        depth = self._queue.depth()  # not under self._lock: the queue takes it when it drops a frame
        with self._lock:
            # Copies only: the sorting and filtering happen after the lock is let go, so that a
            # page or tool asking often does not hold up the dispatcher's counting.
            lat = list(self._latencies)
            recent = list(self._recent)
            hour_start = int(time.time() // 60) - 59
            last_hour = {"frames": 0, "ok": 0, "ng": 0, "error": 0, "dropped": 0}
            for c in self._hour:
                if c.minute >= hour_start:
                    for k in last_hour:
                        last_hour[k] += getattr(c, k)
            out = {
                "running": self._running,
                "product": self.config.product,
                "line": self.config.name,
                "module": self.config.module,
                "started_at": self._started_at,
                "frames": self._frames, "ok": self._ok, "ng": self._ng, "error": self._error,
                "dropped": self._dropped, "grabbed": self._grabbed,
                "fps": 0.0,
                "latency_ms": None,
                "last_hour": last_hour,
                "queue": {"depth": depth, "capacity": self._queue.capacity},
                "camera": {
                    "driver": self.camera.driver, "description": self._describe_camera(),
                    "state": self._camera_state, "losses": self._losses, "last_frame_at": self._last_frame_at,
                },
            }
        lat.sort()
        out["latency_ms"] = {"p50": _percentile(lat, 50), "p99": _percentile(lat, 99)}
        recent = [t for t in recent if now_mono - t <= 5.0]
        fps = (len(recent) - 1) / (recent[-1] - recent[0]) if len(recent) >= 2 and recent[-1] > recent[0] else 0.0
        out["fps"] = round(fps, 3)
        hb = self._heartbeat
        out["heartbeat"] = {
            "alive": bool(hb is not None and hb.is_alive()),
            "last_beat": (hb.last_beat or None) if hb is not None else None,
            "beats": self._beats,
        }
        out["sinks"] = [self._health(s) for s in self.sinks]
        return out

    # -- the threads ----------------------------------------------------------------------------
    def _acquire(self) -> None:
        backoff = BACKOFF_FIRST_S
        try:
            while not self._stop.is_set():
                if self.max_frames is not None and self._grabbed >= self.max_frames:
                    break
                if self._camera_state == "lost":
                    if self._reopen():
                        backoff = BACKOFF_FIRST_S
                    else:
                        self._stop.wait(backoff)
                        backoff = min(backoff * 2, BACKOFF_MAX_S)
                    continue
                try:
                    frame = self.camera.grab(GRAB_TIMEOUT_S)
                except EndOfStream:
                    log.info("camera: end of the source after %d frames", self._grabbed)
                    break
                except Exception as exc:  # CameraLost, or anything a driver raises
                    self._lose(exc)
                    continue
                if frame is None:
                    continue
                with self._lock:
                    self._grabbed += 1
                    self._last_frame_at = time.time()
                    self._last_frame_mono = frame.grabbed_at
                    if self._camera_state == "stalled":
                        log.info("camera: frames flow again")
                        self._camera_state = "connected"
                self._queue.put(frame, wait=not self.camera.realtime)
                if not self.camera.realtime:  # time spent waiting for room is not a stall
                    with self._lock:
                        self._last_frame_mono = time.monotonic()
        except BaseException as exc:  # never leave grabbed frames behind
            self.error = exc
            log.exception("acquisition failed")
        finally:
            self._finish()

    def _lose(self, exc: BaseException) -> None:
        with self._lock:
            self._losses += 1
            self._camera_state = "lost"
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
            self._camera_state = "connected"
            self._last_frame_mono = time.monotonic()
        log.warning("camera reopened: %s", self._describe_camera())
        return True

    def _work(self) -> None:
        try:
            while True:
                item = self._queue.get()
                if item is None:
                    return
                seq, frame = item
                try:
                    result = self._inspect(frame)
                except BaseException as exc:  # a frame taken always yields a result
                    from tavro.schemas.common import InspectionResult

                    result = InspectionResult.error(self.config.module, f"{type(exc).__name__}: {exc}")
                    result.frame_id = frame.frame_id
                with self._ready_cond:
                    self._ready[seq] = (result, frame)
                    self._ready_cond.notify_all()
        finally:
            with self._ready_cond:
                self._workers_left -= 1
                self._ready_cond.notify_all()

    def _inspect(self, frame: Frame) -> Any:
        from tavro.schemas.common import InspectionResult, Verdict

        image = frame.image
        roi = self.config.roi
        view = image[roi["y"]:roi["y"] + roi["h"], roi["x"]:roi["x"] + roi["w"]] if roi else image
        t0 = time.perf_counter()
        try:
            if self._inspect_overlay:
                # The heat-map is only kept for NG results: render it only for them.
                result = self.inspector.inspect(view, self.model_state, with_overlay=False)
                if result.verdict == Verdict.NG:
                    result = self.inspector.inspect(view, self.model_state, with_overlay=True)
            else:
                result = self.inspector.inspect(view, self.model_state)
        except Exception as exc:
            result = InspectionResult.error(self.config.module, f"{type(exc).__name__}: {exc}")
        else:
            self._add_position(result)
        elapsed_ms = (time.perf_counter() - t0) * 1000.0
        result.inspected_at = time.time()
        result.frame_id = frame.frame_id
        result.elapsed_ms = elapsed_ms
        h, w = image.shape[:2]
        result.roi = dict(roi) if roi else {"x": 0, "y": 0, "w": int(w), "h": int(h)}
        return result

    def _add_position(self, result: Any) -> None:
        """Put where the shot sat against the taught ones into the result's details ("position").

        Modules that align each shot before comparing keep that position per thread; reporting
        it lets the operator see a fixture drifting long before parts are rejected.
        """
        modname = POSITION_READERS.get(self.config.module)
        if modname is None:
            return
        try:
            position = getattr(importlib.import_module(modname), "last_registration")()
        except Exception:  # a side benefit: never a reason to lose the result
            return
        details = getattr(result, "details", None)
        if position and isinstance(details, dict):
            details["position"] = position

    def _dispatch(self) -> None:
        next_seq = 1
        others = self.sinks[1:]
        while True:
            with self._ready_cond:
                while next_seq not in self._ready and (self._workers_left > 0 or self._ready):
                    self._ready_cond.wait()
                item = self._ready.pop(next_seq, None)
                if item is None:
                    return  # workers done and nothing left
            result, frame = item
            record = self.journal.write(result, frame.image)
            done = time.monotonic()
            latency = (done - frame.grabbed_at) * 1000.0
            self._count_result(result.verdict.value, latency, done)
            event = ResultEvent(seq=next_seq, product=self.config.product, line=self.config.name,
                                record=record, result=result, latency_ms=latency)
            for sink in others:
                try:
                    sink.put(event)
                except Exception as exc:
                    log.error("sink %s refused a result: %s", getattr(sink, "name", sink), exc)
            self.events.publish(event)
            next_seq += 1

    def _monitor(self) -> None:
        last_state = time.monotonic()
        while not self._stop.wait(0.25):
            now = time.monotonic()
            with self._lock:
                state = self._camera_state
                quiet = now - (self._last_frame_mono or now)
                if state == "connected" and quiet > self.config.stall_after_s:
                    self._camera_state = state = "stalled"
                    log.warning("camera stalled: no frame for %.1f s", quiet)
            hb = self._heartbeat
            if state == "connected":
                hb.start()  # no-op while it beats
            else:
                hb.stop()
            if now - last_state >= STATE_EVERY_S:
                last_state = now
                self._push_state()

    def _finish(self) -> None:
        self._stop.set()
        self._queue.close()
        for t in self._workers:
            t.join()
        for t in self._threads:
            if t.name == "tavro-dispatch":
                t.join()
        for sink in self.sinks[1:]:
            try:
                if not sink.flush(FLUSH_TIMEOUT_S):
                    log.warning("sink %s did not deliver everything within %.0f s", sink.name, FLUSH_TIMEOUT_S)
            except Exception as exc:
                log.error("flushing sink %s: %s", sink.name, exc)
        for t in self._threads:
            if t.name == "tavro-monitor":
                t.join()
        if self._heartbeat is not None:
            self._heartbeat.stop()
        try:
            self.camera.close()
        except Exception as exc:
            log.warning("closing the camera: %s", exc)
        with self._lock:
            self._camera_state = "closed"
            self._running = False
        self._push_state()
        for sink in self.sinks:
            try:
                sink.close(FLUSH_TIMEOUT_S)
            except Exception as exc:
                log.error("closing sink %s: %s", sink.name, exc)
        self.events.close()
        self._done.set()

    # -- helpers --------------------------------------------------------------------------------
    def _beat(self, _ts: float) -> None:
        self._beats += 1

    def _count_drop(self) -> None:  # called by the queue under its own lock: take no other lock first
        with self._lock:
            self._dropped += 1
            self._bucket().dropped += 1

    def _bucket(self) -> _Counts:
        minute = int(time.time() // 60)
        if not self._hour or self._hour[-1].minute != minute:
            self._hour.append(_Counts(minute))
            while self._hour and self._hour[0].minute < minute - 59:
                self._hour.popleft()
        return self._hour[-1]

    def _count_result(self, verdict: str, latency_ms: float, when: float) -> None:
        with self._lock:
            self._frames += 1
            bucket = self._bucket()
            bucket.frames += 1
            if verdict == "OK":
                self._ok += 1
                bucket.ok += 1
            elif verdict == "NG":
                self._ng += 1
                bucket.ng += 1
            else:
                self._error += 1
                bucket.error += 1
            self._latencies.append(latency_ms)
            self._recent.append(when)

    def _push_state(self) -> None:
        stats = self.stats()
        for sink in self.sinks:
            try:
                sink.update_state(stats)
            except Exception as exc:
                log.error("sink %s refused the state: %s", getattr(sink, "name", sink), exc)

    def _describe_camera(self) -> str:
        try:
            return self.camera.describe()
        except Exception as exc:
            return f"{self.camera.driver} ({exc})"

    @staticmethod
    def _health(sink: Any) -> dict[str, Any]:
        try:
            return sink.health()
        except Exception as exc:
            return {"type": getattr(sink, "type", "?"), "name": getattr(sink, "name", "?"), "connected": False,
                    "queued": 0, "delivered": 0, "dropped": 0, "last_error": f"{type(exc).__name__}: {exc}"}

    @staticmethod
    def _accepts_overlay(inspector: Any) -> bool:
        import inspect

        try:
            return "with_overlay" in inspect.signature(inspector.inspect).parameters
        except (TypeError, ValueError):
            return False


def _percentile(values: list[float], q: float) -> float | None:
    """Nearest-rank percentile of sorted ``values``; None when empty."""
    if not values:
        return None
    rank = max(1, math.ceil(q / 100.0 * len(values)))
    return round(values[rank - 1], 3)
