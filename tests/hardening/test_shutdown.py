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
