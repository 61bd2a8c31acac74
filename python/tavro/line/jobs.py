"""Jobs: the line under the controller (``[line] control = "plc"``).

Nothing is grabbed until a job wants a frame. A single job takes exactly one frame: the camera is
triggered (its software trigger where it has one; otherwise the next frame that arrives after the
start counts) and the frame is tagged with the job's identity (``Frame.meta["job"]``), which the
workers copy into the result's details (``details["job"]``: job_id, part_id, meas_id, product_id,
external_recipe, recipe, started, grabbed). A continuous job tags every frame until it is stopped.

Every single job ends in exactly one result: when no frame came within its timeout, or it was stopped
(Stop, Abort, Halt, an error of the vision system) before its frame was taken, an ERROR result that
says why goes through the line like any other (a frame without an image, ``meta["error"]``). Claiming
the frame and ending the job are decided under one lock, so exactly one of them wins.

Recipes are taught products of the line's inspection module. ``prepare`` loads the model on the
caller's thread and then swaps it in: frames already grabbed keep the model of their recipe, so a
changeover loses no result in flight and never judges a part with the wrong model.
"""

from __future__ import annotations

import logging
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from tavro.io.camera.base import Frame
from tavro.line.store import ProductNotTaught, ProductStore, StoreError

log = logging.getLogger("tavro.line")

# Identity keys a job may carry into its results.
JOB_KEYS = ("job_id", "part_id", "meas_id", "product_id", "external_recipe")


class RecipeRefused(Exception):
    """A recipe the line cannot switch to; the message says why (the line stays as it was)."""


@dataclass
class _Job:
    tag: dict[str, Any]
    single: bool
    deadline: float  # monotonic
    started_mono: float
    taken: int = 0
    ended: bool = False
    done: threading.Event = field(default_factory=threading.Event)  # frame taken, or the job ended
    model: Any = None
    recipe: str = ""
    extra: dict[str, Any] = field(default_factory=dict)


class JobControl:
    """The line's side of jobs and recipes; thread-safe. ``put`` hands a frame to the workers."""

    def __init__(self, *, root: Path, module: str, product: str, model_state: Any, timeout_s: float,
                 put: Callable[[Frame], None]) -> None:
        self.root = Path(root)
        self.module = module
        self.timeout_s = float(timeout_s)
        self._put = put
        self._cond = threading.Condition()
        self._recipe = product
        self._model = model_state
        self._job: _Job | None = None
        self._jobs = 0
        self._recent: dict[str, _Job] = {}  # by id, the newest few: for wait_acquired
        self.fault: Callable[[], str | None] = lambda: None
        # The controller's vision system as it last reported itself (state, mode, reason, recipe, job).
        self.vision: dict[str, Any] | None = None

    # -- recipes --------------------------------------------------------------------------------
    def recipes(self) -> list[str]:
        """The taught products of this line's inspection module."""
        store = ProductStore(self.root)
        return [info.product_id for info in store.list() if info.taught and info.module == self.module]

    @property
    def recipe(self) -> str:
        with self._cond:
            return self._recipe

    def prepare(self, product: str) -> None:
        """Loads ``product``'s model and makes it the line's recipe; ``RecipeRefused`` otherwise."""
        with self._cond:
            if product == self._recipe:
                return
        try:
            state = ProductStore(self.root).load(product)
        except (ProductNotTaught, StoreError, ValueError) as exc:
            raise RecipeRefused(str(exc)) from None
        module = getattr(state, "module", self.module)
        if module != self.module:
            raise RecipeRefused(f"product {product!r} is taught for the {module!r} module, this line runs {self.module!r}")
        with self._cond:
            self._recipe, self._model = product, state
        log.info("recipe: product %s prepared", product)

    # -- jobs -----------------------------------------------------------------------------------
    def start_job(self, job: dict[str, Any]) -> None:
        """Starts a job: ``job_id``, ``mode`` ("single" or "continuous"), optional identity keys and
        ``timeout_s``. A job still running is ended first (it gets its result)."""
        timeout = float(job.get("timeout_s") or self.timeout_s)
        now = time.monotonic()
        with self._cond:
            old = self._job
            if old is not None and not old.ended:
                self._end(old, "ended by the next job")
            tag = {k: str(job[k]) for k in JOB_KEYS if job.get(k)}
            tag["recipe"] = self._recipe
            tag["started"] = time.time()
            self._job = _Job(tag=tag, single=job.get("mode", "single") == "single", deadline=now + timeout,
                             started_mono=now, model=self._model, recipe=self._recipe)
            self._jobs += 1
            self._recent[str(tag.get("job_id"))] = self._job
            while len(self._recent) > 64:
                del self._recent[next(iter(self._recent))]
            self._cond.notify_all()

    def stop_job(self, job_id: str, reason: str) -> None:
        """Ends the job ``job_id``: a single job whose frame was not taken yet ends with an ERROR."""
        with self._cond:
            job = self._job
            if job is not None and job.tag.get("job_id") == job_id and not job.ended:
                self._end(job, reason)
                self._cond.notify_all()

    def wait_acquired(self, job_id: str, timeout: float) -> bool:
        """Waits until job ``job_id`` has its frame (True) or ended without one (False; also for an
        unknown job or after ``timeout``). The part may move on then: the result follows."""
        with self._cond:
            job = self._recent.get(job_id)
        if job is None or not job.done.wait(timeout):
            return False
        return job.taken > 0

    def current(self) -> dict[str, Any] | None:
        """The running job's identity, for the status page."""
        with self._cond:
            job = self._job
            return dict(job.tag) if job is not None and not job.ended else None

    def _end(self, job: _Job, reason: str) -> None:
        """Ends ``job`` (lock held); a single job without its frame gets an ERROR result."""
        job.ended = True
        job.done.set()
        if job.single and job.taken == 0:
            tag = dict(job.tag)
            self._put(Frame(image=None, frame_id=None, grabbed_at=time.monotonic(),  # type: ignore[arg-type]
                            meta={"job": tag, "error": reason}))

    # -- on the acquisition thread --------------------------------------------------------------
    def wait_for_demand(self, stop: threading.Event, timeout: float) -> _Job | None:
        """The job that wants a frame now (None after ``timeout``); ends jobs past their deadline."""
        until = time.monotonic() + timeout
        with self._cond:
            while not stop.is_set():
                self._expire()
                job = self._job
                if job is not None and not job.ended:
                    return job
                now = time.monotonic()
                if now >= until:
                    return None
                self._cond.wait(min(until - now, 0.05))
        return None

    def expire(self) -> None:
        """Ends a single job past its deadline with an ERROR that says why."""
        with self._cond:
            self._expire()

    def _expire(self) -> None:
        job = self._job
        if job is not None and not job.ended and job.single and time.monotonic() >= job.deadline:
            fault = self.fault()
            why = f"no frame within {job.deadline - job.started_mono:.1f} s"
            self._end(job, f"{why} ({fault})" if fault else why)

    def claim(self, job: _Job, frame: Frame) -> bool:
        """Tags ``frame`` for ``job`` if the job still wants it (a single job takes one frame, and
        only one that arrived after it started); False when the frame belongs to no job."""
        with self._cond:
            if job.ended or job is not self._job or frame.grabbed_at < job.started_mono:
                return False
            job.taken += 1
            if job.single:
                job.ended = True
                job.done.set()
            tag = dict(job.tag)
            tag["grabbed"] = time.time()
            frame.meta["job"] = tag
            frame.meta["model"] = job.model
            return True

    def remaining(self, job: _Job) -> float:
        return max(0.0, job.deadline - time.monotonic()) if job.single else float("inf")


def recipe_of(result: Any) -> str | None:
    """The recipe (product) a job's result was judged with; None outside jobs."""
    details = getattr(result, "details", None)
    job = details.get("job") if isinstance(details, dict) else None
    recipe = job.get("recipe") if isinstance(job, dict) else None
    return recipe if isinstance(recipe, str) and recipe else None


class JournalRouter:
    """Journals each result in the journal of the product that judged it: the line's own journal
    sink, or one opened (``make(product)``) on the first result of another recipe."""

    def __init__(self, journal: Any, make: Callable[[str], Any]) -> None:
        self.journal = journal
        self._make = make
        self._others: dict[str, Any] = {}

    def write(self, result: Any, image: Any = None) -> dict[str, Any]:
        recipe = recipe_of(result)
        if recipe is None or recipe == self.journal.product:
            return self.journal.write(result, image)
        sink = self._others.get(recipe)
        if sink is None:
            sink = self._others[recipe] = self._make(recipe)
            sink.start()
        return sink.write(result, image)

    @property
    def failed(self) -> int:
        """Results none of the journals could write (the line stops, or counts them lost, on a change)."""
        return self.journal.failed + sum(s.failed for s in list(self._others.values()))

    @property
    def last_error(self) -> str | None:
        errors = [s.last_error for s in (self.journal, *list(self._others.values())) if s.last_error]
        return errors[-1] if errors else None

    def close(self, timeout: float) -> None:
        for sink in self._others.values():
            try:
                sink.close(timeout)
            except Exception as exc:
                log.error("closing the journal of %s: %s", sink.product, exc)
