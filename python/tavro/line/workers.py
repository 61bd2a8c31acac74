"""The inspection workers: threads that take the next frame from the queue and inspect it themselves
(``Inspection``: an inspection module object given to the engine), or one thread that drives worker
processes (``ProcessInspection``: the line's module, on as many cores as workers) and hands each
result on to the dispatcher itself, in order.

A frame's sequence number is given as it leaves the queue, so numbers are gapless. Each worker runs
the module's ``inspect`` on the frame's region of interest and completes the result with
``inspected_at``, ``frame_id``, ``elapsed_ms`` and ``roi``. An exception becomes an ERROR result: a
frame taken from the queue always yields a result, handed to the dispatcher's ``InOrder`` buffer.
"""

from __future__ import annotations

import collections
import inspect
import logging
import os
import pickle
import select
import struct
import time
from typing import Any

from tavro.inspection import registry
from tavro.io.camera.base import Frame
from tavro.line.acquisition import FrameQueue
from tavro.line.dispatch import InOrder
from tavro.line.process_workers import DEPTH, START_TIMEOUT_S, Setup, WorkerGone, WorkerPool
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
        self._dispatcher: Any = None  # hands results on itself (``dispatch_here``)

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

    def dispatch_here(self, dispatcher: Any) -> bool:
        """Lets the thread that drives the workers hand each result on to ``dispatcher`` itself, in
        order (``Dispatcher.offer``), instead of through the in-order buffer to the dispatcher's own
        thread: one thread of the line less to wake per frame. False when the inspection runs on
        the line's own threads (call after ``start``)."""
        if self._fallback is not None:
            return False
        self._dispatcher = dispatcher
        return True

    def work(self, index: int) -> None:
        """Thread ``index`` of the line's inspection: thread 0 drives every worker process (see
        ``_Pump``); the others have nothing to do here (they exist for ``Inspection``, the
        fallback on the line's own threads)."""
        if self._fallback is not None:
            self._fallback.work()
            return
        if index != 0:
            self.results.producer_done()
            return
        pump = _Pump(self)
        try:
            pump.run()
        finally:
            pump.abandon("the line stopped inspecting")  # only after an error of the line itself
            self.queue.release()
            self.results.producer_done()

    def close(self) -> None:
        self.pool.close()



#: While frames queue up for the workers (two or more wait: the line runs at full speed), results
#: are handed on in runs of up to ``BATCH``, journaled in one write each, but none waits longer
#: than ``BATCH_WAIT_S``; otherwise each result goes on at once.
BATCH = 8
BATCH_WAIT_S = 0.002


class _Pump:
    """One thread of the line that drives every worker process: it hands each frame to the worker
    with the fewest frames (at most ``DEPTH`` each, an idle worker first), reads the results of
    all of them as they come, and puts them in order for the dispatcher. It sleeps in one
    ``poll`` on the workers' sockets and the frame queue's wake descriptor and reads every result
    that has arrived in one go: the line's process wakes about once per result, and no thread of
    the line waits on another for a frame.

    A worker that ends turns the frames it had into ERROR results and is started again for the next
    frame without holding up the others: its word that it is ready comes in like a result.
    """

    def __init__(self, owner: "ProcessInspection") -> None:
        self.owner = owner
        self.pool = owner.pool
        self.queue = owner.queue
        self.module = owner.module
        self.roi = owner.roi
        self.workers = self.pool.workers
        n = len(self.workers)
        self.inflight: list[collections.deque] = [collections.deque() for _ in range(n)]  # (seq, frame, token)
        self.buffers = [bytearray() for _ in range(n)]
        self.starting: dict[int, float] = {}  # worker -> when it was started again
        self.failed: dict[int, str] = {}  # worker -> why it could not start (told with one frame)
        self.held: collections.deque = collections.deque()  # frames taken while no worker had room
        self.fds: dict[int, int] = {}  # registered descriptor -> worker
        self.poller = select.poll()
        self.out: list[tuple[int, Any]] = []  # results for the dispatcher, put at once
        self.out_since = 0.0  # when the first of them came

    # -- the loop -------------------------------------------------------------------------------
    def run(self) -> None:
        queue, inflight = self.queue, self.inflight
        wake = queue.wake_fd()
        self.poller.register(wake, select.POLLIN)
        for i in range(len(self.workers)):
            self._watch(i)
        while True:
            self._feed()
            if self.out and (len(self.out) >= BATCH or not self._backlog()
                             or time.monotonic() - self.out_since >= BATCH_WAIT_S):
                self._flush()
            busy = any(inflight) or bool(self.starting) or bool(self.held)
            room = self._room()
            if room is not None and not queue.arm(room):
                if not queue.finished():
                    continue  # frames wait: hand them over first
                if not busy:
                    self._flush()
                    return
            elif not busy and queue.finished():
                self._flush()
                return
            timeout = 500 if self.starting else None  # milliseconds
            if self.out:  # results held back for one write: not for long
                wait = int(1000 * (self.out_since + BATCH_WAIT_S - time.monotonic())) + 1
                timeout = max(0, min(wait, timeout if timeout is not None else wait))
            for fd, _ in self.poller.poll(timeout):
                if fd == wake:
                    queue.clear_wake()
                    continue
                index = self.fds.get(fd)
                if index is not None:
                    self._read(index, fd)
            self._check_starts()

    def _backlog(self) -> bool:
        """Frames queue up for the workers (two or more wait): the line runs at full speed."""
        return self.queue.depth() > 1

    def _room(self) -> int | None:
        """How many frames may wait in the queue while a worker has room for one: 0 when a worker
        is idle (or is to be started again, or a start failure is to be told), 1 when every
        worker is busy but one can take a frame behind the one it inspects; None when none can.

        A lone frame waits here for the first worker that is done rather than behind a frame in
        one worker while another may be done sooner: that is the latency of a line below its
        capacity. Once frames queue up, each worker gets the next one before it is done with
        its present one, so that it never waits for the line between frames."""
        if self.held:
            return None
        if self.failed:
            return 0
        room = None
        for i, w in enumerate(self.workers):
            if i in self.starting:
                continue
            if w.fileno() is None:
                return 0
            n = len(self.inflight[i])
            if n == 0:
                return 0
            if n < DEPTH:
                room = 1
        return room

    # -- frames out -----------------------------------------------------------------------------
    def _feed(self) -> None:
        """Hands waiting frames to workers with room; starts ended workers again."""
        queue, inflight, workers = self.queue, self.inflight, self.workers
        while not self.held:
            if self.failed:  # a worker that could not start: one frame tells why
                item = queue.take_nowait()
                if item is None:
                    return
                index, why = next(iter(self.failed.items()))
                del self.failed[index]
                self._result(item[0], item[1], self._error(item[1], why))
                continue
            best, load = -1, DEPTH
            for i, w in enumerate(workers):
                if i in self.starting:
                    continue
                if w.fileno() is None:
                    best, load = i, -1  # ended: started again for this frame
                    break
                n = len(inflight[i])
                if n < load:
                    best, load = i, n
                    if n == 0:
                        break
            if best < 0 or (load > 0 and not self._backlog() and not queue.closed()):
                return  # see ``_room``: a lone frame waits for the first worker that is done
            item = queue.take_nowait()
            if item is None:
                return
            if load < 0:
                self._restart(best)
                if best in self.failed:
                    why = self.failed.pop(best)
                    self._result(item[0], item[1], self._error(item[1], why))
                else:  # it waits for the first worker with room (this one once it is ready)
                    self.held.append(item)
                    self._give_held()
                continue
            self._hand_over(best, item)

    def _give_held(self) -> None:
        """Frames taken while no worker had room go to workers with room, oldest first."""
        held, inflight = self.held, self.inflight
        while held:
            room = [i for i in self._ready() if len(inflight[i]) < DEPTH]
            if not room:
                return
            self._hand_over(min(room, key=lambda i: len(inflight[i])), held.popleft())

    def _ready(self) -> list[int]:
        return [i for i, w in enumerate(self.workers) if w.fileno() is not None and i not in self.starting]

    def _hand_over(self, index: int, item: tuple[int, Frame]) -> None:
        seq, frame = item
        worker = self.workers[index]
        if frame.image is None:  # a job that ended without its frame, a damaged file
            self._result(seq, frame, imageless_result(self.module, frame, self.roi))
            return
        token = None
        try:
            place, token = self.pool.take(frame.image)
            # A job's frame carries the model of its recipe.
            worker.send_frame(place, frame.frame_id, frame.meta.get("model"))
        except BaseException as exc:
            self.pool.give_back(token)
            if worker.fileno() is None:  # it ended: what it had fails too
                self._lost(index, f"{type(exc).__name__}: {exc}")
            self._result(seq, frame, self._error(frame, f"{type(exc).__name__}: {exc}"))
            return
        self.inflight[index].append((seq, frame, token))

    def _restart(self, index: int) -> None:
        worker = self.workers[index]
        worker.restarts += 1
        try:
            worker.start()
        except WorkerGone as exc:
            self.failed[index] = f"WorkerGone: {exc}"
            return
        self.starting[index] = time.monotonic()
        self.buffers[index].clear()
        self._watch(index)

    def _watch(self, index: int) -> None:
        """Polls worker ``index``'s present descriptor (and no older one)."""
        for fd, i in list(self.fds.items()):
            if i == index:
                del self.fds[fd]
                try:
                    self.poller.unregister(fd)
                except (KeyError, ValueError):
                    pass
        fd = self.workers[index].fileno()
        if fd is not None:
            self.fds[fd] = index
            self.poller.register(fd, select.POLLIN)

    def _check_starts(self) -> None:
        now = time.monotonic()
        for index, since in list(self.starting.items()):
            if now - since > START_TIMEOUT_S:
                del self.starting[index]
                self._start_failed(index, f"WorkerGone: the inspection worker did not start within {START_TIMEOUT_S:.0f} s")

    # -- results in -----------------------------------------------------------------------------
    def _read(self, index: int, fd: int) -> None:
        try:
            data = os.read(fd, 1 << 16)
        except OSError:
            data = b""
        if not data:
            self._worker_ended(index)
            return
        buf = self.buffers[index]
        buf += data
        while len(buf) >= 4:
            size = struct.unpack_from("!i", buf)[0]
            head = 4
            if size == -1:  # a long message: its length follows in 8 bytes
                if len(buf) < 12:
                    return
                size = struct.unpack_from("!Q", buf, 4)[0]
                head = 12
            if len(buf) < head + size:
                return
            message = bytes(buf[head:head + size])
            del buf[:head + size]
            self._message(index, message)

    def _message(self, index: int, message: bytes) -> None:
        try:
            answer: Any = pickle.loads(message)
        except Exception as exc:
            answer = exc
        if index in self.starting:  # its word on starting
            del self.starting[index]
            if answer == "ready":
                self._give_held()
            else:
                self._start_failed(index, f"WorkerGone: the inspection worker could not start: {answer}")
            return
        inflight = self.inflight[index]
        if not inflight:
            return
        seq, frame, token = inflight.popleft()
        self.pool.give_back(token)
        result, stored = None, None
        if isinstance(answer, tuple):
            try:
                result, stored = self.workers[index].answer(answer)
            except Exception as exc:
                answer = exc
        if result is None:
            result, stored = self._error(frame, f"result not readable: {answer!r}"), None
        self._result(seq, frame, result, stored)
        if self.held:
            self._give_held()

    def _worker_ended(self, index: int) -> None:
        if index in self.starting:
            del self.starting[index]
            self._start_failed(index, "WorkerGone: the inspection worker ended while starting")
            return
        self._lost(index, "WorkerGone: the inspection worker ended while inspecting this frame")

    def _start_failed(self, index: int, why: str) -> None:
        """Worker ``index`` could not be started again: a frame held for it (the one that started it)
        gets the ERROR result saying why, else the next frame taken does; the one after starts it
        again."""
        self._ended(index)
        if self.held:
            seq, frame = self.held.popleft()
            self._result(seq, frame, self._error(frame, why))
            self._give_held()
        else:
            self.failed[index] = why

    def _lost(self, index: int, why: str) -> None:
        """Worker ``index`` ended: the frames it had become ERROR results."""
        self._ended(index)
        inflight = self.inflight[index]
        while inflight:
            seq, frame, token = inflight.popleft()
            self.pool.give_back(token)
            self._result(seq, frame, self._error(frame, why))

    def _ended(self, index: int) -> None:
        self.workers[index].close(0.5)
        self.buffers[index].clear()
        self._watch(index)

    def _error(self, frame: Frame, why: str) -> Any:
        result = InspectionResult.error(self.module, why)
        result.frame_id = frame.frame_id
        return result

    def _result(self, seq: int, frame: Frame, result: Any, stored: Any = None) -> None:
        _add_job(result, frame)
        if not self.out:
            self.out_since = time.monotonic()
        self.out.append((seq, (result, frame, stored)))

    def _flush(self) -> None:
        if self.out:
            out, self.out = self.out, []
            dispatcher = self.owner._dispatcher
            if dispatcher is not None:
                dispatcher.offer(out)
            else:
                self.owner.results.put_many(out)

    def abandon(self, why: str) -> None:
        """Every frame still handed over or held becomes an ERROR result (the line's own error)."""
        for index in range(len(self.workers)):
            inflight = self.inflight[index]
            while inflight:
                seq, frame, token = inflight.popleft()
                self.pool.give_back(token)
                self._result(seq, frame, self._error(frame, why))
        while self.held:
            seq, frame = self.held.popleft()
            self._result(seq, frame, self._error(frame, why))
        self._flush()

