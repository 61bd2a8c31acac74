"""The monitor: stall detection, the heartbeat (beating while frames flow and nothing is at fault), the
engine's state pushed to the sinks about once a second, and the console told when a sink loses or
regains its target."""

from __future__ import annotations

import logging
import threading
import time
from typing import Any, Callable

from tavro.line.acquisition import Acquisition

log = logging.getLogger("tavro.line")

STATE_EVERY_S = 1.0
# A sink without its target this long is reported (a broker's first connection takes a moment).
UNREACHABLE_AFTER_S = 3.0


def sink_endpoint(sink: Any) -> str:
    """Where a sink delivers to, for messages: the broker, the server's endpoint, the journal's folder."""
    for attr in ("endpoint", "folder"):
        value = getattr(sink, attr, None)
        if value:
            return str(value)
    options = getattr(sink, "options", {}) or {}
    if options.get("host") or options.get("port"):
        return f"{options.get('host', '127.0.0.1')}:{options.get('port', '')}"
    return str(getattr(sink, "type", "?"))


class SinkWatch:
    """Tells the console, within seconds, when a plant sink cannot reach its target and when it can again."""

    def __init__(self, sinks: list, health: Callable[[Any], dict[str, Any]]) -> None:
        self.sinks = sinks
        self.health = health
        self._down_since: dict[int, float] = {}
        self._reported: set[int] = set()

    def check(self, now: float) -> None:
        for i, sink in enumerate(self.sinks):
            h = self.health(sink)
            if h.get("connected"):
                self._down_since.pop(i, None)
                if i in self._reported:
                    self._reported.discard(i)
                    name = str(h.get("name")).replace("%", "%%")  # in the text: one kind of message per sink
                    log.warning(f"sink {name} reaches %s again; %d waiting results are being sent",
                                sink_endpoint(sink), h.get("queued") or 0)
                continue
            since = self._down_since.setdefault(i, now)
            if i not in self._reported and now - since >= UNREACHABLE_AFTER_S:
                self._reported.add(i)
                name = str(h.get("name")).replace("%", "%%")
                log.error(f"sink {name} cannot reach %s: %s; results wait in its queue (%d now)",
                          sink_endpoint(sink), h.get("last_error") or "no answer", h.get("queued") or 0)


class Monitor:
    def __init__(self, acquisition: Acquisition, heartbeat: Any, stall_after_s: float,
                 push_state: Callable[[], None], *, fault: Callable[[], str | None] = lambda: None,
                 watch: SinkWatch | None = None) -> None:
        self.acquisition = acquisition
        self.heartbeat = heartbeat
        self.stall_after_s = stall_after_s
        self.push_state = push_state
        self.fault = fault
        self.watch = watch

    def run(self, stop: threading.Event) -> None:
        """The monitor thread, until ``stop`` is set."""
        last_state = time.monotonic()
        while not stop.wait(0.25):
            state = self.acquisition.check_stall(self.stall_after_s)
            if state == "connected" and self.fault() is None:
                self.heartbeat.start()  # no-op while it beats
            else:
                self.heartbeat.stop()
            now = time.monotonic()
            if now - last_state >= STATE_EVERY_S:
                last_state = now
                self.push_state()
                if self.watch is not None:
                    self.watch.check(now)
