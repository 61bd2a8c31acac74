"""The dispatcher: hands results on in frame order.

Workers finish out of order; ``InOrder`` holds each result until every earlier one has gone. The
dispatcher then journals it first (the journal's record is what every other sink and the live event
stream receive), calls ``put`` on the other sinks, and publishes it to live listeners.
"""

from __future__ import annotations

import logging
import threading
import time
from typing import Any, Callable

from tavro.line.events import Broadcaster, ResultEvent
from tavro.line.jobs import recipe_of

log = logging.getLogger("tavro.line")


class InOrder:
    """Results by sequence number, taken in order; ``producers`` threads put into it."""

    def __init__(self, producers: int) -> None:
        self._ready: dict[int, Any] = {}
        self._cond = threading.Condition()
        self._producers = producers

    def put(self, seq: int, item: Any) -> None:
        with self._cond:
            self._ready[seq] = item
            self._cond.notify_all()

    def producer_done(self) -> None:
        with self._cond:
            self._producers -= 1
            self._cond.notify_all()

    def take(self, seq: int) -> Any:
        """The item numbered ``seq`` once it is there; None when every producer is done and
        nothing is left."""
        with self._cond:
            while seq not in self._ready and (self._producers > 0 or self._ready):
                self._cond.wait()
            return self._ready.pop(seq, None)


class Dispatcher:
    """Journal first, then the other sinks, then the live listeners; ``count`` is told each
    verdict, its latency from grab to journal, and when it was journaled.

    A result the journal could not write is told to ``journal_failed`` (the engine stops the line or
    counts it lost); it still goes on to the other sinks and the screen, since the verdict itself is
    sound. ``may_save_image`` (the free-space reserve) is asked before the image of an NG or ERROR
    result is handed to the journal."""

    def __init__(self, results: InOrder, journal: Any, others: list, events: Broadcaster, *, product: str,
                 line: str, count: Callable[[str, float, float], None],
                 journal_failed: Callable[[str], None] | None = None,
                 may_save_image: Callable[[], bool] | None = None,
                 discard_stored: Callable[[dict[str, str]], None] = lambda stored: None) -> None:
        self.results = results
        self.journal = journal
        self.others = others
        self.events = events
        self.product = product
        self.line = line
        self.count = count
        self.journal_failed = journal_failed
        self.may_save_image = may_save_image
        self.discard_stored = discard_stored

    def run(self) -> None:
        """The dispatcher thread: returns once the workers are done and every result handed on."""
        seq = 1
        while True:
            item = self.results.take(seq)
            if item is None:
                return
            result, frame = item[0], item[1]
            stored = item[2] if len(item) > 2 else None  # images a worker process stored already
            image = frame.image
            if ((stored or (stored is None and image is not None)) and self.may_save_image is not None
                    and result.verdict.value != "OK" and not self.may_save_image()):
                # Below the free-space reserve: the journal line only (images a worker process
                # stored already are taken back).
                image = None
                if stored:
                    self.discard_stored(stored)
                    stored = {}
            failed = getattr(self.journal, "failed", 0)
            if stored is None:
                record = self.journal.write(result, image)
            else:
                record = self.journal.write(result, image, stored=stored)
            if self.journal_failed is not None and getattr(self.journal, "failed", 0) != failed:
                self.journal_failed(str(getattr(self.journal, "last_error", "") or "unknown error"))
            done = time.monotonic()
            latency = (done - frame.grabbed_at) * 1000.0
            self.count(result.verdict.value, latency, done)
            event = ResultEvent(seq=seq, product=recipe_of(result) or self.product, line=self.line,
                                record=record, result=result, latency_ms=latency)
            for sink in self.others:
                try:
                    sink.put(event)
                except Exception as exc:
                    log.error("sink %s refused a result: %s", getattr(sink, "name", sink), exc)
            self.events.publish(event)
            seq += 1
