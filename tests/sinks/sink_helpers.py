"""Synthetic results and a polling wait, shared by the sink tests and imported by module name."""

from __future__ import annotations

import time

from tavro.line.events import ResultEvent

VERDICTS = ("OK", "NG", "ERROR")


def make_event(seq: int, verdict: str = "OK", *, product: str = "board-a", line: str = "line-1") -> ResultEvent:
    record = {
        "ts": 1_700_000_000.0 + seq / 10, "frame_id": 1000 + seq, "verdict": verdict,
        "score": 0.01 * seq, "threshold": 0.5, "module": "presence", "elapsed_ms": 3.25,
        "details": {"reason": "part missing" if verdict == "NG" else ""},
    }
    if verdict != "OK":
        record["image"] = f"{seq:06d}.jpg"
        record["heatmap"] = f"{seq:06d}_heat.jpg"
    return ResultEvent(seq, product, line, record, latency_ms=4.5)


def wait_until(predicate, timeout: float = 20.0, step: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())
