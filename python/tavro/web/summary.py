"""What an operator reads at a glance from a product's journal: counts and yield per shift, the NG
reasons ranked (a Pareto), the last NG, and the job and part identity a controller gave the newest
result.

Shift boundaries are local times of this computer ("06:00,14:00,22:00"); a shift runs from one
boundary to the next. The figures come from the journal's newest ``WINDOW`` results, so on a fast line
the oldest shift shown may be counted only in part: ``complete`` then says so.
"""

from __future__ import annotations

import datetime as dt
import math
import re
import threading
import time
from collections import Counter
from collections.abc import Callable, Hashable
from typing import Any

# Results of the journal the summary reads (newest first).
WINDOW = 20000
DEFAULT_SHIFTS = "06:00,14:00,22:00"
# Shifts shown: the current one and the ones before it.
SHIFTS_SHOWN = 3
# Seconds one summary is answered again to every page that asks, before the journal is read anew
# (reading WINDOW results costs a few tenths of a second).
FRESH_SECONDS = 5.0
# The job and part a controller named for a result: its details' "job" mapping (job_id, part_id,
# meas_id), or the same as JobId, PartId, MeasId; answered under the latter names.
IDENTITY_KEYS = (("JobId", "job_id"), ("PartId", "part_id"), ("MeasId", "meas_id"))
_HHMM = re.compile(r"^\s*([01]?\d|2[0-3]):([0-5]\d)\s*$")


def parse_shifts(text: str) -> list[dt.time]:
    """The sorted boundaries of ``text`` ("06:00,14:00,22:00"); ValueError for anything else."""
    items = [t for t in text.split(",") if t.strip()]
    if not 1 <= len(items) <= 12:
        raise ValueError("shifts: give 1 to 12 boundaries as HH:MM, separated by commas (06:00,14:00,22:00)")
    times = set()
    for item in items:
        m = _HHMM.match(item)
        if not m:
            raise ValueError(f"shifts: {item.strip()!r} is not a time of day as HH:MM")
        times.add(dt.time(int(m.group(1)), int(m.group(2))))
    return sorted(times)


def shift_spans(boundaries: list[dt.time], now: float, count: int = SHIFTS_SHOWN) -> list[tuple[float, float]]:
    """The ``count`` latest shifts as (start, end) in seconds, the current one (ending at its next
    boundary) first."""
    today = dt.datetime.fromtimestamp(now).date()
    starts = sorted(dt.datetime.combine(today + dt.timedelta(days=d), t).timestamp()
                    for d in range(-(count // max(1, len(boundaries)) + 2), 2) for t in boundaries)
    current = max(i for i, s in enumerate(starts) if s <= now)
    return [(starts[i], starts[i + 1]) for i in range(current, max(-1, current - count), -1)]


def reason_of(record: dict[str, Any]) -> str:
    """Why a result is NG or ERROR, from its details, as short text."""
    details = record.get("details")
    details = details if isinstance(details, dict) else {}
    for key in ("reason", "error", "message"):
        value = details.get(key)
        if value not in (None, ""):
            text = str(value)
            return text if len(text) <= 80 else text[:77] + "..."
    return "no reason recorded"


def identity_of(record: dict[str, Any]) -> dict[str, Any] | None:
    """The job and part identity of a result (``JobId``, ``PartId``, ``MeasId``), or None without one."""
    details = record.get("details")
    if not isinstance(details, dict):
        return None
    job = details.get("job")
    job = job if isinstance(job, dict) else {}
    found = {}
    for name, key in IDENTITY_KEYS:
        value = details.get(name, job.get(key))
        if value not in (None, "") and not isinstance(value, (dict, list)):
            found[name] = value
    return found or None


def _is_bad(record: dict[str, Any]) -> bool:
    return record.get("verdict") in ("NG", "ERROR")


def summarise(records: list[Any], boundaries: list[dt.time], now: float, window: int = WINDOW) -> dict[str, Any]:
    """The summary of ``records`` (the journal's newest, newest first)."""
    usable = [r for r in records if isinstance(r, dict) and isinstance(r.get("ts"), (int, float))
              and not isinstance(r.get("ts"), bool) and math.isfinite(r["ts"])]
    oldest = min((r["ts"] for r in usable), default=None)
    full = len(records) < window  # the whole journal was read
    shifts = []
    for start, end in shift_spans(boundaries, now):
        c = Counter(r.get("verdict") for r in usable if start <= r["ts"] < end)
        inspected = c["OK"] + c["NG"] + c["ERROR"]
        shifts.append({
            "start": start, "end": end, "inspected": inspected, "ok": c["OK"], "ng": c["NG"], "error": c["ERROR"],
            "yield": c["OK"] / inspected if inspected else None,
            "complete": full or (oldest is not None and oldest <= start),
        })
    since = shifts[-1]["start"]
    reasons = Counter(reason_of(r) for r in usable if _is_bad(r) and r["ts"] >= since)
    last_bad = next((r for r in usable if _is_bad(r)), None)
    identity = identity_of(usable[0]) if usable else None
    return {
        "shifts": shifts,
        "pareto": {"since": since, "reasons": [{"reason": k, "count": n} for k, n in reasons.most_common(10)],
                   "other": sum(reasons.values()) - sum(n for _, n in reasons.most_common(10))},
        "last_ng": dict(last_bad, reason=reason_of(last_bad)) if last_bad is not None else None,
        "identity": identity,
        "results": len(usable),
    }


class Recent:
    """Summaries made in the last ``FRESH_SECONDS``, by key, so that several open pages (and a burst of NG
    results) cost one journal read."""

    def __init__(self, fresh: float = FRESH_SECONDS):
        self._fresh = fresh
        self._lock = threading.Lock()
        self._made: dict[Hashable, tuple[float, Any]] = {}

    def get(self, key: Hashable, make: Callable[[], Any]) -> Any:
        now = time.monotonic()
        with self._lock:
            made = self._made.get(key)
            if made is not None and now - made[0] < self._fresh:
                return made[1]
        answer = make()
        with self._lock:
            self._made = {k: v for k, v in self._made.items() if now - v[0] < self._fresh}
            self._made[key] = (now, answer)
        return answer
