"""Application settings read from the environment at each call."""

from __future__ import annotations

import os
from pathlib import Path

from tavro import userdirs

_SOURCE_TREE = Path(__file__).resolve().parent.parent.parent


def _development_tree() -> Path | None:
    """The repository this package runs from, when it runs from a checkout."""
    if (_SOURCE_TREE / "pyproject.toml").is_file() and (_SOURCE_TREE / "python" / "tavro").is_dir():
        return _SOURCE_TREE
    return None


# Whether this package runs from a checkout does not change while it runs.
_DEV_TREE = _development_tree()


def weights_root() -> Path:
    """Folder where people place weight files by hand: ``<root>/<module>/<file>``.

    ``TAVRO_WEIGHTS_DIR`` when set (non-empty); otherwise the ``weights`` folder
    of the development tree, or, for an installed package, the ``weights``
    folder of the per-user data folder.
    """
    env = os.environ.get("TAVRO_WEIGHTS_DIR")
    if env:
        return Path(env)
    tree = _DEV_TREE
    if tree is not None:
        return tree / "weights"
    return userdirs.data_dir() / "weights"
