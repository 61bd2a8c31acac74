"""The interpreter exits cleanly while native work is still going on in other threads."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, {support!r})
    import loopback_http
    import tavro.weights as w
    from tavro.runtime.heartbeat import Heartbeat

    data = bytes(range(256)) * 4096 * 64         # 64 MiB, taken slowly
    server = loopback_http.LoopbackServer({{"big.bin": data}}, drop_after=None)
    server.start()

    beats = []
    hb = Heartbeat(0.2, beats.append)
    hb.start()

    def slow_progress(done, total):
        time.sleep(0.05)

    def download():
        try:
            w._place_resumable(server.url("big.bin"), {dest!r}, "0" * 64, len(data), slow_progress)
        except BaseException as exc:   # the interpreter is going away under us
            pass

    t = threading.Thread(target=download, daemon=True)
    t.start()
    time.sleep(0.5)
    assert beats and t.is_alive()
    print("exiting with work in flight", flush=True)
    {exit}
    """
)


@pytest.mark.parametrize("exit_call", ["sys.exit(0)", "pass"])
def test_exit_with_heartbeat_and_download_running(tmp_path, exit_call):
    from pathlib import Path

    support = str(Path(__file__).resolve().parents[1] / "support")
    script = SCRIPT.format(support=support, dest=str(tmp_path / "big.bin"), exit=exit_call)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "exiting with work in flight" in proc.stdout
    assert "Fatal Python error" not in proc.stderr and "Segmentation" not in proc.stderr
    assert not (tmp_path / "big.bin").exists()  # never an unverified file under the final name


EXIT_CASES = {
    # A finaliser that runs while the interpreter ends calls the modules on the
    # finalising thread itself: the calls must return (a result, or an error
    # once the import machinery is gone), never park the thread.
    "finaliser": """
        import tavro.weights as w
        from tavro.io.camera import producer_scan
        class Late:
            def __del__(self, me=__file__, w=w, scan=producer_scan.discover_producers, print=print):
                for call in (lambda: w.sha256(me), lambda: scan(me), lambda: w.module_files("nope")):
                    try:
                        call()
                    except Exception:
                        pass
                print("returned", flush=True)
        keep = Late()
        print("ok", flush=True)
    """,
    # An exit hook registered before the package (so it runs after the modules'
    # own) hands a last call to a worker thread and waits for it.
    "late hook joins a worker": """
        import atexit, threading
        def last():
            out = []
            t = threading.Thread(target=lambda: out.append(producer_scan.producer_summary()["count"]))
            t.start(); t.join(10)
            print("joined", not t.is_alive(), flush=True)
        atexit.register(last)
        from tavro.io.camera import producer_scan
        print("ok", flush=True)
    """,
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_module_calls_during_exit_run_to_the_end(tmp_path, case):
    script = tmp_path / "case.py"
    script.write_text(textwrap.dedent(EXIT_CASES[case]))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout in ("ok\nreturned\n", "ok\njoined True\n"), proc.stdout


def test_ctrl_c_interrupts_a_blocked_read(tmp_path):
    script = textwrap.dedent(
        """
        import os, signal, threading, sys
        import tavro.weights as w
        fifo = sys.argv[1]
        os.mkfifo(fifo)
        threading.Thread(target=lambda: os.open(fifo, os.O_WRONLY), daemon=True).start()  # a writer that never writes
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            w.sha256(fifo)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script, str(tmp_path / "fifo")], capture_output=True, text=True, timeout=30)
    assert proc.stdout.strip() == "interrupted", proc.stderr


# Four daemon threads loop over one module call while the main thread returns.
# Each call that begins after the exit hook has run must neither be cut off
# inside the GIL hand-over (SIGABRT) nor leave objects freed under the
# finalising interpreter (SIGSEGV).
LOOPS = {
    "sha256": """
        import tavro.weights as w
        path = os.path.join(work, "f.bin")
        with open(path, "wb") as f:
            f.write(b"x" * 200_000)
        call = lambda: w.sha256(path)
    """,
    "status": """
        import tavro.weights as w
        call = w.status
    """,
    "tail": """
        import json
        from tavro.management.result_journal import ResultJournal
        journal = ResultJournal(work)
        with open(journal._log_dir("p") / "results.jsonl", "w") as f:
            for i in range(500):
                f.write(json.dumps({"ts": i, "details": {"b": "x" * 50}}) + "\\n")
        call = lambda: journal.tail("p", 500)
    """,
    "append with images": """
        import itertools
        import numpy as np
        from tavro.management.result_journal import ResultJournal
        from tavro.schemas.common import InspectionResult, Verdict
        journal, frames, image = ResultJournal(work), itertools.count(), np.zeros((64, 64, 3), np.uint8)
        call = lambda: journal.append("p", InspectionResult(verdict=Verdict.NG, frame_id=next(frames)), image)
    """,
    "discover_producers": """
        from tavro.io.camera.producer_scan import discover_producers
        call = discover_producers
    """,
}
LOOP_MAIN = """
import os, sys, threading, time
work = sys.argv[1]
{setup}
def loop():
    while True:
        call()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("returning", flush=True)
"""
LOOP_RUNS = 6


@pytest.mark.parametrize("program", sorted(LOOPS))
def test_exit_while_daemon_threads_loop_over_calls(tmp_path, program):
    script = tmp_path / "loop.py"
    script.write_text(LOOP_MAIN.format(setup=textwrap.dedent(LOOPS[program])))
    runs = []
    for i in range(LOOP_RUNS):  # a few at a time: a crash shows in most runs when it can happen
        work = tmp_path / f"run{i}"
        work.mkdir()
        runs.append(subprocess.Popen([sys.executable, str(script), str(work)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True))
    outcomes = []
    for proc in runs:
        out, err = proc.communicate(timeout=60)
        outcomes.append((proc.returncode, out, err[-2000:]))
    for code, out, err in outcomes:
        assert (code, out) == (0, "returning\n"), err
