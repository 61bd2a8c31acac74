"""The dispatcher: hands results on in frame order.

Workers finish out of order; ``InOrder`` holds each result until every earlier one has gone, for
the dispatcher's own thread (``run``); the one thread that drives worker processes offers results
straight to the dispatcher instead (``offer``). The dispatcher journals each result first (the
journal's record is what every other sink and the live event stream receive; results in a row
whose images their workers stored go in one write), calls ``put`` on the other sinks, and publishes
it to live listeners.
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
    """Results by sequence number, taken in order by one consumer; ``producers`` threads put
    into it. The consumer is woken only by the result it waits for (or the last producer's end),
    not by every result that arrives early."""

    def __init__(self, producers: int) -> None:
        self._ready: dict[int, Any] = {}
        self._cond = threading.Condition()
        self._producers = producers
        self._wanted = 0  # the number the consumer waits for (0: it does not wait)

    def put(self, seq: int, item: Any) -> None:
        with self._cond:
            self._ready[seq] = item
            if seq == self._wanted:
                self._cond.notify()

    def put_many(self, items: list[tuple[int, Any]]) -> None:
        """``put`` for several results at once."""
        with self._cond:
            self._ready.update(items)
            if self._wanted in self._ready:
                self._cond.notify()

    def producer_done(self) -> None:
        with self._cond:
            self._producers -= 1
            self._cond.notify_all()

    def take_run(self, seq: int, most: int = 64) -> list[Any]:
        """The items numbered ``seq``, ``seq + 1``, ... that are there (at most ``most``), waiting
        for the first; empty when every producer is done and nothing is left."""
        with self._cond:
            ready = self._ready
            while seq not in ready and (self._producers > 0 or ready):
                self._wanted = seq
                self._cond.wait()
            self._wanted = 0
            out = []
            while seq in ready and len(out) < most:
                out.append(ready.pop(seq))
                seq += 1
            return out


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
        self._early: dict[int, Any] = {}  # results offered before an earlier one (``offer``)
        self._next = 1

    def offer(self, items: list[tuple[int, Any]]) -> None:
        """Results handed on by the one thread that makes them all (instead of through ``results``
        to ``run``): each is handed on once every earlier one has been."""
        early = self._early
        early.update(items)
        first = seq = self._next
        run = []
        while seq in early:
            run.append(early.pop(seq))
            seq += 1
        self._next = seq
        # In one write: results whose images their workers stored, and OK results (no images).
        if len(run) > 1 and hasattr(self.journal, "write_many") and all(
                len(item) > 2 and (item[2] is not None or item[0].verdict.value == "OK") for item in run):
            self._hand_on_stored(first, run)
        else:
            for item in run:
                self._hand_on(first, item)
                first += 1

    def _hand_on_stored(self, seq: int, run: list[Any]) -> None:
        """Several results in a row whose images their workers stored (or that have none):
        journaled in one write, then each handed on as ``_hand_on`` does."""
        items = []
        for result, frame, stored in run:
            if stored and not self._may_keep_images(result):
                self.discard_stored(stored)  # below the free-space reserve: the line only
                stored = {}
            items.append((result, stored))
        records = self._journaled(lambda: self.journal.write_many(items))
        for (result, frame, _), record in zip(run, records):
            self._tell(seq, result, frame, record)
            seq += 1

    def run(self) -> None:
        """The dispatcher thread: returns once the workers are done and every result handed on."""
        seq = 1
        while True:
            items = self.results.take_run(seq)
            if not items:
                return
            for item in items:
                self._hand_on(seq, item)
                seq += 1

    def _hand_on(self, seq: int, item: Any) -> None:
        """One result: journal, other sinks, live listeners."""
        result, frame = item[0], item[1]
        stored = item[2] if len(item) > 2 else None  # images a worker process stored already
        image = frame.image
        if (stored or (stored is None and image is not None)) and not self._may_keep_images(result):
            # Below the free-space reserve: the journal line only (images a worker process
            # stored already are taken back).
            image = None
            if stored:
                self.discard_stored(stored)
                stored = {}
        if stored is None:
            record = self._journaled(lambda: self.journal.write(result, image))
        else:
            record = self._journaled(lambda: self.journal.write(result, image, stored=stored))
        self._tell(seq, result, frame, record)

    def _may_keep_images(self, result: Any) -> bool:
        """False when the images of an NG or ERROR result may not be saved (below the free-space
        reserve)."""
        return self.may_save_image is None or result.verdict.value == "OK" or self.may_save_image()

    def _journaled(self, write: Callable[[], Any]) -> Any:
        """What ``write`` returns; a journal failure it caused is told to ``journal_failed``."""
        failed = getattr(self.journal, "failed", 0)
        out = write()
        if self.journal_failed is not None and getattr(self.journal, "failed", 0) != failed:
            self.journal_failed(str(getattr(self.journal, "last_error", "") or "unknown error"))
        return out

    def _tell(self, seq: int, result: Any, frame: Any, record: dict[str, Any]) -> None:
        """A journaled result: counted, then to the other sinks and the live listeners."""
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
