"""Registry of inspection modules, keyed by their ``name``.

An inspection module is a package ``tavro.inspection.modules.<name>`` whose ``inspector`` module
registers its class here at import. ``inspector_class`` imports that module the first time a name is
asked for, so the line knows modules only by their names.
"""

from __future__ import annotations

import importlib
import importlib.util
import pkgutil
import threading

_REGISTRY: dict[str, type] = {}
_LOCK = threading.Lock()
_PACKAGE = "tavro.inspection.modules"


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


def available() -> list[str]:
    """Every module name that can be asked for: those registered and the packages with an
    ``inspector`` module (found without importing it)."""
    found = set(names())
    package = importlib.import_module(_PACKAGE)
    for info in pkgutil.iter_modules(package.__path__):
        if info.ispkg and importlib.util.find_spec(f"{_PACKAGE}.{info.name}.inspector") is not None:
            found.add(info.name)
    return sorted(found)


def inspector_class(name: str) -> type:
    """The inspection module registered as ``name``, importing its package's ``inspector`` when it is
    not registered yet; LookupError naming the available modules otherwise."""
    try:
        return get(name)
    except KeyError:
        pass
    if isinstance(name, str) and name.isidentifier():
        target = f"{_PACKAGE}.{name}.inspector"
        try:
            importlib.import_module(target)
        except ImportError as exc:
            if not (isinstance(exc, ModuleNotFoundError) and exc.name and target.startswith(exc.name)):
                # The module is there but something it needs is not.
                raise LookupError(f"inspection module {name!r} cannot be loaded here: {exc}") from None
    try:
        return get(name)
    except KeyError:
        raise LookupError(f"unknown inspection module {name!r}; available: {', '.join(available()) or 'none'}") from None
