"""Starting the web app: the one way ``tavro serve``, ``tavro run --serve`` and ``tavro demo --serve`` do it.

``WebServer(root, host, port)`` builds the app for the address it listens on (so a non-loopback
address guards the routes that change data, ``tavro.web.access``), says on standard error when such
routes stay refused for want of a token, and listens before anything else happens: a port in use is
one ``PortInUse`` error (an ``OSError``) that names the address and says to choose another ``--port``.
It then serves in the foreground until Ctrl-C (``run``) or on a thread of its own beside a line
(``start``/``stop``). Either way open event streams end as soon as the server stops, and requests in
progress get ``SHUTDOWN_GRACE_SECONDS``.
"""

from __future__ import annotations

import errno
import os
import socket
import sys
import threading
from typing import Any, TextIO

import uvicorn

from tavro._streams import tell
from tavro.web.access import TOKEN_ENV, is_loopback
from tavro.web.app import create_app

# On Ctrl-C the server waits this long for requests in progress (open pages end their live stream by
# themselves as soon as the server stops).
SHUTDOWN_GRACE_SECONDS = 3


class PortInUse(OSError):
    """The address and port asked for are taken by another program."""


def _listen(host: str, port: int) -> socket.socket:
    """A socket bound to ``host``:``port`` (not yet listening); PortInUse or OSError with the address."""
    shown = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    try:
        family, kind, proto, _, address = socket.getaddrinfo(
            host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    except socket.gaierror as exc:
        raise OSError(f"cannot listen on {shown}: {exc.strerror}; give --host an address of this computer") from None
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
    except OSError as exc:
        sock.close()
        if exc.errno == errno.EADDRINUSE:
            raise PortInUse(errno.EADDRINUSE, f"port {port} on {host or 'every address'} is already in use "
                            f"(another tavro serve, or another program): choose another with --port") from None
        raise OSError(exc.errno, f"cannot listen on {shown}: {exc.strerror}") from None
    return sock


class WebServer:
    """The web app over the data folder ``root``, listening on ``host``:``port``."""

    def __init__(self, root: Any, host: str, port: int, *, log_level: str = "warning",
                 err: TextIO | None = None) -> None:
        self.host, self.port = host, port
        self.app = create_app(root, host=host)
        self._log_level = log_level
        self._err = err
        self._sock: socket.socket | None = None
        self._server: uvicorn.Server | None = None
        self._thread: threading.Thread | None = None
        #: Where ``run`` says the address once it listens (None: it does not).
        self.announce: TextIO | None = None

    @property
    def url(self) -> str:
        shown = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{shown or '0.0.0.0'}:{self.port}/"

    def warn_if_open(self) -> None:
        """Tells on standard error that changes are refused while the network has no token to use."""
        if not is_loopback(self.host) and not os.environ.get(TOKEN_ENV):
            print(f"web app: listening on {self.host or 'every address'}; routes that change data are refused "
                  f"until {TOKEN_ENV} is set in this server's environment", file=self._err or sys.stderr)

    def _prepare(self) -> tuple[uvicorn.Server, socket.socket]:
        sock = _listen(self.host, self.port)
        self.port = sock.getsockname()[1]  # the port given, or the one chosen for port 0
        self.warn_if_open()
        server = uvicorn.Server(uvicorn.Config(self.app, host=self.host, port=self.port, log_level=self._log_level,
                                               timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS))
        self.app.state.stopping = lambda: server.should_exit
        self._sock, self._server = sock, server
        return server, sock

    def run(self) -> None:
        """Serves in the foreground until interrupted (Ctrl-C ends in KeyboardInterrupt, as uvicorn
        raises the signal again once it has shut down)."""
        server, sock = self._prepare()
        if self.announce is not None:
            tell(self.announce, f"web app: {self.url}  (Ctrl+C to stop)")
        try:
            server.run(sockets=[sock])
        finally:
            sock.close()

    def start(self, timeout: float = 10.0) -> None:
        """Serves on a thread of this process; returns once the server answers (OSError if it cannot)."""
        server, sock = self._prepare()
        self._thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, name="tavro-web", daemon=True)
        self._thread.start()
        waited = threading.Event()
        for _ in range(max(1, int(timeout / 0.05))):
            if server.started or not self._thread.is_alive():
                break
            waited.wait(0.05)
        if not server.started:
            self.stop()
            raise OSError(f"the web app did not start on {self.url}")

    def stop(self, timeout: float = 10.0) -> None:
        """Stops a server started with ``start`` and waits for its thread."""
        if self._server is not None:
            self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(timeout)
        if self._sock is not None:
            self._sock.close()

    def __enter__(self) -> WebServer:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def serve(root: Any, host: str, port: int, *, out: TextIO | None = None) -> None:
    """Serves the web app over ``root`` on ``host``:``port`` in the foreground until interrupted,
    after one line on ``out`` (standard output) with its address."""
    web = WebServer(root, host, port)
    web.announce = out or sys.stdout
    web.run()
