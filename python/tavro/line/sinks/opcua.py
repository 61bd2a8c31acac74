"""The ``opcua`` sink: an OPC UA server that a PLC or SCADA reads the line's last verdict from.

Line file keys (``[[io.sinks]]`` with ``type = "opcua"``):

=============== ================================ =================================================
key             default                          meaning
=============== ================================ =================================================
``endpoint``    "opc.tcp://127.0.0.1:4840/tavro" where the server listens: this computer only unless
                                                 the host says otherwise ("0.0.0.0" listens on every
                                                 network interface)
``namespace``   "urn:tavro:line"                 namespace URI of the line's nodes
``queue``       10000                            results waiting to be written; older ones beyond
                                                 it are dropped and counted
``name``        "opcua"                          the sink's name in health reports
=============== ================================ =================================================

The server offers one object ``Line`` (node id ``ns=<index>;s=Line``, where ``<index>`` is the index
of the namespace URI in the server's namespace array: 2 on a fresh server) with these read-only
variables, node ids ``ns=<index>;s=Line.<Name>``:

==================== ========= ===================================================================
name                 type      value
==================== ========= ===================================================================
``Seq``              Int64     results of this run so far; changes with every result, written last
``Verdict``          String    last verdict: "OK", "NG" or "ERROR" ("" before the first result)
``VerdictCode``      Int32     the same as a number: 1 OK, 2 NG, 3 ERROR, 0 none yet
``Score``            Double    last score (NaN when the result has none)
``Threshold``        Double    the threshold it was judged against
``FrameId``          Int64     the camera's frame number of the last result (-1 when unknown)
``ResultTime``       DateTime  when the last result was inspected
``Product``          String    the product the line inspects
``Running``          Boolean   the engine is running
``Frames``, ``Ok``,  Int64     counters since start (from the engine's stats, about once a second)
``Ng``, ``Error``,
``Dropped``
``Fps``              Double    frames per second
``HeartbeatAlive``   Boolean   the engine's heartbeat is recent
``LastBeat``         DateTime  time of the last heartbeat
``CameraState``      String    "connected", "stalled", "lost" or "closed"
``StopReason``       String    why the line stopped by itself (a journal it cannot write); "" otherwise
==================== ========= ===================================================================

Every result is written in frame order, each variable with the result's time as source time stamp, so
a subscription with a queue sees every verdict. Each result is written as soon as the sink's thread
takes it; results that queued up meanwhile are handed to the server in one group. Clients connect
anonymously without encryption and can only read.

The server runs in a child process of its own (``tavro.line.sinks._opcua_server``), so that its
work (encoding, subscriptions) does not compete with the inspection for the interpreter; it ends with
the line, also when the line's process is killed. If it ends unexpectedly the sink starts a new one
(after 1 s, then longer while it keeps failing); results meanwhile are counted as dropped, since the
server only ever shows the last one. A result counts as delivered once the server confirms it.
"""

from __future__ import annotations

import collections
import logging
import math
import operator
import select
import subprocess
import time
from typing import Any, Mapping
from urllib.parse import urlsplit

from tavro.line.events import ResultEvent
from tavro.machine_vision import plant
from tavro.line.sinks._child import ChildSink, Received, frame, reap, receive
from tavro.options import OptionError, reject_unknown, take, take_text

log = logging.getLogger("tavro.line.sinks.opcua")

_KEYS = {"type", "name", "endpoint", "namespace", "queue", *plant.KEYS}
_DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/tavro"
_SERVER_MODULE = "tavro.line.sinks._opcua_server"
_START_TIMEOUT = 30.0
_WRITE_TIMEOUT = 5.0
_STOP_TIMEOUT = 5.0
# Results sent to the server and not yet confirmed, at most; and how often (seconds) the sink's thread
# looks for answers while a flush or the stop waits for them.
_MAX_INFLIGHT = 5000
_ANSWER_POLL = 0.02

VERDICT_CODES = {"OK": 1, "NG": 2, "ERROR": 3}


def _seconds(value: Any) -> float | None:
    """A time stamp in seconds since the epoch, or None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def _float(value: Any) -> float:
    if isinstance(value, bool):
        return float(value)
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


def _int(value: Any, default: int = 0) -> int:
    """A whole number from any integral (NumPy's included) or finite float; ``default`` otherwise."""
    if isinstance(value, bool) or value is None:
        return default
    try:
        return operator.index(value)
    except TypeError:
        pass
    if isinstance(value, float) and math.isfinite(value):
        return int(value)
    return default


def _why_gone(proc: subprocess.Popen | None, timeout: float | None) -> str:
    """Why a server process did not answer: it ended, or (after ``timeout`` seconds) it hangs."""
    code = proc.poll() if proc is not None else None
    if code is None and timeout is not None:
        return f"did not answer within {timeout:.0f} s"
    status = f" (exit status {code})" if code is not None else ""
    return f"ended unexpectedly{status}; see the line's log for its messages"


class _ServerGone(RuntimeError):
    """The server process ended or stopped answering."""


class OpcUaSink(ChildSink):
    """Serves the line's last result, counters and heartbeat over OPC UA; see the module's description."""

    type = "opcua"
    child_module = _SERVER_MODULE
    child_name = "the OPC UA server process"
    # A server process that ended unexpectedly is started again after this long (seconds),
    # doubling up to the longest wait while it keeps failing.
    restart_first = 1.0
    restart_max = 30.0

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        reject_unknown(options, sorted(_KEYS), "an opcua sink")
        out = dict(options)
        out["name"] = take_text(options, "name", "opcua")
        example = f'for example "{_DEFAULT_ENDPOINT}"'
        endpoint = take(options, "endpoint", str, _DEFAULT_ENDPOINT, what=f"a text, {example}")
        parts = urlsplit(endpoint)
        if parts.scheme != "opc.tcp" or not parts.hostname:
            raise OptionError("endpoint", f"must be opc.tcp://HOST:PORT/PATH, {example}; not {endpoint!r}")
        try:
            port = parts.port
        except ValueError:
            port = -1
        if port is None:
            endpoint = f"opc.tcp://{parts.netloc}:4840{parts.path}"
        elif not 1 <= port <= 65535:
            raise OptionError("endpoint", f"the port must be from 1 to 65535: {endpoint!r}")
        out["endpoint"] = endpoint
        out["namespace"] = take_text(options, "namespace", "urn:tavro:line",
                                     what='a non-empty URI, for example "urn:plant:line-1"')
        out["queue"] = take(options, "queue", int, cls.default_queue, low=1, high=10_000_000)
        out.update(plant.check_options(options, endpoint))  # the vision system a controller drives
        return out

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        self.endpoint = str(self.options.get("endpoint", _DEFAULT_ENDPOINT))
        self.namespace = str(self.options.get("namespace", "urn:tavro:line"))
        self.namespace_index: int | None = None
        self._start_error: str | None = None
        # Requests go out without waiting for their answers; the answers are read when the books are
        # settled (_settle: on the sink's thread, in health() and flush()). A lone result therefore
        # wakes the sink's thread once, not a second time for the answer.
        self._inflight: collections.deque[tuple[int, float]] = collections.deque()  # (results, sent at)
        self._inflight_count = 0
        self._received = Received()
        self._stopped = False
        self._jobs: Any = None  # the line's JobControl, for the vision system (machine_vision)
        self._link: Any = None

    def attach_jobs(self, jobs: Any) -> None:
        """The line runs under the controller: with ``machine_vision`` the server drives its jobs."""
        plant.password(self.options)  # a missing password stops the line before it starts
        self._jobs = jobs

    # -- the server process -------------------------------------------------------------------
    def _open(self) -> None:
        self._start_server()
        log.info("OPC UA server for line %s at %s (namespace %s)", self.line, self.endpoint, self.namespace)

    def _start_server(self) -> None:
        """Starts the server process and waits until it serves; RuntimeError saying why otherwise (the
        next start is then due after the back-off)."""
        try:
            proc, ours = self._start_child()
        except RuntimeError as exc:
            self._start_error = str(exc)
            raise
        try:
            ours.settimeout(_START_TIMEOUT)
            config = {"endpoint": self.endpoint, "namespace": self.namespace, "product": self.product,
                      "line": self.line}
            if self.options.get("machine_vision") and self._jobs is not None and self._link is None:
                from tavro.machine_vision.link import LineLink

                self._link = LineLink(self._jobs)
            config.update(plant.server_config(self.options, self.endpoint, self._jobs,
                                              self._link.address if self._link is not None else None))
            ours.sendall(frame(config))
            reply = receive(ours)
            if reply is None:
                raise EOFError("the OPC UA server process closed the connection")
        except (EOFError, OSError, ValueError):
            self._start_error = f"the OPC UA server process for {self.endpoint} {_why_gone(proc, _START_TIMEOUT)}"
            self._refuse(proc, ours, 1.0)
        if reply[0] != "ready":
            self._start_error = str(reply[1])
            self._refuse(proc, ours, 5.0)
        ours.settimeout(_WRITE_TIMEOUT)
        with self._cond:
            self._proc, self._conn = proc, ours
            self._received.clear()
            self._gone = None
            self._stopped = False
            self.namespace_index = int(reply[1])
            self._start_error = None
            self._restarts.reset()
            self._connected = True

    def _refuse(self, proc: subprocess.Popen, ours: Any, timeout: float) -> None:
        """A server process that did not come up: ended, and the start failed with ``_start_error``."""
        ours.close()
        reap(proc, timeout)
        self._schedule_restart()
        raise RuntimeError(self._start_error) from None

    def _ensure_server(self) -> None:
        """On the sink's thread before each request: ends a lost server process and starts a new one
        (after a wait that grows while it keeps failing); ``_ServerGone`` while there is none."""
        if self._gone is not None:
            self._start_error = self._gone
            log.warning("sink %s: %s; starting it again", self.name, self._gone)
            self._end_server()
            self._schedule_restart()
        if self._conn is not None:
            return
        if self._start_error is not None and self._restart_due() <= 0:
            self._start_server()
            log.warning("sink %s: OPC UA server at %s started again", self.name, self.endpoint)
            return
        raise _ServerGone(self._start_error or f"the OPC UA server at {self.endpoint} is not running")

    def _end_server(self, timeout: float = 1.0) -> None:
        with self._cond:
            self._gone = None
            self._lose_inflight()
        self._end_child(timeout)  # the server stops when its end of the socket closes

    def _request(self, message: tuple, results: int = 0) -> None:
        """Sends a request (the answer is read later); a failed send loses the server."""
        conn = self._conn
        if results:
            with self._cond:
                self._inflight.append((results, time.monotonic()))
                self._inflight_count += results
        try:
            conn.sendall(frame(message))  # type: ignore[union-attr]
        except (OSError, ValueError) as exc:
            with self._cond:
                self._lose(f"the OPC UA server process for {self.endpoint} does not take requests ({exc})")

    # -- answers (called with the lock held) ------------------------------------------------
    def _settle(self) -> None:
        conn = self._conn
        if conn is None or self._gone is not None:
            return
        try:
            while select.select([conn], [], [], 0)[0]:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                self._received.feed(chunk)
        except (EOFError, OSError, ValueError):
            self._lose(f"the OPC UA server process for {self.endpoint} {_why_gone(self._proc, None)}")
            return
        answered = False
        for answer in self._received.messages():
            self._answer(answer)
            answered = True
        if self._inflight and time.monotonic() - self._inflight[0][1] > _WRITE_TIMEOUT:
            self._lose(f"the OPC UA server process for {self.endpoint} did not answer within "
                       f"{_WRITE_TIMEOUT:.0f} s")
        elif answered:
            self._cond.notify_all()

    def _answer(self, answer: tuple) -> None:
        kind = answer[0]
        if kind == "written":
            count, _ = self._inflight.popleft() if self._inflight else (answer[1], 0.0)
            self._inflight_count -= count
            self.delivered += answer[1]
            self.dropped += count - answer[1]
            if answer[2]:
                self._note_error(answer[2])
        elif kind == "state":
            if answer[1]:
                self._note_error(answer[1])
        elif kind == "stopped":
            self._stopped = True

    def _lose(self, why: str) -> None:
        if self._gone is None:
            self._gone = why
            self._note_error(why)
        self._connected = False
        self._lose_inflight()

    def _lose_inflight(self) -> None:
        self.dropped += self._inflight_count
        self._inflight.clear()
        self._inflight_count = 0
        self._cond.notify_all()

    def _pending(self) -> int:
        return self._inflight_count

    def _can_deliver(self) -> bool:
        return self._inflight_count < _MAX_INFLIGHT

    def _can_stop(self) -> bool:
        return (not (self._items or self._inflight_count)
                or (self._deadline is not None and time.monotonic() >= self._deadline))

    def _wait(self, timeout: float | None) -> None:
        conn = self._conn
        if conn is None or not self._inflight_count or not (
                self._flushing or self._stopping or self._inflight_count >= _MAX_INFLIGHT):
            self._cond.wait(timeout)
            return
        # someone waits for the answers: read them as they come
        self._cond.release()
        try:
            select.select([conn], [], [], _ANSWER_POLL if timeout is None else min(timeout, _ANSWER_POLL))
        except (OSError, ValueError):
            pass
        finally:
            self._cond.acquire()

    # -- results and state (on the sink's thread) -------------------------------------------
    def _deliver_many(self, events: list[ResultEvent]) -> int:
        self._ensure_server()
        rows = []
        for event in events:
            rec = event.record
            rows.append((int(event.seq), str(rec.get("verdict") or ""), _float(rec.get("score")),
                         _float(rec.get("threshold")), _int(rec.get("frame_id"), -1), _seconds(rec.get("ts")),
                         plant.job_of(rec)))
        self._request(("results", rows), results=len(events))
        return len(events)

    def _deliver_state(self, state: Mapping[str, Any]) -> None:
        beat = state.get("heartbeat") or {}
        camera = state.get("camera") or {}
        values: dict[str, Any] = {
            "Running": bool(state.get("running")),
            "Frames": _int(state.get("frames")),
            "Ok": _int(state.get("ok")),
            "Ng": _int(state.get("ng")),
            "Error": _int(state.get("error")),
            "Dropped": _int(state.get("dropped")),
            "Fps": _float(state.get("fps", 0.0)),
            "HeartbeatAlive": bool(beat.get("alive")),
            "CameraState": str(camera.get("state") or ""),
            "StopReason": str(state.get("stop_reason") or ""),
        }
        last_beat = _seconds(beat.get("last_beat"))
        if last_beat is not None:
            values["LastBeat"] = last_beat
        if state.get("product"):
            values["Product"] = str(state["product"])
        control = state.get("control")
        if isinstance(control, dict):
            values["fault"] = control.get("fault") or None
        self._ensure_server()
        self._request(("state", values))

    def _shutdown(self) -> None:
        if self._conn is not None and self._gone is None:
            self._request(("stop",))
            until = time.monotonic() + _STOP_TIMEOUT
            with self._cond:
                while True:
                    self._settle()
                    if self._stopped or self._gone is not None or time.monotonic() >= until:
                        break
                    self._cond.wait(_ANSWER_POLL)
        self._end_server(_STOP_TIMEOUT)
        if self._link is not None:
            self._link.close()
            self._link = None
