"""The line as it runs: the engine's counters and its results as server-sent events.

Both read the engine from the application context they are given at each step, so a page opened
before ``tavro run --serve`` has started its engine (or after it stopped) follows it once it is there.
"""

from __future__ import annotations

import asyncio
import json
import math
import time
from collections.abc import AsyncIterator
from typing import Any

from tavro.deps import AppContext

# Events one page may fall behind by before it loses the oldest (it is told, and reloads).
QUEUE_SIZE = 500
# How often the stream looks for new events and for a change of engine, in seconds.
POLL_SECONDS = 0.05
# A comment line this often keeps proxies and the browser from closing an idle stream.
KEEPALIVE_SECONDS = 15.0
# The browser's wait before it reconnects a dropped stream, in milliseconds.
RETRY_MS = 2000


def finite(value: Any) -> Any:
    """``value`` with non-finite floats (NaN, ±Infinity) replaced by None, as JSON cannot hold them."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def line_stats(ctx: AppContext) -> dict[str, Any]:
    """The engine's counters, or ``{"running": False}`` when this process has no engine."""
    engine = ctx.engine
    if engine is None:
        return {"running": False}
    return finite(engine.stats())


_NO_ENGINE_YET = object()  # so that the first step always tells whether an engine is there


def _message(event: str, data: Any, event_id: int | None = None) -> str:
    text = json.dumps(finite(data), separators=(",", ":"), allow_nan=False, default=str)
    head = f"id: {event_id}\n" if event_id is not None else ""
    return f"{head}event: {event}\ndata: {text}\n\n"


def _never() -> bool:
    return False


async def result_stream(ctx: AppContext, is_disconnected, stopping=_never) -> AsyncIterator[str]:
    """Server-sent events: "result" per journaled result, "engine" when the engine comes or goes,
    "gap" when this listener fell behind and lost results (the page then reloads the journal).

    Ends when the listener goes or ``stopping()`` turns true (the server shuts down: the browser
    reconnects to the next one by itself)."""
    yield f"retry: {RETRY_MS}\n\n"
    engine: Any = _NO_ENGINE_YET
    events: Any = None
    sub: Any = None
    dropped = 0
    quiet_since = time.monotonic()
    try:
        while not stopping() and not await is_disconnected():
            current = ctx.engine
            current_events = current.events if current is not None else None
            if current is not engine or current_events is not events:
                if sub is not None:
                    sub.close()
                    sub = None
                engine, events, dropped = current, current_events, 0
                if events is not None:
                    sub = events.subscribe(QUEUE_SIZE)
                yield _message("engine", {"attached": engine is not None})
                quiet_since = time.monotonic()
            if sub is not None:
                sent = 0
                while sent < QUEUE_SIZE and (event := sub.get(0)) is not None:
                    yield _message("result", event.to_json(), event.seq)
                    sent += 1
                if sub.dropped != dropped:
                    yield _message("gap", {"dropped": sub.dropped - dropped})
                    dropped = sub.dropped
                if sent:
                    quiet_since = time.monotonic()
            if time.monotonic() - quiet_since >= KEEPALIVE_SECONDS:
                yield ": keep-alive\n\n"
                quiet_since = time.monotonic()
            await asyncio.sleep(POLL_SECONDS)
    finally:
        if sub is not None:
            sub.close()
