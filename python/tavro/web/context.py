"""What the routes are handed through FastAPI's dependencies: the application context, the data folder,
its result journal and a checked product identifier.

The application context (``tavro.deps``) is looked up at each request, so a line that starts or stops
in this process after the app was built is seen by the next request.
"""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Any

from fastapi import Depends, HTTPException, Request

from tavro import deps, paths


class JournalHolder:
    """One ``ResultJournal`` over the app's root, made at first use.

    One instance for the whole app, so that its lock serialises the app's own reads and deletions.
    """

    def __init__(self, root: Path):
        self._root = root
        self._lock = threading.Lock()
        self._journal: Any = None

    def __call__(self) -> Any:
        with self._lock:
            if self._journal is None:
                # The native journal is imported when first needed: listing the routes needs none.
                from tavro.management.result_journal import ResultJournal

                self._journal = ResultJournal(self._root)
            return self._journal


def app_context() -> deps.AppContext:
    """The application context: the loaded configuration and the run engine, either may be None."""
    return deps.get_context()


def data_root(request: Request) -> Path:
    """The data folder the app serves (the one that holds ``products/<id>``)."""
    return request.app.state.root


def journal(request: Request) -> Any:
    """The app's ``ResultJournal``."""
    return request.app.state.journal()


def known_product(product_id: str, root: Path = Depends(data_root)) -> str:
    """``product_id`` once it is a usable name (else 400) of a product with a folder (else 404).

    Checked before any path is made from it, so a request never creates folders for products that
    do not exist.
    """
    try:
        folder = paths.product_dir(product_id, root)
    except ValueError as exc:
        raise HTTPException(status_code=400, detail=str(exc)) from None
    if not folder.is_dir():
        raise HTTPException(status_code=404, detail=f"unknown product: {product_id}")
    return product_id
