"""The host's application context, installed for one test and put back afterwards."""

from __future__ import annotations

from contextlib import contextmanager

from tavro.deps import get_context, set_context


@contextmanager
def restored_context():
    """Yields ``set_context``; the configuration and engine in place before come back after."""
    before = get_context()
    config, engine = before.config, before.engine
    try:
        yield set_context
    finally:
        set_context(config, engine)
