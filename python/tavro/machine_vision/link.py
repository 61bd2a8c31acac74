"""The control channel between the line and the vision system in the OPC UA server's process.

The vision system (in the server's process) asks; the line answers. The line's side listens on a
Unix socket in the abstract namespace (nothing on disk, gone with the process) whose address goes to
the server process with its configuration; one request at a time, each answered:

    ("recipes",)                  -> ("ok", [product, ...])
    ("prepare", product)          -> ("ok", None) | ("refused", message)
    ("start", {job fields})       -> ("ok", None)
    ("stop", job_id, reason)      -> ("ok", None)
    ("fault",)                    -> ("ok", message or None)
    ("acquired", job_id, timeout) -> ("ok", True once its frame is taken | False: ended without)
    ("state", {state, mode, ...}) -> ("ok", None)     the vision system's state, for the status page

Results do not come this way: they reach the server process with the sink's results, each with its
job's identity (``details["job"]``).
"""

from __future__ import annotations

import asyncio
import logging
import marshal
import os
import socket
import threading
from typing import Any

from tavro.line.sinks._child import frame, receive
from tavro.machine_vision.server import Job, RecipeError

log = logging.getLogger("tavro.machine_vision")


class LineLink:
    """The line's side: answers the vision system's requests with ``jobs`` (a ``JobControl``)."""

    def __init__(self, jobs: Any) -> None:
        self.jobs = jobs
        self.address = f"\0tavro-vision-{os.getpid()}-{id(self):x}"
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.address)
        self._listener.listen(2)
        self._closed = False
        self._thread = threading.Thread(target=self._serve, name="tavro-vision-link", daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._closed = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()

    def _serve(self) -> None:
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer_all, args=(conn,), name="tavro-vision-link-conn", daemon=True).start()

    def _answer_all(self, conn: socket.socket) -> None:
        with conn:
            while True:
                request = receive(conn)
                if request is None:
                    return
                try:
                    reply = self.answer(request)
                except Exception as exc:  # the server process hears of it; the line goes on
                    log.exception("vision system request %r failed", request[:1])
                    reply = ("refused", f"{type(exc).__name__}: {exc}")
                try:
                    conn.sendall(frame(reply))
                except OSError:
                    return

    def answer(self, request: tuple) -> tuple:
        from tavro.line.jobs import RecipeRefused

        kind = request[0]
        jobs = self.jobs
        if kind == "recipes":
            return ("ok", jobs.recipes())
        if kind == "prepare":
            try:
                jobs.prepare(str(request[1]))
            except RecipeRefused as exc:
                return ("refused", str(exc))
            return ("ok", None)
        if kind == "start":
            jobs.start_job(dict(request[1]))
            return ("ok", None)
        if kind == "stop":
            jobs.stop_job(str(request[1]), str(request[2]))
            return ("ok", None)
        if kind == "fault":
            return ("ok", jobs.fault())
        if kind == "acquired":
            return ("ok", jobs.wait_acquired(str(request[1]), float(request[2])))
        if kind == "state":
            jobs.vision = dict(request[1])
            return ("ok", None)
        return ("refused", f"unknown request {kind!r}")


class _Channel:
    """One connection to the line's side; one request at a time."""

    def __init__(self, address: str) -> None:
        self.address = address
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None
        self._lock = asyncio.Lock()

    async def ask(self, *request: Any) -> Any:
        async with self._lock:
            try:
                if self._writer is None:
                    self._reader, self._writer = await asyncio.open_unix_connection(self.address)
                assert self._reader is not None
                self._writer.write(frame(request))
                await self._writer.drain()
                size = int.from_bytes(await self._reader.readexactly(4), "big")
                reply = marshal.loads(await self._reader.readexactly(size))
            except (OSError, asyncio.IncompleteReadError) as exc:
                self._writer = None
                raise ConnectionError(f"the line does not answer: {exc}") from None
        if reply[0] == "refused":
            raise RecipeError(str(reply[1]))
        return reply[1]


class ChildLine:
    """The server process's side: the vision system's ``LineControl`` over the control channel
    (waits for acquisitions on a connection of their own, so that they hold up nothing else)."""

    def __init__(self, address: str) -> None:
        self._main = _Channel(address)
        self._waits = _Channel(address)

    async def _ask(self, *request: Any) -> Any:
        return await self._main.ask(*request)

    async def acquired(self, job_id: str, timeout: float) -> bool:
        return bool(await self._waits.ask("acquired", job_id, timeout))

    async def recipes(self) -> list[str]:
        return list(await self._ask("recipes"))

    async def prepare(self, recipe: str) -> None:
        await self._ask("prepare", recipe)

    async def start_job(self, job: Job) -> None:
        fields = job.fields()
        fields.update(mode=job.mode, timeout_s=job.timeout_s)
        await self._ask("start", fields)

    async def stop_job(self, job_id: str, reason: str) -> None:
        await self._ask("stop", job_id, reason)

    async def report(self, state: dict[str, Any]) -> None:
        await self._ask("state", state)

    async def fault(self) -> str | None:
        try:
            return await self._ask("fault")
        except ConnectionError as exc:
            return str(exc)
