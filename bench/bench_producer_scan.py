"""Producer discovery over a fake vendor installation of 50,000 files under a "**"
pattern: the native module against the same discovery in plain Python (pathlib).

Prints the median time of each and ratio = native / python, measured alternately
in this one run.
"""

from __future__ import annotations

import statistics
import sys
import tempfile
import time
from pathlib import Path

from tavro.io.camera import producer_scan

FILES = 50_000
ROUNDS = 7


def make_installation(root: Path) -> str:
    """opt/ids-peak-2.0/<50 folders>/<10 folders>/<80 .cti + 20 .so>."""
    base = root / "opt" / "ids-peak-2.0"
    n = 0
    for a in range(50):
        for b in range(10):
            d = base / f"component{a:02d}" / f"lib{b}"
            d.mkdir(parents=True)
            for k in range(100):
                (d / f"producer{k:03d}.{'cti' if k < 80 else 'so'}").touch()
                n += 1
    assert n == FILES
    return f"{root}/opt/ids-peak*/**/*.cti"


# --- the baseline: the same discovery, written in Python with pathlib -------------

def py_expand(pattern: str) -> list[Path]:
    p = Path(pattern)
    if not p.anchor:
        return []
    rel = str(p.relative_to(p.anchor)).replace("\\", "/")
    try:
        return [m for m in Path(p.anchor).glob(rel) if m.is_file()]
    except (OSError, ValueError, IndexError):
        return []


def py_discover(table: dict[str, list[str]]) -> list[dict[str, str]]:
    candidates = [(label, p) for label, patterns in table.items()
                  for pattern in patterns for p in sorted(py_expand(pattern))]
    seen: set[str] = set()
    out = []
    for label, p in candidates:
        key = str(p).lower()
        if key not in seen:
            seen.add(key)
            out.append({"vendor": label, "path": str(p)})
    return out


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        pattern = make_installation(Path(tmp))
        table = {"IDS peak": [pattern]}
        saved = producer_scan._VENDOR_GLOBS
        producer_scan._VENDOR_GLOBS = table
        try:
            native_found = producer_scan.discover_producers()
            assert native_found == py_discover(table), "results differ"
            assert len(native_found) == FILES * 8 // 10
            cases = {
                "discover_producers": (producer_scan.discover_producers, lambda: py_discover(table)),
                "_from_vendor_paths (path objects)": (
                    producer_scan._from_vendor_paths,
                    lambda: [(label, p) for label, pats in table.items()
                             for pat in pats for p in sorted(py_expand(pat))]),
            }
            for name, (native, python) in cases.items():
                ours, base = [], []
                for _ in range(ROUNDS):
                    ours.append(timed(native)[0])
                    base.append(timed(python)[0])
                o, b = statistics.median(ours), statistics.median(base)
                print(f"{name}: {len(native_found)} producers among {FILES} files; "
                      f"native {o * 1e3:.1f} ms, python {b * 1e3:.1f} ms, ratio = {o / b:.3f}")
        finally:
            producer_scan._VENDOR_GLOBS = saved


if __name__ == "__main__":
    sys.exit(main())
