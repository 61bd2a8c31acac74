"""The cost of the signed callables that stand in for the native functions.

Each native function is reached through a thin callable that forwards the call
unchanged (it carries the signature inspect reads). This calls the cheapest
functions through it and directly, alternately in this run, and prints
ratio = through the callable / direct (1.0 means no cost).
"""

from __future__ import annotations

import gc
import statistics
import time

import tavro.weights as w
from tavro.runtime.heartbeat import Heartbeat

CALLS, ROUNDS = 200_000, 15


def native_of(signed):
    """The nanobind function a signed callable forwards to (reached through the GC's view of it)."""
    return next(o for o in gc.get_referents(signed) if type(o).__name__ in ("nb_func", "nb_method"))


def per_call(fn, *args) -> float:
    start = time.perf_counter()
    for _ in range(CALLS):
        fn(*args)
    return (time.perf_counter() - start) / CALLS


def main() -> None:
    beat = Heartbeat(1.0)
    cases = {
        "weights.known_modules()": (w.known_modules, native_of(w.known_modules), ()),
        "weights._url(repo, tag, name)": (w._url, native_of(w._url), ("r", "t", "a.onnx")),
        "Heartbeat.is_alive(hb)": (Heartbeat.is_alive, native_of(Heartbeat.is_alive), (beat,)),
    }
    for label, (signed, direct, args) in cases.items():
        ratios, ns = [], []
        for _ in range(ROUNDS):
            a = per_call(signed, *args)
            b = per_call(direct, *args)
            ratios.append(a / b)
            ns.append((a - b) * 1e9)
        print(f"{label:<32} ratio = {statistics.median(ratios):.3f}  "
              f"(+{statistics.median(ns):.0f} ns per call, median of {ROUNDS} alternating rounds)")


if __name__ == "__main__":
    main()
