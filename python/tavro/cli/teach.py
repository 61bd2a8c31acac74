"""``tavro teach``: teach a line's product from good frames of its camera or from a folder."""

from __future__ import annotations

import argparse
import sys
import time

from tavro._console import install_logging, uninstall_logging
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
    from tavro.line.lock import ProductBusy, check_free
    from tavro.line.teach import frames_from_camera, frames_from_folder, teach_product

    config = load_config(args.config)
    install_logging()
    try:
        check_free(config.root, config.product, "teach the product")
    except ProductBusy as exc:
        raise CommandError(str(exc)) from None
    _warn_if_taught(config)
    try:
        if args.folder:
            images = frames_from_folder(args.folder)
            source = f"folder {args.folder}"
        else:
            count = args.frames or config.teach_frames
            tell(sys.stdout, f"taking {count} good frames from the camera ({config.camera['driver']})")
            images = frames_from_camera(config, count, progress=_progress_printer())
            source = f"camera ({config.camera['driver']})"
        if len(images) == 1:
            tell(sys.stderr, "warning: teaching from one frame: the threshold cannot be judged from the spread "
                             f"of good frames and will give false alarms; teach from {MIN_GOOD_FRAMES} or more")
        teach_product(config, images, source=source, say=lambda text: tell(sys.stdout, text))
    except (CameraError, ProductBusy) as exc:
        raise CommandError(str(exc)) from None
    finally:
        uninstall_logging()
    tell(sys.stdout, f"run the line: tavro run --config {args.config}")
    return 0


MIN_GOOD_FRAMES = 5


def _warn_if_taught(config) -> None:
    """Re-teaching replaces the product's model: say so before frames are taken."""
    from tavro.line.store import ProductStore

    store = ProductStore(config.root)
    try:
        info = store.info(config.product)
    except (KeyError, ValueError):
        return
    if info.taught or info.error:
        when = time.strftime("%Y-%m-%d %H:%M", time.localtime(info.taught_at)) if info.taught_at else "earlier"
        tell(sys.stderr, f"warning: product '{config.product}' is taught already ({when}); teaching it again "
                         f"overwrites its model in {store.model_path(config.product)}")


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
