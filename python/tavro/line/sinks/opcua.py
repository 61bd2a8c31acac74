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
a subscription with a queue sees every verdict. Each result is written as soon as the sink's thread takes
it; results that queued up meanwhile are handed to the server in one group. Clients connect anonymously without encryption and
can only read.
"""

from __future__ import annotations

import asyncio
import logging
import math
import threading
import time
from datetime import datetime, timezone
from typing import Any, Mapping
from urllib.parse import urlsplit

from asyncua import Server, ua

from tavro.line.events import ResultEvent
from tavro.line.sinks.base import QueuedSink, SinkOptionError

log = logging.getLogger("tavro.line.sinks.opcua")

_KEYS = {"type", "name", "endpoint", "namespace", "queue"}
_DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/tavro"
_START_TIMEOUT = 30.0
_WRITE_TIMEOUT = 5.0
# Results are handed to the server's loop in groups of at most _BATCH: after a group that emptied the
# queue the sink's thread rests this long (seconds), so that the results of the next frames form the
# next group. One hand-over between threads per group instead of one per result is what keeps the
# sink's cost to the engine small; a result waits at most _LINGER plus one group's writing.
# 0: a verdict for the line controller must not wait for the next frames. Measured on a quiet
# machine with both sinks, a 50/20 ms rest raised the engine from 0.75x to 0.82x of its
# journal-only frame rate but delayed MQTT results by 28 ms at p50 (1 ms without).
_LINGER = 0.0
_BATCH = 500

VERDICT_CODES = {"OK": 1, "NG": 2, "ERROR": 3}

# name -> (variant type, initial value)
_V = ua.VariantType
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
VARIABLES: dict[str, tuple[ua.VariantType, Any]] = {
    "Seq": (_V.Int64, 0),
    "Verdict": (_V.String, ""),
    "VerdictCode": (_V.Int32, 0),
    "Score": (_V.Double, math.nan),
    "Threshold": (_V.Double, math.nan),
    "FrameId": (_V.Int64, -1),
    "ResultTime": (_V.DateTime, _EPOCH),
    "Product": (_V.String, ""),
    "Running": (_V.Boolean, False),
    "Frames": (_V.Int64, 0),
    "Ok": (_V.Int64, 0),
    "Ng": (_V.Int64, 0),
    "Error": (_V.Int64, 0),
    "Dropped": (_V.Int64, 0),
    "Fps": (_V.Double, 0.0),
    "HeartbeatAlive": (_V.Boolean, False),
    "LastBeat": (_V.DateTime, _EPOCH),
    "CameraState": (_V.String, ""),
}


def _time(value: Any) -> datetime | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    try:
        return datetime.fromtimestamp(float(value), timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None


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
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: Server | None = None
        self._server_thread: threading.Thread | None = None
        self._nodes: dict[str, ua.NodeId] = {}
        self._state: dict[str, Any] | None = None
        self._state_scheduled = False
        self._state_lock = threading.Lock()
        self._state_future: Any = None
        self._start_error: str | None = None
        self._sending = 0  # results taken off the queue and being written

    # -- the server's thread and loop -----------------------------------------------------
    def _open(self) -> None:
        ready = threading.Event()
        failure: list[BaseException] = []
        loop = asyncio.new_event_loop()

        def serve() -> None:
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._start_server())
            except BaseException as exc:
                failure.append(exc)
                ready.set()
                loop.run_until_complete(self._stop_server())
                loop.close()
                return
            self._loop = loop
            ready.set()
            try:
                loop.run_forever()
            finally:
                self._connected = False
                loop.run_until_complete(self._stop_server())
                loop.close()

        self._server_thread = threading.Thread(target=serve, name=f"tavro-opcua-{self.name}", daemon=True)
        self._server_thread.start()
        if not ready.wait(_START_TIMEOUT):
            self._start_error = f"the OPC UA server at {self.endpoint} did not start within {_START_TIMEOUT:.0f} s"
            raise RuntimeError(f"the OPC UA server at {self.endpoint} did not start within {_START_TIMEOUT:.0f} s")
        if failure:
            exc = failure[0]
            if isinstance(exc, OSError):
                self._start_error = (
                    f"the OPC UA server cannot listen at {self.endpoint}: {exc.strerror or exc}; choose a free "
                    "port in the endpoint, or stop the program that uses it")
            else:
                self._start_error = f"the OPC UA server at {self.endpoint} did not start: {exc}"
            raise RuntimeError(self._start_error) from exc
        self._connected = True
        self._schedule_state()
        log.info("OPC UA server for line %s at %s (namespace %s)", self.line, self.endpoint, self.namespace)

    async def _start_server(self) -> None:
        server = Server()
        self._server = server
        await server.init()
        server.set_endpoint(self.endpoint)
        server.set_server_name(f"tavro line {self.line}")
        server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
        server.set_identity_tokens([ua.AnonymousIdentityToken])  # read-only nodes: no user to tell apart
        idx = await server.register_namespace(self.namespace)
        self.namespace_index = idx
        obj = await server.nodes.objects.add_object(ua.NodeId("Line", idx), ua.QualifiedName("Line", idx))
        for name, (vtype, initial) in VARIABLES.items():
            value = self.product if name == "Product" else initial
            node = await obj.add_variable(ua.NodeId(f"Line.{name}", idx), ua.QualifiedName(name, idx),
                                          ua.Variant(value, vtype), varianttype=vtype)
            self._nodes[name] = node.nodeid
        await server.start()

    async def _stop_server(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            try:
                await server.stop()
            except Exception as exc:  # nothing to release any more
                log.debug("OPC UA server stop: %s", exc)

    async def _write(self, values: Mapping[str, Any], when: datetime | None) -> None:
        server = self._server
        if server is None:
            raise RuntimeError("the OPC UA server is not running")
        now = datetime.now(timezone.utc)
        for name, value in values.items():
            vtype = VARIABLES[name][0]
            dv = ua.DataValue(ua.Variant(value, vtype), SourceTimestamp=when, ServerTimestamp=now)
            await server.write_attribute_value(self._nodes[name], dv)

    async def _write_results(self, events: list[ResultEvent]) -> int:
        """Writes the results in order; returns how many were written (all unless the server stopped)."""
        done = 0
        for event in events:
            if self._server is None:
                break
            rec = event.record
            verdict = str(rec.get("verdict") or "")
            when = _time(rec.get("ts")) or datetime.now(timezone.utc)
            await self._write({
                "Score": _float(rec.get("score")),
                "Threshold": _float(rec.get("threshold")),
                "FrameId": _int(rec.get("frame_id"), -1),
                "ResultTime": when,
                "VerdictCode": VERDICT_CODES.get(verdict, 0),
                "Verdict": verdict,
                "Seq": int(event.seq),  # last: a client that watches Seq reads a complete result
            }, when)
            done += 1
        return done

    # -- results ---------------------------------------------------------------------------
    def _deliver_batch(self, events: list[ResultEvent]) -> int:
        loop = self._loop
        if loop is None or not loop.is_running():
            raise RuntimeError(self._start_error or f"the OPC UA server at {self.endpoint} is not running")
        future = asyncio.run_coroutine_threadsafe(self._write_results(events), loop)
        return future.result(_WRITE_TIMEOUT + 0.01 * len(events))

    def _run(self) -> None:
        try:
            self._open()
        except Exception as exc:  # the sink stays down; its health says why
            self._note_error(exc)
            log.warning("sink %s could not start: %s", self.name, exc)
        while True:
            with self._cond:
                while not self._items and not self._stopping:
                    self._cond.wait()
                if not self._items:
                    break
                self._busy = True
                batch = [self._items.popleft() for _ in range(min(_BATCH, len(self._items)))]
                self._sending = len(batch)
                backlog = bool(self._items)
            done = 0
            try:
                done = self._deliver_batch(batch)
                if done < len(batch):
                    raise RuntimeError("the OPC UA server stopped")
            except Exception as exc:
                self._note_error(exc)
                with self._cond:
                    self.dropped += len(batch) - done
            finally:
                with self._cond:
                    self.delivered += done
                    self._sending = 0
                    self._busy = False
                    self._cond.notify_all()
            if _LINGER > 0 and not backlog and not self._stopping:
                time.sleep(_LINGER)  # the results of the next frames form the next group
        try:
            self._shutdown()
        except Exception as exc:
            self._note_error(exc)

    def health(self) -> dict[str, Any]:
        out = super().health()
        with self._cond:
            out["queued"] = len(self._items) + self._sending
        return out

    # -- the line's state ------------------------------------------------------------------
    def update_state(self, state: Mapping[str, Any]) -> None:
        with self._state_lock:
            self._state = dict(state)
        self._schedule_state()

    def _schedule_state(self) -> None:
        loop = self._loop
        if loop is None:
            return
        with self._state_lock:
            if self._state is None or self._state_scheduled:
                return
            self._state_scheduled = True
        try:
            self._state_future = asyncio.run_coroutine_threadsafe(self._write_state(), loop)
        except RuntimeError:  # the loop has closed: the sink is stopping
            with self._state_lock:
                self._state_scheduled = False

    async def _write_state(self) -> None:
        with self._state_lock:
            state, self._state_scheduled = self._state or {}, False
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
        last_beat = _time(beat.get("last_beat"))
        if last_beat is not None:
            values["LastBeat"] = last_beat
        if state.get("product"):
            values["Product"] = str(state["product"])
        try:
            await self._write(values, datetime.now(timezone.utc))
        except Exception as exc:
            self._note_error(exc)

    # -- stop ------------------------------------------------------------------------------
    def _shutdown(self) -> None:
        loop, thread = self._loop, self._server_thread
        if loop is not None and loop.is_running():
            try:  # the state the engine reported last (at its stop) stays readable until the end
                asyncio.run_coroutine_threadsafe(self._write_state(), loop).result(_WRITE_TIMEOUT)
            except Exception as exc:
                self._note_error(exc)
            self._loop = None
            loop.call_soon_threadsafe(loop.stop)
        if thread is not None:
            thread.join(10)
        self._connected = False
