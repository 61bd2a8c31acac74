"""The product store: each product's taught model on disk, beside its journal.

``<data>/products/<id>/model.npz`` holds one product's model state: the arrays of the model and, as
the array "meta" (UTF-8 JSON bytes), the format version, the module, the threshold, the parameters
and when and how it was taught. It is written to a temporary file of this process in the same
folder, flushed to disk, renamed over the old file, and the folder is flushed too, so a crash
leaves either the old model or the new one, never a torn file. The product's ``logs`` folder
belongs to the result journal.
"""

from __future__ import annotations

import io
import json
import os
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from tavro import paths
from tavro.inspection.base import ModelState
from tavro.management.result_journal import ResultJournal

FORMAT_VERSION = 1
MODEL_FILE = "model.npz"


class ProductNotTaught(LookupError):
    """The product has no taught model yet; the message gives the command that teaches it."""


class StoreError(ValueError):
    """A model file that cannot be read (damaged, or from another format version)."""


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
        """Removes the product: its journal (through the journal) and its model. False when absent."""
        folder = paths.product_dir(product_id, self.root)
        if not folder.is_dir():
            return False
        ResultJournal(self.root).delete(product_id)
        shutil.rmtree(folder)
        return True
