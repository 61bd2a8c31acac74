"""Registry of inspection modules, keyed by their ``name``.

An inspection module is a package ``tavro.inspection.modules.<name>`` whose ``inspector`` module
registers its class here at import. ``inspector_class`` imports that module the first time a name is
asked for, so the line knows modules only by their names. What else the line asks of a module
(``teach_keys``, ``teach_options``, ``completer``) the package may declare at its top level:

- ``TEACH_KEYS`` and ``teach_options(table)``: its own keys of the line file's ``[teach]`` table
  and their check (raising ``tavro.options.OptionError`` naming the key); none by default;
- ``complete(result)``: adds the module's own details to a result on the thread that inspected.
"""

from __future__ import annotations

import importlib
import importlib.util
import pkgutil
import threading
from pathlib import Path
from typing import Any, Callable, Mapping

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


def _package(name: str) -> Any:
    """The module's package (None for a class registered without one)."""
    inspector_class(name)  # imports the package, or says the module is unknown
    if not name.isidentifier():
        return None
    try:
        return importlib.import_module(f"{_PACKAGE}.{name}")
    except ModuleNotFoundError:
        return None


def teach_keys(name: str) -> tuple[str, ...]:
    """The module's own keys of the ``[teach]`` table."""
    return tuple(getattr(_package(name), "TEACH_KEYS", ()))


def teach_options(name: str, teach: Mapping[str, Any]) -> dict[str, Any]:
    """The teach configuration the module takes from the ``[teach]`` table (its own keys only)."""
    check = getattr(_package(name), "teach_options", None)
    return dict(check(teach)) if check is not None else {}


def completer(name: str) -> Callable[[Any], None] | None:
    """The module's ``complete(result)``, or None."""
    return getattr(_package(name), "complete", None)


def preparer(name: str) -> Callable[[Any], None] | None:
    """The module's ``prepare(model_state)``, which readies what inspecting with a taught model
    needs before the first frame (a process that inspects for the line calls it once); None
    when the module has none."""
    return getattr(_package(name), "prepare", None)


def overlay_switch(name: str) -> Callable[[], None] | None:
    """The module's ``draw_overlay_for_ng_only()``: called in a process that inspects for the line
    only, it makes ``inspect(..., with_overlay=True)`` draw the heat-map for NG results only, so
    that an NG frame is inspected once; None when the module has none."""
    return getattr(_package(name), "draw_overlay_for_ng_only", None)


def weights_builder(name: str) -> Callable[[Path], list[Path]] | None:
    """The module's ``build_weights(folder)``, which writes its weight files into
    ``folder/<name>/`` from sources installed on this machine; None when the module has none."""
    return getattr(_package(name), "build_weights", None)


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
