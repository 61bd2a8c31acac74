"""Reading the option tables of the line file: the line, a camera, a sink, an inspection module.

Every table is read the same way: unknown keys are refused, each key is checked for its type and
range, and a bad one raises ``OptionError`` carrying the key and a message that says what is
allowed. The line file adds where the table stands (``io.camera.rate``) and the file's name.
"""

from __future__ import annotations

import math
from typing import Any, Iterable, Mapping


class OptionError(ValueError):
    """A bad ``key`` of an option table; ``message`` says what is allowed."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(f"{key}: {message}" if key else message)
        self.key = key
        self.message = message


REQUIRED: Any = object()

_KIND_NAMES = {str: "a text", int: "a whole number", float: "a number", bool: "true or false", dict: "a table",
               list: "a list"}


def kind_name(kind: type | tuple[type, ...]) -> str:
    kinds = kind if isinstance(kind, tuple) else (kind,)
    return " or ".join(_KIND_NAMES.get(k, k.__name__) for k in kinds)


def reject_unknown(options: Mapping[str, Any], allowed: Iterable[str], what: str = "") -> None:
    """``OptionError`` on the first key of ``options`` that is not ``allowed``."""
    allowed = tuple(allowed)
    for key in options:
        if key not in allowed:
            raise OptionError(key, f"unknown key{' for ' + what if what else ''}; allowed: {', '.join(allowed)}")


def take(options: Mapping[str, Any], key: str, kind: type | tuple[type, ...], default: Any = REQUIRED, *,
         low: float | None = None, high: float | None = None, what: str = "") -> Any:
    """``options[key]`` checked for type (an int is taken for a float; a bool is never a number)
    and range, or ``default`` when the key is absent (or None: a checked table keeps None for "not
    set"); without a default the key is required. ``what`` names the value in messages."""
    kinds = kind if isinstance(kind, tuple) else (kind,)
    name = what or kind_name(kinds)
    value = options.get(key)
    if value is None:
        if default is REQUIRED:
            raise OptionError(key, f"is required ({name})")
        return default
    if isinstance(value, bool) and bool not in kinds:
        ok = False
    elif float in kinds and isinstance(value, int) and not isinstance(value, bool):
        value, ok = float(value), True
    else:
        ok = isinstance(value, kinds)
    if not ok:
        raise OptionError(key, f"must be {name} (got {value!r})")
    if isinstance(value, float) and not math.isfinite(value):  # nan would pass any range check
        raise OptionError(key, f"must be a finite number (got {value!r})")
    if (low is not None and value < low) or (high is not None and value > high):
        bound = f"at least {low}" if high is None else f"from {low} to {high}"
        raise OptionError(key, f"must be {kind_name(kinds)} {bound} (got {value!r})")
    return value


def take_text(options: Mapping[str, Any], key: str, default: Any = REQUIRED, *, what: str = "") -> Any:
    """A text with something besides blanks in it (see ``take``)."""
    value = take(options, key, str, default, what=what or "a non-empty text")
    if isinstance(value, str) and not value.strip():
        raise OptionError(key, f"must be {what or 'a non-empty text'} (got {value!r})")
    return value
