"""A small HTTP server on 127.0.0.1 for download tests.

It serves named byte strings (a dict) and/or the files of a folder, records the
headers of every request, and can misbehave on purpose:

    with loopback_http.serve({"a.bin": data}) as srv:
        urllib.request.urlopen(srv.url("a.bin"))
        srv.requests[-1].headers.get("range")      # header names are lower-cased

    srv.honour_range = False   # answer 200 with the whole body even to a Range request
    srv.drop_after = 1000      # announce the full length, send 1000 body bytes, close cleanly
    srv.drop_mode = "reset"    # ... or reset the connection instead of closing it
    srv.status = 404           # answer every request with this status (or {name: status})

Every option is an attribute that may be changed between requests. A Range
request "bytes=N-" or "bytes=N-M" is answered with 206, or with 416 when N is at
or past the end. Handler threads are daemons with a socket time-out, so a client
that vanishes never keeps the test run alive.
"""

from __future__ import annotations

import contextlib
import re
import socket
import struct
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Iterator, Mapping

_BLOCK = 1 << 20
_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


@dataclass
class RecordedRequest:
    method: str
    path: str  # the request path without the leading "/", percent-decoded
    headers: dict[str, str] = field(default_factory=dict)  # lower-cased names


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1; see the module docstring."""

    def __init__(
        self,
        files: Mapping[str, bytes] | None = None,
        *,
        root: str | Path | None = None,
        honour_range: bool = True,
        drop_after: int | None = None,
        drop_mode: str = "close",
        status: int | Mapping[str, int] | None = None,
    ) -> None:
        self.files: dict[str, bytes] = dict(files or {})
        self.root = Path(root) if root is not None else None
        self.honour_range = honour_range
        self.drop_after = drop_after
        self.drop_mode = drop_mode
        self.status = status
        self.requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._httpd.daemon_threads = True
        self._thread: threading.Thread | None = None

    @property
    def base_url(self) -> str:
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}"

    def url(self, name: str = "") -> str:
        return f"{self.base_url}/{urllib.parse.quote(name)}"

    def start(self) -> "LoopbackServer":
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()
        return self

    def close(self) -> None:
        if self._thread is not None:
            self._httpd.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self._httpd.server_close()

    def __enter__(self) -> "LoopbackServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- what the handler asks -------------------------------------------------

    def _record(self, req: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(req)

    def _forced_status(self, name: str) -> int | None:
        if isinstance(self.status, Mapping):
            return self.status.get(name)
        return self.status

    def _body(self, name: str) -> tuple[bytes | Path, int] | None:
        if name in self.files:
            return self.files[name], len(self.files[name])
        if self.root is not None and name:
            base = self.root.resolve()
            p = (base / name).resolve()
            if p.is_relative_to(base) and p.is_file():
                return p, p.stat().st_size
        return None


def _handler_for(server: LoopbackServer) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        timeout = 10  # a handler blocked on a vanished client ends by itself

        def log_message(self, format: str, *args: object) -> None:  # quiet
            pass

        def do_HEAD(self) -> None:
            self._answer(send_body=False)

        def do_GET(self) -> None:
            self._answer(send_body=True)

        def _answer(self, send_body: bool) -> None:
            name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path.lstrip("/"))
            server._record(
                RecordedRequest(self.command, name, {k.lower(): v for k, v in self.headers.items()})
            )
            forced = server._forced_status(name)
            if forced is not None:
                self.send_error(forced)
                return
            found = server._body(name)
            if found is None:
                self.send_error(404)
                return
            body, length = found
            start, end = 0, length
            wanted = self.headers.get("Range")
            match = _RANGE.match(wanted.strip()) if wanted and server.honour_range else None
            if match:
                start = int(match.group(1))
                if start >= length:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{length}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if match.group(2):
                    end = min(length, int(match.group(2)) + 1)
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{length}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(end - start))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            if send_body:
                self._send(body, start, end)

        def _send(self, body: bytes | Path, start: int, end: int) -> None:
            limit = server.drop_after
            stop = end if limit is None else min(end, start + limit)
            try:
                for block in _blocks(body, start, stop):
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                self.close_connection = True
                return
            if stop < end:
                self._drop()

        def _drop(self) -> None:
            self.close_connection = True
            if server.drop_mode == "reset":
                # SO_LINGER with a zero time-out turns close() into a reset.
                self.connection.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)
                )
            else:
                with contextlib.suppress(OSError):
                    self.connection.shutdown(socket.SHUT_RDWR)

    return Handler


def _blocks(body: bytes | Path, start: int, stop: int) -> Iterator[bytes | memoryview]:
    if isinstance(body, Path):
        with open(body, "rb") as f:
            f.seek(start)
            left = stop - start
            while left > 0:
                block = f.read(min(_BLOCK, left))
                if not block:
                    return
                left -= len(block)
                yield block
    else:
        view = memoryview(body)
        for pos in range(start, stop, _BLOCK):
            yield view[pos : min(stop, pos + _BLOCK)]


@contextlib.contextmanager
def serve(
    files: Mapping[str, bytes] | None = None, **options: object
) -> Iterator[LoopbackServer]:
    """Run a LoopbackServer for the duration of a `with` block."""
    with LoopbackServer(files, **options) as srv:  # type: ignore[arg-type]
        yield srv
