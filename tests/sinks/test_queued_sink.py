"""QueuedSink, the queue-and-thread base of the plant sinks, with a sink that only records."""

from __future__ import annotations

import threading

from sink_helpers import make_event, wait_until

from tavro.line.sinks import QueuedSink


class Recording(QueuedSink):
    type = "recording"

    def __init__(self, **options) -> None:
        super().__init__({"type": "recording", **options}, product="board-a", line="line-1")
        self.gate = threading.Event()
        self.groups: list[list[int]] = []
        self.states: list[dict] = []
        self.taken = threading.Event()

    def _deliver_many(self, events):
        self.groups.append([e.seq for e in events])
        self.taken.set()
        self.gate.wait(10)
        return super()._deliver_many(events)

    def _deliver(self, event) -> None:
        if event.seq == 6:
            raise ValueError("result 6 cannot be sent")

    def _deliver_state(self, state) -> None:
        self.states.append(dict(state))


def test_results_go_in_order_in_groups_and_what_is_lost_is_counted():
    sink = Recording(queue=5)
    sink.start()
    try:
        sink.put(make_event(1))
        assert sink.taken.wait(10)  # the thread is busy with 1: the rest queues up
        for seq in range(2, 9):
            sink.put(make_event(seq))
        sink.update_state({"frames": 7})
        sink.update_state({"frames": 8})
        health = sink.health()
        assert (health["queued"], health["dropped"]) == (6, 2)  # 1 being sent, 4..8 waiting; 2, 3 overflowed
        sink.gate.set()
        assert sink.flush(10)
        assert wait_until(lambda: sink.states, 10)
    finally:
        sink.gate.set()
        sink.close(5)
    assert sink.groups == [[1], [4, 5, 6, 7, 8]]  # what queued up meanwhile went as one group
    assert sink.states == [{"frames": 8}]  # only the latest state
    health = sink.health()
    assert (health["delivered"], health["dropped"], health["queued"]) == (5, 3, 0)  # 1, 4, 5, 7, 8; 2, 3 and 6
    assert health["last_error"] == "ValueError: result 6 cannot be sent"
