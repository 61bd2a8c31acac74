"""Weights operations of the command line that tavro.weights offers no entry point for.

Each one runs the weights module's own steps (its placement, progress line,
archive extraction and source list), looked up on the module at call time, so a
host or a test that rebinds one is obeyed here too.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

__all__ = ["copy_verified", "import_source", "source_urls", "unpack_if_archive"]


def _weights() -> Any:
    from tavro import weights

    return weights


def source_urls(module: str, name: str, model_set: str | None = None, mirror_first: bool = False) -> list[str]:
    """The URLs a download of the file ``name`` of ``module`` tries, in order."""
    w = _weights()
    entry = w.manifest(model_set)
    meta = w.module_files(module, model_set)[name]
    return list(w._sources(entry["repo"], entry["tag"], name, meta, mirror_first))


def import_source(folder: str | os.PathLike[str], module: str, name: str) -> tuple[Path | None, list[Path]]:
    """Where an offline import takes ``name`` from: the first of ``<folder>/<name>`` and
    ``<folder>/<module>/<name>`` that is a file (None when neither is), and both places."""
    places = [Path(folder, name), Path(folder, module, name)]
    return next((p for p in places if p.is_file()), None), places


def copy_verified(src: str | os.PathLike[str], dest: str | os.PathLike[str], meta: Mapping[str, Any],
                  name: str, show: bool = True) -> None:
    """Copies the file ``src`` to ``dest`` through the weights placement: verified against the
    manifest entry ``meta`` of the file ``name`` (size and SHA-256) before it takes its name,
    with the progress line when ``show``. Raises ChecksumMismatch for a copy that differs."""
    w = _weights()
    w._place(lambda: open(src, "rb"), dest, meta["sha256"], meta["size"], w._progress(name) if show else None)


def unpack_if_archive(path: str | os.PathLike[str], module: str, meta: Mapping[str, Any],
                      model_set: str | None = None, show: bool = True) -> None:
    """Unpacks the placed file ``path`` into the module's cache folder when its manifest entry
    ``meta`` says it is an archive, as a download does."""
    if not meta.get("archive"):
        return
    w = _weights()
    w._extract_archive(path, w.cache_dir(module, model_set), {**meta["archive"], "sha256": meta["sha256"]}, show)
