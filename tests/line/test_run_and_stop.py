"""``tavro teach`` and ``tavro run``: untaught products, the served status, and stopping without loss."""

from __future__ import annotations

import json
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import cv2

from line_helpers import synthetic_line, write_line_file
from tavro.cli import main

TAVRO = Path(sys.executable).parent / "tavro"


def _journal_lines(root: Path, product="board-a") -> list[dict]:
    path = root / "products" / product / "logs" / "results.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_run_refuses_an_untaught_product_then_teach_from_a_folder_lets_it_run(tmp_path, capsys):
    data = tmp_path / "data"
    good = tmp_path / "good"
    good.mkdir()
    from tavro.synthetic import SyntheticProduct

    product = SyntheticProduct(seed=1, size=(256, 192))
    for i in range(4):
        cv2.imwrite(str(good / f"{i}.png"), product.good(i).image)
    line = write_line_file(tmp_path / "line.toml", synthetic_line(data))

    assert main(["run", "--config", str(line), "--frames", "3"]) == 1
    err = capsys.readouterr().err
    assert "not taught yet" in err and f"tavro teach --config {line}" in err
    assert not (data / "products" / "board-a" / "logs").exists()

    assert main(["teach", "--config", str(line), "--from", str(good)]) == 0
    assert "from 4 good frames of folder" in capsys.readouterr().out
    assert main(["run", "--config", str(line), "--frames", "12"]) == 0
    out = capsys.readouterr().out
    assert "inspected 12 (" in out
    assert [r["frame_id"] for r in _journal_lines(data)] == list(range(1, 13))


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get(url: str):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


def _start(args, **kwargs):
    return subprocess.Popen([str(TAVRO), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_sigterm_mid_run_journals_exactly_what_the_engine_inspected(taught_line):
    path, config = taught_line
    # A paced camera with a deep queue: frames are waiting in the queue when the signal comes.
    path.write_text(synthetic_line(config.root, rate=400.0, workers=1, extra="queue = 64"))
    port = _free_port()
    proc = _start(["run", "--config", str(path), "--serve", "--port", str(port)])
    try:
        deadline = time.monotonic() + 30
        report = None
        while time.monotonic() < deadline:
            try:
                report = _get(f"http://127.0.0.1:{port}/system")
                if len(_journal_lines(config.root)) >= 30:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        assert report is not None, proc.stderr.read() if proc.poll() is not None else "no answer"
        assert report["running"] is True
        assert report["camera"]["driver"] == "synthetic" and report["sinks"] == ["journal"]
        logs = _get(f"http://127.0.0.1:{port}/products/board-a/logs?limit=3")
        assert len(logs) == 3 and logs[0]["frame_id"] > logs[1]["frame_id"]
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    inspected = int(re.search(r"^inspected (\d+) ", out, re.M).group(1))
    dropped = int(re.search(r"dropped (\d+)", out).group(1))
    records = _journal_lines(config.root)
    assert len(records) == inspected > 0
    assert [r["frame_id"] for r in records] == sorted(r["frame_id"] for r in records)
    assert records[-1]["frame_id"] == inspected + dropped  # every grabbed frame is accounted for
    assert "stopping" in err


def test_a_second_interrupt_aborts_at_once(taught_line):
    path, config = taught_line
    # A free-running camera of large frames, one worker and a deep queue: a long finish to interrupt.
    path.write_text(synthetic_line(config.root, workers=1, size=(640, 512), extra="queue = 5000"))
    from tavro.line.teach import frames_from_camera, teach_product
    from tavro.line.config import load

    big = load(path)
    teach_product(big, frames_from_camera(big, 3), source="test")
    proc = _start(["run", "--config", str(path)])
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(_journal_lines(config.root)) < 5:
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        assert proc.poll() is None  # still finishing the grabbed frames
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 130
    assert "aborted" in err
