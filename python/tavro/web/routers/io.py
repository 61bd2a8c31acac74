"""Camera set-up: the GenTL producers installed on this computer."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from fastapi import APIRouter, Depends

from tavro.deps import AppContext
from tavro.web.context import app_context

router = APIRouter(prefix="/io", tags=["io"])

# Said beside the producer summary's own hint: where this application takes the producer path from.
CAMERA_SETUP = (
    "To name the producer yourself, set cti_path in the [io.camera] section of the line file "
    "(tavro run --config FILE): the .cti file or the folder holding it. Otherwise producers are "
    "found through GENICAM_GENTL64_PATH (GENICAM_GENTL32_PATH for a 32-bit Python), the folders "
    "vendor installers register; add the folder holding the .cti there and restart tavro."
)


def configured_cti_path(ctx: AppContext) -> str | None:
    """The configuration's camera ``cti_path``, when one is set."""
    config = ctx.config
    if not config:
        return None
    camera = config.io.get("camera") or {}
    params = camera.get("params") if isinstance(camera, Mapping) else None
    value = params.get("cti_path") if isinstance(params, Mapping) else None
    return value if isinstance(value, str) and value else None


@router.get("/cameras")
def cameras(ctx: AppContext = Depends(app_context)) -> dict[str, Any]:
    """The installed camera producers (GenTL .cti files); no camera is opened."""
    # The native discovery is imported when asked for: the page never asks on its own.
    from tavro.io.camera.producer_scan import producer_summary

    return {**producer_summary(configured_cti_path(ctx)), "setup": CAMERA_SETUP}
