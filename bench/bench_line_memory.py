"""Resident memory of a running line: growth after the first minute.

Runs the engine on the synthetic camera (1280 x 1024, paced, 20 % NG with images journaled) for
``--seconds`` (600 for the full ten-minute run) and samples the process's resident set size every
few seconds. The line is its process and its child processes (the inspection workers, the plant
sinks' clients): its memory is the sum of their proportional set sizes (PSS: a page shared by k of
them counts 1/k in each, so shared frames are counted once). Printed: that memory after the first minute (the baseline, taken in the same run), at the end,
and the growth between them. Target: <= 5 MiB.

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


def _pss(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def rss() -> int:
    """The memory of this process and all its descendants (sum of PSS)."""
    total, todo = 0, [os.getpid()]
    while todo:
        pid = todo.pop()
        total += _pss(pid)
        todo += _children(pid)
    return total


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
        samples = []
        try:
            while (elapsed := time.monotonic() - started) < args.seconds:
                time.sleep(5.0)
                samples.append((elapsed, rss()))
                if baseline is None and elapsed >= args.warmup:
                    baseline = samples[-1][1]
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
        print(f"growth after the baseline: {growth:+.2f} MiB   target <= 5 MiB   {'OK' if growth <= 5 else 'MISSED'}")


if __name__ == "__main__":
    main()
