"""The application context: loaded configuration and run engine.

The one place where the configuration and the running engine meet the web app and ``GET /system``.
Three things are called configuration, each with one home: the settings read from the environment
(``tavro.config``), the line file (``tavro.line.config``), and ``AppConfig`` here, the line file as
the context shows it (``LineConfig.app_config``).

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
