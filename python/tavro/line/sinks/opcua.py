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
==================== ========= ===================================================================

Every result is written in frame order, each variable with the result's time as source time stamp, so
a subscription with a queue sees every verdict. Each result is written as soon as the sink's thread
takes it; results that queued up meanwhile are handed to the server in one group. Clients connect
anonymously without encryption and can only read.

The server runs in a child process of its own (``tavro.line.sinks._opcua_server``), so that its work
never slows the inspection down; it ends with the line. If it ends unexpectedly the sink starts a new
one (results meanwhile are counted as dropped: the server only ever shows the last one).
"""

from __future__ import annotations

import logging
import marshal
import math
import socket
import subprocess
import sys
import time
from typing import Any, Mapping
from urllib.parse import urlsplit

from tavro.line.events import ResultEvent
from tavro.line.sinks.base import QueuedSink, SinkOptionError

log = logging.getLogger("tavro.line.sinks.opcua")

_KEYS = {"type", "name", "endpoint", "namespace", "queue"}
_DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/tavro"
_SERVER_MODULE = "tavro.line.sinks._opcua_server"
_START_TIMEOUT = 30.0
_WRITE_TIMEOUT = 5.0
_STOP_TIMEOUT = 5.0
# A server process that ended unexpectedly is started again after this long (seconds), doubling up
# to the longest wait while it keeps failing.
_RESTART_FIRST = 1.0
_RESTART_MAX = 30.0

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
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return default
    return int(value)


def _receive_exactly(sock: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("the OPC UA server process closed the connection")
        data += chunk
    return data


class _ServerGone(RuntimeError):
    """The server process ended or stopped answering."""


class OpcUaSink(QueuedSink):
    """Serves the line's last result, counters and heartbeat over OPC UA; see the module's description."""

    type = "opcua"

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        unknown = sorted(set(options) - _KEYS)
        if unknown:
            raise SinkOptionError(unknown[0], f"unknown key for an opcua sink; allowed: {', '.join(sorted(_KEYS))}")
        out = dict(options)
        name = options.get("name", "opcua")
        if not isinstance(name, str) or not name.strip():
            raise SinkOptionError("name", f"must be a non-empty text, not {name!r}")
        out["name"] = name

        endpoint = options.get("endpoint", _DEFAULT_ENDPOINT)
        example = f'for example "{_DEFAULT_ENDPOINT}"'
        if not isinstance(endpoint, str):
            raise SinkOptionError("endpoint", f"must be a text, {example}")
        parts = urlsplit(endpoint)
        if parts.scheme != "opc.tcp" or not parts.hostname:
            raise SinkOptionError("endpoint", f"must be opc.tcp://HOST:PORT/PATH, {example}; not {endpoint!r}")
        try:
            port = parts.port
        except ValueError:
            port = -1
        if port is None:
            endpoint = f"opc.tcp://{parts.netloc}:4840{parts.path}"
        elif not 1 <= port <= 65535:
            raise SinkOptionError("endpoint", f"the port must be from 1 to 65535: {endpoint!r}")
        out["endpoint"] = endpoint

        namespace = options.get("namespace", "urn:tavro:line")
        if not isinstance(namespace, str) or not namespace.strip():
            raise SinkOptionError("namespace", f'must be a non-empty URI, for example "urn:plant:line-1"; not {namespace!r}')
        out["namespace"] = namespace

        queue = options.get("queue", cls.default_queue)
        if isinstance(queue, bool) or not isinstance(queue, int) or not 1 <= queue <= 10_000_000:
            raise SinkOptionError("queue", f"must be a whole number from 1 to 10000000, not {queue!r}")
        out["queue"] = queue
        return out

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        self.endpoint = str(self.options.get("endpoint", _DEFAULT_ENDPOINT))
        self.namespace = str(self.options.get("namespace", "urn:tavro:line"))
        self.namespace_index: int | None = None
        self._proc: subprocess.Popen | None = None
        self._conn: socket.socket | None = None
        self._start_error: str | None = None
        self._restart_at = 0.0
        self._restart_wait = _RESTART_FIRST

    # -- the server process (all on the sink's thread) ----------------------------------------
    def _open(self) -> None:
        self._start_server()
        log.info("OPC UA server for line %s at %s (namespace %s)", self.line, self.endpoint, self.namespace)

    def _start_server(self) -> None:
        try:
            self._spawn_server()
        except Exception:
            self._restart_at = time.monotonic() + self._restart_wait
            raise

    def _spawn_server(self) -> None:
        ours, theirs = socket.socketpair()
        try:
            proc = subprocess.Popen([sys.executable, "-m", _SERVER_MODULE, str(theirs.fileno())],
                                    pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL)
        except OSError as exc:
            ours.close()
            self._start_error = f"the OPC UA server process could not be started: {exc}"
            raise RuntimeError(self._start_error) from exc
        finally:
            theirs.close()
        self._proc, self._conn = proc, ours
        try:
            self._send({"endpoint": self.endpoint, "namespace": self.namespace,
                        "product": self.product, "line": self.line})
            reply = self._reply(_START_TIMEOUT, "start")
        except _ServerGone as exc:
            self._start_error = str(exc)
            self._end_server()
            raise RuntimeError(self._start_error) from None
        if reply[0] != "ready":
            self._start_error = str(reply[1])
            self._end_server()
            raise RuntimeError(self._start_error)
        self.namespace_index = int(reply[1])
        self._start_error = None
        self._restart_wait = _RESTART_FIRST
        self._connected = True

    def _send(self, message: Any) -> None:
        data = marshal.dumps(message)
        try:
            self._conn.sendall(len(data).to_bytes(4, "big") + data)  # type: ignore[union-attr]
        except OSError:
            pass  # the reply (none) tells why

    def _reply(self, timeout: float, what: str) -> tuple:
        """The server's answer to the request just sent; ``_ServerGone`` when it does not come."""
        conn, proc = self._conn, self._proc
        if conn is None or proc is None:
            raise _ServerGone(self._start_error or f"the OPC UA server at {self.endpoint} is not running")
        try:
            conn.settimeout(timeout)
            head = _receive_exactly(conn, 4)
            return marshal.loads(_receive_exactly(conn, int.from_bytes(head, "big")))
        except (EOFError, OSError, ValueError):  # it closed its end (or sent nothing): give it a moment to exit
            try:
                proc.wait(2.0)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            why = f"did not answer within {timeout:.0f} s ({what})"
        else:
            why = f"ended unexpectedly (exit status {proc.returncode}); see the line's log for its messages"
        raise _ServerGone(f"the OPC UA server process for {self.endpoint} {why}")

    def _call(self, request: tuple, timeout: float) -> tuple:
        """Sends a request and returns the answer; on failure the server is ended, to be started again."""
        self._ensure_server()
        try:
            self._send(request)
            return self._reply(timeout, request[0])
        except _ServerGone as exc:
            self._start_error = str(exc)
            log.warning("sink %s: %s; starting it again", self.name, exc)
            self._end_server()
            self._restart_at = time.monotonic() + self._restart_wait
            raise

    def _ensure_server(self) -> None:
        if self._conn is not None:
            return
        if self._proc is None and self._start_error is not None and time.monotonic() >= self._restart_at:
            self._restart_wait = min(self._restart_wait * 2, _RESTART_MAX)
            self._start_server()
            log.warning("sink %s: OPC UA server at %s started again", self.name, self.endpoint)
            return
        raise _ServerGone(self._start_error or f"the OPC UA server at {self.endpoint} is not running")

    def _end_server(self, timeout: float = 1.0) -> None:
        self._connected = False
        conn, proc = self._conn, self._proc
        self._conn = self._proc = None
        if conn is not None:
            conn.close()  # the server stops when its end of the socket closes
        if proc is not None:
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    # -- results and state ------------------------------------------------------------------
    def _deliver_many(self, events: list[ResultEvent]) -> int:
        rows = []
        for event in events:
            rec = event.record
            rows.append((int(event.seq), str(rec.get("verdict") or ""), _float(rec.get("score")),
                         _float(rec.get("threshold")), _int(rec.get("frame_id"), -1), _seconds(rec.get("ts"))))
        _, done, error = self._call(("results", rows), _WRITE_TIMEOUT + 0.01 * len(rows))
        if error:
            self._note_error(error)
        self._count(delivered=done, dropped=len(events) - done)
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
        }
        last_beat = _seconds(beat.get("last_beat"))
        if last_beat is not None:
            values["LastBeat"] = last_beat
        if state.get("product"):
            values["Product"] = str(state["product"])
        _, error = self._call(("state", values), _WRITE_TIMEOUT)
        if error:
            self._note_error(error)

    def _shutdown(self) -> None:
        if self._conn is not None:
            try:
                self._send(("stop",))
                self._reply(_STOP_TIMEOUT, "stop")
            except _ServerGone as exc:
                self._note_error(str(exc))
        self._end_server(_STOP_TIMEOUT)
