"""The inspection workers: threads that take the next frame from the queue and inspect it, either
themselves (``Inspection``: an inspection module object given to the engine) or each through a
worker process of its own (``ProcessInspection``: the line's module, on as many cores as workers).

A frame's sequence number is given as it leaves the queue, so numbers are gapless. Each worker runs
the module's ``inspect`` on the frame's region of interest and completes the result with
``inspected_at``, ``frame_id``, ``elapsed_ms`` and ``roi``. An exception becomes an ERROR result: a
frame taken from the queue always yields a result, handed to the dispatcher's ``InOrder`` buffer.
"""

from __future__ import annotations

import collections
import inspect
import logging
import time
from typing import Any

from tavro.inspection import registry
from tavro.io.camera.base import Frame
from tavro.line.acquisition import FrameQueue
from tavro.line.dispatch import InOrder
from tavro.line.process_workers import DEPTH, Setup, WorkerGone, WorkerPool
from tavro.schemas.common import InspectionResult, Verdict
from tavro.utils.imaging import apply_roi

log = logging.getLogger("tavro.line")


class Inspection:
    """What every worker thread shares: the module, the taught model, the region of interest."""

    def __init__(self, inspector: Any, model_state: Any, module: str, roi: dict[str, int] | None,
                 queue: FrameQueue, results: InOrder) -> None:
        self.inspector = inspector
        self.model_state = model_state
        self.module = module
        self.roi = roi
        self.queue = queue
        self.results = results
        self._with_overlay = _accepts_overlay(inspector)
        self._complete = registry.completer(module)

    def work(self) -> None:
        """One worker thread: inspects frames until the queue is closed and empty."""
        try:
            while True:
                item = self.queue.get()
                if item is None:
                    return
                seq, frame = item
                try:
                    # A frame without an image (a job that ended without its frame, a file the camera
                    # could not decode) becomes one ERROR result in ``inspect``, with its frame id.
                    result = self.inspect(frame)
                except BaseException as exc:  # a frame taken always yields a result
                    result = InspectionResult.error(self.module, f"{type(exc).__name__}: {exc}")
                    result.frame_id = frame.frame_id
                _add_job(result, frame)
                self.results.put(seq, (result, frame))
        finally:
            self.results.producer_done()

    def inspect(self, frame: Frame) -> Any:
        """The completed result of one frame."""
        image = frame.image
        roi = self.roi
        if image is None:
            return imageless_result(self.module, frame, roi)
        view = apply_roi(image, roi)
        model = frame.meta.get("model") or self.model_state  # a job's frame: the model of its recipe
        t0 = time.perf_counter()
        try:
            if self._with_overlay:
                # The heat-map is only kept for NG results: render it only for them.
                result = self.inspector.inspect(view, model, with_overlay=False)
                if result.verdict == Verdict.NG:
                    result = self.inspector.inspect(view, model, with_overlay=True)
            else:
                result = self.inspector.inspect(view, model)
        except Exception as exc:
            result = InspectionResult.error(self.module, f"{type(exc).__name__}: {exc}")
        else:
            self._add_details(result)
        elapsed_ms = (time.perf_counter() - t0) * 1000.0
        result.inspected_at = time.time()
        result.frame_id = frame.frame_id
        result.elapsed_ms = elapsed_ms
        h, w = image.shape[:2]
        result.roi = dict(roi) if roi else {"x": 0, "y": 0, "w": int(w), "h": int(h)}
        return result

    def _add_details(self, result: Any) -> None:
        """The module's own details of the result (``complete``), on this thread."""
        if self._complete is None:
            return
        try:
            self._complete(result)
        except Exception:  # a side benefit: never a reason to lose the result
            pass


def _add_job(result: Any, frame: Frame) -> None:
    job = frame.meta.get("job")
    if job is not None and isinstance(result.details, dict):
        result.details["job"] = job  # the part's identity travels with its result
        for key, name in (("job_id", "JobId"), ("part_id", "PartId"), ("meas_id", "MeasId")):
            if job.get(key):  # and under the names the controller and the page use
                result.details[name] = job[key]


def imageless_result(module: str, frame: Frame, roi: dict[str, int] | None) -> Any:
    """The ERROR result of a frame without an image (a job that ended without its frame, a file the
    camera could not decode): its frame id, the time, and the reason the frame's ``meta`` gives."""
    result = InspectionResult.error(module, str(frame.meta.get("error") or "the frame has no image"))
    result.inspected_at = time.time()
    result.frame_id = frame.frame_id
    result.elapsed_ms = 0.0
    result.roi = dict(roi) if roi else None
    return result


def _accepts_overlay(inspector: Any) -> bool:
    try:
        return "with_overlay" in inspect.signature(inspector.inspect).parameters
    except (TypeError, ValueError):
        return False


class ProcessInspection:
    """The inspection in worker processes (``process_workers``): one thread of the line drives one
    worker process, so inspections run on as many cores as there are workers. Same contract as
    ``Inspection``: frames are numbered as they leave the queue, and a frame taken always yields a
    result (an ERROR result when its worker died; the worker is started again for the next frame).
    The items handed to the dispatcher are ``(result, frame, stored)``: ``stored`` names the
    images of an NG or ERROR result that its worker encoded and stored in the journal's folder
    (None when it stored none: the journal then saves them itself, as for ``Inspection``)."""

    def __init__(self, inspector: Any, model_state: Any, module: str, roi: dict[str, int] | None,
                 queue: FrameQueue, results: InOrder, workers: int, *, product: str,
                 journal_root: Any = None) -> None:
        cls = type(inspector)
        self.module = module
        self.roi = roi
        self.queue = queue
        self.results = results
        keep = journal_root is not None
        self.pool = WorkerPool(Setup((cls.__module__, cls.__qualname__), model_state, module, roi,
                                     keep, product, str(journal_root) if keep else None), workers)
        self._started = False
        self._on_threads = lambda: Inspection(inspector, model_state, module, roi, queue, results)
        self._fallback: Inspection | None = None

    def start(self) -> None:
        """Starts the worker processes and waits until each has built its module (idempotent).
        A module that cannot be built in a worker process (one that exists in this process only,
        a taught model that cannot be handed over) is inspected on the line's threads instead."""
        if self._started:
            return
        self._started = True
        try:
            self.pool.start()
        except WorkerGone as exc:
            log.warning("inspection workers could not start (%s); inspecting on the line's own threads", exc)
            self._fallback = self._on_threads()

    def work(self, index: int) -> None:
        """The thread of worker ``index``: inspects frames until the queue is closed and empty."""
        if self._fallback is not None:
            self._fallback.work()
            return
        worker = self.pool.workers[index]
        inflight: collections.deque = collections.deque()  # (seq, frame, slot, generation) handed over
        try:
            while True:
                while len(inflight) < DEPTH:  # keep the worker busy
                    item = self.queue.get() if not inflight else self.queue.get_nowait()
                    if item is None:
                        break
                    self._hand_over(worker, item, inflight)
                if not inflight:
                    if self.queue.finished():
                        return
                    continue
                seq, frame, token, generation = inflight.popleft()
                stored = None
                try:
                    result, stored = worker.collect(generation)
                except BaseException as exc:  # a frame taken always yields a result
                    result = InspectionResult.error(self.module, f"{type(exc).__name__}: {exc}")
                    result.frame_id = frame.frame_id
                finally:
                    self.pool.give_back(token)
                _add_job(result, frame)
                self.results.put(seq, (result, frame, stored))
        finally:
            for seq, frame, token, _ in inflight:  # only after an error of the line itself
                self.pool.give_back(token)
                result = InspectionResult.error(self.module, "the line stopped inspecting")
                result.frame_id = frame.frame_id
                self.results.put(seq, (result, frame, None))
            self.results.producer_done()

    def _hand_over(self, worker: Any, item: tuple[int, Frame], inflight: collections.deque) -> None:
        """Hands one frame to ``worker``; a frame that cannot go yields its result at once."""
        seq, frame = item
        try:
            if frame.image is None:  # a job that ended without its frame, a damaged file
                result = imageless_result(self.module, frame, self.roi)
            else:
                place, token = self.pool.take(frame.image)
                try:
                    # A job's frame carries the model of its recipe.
                    generation = worker.submit(place, frame.frame_id, frame.meta.get("model"))
                except BaseException:
                    self.pool.give_back(token)
                    raise
                inflight.append((seq, frame, token, generation))
                return
        except BaseException as exc:
            result = InspectionResult.error(self.module, f"{type(exc).__name__}: {exc}")
            result.frame_id = frame.frame_id
        _add_job(result, frame)
        self.results.put(seq, (result, frame, None))

    def close(self) -> None:
        self.pool.close()
