"""``tavro serve``: run the web app (status page, status report, result logs) with uvicorn."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any

from tavro import userdirs

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
# On Ctrl-C the server waits this long for requests in progress (open pages end their live
# stream by themselves as soon as the server stops).
SHUTDOWN_GRACE_SECONDS = 3


def whole_number(low: int | None = None, high: int | None = None):
    """An argparse type: a whole number, optionally within [low, high]."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if (low is not None and value < low) or (high is not None and value > high):
            bounds = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"must be {bounds}: {value}")
        return value

    return convert


port_number = whole_number(0, 65535)


def add_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "serve",
        help="run the web app: status page, GET /system, product result logs",
        description="Run the web app with uvicorn. It listens on 127.0.0.1 (this computer only) "
        "unless --host names another address; then the routes that change data need the token "
        "set in TAVRO_API_TOKEN.",
    )
    p.add_argument("--host", default=DEFAULT_HOST, help=f"address to listen on (default {DEFAULT_HOST})")
    p.add_argument("--port", type=port_number, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT})")
    p.add_argument(
        "--root",
        type=Path,
        default=None,
        help="data folder that holds products/<id> (default: the per-user data folder)",
    )
    p.set_defaults(func=run)


def serve(root: Any, host: str, port: int) -> None:
    """Serves the web app over the data folder ``root`` on ``host``:``port`` until interrupted.

    ``tavro serve`` and ``tavro run --serve`` both start the app here, so both guard the routes
    that change data once ``host`` is not a loopback address.
    """
    import uvicorn  # the web app (FastAPI, uvicorn) is loaded when a server starts

    from tavro.web import create_app
    from tavro.web.access import TOKEN_ENV, is_loopback

    if not is_loopback(host) and not os.environ.get(TOKEN_ENV):
        print(
            f"tavro serve: listening on {host or 'every address'}; routes that change data are refused "
            f"until {TOKEN_ENV} is set in this server's environment",
            file=sys.stderr,
        )
    app = create_app(root, host=host)
    server = uvicorn.Server(uvicorn.Config(app, host=host, port=port,
                                           timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS))
    app.state.stopping = lambda: server.should_exit
    server.run()


def run(args: argparse.Namespace) -> int:
    root = args.root if args.root is not None else userdirs.data_dir()
    serve(root, args.host, args.port)
    return 0
