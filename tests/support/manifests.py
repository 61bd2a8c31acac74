"""Install a test manifest into tavro.weights for the length of one test."""

from __future__ import annotations

import json
from pathlib import Path


def install_manifest(monkeypatch, folder: Path, data: object, name: str = "weights_manifest.json") -> Path:
    """Write ``data`` as the manifest and make tavro.weights read it afresh.

    The module's own cache and manifest path are restored by ``monkeypatch``.
    """
    import tavro.weights as w

    path = Path(folder) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data), encoding="utf-8")
    monkeypatch.setattr(w, "_MANIFEST_PATH", path)
    monkeypatch.setattr(w, "_manifest_cache", None)
    return path


def document(modules: dict, *, repo: str = "org/weights", tag: str = "w1", model_set: str = "v1") -> dict:
    """A manifest of one model set holding ``{module: {file name: entry}}``."""
    return {"sets": {model_set: {"repo": repo, "tag": tag, "modules": {
        name: {"files": files} for name, files in modules.items()}}}}


def entry(size: object = 10, **extra: object) -> dict:
    """A file entry with a placeholder digest (lookups never hash)."""
    return {"sha256": "0" * 64, "size": size, **extra}
