"""The sink interface, and the queue-and-thread base that keeps a slow sink off the engine's path.

The engine calls, from one thread and in frame order:

    sink.start()                    once, before the first frame
    sink.put(event)                 for every journaled result; never blocks, never raises
    sink.update_state(stats)        about once a second with ``engine.stats()``; never blocks
    sink.flush(timeout) -> bool     at stop: True once everything put so far was delivered
    sink.close(timeout)             last; releases connections and threads

``health()`` may be called from any thread at any time (status page, ``GET /system``).
"""

from __future__ import annotations

import collections
import logging
import threading
import time
from typing import Any, Mapping

from tavro.line.events import ResultEvent

log = logging.getLogger("tavro.line.sinks")


class SinkOptionError(ValueError):
    """A sink table of the line file has a bad ``key``; ``message`` says what is allowed."""

    def __init__(self, key: str, message: str) -> None:
        super().__init__(f"{key}: {message}")
        self.key = key
        self.message = message


class Sink:
    """Base of every sink type. Subclasses set ``type`` and override what they need."""

    type: str = ""

    @classmethod
    def check_options(cls, options: Mapping[str, Any]) -> dict[str, Any]:
        """Validated options (defaults filled in); ``SinkOptionError`` naming the bad key otherwise."""
        return dict(options)

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        self.options = dict(options)
        self.product = product
        self.line = line
        self.name = str(self.options.get("name") or self.type)

    def start(self) -> None:
        pass

    def put(self, event: ResultEvent) -> None:
        pass

    def update_state(self, state: Mapping[str, Any]) -> None:
        pass

    def flush(self, timeout: float = 5.0) -> bool:
        return True

    def close(self, timeout: float = 5.0) -> None:
        pass

    def health(self) -> dict[str, Any]:
        """{"type", "name", "connected", "queued", "delivered", "dropped", "last_error"}."""
        return {
            "type": self.type, "name": self.name, "connected": True,
            "queued": 0, "delivered": 0, "dropped": 0, "last_error": None,
        }


class QueuedSink(Sink):
    """A sink with a bounded queue of its own and one thread that delivers from it.

    ``put`` only appends to the queue; when the queue is full the oldest event is dropped and
    counted in ``dropped`` (health shows it), so the engine never waits for the sink. The thread
    calls ``_deliver(event)``; if it raises, the error is kept as ``last_error`` and the event counts
    as dropped, unless the subclass handles retries itself. ``_connected`` is the subclass's to set.
    """

    default_queue = 10000

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        self._maxsize = max(1, int(self.options.get("queue", self.default_queue)))
        self._items: collections.deque[ResultEvent] = collections.deque()
        self._cond = threading.Condition()
        self._busy = False
        self._stopping = False
        self._thread: threading.Thread | None = None
        self._connected = False
        self.delivered = 0
        self.dropped = 0
        self.last_error: str | None = None

    # -- for subclasses -------------------------------------------------------------------
    def _open(self) -> None:
        """Called on the sink's thread before the first delivery."""

    def _deliver(self, event: ResultEvent) -> None:
        raise NotImplementedError

    def _shutdown(self) -> None:
        """Called on the sink's thread after the last delivery."""

    def _note_error(self, exc: BaseException | str) -> None:
        self.last_error = exc if isinstance(exc, str) else f"{type(exc).__name__}: {exc}"

    # -- the interface --------------------------------------------------------------------
    def start(self) -> None:
        if self._thread is not None:
            return
        self._thread = threading.Thread(target=self._run, name=f"tavro-sink-{self.name}", daemon=True)
        self._thread.start()

    def put(self, event: ResultEvent) -> None:
        with self._cond:
            if len(self._items) >= self._maxsize:
                self._items.popleft()
                self.dropped += 1
            self._items.append(event)
            self._cond.notify_all()

    def flush(self, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + max(0.0, timeout)
        with self._cond:
            while self._items or self._busy:
                left = deadline - time.monotonic()
                if left <= 0 or self._thread is None or not self._thread.is_alive():
                    return False
                self._cond.wait(left)
        return True

    def close(self, timeout: float = 5.0) -> None:
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread is not None:
            self._thread.join(timeout)

    def health(self) -> dict[str, Any]:
        with self._cond:
            queued = len(self._items) + (1 if self._busy else 0)
        return {
            "type": self.type, "name": self.name, "connected": bool(self._connected),
            "queued": queued, "delivered": self.delivered, "dropped": self.dropped,
            "last_error": self.last_error,
        }

    # -- the thread -----------------------------------------------------------------------
    def _run(self) -> None:
        try:
            self._open()
        except Exception as exc:  # the sink stays down; its health says why
            self._note_error(exc)
            log.warning("sink %s could not start: %s", self.name, exc)
        while True:
            with self._cond:
                while not self._items and not self._stopping:
                    self._cond.wait()
                if not self._items:
                    break
                event = self._items.popleft()
                self._busy = True
            try:
                self._deliver(event)
                self.delivered += 1
            except Exception as exc:
                self._note_error(exc)
                self.dropped += 1
            finally:
                with self._cond:
                    self._busy = False
                    self._cond.notify_all()
        try:
            self._shutdown()
        except Exception as exc:
            self._note_error(exc)
