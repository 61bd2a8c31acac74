"""The journal sink: every result into the product's result journal, first and in frame order.

Unlike the plant sinks it does not queue: the engine's dispatcher calls ``write`` for each result
before any other sink sees it, and the record it returns (what the journal line holds) travels on
in the ``ResultEvent``. Keys: ``save_images`` (true: keep the image and heat-map of NG and ERROR
results beside the journal), ``name``; the image retention (``tavro.line.retention``):
``keep_images_days`` (30), ``keep_images_gb`` (20), ``reserve_free_mb`` (1024); and ``on_failure``:
"stop" (the default: a result that cannot be journaled stops the line) or "count" (the line goes on,
counting each result it could not journal as lost).
"""

from __future__ import annotations

import logging
import os
import threading
from pathlib import Path
from typing import Any, Mapping

from tavro import userdirs
from tavro.line.sinks.base import Sink
from tavro.management.result_journal import ResultJournal
from tavro.line.retention import DEFAULT_DAYS, DEFAULT_GB, DEFAULT_RESERVE_MB
from tavro.options import OptionError, reject_unknown, take
from tavro.paths import product_logs_dir

log = logging.getLogger("tavro.line.journal")

_KEYS = ("type", "name", "save_images", "keep_images_days", "keep_images_gb", "reserve_free_mb", "on_failure")
ON_FAILURE = ("stop", "count")


class JournalSink(Sink):
    type = "journal"

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        reject_unknown(options, _KEYS)
        on_failure = take(options, "on_failure", str, "stop")
        if on_failure not in ON_FAILURE:
            raise OptionError("on_failure", f"must be one of {', '.join(map(repr, ON_FAILURE))} (got {on_failure!r})")
        return {"type": "journal", "name": take(options, "name", str, "journal"),
                "save_images": take(options, "save_images", bool, True),
                "keep_images_days": take(options, "keep_images_days", float, DEFAULT_DAYS, low=0.0, high=36500.0),
                "keep_images_gb": take(options, "keep_images_gb", float, DEFAULT_GB, low=0.0, high=1e6),
                "reserve_free_mb": take(options, "reserve_free_mb", float, DEFAULT_RESERVE_MB, low=0.0, high=1e9),
                "on_failure": on_failure}

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str,
                 root: str | os.PathLike[str] | None = None) -> None:
        super().__init__(options, product=product, line=line)
        if root is None:
            root = userdirs.data_dir()
        self.root = Path(root)
        self.journal = ResultJournal(self.root)
        self.folder = product_logs_dir(product, self.root)  # the journal's folder (checks the product id)
        self._save_images = bool(self.options.get("save_images", True))
        self._lock = threading.Lock()
        self.delivered = 0
        self.failed = 0
        self.last_error: str | None = None
        self._last_ok = True

    @property
    def keeps_images(self) -> bool:
        """True when the images of NG and ERROR results are kept beside the journal."""
        return self._save_images

    def write(self, result: Any, image: Any = None, *, stored: dict[str, str] | None = None) -> dict[str, Any]:
        """Journals one completed result; returns the record as the journal line holds it.

        ``stored``: the names of the result's images, stored already (encoded where the result
        was made, ``ResultJournal.store_images``); the line is then all that is written here.
        The record comes from the journal itself, so the image names in it are the files it wrote.
        A failing write is logged and counted (health shows it) and the record (without image names)
        is still returned, so the result reaches the other sinks and the screen.
        """
        keep = image if self._save_images else None
        try:
            if stored is not None:
                record = self.journal.append_stored(self.product, result, stored)
            else:
                record = self.journal.append_record(self.product, result, keep)
        except Exception as exc:
            with self._lock:
                self.failed += 1
                self._last_ok = False
                self.last_error = f"{type(exc).__name__}: {exc}"
            log.error("journal write failed for frame %s: %s", result.frame_id, exc)
            return self._bare_record(result)
        with self._lock:
            self.delivered += 1
            self._last_ok = True
        return record

    def write_many(self, items: list[tuple[Any, dict[str, str]]]) -> list[dict[str, Any]]:
        """Journals several completed results whose images are stored already (``items``: pairs
        of result and ``stored``, as ``write`` takes them) in one write, in the order given; their
        records. Whole or not at all: when the write fails, each of them is counted as failed.
        A journal whose per-result append is not the journal's own (a wrapper, a subclass) is
        called per result, so that what it does for each result still happens."""
        journal = self.journal
        if len(items) < 2 or type(journal).append_stored is not ResultJournal.append_stored:
            return [self.write(result, None, stored=stored) for result, stored in items]
        try:
            records = journal.append_stored_many(self.product, items)
        except Exception as exc:
            with self._lock:
                self.failed += len(items)
                self._last_ok = False
                self.last_error = f"{type(exc).__name__}: {exc}"
            log.error("journal write failed for frames %s to %s: %s", items[0][0].frame_id, items[-1][0].frame_id, exc)
            return [self._bare_record(result) for result, _ in items]
        with self._lock:
            self.delivered += len(items)
            self._last_ok = True
        return records

    def _bare_record(self, result: Any) -> dict[str, Any]:
        try:
            return self.journal.record(result)
        except Exception:  # the record itself cannot be made: what the result says of itself
            return {"frame_id": getattr(result, "frame_id", None), "verdict": result.verdict.value}

    def health(self) -> dict[str, Any]:
        with self._lock:
            return {
                "type": self.type, "name": self.name, "connected": self._last_ok,
                "queued": 0, "delivered": self.delivered, "dropped": self.failed, "last_error": self.last_error,
            }
