"""Per-user folders of the application, read from the environment at each call."""

from __future__ import annotations

import os
import sys
from pathlib import Path

APP_NAME = "tavro"


def _home() -> Path:
    return Path(os.path.expanduser("~"))


def cache_dir() -> Path:
    """Per-user cache folder: ``TAVRO_CACHE_DIR`` when set, else the platform's.

    Linux: ``$XDG_CACHE_HOME/tavro`` or ``~/.cache/tavro``; Windows:
    ``%LOCALAPPDATA%\\tavro\\Cache``; macOS: ``~/Library/Caches/tavro``.
    """
    env = os.environ.get("TAVRO_CACHE_DIR")
    if env:
        return Path(env)
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or str(_home() / "AppData" / "Local")
        return Path(base) / APP_NAME / "Cache"
    if sys.platform == "darwin":
        return _home() / "Library" / "Caches" / APP_NAME
    base = os.environ.get("XDG_CACHE_HOME")
    return (Path(base) if base else _home() / ".cache") / APP_NAME


def data_dir() -> Path:
    """Per-user data folder: ``TAVRO_DATA_DIR`` when set, else the platform's."""
    env = os.environ.get("TAVRO_DATA_DIR")
    if env:
        return Path(env)
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or str(_home() / "AppData" / "Local")
        return Path(base) / APP_NAME / "Data"
    if sys.platform == "darwin":
        return _home() / "Library" / "Application Support" / APP_NAME
    base = os.environ.get("XDG_DATA_HOME")
    return (Path(base) if base else _home() / ".local" / "share") / APP_NAME
