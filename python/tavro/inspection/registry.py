"""Registry of inspection modules, keyed by their ``name``."""

from __future__ import annotations

import threading

_REGISTRY: dict[str, type] = {}
_LOCK = threading.Lock()


def register(cls: type) -> type:
    """Class decorator: record ``cls`` under ``cls.name`` and return it unchanged."""
    name = getattr(cls, "name", None)
    if not isinstance(name, str) or not name:
        raise ValueError(f"inspector class {cls!r} has no name")
    with _LOCK:
        _REGISTRY[name] = cls
    return cls


def get(name: str) -> type:
    """The inspector class registered under ``name``; KeyError when there is none."""
    with _LOCK:
        return _REGISTRY[name]


def names() -> list[str]:
    with _LOCK:
        return sorted(_REGISTRY)
