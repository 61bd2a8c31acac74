"""``tavro run``: run a line from its line file until stopped; ``--example-config`` prints an example."""

from __future__ import annotations

import argparse
import sys

from tavro._console import install_logging, uninstall_logging
from tavro.cli import CommandError
from tavro.cli.serve import DEFAULT_HOST, DEFAULT_PORT, port_number, whole_number


STATUS_EVERY_S = 5.0


def add_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "run",
        help="run an inspection line from a line file (camera, inspection, journal, sinks)",
        description="Run the line a line file describes: grab frames from its camera, inspect them with "
        "the product's taught model and hand every result to the journal and the sinks. Ctrl+C (or "
        "SIGTERM) stops grabbing, finishes the frames already grabbed and exits 0; a second Ctrl+C aborts.",
    )
    p.add_argument("--config", metavar="FILE", help="the line file (TOML)")
    p.add_argument("--frames", type=whole_number(1), default=None, help="stop after grabbing N frames")
    p.add_argument("--serve", action="store_true", help="also serve the web app (status page) in this process")
    p.add_argument("--host", default=DEFAULT_HOST, help=f"address for --serve (default {DEFAULT_HOST})")
    p.add_argument("--port", type=port_number, default=DEFAULT_PORT, help=f"port for --serve (default {DEFAULT_PORT})")
    p.add_argument("--example-config", action="store_true", help="print a complete example line file and exit")
    p.set_defaults(func=run, quiet_start=True)


def load_config(path: str | None):
    """The checked line file, or a CommandError with the one message that says what is wrong."""
    from tavro.line.config import LineFileError, load  # the line: loaded when a command uses it

    if not path:
        raise CommandError("--config FILE is required (`tavro run --example-config > line.toml` writes an example)")
    try:
        return load(path)
    except LineFileError as exc:
        raise CommandError(str(exc)) from None


def run(args: argparse.Namespace) -> int:
    # The line (NumPy, OpenCV, the native modules) is loaded when the command runs.
    from tavro.io.camera.base import CameraError
    from tavro.line.config import example_text
    from tavro.line.engine import Engine, SinkNotReady
    from tavro.line.lock import ProductBusy
    from tavro.line.runner import run_line
    from tavro.line.store import ProductNotTaught, StoreError
    from tavro.machine_vision.plant import ControlError

    if args.example_config:
        sys.stdout.write(example_text())
        return 0
    config = load_config(args.config)

    install_logging()
    try:
        engine = Engine(config, max_frames=args.frames)
        return run_line(config, serve=args.serve, host=args.host, port=args.port, engine=engine,
                        status_every_s=STATUS_EVERY_S)
    except (ProductNotTaught, StoreError, CameraError, ControlError, ProductBusy, SinkNotReady) as exc:
        raise CommandError(str(exc)) from None
    finally:
        uninstall_logging()
