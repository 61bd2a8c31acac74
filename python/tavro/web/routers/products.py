"""The products of the data folder and their journals: results, stored images, gallery tiles, the
at-a-glance summary, and clearing a product's results."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any

from fastapi import APIRouter, Depends, HTTPException, Query, Request
from fastapi.responses import Response

from tavro import paths
from tavro.deps import AppContext
from tavro.line.lock import ProductBusy
from tavro.line.removal import UnsafePath, clear_logs
from tavro.line.store import ProductStore
from tavro.web import images, summary
from tavro.web.access import check_write_access
from tavro.web.context import app_context, data_root, journal, known_product
from tavro.web.live import finite

router = APIRouter(tags=["products"])

# Results one request may ask for; the page asks for this many to draw its charts.
MAX_LIMIT = 1000
# How long a browser may keep a stored image or tile without asking again: their names are unique
# per result, and the entity tag tells a file that was replaced.
IMAGE_MAX_AGE = 3600


# Nesting a journal record may have: far more than any record the line writes. A deeper line (a
# damaged or hostile journal) is skipped like any other line that is no record, so that answering it
# cannot exhaust the interpreter's stack.
MAX_DEPTH = 64


def _shallow(value: Any, limit: int = MAX_DEPTH) -> bool:
    """True when ``value`` nests lists and mappings no deeper than ``limit`` (walked without recursion)."""
    todo = [(value, 0)]
    while todo:
        item, depth = todo.pop()
        if isinstance(item, (dict, list)):
            if depth >= limit:
                return False
            todo.extend((v, depth + 1) for v in (item.values() if isinstance(item, dict) else item))
    return True


def _tail(journal: Any, product_id: str, limit: int) -> list[Any]:
    """The journal's newest ``limit`` records, newest first, without any nested too deeply."""
    return [r for r in journal.tail(product_id, limit) if _shallow(r)]


def _last_result_at(journal: Any, root: Path, product_id: str) -> float | None:
    try:
        if not paths.product_logs_dir(product_id, root).is_dir():
            return None  # asking the journal would make the folder
        newest = journal.tail(product_id, 1)
    except (OSError, ValueError, RecursionError):
        return None
    ts = newest[0].get("ts") if newest and isinstance(newest[0], dict) else None
    return float(ts) if isinstance(ts, (int, float)) and not isinstance(ts, bool) else None


@router.get("/products")
def products(root: Path = Depends(data_root), ctx: AppContext = Depends(app_context),
             journal: Any = Depends(journal)) -> list[dict[str, Any]]:
    """The products of the data folder by name: ``id``, ``last_result_at`` (time of the newest
    journaled result, or null without results) and ``running`` (the engine inspects it now)."""
    engine = ctx.engine
    running = engine.stats().get("product") if engine is not None and engine.is_running() else None
    try:
        ids = ProductStore(root).ids()
    except OSError:
        ids = []
    found = {i: {"id": i, "last_result_at": _last_result_at(journal, root, i), "running": i == running} for i in ids}
    if isinstance(running, str) and running and running not in found:
        found[running] = {"id": running, "last_result_at": None, "running": True}
    return finite([found[k] for k in sorted(found)])


@router.get("/products/{product_id}/logs")
def product_logs(product_id: str = Depends(known_product), limit: int = Query(100, ge=1, le=MAX_LIMIT),
                 journal: Any = Depends(journal)) -> list[Any]:
    """The product's newest results, newest first (at most ``limit``)."""
    return finite(_tail(journal, product_id, limit))


def _cached(request: Request, data: bytes, etag: str, media_type: str = "image/jpeg") -> Response:
    headers = {"ETag": etag, "Cache-Control": f"private, max-age={IMAGE_MAX_AGE}"}
    if etag in (t.strip() for t in request.headers.get("if-none-match", "").split(",")):
        return Response(status_code=304, headers=headers)
    return Response(data, media_type=media_type, headers=headers)


@router.get("/products/{product_id}/logs/{filename}", response_class=Response,
                  responses={200: {"content": {"image/jpeg": {}}, "description": "the stored JPEG"}})
def product_log_image(request: Request, filename: str, product_id: str = Depends(known_product),
                      journal: Any = Depends(journal)) -> Response:
    """A stored image or heat-map of the product's results (a regular file of its log folder, never
    a link), with an entity tag and caching headers."""
    entry = images.read_entry(journal, product_id, filename)
    if entry is None:
        raise HTTPException(status_code=404, detail="no such image")
    return _cached(request, entry.data, images.etag_of(entry))


@router.get("/products/{product_id}/tiles/{filename}", response_class=Response,
                  responses={200: {"content": {"image/jpeg": {}}, "description": "the gallery tile"}})
def product_log_tile(request: Request, filename: str, product_id: str = Depends(known_product),
                     heatmap: str | None = Query(None, description="the result's heat-map: its hottest region is boxed"),
                     journal: Any = Depends(journal)) -> Response:
    """A stored image reduced for the gallery (at most 320 pixels a side), with the hottest region of
    the result's heat-map boxed when ``heatmap`` names it."""
    entry = images.read_entry(journal, product_id, filename)
    if entry is None:
        raise HTTPException(status_code=404, detail="no such image")
    heat = images.read_entry(journal, product_id, heatmap) if heatmap else None
    made = request.app.state.tiles.tile(product_id, entry, heat)
    if made is None:
        raise HTTPException(status_code=404, detail="the image cannot be read")
    return _cached(request, *made)


# HEAD as well as GET for the images (a browser or proxy checking what it cached); one operation each
# in the API description.
for _route in (product_log_image, product_log_tile):
    router.add_api_route(f"/products/{{product_id}}/{'logs' if _route is product_log_image else 'tiles'}/{{filename}}",
                         _route, methods=["HEAD"], response_class=Response, include_in_schema=False)


@router.get("/products/{product_id}/summary")
def product_summary(request: Request, product_id: str = Depends(known_product),
                    shifts: str = Query(summary.DEFAULT_SHIFTS, description="shift boundaries, local HH:MM, comma-separated"),
                    journal: Any = Depends(journal)) -> dict[str, Any]:
    """At a glance: counts and yield of the current and the two previous shifts, the NG reasons
    ranked over those shifts, the last NG or ERROR result with its reason, and the job and part
    identity (``JobId``, ``PartId``, ``MeasId``) of the newest result when the controller gave one."""
    try:
        boundaries = summary.parse_shifts(shifts)
    except ValueError as exc:
        raise HTTPException(status_code=422, detail=str(exc)) from None
    return request.app.state.summaries.get(
        (product_id, tuple(boundaries)),
        lambda: finite(summary.summarise(_tail(journal, product_id, summary.WINDOW), boundaries, time.time())))


@router.delete("/products/{product_id}/logs", dependencies=[Depends(check_write_access)])
def clear_product_logs(product_id: str = Depends(known_product), journal: Any = Depends(journal)) -> dict[str, int]:
    """Removes the product's results and stored images; answers how many images went. Refused (409)
    while a line runs the product, and when a folder of it is a symbolic link."""
    try:
        return {"removed": clear_logs(journal, product_id)}
    except (ProductBusy, UnsafePath) as exc:
        raise HTTPException(status_code=409, detail=str(exc)) from None
