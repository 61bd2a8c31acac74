"""The FastAPI application served by ``tavro serve`` (and ``tavro run --serve``, ``tavro demo --serve``).

Routes, by router:

- ``GET /``: the status page (``routers.page``; static HTML, CSS and JavaScript from ``static/``, the
  charting library included: nothing comes from the internet);
- ``GET /system``: the status report (router of ``tavro.api.system``; its answer is described to
  ``/docs`` by ``tavro.schemas.reports.SystemReport``);
- ``routers.products``: ``GET /products``, ``GET /products/{id}/logs?limit=N``, the stored images
  ``GET /products/{id}/logs/{filename}``, gallery tiles ``GET /products/{id}/tiles/{filename}``, the
  at-a-glance ``GET /products/{id}/summary`` and ``DELETE /products/{id}/logs`` (see ``access`` for
  who may);
- ``routers.line``: ``GET /line`` (the running engine's counters and health) and ``GET /line/events``
  (its results as they are journaled, server-sent events);
- ``routers.io``: ``GET /io/cameras``, the summary of the installed camera producers;
- ``GET /docs``: the API described by Swagger UI, its assets served by the app as well.

The routes receive what they read through FastAPI dependencies (``tavro.web.context``): the
application context, the data folder, its journal and a checked product identifier.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from fastapi import FastAPI
from fastapi.staticfiles import StaticFiles
from fastapi_offline import FastAPIOffline
from pydantic import TypeAdapter

import tavro
from tavro.api.system import router as system_router
from tavro.schemas.reports import SystemReport
from tavro.web import summary
from tavro.web.access import is_loopback
from tavro.web.context import JournalHolder
from tavro.web.images import TileCache
from tavro.web.routers import io, line, page, products
from tavro.web.routers.page import STATIC_DIR


def _describe_system_report(app: FastAPI) -> None:
    """Describes the answer of ``GET /system`` in the app's OpenAPI document (``/docs``, ``/redoc``).

    The route returns a plain mapping; its shape is added to the document only, so nothing checks
    or changes what the route answers.
    """
    plain = app.openapi

    def openapi() -> dict[str, Any]:
        if app.openapi_schema is not None:
            return app.openapi_schema
        document = plain()
        schema = TypeAdapter(SystemReport).json_schema(ref_template="#/components/schemas/{model}")
        defs = schema.pop("$defs", {})
        components = document.setdefault("components", {}).setdefault("schemas", {})
        components.update(defs)
        components["SystemReport"] = schema
        answer = document["paths"]["/system"]["get"]["responses"]["200"]
        answer["description"] = "The status report."
        answer["content"] = {"application/json": {"schema": {"$ref": "#/components/schemas/SystemReport"}}}
        app.openapi_schema = document
        return document

    app.openapi = openapi  # type: ignore[method-assign]


def create_app(root: str | os.PathLike[str], *, host: str | None = None) -> FastAPI:
    """The web app over the data folder ``root`` (which holds ``products/<id>``).

    ``host`` is the address the server listens on: when it is not a loopback address the routes
    that change data need a token (``tavro.web.access``). ``tavro.web.server`` starts it.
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
    app.state.journal = JournalHolder(root)
    app.state.tiles = TileCache()
    app.state.summaries = summary.Recent()

    app.include_router(system_router)
    _describe_system_report(app)
    for router in (products.router, line.router, io.router, page.router):
        app.include_router(router)
    app.mount("/static", StaticFiles(directory=STATIC_DIR), name="static")
    return app
