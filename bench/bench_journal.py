"""Result journal benchmarks: ratios against plain-Python versions measured in the same run.

1. append of OK results: records per second from 1 and 8 threads, against a plain-Python
   append of the same records (open in text mode for appending, write, close, under a lock);
2. append of NG results with a 1280x1024 image and heat-map: throughput from 1 and 4
   threads (the JPEG encoding runs outside the lock, in parallel);
3. tail(100) on journals of 10,000 and 1,000,000 lines: the ratio between the two, and
   against reading the whole file in plain Python.

Run: python bench/bench_journal.py [--quick]
"""

from __future__ import annotations

import base64
import json
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import cv2
import numpy as np

from tavro.management.result_journal import ResultJournal, _crop
from tavro.paths import product_logs_dir
from tavro.schemas.common import InspectionResult, Verdict

QUICK = "--quick" in sys.argv
PRODUCT = "bench"


def journal_record(result):
    """The fields of a result that its journal line holds (images aside), in plain Python."""
    return {
        "ts": result.inspected_at,
        "frame_id": result.frame_id,
        "verdict": result.verdict.value,
        "score": result.score,
        "threshold": result.threshold,
        "module": result.module,
        "elapsed_ms": round(result.elapsed_ms, 2),
        "details": {k: v for k, v in result.details.items() if k != "overlay"},
    }


def image_stem(result):
    return f"{int(result.inspected_at * 1000)}_{result.frame_id}_{result.verdict.value}"


class PythonJournal:
    """The same append and tail in plain Python: the baseline."""

    def __init__(self, root):
        self._root = Path(root)
        self._lock = threading.Lock()

    def _log_dir(self, product_id):
        folder = product_logs_dir(product_id, self._root)
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def append(self, product_id, result, image=None):
        folder = self._log_dir(product_id)
        record = journal_record(result)
        if image is not None and (result.verdict == Verdict.NG or result.verdict == Verdict.ERROR):
            stem = image_stem(result)
            try:
                if cv2.imwrite(str(folder / f"{stem}.jpg"), _crop(image, result.roi)):
                    record["image"] = f"{stem}.jpg"
            except Exception:
                pass
            if result.overlay:
                try:
                    raw = np.frombuffer(base64.b64decode(result.overlay), dtype=np.uint8)
                    heat = cv2.imdecode(raw, cv2.IMREAD_COLOR)
                    if heat is not None and cv2.imwrite(str(folder / f"{stem}_heat.jpg"), heat):
                        record["heatmap"] = f"{stem}_heat.jpg"
                except Exception:
                    pass
        line = json.dumps(record, ensure_ascii=False)
        with self._lock:
            with open(folder / "results.jsonl", "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def tail(self, product_id, limit=100):
        path = self._log_dir(product_id) / "results.jsonl"
        if not path.exists():
            return []
        with self._lock:
            text = path.read_text(encoding="utf-8")  # universal newlines: CR LF and CR become LF
        lines = text.split("\n")
        if lines[-1] == "":
            lines.pop()
        records = []
        for line in lines[-limit:]:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
        return records[::-1]


def ok_result(i):
    r = InspectionResult(verdict=Verdict.OK, score=0.1234, threshold=0.5, module="presence",
                         details={"mean": 0.01, "max": 0.2, "area": 12})
    r.inspected_at, r.frame_id, r.elapsed_ms = 1_700_000_000.0 + i / 1000, i, 3.14159
    return r


def timed_run(make_journal, threads, per_thread, make_result, image=None):
    root = Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    try:
        journal = make_journal(root)
        journal.append(PRODUCT, make_result(0), image)  # folder made, modules imported
        barrier = threading.Barrier(threads + 1)

        def work(t):
            barrier.wait()
            for i in range(per_thread):
                journal.append(PRODUCT, make_result(t * per_thread + i + 1), image)

        pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for p in pool:
            p.start()
        barrier.wait()
        start = time.perf_counter()
        for p in pool:
            p.join()
        elapsed = time.perf_counter() - start
        lines = (product_logs_dir(PRODUCT, root) / "results.jsonl").read_bytes().count(b"\n")
        assert lines == threads * per_thread + 1, lines
        return threads * per_thread / elapsed
    finally:
        shutil.rmtree(root, ignore_errors=True)


def alternate(rounds, runs):
    """Median rate of each named run, the runs measured alternately."""
    rates = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            rates[name].append(run())
    return {name: statistics.median(r) for name, r in rates.items()}


def bench_ok_append():
    n = 2000 if QUICK else 10000
    print("append of OK results (records/s)")
    for threads in (1, 8):
        per = n // threads
        r = alternate(5, {
            "native": lambda: timed_run(ResultJournal, threads, per, ok_result),
            "python": lambda: timed_run(PythonJournal, threads, per, ok_result),
        })
        print(f"  {threads} thread(s): native {r['native']:9.0f}  python {r['python']:9.0f}"
              f"  ratio native/python = {r['native'] / r['python']:.2f}")


def bench_ng_append():
    rng = np.random.default_rng(0)
    image = cv2.GaussianBlur(rng.integers(0, 256, (1024, 1280, 3), dtype=np.uint8), (9, 9), 0)
    heat = cv2.applyColorMap(cv2.GaussianBlur(rng.integers(0, 256, (1024, 1280), dtype=np.uint8), (31, 31), 0),
                             cv2.COLORMAP_JET)
    overlay = base64.b64encode(cv2.imencode(".png", heat)[1].tobytes()).decode("ascii")

    def ng_result(i):
        r = InspectionResult(verdict=Verdict.NG, score=0.9, threshold=0.5, module="presence",
                             details={"mean": 0.3}, overlay=overlay)
        r.inspected_at, r.frame_id, r.elapsed_ms = 1_700_000_000.0 + i, i, 12.5
        r.roi = {"x": 0, "y": 0, "w": 1280, "h": 1024}
        return r

    n = 8 if QUICK else 24
    print("append of NG results with a 1280x1024 image and heat-map (records/s)")
    rates = {}
    for threads in (1, 4):
        rates[threads] = alternate(3, {
            "native": lambda: timed_run(ResultJournal, threads, n // threads, ng_result, image),
            "python": lambda: timed_run(PythonJournal, threads, n // threads, ng_result, image),
        })
        r = rates[threads]
        print(f"  {threads} thread(s): native {r['native']:7.1f}  python {r['python']:7.1f}"
              f"  ratio native/python = {r['native'] / r['python']:.2f}")
    print(f"  scaling 4 threads / 1 thread: native {rates[4]['native'] / rates[1]['native']:.2f}"
          f"  python {rates[4]['python'] / rates[1]['python']:.2f}")


def make_journal_file(root, lines):
    folder = product_logs_dir(PRODUCT, root)
    folder.mkdir(parents=True)
    template = ('{"ts": %d.125, "frame_id": %d, "verdict": "OK", "score": 0.1234, "threshold": 0.5, '
                '"module": "presence", "elapsed_ms": 3.14, "details": {"mean": 0.01, "max": 0.2, "area": 12}}\n')
    with open(folder / "results.jsonl", "w", encoding="utf-8") as f:
        step = 10000
        for start in range(0, lines, step):
            f.write("".join(template % (1_700_000_000 + i, i) for i in range(start, min(lines, start + step))))


def best_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_tail():
    big_lines = 100_000 if QUICK else 1_000_000
    print(f"tail(100) on journals of 10,000 and {big_lines:,} lines")
    small_root = Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    big_root = Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    try:
        make_journal_file(small_root, 10_000)
        make_journal_file(big_root, big_lines)
        small, big = ResultJournal(small_root), ResultJournal(big_root)
        py_big = PythonJournal(big_root)
        assert big.tail(PRODUCT) == py_big.tail(PRODUCT)
        t_small, t_big, t_py = [], [], []
        for _ in range(5):
            t_small.append(best_time(lambda: small.tail(PRODUCT, 100), 50))
            t_big.append(best_time(lambda: big.tail(PRODUCT, 100), 50))
            t_py.append(best_time(lambda: py_big.tail(PRODUCT, 100), 1))
        s, b, p = (statistics.median(t) for t in (t_small, t_big, t_py))
        print(f"  native: {s * 1e6:8.1f} us on 10,000 lines, {b * 1e6:8.1f} us on {big_lines:,} lines"
              f"  ratio big/small = {b / s:.2f} (target <= 1.5)")
        print(f"  whole-file Python on {big_lines:,} lines: {p * 1e3:8.1f} ms"
              f"  ratio python/native = {p / b:.0f}x (target >= 100x)")
    finally:
        shutil.rmtree(small_root, ignore_errors=True)
        shutil.rmtree(big_root, ignore_errors=True)


if __name__ == "__main__":
    bench_ok_append()
    bench_ng_append()
    bench_tail()
