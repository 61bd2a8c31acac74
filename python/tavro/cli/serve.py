"""``tavro serve``: run the web app (status page, status report, result logs) with uvicorn."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from tavro import userdirs
from tavro._streams import tell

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
        description="Run the web app with uvicorn over a data folder (the per-user data folder, the folder "
        "a line file's [line] data names with --config, or --root). It listens on 127.0.0.1 (this computer "
        "only) unless --host names another address; then the routes that change data need the token set "
        "in TAVRO_API_TOKEN.",
    )
    p.add_argument("--host", default=DEFAULT_HOST, help=f"address to listen on (default {DEFAULT_HOST})")
    p.add_argument("--port", type=port_number, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT})")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--root", type=Path, default=None,
                       help="data folder that holds products/<id> (default: the per-user data folder)")
    where.add_argument("--config", metavar="FILE", default=None,
                       help="take the data folder from this line file (and show its camera and sinks)")
    p.set_defaults(func=run)


def root_hint(root: Path) -> str | None:
    """What to say when ``root`` is not a data folder but one level inside one (its products folder,
    or a product's folder); None when it looks right or holds nothing yet."""
    from tavro.line.store import MODEL_FILE

    try:
        if (root / "products").is_dir():
            return None
        if not root.is_dir():
            return None  # nothing journaled yet: the page says what to do
        if (root / "logs").is_dir() or (root / MODEL_FILE).exists():
            return f"{root} looks like one product's folder; the data folder is {root.parent.parent} (--root {root.parent.parent})"
        looks_like_products = root.name == "products" or any(
            (child / "logs").is_dir() for child in root.iterdir() if child.is_dir())
    except OSError:
        return None
    if looks_like_products:
        return f"{root} looks like the products folder itself; the data folder is one level up: --root {root.parent}"
    return None


def serve(root: Any, host: str, port: int) -> None:
    """Serves the web app over the data folder ``root`` on ``host``:``port`` until interrupted."""
    from tavro.web.server import serve as serve_web  # FastAPI and uvicorn: loaded when a server starts

    serve_web(root, host, port)


def run(args: argparse.Namespace) -> int:
    from tavro.deps import set_context

    config = None
    if args.config:
        from tavro.cli.run import load_config

        config = load_config(args.config)
        root = Path(config.root)
    else:
        root = args.root if args.root is not None else userdirs.data_dir()
    hint = root_hint(Path(root))
    if hint:
        tell(sys.stderr, f"note: {hint}")
    if config is not None:
        set_context(config.app_config(), None)  # GET /system reports the line file's camera and sinks
    try:
        serve(root, args.host, args.port)
    finally:
        if config is not None:
            set_context(None, None)
    return 0
