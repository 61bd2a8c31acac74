"""The run engine: camera -> bounded frame queue -> inspection workers -> journal and sinks in order.

Each stage lives in a file of its own and owns its thread(s):

- ``acquisition``: grabs frames into the bounded frame queue; reopens a lost camera with back-off.
- ``workers``: ``workers`` inspection threads; a frame taken from the queue always yields a result.
- ``dispatch``: hands results on in sequence order: journal first, then the other sinks, then
  ``events``.
- ``monitor``: stall detection, the heartbeat and the state pushed to the sinks.

This file puts them together, counts results for ``stats``, and stops the line: on
``request_stop`` grabbing stops, every frame already grabbed is inspected and journaled, the sinks
are flushed and closed, the heartbeat stops and the camera is closed; then ``wait`` returns.
"""

from __future__ import annotations

import collections
import gc
import logging
import math
import threading
import time
from pathlib import Path
from typing import Any

import numpy as np

from tavro.inspection import registry
from tavro.io.camera.base import Camera, make_camera
from tavro.line.acquisition import Acquisition, FrameQueue
from tavro.line.config import LineConfig
from tavro.line.dispatch import Dispatcher, InOrder
from tavro.line.events import Broadcaster
from tavro.line.jobs import JobControl, JournalRouter
from tavro.line.lock import ProductLock
from tavro.line.monitor import Monitor, SinkWatch, sink_endpoint
from tavro.line.retention import Retention, RetentionPolicy
from tavro.line.sinks import make_sink
from tavro.line.sinks.journal import JournalSink
from tavro.line.store import ProductNotTaught, ProductStore, check_writable, cut_torn_line, teach_hint
from tavro.line.workers import Inspection, ProcessInspection
from tavro.runtime.heartbeat import Heartbeat

log = logging.getLogger("tavro.line")

FLUSH_TIMEOUT_S = 10.0
SINK_READY_TIMEOUT_S = 30.0


def _nothing() -> None:
    pass


_running_lines = 0
_running_lock = threading.Lock()


def _freeze() -> None:
    """A line starts: everything made so far (modules, the camera's buffers, the sinks) lives as
    long as it, and is kept out of the garbage collector's full passes, which would otherwise walk
    it all every so often and hold every thread of the line for milliseconds."""
    global _running_lines
    with _running_lock:
        if _running_lines == 0:
            gc.freeze()
        _running_lines += 1


def _thaw() -> None:
    """A line ended: once none runs, what was kept out is collected as usual again (a process that
    runs line after line does not keep the garbage of the earlier ones)."""
    global _running_lines
    with _running_lock:
        _running_lines -= 1
        if _running_lines == 0:
            gc.unfreeze()


class SinkNotReady(RuntimeError):
    """A sink could not be started (its server could not listen, its client not run): no line."""


def inspector_class(name: str) -> type:
    """The inspection module registered as ``name`` (its package is imported when needed)."""
    return registry.inspector_class(name)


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
        self.config = config
        self.root = config.root
        if model_state is None:
            try:
                model_state = ProductStore(self.root).load(config.product)
            except ProductNotTaught as exc:
                raise ProductNotTaught(f"{exc}; teach it first: {teach_hint(config.product, config.path)}") from None
        self.model_state = model_state
        # The line's own module runs in worker processes; a module object handed in (a test's, a
        # tool's) is inspected on the engine's threads.
        self._in_processes = inspector is None
        self.inspector = inspector if inspector is not None else inspector_class(config.module)()
        self.camera = camera if camera is not None else make_camera(config.camera)
        self.max_frames = max_frames
        if sinks is None:
            sinks = [JournalSink(options, product=config.product, line=config.name, root=self.root)
                     if options.get("type") == "journal" else make_sink(options, product=config.product, line=config.name)
                     for options in config.sinks]
        # The journal is the record: always there, and first.
        journal = next((s for s in sinks if isinstance(s, JournalSink)), None)
        if journal is None:
            journal = JournalSink({"type": "journal"}, product=config.product, line=config.name, root=self.root)
        self.journal: JournalSink = journal
        self.sinks = [journal, *(s for s in sinks if s is not journal)]
        self.events = Broadcaster()

        self._queue = FrameQueue(config.queue, self._count_drop)
        # Under the controller (control = "plc") frames are grabbed for its jobs only.
        self.jobs: JobControl | None = None
        journal: Any = self.journal
        if getattr(config, "control", "free") == "plc":
            self.jobs = JobControl(root=self.root, module=config.module, product=config.product,
                                   model_state=self.model_state, timeout_s=getattr(config, "job_timeout_s", 2.0),
                                   put=lambda frame: self._queue.put(frame, wait=True))
            self.jobs.fault = self.fault
            journal = self._journals = JournalRouter(self.journal, lambda product: JournalSink(
                dict(self.journal.options), product=product, line=config.name, root=self.root))
            for sink in self.sinks[1:]:
                if hasattr(sink, "attach_jobs"):
                    sink.attach_jobs(self.jobs)
        self._acquisition = Acquisition(self.camera, self._queue, max_frames, jobs=self.jobs)
        in_order = InOrder(config.workers)
        if self._in_processes:
            self._inspection: Any = ProcessInspection(
                self.inspector, self.model_state, config.module, config.roi, self._queue, in_order,
                config.workers, product=config.product,
                # The workers store NG images in the journal's folder, unless each job's recipe
                # has a journal of its own (the controller's line): its journal saves them then.
                journal_root=self.journal.root if self.journal.keeps_images and self.jobs is None else None)
        else:
            self._inspection = Inspection(self.inspector, self.model_state, config.module, config.roi,
                                          self._queue, in_order)
        self.retention = Retention(self.journal.folder, retention_policy(config))
        self._dispatcher = Dispatcher(in_order, journal, self.sinks[1:], self.events,
                                      product=config.product, line=config.name, count=self._count_result,
                                      journal_failed=self._journal_failed,
                                      may_save_image=self.retention.may_save_image,
                                      discard_stored=self._discard_stored)
        self._product_lock = ProductLock(self.root, config.product, f"the line '{config.name}'")
        #: Why the line stopped by itself (a journal that cannot be written), or None.
        self.stop_reason: str | None = None
        #: What to do when a result cannot be journaled: "stop" the line, or "count" it lost and go on.
        self.on_journal_failure = str(self.journal.options.get("on_failure") or "stop")
        self._stop = threading.Event()
        self._done = threading.Event()
        self._running = False
        self._started_at: float | None = None
        self._workers: list[threading.Thread] = []
        self._dispatch_thread: threading.Thread | None = None
        self._monitor_thread: threading.Thread | None = None
        self._lock = threading.Lock()  # the counters below
        self._frames = self._ok = self._ng = self._error = self._dropped = 0
        self._latencies = _Window(4096)
        self._recent = _Window(4096)  # dispatch times
        self._hour: collections.deque[_Counts] = collections.deque()
        self._heartbeat: Heartbeat | None = None
        self._beats = 0
        self.error: BaseException | None = None

    # -- public ---------------------------------------------------------------------------------
    def prepare(self) -> None:
        """Starts the inspection worker processes, if the line has them, and waits until they are
        ready (``start`` does it when not done before). Raises when they cannot start."""
        if self._in_processes:
            self._inspection.start()

    def start(self) -> None:
        """Opens the camera and starts every thread; raises (and starts nothing) if the camera fails."""
        if self._running or self._done.is_set() or self._workers:
            raise RuntimeError("an engine runs once; make a new one")
        self._product_lock.acquire("run the line")
        try:
            check_writable(self.root, self.config.product)
            self.prepare()
            self._acquisition.open()
        except BaseException:
            self._close_inspection()
            self._product_lock.release()
            raise
        started: list[Any] = []
        try:
            for sink in self.sinks:
                sink.start()
                started.append(sink)
            # No frame before every sink can take results: an OPC UA client sees the first one too.
            for sink in self.sinks:
                why = sink.wait_ready(SINK_READY_TIMEOUT_S)
                if why:
                    raise SinkNotReady(f"sink {sink.name} ({sink_endpoint(sink)}) cannot start: {why}")
        except BaseException:
            for sink in started:
                try:
                    sink.close(1.0)
                except Exception as exc:
                    log.error("closing sink %s: %s", sink.name, exc)
            self._acquisition.close()
            self._close_inspection()
            self._product_lock.release()
            raise
        self.retention.start()
        self._started_at = time.time()
        self._running = True
        self._heartbeat = Heartbeat(self.config.heartbeat_s, self._beat)
        self._heartbeat.start()
        _freeze()
        self._push_state()
        monitor = Monitor(self._acquisition, self._heartbeat, self.config.stall_after_s, self._push_state,
                          fault=lambda: self.stop_reason, watch=SinkWatch(self.sinks[1:], self._health))
        work = self._inspection.work
        self._workers = [threading.Thread(target=work, args=(i,) if self._in_processes else (),
                                           name=f"tavro-inspect-{i + 1}", daemon=True)
                         for i in range(self.config.workers)]
        # With worker processes, the thread that drives them hands results on itself.
        here = self._in_processes and self._inspection.dispatch_here(self._dispatcher)
        self._dispatch_thread = threading.Thread(target=_nothing if here else self._dispatcher.run,
                                                 name="tavro-dispatch", daemon=True)
        self._monitor_thread = threading.Thread(target=monitor.run, args=(self._stop,), name="tavro-monitor",
                                                daemon=True)
        acquire = threading.Thread(target=self._acquire, name="tavro-acquire", daemon=True)
        for t in (self._dispatch_thread, self._monitor_thread, *self._workers, acquire):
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

    def fault(self) -> str | None:
        """Why the line cannot do its work now (for the controller's vision system), or None."""
        if not self._running or self._stop.is_set():
            return "the line's engine is stopped"
        camera = self._acquisition.stats()
        if camera["state"] == "lost":
            return f"camera lost: {camera['description']}"
        health = self._health(self.journal)
        if health.get("connected") is False and health.get("last_error"):
            return f"the journal cannot write: {health['last_error']}"
        return None

    def stats(self) -> dict[str, Any]:
        now_mono = time.monotonic()
        depth = self._queue.depth()  # not under self._lock: the queue takes it when it drops a frame
        camera = self._acquisition.stats()
        with self._lock:
            # Copies only: the sorting and filtering happen after the lock is let go, so that a
            # page or tool asking often does not hold up the dispatcher's counting.
            lat = self._latencies.values()
            recent = self._recent.values()
            hour_start = int(time.time() // 60) - 59
            last_hour = {"frames": 0, "ok": 0, "ng": 0, "error": 0, "dropped": 0}
            for c in self._hour:
                if c.minute >= hour_start:
                    for k in last_hour:
                        last_hour[k] += getattr(c, k)
            out = {
                "running": self._running,
                "state": "fault" if self.stop_reason else ("running" if self._running else "stopped"),
                "stop_reason": self.stop_reason,
                "product": self.config.product,
                "line": self.config.name,
                "module": self.config.module,
                "started_at": self._started_at,
                "frames": self._frames, "ok": self._ok, "ng": self._ng, "error": self._error,
                "dropped": self._dropped, "grabbed": self._acquisition.grabbed,
                "fps": 0.0,
                "latency_ms": None,
                "last_hour": last_hour,
                "queue": {"depth": depth, "capacity": self._queue.capacity},
                "camera": camera,
            }
        out["latency_ms"] = {"p50": _percentile(lat, 50), "p99": _percentile(lat, 99)}
        recent = recent[recent >= now_mono - 5.0]
        first, last = (float(recent.min()), float(recent.max())) if len(recent) else (0.0, 0.0)
        fps = (len(recent) - 1) / (last - first) if len(recent) >= 2 and last > first else 0.0
        out["fps"] = round(fps, 3)
        hb = self._heartbeat
        out["heartbeat"] = {
            "alive": bool(hb is not None and hb.is_alive()),
            "last_beat": (hb.last_beat or None) if hb is not None else None,
            "beats": self._beats,
        }
        out["sinks"] = [self._health(s) for s in self.sinks]
        out["images"] = self.retention.health()
        if self.jobs is not None:
            out["control"] = {"mode": "plc", "recipe": self.jobs.recipe, "job": self.jobs.current(),
                              "fault": self.fault(), "vision_system": self.jobs.vision}
        return out

    def losses(self) -> dict[str, int]:
        """Results each sink lost or could not deliver (dropped, or still queued): by sink name."""
        return {h["name"]: int(h.get("dropped") or 0) + int(h.get("queued") or 0) for h in map(self._health, self.sinks)}

    # -- stopping -------------------------------------------------------------------------------
    def _acquire(self) -> None:
        try:
            self._acquisition.run(self._stop)
        except BaseException as exc:  # never leave grabbed frames behind
            self.error = exc
            log.exception("acquisition failed")
        finally:
            self._finish()

    def _finish(self) -> None:
        """On the acquisition thread once grabbing ends: drain, flush and close, in that order."""
        self._stop.set()
        self._queue.close()
        for t in self._workers:
            t.join()
        self._close_inspection()
        self._dispatch_thread.join()
        self._monitor_thread.join()
        if self._heartbeat is not None:
            self._heartbeat.stop()
        self.retention.stop()
        for sink in self.sinks[1:]:
            try:
                if not sink.flush(FLUSH_TIMEOUT_S):
                    log.warning("sink %s did not deliver everything within %.0f s", sink.name, FLUSH_TIMEOUT_S)
            except Exception as exc:
                log.error("flushing sink %s: %s", sink.name, exc)
        self._acquisition.close()
        with self._lock:
            self._running = False
        self._push_state()
        if self.jobs is not None:
            self._journals.close(FLUSH_TIMEOUT_S)
        for sink in self.sinks:
            try:
                sink.close(FLUSH_TIMEOUT_S)
            except Exception as exc:
                log.error("closing sink %s: %s", sink.name, exc)
        self.events.close()
        _thaw()
        self._product_lock.release()
        self._done.set()

    def _discard_stored(self, stored: dict[str, str]) -> None:
        """Removes images a worker process stored for a result the free-space reserve keeps none of."""
        for name in stored.values():
            try:
                (self.journal.folder / Path(str(name)).name).unlink(missing_ok=True)
            except OSError as exc:
                log.warning("removing %s: %s", name, exc)

    def _journal_failed(self, error: str) -> None:
        """On the dispatcher's thread: a result could not be journaled."""
        cut_torn_line(self.journal.folder / "results.jsonl")
        if self.on_journal_failure == "count" or self.stop_reason is not None:
            return
        self.stop_reason = f"journal write failed: {error}"
        log.error("the line stops: results can no longer be journaled in %s (%s); free space or fix the "
                  "folder, then start the line again", self.journal.folder, error)
        self._stop.set()
        self._push_state()

    def _close_inspection(self) -> None:
        if self._in_processes:
            try:
                self._inspection.close()
            except Exception as exc:
                log.error("stopping the inspection workers: %s", exc)

    # -- counting -------------------------------------------------------------------------------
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

    @staticmethod
    def _health(sink: Any) -> dict[str, Any]:
        try:
            return sink.health()
        except Exception as exc:
            return {"type": getattr(sink, "type", "?"), "name": getattr(sink, "name", "?"), "connected": False,
                    "queued": 0, "delivered": 0, "dropped": 0, "last_error": f"{type(exc).__name__}: {exc}"}


def retention_policy(config: LineConfig) -> RetentionPolicy:
    """The image retention of a line file's journal sink (the defaults where it sets none)."""
    options = config.sinks[0] if config.sinks and config.sinks[0].get("type") == "journal" else {}
    defaults = RetentionPolicy()
    return RetentionPolicy(
        keep_images_days=float(options.get("keep_images_days", defaults.keep_images_days)),
        keep_images_gb=float(options.get("keep_images_gb", defaults.keep_images_gb)),
        reserve_free_mb=float(options.get("reserve_free_mb", defaults.reserve_free_mb)),
    )


def _percentile(values: np.ndarray, q: float) -> float | None:
    """Nearest-rank percentile of ``values`` (in any order; partly reordered); None when empty."""
    if not len(values):
        return None
    rank = max(1, math.ceil(q / 100.0 * len(values)))
    values.partition(rank - 1)
    return round(float(values[rank - 1]), 3)


class _Window:
    """The last ``size`` numbers appended, in an array (a page that asks for the figures often
    holds up nothing: no list of thousands of numbers is copied and sorted for it)."""

    def __init__(self, size: int) -> None:
        self._values = np.zeros(max(1, int(size)))
        self._count = 0

    def append(self, value: float) -> None:
        self._values[self._count % len(self._values)] = value
        self._count += 1

    def values(self) -> np.ndarray:
        """A copy of the numbers kept, in no particular order."""
        return self._values[:min(self._count, len(self._values))].copy()
