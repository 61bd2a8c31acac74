"""The FastAPI application served by ``tavro serve``.

Routes:

- ``GET /``: the status page (static HTML, CSS and JavaScript from ``static/``);
- ``GET /system``: the status report (router of ``tavro.api.system``);
- ``GET /products/{id}/logs?limit=N``: a product's newest results, newest first;
- ``GET /products/{id}/logs/{filename}``: a stored NG image or heat-map;
- ``DELETE /products/{id}/logs``: clears a product's results and images;
- ``GET /io/cameras``: the summary of the installed camera producers.

Product identifiers from the URL are checked by ``tavro.paths`` before any path
is made from them; an identifier it refuses is answered with 400, and a product
without a folder under the root with 404, so a request never creates folders for
products that do not exist.
"""

from __future__ import annotations

import math
import os
import stat
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from fastapi import FastAPI, HTTPException, Query
from fastapi.responses import FileResponse, Response
from fastapi.staticfiles import StaticFiles

import tavro
from tavro import paths
from tavro.deps import get_context

STATIC_DIR = Path(__file__).resolve().parent / "static"

# Results one request may ask for; the page asks for far fewer.
MAX_LIMIT = 1000
# Stored images the journal writes; nothing else of the log folder is served.
_IMAGE_SUFFIXES = (".jpg",)


def _finite(value: Any) -> Any:
    """``value`` with non-finite floats (NaN, ±Infinity) replaced by None, as JSON cannot hold them."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def _configured_cti_path() -> str | None:
    """The configuration's ``camera.params.cti_path``, when one is set."""
    config = get_context().config
    if not config:
        return None
    camera = config.io.get("camera") or {}
    params = camera.get("params") if isinstance(camera, Mapping) else None
    value = params.get("cti_path") if isinstance(params, Mapping) else None
    return value if isinstance(value, str) and value else None


class _Journal:
    """One ``ResultJournal`` over the app's root, made at first use.

    One instance for the whole app, so that its lock serialises the app's own
    reads and deletions.
    """

    def __init__(self, root: Path):
        self._root = root
        self._lock = threading.Lock()
        self._journal: Any = None

    def __call__(self) -> Any:
        with self._lock:
            if self._journal is None:
                from tavro.management.result_journal import ResultJournal

                self._journal = ResultJournal(self._root)
            return self._journal


def create_app(root: str | os.PathLike[str]) -> FastAPI:
    """The web app over the data folder ``root`` (which holds ``products/<id>``)."""
    root = Path(root)
    app = FastAPI(
        title=f"{tavro.PRODUCT_NAME} inspection",
        version=tavro.__version__,
        description="Status report, inspection results and camera set-up of the line computer.",
    )
    app.state.root = root
    journal = _Journal(root)

    from tavro.api.system import router as system_router

    app.include_router(system_router)

    def known_product(product_id: str) -> str:
        try:
            folder = paths.product_dir(product_id, root)
        except ValueError as exc:
            raise HTTPException(status_code=400, detail=str(exc)) from None
        if not folder.is_dir():
            raise HTTPException(status_code=404, detail=f"unknown product: {product_id}")
        return product_id

    @app.get("/products/{product_id}/logs", tags=["products"])
    def product_logs(product_id: str, limit: int = Query(100, ge=1, le=MAX_LIMIT)) -> list[Any]:
        """The product's newest results, newest first (at most ``limit``)."""
        return _finite(journal().tail(known_product(product_id), limit))

    @app.get("/products/{product_id}/logs/{filename}", tags=["products"], response_class=Response)
    def product_log_image(product_id: str, filename: str) -> Response:
        """A stored image or heat-map of the product's results.

        Only a regular file that is an entry of the log folder itself is served:
        the name is opened in that folder without following a symbolic link, and
        the answer is read from that one open file, so an image that a concurrent
        deletion removes is either answered whole or not found, never half.
        """
        found = journal().image_path(known_product(product_id), filename)
        if found is None or not found.name.lower().endswith(_IMAGE_SUFFIXES):
            raise HTTPException(status_code=404, detail="no such image")
        data = None
        try:
            folder = os.open(found.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                # Non-blocking, so that a FIFO under an image's name cannot hold the worker.
                fd = os.open(found.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
            finally:
                os.close(folder)
            with open(fd, "rb") as image:
                if stat.S_ISREG(os.fstat(image.fileno()).st_mode):
                    data = image.read()
        except OSError:  # gone, a link (ELOOP), or unreadable
            pass
        if data is None:
            raise HTTPException(status_code=404, detail="no such image")
        return Response(data, media_type="image/jpeg")

    @app.delete("/products/{product_id}/logs", tags=["products"])
    def clear_product_logs(product_id: str) -> dict[str, int]:
        """Removes the product's results and stored images; answers how many images went."""
        return {"removed": journal().clear_logs(known_product(product_id))}

    @app.get("/io/cameras", tags=["io"])
    def cameras() -> dict[str, Any]:
        """The installed camera producers (GenTL .cti files); no camera is opened."""
        from tavro.io.camera.producer_scan import producer_summary

        return producer_summary(_configured_cti_path())

    @app.get("/", include_in_schema=False)
    def status_page() -> FileResponse:
        return FileResponse(STATIC_DIR / "index.html", headers={"Cache-Control": "no-cache"})

    app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")
    return app
