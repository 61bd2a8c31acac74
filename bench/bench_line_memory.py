"""Resident memory of a running line: growth after the first minute.

Runs the engine on the synthetic camera (1280 x 1024, paced, 20 % NG with images journaled) for
``--seconds`` (600 for the full ten-minute run) and samples the process's resident set size every
few seconds. The line is its process and its child processes (the inspection workers, the plant
sinks' clients): its memory is the sum of their proportional set sizes (PSS: a page shared by k of
them counts 1/k in each, so shared frames are counted once). Printed: that memory after the first minute (the baseline, taken in the same run), at the end,
and the growth between them (target: <= 5 MiB), and the same for the private (anonymous) memory
alone, which other programs mapping the same library files do not move.

    python bench/bench_line_memory.py [--seconds 600] [--rate 60] [--warmup 60]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _bench import MiB, scratch  # noqa: E402

from tavro.line.config import parse  # noqa: E402
from tavro.line.engine import Engine  # noqa: E402
from tavro.line.teach import frames_from_camera, teach_product  # noqa: E402


def _children(pid: int) -> list[int]:
    out: list[int] = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def _pss(pid: int, field: str = "Pss:") -> int:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _line() -> list[int]:
    """This process and all its descendants."""
    out, todo = [], [os.getpid()]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += _children(pid)
    return out


def anonymous() -> int:
    """The private memory of this process and all its descendants (sum of their anonymous
    memory): what a leak grows. Unlike PSS it does not move when another program maps the same
    library files (PSS splits each shared page among every process that maps it)."""
    return sum(_pss(pid, "Anonymous:") for pid in _line())


def by_process() -> dict[int, int]:
    """PSS of this process and each of its descendants, by process id."""
    return {pid: _pss(pid) for pid in _line()}


def _name(pid: int) -> str:
    if pid == os.getpid():
        return "the line's process"
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        return " ".join(w.decode(errors="replace").rsplit("/", 1)[-1] for w in words[:3] if w)
    except OSError:
        return "?"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--warmup", type=float, default=60.0, help="seconds before the baseline sample")
    parser.add_argument("--rate", type=float, default=60.0, help="camera frames per second")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    with scratch() as root:
        config = parse({
            "line": {"product": "mem", "workers": args.workers, "data": str(root)},
            "io": {"camera": {"driver": "synthetic", "rate": args.rate}},
        })
        teach_product(config, frames_from_camera(config, 10), source="bench")
        engine = Engine(config)
        events = engine.events.subscribe(100)  # a live listener that never reads, as a stuck page would
        started = time.monotonic()
        engine.start()
        baseline = None
        samples: list[tuple[float, int]] = []
        base_parts: dict[int, int] = {}
        last_parts: dict[int, int] = {}
        names: dict[int, str] = {}
        private: list[tuple[float, int]] = []
        try:
            while (elapsed := time.monotonic() - started) < args.seconds:
                time.sleep(5.0)
                parts = by_process()
                samples.append((elapsed, sum(parts.values())))
                private.append((elapsed, anonymous()))
                last_parts = parts
                names.update({pid: _name(pid) for pid in parts if pid not in names})
                if baseline is None and elapsed >= args.warmup:
                    baseline, base_parts = samples[-1][1], parts
                    print(f"after {elapsed:5.0f} s: memory {baseline / MiB:7.1f} MiB (baseline)", flush=True)
        finally:
            engine.stop()
            events.close()
        stats = engine.stats()
        end = samples[-1][1]
        peak = max(v for t, v in samples if t >= args.warmup)
        growth = (end - baseline) / MiB
        print(f"after {samples[-1][0]:5.0f} s: memory {end / MiB:7.1f} MiB (peak after baseline {peak / MiB:.1f} MiB)")
        print(f"frames {stats['frames']}, NG {stats['ng']} (images journaled), dropped {stats['dropped']}")
        after = [(t, v) for t, v in samples if t >= args.warmup]
        if len(after) >= 3:  # the trend, less at the mercy of where the last sample fell
            mt = sum(t for t, _ in after) / len(after)
            mv = sum(v for _, v in after) / len(after)
            slope = sum((t - mt) * (v - mv) for t, v in after) / sum((t - mt) ** 2 for t, _ in after)
            print(f"trend after the baseline: {slope * 60 / MiB:+.2f} MiB per minute")
        for pid in sorted(set(base_parts) | set(last_parts)):
            print(f"   {names.get(pid, '?'):40s} {base_parts.get(pid, 0) / MiB:7.1f} -> {last_parts.get(pid, 0) / MiB:7.1f} MiB")
        base_private = next(v for t, v in private if t >= args.warmup)
        print(f"private (anonymous) memory: {base_private / MiB:.1f} -> {private[-1][1] / MiB:.1f} MiB, "
              f"growth {(private[-1][1] - base_private) / MiB:+.2f} MiB")
        print(f"growth after the baseline: {growth:+.2f} MiB   target <= 5 MiB   {'OK' if growth <= 5 else 'MISSED'}")


if __name__ == "__main__":
    main()
