"""Per-user folders of the application, read from the environment at each call."""

from __future__ import annotations

import os
import sys
from pathlib import Path

APP_NAME = "tavro"


def _home() -> Path:
    return Path(os.path.expanduser("~"))


def _per_user(env: str, windows: str, mac: tuple[str, ...], xdg: str, xdg_default: tuple[str, ...]) -> Path:
    value = os.environ.get(env)
    if value:
        return Path(value)
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA") or str(_home() / "AppData" / "Local")
        return Path(base) / APP_NAME / windows
    if sys.platform == "darwin":
        return _home().joinpath(*mac) / APP_NAME
    base = os.environ.get(xdg)
    return (Path(base) if base else _home().joinpath(*xdg_default)) / APP_NAME


def cache_dir() -> Path:
    """Per-user cache folder: ``TAVRO_CACHE_DIR`` when set, else the platform's.

    Linux: ``$XDG_CACHE_HOME/tavro`` or ``~/.cache/tavro``; Windows:
    ``%LOCALAPPDATA%\\tavro\\Cache``; macOS: ``~/Library/Caches/tavro``.
    """
    return _per_user("TAVRO_CACHE_DIR", "Cache", ("Library", "Caches"), "XDG_CACHE_HOME", (".cache",))


def data_dir() -> Path:
    """Per-user data folder: ``TAVRO_DATA_DIR`` when set, else the platform's.

    Linux: ``$XDG_DATA_HOME/tavro`` or ``~/.local/share/tavro``; Windows:
    ``%LOCALAPPDATA%\\tavro\\Data``; macOS: ``~/Library/Application Support/tavro``.
    """
    return _per_user(
        "TAVRO_DATA_DIR", "Data", ("Library", "Application Support"), "XDG_DATA_HOME", (".local", "share")
    )
