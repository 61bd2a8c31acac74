"""The sinks whose network work runs in a child process of their own, and their plumbing.

The line's process and the child talk over a socket pair: each message is a ``marshal`` value
behind its length (4 bytes, big-endian). The child is ``python -m MODULE FD`` and ends when its
end of the socket closes, so it never outlives the line. ``ChildSink`` is the base of such sinks:
it starts the child, starts it again after a wait that grows while it keeps failing, and ends it.
"""

from __future__ import annotations

import asyncio
import marshal
import os
import socket
import subprocess
import sys
import time
from typing import Any, Iterator, Mapping

from tavro.line.backoff import Backoff
from tavro.line.sinks.base import QueuedSink

_HEAD = 4


def frame(message: Any) -> bytes:
    """``message`` as it goes over the socket."""
    data = marshal.dumps(message)
    return len(data).to_bytes(_HEAD, "big") + data


def receive(sock: socket.socket) -> Any:
    """The next message; None once the other end has closed (or ended) or the wait timed out."""
    head = _exactly(sock, _HEAD)
    if head is None:
        return None
    body = _exactly(sock, int.from_bytes(head, "big"))
    return None if body is None else marshal.loads(body)


async def receive_async(reader: asyncio.StreamReader) -> Any:
    """The next message from an asyncio stream; None once the other end has closed (or ended)."""
    try:
        size = int.from_bytes(await reader.readexactly(_HEAD), "big")
        return marshal.loads(await reader.readexactly(size))
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        return None


class Received:
    """Messages from bytes as they arrive, for a reader that must not wait for a whole message."""

    def __init__(self) -> None:
        self._buf = bytearray()

    def feed(self, data: bytes) -> None:
        self._buf += data

    def messages(self) -> Iterator[Any]:
        """The complete messages received so far, in order."""
        buf = self._buf
        while len(buf) >= _HEAD:
            size = int.from_bytes(buf[:_HEAD], "big")
            if len(buf) < _HEAD + size:
                return
            message = marshal.loads(bytes(buf[_HEAD:_HEAD + size]))
            del buf[:_HEAD + size]
            yield message

    def clear(self) -> None:
        self._buf.clear()


def _exactly(sock: socket.socket, size: int) -> bytes | None:
    data = bytearray()
    while len(data) < size:
        try:
            chunk = sock.recv(min(size - len(data), 1 << 20))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def spawn(module: str) -> tuple[subprocess.Popen, socket.socket]:
    """Starts ``python -m module FD`` and returns it with the line's end of the socket pair;
    OSError when it cannot be started."""
    ours, theirs = socket.socketpair()
    # A process group of its own: Ctrl-C at the terminal goes to the line's process group, and the
    # child hears of the stop only from the line (which flushes it and says "stopped" first); it
    # ends by itself when the line's end of the socket closes, also when the line is killed.
    group = {"process_group": 0} if os.name == "posix" else {}
    try:
        proc = subprocess.Popen([sys.executable, "-m", module, str(theirs.fileno())],
                                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, **group)
    except OSError:
        ours.close()
        raise
    finally:
        theirs.close()
    return proc, ours


def reap(proc: subprocess.Popen, timeout: float) -> None:
    """Waits ``timeout`` seconds for a child that was asked to end, then kills it."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class ChildSink(QueuedSink):
    """A queued sink whose network work runs in a child process (``child_module``).

    ``_start_child`` starts it; when that fails, or the child is lost, ``_restart_due`` tells when
    to try again: at once the first time, then after a wait from ``restart_first`` seconds that
    doubles up to ``restart_max`` while it keeps failing. ``_end_child`` ends it.
    """

    child_module = ""
    child_name = "the child process"  # for messages
    restart_first = 0.5
    restart_max = 30.0

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        self._proc: subprocess.Popen | None = None
        self._conn: socket.socket | None = None
        self._gone: str | None = None  # why the child is lost (the sink's thread starts a new one)
        self._restarts = Backoff(self.restart_first, self.restart_max)
        self._restart_at = 0.0

    def _start_child(self) -> tuple[subprocess.Popen, socket.socket]:
        """A new child and the line's end of its socket; RuntimeError saying why when it cannot be
        started (the next try is then due after the back-off)."""
        try:
            return spawn(self.child_module)
        except OSError as exc:
            self._schedule_restart()
            raise RuntimeError(f"{self.child_name} could not be started: {exc}") from exc

    def _schedule_restart(self) -> None:
        self._restart_at = time.monotonic() + self._restarts.next()

    def _restart_due(self) -> float:
        """Seconds until the next start may be tried (0 or less: now)."""
        return self._restart_at - time.monotonic()

    def _end_child(self, timeout: float = 1.0) -> None:
        """Ends the child: its end of the socket closes, and it is killed if still there after
        ``timeout`` seconds."""
        with self._cond:
            conn, proc = self._conn, self._proc
            self._conn = self._proc = None
            self._connected = False
        if conn is not None:
            conn.close()
        if proc is not None:
            reap(proc, timeout)
