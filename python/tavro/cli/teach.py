"""``tavro teach``: teach a line's product from good frames of its camera or from a folder."""

from __future__ import annotations

import argparse
import sys
import time

from tavro._streams import tell
from tavro.cli import CommandError
from tavro.cli.run import load_config
from tavro.cli.serve import whole_number


def add_parser(subparsers: argparse._SubParsersAction) -> None:
    p = subparsers.add_parser(
        "teach",
        help="teach a line's product from good frames (camera or folder) and store its model",
        description="Take good frames of the product from the line's camera (or the image files of a "
        "folder), teach the line's inspection module from them and store the model in the product store, "
        "where `tavro run` loads it.",
    )
    p.add_argument("--config", metavar="FILE", required=True, help="the line file (TOML)")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--frames", type=whole_number(1, 10000), default=None,
                        help="good frames to take from the camera (default: [teach] frames, 10)")
    source.add_argument("--from", dest="folder", metavar="FOLDER", default=None,
                        help="teach from the image files of this folder instead of the camera")
    p.set_defaults(func=run)


def run(args: argparse.Namespace) -> int:
    # The line (NumPy, OpenCV, the native modules) is loaded when the command runs.
    from tavro.io.camera.base import CameraError
    from tavro.line.teach import frames_from_camera, frames_from_folder, teach_product

    config = load_config(args.config)
    try:
        if args.folder:
            images = frames_from_folder(args.folder)
            source = f"folder {args.folder}"
        else:
            count = args.frames or config.teach_frames
            tell(sys.stdout, f"taking {count} good frames from the camera ({config.camera['driver']})")
            images = frames_from_camera(config, count, progress=_progress_printer())
            source = f"camera ({config.camera['driver']})"
        teach_product(config, images, source=source, say=lambda text: tell(sys.stdout, text))
    except CameraError as exc:
        raise CommandError(str(exc)) from None
    tell(sys.stdout, f"run the line: tavro run --config {args.config}")
    return 0


def _progress_printer(every_s: float = 2.0):
    """Says how many frames are taken, at most every ``every_s`` seconds: taking many frames from
    a slow or triggered camera takes a while."""
    last = [time.monotonic()]

    def progress(taken: int, count: int) -> None:
        now = time.monotonic()
        if taken < count and now - last[0] >= every_s:
            last[0] = now
            tell(sys.stdout, f"  {taken} of {count} frames taken")

    return progress
