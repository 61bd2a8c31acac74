"""Disk that never fills: how long and how much of a product's NG and ERROR images are kept.

The journal keeps, beside ``results.jsonl``, the image (and heat-map) of every NG and ERROR result.
At 20 frames/s with a fifth of them NG that is hundreds of thousands of files a day, so a line prunes
them as it runs:

- ``keep_images_days``: images older than this are removed (oldest first);
- ``keep_images_gb``: when the images of the product take more than this, the oldest are removed
  until they fit;
- never an image younger than ``MIN_AGE_S`` (the last hour: what an operator is looking at now),
  never the journal lines (the record of every verdict stays);
- ``reserve_free_mb``: when the data folder's file system has less free space than this, the line
  saves no more images (each one not saved is counted) until pruning or the operator makes room, so
  that the journal lines, which need little, go on being written long after the images stopped.

An image's age is read from its name (the journal names images ``<ms since epoch>_<frame>_<verdict>``)
and, for a name that does not say it, from the file's modification time. Links and folders in the
log folder are left alone.
"""

from __future__ import annotations

import logging
import os
import shutil
import stat
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

log = logging.getLogger("tavro.line.retention")

MIN_AGE_S = 3600.0
DEFAULT_DAYS = 30.0
DEFAULT_GB = 20.0
DEFAULT_RESERVE_MB = 1024.0
CHECK_FREE_EVERY_S = 1.0
PRUNE_EVERY_S = 60.0
_GB = 1024 ** 3
_MB = 1024 ** 2


@dataclass
class RetentionPolicy:
    keep_images_days: float = DEFAULT_DAYS
    keep_images_gb: float = DEFAULT_GB
    reserve_free_mb: float = DEFAULT_RESERVE_MB
    min_age_s: float = MIN_AGE_S


def _age_from_name(name: str, mtime: float) -> float:
    head = name.split("_", 1)[0]
    if head.isdigit() and len(head) >= 10:
        return int(head) / 1000.0
    return mtime


def image_files(folder: Path, younger_than: float | None = None) -> tuple[list[tuple[float, int, str]], int]:
    """(taken at, bytes, name) of the regular ``.jpg`` files of ``folder``, oldest first, and the
    bytes of all of them. ``younger_than``: files taken at or after it are counted in the bytes but
    not listed (the folder is read as it is walked, so that a folder of many recent images costs no
    list of them)."""
    out = []
    total = 0
    try:
        entries = os.scandir(folder)
    except FileNotFoundError:
        return out, 0
    with entries:
        for entry in entries:
            if not entry.name.endswith(".jpg"):
                continue
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode):
                continue
            total += st.st_size
            taken = _age_from_name(entry.name, st.st_mtime)
            if younger_than is None or taken < younger_than:
                out.append((taken, st.st_size, entry.name))
    out.sort()
    return out, total


def prune(folder: Path, policy: RetentionPolicy, now: float | None = None) -> tuple[int, int]:
    """Removes the images ``policy`` no longer keeps; (files removed, bytes freed)."""
    now = time.time() if now is None else now
    budget = policy.keep_images_gb * _GB
    oldest_kept = now - policy.keep_images_days * 86400.0
    youngest_prunable = now - policy.min_age_s
    files, total = image_files(folder, youngest_prunable)
    removed = freed = 0
    for taken, size, name in files:
        if taken > youngest_prunable:
            break  # everything after it is younger still
        if taken >= oldest_kept and total <= budget:
            break
        try:
            os.unlink(folder / name)
        except FileNotFoundError:
            pass
        except OSError as exc:
            log.warning("retention: cannot remove %s: %s", folder / name, exc)
            continue
        total -= size
        removed += 1
        freed += size
    return removed, freed


class Retention:
    """Pruning on a thread of its own, and the free-space test the journal asks before each image."""

    def __init__(self, folder: Path, policy: RetentionPolicy, *,
                 disk_usage: Callable[[str], tuple] | None = None) -> None:
        self.folder = Path(folder)
        self.policy = policy
        self._disk_usage = disk_usage
        self._lock = threading.Lock()
        self._checked_at = -1e9
        self._low = False
        self._stop = threading.Event()
        self._wake = threading.Event()
        self._thread: threading.Thread | None = None
        self.skipped = 0  # images not saved for want of space
        self.removed = 0
        self.freed = 0
        self.free_bytes: int | None = None

    # -- the journal's side --------------------------------------------------------------------
    def may_save_image(self) -> bool:
        """False while free space is below the reserve; counts the image not saved."""
        now = time.monotonic()
        with self._lock:
            due = now - self._checked_at >= CHECK_FREE_EVERY_S
            if due:
                self._checked_at = now
        if due:
            self._check_free()
        with self._lock:
            if self._low:
                self.skipped += 1
                return False
            return True

    def _check_free(self) -> None:
        usage = self._disk_usage or shutil.disk_usage
        try:
            free = int(usage(str(self.folder if self.folder.exists() else self.folder.parent)).free)
        except OSError:
            return
        low = free < self.policy.reserve_free_mb * _MB
        with self._lock:
            was = self._low
            self._low = low
            self.free_bytes = free
        if low and not was:
            log.error("disk nearly full: %.0f MB free in %s, below the reserve of %.0f MB; images of NG "
                      "results are no longer saved (the journal goes on)", free / _MB, self.folder,
                      self.policy.reserve_free_mb)
            self._wake.set()
        elif was and not low:
            log.warning("disk space back above the reserve (%.0f MB free): images are saved again", free / _MB)

    @property
    def low_on_space(self) -> bool:
        return self._low

    def health(self) -> dict[str, object]:
        with self._lock:
            return {"low_on_space": self._low, "images_not_saved": self.skipped,
                    "images_pruned": self.removed, "free_bytes": self.free_bytes,
                    "reserve_bytes": int(self.policy.reserve_free_mb * _MB)}

    # -- the pruning thread --------------------------------------------------------------------
    def start(self) -> None:
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="tavro-retention", daemon=True)
            self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(10)

    def prune_now(self) -> tuple[int, int]:
        removed, freed = prune(self.folder, self.policy)
        with self._lock:
            self.removed += removed
            self.freed += freed
        if removed:
            log.info("retention: removed %d old images (%.1f MB) from %s", removed, freed / _MB, self.folder)
        return removed, freed

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self.prune_now()
            except Exception as exc:  # pruning is housekeeping: never a reason to stop the line
                log.warning("retention: pruning %s failed: %s", self.folder, exc)
            self._wake.wait(PRUNE_EVERY_S)
            self._wake.clear()
