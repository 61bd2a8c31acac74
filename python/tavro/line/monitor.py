"""The monitor: stall detection, the heartbeat (beating while frames flow) and the engine's state
pushed to the sinks about once a second."""

from __future__ import annotations

import threading
import time
from typing import Any, Callable

from tavro.line.acquisition import Acquisition

STATE_EVERY_S = 1.0


class Monitor:
    def __init__(self, acquisition: Acquisition, heartbeat: Any, stall_after_s: float,
                 push_state: Callable[[], None]) -> None:
        self.acquisition = acquisition
        self.heartbeat = heartbeat
        self.stall_after_s = stall_after_s
        self.push_state = push_state

    def run(self, stop: threading.Event) -> None:
        """The monitor thread, until ``stop`` is set."""
        last_state = time.monotonic()
        while not stop.wait(0.25):
            state = self.acquisition.check_stall(self.stall_after_s)
            if state == "connected":
                self.heartbeat.start()  # no-op while it beats
            else:
                self.heartbeat.stop()
            now = time.monotonic()
            if now - last_state >= STATE_EVERY_S:
                last_state = now
                self.push_state()
