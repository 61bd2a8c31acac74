"""The product store: each product's taught model on disk, beside its journal.

``<data>/products/<id>/model.npz`` holds one product's model state: the arrays of the model and, as
the array "meta" (UTF-8 JSON bytes), the format version, the module, the threshold, the parameters
and when and how it was taught. It is written to a temporary file of this process in the same
folder, flushed to disk, renamed over the old file, and the folder is flushed too, so a crash
leaves either the old model or the new one, never a torn file. The product's ``logs`` folder
belongs to the result journal.
"""

from __future__ import annotations

import errno
import io
import json
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from tavro import paths
from tavro.inspection.base import ModelState

FORMAT_VERSION = 1
MODEL_FILE = "model.npz"


class ProductNotTaught(LookupError):
    """The product has no taught model yet; the message gives the command that teaches it."""


class StoreError(ValueError):
    """A model file that cannot be read (damaged, or from another format version)."""


class DataFolderError(OSError):
    """The data folder cannot be written: a line refuses to start rather than journal nothing."""


def _fix_for(err: int | None) -> str:
    if err == errno.EROFS:
        return "it is on a read-only file system: mount it read-write, or set [line] data to a folder that is"
    if err in (errno.ENOSPC, errno.EDQUOT):
        return "the disk is full: make room (old products: `tavro products delete`), or set [line] data elsewhere"
    if err in (errno.EACCES, errno.EPERM):
        who = f"user {os.getuid()}" if hasattr(os, "getuid") else "the user running the line"
        return f"give {who} write access to it, or set [line] data to a folder it can write"
    return "check the folder and its disk, or set [line] data to another folder"


def cut_torn_line(journal: str | os.PathLike[str]) -> int:
    """Removes the unfinished last line a failed append left at the end of a journal (a full disk
    takes part of a write); the bytes removed. Only the line's one writer may call it."""
    try:
        with open(journal, "r+b") as f:
            size = f.seek(0, os.SEEK_END)
            back = min(size, 1 << 20)
            f.seek(size - back)
            tail = f.read(back)
            if not tail or tail.endswith(b"\n"):
                return 0
            cut = tail.rfind(b"\n") + 1  # 0 when no whole line is left in the part read
            keep = size - back + cut
            f.truncate(keep)
            return size - keep
    except OSError:
        return 0


def check_writable(root: str | os.PathLike[str], product_id: str) -> Path:
    """The product's log folder, made if missing, once a file can be written in it and its journal
    appended to; ``DataFolderError`` naming the folder and the fix otherwise."""
    folder = paths.product_logs_dir(product_id, Path(root))
    journal = folder / "results.jsonl"
    probe = folder / f".write-test.{os.getpid()}"
    try:
        folder.mkdir(parents=True, exist_ok=True)
        if journal.exists():
            os.close(os.open(journal, os.O_WRONLY | os.O_APPEND))
        try:
            with open(probe, "wb") as f:
                f.write(b"tavro")
                f.flush()
                os.fsync(f.fileno())
        finally:
            probe.unlink(missing_ok=True)
    except OSError as exc:
        error = DataFolderError(f"the data folder cannot be written: {exc.filename or folder} "
                                f"({exc.strerror or exc}); {_fix_for(exc.errno)}")
        error.errno = exc.errno
        raise error from None
    return folder


@dataclass
class ProductInfo:
    product_id: str
    taught: bool
    module: str | None = None
    threshold: float | None = None
    taught_at: float | None = None
    source: str | None = None
    frames: int | None = None
    params: dict[str, Any] | None = None
    results: int = 0
    error: str | None = None

    def to_json(self) -> dict[str, Any]:
        return dict(self.__dict__)


def _json_default(value: Any) -> Any:
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    raise TypeError(f"not JSON-encodable in a model's parameters: {type(value).__name__}")


def _fsync_dir(folder: Path) -> None:
    if os.name == "nt":  # folders cannot be opened for syncing there
        return
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def teach_hint(product_id: str, config: str | os.PathLike[str] | None = None) -> str:
    where = f"--config {config}" if config else "--config LINE.toml"
    return f"tavro teach {where}"


class ProductStore:
    """The products under ``<root>/products``."""

    def __init__(self, root: str | os.PathLike[str]) -> None:
        self.root = Path(root)

    def model_path(self, product_id: str) -> Path:
        return paths.product_dir(product_id, self.root) / MODEL_FILE

    def save(self, state: Any, *, source: str = "", frames: int | None = None) -> Path:
        """Writes the model state of ``state.product_id`` atomically; returns the file."""
        target = self.model_path(state.product_id)
        folder = target.parent
        folder.mkdir(parents=True, exist_ok=True)
        meta = {
            "format": FORMAT_VERSION,
            "module": state.module,
            "product_id": state.product_id,
            "threshold": float(state.threshold),
            "params": state.params,
            "taught_at": time.time(),
            "source": source,
            "frames": frames,
        }
        arrays = {f"array_{name}": np.asarray(value) for name, value in state.arrays.items()}
        meta["arrays"] = list(state.arrays)
        encoded = json.dumps(meta, default=_json_default, allow_nan=True).encode("utf-8")
        buffer = io.BytesIO()
        np.savez(buffer, meta=np.frombuffer(encoded, dtype=np.uint8), **arrays)
        tmp = folder / f".{MODEL_FILE}.{os.getpid()}.tmp"
        try:
            with open(tmp, "wb") as f:
                f.write(buffer.getbuffer())
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, target)
        finally:
            tmp.unlink(missing_ok=True)
        _fsync_dir(folder)
        return target

    def _read(self, product_id: str) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
        path = self.model_path(product_id)
        if not path.is_file():
            raise ProductNotTaught(f"product '{product_id}' is not taught yet (no {path})")
        try:
            with np.load(path, allow_pickle=False) as data:
                meta = json.loads(bytes(data["meta"]).decode("utf-8"))
                arrays = {name: data[f"array_{name}"] for name in meta.get("arrays", [])}
        except (OSError, ValueError, KeyError, UnicodeDecodeError) as exc:
            raise StoreError(f"{path}: damaged model file ({exc}); teach the product again") from None
        version = meta.get("format")
        if version != FORMAT_VERSION:
            raise StoreError(f"{path}: model format {version!r}, this tavro reads format {FORMAT_VERSION}; "
                             "teach the product again")
        return meta, arrays

    def load(self, product_id: str) -> Any:
        """The product's model state; ``ProductNotTaught`` or ``StoreError`` otherwise."""
        meta, arrays = self._read(product_id)
        return ModelState(module=meta["module"], product_id=meta["product_id"], threshold=meta["threshold"],
                          params=meta.get("params") or {}, arrays=arrays)

    def ids(self) -> list[str]:
        folder = self.root / "products"
        if not folder.is_dir():
            return []
        out = []
        for entry in sorted(folder.iterdir(), key=lambda p: p.name):
            try:
                paths.check_product_id(entry.name)
            except ValueError:
                continue
            if entry.is_dir():
                out.append(entry.name)
        return out

    def info(self, product_id: str) -> ProductInfo:
        """What is known of a product; ``KeyError`` when it has no folder."""
        folder = paths.product_dir(product_id, self.root)
        if not folder.is_dir():
            raise KeyError(product_id)
        journal = paths.product_logs_dir(product_id, self.root) / "results.jsonl"
        results = 0
        if journal.is_file():
            with open(journal, "rb") as f:
                results = sum(1 for line in f if line.strip())
        try:
            meta, _ = self._read(product_id)
        except ProductNotTaught:
            return ProductInfo(product_id, False, results=results)
        except StoreError as exc:
            return ProductInfo(product_id, False, results=results, error=str(exc))
        return ProductInfo(product_id, True, module=meta.get("module"), threshold=meta.get("threshold"),
                           taught_at=meta.get("taught_at"), source=meta.get("source"), frames=meta.get("frames"),
                           params=meta.get("params"), results=results)

    def list(self) -> list[ProductInfo]:
        return [self.info(pid) for pid in self.ids()]

    def delete(self, product_id: str) -> bool:
        """Removes the product, model and logs, in one step for anyone looking; False when absent.

        Refused (``ProductBusy``) while a line runs it, and (``UnsafePath``) when a folder on the way
        is a symbolic link: nothing outside the data folder is ever touched."""
        from tavro.line.removal import delete_product

        return delete_product(self.root, product_id)
