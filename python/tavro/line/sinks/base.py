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
from tavro.options import OptionError

log = logging.getLogger("tavro.line.sinks")


# A bad key of a sink's table: the option error every option table raises.
SinkOptionError = OptionError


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

    def wait_ready(self, timeout: float) -> str | None:
        """After ``start``: waits until the sink can take results (its server listens, its client
        runs); None when it can, else why not. The line grabs no frame before every sink is ready."""
        return None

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
    takes what has queued up, at most ``batch`` events at a time, and hands the group to
    ``_deliver_many``: a lone result goes at once, and under load one hand-over carries the results
    of several frames. The default ``_deliver_many`` calls ``_deliver`` for each event; an event
    whose ``_deliver`` raises is dropped and counted, and the error kept as ``last_error``.

    ``update_state`` keeps the latest state; the thread hands it to ``_deliver_state`` between
    groups. ``_connected`` is the subclass's to set.
    """

    default_queue = 10000
    batch = 256

    def __init__(self, options: Mapping[str, Any], *, product: str, line: str) -> None:
        super().__init__(options, product=product, line=line)
        self._maxsize = max(1, int(self.options.get("queue", self.default_queue)))
        self._items: collections.deque[ResultEvent] = collections.deque()
        self._cond = threading.Condition()
        self._sending = 0  # events taken off the queue and being handed on
        self._flushing = 0  # threads waiting in flush()
        self._stopping = False
        self._deadline: float | None = None  # set by close()
        self._thread: threading.Thread | None = None
        self._connected = False
        self._state: dict[str, Any] | None = None
        self._state_due = False
        self.delivered = 0
        self.dropped = 0
        self.last_error: str | None = None
        self._ready = threading.Event()  # set once _open has returned or failed
        self._open_error: str | None = None

    # -- for subclasses -------------------------------------------------------------------
    def _open(self) -> None:
        """Called on the sink's thread before the first delivery."""

    def _deliver(self, event: ResultEvent) -> None:
        raise NotImplementedError

    def _deliver_many(self, events: list[ResultEvent]) -> int:
        """Hands ``events`` on, in order; returns how many were taken (the rest go back to the front
        of the queue and are offered again). Counts what it delivered or dropped with ``_count``;
        if it raises, every event of the group counts as dropped."""
        for event in events:
            try:
                self._deliver(event)
            except Exception as exc:
                self._note_error(exc)
                self._count(dropped=1)
            else:
                self._count(delivered=1)
        return len(events)

    def _deliver_state(self, state: Mapping[str, Any]) -> None:
        """Hands on the line's latest state (``update_state``); called on the sink's thread."""

    def _shutdown(self) -> None:
        """Called on the sink's thread after the last delivery; what is still queued after it counts
        as dropped."""

    # Called with the lock held:
    def _settle(self) -> None:
        """Brings the sink's own book-keeping up to date (health, flush and the thread call it)."""

    def _pending(self) -> int:
        """Events handed on but not yet known to be delivered."""
        return 0

    def _can_deliver(self) -> bool:
        """False while events must wait in the queue (for example: no connection)."""
        return True

    def _room(self) -> int:
        """How many events the next group may hold."""
        return self.batch

    def _can_stop(self) -> bool:
        """After ``close``: True once the thread may end (what is left then counts as dropped)."""
        return not self._items or (self._deadline is not None and time.monotonic() >= self._deadline)

    def _wait(self, timeout: float | None) -> None:
        """The thread has nothing to do: waits until ``_wake`` (or ``timeout`` seconds)."""
        self._cond.wait(timeout)

    def _wake(self) -> None:
        """Something changed for the thread (new work, a flush, the stop)."""
        self._cond.notify_all()

    # -- helpers --------------------------------------------------------------------------
    def _note_error(self, exc: BaseException | str) -> None:
        self.last_error = exc if isinstance(exc, str) else f"{type(exc).__name__}: {exc}"

    def _count(self, delivered: int = 0, dropped: int = 0) -> None:
        with self._cond:
            self.delivered += delivered
            self.dropped += dropped
            self._cond.notify_all()

    # -- the interface --------------------------------------------------------------------
    def start(self) -> None:
        if self._thread is not None:
            return
        self._thread = threading.Thread(target=self._run, name=f"tavro-sink-{self.name}", daemon=True)
        self._thread.start()

    def wait_ready(self, timeout: float) -> str | None:
        if self._thread is None:
            return "not started"
        if not self._ready.wait(timeout):
            return f"not ready within {timeout:g} s"
        return self._open_error

    def put(self, event: ResultEvent) -> None:
        with self._cond:
            if len(self._items) >= self._maxsize:
                self._items.popleft()
                self.dropped += 1
            self._items.append(event)
            if len(self._items) == 1:  # the thread only waits for results while the queue is empty
                self._wake()

    def update_state(self, state: Mapping[str, Any]) -> None:
        with self._cond:
            self._state = dict(state)
            self._state_due = True
            self._wake()

    def flush(self, timeout: float = 5.0) -> bool:
        deadline = time.monotonic() + max(0.0, timeout)
        with self._cond:
            self._flushing += 1
            self._wake()
            try:
                while True:
                    self._settle()
                    if not (self._items or self._sending or self._pending()):
                        return True
                    left = deadline - time.monotonic()
                    if left <= 0 or self._thread is None or not self._thread.is_alive():
                        return False
                    self._cond.wait(left)
            finally:
                self._flushing -= 1

    def close(self, timeout: float = 5.0) -> None:
        with self._cond:
            self._stopping = True
            self._deadline = time.monotonic() + max(0.0, timeout)
            self._wake()
        if self._thread is not None:
            self._thread.join(timeout + 1.0)

    def health(self) -> dict[str, Any]:
        with self._cond:
            self._settle()
            queued = len(self._items) + self._sending + self._pending()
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
            self._open_error = str(exc)
            log.warning("sink %s could not start: %s", self.name, exc)
        finally:
            self._ready.set()
        while True:
            batch: list[ResultEvent] = []
            state: dict[str, Any] | None = None
            with self._cond:
                while True:
                    self._settle()
                    if self._state_due and self._can_deliver():
                        self._state_due = False
                        state = self._state or {}
                        break
                    if self._stopping and self._can_stop():
                        break
                    room = min(self._room(), len(self._items))
                    if room > 0 and self._can_deliver():
                        batch = [self._items.popleft() for _ in range(room)]
                        self._sending = room
                        break
                    self._wait(0.5 if self._stopping else None)
            if state is not None:
                try:
                    self._deliver_state(state)
                except Exception as exc:
                    self._note_error(exc)
                continue
            if not batch:
                break
            taken = 0
            try:
                taken = self._deliver_many(batch)
            except Exception as exc:
                self._note_error(exc)
                self._count(dropped=len(batch))
                taken = len(batch)
            finally:
                with self._cond:
                    self._items.extendleft(reversed(batch[taken:]))
                    self._sending = 0
                    self._cond.notify_all()
        try:
            self._shutdown()
        except Exception as exc:
            self._note_error(exc)
        with self._cond:
            lost = len(self._items)
            self._items.clear()
            self.dropped += lost
            self._cond.notify_all()
        if lost:
            self._note_error(f"{lost} results not delivered before the line stopped")
            log.warning("sink %s: %d results not delivered before the line stopped", self.name, lost)
