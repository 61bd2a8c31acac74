"""The journal sink: every result into the product's result journal, first and in frame order.

Unlike the plant sinks it does not queue: the engine's dispatcher calls ``write`` for each result
before any other sink sees it, and the record it returns (what the journal line holds) travels on
in the ``ResultEvent``. Keys: ``save_images`` (true: keep the image and heat-map of NG and ERROR
results beside the journal), ``name``.
"""

from __future__ import annotations

import logging
import os
import threading
from pathlib import Path
from typing import Any, Mapping

from tavro import userdirs
from tavro.line.sinks.base import Sink, SinkOptionError
from tavro.management.result_journal import ResultJournal
from tavro.paths import product_logs_dir

log = logging.getLogger("tavro.line.journal")

_KEYS = ("type", "name", "save_images")


def journal_record(result: Any) -> dict[str, Any]:
    """The fields of a completed result that its journal line holds (images aside)."""
    return {
        "ts": result.inspected_at,
        "frame_id": result.frame_id,
        "verdict": result.verdict.value,
        "score": result.score,
        "threshold": result.threshold,
        "module": result.module,
        "elapsed_ms": round(result.elapsed_ms, 2),
        "details": {k: v for k, v in result.details.items() if k != "overlay"},
    }


def image_stem(result: Any) -> str:
    """The name, without suffix, of the image the journal keeps for an NG or ERROR result."""
    return f"{int(result.inspected_at * 1000)}_{result.frame_id}_{result.verdict.value}"


class JournalSink(Sink):
    type = "journal"

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        for key in options:
            if key not in _KEYS:
                raise SinkOptionError(key, f"unknown key; allowed: {', '.join(_KEYS)}")
        save = options.get("save_images", True)
        if not isinstance(save, bool):
            raise SinkOptionError("save_images", f"must be true or false (got {save!r})")
        name = options.get("name", "journal")
        if not isinstance(name, str):
            raise SinkOptionError("name", f"must be a text (got {name!r})")
        return {"type": "journal", "name": name, "save_images": save}

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str,
                 root: str | os.PathLike[str] | None = None) -> None:
        super().__init__(options, product=product, line=line)
        if root is None:
            root = userdirs.data_dir()
        self.root = Path(root)
        self.journal = ResultJournal(self.root)
        self.folder = product_logs_dir(product, self.root)
        self._save_images = bool(self.options.get("save_images", True))
        self._lock = threading.Lock()
        self.delivered = 0
        self.failed = 0
        self.last_error: str | None = None
        self._last_ok = True

    def write(self, result: Any, image: Any = None) -> dict[str, Any]:
        """Journals one completed result; returns the record as the journal line holds it.

        A failing write is logged and counted (health shows it) and the record is still returned,
        so the result reaches the other sinks and the screen.
        """
        record = journal_record(result)
        keep = image if self._save_images else None
        try:
            self.journal.append(self.product, result, keep)
        except Exception as exc:
            with self._lock:
                self.failed += 1
                self._last_ok = False
                self.last_error = f"{type(exc).__name__}: {exc}"
            log.error("journal write failed for frame %s: %s", result.frame_id, exc)
            return record
        with self._lock:
            self.delivered += 1
            self._last_ok = True
        if keep is not None and result.verdict.value in ("NG", "ERROR"):
            stem = image_stem(result)
            if (self.folder / f"{stem}.jpg").is_file():
                record["image"] = f"{stem}.jpg"
            if result.overlay and (self.folder / f"{stem}_heat.jpg").is_file():
                record["heatmap"] = f"{stem}_heat.jpg"
        return record

    def health(self) -> dict[str, Any]:
        with self._lock:
            return {
                "type": self.type, "name": self.name, "connected": self._last_ok,
                "queued": 0, "delivered": self.delivered, "dropped": self.failed, "last_error": self.last_error,
            }
