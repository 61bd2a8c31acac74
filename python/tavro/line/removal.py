"""Deleting a product, or its logs, without ever leaving the data folder.

A product folder is removed in two steps: it is first renamed into ``<data>/.trash`` (one atomic
rename, so the product is either all there or all gone from ``products/``), then the renamed
folder is removed. The removal never follows a symbolic link (``shutil.rmtree`` works through
folder descriptors and removes a link, never what it points at), and a folder on the way from the
data folder to the product that is itself a link is refused before anything is touched: its target
lies outside the data folder. What a removal left behind in ``.trash`` (a crash, a file that could
not be removed) is removed at the next deletion.

Both deletions take the product's lock (``tavro.line.lock``), so neither happens under a running
line.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import time
from pathlib import Path
from typing import Any

from tavro import paths
from tavro.line.lock import ProductLock

TRASH = ".trash"


class UnsafePath(ValueError):
    """A folder of the product is a symbolic link (or not a folder): nothing was deleted."""


def _check_real_folders(root: Path, *parts: str) -> list[Path]:
    """The folders root/parts[0], root/parts[0]/parts[1], ...; UnsafePath when one is a link.

    A missing folder ends the walk; the folders that exist are returned."""
    found = []
    here = root
    for part in parts:
        here = here / part
        try:
            st = os.lstat(here)
        except FileNotFoundError:
            break
        if stat.S_ISLNK(st.st_mode):
            raise UnsafePath(f"{here} is a symbolic link; tavro deletes nothing through a link "
                             "(remove the link yourself if it is not wanted)")
        if not stat.S_ISDIR(st.st_mode):
            raise UnsafePath(f"{here} is not a folder")
        found.append(here)
    return found


def _empty_trash(trash: Path) -> None:
    try:
        entries = list(os.scandir(trash))
    except OSError:
        return
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path, ignore_errors=True)
        else:
            try:
                os.unlink(entry.path)
            except OSError:
                pass


def delete_product(root: str | os.PathLike[str], product_id: str) -> bool:
    """Removes ``<root>/products/<id>`` with its model and logs; False when there is no such product.

    Refuses (``ProductBusy``) while a line runs the product and (``UnsafePath``) when the product
    folder or ``products`` is a symbolic link."""
    root = Path(root)
    product_id = paths.check_product_id(product_id)
    folders = _check_real_folders(root, "products", product_id)
    if len(folders) < 2:
        return False
    folder = folders[-1]
    _check_real_folders(folder, "logs")
    with ProductLock(root, product_id, "tavro products delete").acquire("delete the product"):
        trash = root / TRASH
        if trash.is_symlink():
            raise UnsafePath(f"{trash} is a symbolic link; remove it")
        trash.mkdir(exist_ok=True)
        target = trash / f"{product_id}.{os.getpid()}.{time.time_ns()}"
        try:
            os.rename(folder, target)
        except OSError as exc:
            if exc.errno != errno.EXDEV:
                raise
            target = folder  # products/ is on another file system: remove in place
    # The lock file went with the folder; the product is gone from products/ already.
    shutil.rmtree(target, ignore_errors=True)
    _empty_trash(root / TRASH)
    return True


def clear_logs(journal: Any, product_id: str) -> int:
    """Removes the product's journal and images through ``journal`` (a ``ResultJournal``, or the data
    folder for a new one); the images removed.

    Refuses like ``delete_product``; a missing product or log folder removes nothing."""
    if isinstance(journal, (str, os.PathLike)):
        from tavro.management.result_journal import ResultJournal

        journal = ResultJournal(journal)
    root = Path(journal._root)
    product_id = paths.check_product_id(product_id)
    folders = _check_real_folders(root, "products", product_id, "logs")
    if len(folders) < 3:
        return 0
    with ProductLock(root, product_id, "clearing the logs").acquire("clear the product's logs"):
        return int(journal.clear_logs(product_id))
