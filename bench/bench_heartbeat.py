"""Heartbeat timing over 10 seconds at a 0.2 s interval: how far each beat period
departs from the interval (median and worst), and the CPU time the beat thread
uses from one beat to the next (it must sleep in its wait, not poll).

The native heartbeat and a plain-Python one with the same loop run side by side
in this one process; the Python one is the baseline of the printed ratios.
"""

from __future__ import annotations

import argparse
import logging
import statistics
import threading
import time

from tavro.runtime.heartbeat import Heartbeat

INTERVAL = 0.2


class PyHeartbeat:
    """The same beat loop, written in Python."""

    def __init__(self, interval_s=2.0, beat_fn=None):
        self._interval = max(float(interval_s), 0.2)
        self._beat_fn = beat_fn
        self._thread = None
        self._stop = threading.Event()
        self._last_beat = 0.0

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="heartbeat", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(2.0)

    def _run(self):
        while not self._stop.is_set():
            self._last_beat = time.time()
            if self._beat_fn:
                try:
                    self._beat_fn(self._last_beat)
                except Exception:
                    logging.getLogger("tavro.heartbeat").exception("callback")
            self._stop.wait(self._interval)


class Probe:
    """Callback recording the monotonic time and the beat thread's CPU time."""

    def __init__(self):
        self.wall = []
        self.cpu = []

    def __call__(self, stamp):
        self.wall.append(time.monotonic())
        self.cpu.append(time.thread_time())

    def figures(self):
        periods = [b - a for a, b in zip(self.wall, self.wall[1:])]
        deviation = [abs(p - INTERVAL) for p in periods]
        cpu = [b - a for a, b in zip(self.cpu, self.cpu[1:])]
        return {
            "beats": len(self.wall),
            "median_dev_ms": statistics.median(deviation) * 1e3,
            "worst_dev_ms": max(deviation) * 1e3,
            "cpu_per_beat_us": statistics.median(cpu) * 1e6,
            "cpu_worst_us": max(cpu) * 1e6,
        }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()

    native, python = Probe(), Probe()
    beats = [Heartbeat(INTERVAL, native), PyHeartbeat(INTERVAL, python)]
    cpu0, wall0 = time.process_time(), time.monotonic()
    for hb in beats:
        hb.start()
    time.sleep(args.seconds)
    for hb in beats:
        hb.stop()
    cpu_total = time.process_time() - cpu0
    wall_total = time.monotonic() - wall0

    n, p = native.figures(), python.figures()
    for name, f in (("native", n), ("python", p)):
        print(f"{name}: {f['beats']} beats; period deviation median {f['median_dev_ms']:.3f} ms, "
              f"worst {f['worst_dev_ms']:.3f} ms; CPU between beats median "
              f"{f['cpu_per_beat_us']:.0f} us, worst {f['cpu_worst_us']:.0f} us")
    print(f"process CPU {cpu_total * 1e3:.1f} ms over {wall_total:.1f} s "
          f"({100 * cpu_total / wall_total:.3f} % of one core, both heartbeats)")
    print(f"ratio median deviation = {n['median_dev_ms'] / p['median_dev_ms']:.2f}, "
          f"ratio worst deviation = {n['worst_dev_ms'] / p['worst_dev_ms']:.2f}, "
          f"ratio CPU between beats = {n['cpu_per_beat_us'] / p['cpu_per_beat_us']:.2f}")


if __name__ == "__main__":
    main()
