"""Concurrent writers: threads, instances and processes never tear or interleave lines;
a killed writer leaves a readable journal; waits never hold the interpreter."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
from journal_helpers import PRODUCT, image, make_result, whole_file_tail

from tavro.management.result_journal import ResultJournal
from tavro.schemas.common import Verdict

HELPERS = str(Path(__file__).resolve().parent)


def run_writers(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def writer(journal, name, count, pad):
    def run():
        for i in range(count):
            details = {"w": name, "i": i, "pad": name[-1] * pad}
            journal.append(PRODUCT, make_result(Verdict.OK, details=details))

    return run


def check_journal(logs, expected):
    """Every line is one whole record, and each writer's records are all there in order."""
    data = (logs / "results.jsonl").read_bytes()
    assert data.endswith(b"\n")
    seen = {}
    for line in data[:-1].split(b"\n"):
        details = json.loads(line)["details"]
        assert details["pad"] == details["w"][-1] * len(details["pad"])
        seen.setdefault(details["w"], []).append(details["i"])
    assert seen == {name: list(range(count)) for name, count in expected.items()}


def test_threads_of_one_instance(journal, logs):
    names = [f"t{n}" for n in range(8)]
    run_writers([writer(journal, name, 60, 12000) for name in names])
    check_journal(logs, {name: 60 for name in names})


def test_instances_over_one_root(tmp_path, logs):
    journals = [ResultJournal(tmp_path) for _ in range(4)]
    names = {f"j{k}{n}": journals[k] for k in range(4) for n in range(2)}
    run_writers([writer(j, name, 60, 9000) for name, j in names.items()])
    check_journal(logs, {name: 60 for name in names})


def child(script, *args):
    code = textwrap.dedent(script)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env={**os.environ, "PYTHONPATH": HELPERS})


WRITER = """
    import sys
    from journal_helpers import PRODUCT, make_result
    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import Verdict
    root, name, count, pad = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    journal = ResultJournal(root)
    i = 0
    while count < 0 or i < count:
        journal.append(PRODUCT, make_result(Verdict.OK, details={"w": name, "i": i, "pad": name[-1] * pad}))
        i += 1
"""


def test_processes_with_long_records(tmp_path, logs):
    procs = [child(WRITER, tmp_path, name, 100, 200_000) for name in ("pa", "pb")]
    assert [p.wait(timeout=60) for p in procs] == [0, 0]
    check_journal(logs, {"pa": 100, "pb": 100})


def test_killed_writer_leaves_a_readable_journal(tmp_path, logs):
    proc = child(WRITER, tmp_path, "kx", -1, 3_000_000)
    journal_file = logs / "results.jsonl"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (not journal_file.exists() or journal_file.stat().st_size < 20_000_000):
        time.sleep(0.005)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    data = journal_file.read_bytes()
    journal = ResultJournal(tmp_path)
    complete = whole_file_tail(data, 10**9)
    assert len(complete) >= 5
    assert journal.tail(PRODUCT, 10**9) == complete
    journal.append(PRODUCT, make_result(Verdict.OK, details={"after": "kill"}))
    newest = journal.tail(PRODUCT, 10**9)
    assert newest[0]["details"] == {"after": "kill"} and newest[1:] == complete


def test_same_stem_from_threads_never_shares_a_file(journal, logs):
    picture = image(120, 160)
    results = [make_result(inspected_at=5.0, frame_id=1) for _ in range(32)]
    run_writers([lambda r=r: journal.append(PRODUCT, r, picture) for r in results])
    names = [r["image"] for r in journal.tail(PRODUCT)]
    assert len(names) == 32 == len(set(names))
    assert sorted(p.name for p in logs.glob("*.jpg")) == sorted(names)
    assert all((logs / n).stat().st_size > 0 for n in names)


# The interpreter must keep running other threads while an append waits for the
# journal file (here a FIFO that nobody reads yet) or for the instance's lock.
# Run in a child: a wait that held the GIL would hang it.
WAITS = """
    import os, sys, threading
    from journal_helpers import PRODUCT, make_result
    from tavro.management.result_journal import ResultJournal
    from tavro.paths import product_logs_dir
    from tavro.schemas.common import Verdict
    root = sys.argv[1]
    journal = ResultJournal(root)
    logs = product_logs_dir(PRODUCT, root)
    logs.mkdir(parents=True)
    os.mkfifo(logs / "results.jsonl")
    t = threading.Thread(target=journal.append, args=(PRODUCT, make_result(Verdict.OK, frame_id="fifo")))
    t.start()
    count = sum(1 for _ in range(200_000))  # plain Python work while the append waits
    with open(logs / "results.jsonl", "rb") as f:
        t.join()
        line = f.read()
    assert b'"frame_id": "fifo"' in line, line
    os.remove(logs / "results.jsonl")

    journal._lock.acquire()
    t = threading.Thread(target=journal.append, args=(PRODUCT, make_result(Verdict.OK, frame_id="lock")))
    t.start()
    count += sum(1 for _ in range(200_000))
    journal._lock.release()
    t.join()
    assert [r["frame_id"] for r in journal.tail(PRODUCT)] == ["lock"]
    print(count)
"""


def test_waits_release_the_interpreter(tmp_path):
    proc = child(WAITS, tmp_path)
    try:
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()


# Ctrl-C ends a wait for the journal file's lock, held here by another open file.
LOCK_WAIT = """
    import fcntl, os, signal, sys, threading
    from journal_helpers import PRODUCT, make_result
    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import Verdict
    journal = ResultJournal(sys.argv[1])
    path = journal._log_dir(PRODUCT) / "results.jsonl"
    path.write_text('{"ts": 1}\\n')
    holder = open(path, "r+")
    fcntl.flock(holder, fcntl.LOCK_EX)
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        CALL
    except KeyboardInterrupt:
        print("interrupted", path.read_text() == '{"ts": 1}\\n')
"""


@pytest.mark.parametrize(
    "call", ["journal.append(PRODUCT, make_result(Verdict.OK))", "journal.tail(PRODUCT)"], ids=["append", "tail"]
)
def test_ctrl_c_ends_a_journal_lock_wait(tmp_path, call):
    code = textwrap.dedent(LOCK_WAIT.replace("CALL", call))
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env={**os.environ, "PYTHONPATH": HELPERS},
                          capture_output=True, text=True, timeout=20)  # a wait that ignores Ctrl-C hangs here
    assert proc.stdout.strip() == "interrupted True", proc.stderr
