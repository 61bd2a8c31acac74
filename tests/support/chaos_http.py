"""An HTTP server on 127.0.0.1 that misbehaves as a test tells it, request by request.

    def plan(name: str, start: int) -> Act:      # start: the first byte asked for
        return Act(cut_after=1000)               # send 1000 body bytes, then close

    with chaos_http.serve({"a.bin": data}, plan) as srv:
        urllib.request.urlopen(srv.url("a.bin"))

An Act can cut the body (a clean close or a reset), stall before a given body
offset (a sleep, or a wait on an event), or answer a Range request with the
bytes of another offset while announcing the asked-for range (a wrong range).
`plan` runs on the server's handler threads; it may be swapped at any time.
Handler threads are daemons with a socket time-out, so a client that vanishes
never keeps the test run alive.
"""

from __future__ import annotations

import contextlib
import re
import socket
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterator, Mapping

_BLOCK = 64 << 10
_RANGE = re.compile(r"bytes=(\d+)-$")


@dataclass
class Act:
    cut_after: int | None = None      # body bytes sent before the connection ends
    reset: bool = False               # end it with a reset instead of a clean close
    stall_at: int | None = None       # body offset (from the first byte sent) to stall at
    stall_for: float = 0.0            # seconds to sleep there
    wait: threading.Event | None = None  # or an event to wait for there (10 s at most)
    shift: int = 0                    # a 206 carries the bytes from start + shift
    ignore_range: bool = False        # answer 200 with the whole file


Plan = Callable[[str, int], Act]


class ChaosServer:
    def __init__(self, files: Mapping[str, bytes], plan: Plan | None = None) -> None:
        self.files = dict(files)
        self.plan: Plan = plan or (lambda name, start: Act())
        self.requests: list[tuple[str, int]] = []
        self._lock = threading.Lock()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    def url(self, name: str = "") -> str:
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}/{urllib.parse.quote(name)}"

    def __enter__(self) -> "ChaosServer":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._httpd.shutdown()
        self._thread.join(timeout=5)
        self._httpd.server_close()


def _handler_for(server: ChaosServer) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        timeout = 10

        def log_message(self, format: str, *args: object) -> None:
            pass

        def do_GET(self) -> None:
            name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path.lstrip("/"))
            body = server.files.get(name)
            if body is None:
                self.send_error(404)
                return
            match = _RANGE.match((self.headers.get("Range") or "").strip())
            start = int(match.group(1)) if match else 0
            with server._lock:
                server.requests.append((name, start))
            act = server.plan(name, start)
            if match and not act.ignore_range:
                if start >= len(body):
                    self.send_response(416)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
            else:
                start = 0
                self.send_response(200)
            self.send_header("Content-Length", str(len(body) - start))
            self.end_headers()
            first = min(max(start + act.shift, 0), len(body))
            stop = len(body) if act.cut_after is None else min(len(body), first + act.cut_after)
            try:
                for pos in range(first, stop, _BLOCK):
                    if act.stall_at is not None and pos - first <= act.stall_at < pos - first + _BLOCK:
                        cut = first + act.stall_at
                        if cut > pos:
                            self.wfile.write(body[pos:cut])
                            self.wfile.flush()
                        if act.wait is not None:
                            act.wait.wait(timeout=10)
                        else:
                            time.sleep(act.stall_for)
                        self.wfile.write(body[cut:min(stop, pos + _BLOCK)])
                    else:
                        self.wfile.write(body[pos:min(stop, pos + _BLOCK)])
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                self.close_connection = True
                return
            if stop - first < len(body) - start:
                self.close_connection = True
                if act.reset:
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                else:
                    with contextlib.suppress(OSError):
                        self.connection.shutdown(socket.SHUT_RDWR)

    return Handler


@contextlib.contextmanager
def serve(files: Mapping[str, bytes], plan: Plan | None = None) -> Iterator[ChaosServer]:
    with ChaosServer(files, plan) as srv:
        yield srv
