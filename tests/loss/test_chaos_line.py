"""A line under everything a plant throws at it, run as the command a service would run.

`tavro run` on the synthetic camera with the journal, MQTT and OPC UA sinks, its data folder on a
small tmpfs. While it runs the broker is killed and started again, the OPC UA server's process is
killed, the file system fills up; then the line is stopped. Afterwards every inspected result must
be journaled or counted lost, every loss must be on standard error and in the exit status, the
journal must hold only whole lines, and nothing outside the data folder may have been touched.
"""

from __future__ import annotations

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sinks"))

from mqtt_broker import Broker, free_port, mosquitto_exe  # noqa: E402

TMPFS_MB = 24
EXIT_LOST = 5
EXIT_FAULT = 6


def _mount_tmpfs(folder: Path) -> None:
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small tmpfs needs root (the full-disk part of the chaos test)")
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_MB}m,mode=0755", "tmpfs", str(folder)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")


def _children(pid: int) -> list[int]:
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            pass
    return out


def _cmdline(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def _tree(folder: Path) -> dict[str, tuple[int, int]]:
    return {str(p.relative_to(folder)): (p.lstat().st_size, p.lstat().st_mtime_ns) for p in folder.rglob("*")}


def _tavro(*args: str, **kw) -> subprocess.Popen:
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, "-m", "tavro", *args], env=env, **kw)


def test_every_result_is_journaled_or_reported_lost(tmp_path):
    if mosquitto_exe() is None:
        pytest.skip("mosquitto is not installed (apt-get install -y mosquitto; .ci/run installs it)")
    disk = tmp_path / "disk"
    _mount_tmpfs(disk)
    broker = Broker(tmp_path / "broker")
    run = None
    try:
        data = disk / "data"
        ballast = disk / "ballast"  # beside the data folder on the same file system
        ballast.mkdir()
        (ballast / "keep.txt").write_text("not the line's")
        outside = tmp_path / "outside"
        outside.mkdir()
        (outside / "keep.txt").write_text("not the line's either")
        line_file = tmp_path / "line.toml"
        line_file.write_text(f"""
[line]
product = "board-a"
name = "line-1"
workers = 2
data = "{data}"
[io.camera]
driver = "synthetic"
width = 320
height = 256
rate = 80.0
ng_share = 0.5
[[io.sinks]]
type = "journal"
[[io.sinks]]
type = "mqtt"
port = {broker.port}
topic = "plant/line-1"
[[io.sinks]]
type = "opcua"
endpoint = "opc.tcp://127.0.0.1:{free_port()}/tavro"
""")
        taught = subprocess.run([sys.executable, "-m", "tavro", "teach", "--config", str(line_file), "--frames", "3"],
                                capture_output=True, text=True, timeout=60)
        assert taught.returncode == 0, taught.stderr
        broker.start()
        before_outside, before_ballast = _tree(outside), _tree(ballast)

        out_path, err_path = tmp_path / "run.out", tmp_path / "run.err"
        with open(out_path, "w") as out, open(err_path, "w") as err:
            run = _tavro("run", "--config", str(line_file), stdout=out, stderr=err)
        start = time.monotonic()

        def at(second: float) -> bool:
            """Sleeps until ``second`` after the start; False if the line has ended meanwhile."""
            while time.monotonic() - start < second:
                if run.poll() is not None:
                    return False
                time.sleep(0.05)
            return True

        if at(4):
            broker.stop()
        if at(9):
            broker.start()
        if at(12):
            servers = [p for p in _children(run.pid) if "_opcua_server" in _cmdline(p)]
            assert servers, "the OPC UA sink runs no server process"
            os.kill(servers[0], signal.SIGKILL)
        if at(15):
            # Fill the file system but for a little room: the journal fills the rest. The line
            # writes meanwhile, so on a slow machine it may fill that room first: full is full.
            free = shutil.disk_usage(disk).free
            try:
                with open(ballast / "fill.bin", "wb") as f:
                    f.write(b"\0" * max(0, free - 32 * 1024))
            except OSError as exc:
                if exc.errno != errno.ENOSPC:
                    raise
        if at(45):
            run.send_signal(signal.SIGINT)
        status = run.wait(60)
        stdout, stderr = out_path.read_text(), err_path.read_text()
        journal = (data / "products" / "board-a" / "logs" / "results.jsonl").read_bytes()
        after_ballast = _tree(ballast)
    finally:
        if run is not None and run.poll() is None:
            run.kill()
            run.wait()
        broker.stop()
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)

    assert "Traceback" not in stderr, stderr
    summary = re.search(r"inspected (\d+) \(OK (\d+), NG (\d+), ERROR (\d+)\)", stdout)
    assert summary, stdout
    inspected = int(summary.group(1))
    closing = {m.group(1): (int(m.group(2)), int(m.group(3)))
               for m in re.finditer(r"^sink (\w+).*?: (\d+) (?:written|delivered), (\d+) lost", stdout, re.M)}
    assert set(closing) == {"journal", "mqtt", "opcua"}, stdout
    for name, (kept, lost) in closing.items():
        assert kept + lost == inspected, (name, closing, inspected)

    # The journal holds whole lines only, as many as it says it wrote.
    lines = journal.split(b"\n")
    assert lines[-1] == b""
    records = [json.loads(line) for line in lines[:-1]]
    assert len(records) == closing["journal"][0]
    assert [r["frame_id"] for r in records] == sorted({r["frame_id"] for r in records})

    # The full disk stopped the line by itself, loudly.
    assert closing["journal"][1] > 0
    assert status == EXIT_FAULT, (status, stderr)
    assert re.search(r"journal.*No space left on device", stderr), stderr
    assert re.search(rf"mqtt.*127\.0\.0\.1:{broker.port}", stderr), stderr
    assert re.search(r"\d+ results? (?:were )?lost", stderr), stderr
    # Nothing outside the data folder was touched (the ballast only grew by the test's own file).
    after_ballast.pop("fill.bin", None)
    assert (_tree(outside), after_ballast) == (before_outside, before_ballast)
