"""The FastAPI application served by ``tavro serve``.

Routes:

- ``GET /``: the status page (static HTML, CSS and JavaScript from ``static/``, the charting
  library included: nothing comes from the internet);
- ``GET /system``: the status report (router of ``tavro.api.system``);
- ``GET /products``: the products of the data folder, for the page's product list;
- ``GET /line``: the running engine's counters, camera, heartbeat and sinks;
- ``GET /line/events``: the engine's results as they are journaled (server-sent events);
- ``GET /products/{id}/logs?limit=N``: a product's newest results, newest first;
- ``GET /products/{id}/logs/{filename}``: a stored NG image or heat-map;
- ``DELETE /products/{id}/logs``: clears a product's results and images (see ``access`` for who may);
- ``GET /io/cameras``: the summary of the installed camera producers;
- ``GET /docs``: the API described by Swagger UI, its assets served by the app as well.

Product identifiers from the URL are checked by ``tavro.paths`` before any path
is made from them; an identifier it refuses is answered with 400, and a product
without a folder under the root with 404, so a request never creates folders for
products that do not exist.
"""

from __future__ import annotations

import os
import stat
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from fastapi import Depends, FastAPI, HTTPException, Query, Request
from fastapi.responses import FileResponse, Response, StreamingResponse
from fastapi.staticfiles import StaticFiles
from fastapi_offline import FastAPIOffline

import tavro
from tavro import paths
from tavro.deps import get_context
from tavro.web.access import check_write_access, is_loopback
from tavro.web.live import finite as _finite
from tavro.web.live import line_stats, result_stream

STATIC_DIR = Path(__file__).resolve().parent / "static"

# Results one request may ask for; the page asks for this many to draw its charts.
MAX_LIMIT = 1000
# Stored images the journal writes; nothing else of the log folder is served.
_IMAGE_SUFFIXES = (".jpg",)


# Said beside the producer summary's own hint: where this application takes the
# producer path from.
CAMERA_SETUP = (
    "To name the producer yourself, set cti_path in the [io.camera] section of the line file "
    "(tavro run --config FILE): the .cti file or the folder holding it. Otherwise producers are "
    "found through GENICAM_GENTL64_PATH (GENICAM_GENTL32_PATH for a 32-bit Python), the folders "
    "vendor installers register; add the folder holding the .cti there and restart tavro."
)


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


def _product_list(root: Path) -> list[dict[str, Any]]:
    """Every product folder under ``root/products`` with a usable name, and the engine's product."""
    engine = get_context().engine
    running = None
    if engine is not None and engine.is_running():
        running = engine.stats().get("product")
    found: dict[str, dict[str, Any]] = {}
    try:
        folders = list((root / "products").iterdir())
    except OSError:
        folders = []
    for folder in folders:
        try:
            product_id = paths.check_product_id(folder.name)
            if not folder.is_dir():
                continue
            journal = folder / "logs" / "results.jsonl"
            last = journal.stat().st_mtime if journal.is_file() else None
        except (ValueError, OSError):
            continue
        found[product_id] = {"id": product_id, "last_result_at": last, "running": product_id == running}
    if isinstance(running, str) and running and running not in found:
        found[running] = {"id": running, "last_result_at": None, "running": True}
    return [found[k] for k in sorted(found)]


def create_app(root: str | os.PathLike[str], *, host: str | None = None) -> FastAPI:
    """The web app over the data folder ``root`` (which holds ``products/<id>``).

    ``host`` is the address the server listens on: when it is not a loopback address the routes
    that change data need a token (``tavro.web.access``).
    """
    root = Path(root)
    app = FastAPIOffline(
        title=f"{tavro.PRODUCT_NAME} inspection",
        version=tavro.__version__,
        description="Status report, inspection results and camera set-up of the line computer.",
        static_url="/static/docs",
    )
    app.state.root = root
    app.state.on_network = host is not None and not is_loopback(host)
    # Set by whoever runs the app to a test that turns true once the server shuts down, so that
    # open event streams end then rather than hold the shutdown up.
    app.state.stopping = lambda: False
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

    @app.get("/products", tags=["products"])
    def products() -> list[dict[str, Any]]:
        """The products of the data folder by name: ``id``, ``last_result_at`` (time of the journal's
        last change, or null without results) and ``running`` (the engine inspects it now)."""
        return _product_list(root)

    @app.get("/line", tags=["line"])
    def line() -> dict[str, Any]:
        """The engine's counters since start and for the last hour, frames/s, latency, queue,
        camera, heartbeat and the health of each sink; ``{"running": false}`` without an engine."""
        return line_stats()

    @app.get("/line/events", tags=["line"], response_class=StreamingResponse)
    async def line_events(request: Request) -> StreamingResponse:
        """Server-sent events: ``result`` for each journaled result (the journal record with
        product, line, seq and latency_ms), ``engine`` when an engine comes or goes, ``gap`` when
        this listener fell behind and lost results."""
        return StreamingResponse(
            result_stream(request.is_disconnected, request.app.state.stopping),
            media_type="text/event-stream",
            headers={"Cache-Control": "no-cache", "X-Accel-Buffering": "no"},
        )

    @app.delete("/products/{product_id}/logs", tags=["products"], dependencies=[Depends(check_write_access)])
    def clear_product_logs(product_id: str) -> dict[str, int]:
        """Removes the product's results and stored images; answers how many images went."""
        from tavro.line.lock import ProductBusy
        from tavro.line.removal import UnsafePath, clear_logs

        try:  # refused while a line runs the product, and through a symbolic link
            return {"removed": clear_logs(root, known_product(product_id), journal())}
        except (ProductBusy, UnsafePath) as exc:
            raise HTTPException(status_code=409, detail=str(exc)) from None

    @app.get("/io/cameras", tags=["io"])
    def cameras() -> dict[str, Any]:
        """The installed camera producers (GenTL .cti files); no camera is opened."""
        from tavro.io.camera.producer_scan import producer_summary

        return {**producer_summary(_configured_cti_path()), "setup": CAMERA_SETUP}

    @app.get("/", include_in_schema=False)
    def status_page() -> FileResponse:
        return FileResponse(STATIC_DIR / "index.html", headers={"Cache-Control": "no-cache"})

    app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")
    return app
