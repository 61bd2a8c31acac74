"""Shared pieces of the benchmark scripts: a scratch folder, a large file, alternate timing."""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import statistics
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator

MiB = 1 << 20
GiB = 1 << 30


@contextlib.contextmanager
def scratch() -> Iterator[Path]:
    """A temporary folder, removed with everything in it afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def make_file(path: Path, size: int) -> None:
    """Writes `size` random-looking bytes (a 64 MiB random block, repeated)."""
    block = os.urandom(64 * MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[: min(left, len(block))])
            left -= min(left, len(block))


def file_sha256(path: Path) -> str:
    """The baseline digest: hashlib.file_digest of the file."""
    with open(path, "rb") as fh:
        return hashlib.file_digest(fh, "sha256").hexdigest()


def alternate(rounds: int, ours: Callable[[], object], baseline: Callable[[], object],
              outputs: tuple[Path, ...] = ()) -> tuple[float, float]:
    """Median seconds of `ours` and `baseline`, run alternately `rounds` times each
    (after one untimed warm-up of both); the `outputs` are removed, untimed, before
    every run, so that each run writes new files."""

    def clear() -> None:
        for p in outputs:
            p.unlink(missing_ok=True)

    for fn in (ours, baseline):
        clear()
        fn()
    times: dict[str, list[float]] = {"ours": [], "baseline": []}
    for _ in range(rounds):
        for key, fn in (("ours", ours), ("baseline", baseline)):
            clear()
            start = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - start)
    return statistics.median(times["ours"]), statistics.median(times["baseline"])
