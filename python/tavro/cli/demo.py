"""``tavro demo``: run a small inspection line on this machine, nothing to configure."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from tavro._console import install_logging, uninstall_logging
from tavro.cli.serve import DEFAULT_HOST, DEFAULT_PORT, port_number, whole_number


def add_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "demo",
        help="run a demo inspection line: the line engine on a synthetic camera, weights, journal",
        description="Bring the demo module's weights into the cache from a local mirror, then run the line "
        "engine on the synthetic camera: teach the product 'demo-board', inspect a stream of frames and "
        "journal every result in the data folder that `tavro serve` shows; print a summary. With --serve, "
        "then show the results in the web app.",
    )
    p.add_argument("--root", type=Path, default=None, help="data folder (default: the per-user data folder, the one `tavro serve` shows)")
    p.add_argument("--frames", type=whole_number(1), default=300, help="frames to inspect (default 300)")
    p.add_argument("--seed", type=int, default=7, help="seed of the synthetic product (default 7)")
    p.add_argument("--workers", type=whole_number(1, 64), default=2, help="inspection threads (default 2)")
    p.add_argument("--serve", action="store_true", help="afterwards, serve the web app on the demo's data")
    p.add_argument("--host", default=DEFAULT_HOST, help=f"address for --serve (default {DEFAULT_HOST})")
    p.add_argument("--port", type=port_number, default=DEFAULT_PORT, help=f"port for --serve (default {DEFAULT_PORT})")
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    # The demo's line and the web app (NumPy, OpenCV, FastAPI) are loaded when the command runs.
    from tavro import demo

    install_logging()
    try:
        summary = demo.run(root=args.root, frames=args.frames, seed=args.seed, workers=args.workers)
    finally:
        uninstall_logging()
    shown_host = "127.0.0.1" if args.host in ("0.0.0.0", "::", "") else args.host
    shown_host = f"[{shown_host}]" if ":" in shown_host else shown_host
    url = f"http://{shown_host}:{args.port}/" if args.serve else None
    print()
    print("summary")
    for line in summary.lines(url):
        print("  " + line)
    if args.serve:
        from tavro.web.server import WebServer

        web = WebServer(summary.root, args.host, args.port)
        print(f"\nweb app: {url}?product={demo.PRODUCT_ID}  (Ctrl+C to stop)")
        sys.stdout.flush()
        web.run()
    return 0
