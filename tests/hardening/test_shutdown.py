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
