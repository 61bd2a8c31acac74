"""One line per product: an exclusive lock held while a line runs (or a command changes) a product.

``<data>/products/<id>/line.lock`` is locked with the operating system's advisory file lock
(``flock`` on POSIX, ``msvcrt.locking`` on Windows), so a lock dies with its process: a line killed
by the power cut or ``kill -9`` never leaves a product locked. The holder writes who it is into the
file (process id, host, command, since when) so that the one refused can name it.

Commands that change a product under a running line take the same lock for the time of the change:
``tavro teach`` (it overwrites the model), ``tavro products delete`` and the web app's deletion of a
product's logs. Whoever comes second is refused with ``ProductBusy``, never made to wait.
"""

from __future__ import annotations

import json
import os
import socket
import sys
import time
from pathlib import Path
from typing import Any

from tavro import paths

LOCK_FILE = "line.lock"


class ProductBusy(RuntimeError):
    """The product is locked by another process; ``holder`` is what that process wrote (may be {})."""

    def __init__(self, product_id: str, holder: dict[str, Any], doing: str) -> None:
        self.product_id = product_id
        self.holder = holder
        super().__init__(f"cannot {doing}: product '{product_id}' is in use by {describe_holder(holder)}; "
                         "stop that line (Ctrl+C, or `systemctl stop` for a service) and try again")


def describe_holder(holder: dict[str, Any]) -> str:
    if not holder.get("pid"):
        return "another process"
    what = holder.get("what") or "a tavro command"
    host = holder.get("host")
    since = holder.get("since")
    text = f"{what} (process {holder['pid']}"
    if host and host != socket.gethostname():
        text += f" on {host}"
    if since:
        text += f", since {time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(since))}"
    return text + ")"


def lock_path(root: str | os.PathLike[str], product_id: str) -> Path:
    return paths.product_dir(product_id, Path(root)) / LOCK_FILE


def _try_lock(fd: int) -> bool:
    if os.name == "nt":  # pragma: no cover - exercised on Windows only
        import msvcrt

        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True
    import fcntl

    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def read_holder(path: Path) -> dict[str, Any]:
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read(4096).decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


class ProductLock:
    """The exclusive lock of one product; ``acquire`` (or ``with``) refuses with ``ProductBusy``."""

    def __init__(self, root: str | os.PathLike[str], product_id: str, what: str = "") -> None:
        self.product_id = paths.check_product_id(product_id)
        self.path = lock_path(root, product_id)
        self.what = what or " ".join(["tavro", *sys.argv[1:2]])
        self._fd: int | None = None

    @property
    def held(self) -> bool:
        return self._fd is not None

    def acquire(self, doing: str = "run the line") -> "ProductLock":
        if self._fd is not None:
            return self
        folder = self.path.parent
        if folder.is_symlink():
            raise OSError(f"{folder} is a symbolic link; a product folder must be a real folder")
        folder.mkdir(parents=True, exist_ok=True)
        flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        fd = os.open(self.path, flags, 0o644)
        try:
            if not _try_lock(fd):
                raise ProductBusy(self.product_id, read_holder(self.path), doing)
            info = {"pid": os.getpid(), "host": socket.gethostname(), "what": self.what, "since": time.time()}
            data = json.dumps(info).encode("utf-8")
            os.ftruncate(fd, 0)
            os.pwrite(fd, data, 0) if hasattr(os, "pwrite") else os.write(fd, data)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is None:
            return
        try:
            os.ftruncate(fd, 0)  # nobody holds it now: a reader finds no name
        except OSError:
            pass
        os.close(fd)  # closing the descriptor lets the lock go

    def __enter__(self) -> "ProductLock":
        return self.acquire()

    def __exit__(self, *exc: Any) -> None:
        self.release()


def check_free(root: str | os.PathLike[str], product_id: str, doing: str) -> None:
    """Raises ``ProductBusy`` when a line holds the product (without taking the lock for long)."""
    path = lock_path(root, product_id)
    if not path.is_file():
        return
    probe = ProductLock(root, product_id)
    probe.acquire(doing)
    probe.release()
