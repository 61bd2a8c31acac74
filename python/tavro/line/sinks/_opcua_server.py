"""The OPC UA server of the ``opcua`` sink, in a process of its own.

asyncua encodes, serves and notifies subscriptions in Python; in a process of its own that work
never competes with the inspection for the line's interpreter. The sink starts this module as
``python -m tavro.line.sinks._opcua_server FD`` where FD is its end of a socket pair. Messages are
``marshal``-encoded values (both ends run the same interpreter), each preceded by its length as
4 bytes, big-endian. Every request gets exactly one reply:

    config dict                          -> ("ready", namespace_index) | ("failed", message)
    ("results", [(seq, verdict, score, threshold, frame_id, ts), ...])
                                         -> ("written", count, error message or None)
    ("state", {variable name: value})    -> ("state", error message or None)
    ("stop",)                            -> ("stopped",), then the process ends

When the line's process ends without "stop" (it was killed), the socket reaches its end and the
server stops too.
"""

from __future__ import annotations

import asyncio
import logging
import math
import signal
import socket
import sys
from datetime import datetime, timezone
from typing import Any, Mapping

from asyncua import Server, ua

from tavro.line.sinks._child import frame, receive_async
from tavro.machine_vision.plant import Plant

log = logging.getLogger("tavro.line.sinks.opcua")

_V = ua.VariantType
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
# name -> (variant type, initial value)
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
    "StopReason": (_V.String, ""),
}
# The longest an ordinary stop waits for subscriptions to publish the last values, in seconds.
_SETTLE_MAX_S = 5.0
VERDICT_CODES = {"OK": 1, "NG": 2, "ERROR": 3}
# Variables given as seconds since the epoch in "state" messages.
_TIMES = ("ResultTime", "LastBeat")


def _time(value: Any) -> datetime | None:
    if value is None:
        return None
    try:
        return datetime.fromtimestamp(float(value), timezone.utc)
    except (OverflowError, OSError, ValueError, TypeError):
        return None


def start_message(exc: BaseException, endpoint: str) -> str:
    if isinstance(exc, OSError):
        return (f"the OPC UA server cannot listen at {endpoint}: {exc.strerror or exc}; choose a free "
                "port in the endpoint, or stop the program that uses it")
    return f"the OPC UA server at {endpoint} did not start: {type(exc).__name__}: {exc}"


class LineServer:
    """The ``Line`` object and its variables on an asyncua server."""

    def __init__(self, endpoint: str, namespace: str, product: str, line: str,
                 plant: Plant | None = None) -> None:
        self.plant = plant or Plant({})
        self.endpoint = endpoint
        self.namespace = namespace
        self.product = product
        self.line = line
        self.server: Server | None = None
        self.nodes: dict[str, ua.NodeId] = {}
        self.namespace_index = -1

    async def start(self) -> None:
        server = Server()
        self.server = server
        await server.init()
        server.set_endpoint(self.endpoint)
        server.set_server_name(f"tavro line {self.line}")
        server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
        server.set_identity_tokens([ua.AnonymousIdentityToken])  # read-only nodes: no user to tell apart
        # (the vision system's methods replace these: plant.add_to)
        idx = await server.register_namespace(self.namespace)
        self.namespace_index = idx
        obj = await server.nodes.objects.add_object(ua.NodeId("Line", idx), ua.QualifiedName("Line", idx))
        for name, (vtype, initial) in VARIABLES.items():
            value = self.product if name == "Product" else initial
            node = await obj.add_variable(ua.NodeId(f"Line.{name}", idx), ua.QualifiedName(name, idx),
                                          ua.Variant(value, vtype), varianttype=vtype)
            self.nodes[name] = node.nodeid
        await self.plant.add_to(server, idx, self.line)
        await server.start()

    async def stop(self) -> None:
        server, self.server = self.server, None
        if server is not None:
            try:
                await server.stop()
            except Exception as exc:  # nothing to release any more
                log.debug("OPC UA server stop: %s", exc)

    async def settle(self) -> None:
        """Before an ordinary stop: lets every client's subscription publish what was written last
        (a subscription sends its changes once per publishing interval), so that a client watching
        ``Seq`` sees the run's last result."""
        try:
            subscriptions = list(self.server.iserver.subscription_service.subscriptions.values())
            interval = max((float(s.data.RevisedPublishingInterval) for s in subscriptions), default=0.0)
        except Exception:  # a server without subscriptions to ask: a short pause does
            interval = 100.0
        if interval > 0:
            await asyncio.sleep(min(2 * interval / 1000.0 + 0.05, _SETTLE_MAX_S))

    async def write(self, values: Mapping[str, Any], when: datetime | None) -> None:
        server = self.server
        if server is None:
            raise RuntimeError("the OPC UA server is not running")
        now = datetime.now(timezone.utc)
        for name, value in values.items():
            vtype = VARIABLES[name][0]
            dv = ua.DataValue(ua.Variant(value, vtype), SourceTimestamp=when, ServerTimestamp=now)
            await server.write_attribute_value(self.nodes[name], dv)

    async def write_results(self, rows: list[tuple]) -> tuple[int, str | None]:
        """Writes the results in order, every variable of each; returns how many were written."""
        done = 0
        try:
            for seq, verdict, score, threshold, frame_id, ts, *job in rows:
                when = _time(ts) or datetime.now(timezone.utc)
                await self.write({
                    "Score": score,
                    "Threshold": threshold,
                    "FrameId": frame_id,
                    "ResultTime": when,
                    "VerdictCode": VERDICT_CODES.get(verdict, 0),
                    "Verdict": verdict,
                    "Seq": seq,  # last: a client that watches Seq reads a complete result
                }, when)
                if job and job[0]:
                    await self.plant.result(job[0], verdict, score, ts)
                done += 1
        except Exception as exc:
            return done, f"writing result {done + 1} of {len(rows)} failed: {type(exc).__name__}: {exc}"
        return done, None

    async def write_state(self, values: dict[str, Any]) -> str | None:
        fault = values.pop("fault", None)
        if fault:
            try:
                await self.plant.fault(str(fault))
            except Exception as exc:
                return f"the vision system did not take the fault: {type(exc).__name__}: {exc}"
        for name in _TIMES:
            if name in values:
                when = _time(values[name])
                if when is None:
                    del values[name]
                else:
                    values[name] = when
        try:
            await self.write(values, datetime.now(timezone.utc))
        except Exception as exc:
            return f"writing the line's state failed: {type(exc).__name__}: {exc}"
        return None


async def serve(sock: socket.socket) -> None:
    reader, writer = await asyncio.open_connection(sock=sock)

    async def reply(message: Any) -> None:
        writer.write(frame(message))
        await writer.drain()

    config = await receive_async(reader)
    if config is None:
        return
    server = LineServer(config["endpoint"], config["namespace"], config["product"], config["line"], Plant(config))
    try:
        await server.start()
    except Exception as exc:
        await reply(("failed", start_message(exc, server.endpoint)))
        await server.stop()
        return
    await reply(("ready", server.namespace_index))
    stopping = False
    try:
        while True:
            message = await receive_async(reader)
            if message is None:  # the line's process is gone
                break
            kind = message[0]
            if kind == "results":
                done, error = await server.write_results(message[1])
                await reply(("written", done, error))
            elif kind == "state":
                await reply(("state", await server.write_state(dict(message[1]))))
            elif kind == "stop":
                stopping = True
                await server.settle()
                break
    finally:
        await server.stop()
    if stopping:
        await reply(("stopped",))
    writer.close()


def main(argv: list[str]) -> int:
    logging.basicConfig(level=logging.WARNING, format="tavro OPC UA server: %(levelname)s %(name)s: %(message)s")
    # Ctrl+C in the terminal reaches the whole process group: the line stops itself and then this
    # server (its socket closes), after the last results are served.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sock = socket.socket(fileno=int(argv[1]))
    try:
        asyncio.run(serve(sock))
    except (ConnectionError, OSError):  # the line's process is gone
        return 0
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
