"""The application context: loaded configuration and run engine.

``tavro run`` (and ``tavro demo``) install the loaded line file and the running engine here, so the
web app served in the same process reports the real camera, sinks and engine state.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any


@dataclass
class AppConfig:
    """Loaded configuration. ``io`` holds the "camera" and "sinks" sections."""

    io: dict[str, Any] = field(default_factory=dict)
    raw: dict[str, Any] = field(default_factory=dict)
    #: The checked line file (``tavro.line.config.LineConfig``) when one is loaded.
    line: Any = None


@dataclass
class AppContext:
    config: AppConfig | None = None
    engine: Any = None


_CTX = AppContext()
_LOCK = threading.Lock()


def get_context() -> AppContext:
    """The application context; configuration and engine are ``None`` until set."""
    return _CTX


def set_context(config: AppConfig | None = None, engine: Any = None) -> AppContext:
    """Install a configuration and a run engine (either may be ``None``)."""
    with _LOCK:
        _CTX.config = config
        _CTX.engine = engine
    return _CTX
