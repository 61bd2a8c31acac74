"""Results as they leave the engine, and the fan-out to live listeners.

The engine completes each inspection result, journals it, and then publishes one ``ResultEvent``
in frame order: to every sink (``Sink.put``) and to every live subscriber of its ``Broadcaster``
(the status page's event stream). Neither may ever slow the engine down: sinks queue on their own
threads, subscribers have a bounded queue each and lose their oldest events when they fall behind
(the loss is counted on the subscription).
"""

from __future__ import annotations

import collections
import threading
from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class ResultEvent:
    """One journaled inspection result.

    ``record`` is the result as the journal wrote it: "ts", "frame_id", "verdict", "score",
    "threshold", "module", "elapsed_ms", "details", and "image" / "heatmap" (file names in the
    product's log folder) when those were saved. ``seq`` counts results of this run from 1 in
    frame order; ``latency_ms`` is the time from grab to journal.
    """

    seq: int
    product: str
    line: str
    record: dict[str, Any]
    result: Any = None
    latency_ms: float | None = None

    def to_json(self) -> dict[str, Any]:
        """A JSON-ready mapping: the record plus product, line, seq and latency."""
        out = dict(self.record)
        out["product"] = self.product
        out["line"] = self.line
        out["seq"] = self.seq
        if self.latency_ms is not None:
            out["latency_ms"] = round(self.latency_ms, 3)
        return out


class Subscription:
    """A bounded queue of events for one listener; the oldest are dropped when it is full."""

    def __init__(self, owner: "Broadcaster", maxsize: int) -> None:
        self._owner = owner
        self._items: collections.deque[ResultEvent] = collections.deque()
        self._maxsize = max(1, int(maxsize))
        self._cond = threading.Condition()
        self.dropped = 0
        self.closed = False

    def _offer(self, event: ResultEvent) -> None:
        with self._cond:
            if self.closed:
                return
            if len(self._items) >= self._maxsize:
                self._items.popleft()
                self.dropped += 1
            self._items.append(event)
            self._cond.notify()

    def get(self, timeout: float | None = None) -> ResultEvent | None:
        """The next event, or ``None`` after ``timeout`` seconds or once closed and empty."""
        with self._cond:
            if not self._items and not self.closed:
                self._cond.wait(timeout)
            return self._items.popleft() if self._items else None

    def close(self) -> None:
        with self._cond:
            self.closed = True
            self._cond.notify_all()
        self._owner._remove(self)

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


@dataclass
class Broadcaster:
    """Hands each published event to every open subscription without ever blocking the publisher."""

    _subs: list[Subscription] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def subscribe(self, maxsize: int = 1000) -> Subscription:
        sub = Subscription(self, maxsize)
        with self._lock:
            self._subs.append(sub)
        return sub

    def publish(self, event: ResultEvent) -> None:
        with self._lock:
            subs = list(self._subs)
        for sub in subs:
            sub._offer(event)

    def close(self) -> None:
        with self._lock:
            subs, self._subs = self._subs, []
        for sub in subs:
            with sub._cond:
                sub.closed = True
                sub._cond.notify_all()

    def _remove(self, sub: Subscription) -> None:
        with self._lock:
            if sub in self._subs:
                self._subs.remove(sub)
