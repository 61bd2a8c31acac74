"""The plumbing shared by the sinks whose network work runs in a child process of their own.

The line's process and the child talk over a socket pair: each message is a ``marshal`` value
behind its length (4 bytes, big-endian). The child is ``python -m MODULE FD`` and ends when its
end of the socket closes, so it never outlives the line.
"""

from __future__ import annotations

import marshal
import socket
import subprocess
import sys
from typing import Any


def frame(message: Any) -> bytes:
    """``message`` as it goes over the socket."""
    data = marshal.dumps(message)
    return len(data).to_bytes(4, "big") + data


def receive(sock: socket.socket) -> Any:
    """The next message; None once the other end has closed (or ended) or the wait timed out."""
    head = _exactly(sock, 4)
    if head is None:
        return None
    body = _exactly(sock, int.from_bytes(head, "big"))
    return None if body is None else marshal.loads(body)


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
    try:
        proc = subprocess.Popen([sys.executable, "-m", module, str(theirs.fileno())],
                                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL)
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
