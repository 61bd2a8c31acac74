"""``tavro serve``: run the web app (status page, status report, result logs) with uvicorn."""

from __future__ import annotations

import argparse
from pathlib import Path

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000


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
        "unless --host names another address.",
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


def run(args: argparse.Namespace) -> int:
    import uvicorn

    from tavro import userdirs
    from tavro.web import create_app

    root = args.root if args.root is not None else userdirs.data_dir()
    uvicorn.run(create_app(root), host=args.host, port=args.port)
    return 0
