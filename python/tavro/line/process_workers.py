"""Inspection in worker processes: each inspection runs on a core of its own, not on a share of
the line process's interpreter lock.

A ``WorkerProcess`` is ``python -m tavro.line.process_workers FD``, started fresh (never forked
from the line's process, whose OpenCV and BLAS thread pools may already exist), with OpenCV,
OpenMP and BLAS each held to one thread: the line's parallelism is its worker processes.
It builds the inspection module once, takes the taught model once, and then, per frame:

- maps the frame's image from shared memory (``shared_frames``: no copy of its pixels);
- inspects it once, the heat-map drawn in the same inspection when the module can (see
  ``overlay_mode``), and completes the result (``inspected_at``, ``frame_id``, ``elapsed_ms``,
  ``roi``, and the module's own details through its ``complete``);
- for an NG or ERROR result whose image the journal keeps, encodes the image cropped to its
  region of interest as JPEG, takes the heat-map's JPEG bytes as they are, and stores both in
  the journal's folder (``ResultJournal.store_images``), so that the ordered journal append in the
  line's process only writes the line (``append_stored``).

One thread of the line drives every worker (``workers._Pump``: it hands out frames, reads results
as they come and hands them on in order); ``WorkerProcess.inspect`` does one frame at a time for
anyone else. A worker that dies yields an ERROR result for each frame it had, and is started again.
The line's process and the worker talk over a socket pair with length-prefixed pickled messages;
the worker ends when the line's end closes. Workers run at a lower priority (``WORKER_NICE``) than
the line's process, so that the one thread feeding them all is never kept waiting for a core.
"""

from __future__ import annotations

import base64
import gc
import importlib
import logging
import os
import pickle
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection
from typing import Any

import numpy as np

from tavro.io import shared_frames

log = logging.getLogger("tavro.line.workers")

#: The runner modules whose open sessions a worker reports to the line, so that the line's own
#: ``_CACHE`` of each shows the session a worker really runs on (``GET /system`` reads those caches).
_RUNNER_MODULES = ("tavro.inspection.modules.patchcore.backbone", "tavro.inspection.detect.dfine_runner",
                   "tavro.inspection.modules.crane.runner")


@dataclass(frozen=True)
class WorkerSession:
    """Stands in the line's runner cache for a session that an inspection worker process opened."""

    provider: str
    worker: str


def _opened_session() -> tuple[str, str] | None:
    """(runner module, provider) of the first session this process has opened, None while none is."""
    for name in _RUNNER_MODULES:
        for runner in getattr(sys.modules.get(name), "_CACHE", {}).values():
            provider = getattr(runner, "provider", "")
            if provider:
                return name, str(provider)
    return None


# Native thread pools of a worker: one thread each.
THREAD_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
              "NUMEXPR_NUM_THREADS": "1", "VECLIB_MAXIMUM_THREADS": "1", "OPENCV_FOR_THREADS_NUM": "1"}
START_TIMEOUT_S = 120.0
# Frames handed to a worker at once: the next one waits in the worker while it inspects, so the
# worker is not idle while the line takes a result and hands over the next frame.
DEPTH = 3
STOP_TIMEOUT_S = 5.0
# How much lower a worker's scheduling priority is than the line's process (``nice``): with every
# core busy inspecting, the thread that hands out frames and takes in results still runs at once.
# At 3 that thread waited up to a whole time slice for a core on a machine of two cores (p99 of
# grab to hand-over 2-12 ms); from 10 on it takes a core as soon as it wakes.
WORKER_NICE = 10
# How long a worker that has nothing to do keeps its core, looking for the next frame, before it
# sleeps: a core that slept inspects the next frame up to half as slowly again (its caches and
# clock went to others), which a line at part of its capacity would see in every frame's latency.
# Under full load the next frame is always there; at most this much per frame is spent otherwise.
SPIN_S = 0.001
_JPEG = b"\xff\xd8\xff"


@dataclass
class Images:
    """The encoded images of one NG or ERROR result: the frame cropped to its region of interest,
    and the heat-map; None where there is none."""

    image_jpeg: bytes | None = None
    heatmap_jpeg: bytes | None = None


@dataclass
class Setup:
    """What a worker needs to inspect frames like the line's own inspection would."""

    inspector: tuple[str, str]  # module and qualified name of the inspection module's class
    model_state: Any
    module: str  # the line's module name (its details' completer, ERROR results)
    roi: dict[str, int] | None
    keep_images: bool  # encode and store the images of NG and ERROR results
    product: str = ""  # the journal's product and root, where those images are stored
    journal_root: str | None = None
    probe: Any = None  # a shared array the worker reads before it says it is ready


def overlay_mode(inspector: Any, module: str | None = None) -> str:
    """How a module draws its heat-map: ``"none"`` (it takes no ``with_overlay``), ``"ng"`` (it
    takes ``with_overlay="ng"`` and draws it for NG results only, in the same inspection),
    ``"once"`` (its package switched this process to heat-maps for NG results only, see
    ``registry.overlay_switch``: ``with_overlay=True`` in the one inspection), or ``"twice"`` (an
    NG result is inspected again with the overlay). ``module``: the line's module name, given
    only in a process that inspects for the line and nothing else (a worker), where the switch
    may be made."""
    import inspect

    try:
        params = inspect.signature(inspector.inspect).parameters
    except (TypeError, ValueError):
        return "none"
    if "with_overlay" not in params:
        return "none"
    if getattr(inspector, "overlay_for_ng", False):
        return "ng"
    if module is not None:
        from tavro.inspection import registry

        switch = registry.overlay_switch(module)
        if switch is not None:
            switch()
            return "once"
    return "twice"


def inspect_frame(inspector: Any, model_state: Any, image: Any, frame_id: Any, *, module: str,
                  roi: dict[str, int] | None, overlay: str, complete: Any = None) -> Any:
    """One frame through the inspection module; the completed result (never raises)."""
    from tavro.schemas.common import InspectionResult, Verdict
    from tavro.utils.imaging import apply_roi

    t0 = time.perf_counter()
    try:
        view = apply_roi(image, roi)
        if overlay == "ng":
            result = inspector.inspect(view, model_state, with_overlay="ng")
        elif overlay == "once":
            result = inspector.inspect(view, model_state, with_overlay=True)
        elif overlay == "twice":
            result = inspector.inspect(view, model_state, with_overlay=False)
            if result.verdict == Verdict.NG:
                result = inspector.inspect(view, model_state, with_overlay=True)
        else:
            result = inspector.inspect(view, model_state)
    except Exception as exc:
        result = InspectionResult.error(module, f"{type(exc).__name__}: {exc}")
    else:
        if complete is not None:  # the module's own details (where the shot sat, ...)
            try:
                complete(result)
            except Exception:  # a side benefit: never a reason to lose the result
                pass
    result.elapsed_ms = (time.perf_counter() - t0) * 1000.0
    result.inspected_at = time.time()
    result.frame_id = frame_id
    h, w = image.shape[:2]
    result.roi = dict(roi) if roi else {"x": 0, "y": 0, "w": int(w), "h": int(h)}
    return result


def encode_images(result: Any, image: Any) -> Images | None:
    """The JPEG bytes the journal keeps for an NG or ERROR result; None for any other. A failure
    leaves that image out, as the journal's own saving does."""
    import cv2

    from tavro.management.result_journal import _crop
    from tavro.schemas.common import Verdict

    if result.verdict not in (Verdict.NG, Verdict.ERROR):
        return None
    out = Images()
    try:
        done, data = cv2.imencode(".jpg", _crop(image, result.roi))
        if done:
            out.image_jpeg = data.tobytes()
    except Exception:
        pass
    if result.overlay:
        try:
            raw = base64.b64decode(result.overlay)
            if raw[:3] == _JPEG:  # a JPEG already: written as it is
                out.heatmap_jpeg = raw
            else:
                import numpy as np

                heat = cv2.imdecode(np.frombuffer(raw, dtype=np.uint8), cv2.IMREAD_COLOR)
                if heat is not None:
                    done, data = cv2.imencode(".jpg", heat)
                    if done:
                        out.heatmap_jpeg = data.tobytes()
        except Exception:
            pass
    return out


def _dumps(message: Any) -> bytes:
    return pickle.dumps(message, pickle.HIGHEST_PROTOCOL)


_loads = pickle.loads


def store_images(journal: Any, product: str, result: Any, image: Any) -> dict[str, str] | None:
    """Encodes and stores the images the journal keeps of an NG or ERROR result; the names
    stored (for ``append_stored``), or None for any other result, or when storing failed (the
    line's journal then saves them itself)."""
    images = encode_images(result, image)
    if images is None:
        return None
    try:
        return dict(journal.store_images(product, result, images.image_jpeg, images.heatmap_jpeg))
    except Exception:
        return None


class WorkerGone(RuntimeError):
    """The worker process ended (or could not be started)."""


class WorkerProcess:
    """One inspection worker process, driven by one thread of the line at a time."""

    def __init__(self, setup: Setup, name: str = "worker") -> None:
        self.setup = setup
        self.name = name
        self._proc: subprocess.Popen | None = None
        self._conn: Connection | None = None
        self._lock = threading.Lock()  # the segments the worker has mapped (told from any thread)
        self._gone: list[int] = []
        self._model: Any = setup.model_state  # the model the worker inspects with now
        self.restarts = 0
        self._session_module: str | None = None  # where this worker's session stands in the line's caches
        self.generation = 0  # counts the processes started: a result belongs to the one it was asked of

    # -- life ---------------------------------------------------------------------------------
    def start(self) -> None:
        """Starts the process and hands it its setup; ``ready`` waits until it has built the module."""
        ours, theirs = socket.socketpair()
        env = dict(os.environ, **THREAD_ENV)
        try:
            # A process group of its own: Ctrl-C at the terminal reaches the line, whose stop finishes
            # the frames already grabbed with these workers, and not the workers themselves.
            group = {"process_group": 0} if os.name == "posix" else {}
            self._proc = subprocess.Popen([sys.executable, "-m", __name__, str(theirs.fileno())],
                                          pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, env=env, **group)
        except OSError as exc:
            ours.close()
            raise WorkerGone(f"cannot start an inspection worker: {exc}") from exc
        finally:
            theirs.close()
        self._conn = Connection(ours.detach())
        self._model = self.setup.model_state
        self.generation += 1
        try:
            self._conn.send(self.setup)
        except Exception as exc:  # a taught model that cannot be handed over, or the worker gone
            self.close(0.5)
            raise WorkerGone(f"cannot hand the inspection worker its setup: {type(exc).__name__}: {exc}") from exc

    def ready(self, timeout: float = START_TIMEOUT_S) -> None:
        """Waits for the worker's word that it is ready; raises WorkerGone with its reason if not."""
        conn = self._conn
        if conn is None:
            raise WorkerGone("not started")
        try:
            if not conn.poll(timeout):
                raise WorkerGone(f"the inspection worker did not start within {timeout:.0f} s")
            word = conn.recv()
        except (EOFError, OSError) as exc:
            raise WorkerGone("the inspection worker ended while starting") from exc
        if word != "ready":
            raise WorkerGone(f"the inspection worker could not start: {word}")

    def close(self, timeout: float = STOP_TIMEOUT_S) -> None:
        self.end(timeout)()

    def end(self, timeout: float = STOP_TIMEOUT_S) -> Any:
        """Tells the worker to end and returns a call that waits until it has (killing it after
        ``timeout``): a pool tells all its workers first, then waits for them together."""
        conn, proc = self._conn, self._proc
        self._conn = self._proc = None
        self._forget_session()
        if conn is not None:
            try:
                conn.send_bytes(_dumps(None))
            except OSError:
                pass
            conn.close()
        deadline = time.monotonic() + timeout

        def wait() -> None:
            if proc is None:
                return
            try:
                proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

        return wait

    def pid(self) -> int | None:
        return self._proc.pid if self._proc is not None else None

    def segment_gone(self, serial: int) -> None:
        with self._lock:
            self._gone.append(serial)

    # -- one frame ----------------------------------------------------------------------------
    def inspect(self, place: shared_frames.Place, frame_id: Any, model: Any = None) -> tuple[Any, dict[str, str] | None]:
        """The completed result of the frame at ``place`` and the names of its images stored in
        the journal's folder (None when it stored none, see ``store_images``). Raises
        WorkerGone when the worker died meanwhile (it is started again for the next frame).
        ``model``: the taught model to inspect with (None: the line's); handed over only when it
        is not the one the worker has."""
        return self.collect(self.submit(place, frame_id, model))

    def submit(self, place: shared_frames.Place, frame_id: Any, model: Any = None) -> int:
        """Hands the worker a frame (see ``inspect``) without waiting for its result; results
        come back in the order the frames were handed over (``collect``, given what this
        returns). Starts the worker again when it had died."""
        if self._conn is None:
            self.restarts += 1
            self.start()
            self.ready()
        return self.send_frame(place, frame_id, model)

    def send_frame(self, place: shared_frames.Place, frame_id: Any, model: Any = None) -> int:
        """``submit`` to a worker that is started (WorkerGone when it is not, or ended)."""
        conn = self._conn
        if conn is None:
            raise WorkerGone("the inspection worker is not running")
        with self._lock:
            gone, self._gone = self._gone, []
        try:
            for serial in gone:
                conn.send_bytes(_dumps(("gone", serial)))
            model = self.setup.model_state if model is None else model
            if model is not self._model:
                conn.send_bytes(_dumps(("model", model)))
                self._model = model
            # The place as a plain tuple: it pickles several times faster than the named one.
            conn.send_bytes(_dumps(("frame", frame_id, tuple(place))))
        except OSError as exc:
            self.close(0.5)
            raise WorkerGone("the inspection worker ended before it took this frame") from exc
        return self.generation

    def collect(self, generation: int) -> tuple[Any, dict[str, str] | None]:
        """The result of the earliest frame handed over and not collected yet (see ``inspect``);
        WorkerGone when the worker it was handed to (``generation``, from ``submit``) died
        before it was done with it."""
        conn = self._conn
        if conn is None or generation != self.generation:
            raise WorkerGone("the inspection worker ended while inspecting this frame")
        try:
            answer = _loads(conn.recv_bytes())
        except (EOFError, OSError) as exc:
            self.close(0.5)
            raise WorkerGone("the inspection worker ended while inspecting this frame") from exc
        return self.answer(answer)

    def answer(self, answer: tuple) -> tuple[Any, dict[str, str] | None]:
        """The (result, stored images) of one answer as it came from the worker."""
        if len(answer) == 3:  # its first result after opening a session names the session's provider
            self._remember_session(*answer[2])
            answer = answer[:2]
        return answer

    def fileno(self) -> int | None:
        """The descriptor the worker's words arrive on (length-prefixed pickles), None when it is
        not running."""
        conn = self._conn
        return conn.fileno() if conn is not None else None

    # -- the session a worker opened, as the line's runner caches show it ---------------------
    def _session_key(self) -> str:
        return f"worker:{self.name}:{id(self)}"

    def _remember_session(self, module: str, provider: str) -> None:
        cache = getattr(sys.modules.get(module) or importlib.import_module(module), "_CACHE", None)
        if isinstance(cache, dict):
            cache[self._session_key()] = WorkerSession(provider, self.name)
            self._session_module = module

    def _forget_session(self) -> None:
        module = self._session_module
        if module is not None:
            getattr(sys.modules.get(module), "_CACHE", {}).pop(self._session_key(), None)
            self._session_module = None


class WorkerPool:
    """``count`` worker processes and the slots that frames outside shared memory are copied into.

    ``take(i, image)`` returns where the image lies for worker ``i`` (copying it into a slot when
    it does not lie in shared memory already) and a token to ``give_back`` once its result is in.
    """

    def __init__(self, setup: Setup, count: int) -> None:
        self.setup = setup
        self.workers = [WorkerProcess(setup, f"worker-{i + 1}") for i in range(max(1, int(count)))]
        self._ring: shared_frames.SlotRing | None = None
        self._old_rings: list[shared_frames.SlotRing] = []
        self._ring_lock = threading.Lock()

    def start(self, timeout: float = START_TIMEOUT_S) -> None:
        """Starts every worker and waits until all are ready; closes them all on failure. Each
        worker first reads a probe from shared memory: where a worker cannot map this process's
        memory (a system that forbids it), none starts and WorkerGone says why."""
        probe = shared_frames.shared_empty((8,))
        probe[:] = np.arange(8, dtype=np.uint8)
        self.setup.probe = shared_frames.where(probe)
        try:
            for w in self.workers:
                w.start()
                shared_frames.watch_segments(w)
            for w in self.workers:
                w.ready(timeout)
        except BaseException:
            self.close(0.5)
            raise
        finally:
            self.setup.probe = None  # a worker started again later has proved it already
            del probe

    def take(self, image: Any, timeout: float | None = None) -> tuple[shared_frames.Place, Any] | None:
        """Where ``image`` lies in shared memory, and the slot to give back (None when it lay
        there already); None when no slot came free within ``timeout``."""
        place = shared_frames.where(image)
        if place is not None:
            return place, None
        with self._ring_lock:
            ring = self._ring
            if ring is None or not ring.fits(image):
                if ring is not None:
                    self._old_rings.append(ring)
                # Slots for the frames the workers have (DEPTH each) and one more.
                ring = self._ring = shared_frames.SlotRing(DEPTH * len(self.workers) + 1, image.nbytes)
        got = ring.put(image, timeout)
        if got is None:
            return None
        slot, copy = got
        place = shared_frames.where(copy)
        return place, (ring, slot)

    def give_back(self, token: Any) -> None:
        if token is None:
            return
        ring, slot = token
        ring.release(slot)
        with self._ring_lock:
            for old in [r for r in self._old_rings if r.in_use() == 0]:
                self._old_rings.remove(old)
                old.close()

    def close(self, timeout: float = STOP_TIMEOUT_S) -> None:
        for wait in [w.end(timeout) for w in self.workers]:  # all told first: they end together
            wait()
        with self._ring_lock:
            for ring in [*self._old_rings, *([self._ring] if self._ring else [])]:
                ring.close()
            self._old_rings, self._ring = [], None


# -- the worker's side -------------------------------------------------------------------------
def _build(setup: Setup) -> Any:
    modname, qualname = setup.inspector
    target: Any = importlib.import_module(modname)
    for part in qualname.split("."):
        target = getattr(target, part)
    return target()


def _spin(conn: Connection, seconds: float) -> None:
    """Looks for the next message for up to ``seconds`` without sleeping."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        if conn.poll(0):
            return


def serve(fd: int) -> None:
    """The worker: inspects the frames it is sent until the line's end closes."""
    try:
        # A worker yields to the line's own process, which feeds it and every other worker.
        os.nice(WORKER_NICE)
    except OSError:
        pass
    try:
        import cv2

        cv2.setNumThreads(1)
    except Exception:
        pass
    conn = Connection(fd)
    try:
        setup: Setup = conn.recv()
    except (EOFError, OSError):
        return
    try:
        from tavro.inspection import registry

        if setup.probe is not None:
            probe = shared_frames.Mappings().image(setup.probe)
            if list(probe) != list(range(8)):
                raise RuntimeError("the line's shared memory reads wrong here")
            del probe
        inspector = _build(setup)
        overlay = overlay_mode(inspector, setup.module)
        complete = registry.completer(setup.module)
        prepare = registry.preparer(setup.module)
        if prepare is not None:
            try:
                prepare(setup.model_state)
            except Exception:  # the first frame then does it, and says what is wrong
                pass
    except BaseException as exc:
        conn.send(f"{type(exc).__name__}: {exc}")
        return
    journal = None
    if setup.keep_images and setup.journal_root is not None:
        from tavro.management.result_journal import ResultJournal

        journal = ResultJournal(setup.journal_root)
    gc.freeze()  # the module and its model stay: no full collection walks them between frames
    conn.send("ready")
    model = setup.model_state
    maps = shared_frames.Mappings()
    session_told = False
    while True:
        try:
            if SPIN_S > 0:
                _spin(conn, SPIN_S)
            msg = _loads(conn.recv_bytes())
        except (EOFError, OSError):
            return
        if msg is None:
            return
        if msg[0] == "gone":
            maps.drop(msg[1])
            continue
        if msg[0] == "model":
            model = msg[1]
            continue
        _, frame_id, place = msg
        try:
            image = maps.image(shared_frames.Place(*place))
        except Exception as exc:
            from tavro.schemas.common import InspectionResult

            result = InspectionResult.error(setup.module, f"frame not readable: {type(exc).__name__}: {exc}")
            result.frame_id = frame_id
            conn.send_bytes(_dumps((result, None)))
            continue
        result = inspect_frame(inspector, model, image, frame_id, module=setup.module,
                               roi=setup.roi, overlay=overlay, complete=complete)
        stored = store_images(journal, setup.product, result, image) if journal is not None else None
        del image
        if stored is not None:
            # The heat-map lies in the journal's folder now (named in the record): its text, tens of
            # kilobytes, does not travel to the line's process again.
            result.overlay = None
        answer: tuple[Any, ...] = (result, stored)
        if not session_told:
            opened = _opened_session()
            if opened is not None:
                answer, session_told = (result, stored, opened), True
        try:
            conn.send_bytes(_dumps(answer))
        except OSError:
            return
        except Exception as exc:  # a result that cannot travel (details that do not pickle)
            from tavro.schemas.common import InspectionResult

            error = InspectionResult.error(setup.module, f"result not transferable: {type(exc).__name__}: {exc}")
            error.frame_id = frame_id
            conn.send_bytes(_dumps((error, None)))


if __name__ == "__main__":
    # Through the package's module, so that what it sends back pickles under its own name.
    from tavro.line.process_workers import serve as _serve

    _serve(int(sys.argv[1]))
    # Everything the worker wrote is written (its images went out through the journal's own
    # calls): it ends without tearing down each module, which kept a line's stop waiting.
    logging.shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(0)
