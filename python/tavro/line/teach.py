"""Teaching a product: good frames from the line's camera (or a folder), the module's ``teach``,
and the model saved in the product store."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any, Callable

from tavro.inspection import registry
from tavro.io.camera.base import CameraError, CameraLost, EndOfStream, make_camera
from tavro.io.camera.folder import image_files, read_image
from tavro.line.config import LineConfig
from tavro.line.lock import ProductLock
from tavro.line.store import ProductStore
from tavro.utils.imaging import apply_roi


def frames_from_camera(config: LineConfig, count: int, timeout_s: float = 10.0,
                       progress: Callable[[int, int], None] | None = None) -> list[Any]:
    """``count`` frames from the line's camera (its fault-free variant for a synthetic one).
    ``progress(taken, count)`` is called after each frame."""
    camera = make_camera(config.camera).for_teaching()
    camera.open()
    images: list[Any] = []
    try:
        deadline = time.monotonic() + timeout_s
        while len(images) < count:
            try:
                frame = camera.grab(0.5)
            except EndOfStream:
                break
            except CameraLost as exc:
                raise CameraError(f"camera lost while teaching: {exc}") from None
            if frame is None:
                if time.monotonic() > deadline:
                    raise CameraError(f"camera delivered {len(images)} of {count} frames within {timeout_s:g} s; "
                                      "check the camera's trigger and frame rate")
                continue
            deadline = time.monotonic() + timeout_s
            images.append(frame.image)
            if progress is not None:
                progress(len(images), count)
    finally:
        camera.close()
    if not images:
        raise CameraError("camera delivered no frame to teach from")
    return images


def frames_from_folder(folder: str | Path, grey: bool = False) -> list[Any]:
    folder = Path(folder)
    if not folder.is_dir():
        raise CameraError(f"{folder}: no such folder of good images")
    files = image_files(folder)
    if not files:
        raise CameraError(f"{folder}: holds no image files to teach from")
    return [read_image(p, grey) for p in files]


def teach_product(config: LineConfig, images: list[Any], *, source: str,
                  say: Callable[[str], None] = lambda _: None) -> Any:
    """Teaches ``config.product`` from good ``images`` and saves the model; returns the model state.

    Refused (``ProductBusy``) while a line runs the product: its model is not changed under it."""
    inspector = registry.inspector_class(config.module)()
    views = [apply_roi(image, config.roi) for image in images]
    with ProductLock(config.root, config.product, "tavro teach").acquire("teach the product"):
        state = inspector.teach(views, {"product_id": config.product, **config.teach_options})
        path = ProductStore(config.root).save(state, source=source, frames=len(views))
    say(f"taught '{config.product}' ({config.module}) from {len(views)} good frames of {source}: "
        f"threshold {float(state.threshold):.4f}; model saved in {path}")
    return state
